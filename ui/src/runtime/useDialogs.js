// The open dialog and what each dialog holds: its fields, and the replies it
// loads (the folder check, the restore preview, the comparison, the
// verification report). Every opening is counted, and what a dialog loads
// or ticks belongs to what it was loaded for, so an opening is drawn from
// its first frame without anything of an earlier one.
import { useCallback, useEffect, useRef, useState } from 'react';
import * as backend from '../api/backend.js';
import { isDesktop } from '../api/mode.js';
import { useKeyed } from './keyed.js';

const { errorText } = backend;

export const FOLDER_CHECK_MS = 250;
export const DEMO_FOLDER = '~/Games/MyGame/Saves';

// The folder check of the add-game and save-folder dialogs: the folder text
// inspected once it stood still for FOLDER_CHECK_MS. Its outcome belongs to
// the opening, the dialog, the folder text and the game it was made for.
function useFolderCheck({ dialog, opening, folderPath, selectedGameId }) {
  const key = `${opening}:${dialog}:${folderPath}:${dialog === 'folder' ? selectedGameId : ''}`;
  const [folderInspection, , putFolderInspection] = useKeyed(key, null);
  const [folderError, setFolderError, putFolderError] = useKeyed(key, '');
  useEffect(() => {
    if (dialog !== 'add' && dialog !== 'folder') return undefined;
    if (!folderPath.trim()) return undefined;
    let live = true;
    const timer = setTimeout(() => {
      backend
        .sendRequest('inspectFolder', {
          path: folderPath,
          gameId: dialog === 'folder' ? (selectedGameId ?? null) : null,
        })
        .then(
          (reply) => live && putFolderInspection(key, reply),
          (err) => live && putFolderError(key, errorText(err)),
        );
    }, FOLDER_CHECK_MS);
    return () => {
      live = false;
      clearTimeout(timer);
    };
  }, [key, folderPath, dialog, selectedGameId, putFolderInspection, putFolderError]);
  return { folderInspection, folderError, setFolderError };
}

// The restore dialog: its preview, outcome, failure and tick belong to the
// opening and the snapshot, so a new opening starts unticked, showing that
// its preview is being loaded. The preview is loaded once per opening.
function useRestore({ dialog, opening, selectedSnapshotId }) {
  const key = `${opening}:${dialog}:${selectedSnapshotId}`;
  const [restorePreview, , putRestorePreview] = useKeyed(key, null);
  const [restoreResult, setRestoreResult] = useKeyed(key, null);
  const [restoreError, setRestoreError, putRestoreError] = useKeyed(key, '');
  const [closedGameConfirmed, setClosedGameConfirmed] = useKeyed(key, false);
  useEffect(() => {
    if (dialog !== 'restore' || !selectedSnapshotId) return undefined;
    let live = true;
    backend.sendRequest('previewRestore', { id: selectedSnapshotId }).then(
      (reply) => live && putRestorePreview(key, reply),
      (err) => live && putRestoreError(key, errorText(err)),
    );
    return () => {
      live = false;
    };
  }, [key, dialog, selectedSnapshotId, putRestorePreview, putRestoreError]);
  return {
    restorePreview,
    restoreResult,
    setRestoreResult,
    restoreError,
    setRestoreError,
    closedGameConfirmed,
    setClosedGameConfirmed,
  };
}

// The verification: only the latest one fills the report; `verifying` is
// true exactly while it runs, so the dialog never shows a check that is not
// running. A report that arrived counts even when the reload after it
// failed.
function useVerification({ performAction, setDialog }) {
  const [verification, setVerification] = useState(null);
  const [verifying, setVerifying] = useState(false);
  const [verificationError, setVerificationError] = useState('');
  const verificationSeq = useRef(0);
  const runVerification = useCallback(async () => {
    const seq = ++verificationSeq.current;
    setVerification(null);
    setVerificationError('');
    setVerifying(true);
    setDialog('verify');
    try {
      const { reply } = await performAction('verify', {});
      if (seq === verificationSeq.current) setVerification(reply);
    } catch (err) {
      // The failure is in the banner too (shown over the dialog).
      if (seq === verificationSeq.current) setVerificationError(errorText(err));
    } finally {
      if (seq === verificationSeq.current) setVerifying(false);
    }
  }, [performAction, setDialog]);
  return { verification, verifying, verificationError, runVerification };
}

// `view` holds selectedGameId, selectedSnapshotId and compareIds of the
// page; `latest` is a ref to { library, selectedGameId } of the latest
// drawing; `performAction`, `setError` and `libraryFolder` come from
// useActions.
export function useDialogs({ view, latest, performAction, setError, libraryFolder }) {
  const { selectedGameId, selectedSnapshotId, compareIds } = view;
  const [shownDialog, setShownDialog] = useState({ name: null, opening: 0 });
  const openings = useRef(0);
  const setDialog = useCallback((name) => {
    openings.current += 1;
    setShownDialog({ name, opening: openings.current });
  }, []);
  const closeDialog = useCallback(() => setDialog(null), [setDialog]);
  const { name: dialog, opening } = shownDialog;

  const [gameName, setGameName] = useState('');
  const [steamAppId, setSteamAppId] = useState(null);
  const [folderPath, setFolderPath] = useState('');
  const [detectedGames, setDetectedGames] = useState(null);
  const [checkpointGameId, setCheckpointGameId] = useState('');
  const [label, setLabel] = useState('');
  const [notes, setNotes] = useState('');
  // A comparison belongs to the two snapshots it compared.
  const [comparison, setComparison] = useKeyed(compareIds.join(' '), []);

  const folderCheck = useFolderCheck({ dialog, opening, folderPath, selectedGameId });
  const restore = useRestore({ dialog, opening, selectedSnapshotId });
  const verification = useVerification({ performAction, setDialog });

  const latestInspection = useRef(null);
  latestInspection.current = folderCheck.folderInspection;

  const openAddDialog = useCallback(() => {
    setGameName('');
    setFolderPath('');
    setSteamAppId(null);
    setDetectedGames(null);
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

  const chooseSaveFolder = useCallback(
    async (startInLibrary = false) => {
      if (!isDesktop) {
        setFolderPath(DEMO_FOLDER);
        return;
      }
      try {
        const libFolder = await libraryFolder();
        const inspected = latestInspection.current?.path;
        const defaultPath = startInLibrary ? libFolder : inspected || libFolder;
        const chosen = await backend.openDialog({
          directory: true,
          title: 'Choose game save folder',
          defaultPath: defaultPath || undefined,
        });
        if (chosen) setFolderPath(chosen);
      } catch (err) {
        setError(errorText(err));
      }
    },
    [libraryFolder, setError],
  );

  return {
    dialog,
    setDialog,
    closeDialog,
    gameName,
    setGameName,
    steamAppId,
    setSteamAppId,
    folderPath,
    setFolderPath,
    detectedGames,
    setDetectedGames,
    ...folderCheck,
    checkpointGameId,
    setCheckpointGameId,
    label,
    setLabel,
    notes,
    setNotes,
    comparison,
    setComparison,
    ...verification,
    ...restore,
    openAddDialog,
    openCheckpointFor,
    openCheckpointDialog,
    chooseSaveFolder,
  };
}
