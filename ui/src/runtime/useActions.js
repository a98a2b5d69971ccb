// The actions the page runs against the backend, with the busy flag, the
// error banner and the toast they report to: the action runner and the
// flows built on it (panic save, archives, diagnostics, settings).
import { useCallback, useState } from 'react';
import * as backend from '../api/backend.js';
import { isDesktop, isMac } from '../api/mode.js';

const { errorText } = backend;

const PANIC_TOAST = isDesktop
  ? 'Bad idea detected. Evidence preserved.'
  : 'Demo panic checkpoint created. No real files changed.';
const ARCHIVE_FILTERS = [{ name: 'Kestrove archive', extensions: ['kestrove'] }];

// A game's name as part of a suggested file name: a "/" in it would make
// the suggestion a path (a folder, or the root), so it becomes "_".
const fileNamePart = (name) => name.replaceAll('/', '_');

// The action runner: busy flag, banner and toast around each action and
// the reload after it.
function useActionRunner({ sendChange, reloadLibrary }) {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  const [toast, setToast] = useState('');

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

  return { busy, error, setError, toast, setToast, runAction, performAction, startAction };
}

// The flows built on the runner; they never reject: their failures land in
// the error banner.
function useFlows({ runAction, startAction, setError, setToast, latest }) {
  const panicSave = useCallback(
    () => runAction('capture', { gameId: null, kind: 'panic', label: '' }, PANIC_TOAST).catch(() => {}),
    [runAction],
  );

  const libraryFolder = useCallback(async () => {
    if (!isMac) return null;
    return backend.joinPath(await backend.homeDir(), 'Library');
  }, []);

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
          defaultPath: `${fileNamePart(name)}-${snapshot ? 'snapshot' : 'history'}.kestrove`,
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
    [runAction, latest],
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

  const updateSettings = useCallback(
    (changes) => {
      const lib = latest.current.library;
      if (!lib) return;
      startAction('saveSettings', { settings: { ...lib.settings, ...changes } }, 'Settings saved.');
    },
    [startAction, latest],
  );

  return { panicSave, libraryFolder, exportToArchive, importFromArchive, exportDiagnostics, updateSettings };
}

// `sendChange` and `reloadLibrary` come from useLibrary; `latest` is a ref
// to { library, selectedGameId } of the latest drawing.
export function useActions({ sendChange, reloadLibrary, latest }) {
  const runner = useActionRunner({ sendChange, reloadLibrary });
  const flows = useFlows({ ...runner, latest });
  return { ...runner, ...flows };
}
