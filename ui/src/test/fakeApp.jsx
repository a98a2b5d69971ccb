// A stand-in for App's state and operations, for rendering the frame and the
// views on their own. State items take their initial values unless given;
// setters and operations are mocks whose calls the tests read.
import { render } from '@testing-library/react';
import { createRef } from 'react';
import { vi } from 'vitest';
import { AppContext } from '../appContext.js';
import { makeLibrary } from '../lib/fixtures.js';

const OPERATIONS = [
  'sendRequest', 'reloadLibrary', 'runAction', 'performAction', 'startAction', 'panicSave', 'navigate', 'closeDialog',
  'closeOpening', 'openAddDialog', 'openCheckpointDialog', 'chooseSaveFolder', 'compare', 'exportToArchive',
  'importFromArchive', 'exportDiagnostics', 'runVerification', 'updateSettings',
];

const SETTERS = [
  'setSearchText', 'setLibraryTab', 'setTimelineFilter', 'setGridLayout', 'setDialog', 'setSelectedSnapshotId',
  'setCompareIds', 'setError', 'setToast', 'setSettingsSection', 'setGameName', 'setSteamAppId', 'setFolderPath',
  'putFolderPath', 'putDetectedGames', 'putFolderError', 'setCheckpointGameId', 'setLabel', 'setNotes',
  'putRestoreResult', 'putRestoreError', 'putClosedGameConfirmed',
];

export function fakeApp(overrides = {}) {
  const app = {
    isDesktop: true,
    isMac: false,
    searchRef: createRef(),
    library: makeLibrary(),
    view: 'library',
    selectedGameId: null,
    searchText: '',
    libraryTab: 'all',
    timelineFilter: 'all',
    gridLayout: true,
    dialog: null,
    selectedSnapshotId: null,
    compareIds: [],
    busy: false,
    error: '',
    toast: '',
    settingsSection: 'General',
    gameName: '',
    steamAppId: null,
    folderPath: '',
    detectedGames: null,
    folderInspection: null,
    folderError: '',
    checkpointGameId: '',
    label: '',
    notes: '',
    comparison: [],
    verification: null,
    verifying: false,
    verificationError: '',
    restorePreview: null,
    restoreResult: null,
    restoreError: '',
    closedGameConfirmed: false,
    opening: '1:dialog:',
  };
  for (const name of [...OPERATIONS, ...SETTERS]) app[name] = vi.fn();
  app.runAction.mockResolvedValue(null);
  app.performAction.mockResolvedValue({ reply: null, reloadError: null });
  return { ...app, ...overrides };
}

export function renderWithApp(ui, overrides = {}) {
  const app = fakeApp(overrides);
  const result = render(<AppContext.Provider value={app}>{ui}</AppContext.Provider>);
  return { app, ...result };
}
