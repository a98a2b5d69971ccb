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

export { ARCHIVE_FILTERS, PANIC_TOAST } from './runtime/useActions.js';
export { DEMO_FOLDER, FOLDER_CHECK_MS } from './runtime/useDialogs.js';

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

// What the dialogs hold and load. The views and the frame read none of it
// (the frame only whether a dialog is open), so `usePageState` leaves it out.
export const DIALOG_STATE = [
  'gameName', 'steamAppId', 'folderPath', 'detectedGames', 'folderInspection', 'folderError', 'checkpointGameId',
  'label', 'notes', 'comparison', 'verification', 'verifying', 'verificationError', 'restorePreview',
  'restoreResult', 'restoreError', 'closedGameConfirmed',
];
const dialogState = new Set(DIALOG_STATE);

// The runtime's value without DIALOG_STATE, the very same object until one
// of its own entries changes: what a dialog loads or ticks does not draw the
// views again. The operations and setters are stable across renders.
export function usePageState(app) {
  const kept = useRef(null);
  const before = kept.current;
  const keys = Object.keys(app).filter((key) => !dialogState.has(key));
  if (before !== null && keys.every((key) => before[key] === app[key])) return before;
  const page = {};
  for (const key of keys) page[key] = app[key];
  kept.current = page;
  return page;
}

export function useAppRuntime() {
  const searchRef = useRef(null);
  const { library, reloadLibrary, sendChange } = useLibrary();
  const view = useViewState();

  // The latest values, for operations that must stay stable across renders.
  const latest = useRef({});
  latest.current = { library, selectedGameId: view.selectedGameId };

  const actions = useActions({ sendChange, reloadLibrary, latest });
  const dialogs = useDialogs({
    view,
    latest,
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

  return {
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
    gameName: dialogs.gameName,
    setGameName: dialogs.setGameName,
    steamAppId: dialogs.steamAppId,
    setSteamAppId: dialogs.setSteamAppId,
    folderPath: dialogs.folderPath,
    setFolderPath: dialogs.setFolderPath,
    detectedGames: dialogs.detectedGames,
    setDetectedGames: dialogs.setDetectedGames,
    folderInspection: dialogs.folderInspection,
    folderError: dialogs.folderError,
    setFolderError: dialogs.setFolderError,
    checkpointGameId: dialogs.checkpointGameId,
    setCheckpointGameId: dialogs.setCheckpointGameId,
    label: dialogs.label,
    setLabel: dialogs.setLabel,
    notes: dialogs.notes,
    setNotes: dialogs.setNotes,
    comparison: dialogs.comparison,
    setComparison: dialogs.setComparison,
    verification: dialogs.verification,
    verifying: dialogs.verifying,
    verificationError: dialogs.verificationError,
    restorePreview: dialogs.restorePreview,
    restoreResult: dialogs.restoreResult,
    setRestoreResult: dialogs.setRestoreResult,
    restoreError: dialogs.restoreError,
    setRestoreError: dialogs.setRestoreError,
    closedGameConfirmed: dialogs.closedGameConfirmed,
    setClosedGameConfirmed: dialogs.setClosedGameConfirmed,
    sendRequest,
    reloadLibrary,
    runAction: actions.runAction,
    performAction: actions.performAction,
    startAction: actions.startAction,
    panicSave: actions.panicSave,
    navigate: view.navigate,
    closeDialog: dialogs.closeDialog,
    openAddDialog: dialogs.openAddDialog,
    openCheckpointDialog: dialogs.openCheckpointDialog,
    chooseSaveFolder: dialogs.chooseSaveFolder,
    exportToArchive: actions.exportToArchive,
    importFromArchive: actions.importFromArchive,
    exportDiagnostics: actions.exportDiagnostics,
    runVerification: dialogs.runVerification,
    updateSettings: actions.updateSettings,
  };
}
