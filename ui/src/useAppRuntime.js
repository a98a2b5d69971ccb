// The state and operations that `App` holds for every screen and dialog (the
// shape is documented in appContext.js).
import { useCallback, useEffect, useRef, useState } from 'react';
import * as backend from './api/backend.js';
import { isDesktop, isMac } from './api/mode.js';
import { trackView } from './analytics/index.js';
import { libraryLayer } from './lib/share.js';

const { errorText } = backend;

export const TOAST_MS = 5500;
export const POLL_MS = 30000;
export const FOLDER_CHECK_MS = 250;

export const PANIC_TOAST = isDesktop
  ? 'Bad idea detected. Evidence preserved.'
  : 'Demo panic checkpoint created. No real files changed.';
export const DEMO_FOLDER = '~/Games/MyGame/Saves';
export const ARCHIVE_FILTERS = [{ name: 'Kestrove archive', extensions: ['kestrove'] }];

// The record a change of `action` replaces, or null for other actions:
// `read` finds the record in a library, `wrap` makes the request fields.
function recordTarget(action, fields) {
  if (action === 'patchSnapshot') {
    return {
      action,
      fields,
      key: `snapshot:${fields.id}`,
      read: (lib) => lib?.snapshots?.find((snapshot) => snapshot.id === fields.id) ?? null,
      wrap: (record) => record,
    };
  }
  if (action === 'saveSettings' && fields.settings) {
    return {
      action,
      fields: fields.settings,
      key: 'settings',
      read: (lib) => lib?.settings ?? null,
      wrap: (record) => ({ ...fields, settings: record }),
    };
  }
  return null;
}

const same = (a, b) => a === b || JSON.stringify(a) === JSON.stringify(b);

function changedKeys(shown, fields) {
  const changes = {};
  for (const [key, value] of Object.entries(fields)) {
    if (!shown || !same(shown[key], value)) changes[key] = value;
  }
  return changes;
}

// A value that belongs to what it was loaded or set for (its key): read
// under any other key it is `initial`, so a reply or a choice never shows
// beside anything but its own. `set` files the value under the key of the
// latest drawing; `put` under the key it is given.
function useKeyed(key, initial) {
  const [held, setHeld] = useState({ key: null, value: initial });
  const keyNow = useRef(key);
  keyNow.current = key;
  const set = useCallback((value) => setHeld({ key: keyNow.current, value }), []);
  const put = useCallback((forKey, value) => setHeld({ key: forKey, value }), []);
  return [held.key === key ? held.value : initial, set, put];
}

export function useAppRuntime() {
  const [library, setLibrary] = useState(null);
  const [view, setView] = useState('library');
  const [selectedGameId, setSelectedGameId] = useState(null);
  const [searchText, setSearchText] = useState('');
  const [libraryTab, setLibraryTab] = useState('all');
  const [timelineFilter, setTimelineFilter] = useState('all');
  const [gridLayout, setGridLayout] = useState(true);
  // Every opening of a dialog is counted, so that what one opening loaded
  // or ticked is never shown in the next.
  const [shownDialog, setShownDialog] = useState({ name: null, opening: 0 });
  const openings = useRef(0);
  const setDialog = useCallback((name) => {
    openings.current += 1;
    setShownDialog({ name, opening: openings.current });
  }, []);
  const { name: dialog, opening } = shownDialog;
  const [selectedSnapshotId, setSelectedSnapshotId] = useState(null);
  const [compareIds, setCompareIds] = useState([]);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  const [toast, setToast] = useState('');
  const [settingsSection, setSettingsSection] = useState('General');
  const [gameName, setGameName] = useState('');
  const [steamAppId, setSteamAppId] = useState(null);
  const [folderPath, setFolderPath] = useState('');
  const [detectedGames, setDetectedGames] = useState(null);
  // The folder check's outcome belongs to the opening, the dialog, the
  // folder text and the game it was made for.
  const folderKey = `${opening}:${dialog}:${folderPath}:${dialog === 'folder' ? selectedGameId : ''}`;
  const [folderInspection, , putFolderInspection] = useKeyed(folderKey, null);
  const [folderError, setFolderError, putFolderError] = useKeyed(folderKey, '');
  const [checkpointGameId, setCheckpointGameId] = useState('');
  const [label, setLabel] = useState('');
  const [notes, setNotes] = useState('');
  // A comparison belongs to the two snapshots it compared.
  const [comparison, setComparison] = useKeyed(compareIds.join(' '), []);
  const [verification, setVerification] = useState(null);
  const [verifying, setVerifying] = useState(false);
  const [verificationError, setVerificationError] = useState('');
  // The restore dialog's preview, outcome, failure and tick belong to the
  // opening and the snapshot: a new opening starts unticked, showing that
  // its preview is being loaded.
  const restoreKey = `${opening}:${dialog}:${selectedSnapshotId}`;
  const [restorePreview, , putRestorePreview] = useKeyed(restoreKey, null);
  const [restoreResult, setRestoreResult] = useKeyed(restoreKey, null);
  const [restoreError, setRestoreError, putRestoreError] = useKeyed(restoreKey, '');
  const [closedGameConfirmed, setClosedGameConfirmed] = useKeyed(restoreKey, false);

  const searchRef = useRef(null);

  // The latest values, for operations that must stay stable across renders.
  const latest = useRef({});
  latest.current = { library, selectedGameId, folderInspection };

  // Reloads may overlap (an action's, the timer's, the events'); a reply is
  // applied only when it answers a later request than the one last applied,
  // so an older reply never replaces a newer library. `shownLibrary` is the
  // library last applied, available at once (before the next render).
  const reloadSeq = useRef({ sent: 0, applied: 0 });
  const shownLibrary = useRef(null);
  const layLibrary = useRef(null);
  layLibrary.current ??= libraryLayer();
  // Changes of whole records that the backend has confirmed, by record (see
  // sendRecordChange below).
  const confirmedRecords = useRef(new Map());

  const sendRequest = useCallback((action, fields = {}) => backend.sendRequest(action, fields), []);

  const reloadLibrary = useCallback(async () => {
    const seq = ++reloadSeq.current.sent;
    const fresh = await backend.sendRequest('library', {});
    // An unchanged library stays the very object shown, so the page draws
    // nothing again; a changed one keeps every unchanged record it shows.
    const reply = await layLibrary.current(shownLibrary.current, fresh);
    if (seq > reloadSeq.current.applied) {
      reloadSeq.current.applied = seq;
      const changed = reply !== shownLibrary.current;
      shownLibrary.current = reply;
      // A confirmed change that this reply already carries is read no more;
      // letting it go also lets go of the older library its record came from.
      for (const [key, confirmed] of confirmedRecords.current) {
        if (confirmed.seq < seq) confirmedRecords.current.delete(key);
      }
      if (changed) setLibrary(reply);
    }
    return reply;
  }, []);

  // Changes of a whole stored record (a snapshot's details and flags, the
  // settings) are sent one after another, each laid over the newest record
  // known: a screen builds its request from the library it shows, which lags
  // behind a change still on its way, and a second quick change built on it
  // would otherwise put the first one back.
  const recordQueue = useRef(Promise.resolve());

  const sendRecordChange = useCallback((target) => {
    // What the user changed: the keys that differ from the record shown.
    const changes = changedKeys(target.read(shownLibrary.current), target.fields);
    const run = async () => {
      const confirmed = confirmedRecords.current.get(target.key);
      // A confirmed change is newer than every library reply that was
      // requested before it succeeded.
      const base =
        confirmed && reloadSeq.current.applied <= confirmed.seq
          ? confirmed.record
          : target.read(shownLibrary.current);
      const record = base ? { ...base, ...changes } : target.fields;
      const reply = await backend.sendRequest(target.action, target.wrap(record));
      confirmedRecords.current.set(target.key, { record, seq: reloadSeq.current.sent });
      return reply;
    };
    const result = recordQueue.current.then(run, run);
    recordQueue.current = result.catch(() => {});
    return result;
  }, []);

  const sendChange = useCallback(
    (action, fields) => {
      const target = recordTarget(action, fields);
      return target ? sendRecordChange(target) : backend.sendRequest(action, fields);
    },
    [sendRecordChange],
  );

  // The action runner's steps. Resolves with { reply, reloadError } once the
  // backend has accepted the action; `reloadError` is the failure of the
  // reload after it (already in the banner), or null. Rejects, after putting
  // the failure in the banner, when the backend refused the action.
  const execute = useCallback(
    async (action, fields, toastText, toastAfterFailedReload) => {
      setBusy(true);
      setError('');
      let reply;
      try {
        reply = await sendChange(action, fields);
      } catch (err) {
        setError(errorText(err));
        setBusy(false);
        throw err;
      }
      let reloadError = null;
      try {
        await reloadLibrary();
      } catch (err) {
        reloadError = err;
        setError(errorText(err));
      }
      if (toastText && (reloadError === null || toastAfterFailedReload)) setToast(toastText);
      setBusy(false);
      return { reply, reloadError };
    },
    [sendChange, reloadLibrary],
  );

  // An action whose reload failed counts as failed for its caller.
  const runAction = useCallback(
    async (action, fields = {}, toastText = '') => {
      const { reply, reloadError } = await execute(action, fields, toastText, false);
      if (reloadError !== null) throw reloadError;
      return reply;
    },
    [execute],
  );

  // For callers that must not repeat an action that the backend has carried
  // out (a dialog that closes or shows the outcome): an action that succeeded
  // counts as done even when the reload after it failed. Its toast then shows
  // beside the reload's error in the banner.
  const performAction = useCallback(
    (action, fields = {}, toastText = '') => execute(action, fields, toastText, true),
    [execute],
  );

  const startAction = useCallback(
    (action, fields = {}, toastText = '') => {
      runAction(action, fields, toastText).catch(() => {});
    },
    [runAction],
  );

  const panicSave = useCallback(
    () => runAction('capture', { gameId: null, kind: 'panic', label: '' }, PANIC_TOAST).catch(() => {}),
    [runAction],
  );

  const navigate = useCallback((nextView, gameId = null) => {
    setView(nextView);
    setSelectedGameId(gameId ?? null);
    setSearchText('');
    setSelectedSnapshotId(null);
    setCompareIds([]);
    setTimelineFilter('all');
  }, []);

  const closeDialog = useCallback(() => setDialog(null), [setDialog]);

  const openAddDialog = useCallback(() => {
    setGameName('');
    setFolderPath('');
    setSteamAppId(null);
    setDetectedGames(null);
    setDialog('add');
  }, [setDialog]);

  const openCheckpointDialog = useCallback(() => {
    const { library: lib, selectedGameId: selected } = latest.current;
    const games = lib?.games ?? [];
    const running = games.find((game) => game.running === true);
    setCheckpointGameId(selected ?? running?.id ?? games[0]?.id ?? '');
    setLabel('');
    setDialog('checkpoint');
  }, [setDialog]);

  const libraryFolder = useCallback(async () => {
    if (!isMac) return null;
    return backend.joinPath(await backend.homeDir(), 'Library');
  }, []);

  const chooseSaveFolder = useCallback(
    async (startInLibrary = false) => {
      if (!isDesktop) {
        setFolderPath(DEMO_FOLDER);
        return;
      }
      try {
        const libFolder = await libraryFolder();
        const inspected = latest.current.folderInspection?.path;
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
    [libraryFolder],
  );

  const exportToArchive = useCallback(
    async (snapshot = null) => {
      if (!isDesktop) {
        setToast('Portable archives are available in the desktop app.');
        return;
      }
      const { library: lib, selectedGameId: selected } = latest.current;
      const gameId = snapshot ? snapshot.gameId : selected;
      if (!gameId) return;
      try {
        const name = lib?.games?.find((game) => game.id === gameId)?.name ?? 'save';
        const path = await backend.saveDialog({
          defaultPath: `${name}-${snapshot ? 'snapshot' : 'history'}.kestrove`,
          filters: ARCHIVE_FILTERS,
        });
        if (!path) return;
        await runAction(
          'export',
          { gameId, snapshotId: snapshot ? snapshot.id : null, path },
          'Portable archive exported.',
        );
      } catch (err) {
        setError(errorText(err));
      }
    },
    [runAction],
  );

  const importFromArchive = useCallback(async () => {
    if (!isDesktop) {
      setToast('Install the desktop app to import .kestrove archives.');
      return;
    }
    try {
      const path = await backend.openDialog({ directory: false, filters: ARCHIVE_FILTERS });
      if (!path) return;
      const target = await backend.openDialog({
        directory: true,
        title: 'Choose a save folder for imported history (files will not change)',
        defaultPath: (await libraryFolder()) || undefined,
      });
      if (!target) return;
      await runAction(
        'import',
        { path, target },
        'History imported. Monitoring is paused; choose a snapshot to restore.',
      );
    } catch (err) {
      setError(errorText(err));
    }
  }, [runAction, libraryFolder]);

  const exportDiagnostics = useCallback(async () => {
    if (!isDesktop) {
      setToast('Diagnostics export is available in the desktop app.');
      return;
    }
    try {
      const path = await backend.saveDialog({ defaultPath: 'kestrove-diagnostics.json' });
      if (!path) return;
      await runAction('diagnostics', { path }, 'Diagnostics exported.');
    } catch (err) {
      setError(errorText(err));
    }
  }, [runAction]);

  // Only the latest verification fills the report; `verifying` is true
  // exactly while it runs, so the dialog never shows a check that is not
  // running. A report that arrived counts even when the reload after it
  // failed.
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

  const updateSettings = useCallback(
    (changes) => {
      const lib = latest.current.library;
      if (!lib) return;
      startAction('saveSettings', { settings: { ...lib.settings, ...changes } }, 'Settings saved.');
    },
    [startAction],
  );

  // Start: the first reload, then (desktop mode) the backend events and the
  // 30-second poll.
  useEffect(() => {
    let mounted = true;
    const onFailure = (err) => {
      if (mounted) setError(errorText(err));
    };
    reloadLibrary().catch(onFailure);
    if (!isDesktop) {
      return () => {
        mounted = false;
      };
    }
    // A failed subscription is not reported; the poll still runs.
    const subscriptions = [
      backend.listen('library-changed', () => {
        if (mounted) reloadLibrary().catch(onFailure);
      }),
      backend.listen('engine-error', (event) => {
        if (!mounted) return;
        setError(event?.payload);
        reloadLibrary().catch(() => {});
      }),
    ].map((subscription) => subscription.catch(() => null));
    const timer = setInterval(() => reloadLibrary().catch(onFailure), POLL_MS);
    return () => {
      mounted = false;
      clearInterval(timer);
      for (const subscription of subscriptions) {
        subscription.then((unlisten) => unlisten?.()).catch(() => {});
      }
    };
  }, [reloadLibrary]);

  // Toast timer: a new non-empty text disappears after 5.5 s; setting the same
  // text again is no change and starts no new timer.
  useEffect(() => {
    if (!toast) return undefined;
    const timer = setTimeout(() => setToast(''), TOAST_MS);
    return () => clearTimeout(timer);
  }, [toast]);

  // Folder check for the add-game and save-folder dialogs.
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
          (reply) => live && putFolderInspection(folderKey, reply),
          (err) => live && putFolderError(folderKey, errorText(err)),
        );
    }, FOLDER_CHECK_MS);
    return () => {
      live = false;
      clearTimeout(timer);
    };
  }, [folderKey, folderPath, dialog, selectedGameId, putFolderInspection, putFolderError]);

  // Preview load for the restore dialog, once per opening and snapshot.
  useEffect(() => {
    if (dialog !== 'restore' || !selectedSnapshotId) return undefined;
    let live = true;
    backend.sendRequest('previewRestore', { id: selectedSnapshotId }).then(
      (reply) => live && putRestorePreview(restoreKey, reply),
      (err) => live && putRestoreError(restoreKey, errorText(err)),
    );
    return () => {
      live = false;
    };
  }, [restoreKey, dialog, selectedSnapshotId, putRestorePreview, putRestoreError]);

  // The page's own shortcuts; active whether or not a dialog is open or an
  // action runs.
  useEffect(() => {
    const onKeyDown = (event) => {
      const mod = event.ctrlKey || event.metaKey;
      const key = typeof event.key === 'string' ? event.key : '';
      if (mod && key.toLowerCase() === 'k') {
        event.preventDefault();
        searchRef.current?.focus();
      } else if (mod && key === ',') {
        event.preventDefault();
        setView('settings');
        setSelectedGameId(null);
        setSearchText('');
      } else if (!isDesktop && event.ctrlKey && event.shiftKey && key === 'F12') {
        event.preventDefault();
        panicSave();
      } else if (!isDesktop && event.ctrlKey && event.shiftKey && key.toLowerCase() === 's') {
        event.preventDefault();
        const { library: lib, selectedGameId: selected } = latest.current;
        setCheckpointGameId(selected ?? lib?.games?.[0]?.id ?? '');
        setLabel('');
        setDialog('checkpoint');
      }
    };
    window.addEventListener('keydown', onKeyDown);
    return () => window.removeEventListener('keydown', onKeyDown);
  }, [panicSave, setDialog]);

  // Each change of the current view is a page view of the demonstration's
  // usage analytics (off in desktop mode).
  useEffect(() => {
    trackView(view);
  }, [view]);

  return {
    isDesktop,
    isMac,
    searchRef,
    library,
    view,
    selectedGameId,
    searchText,
    setSearchText,
    libraryTab,
    setLibraryTab,
    timelineFilter,
    setTimelineFilter,
    gridLayout,
    setGridLayout,
    dialog,
    setDialog,
    selectedSnapshotId,
    setSelectedSnapshotId,
    compareIds,
    setCompareIds,
    busy,
    error,
    setError,
    toast,
    setToast,
    settingsSection,
    setSettingsSection,
    gameName,
    setGameName,
    steamAppId,
    setSteamAppId,
    folderPath,
    setFolderPath,
    detectedGames,
    setDetectedGames,
    folderInspection,
    folderError,
    setFolderError,
    checkpointGameId,
    setCheckpointGameId,
    label,
    setLabel,
    notes,
    setNotes,
    comparison,
    setComparison,
    verification,
    verifying,
    verificationError,
    restorePreview,
    restoreResult,
    setRestoreResult,
    restoreError,
    setRestoreError,
    closedGameConfirmed,
    setClosedGameConfirmed,
    sendRequest,
    reloadLibrary,
    runAction,
    performAction,
    startAction,
    panicSave,
    navigate,
    closeDialog,
    openAddDialog,
    openCheckpointDialog,
    chooseSaveFolder,
    exportToArchive,
    importFromArchive,
    exportDiagnostics,
    runVerification,
    updateSettings,
  };
}
