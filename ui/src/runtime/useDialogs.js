// The open dialog and what each dialog holds: its fields, and the replies it
// loads (the folder check, the restore preview, the comparison, the
// verification report, the detected games). What a dialog loads, ticks or
// does belongs to the opening it was made from (runtime/openings.js), which
// stays the same while the dialog is open, also while the page behind it
// changes: an action's success closes, and a detection fills, the very
// dialog it was started from. An opening is drawn from its first frame
// without anything of an earlier one, and a reply that arrives after its
// opening was closed fills and closes nothing opened since. A value that
// stands for what the dialog shows (the preview of the selected snapshot,
// the check of the folder text for the selected game) is also filed under
// what it was asked for and read only while the dialog shows that.
import { useCallback, useEffect, useRef, useState } from 'react';
import * as backend from '../api/backend.js';
import { isDesktop } from '../api/mode.js';
import { dialogDrawn } from '../lib/derive.js';
import { useOpenings, useOwned } from './openings.js';

const { errorText } = backend;

const FOLDER_CHECK_MS = 250;
const DEMO_FOLDER = '~/Games/MyGame/Saves';

// What a folder check is for: the folder text and, in the save-folder
// dialog, the game it is inspected for (null in the add-game dialog).
const folderCheckPart = (gameId, folderPath) => JSON.stringify([gameId ?? null, folderPath]);

// The folder check of the add-game and save-folder dialogs: the folder text
// inspected once it stood still for FOLDER_CHECK_MS. Its outcome belongs to
// the opening, the game and the folder text it was asked for, and so does a
// failure that the save-folder dialog files: `putFolderError(owner, text,
// folderPath, gameId)`.
function useFolderCheck({ openings, folderPath, selectedGameId }) {
  const { dialog, opening } = openings;
  const gameId = dialog === 'folder' ? (selectedGameId ?? null) : null;
  const part = folderCheckPart(gameId, folderPath);
  const [folderInspection, putFolderInspection] = useOwned(openings, null, part);
  const [folderError, putFolderErrorFor] = useOwned(openings, '', part);
  // Sent again on any change of the opening, the folder text or the
  // selected game (in either dialog).
  useEffect(() => {
    if (dialog !== 'add' && dialog !== 'folder') return undefined;
    if (!folderPath.trim()) return undefined;
    const timer = setTimeout(() => {
      backend.sendRequest('inspectFolder', { path: folderPath, gameId }).then(
        (reply) => putFolderInspection(opening, reply, part),
        (err) => putFolderErrorFor(opening, errorText(err), part),
      );
    }, FOLDER_CHECK_MS);
    return () => clearTimeout(timer);
  }, [opening, dialog, folderPath, selectedGameId, gameId, part, putFolderInspection, putFolderErrorFor]);
  const putFolderError = useCallback(
    (owner, text, forPath, forGame) => putFolderErrorFor(owner, text, folderCheckPart(forGame, forPath)),
    [putFolderErrorFor],
  );
  return { held: { folderInspection, folderError }, putFolderError };
}

// The restore dialog: its preview, outcome, failure and tick belong to the
// opening and to the snapshot they are for (`put*(owner, value,
// snapshotId)`), so an opening, or another snapshot selected while it is
// open, starts unticked, showing that its preview is being loaded. The
// preview is loaded once per opening and snapshot.
function useRestore({ openings, selectedSnapshotId }) {
  const { dialog, opening } = openings;
  const part = selectedSnapshotId ?? '';
  const [restorePreview, putRestorePreview] = useOwned(openings, null, part);
  const [restoreResult, putRestoreResult] = useOwned(openings, null, part);
  const [restoreError, putRestoreError] = useOwned(openings, '', part);
  const [closedGameConfirmed, putClosedGameConfirmed] = useOwned(openings, false, part);
  useEffect(() => {
    if (dialog !== 'restore' || !selectedSnapshotId) return;
    backend.sendRequest('previewRestore', { id: selectedSnapshotId }).then(
      (reply) => putRestorePreview(opening, reply, selectedSnapshotId),
      (err) => putRestoreError(opening, errorText(err), selectedSnapshotId),
    );
  }, [opening, dialog, selectedSnapshotId, putRestorePreview, putRestoreError]);
  return {
    held: { restorePreview, restoreResult, restoreError, closedGameConfirmed },
    putRestoreResult,
    putRestoreError,
    putClosedGameConfirmed,
  };
}

// The verification fills the report of the opening it opened; `verifying` is
// true exactly while that check runs, so the dialog never shows a check that
// is not running. A report that arrived counts even when the reload after
// it failed.
function useVerification({ openings, performAction }) {
  const { setDialog } = openings;
  const [verification, putVerification] = useOwned(openings, null);
  const [verifying, putVerifying] = useOwned(openings, false);
  const [verificationError, putVerificationError] = useOwned(openings, '');
  const runVerification = useCallback(async () => {
    const opened = setDialog('verify');
    putVerifying(opened, true);
    try {
      const { reply } = await performAction('verify', {});
      putVerification(opened, reply);
    } catch (err) {
      // The failure is in the banner too (shown over the dialog).
      putVerificationError(opened, errorText(err));
    } finally {
      putVerifying(opened, false);
    }
  }, [performAction, setDialog, putVerification, putVerifying, putVerificationError]);
  return { held: { verification, verifying, verificationError }, runVerification };
}

// The comparison of the two ticked snapshots (the timeline's Compare
// button). Its reply opens the comparison dialog when, at that moment, the
// same two snapshots are ticked in the same order (leaving the timeline
// clears the ticks) and no dialog is drawn: a dialog opened and closed
// meanwhile does not keep it from opening, one still shown is not covered.
// A dialog open but not drawn (the save-folder dialog while no game is
// selected) is replaced, as by any other opening. A failure shows in the
// error banner only.
function useComparison({ openings, runAction, latest }) {
  const { setDialog, dialogNow } = openings;
  const [comparison, putComparison] = useOwned(openings, []);
  const compare = useCallback(async () => {
    const asked = latest.current.compareIds;
    const [after, before] = asked;
    let changes;
    try {
      changes = await runAction('compare', { before, after });
    } catch {
      return;
    }
    const ticks = latest.current.compareIds;
    const sameTicks = ticks.length === asked.length && ticks.every((id, index) => id === asked[index]);
    if (sameTicks && !dialogDrawn(dialogNow(), latest.current)) putComparison(setDialog('compare'), changes);
  }, [runAction, latest, setDialog, dialogNow, putComparison]);
  return { held: { comparison }, compare };
}

// The fields that the user fills in the add-game, checkpoint and details
// dialogs, and the opening steps that reset them; `latest` as below.
function useFormFields({ setDialog, latest }) {
  const [gameName, setGameName] = useState('');
  const [steamAppId, setSteamAppId] = useState(null);
  const [folderPath, setFolderPath] = useState('');
  const [checkpointGameId, setCheckpointGameId] = useState('');
  const [label, setLabel] = useState('');
  const [notes, setNotes] = useState('');

  const openAddDialog = useCallback(() => {
    setGameName('');
    setFolderPath('');
    setSteamAppId(null);
    setDialog('add');
  }, [setDialog]);

  // The checkpoint dialog for `gameId`.
  const openCheckpointFor = useCallback(
    (gameId) => {
      setCheckpointGameId(gameId);
      setLabel('');
      setDialog('checkpoint');
    },
    [setDialog],
  );

  const openCheckpointDialog = useCallback(() => {
    const { library: lib, selectedGameId: selected } = latest.current;
    const games = lib?.games ?? [];
    const running = games.find((game) => game.running === true);
    openCheckpointFor(selected ?? running?.id ?? games[0]?.id ?? '');
  }, [latest, openCheckpointFor]);

  return {
    held: { gameName, steamAppId, folderPath, checkpointGameId, label, notes },
    setGameName,
    setSteamAppId,
    setFolderPath,
    setCheckpointGameId,
    setLabel,
    setNotes,
    openAddDialog,
    openCheckpointFor,
    openCheckpointDialog,
  };
}

// `view` holds selectedGameId and selectedSnapshotId of the page; `latest`
// is a ref to { library, selectedGameId, selectedSnapshotId, compareIds } of
// the latest drawing; `runAction`, `performAction`, `setError` and
// `libraryFolder` come from useActions. Returns the open dialog and the
// operations, all stable across renders, and in `held` what the dialogs
// hold and load: the views and the frame read none of it.
export function useDialogs({ view, latest, runAction, performAction, setError, libraryFolder }) {
  const { selectedGameId, selectedSnapshotId } = view;
  const openings = useOpenings();
  const { dialog, opening, setDialog, closeDialog, closeOpening, owns, openingNow } = openings;
  const { held: fields, ...form } = useFormFields({ setDialog, latest });
  const { setFolderPath } = form;
  const [detectedGames, putDetectedGames] = useOwned(openings, null);

  const folderCheck = useFolderCheck({ openings, folderPath: fields.folderPath, selectedGameId });
  const restore = useRestore({ openings, selectedSnapshotId });
  const verification = useVerification({ openings, performAction });
  const comparison = useComparison({ openings, runAction, latest });

  const latestInspection = useRef(null);
  latestInspection.current = folderCheck.held.folderInspection;

  // The folder field, filled by a reply for the opening `owner`: only while
  // that opening is open (shown, or hidden while its game is not selected).
  const putFolderPath = useCallback(
    (owner, path) => {
      if (owns(owner)) setFolderPath(path);
    },
    [owns, setFolderPath],
  );

  // The chosen folder belongs to the opening it was chosen from.
  const chooseSaveFolder = useCallback(
    async (startInLibrary = false) => {
      if (!isDesktop) {
        setFolderPath(DEMO_FOLDER);
        return;
      }
      const owner = openingNow();
      try {
        const libFolder = await libraryFolder();
        const inspected = latestInspection.current?.path;
        const defaultPath = startInLibrary ? libFolder : inspected || libFolder;
        const chosen = await backend.openDialog({
          directory: true,
          title: 'Choose game save folder',
          defaultPath: defaultPath || undefined,
        });
        if (chosen) putFolderPath(owner, chosen);
      } catch (err) {
        setError(errorText(err));
      }
    },
    [libraryFolder, setError, openingNow, setFolderPath, putFolderPath],
  );

  return {
    dialog,
    held: {
      opening,
      ...fields,
      detectedGames,
      ...folderCheck.held,
      ...comparison.held,
      ...verification.held,
      ...restore.held,
    },
    setDialog,
    closeDialog,
    closeOpening,
    ...form,
    putFolderPath,
    putDetectedGames,
    putFolderError: folderCheck.putFolderError,
    compare: comparison.compare,
    runVerification: verification.runVerification,
    putRestoreResult: restore.putRestoreResult,
    putRestoreError: restore.putRestoreError,
    putClosedGameConfirmed: restore.putClosedGameConfirmed,
    chooseSaveFolder,
  };
}
