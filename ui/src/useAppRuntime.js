// The state and operations that `App` holds for every screen and dialog (the
// shape is documented in appContext.js), put together from its parts by
// concern: the library and its kept value (runtime/useLibrary.js), the
// actions with the busy flag, banner and toast (runtime/useActions.js), the
// dialogs and what each loads (runtime/useDialogs.js); the views' own state,
// the reload schedule and the page's shortcuts are here.
import { useCallback, useEffect, useRef, useState } from 'react';
import * as backend from './api/backend.js';
import { isDesktop, isMac } from './api/mode.js';
import { trackView } from './analytics/index.js';
import { useActions } from './runtime/useActions.js';
import { useDialogs } from './runtime/useDialogs.js';
import { useLibrary } from './runtime/useLibrary.js';

const { errorText } = backend;

export const TOAST_MS = 5500;
export const POLL_MS = 30000;

// What the views show: the current view, the selected game and snapshot,
// the search, tabs, filters and ticks.
function useViewState() {
  const [view, setView] = useState('library');
  const [selectedGameId, setSelectedGameId] = useState(null);
  const [searchText, setSearchText] = useState('');
  const [libraryTab, setLibraryTab] = useState('all');
  const [timelineFilter, setTimelineFilter] = useState('all');
  const [gridLayout, setGridLayout] = useState(true);
  const [selectedSnapshotId, setSelectedSnapshotId] = useState(null);
  const [compareIds, setCompareIds] = useState([]);
  const [settingsSection, setSettingsSection] = useState('General');

  const navigate = useCallback((nextView, gameId = null) => {
    setView(nextView);
    setSelectedGameId(gameId ?? null);
    setSearchText('');
    setSelectedSnapshotId(null);
    setCompareIds([]);
    setTimelineFilter('all');
  }, []);

  const openSettings = useCallback(() => {
    setView('settings');
    setSelectedGameId(null);
    setSearchText('');
  }, []);

  return {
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
    selectedSnapshotId,
    setSelectedSnapshotId,
    compareIds,
    setCompareIds,
    settingsSection,
    setSettingsSection,
    navigate,
    openSettings,
  };
}

// The first reload, then (desktop mode) the backend events and the 30-second
// poll.
function useReloads(reloadLibrary, setError) {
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
  }, [reloadLibrary, setError]);
}

// The page's own shortcuts; active whether or not a dialog is open or an
// action runs.
function useShortcuts({ searchRef, openSettings, panicSave, openCheckpointFor, latest }) {
  useEffect(() => {
    const onKeyDown = (event) => {
      const mod = event.ctrlKey || event.metaKey;
      const key = typeof event.key === 'string' ? event.key : '';
      if (mod && key.toLowerCase() === 'k') {
        event.preventDefault();
        searchRef.current?.focus();
      } else if (mod && key === ',') {
        event.preventDefault();
        openSettings();
      } else if (!isDesktop && event.ctrlKey && event.shiftKey && key === 'F12') {
        event.preventDefault();
        panicSave();
      } else if (!isDesktop && event.ctrlKey && event.shiftKey && key.toLowerCase() === 's') {
        event.preventDefault();
        const { library: lib, selectedGameId: selected } = latest.current;
        openCheckpointFor(selected ?? lib?.games?.[0]?.id ?? '');
      }
    };
    window.addEventListener('keydown', onKeyDown);
    return () => window.removeEventListener('keydown', onKeyDown);
  }, [searchRef, openSettings, panicSave, openCheckpointFor, latest]);
}

// `value` itself while each of its entries is the very one of the value
// kept from the drawing before, else `value`, kept from now on.
function useKept(value) {
  const kept = useRef(null);
  const before = kept.current;
  const keys = Object.keys(value);
  if (before !== null && keys.length === Object.keys(before).length && keys.every((key) => before[key] === value[key])) {
    return before;
  }
  kept.current = value;
  return value;
}

export function useAppRuntime() {
  const searchRef = useRef(null);
  const { library, reloadLibrary, sendChange } = useLibrary();
  const view = useViewState();

  // The latest values, for operations that must stay stable across renders.
  const latest = useRef({});
  latest.current = {
    library,
    selectedGameId: view.selectedGameId,
    selectedSnapshotId: view.selectedSnapshotId,
    compareIds: view.compareIds,
  };

  const actions = useActions({ sendChange, reloadLibrary, latest });
  const dialogs = useDialogs({
    view,
    latest,
    runAction: actions.runAction,
    performAction: actions.performAction,
    setError: actions.setError,
    libraryFolder: actions.libraryFolder,
  });
  const { toast, setToast } = actions;

  const sendRequest = useCallback((action, fields = {}) => backend.sendRequest(action, fields), []);

  useReloads(reloadLibrary, actions.setError);

  // Toast timer: a new non-empty text disappears after 5.5 s; setting the same
  // text again is no change and starts no new timer.
  useEffect(() => {
    if (!toast) return undefined;
    const timer = setTimeout(() => setToast(''), TOAST_MS);
    return () => clearTimeout(timer);
  }, [toast, setToast]);

  useShortcuts({
    searchRef,
    openSettings: view.openSettings,
    panicSave: actions.panicSave,
    openCheckpointFor: dialogs.openCheckpointFor,
    latest,
  });

  // Each change of the current view is a page view of the demonstration's
  // usage analytics (off in desktop mode).
  useEffect(() => {
    trackView(view.view);
  }, [view.view]);

  // What the views and the frame read: everything but what the dialogs
  // hold, the very same object until one of its entries changes, so that
  // what a dialog loads or ticks does not draw them again. The operations
  // and setters are stable across renders.
  const page = useKept({
    isDesktop,
    isMac,
    searchRef,
    library,
    view: view.view,
    selectedGameId: view.selectedGameId,
    searchText: view.searchText,
    setSearchText: view.setSearchText,
    libraryTab: view.libraryTab,
    setLibraryTab: view.setLibraryTab,
    timelineFilter: view.timelineFilter,
    setTimelineFilter: view.setTimelineFilter,
    gridLayout: view.gridLayout,
    setGridLayout: view.setGridLayout,
    dialog: dialogs.dialog,
    setDialog: dialogs.setDialog,
    selectedSnapshotId: view.selectedSnapshotId,
    setSelectedSnapshotId: view.setSelectedSnapshotId,
    compareIds: view.compareIds,
    setCompareIds: view.setCompareIds,
    busy: actions.busy,
    error: actions.error,
    setError: actions.setError,
    toast,
    setToast,
    settingsSection: view.settingsSection,
    setSettingsSection: view.setSettingsSection,
    setGameName: dialogs.setGameName,
    setSteamAppId: dialogs.setSteamAppId,
    setFolderPath: dialogs.setFolderPath,
    putFolderPath: dialogs.putFolderPath,
    putDetectedGames: dialogs.putDetectedGames,
    putFolderError: dialogs.putFolderError,
    setCheckpointGameId: dialogs.setCheckpointGameId,
    setLabel: dialogs.setLabel,
    setNotes: dialogs.setNotes,
    putRestoreResult: dialogs.putRestoreResult,
    putRestoreError: dialogs.putRestoreError,
    putClosedGameConfirmed: dialogs.putClosedGameConfirmed,
    sendRequest,
    reloadLibrary,
    runAction: actions.runAction,
    performAction: actions.performAction,
    startAction: actions.startAction,
    panicSave: actions.panicSave,
    navigate: view.navigate,
    closeDialog: dialogs.closeDialog,
    closeOpening: dialogs.closeOpening,
    openAddDialog: dialogs.openAddDialog,
    openCheckpointDialog: dialogs.openCheckpointDialog,
    chooseSaveFolder: dialogs.chooseSaveFolder,
    compare: dialogs.compare,
    exportToArchive: actions.exportToArchive,
    importFromArchive: actions.importFromArchive,
    exportDiagnostics: actions.exportDiagnostics,
    runVerification: dialogs.runVerification,
    updateSettings: actions.updateSettings,
  });

  // The whole state, for the dialogs; `pageState` is the part above.
  return { ...page, ...dialogs.held, pageState: page };
}
