// The open dialog, if any: only one is shown at a time.
import { useApp } from '../appContext.js';
import { AddGameDialog, SaveFolderDialog } from './GameDialogs.jsx';
import {
  AboutDialog, CheckpointDialog, CompareDialog, DetailsDialog, RestoreDialog, VerifyDialog,
} from './SnapshotDialogs.jsx';

const DIALOGS = {
  add: AddGameDialog,
  folder: SaveFolderDialog,
  checkpoint: CheckpointDialog,
  restore: RestoreDialog,
  edit: DetailsDialog,
  compare: CompareDialog,
  verify: VerifyDialog,
  about: AboutDialog,
};

export function Dialogs() {
  const { dialog } = useApp();
  const Dialog = dialog ? DIALOGS[dialog] : undefined;
  // Keyed by the dialog id, so each opening starts a fresh frame that notes
  // the focus anew.
  return Dialog ? <Dialog key={dialog} /> : null;
}
