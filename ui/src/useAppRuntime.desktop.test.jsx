import { act, renderHook } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { installFakeBridge, sampleLibrary } from './test/fakeBridge.js';
import { call, deferred, mountRuntime, press, settle } from './test/runtime.js';
import { useAppRuntime } from './useAppRuntime.js';

vi.hoisted(() => {
  globalThis.isDesktopShell = true;
});

let bridge;
beforeEach(() => {
  vi.useFakeTimers();
  bridge = installFakeBridge();
});
afterEach(() => {
  vi.useRealTimers();
});

const libraryCalls = () => bridge.sent('library').length;

describe('runAction', () => {
  test.each([
    {
      name: 'success: reply, reload, toast',
      capture: () => ({ id: 'new' }),
      reload: null,
      outcome: { reply: { id: 'new' } },
      error: '',
      toast: 'Done.',
      reloads: 1,
    },
    {
      name: 'request refused: banner shows the plain text, no reload, no toast',
      capture: () => {
        throw 'Add a monitored game first';
      },
      reload: null,
      outcome: { failure: 'Add a monitored game first' },
      error: 'Add a monitored game first',
      toast: '',
      reloads: 0,
    },
    {
      name: 'reload after success fails: banner shows the reload error, action fails, no toast',
      capture: () => ({ id: 'new' }),
      reload: () => {
        throw 'database is locked';
      },
      outcome: { failure: 'database is locked' },
      error: 'database is locked',
      toast: '',
      reloads: 1,
    },
  ])('$name', async ({ capture, reload, outcome, error, toast, reloads }) => {
    const { result } = await mountRuntime();
    act(() => result.current.setError('old failure'));
    bridge.actions.capture = capture;
    if (reload) bridge.actions.library = reload;
    const before = libraryCalls();
    expect(await call(() => result.current.runAction('capture', { gameId: 'g1' }, 'Done.'))).toEqual(outcome);
    expect(bridge.sent('capture')).toEqual([{ action: 'capture', gameId: 'g1' }]);
    expect(libraryCalls() - before).toBe(reloads);
    expect(result.current.busy).toBe(false);
    expect(result.current.error).toBe(error);
    expect(result.current.toast).toBe(toast);
  });

  test('sets the busy flag and empties the banner while the request runs; the reload replaces the library', async () => {
    const { result } = await mountRuntime();
    act(() => result.current.setError('old'));
    const pending = deferred();
    bridge.actions.retention = () => pending.promise;
    bridge.actions.library = () => sampleLibrary({ storageBytes: 42 });
    let done;
    act(() => {
      done = result.current.runAction('retention', { gameId: 'g1', policy: '7d' });
    });
    expect(result.current.busy).toBe(true);
    expect(result.current.error).toBe('');
    expect(result.current.library.storageBytes).toBe(0);
    await act(async () => {
      pending.resolve(2);
      expect(await done).toBe(2);
    });
    expect(result.current.busy).toBe(false);
    expect(result.current.library.storageBytes).toBe(42);
    expect(result.current.toast).toBe('');
  });

  test('startAction does not reject; its failure only shows in the banner', async () => {
    const { result } = await mountRuntime();
    bridge.actions.monitoring = () => {
      throw 'Game not found';
    };
    await call(() => result.current.startAction('monitoring', { gameId: 'x', watching: false }));
    await settle();
    expect(result.current.error).toBe('Game not found');
    expect(result.current.busy).toBe(false);
  });

  test('panicSave captures with no game and the desktop toast', async () => {
    const { result } = await mountRuntime();
    bridge.actions.capture = () => ({ id: 's' });
    await call(() => result.current.panicSave());
    expect(bridge.sent('capture')).toEqual([{ action: 'capture', gameId: null, kind: 'panic', label: '' }]);
    expect(result.current.toast).toBe('Bad idea detected. Evidence preserved.');
  });
});

describe('library reloads and backend events', () => {
  test('the first load fills the library; a failed one goes to the banner', async () => {
    bridge.actions.library = () => {
      throw 'Cannot open library';
    };
    const { result } = await mountRuntime();
    expect(result.current.library).toBeNull();
    expect(result.current.error).toBe('Cannot open library');
    bridge.actions.library = () => sampleLibrary();
    await call(() => result.current.reloadLibrary());
    expect(result.current.library.games).toHaveLength(2);
    expect(result.current.error).toBe('Cannot open library');
  });

  test('"library-changed" reloads; its failure goes to the banner', async () => {
    const { result } = await mountRuntime();
    const before = libraryCalls();
    await act(async () => bridge.emit('library-changed', null));
    expect(libraryCalls()).toBe(before + 1);
    bridge.actions.library = () => {
      throw 'reload broke';
    };
    await act(async () => bridge.emit('library-changed', null));
    await settle();
    expect(result.current.error).toBe('reload broke');
  });

  test('"engine-error" shows its message and keeps it over a failing reload', async () => {
    const { result } = await mountRuntime();
    bridge.actions.library = () => {
      throw 'reload broke';
    };
    const before = libraryCalls();
    await act(async () => bridge.emit('engine-error', 'Cannot monitor /saves/er: gone. Periodic capture will retry.'));
    await settle();
    expect(libraryCalls()).toBe(before + 1);
    expect(result.current.error).toBe('Cannot monitor /saves/er: gone. Periodic capture will retry.');
  });

  test('reloads every 30 seconds, whatever other reloads happen', async () => {
    const { result } = await mountRuntime();
    const start = libraryCalls();
    await settle(29999);
    expect(libraryCalls()).toBe(start);
    await settle(1);
    expect(libraryCalls()).toBe(start + 1);
    await call(() => result.current.reloadLibrary());
    await settle(30000);
    expect(libraryCalls()).toBe(start + 3);
  });

  test('a poll that brings the same library draws nothing again; a change keeps the unchanged records', async () => {
    const snapshot = (id, label) => ({ id, gameId: 'g1', label, files: [{ path: 'a.sav', hash: 'h1', size: 8192 }] });
    bridge.actions.library = () => sampleLibrary({ snapshots: [snapshot('s2', ''), snapshot('s1', '')] });
    let renders = 0;
    const { result } = renderHook(() => {
      renders += 1;
      return useAppRuntime();
    });
    await settle();
    const shown = result.current.library;
    const rendersBefore = renders;
    await settle(30000);
    expect(result.current.library).toBe(shown);
    expect(renders).toBe(rendersBefore);

    bridge.actions.library = () => sampleLibrary({ snapshots: [snapshot('s2', 'Boss'), snapshot('s1', '')] });
    await settle(30000);
    const next = result.current.library;
    expect(next.snapshots[0].label).toBe('Boss');
    expect(next.snapshots[0].files).toBe(shown.snapshots[0].files);
    expect(next.snapshots[1]).toBe(shown.snapshots[1]);
    expect(next.games).toBe(shown.games);
  });

  test('unmount stops the poll and removes both subscriptions', async () => {
    const { unmount } = await mountRuntime();
    expect(bridge.listen.mock.calls.map(([event]) => event).sort()).toEqual(['engine-error', 'library-changed']);
    expect(bridge.listenerCount()).toBe(2);
    unmount();
    await settle();
    expect(bridge.listenerCount()).toBe(0);
    const calls = libraryCalls();
    await settle(60000);
    expect(libraryCalls()).toBe(calls);
  });

  test('a failed subscription is not reported and the poll still runs', async () => {
    bridge.listen.mockRejectedValue('listen refused');
    const { result } = await mountRuntime();
    const start = libraryCalls();
    await settle(30000);
    expect(libraryCalls()).toBe(start + 1);
    expect(result.current.error).toBe('');
  });

  test('an older reply arriving late never replaces a newer library', async () => {
    const { result } = await mountRuntime();
    const slow = deferred();
    bridge.actions.library = () => slow.promise;
    let first;
    act(() => {
      first = result.current.reloadLibrary();
    });
    bridge.actions.library = () => sampleLibrary({ storageBytes: 2 });
    await call(() => result.current.reloadLibrary());
    await act(async () => {
      slow.resolve(sampleLibrary({ storageBytes: 1 }));
      await first;
    });
    expect(result.current.library.storageBytes).toBe(2);
  });
});

describe('toast timer', () => {
  test('a toast goes after 5.5 s; the same text again does not restart it, a new text does', async () => {
    const { result } = await mountRuntime();
    act(() => result.current.setToast('Settings saved.'));
    await settle(3000);
    act(() => result.current.setToast('Settings saved.'));
    await settle(2500);
    expect(result.current.toast).toBe('');
    act(() => result.current.setToast('One'));
    await settle(3000);
    act(() => result.current.setToast('Two'));
    await settle(5000);
    expect(result.current.toast).toBe('Two');
    await settle(500);
    expect(result.current.toast).toBe('');
  });
});

describe('folder check', () => {
  test('inspects only the text that stood still for 250 ms', async () => {
    bridge.actions.inspectFolder = ({ path }) => ({ path, fileCount: 2, totalBytes: 10, files: [] });
    const { result } = await mountRuntime();
    act(() => result.current.openAddDialog());
    for (const text of ['/s', '/sa', '/saves ']) {
      act(() => result.current.setFolderPath(text));
      await settle(100);
    }
    expect(bridge.sent('inspectFolder')).toEqual([]);
    await settle(250);
    expect(bridge.sent('inspectFolder')).toEqual([{ action: 'inspectFolder', path: '/saves ', gameId: null }]);
    expect(result.current.folderInspection).toMatchObject({ path: '/saves ', fileCount: 2 });
  });

  test('blank text sends nothing; a refusal goes to the folder error; the save-folder dialog sends its game', async () => {
    bridge.actions.inspectFolder = () => {
      throw 'This folder overlaps another monitored game';
    };
    const { result } = await mountRuntime();
    act(() => result.current.navigate('timeline', 'g2'));
    act(() => result.current.setDialog('folder'));
    act(() => result.current.setFolderPath('   '));
    await settle(500);
    expect(bridge.sent('inspectFolder')).toEqual([]);
    expect(result.current.folderInspection).toBeNull();
    act(() => result.current.setFolderPath('/x'));
    await settle(250);
    expect(bridge.sent('inspectFolder')).toEqual([{ action: 'inspectFolder', path: '/x', gameId: 'g2' }]);
    expect(result.current.folderError).toBe('This folder overlaps another monitored game');
  });

  test('a late reply for an earlier text leaves the inspection of the text shown', async () => {
    const slow = deferred();
    bridge.actions.inspectFolder = ({ path }) => (path === '/a' ? slow.promise : { path, fileCount: 3, totalBytes: 24576, files: [] });
    const { result } = await mountRuntime();
    act(() => result.current.openAddDialog());
    act(() => result.current.setFolderPath('/a'));
    await settle(250);
    act(() => result.current.setFolderPath('/ab'));
    await settle(250);
    await act(async () => slow.resolve({ path: '/a', fileCount: 1, totalBytes: 1, files: [] }));
    expect(result.current.folderInspection).toMatchObject({ path: '/ab', fileCount: 3 });
  });

  test('closing the dialog keeps the last values and drops a late reply', async () => {
    const slow = deferred();
    bridge.actions.inspectFolder = ({ path }) => (path === '/late' ? slow.promise : { path, fileCount: 1, totalBytes: 1, files: [] });
    const { result } = await mountRuntime();
    act(() => result.current.openAddDialog());
    act(() => result.current.setFolderPath('/first'));
    await settle(250);
    act(() => result.current.setFolderPath('/late'));
    await settle(250);
    act(() => result.current.closeDialog());
    await act(async () => slow.resolve({ path: '/late', fileCount: 9, totalBytes: 9, files: [] }));
    expect(result.current.folderInspection).toBeNull();
    act(() => result.current.setFolderPath('/other'));
    await settle(500);
    expect(bridge.sent('inspectFolder').map((r) => r.path)).toEqual(['/first', '/late']);
  });
});

describe('preview load', () => {
  test('opening the restore dialog for a snapshot loads its preview and resets the dialog state', async () => {
    bridge.actions.previewRestore = ({ id }) => ({ snapshotId: id, changes: [] });
    const { result } = await mountRuntime();
    act(() => {
      result.current.setSelectedSnapshotId('s1');
      result.current.setDialog('restore');
    });
    act(() => {
      result.current.putRestoreError(result.current.opening, 'old', 's1');
      result.current.putClosedGameConfirmed(result.current.opening, true, 's1');
    });
    expect(result.current).toMatchObject({ restoreError: 'old', closedGameConfirmed: true });
    act(() => result.current.closeDialog());
    act(() => result.current.setDialog('restore'));
    expect(result.current.restoreError).toBe('');
    expect(result.current.closedGameConfirmed).toBe(false);
    await settle();
    expect(result.current.restorePreview).toEqual({ snapshotId: 's1', changes: [] });
    await call(() => result.current.reloadLibrary());
    // One preview per opening; a reload asks for none.
    expect(bridge.sent('previewRestore')).toHaveLength(2);
  });

  test('a refusal goes to the restore error; a reply for an earlier snapshot is dropped', async () => {
    const slow = deferred();
    bridge.actions.previewRestore = ({ id }) => {
      if (id === 'old') return slow.promise;
      throw 'Close the game before restoring.';
    };
    const { result } = await mountRuntime();
    act(() => {
      result.current.setSelectedSnapshotId('old');
      result.current.setDialog('restore');
    });
    act(() => result.current.setSelectedSnapshotId('new'));
    await settle();
    await act(async () => slow.resolve({ snapshotId: 'old' }));
    expect(result.current.restorePreview).toBeNull();
    expect(result.current.restoreError).toBe('Close the game before restoring.');
  });
});

describe('navigation, dialogs and shortcuts', () => {
  test('navigate switches the view and clears the view-bound state, keeping tab and layout', async () => {
    const { result } = await mountRuntime();
    act(() => {
      result.current.setSearchText('ring');
      result.current.setSelectedSnapshotId('s1');
      result.current.setCompareIds(['a', 'b']);
      result.current.setTimelineFilter('panic');
      result.current.setLibraryTab('paused');
      result.current.setGridLayout(false);
    });
    act(() => result.current.navigate('timeline', 'g1'));
    expect(result.current).toMatchObject({
      view: 'timeline',
      selectedGameId: 'g1',
      searchText: '',
      selectedSnapshotId: null,
      compareIds: [],
      timelineFilter: 'all',
      libraryTab: 'paused',
      gridLayout: false,
    });
    act(() => result.current.navigate('storage'));
    expect(result.current.selectedGameId).toBeNull();
  });

  test.each([
    ['the selected game', 'g1', 'g1'],
    ['else the first running game', null, 'g2'],
  ])('openCheckpointDialog presets %s', async (_name, selected, expected) => {
    const { result } = await mountRuntime();
    act(() => result.current.navigate('timeline', selected));
    act(() => result.current.setLabel('old'));
    act(() => result.current.openCheckpointDialog());
    expect(result.current).toMatchObject({ dialog: 'checkpoint', checkpointGameId: expected, label: '' });
  });

  test('openCheckpointDialog with no game leaves the game empty; openAddDialog resets the form', async () => {
    bridge.actions.library = () => sampleLibrary({ games: [] });
    const { result } = await mountRuntime();
    act(() => result.current.openCheckpointDialog());
    expect(result.current.checkpointGameId).toBe('');
    act(() => {
      result.current.setGameName('x');
      result.current.setFolderPath('/y');
      result.current.setSteamAppId('1');
    });
    act(() => {
      result.current.setDialog('add');
      result.current.putDetectedGames(result.current.opening, []);
    });
    expect(result.current.detectedGames).toBeNull();
    act(() => result.current.putDetectedGames(result.current.opening, []));
    expect(result.current.detectedGames).toEqual([]);
    act(() => result.current.openAddDialog());
    expect(result.current).toMatchObject({ dialog: 'add', gameName: '', folderPath: '', steamAppId: null, detectedGames: null });
  });

  test('Ctrl/Cmd+K focuses the search field and Ctrl/Cmd+"," opens settings keeping snapshot and compare', async () => {
    const { result } = await mountRuntime();
    const input = document.createElement('input');
    document.body.append(input);
    result.current.searchRef.current = input;
    for (const init of [{ ctrlKey: true, key: 'k' }, { metaKey: true, key: 'K' }]) {
      input.blur();
      expect(press(init).defaultPrevented).toBe(true);
      expect(document.activeElement).toBe(input);
    }
    act(() => {
      result.current.navigate('timeline', 'g1');
      result.current.setSelectedSnapshotId('s1');
      result.current.setCompareIds(['a']);
      result.current.setSearchText('q');
      result.current.setTimelineFilter('manual');
    });
    expect(press({ metaKey: true, key: ',' }).defaultPrevented).toBe(true);
    expect(result.current).toMatchObject({
      view: 'settings',
      selectedGameId: null,
      searchText: '',
      selectedSnapshotId: 's1',
      compareIds: ['a'],
      timelineFilter: 'manual',
    });
    input.remove();
  });

  test('Ctrl+Shift+F12 and Ctrl+Shift+S are left to the shell', async () => {
    const { result } = await mountRuntime();
    expect(press({ ctrlKey: true, shiftKey: true, key: 'F12' }).defaultPrevented).toBe(false);
    expect(press({ ctrlKey: true, shiftKey: true, key: 'S' }).defaultPrevented).toBe(false);
    await settle();
    expect(bridge.sent('capture')).toEqual([]);
    expect(result.current.dialog).toBeNull();
  });
});

describe('page state', () => {
  // The runtime's value beside its `pageState`: what only the dialogs read.
  const held = (app) => Object.keys(app).filter((key) => key !== 'pageState' && !(key in app.pageState));

  test('what the dialogs hold and load is left out of the page state, which stays the very same object', async () => {
    bridge.actions.inspectFolder = ({ path }) => ({ path, fileCount: 2, totalBytes: 16384, files: [] });
    const { result } = await mountRuntime();
    act(() => result.current.openAddDialog());
    const page = result.current.pageState;
    act(() => {
      result.current.setGameName('Celeste');
      result.current.setFolderPath('/saves/celeste');
      result.current.setSteamAppId('504230');
    });
    await settle(250);
    act(() => {
      result.current.putDetectedGames(result.current.opening, []);
      result.current.setLabel('x');
      result.current.setNotes('y');
      result.current.setCheckpointGameId('g1');
    });
    expect(result.current).toMatchObject({ gameName: 'Celeste', folderInspection: { fileCount: 2 }, detectedGames: [] });
    expect(result.current.pageState).toBe(page);
    // Each of them is a value the dialogs read; every operation is in the
    // page state.
    expect(held(result.current).sort()).toEqual([
      'checkpointGameId', 'closedGameConfirmed', 'comparison', 'detectedGames', 'folderError', 'folderInspection', 'folderPath',
      'gameName', 'label', 'notes', 'opening', 'restoreError', 'restorePreview', 'restoreResult', 'steamAppId', 'verification',
      'verificationError', 'verifying',
    ]);
    expect(held(result.current).filter((key) => typeof result.current[key] === 'function')).toEqual([]);
  });
});

describe('file flows', () => {
  test('chooseSaveFolder opens one folder dialog at the inspected folder and fills the field', async () => {
    bridge.commands.open_dialog = () => '/chosen';
    bridge.actions.inspectFolder = ({ path }) => ({ path: `/canonical${path}`, fileCount: 1, totalBytes: 1, files: [] });
    const { result } = await mountRuntime();
    act(() => result.current.openAddDialog());
    await call(() => result.current.chooseSaveFolder());
    expect(bridge.invoke).toHaveBeenCalledWith('open_dialog', { directory: true, multiple: false, title: 'Choose game save folder' });
    expect(result.current.folderPath).toBe('/chosen');
    await settle(250);
    await call(() => result.current.chooseSaveFolder());
    expect(bridge.invoke).toHaveBeenLastCalledWith('open_dialog', {
      directory: true,
      multiple: false,
      title: 'Choose game save folder',
      defaultPath: '/canonical/chosen',
    });
    // Outside a Mac there is no Library folder: the flag leaves the start to the dialog.
    await call(() => result.current.chooseSaveFolder(true));
    expect(bridge.invoke).toHaveBeenLastCalledWith('open_dialog', {
      directory: true,
      multiple: false,
      title: 'Choose game save folder',
    });
  });

  test('a cancelled folder dialog changes nothing; a failing one fills the banner', async () => {
    const { result } = await mountRuntime();
    act(() => result.current.setFolderPath('/kept'));
    await call(() => result.current.chooseSaveFolder());
    expect(result.current.folderPath).toBe('/kept');
    expect(result.current.error).toBe('');
    bridge.commands.open_dialog = () => {
      throw 'dialog not allowed';
    };
    expect(await call(() => result.current.chooseSaveFolder())).toEqual({ reply: undefined });
    expect(result.current.error).toBe('dialog not allowed');
  });

  test.each([
    ['a snapshot', { id: 's9', gameId: 'g1' }, null, 'Elden Ring-snapshot.kestrove', { gameId: 'g1', snapshotId: 's9' }],
    ['the selected game history', undefined, 'g2', 'Hades-history.kestrove', { gameId: 'g2', snapshotId: null }],
    ['a game missing from the library', { id: 's9', gameId: 'gone' }, null, 'save-snapshot.kestrove', { gameId: 'gone', snapshotId: 's9' }],
  ])('exportToArchive for %s', async (_name, snapshot, selected, suggested, fields) => {
    bridge.commands.save_dialog = () => '/out/a.kestrove';
    bridge.actions.export = () => null;
    const { result } = await mountRuntime();
    act(() => result.current.navigate('timeline', selected));
    await call(() => result.current.exportToArchive(snapshot));
    expect(bridge.invoke).toHaveBeenCalledWith('save_dialog', {
      defaultPath: suggested,
      filters: [{ name: 'Kestrove archive', extensions: ['kestrove'] }],
    });
    expect(bridge.sent('export')).toEqual([{ action: 'export', ...fields, path: '/out/a.kestrove' }]);
    expect(result.current.toast).toBe('Portable archive exported.');
  });

  test.each([
    ['AC/DC Live', 'AC_DC Live-history.kestrove'],
    ['Fate/stay night', 'Fate_stay night-history.kestrove'],
    ['/Root/Folder/', '_Root_Folder_-history.kestrove'],
    ['a//b', 'a__b-history.kestrove'],
    ['Half-Life 2: Episode One', 'Half-Life 2: Episode One-history.kestrove'],
  ])('the archive suggested for the game %s is one file name', async (name, suggested) => {
    const game = { ...sampleLibrary().games[0], id: 'g7', name };
    bridge.actions.library = () => sampleLibrary({ games: [game] });
    bridge.commands.save_dialog = () => null;
    const { result } = await mountRuntime();
    act(() => result.current.navigate('timeline', 'g7'));
    await call(() => result.current.exportToArchive());
    expect(bridge.invoke).toHaveBeenCalledWith('save_dialog', {
      defaultPath: suggested,
      filters: [{ name: 'Kestrove archive', extensions: ['kestrove'] }],
    });
  });

  test('exportToArchive without a snapshot or selected game does nothing; a refused export fills the banner', async () => {
    const { result } = await mountRuntime();
    await call(() => result.current.exportToArchive());
    expect(bridge.invoke).not.toHaveBeenCalledWith('save_dialog', expect.anything());
    bridge.commands.save_dialog = () => '/out/a.kestrove';
    bridge.actions.export = () => {
      throw 'Export destination already exists or cannot be written; choose a new filename';
    };
    expect(await call(() => result.current.exportToArchive({ id: 's', gameId: 'g1' }))).toEqual({ reply: undefined });
    expect(result.current.error).toBe('Export destination already exists or cannot be written; choose a new filename');
    expect(result.current.toast).toBe('');
  });

  test('importFromArchive: file, then folder, then the request', async () => {
    const answers = { false: '/a.kestrove', true: '/saves/new' };
    bridge.commands.open_dialog = ({ directory }) => answers[directory];
    bridge.actions.import = () => 'ok';
    const { result } = await mountRuntime();
    await call(() => result.current.importFromArchive());
    const dialogs = bridge.invoke.mock.calls.filter(([c]) => c === 'open_dialog').map(([, a]) => a);
    expect(dialogs).toEqual([
      { directory: false, multiple: false, filters: [{ name: 'Kestrove archive', extensions: ['kestrove'] }] },
      { directory: true, multiple: false, title: 'Choose a save folder for imported history (files will not change)' },
    ]);
    expect(bridge.sent('import')).toEqual([{ action: 'import', path: '/a.kestrove', target: '/saves/new' }]);
    expect(result.current.toast).toBe('History imported. Monitoring is paused; choose a snapshot to restore.');
  });

  test.each([
    ['the file dialog is cancelled', { false: null, true: '/x' }, 1],
    ['the folder dialog is cancelled', { false: '/a.kestrove', true: null }, 2],
  ])('importFromArchive stops when %s', async (_name, answers, dialogs) => {
    bridge.commands.open_dialog = ({ directory }) => answers[directory];
    const { result } = await mountRuntime();
    await call(() => result.current.importFromArchive());
    expect(bridge.invoke.mock.calls.filter(([c]) => c === 'open_dialog')).toHaveLength(dialogs);
    expect(bridge.sent('import')).toEqual([]);
    expect(result.current.error).toBe('');
  });

  test('exportDiagnostics suggests its file name and sends the chosen path', async () => {
    bridge.commands.save_dialog = () => '/tmp/d.json';
    bridge.actions.diagnostics = () => null;
    const { result } = await mountRuntime();
    await call(() => result.current.exportDiagnostics());
    expect(bridge.invoke).toHaveBeenCalledWith('save_dialog', { defaultPath: 'kestrove-diagnostics.json' });
    expect(bridge.sent('diagnostics')).toEqual([{ action: 'diagnostics', path: '/tmp/d.json' }]);
    expect(result.current.toast).toBe('Diagnostics exported.');
  });

  test('runVerification opens its dialog and fills the report; a failure leaves it none', async () => {
    const report = { healthySnapshots: 3, missingBlobs: [], corruptBlobs: ['ab'], orphanedBlobs: [] };
    bridge.actions.verify = () => report;
    const { result } = await mountRuntime();
    await call(() => result.current.runVerification());
    expect(result.current.dialog).toBe('verify');
    expect(result.current.verification).toEqual(report);
    expect(result.current.toast).toBe('');
    bridge.actions.verify = () => {
      throw 'Cannot read blobs';
    };
    await call(() => result.current.runVerification());
    expect(result.current.verification).toBeNull();
    expect(result.current.error).toBe('Cannot read blobs');
  });

  test('updateSettings sends all ten keys with the changes laid over', async () => {
    bridge.actions.saveSettings = () => null;
    const { result } = await mountRuntime();
    await call(() => result.current.updateSettings({ notifications: true, debounceMs: 5000 }));
    await settle();
    expect(bridge.sent('saveSettings')).toEqual([
      { action: 'saveSettings', settings: { ...sampleLibrary().settings, notifications: true, debounceMs: 5000 } },
    ]);
    expect(Object.keys(bridge.sent('saveSettings')[0].settings)).toHaveLength(10);
    expect(result.current.toast).toBe('Settings saved.');
  });

  test('updateSettings before the library has loaded sends nothing', async () => {
    bridge.actions.library = () => {
      throw 'not yet';
    };
    const { result } = await mountRuntime();
    await call(() => result.current.updateSettings({ notifications: true }));
    expect(bridge.sent('saveSettings')).toEqual([]);
  });
});

describe('loading screen', () => {
  test('a failed first load shows its text and "Try again"; the first success shows the frame', async () => {
    const { render, screen, fireEvent } = await import('@testing-library/react');
    const { default: App } = await import('./App.jsx');
    bridge.actions.library = () => {
      throw 'This snapshot library is already open in another Kestrove process';
    };
    const { container } = render(<App />);
    await settle();
    expect(container.querySelector('.loading-screen .error-text').textContent).toBe(
      'This snapshot library is already open in another Kestrove process',
    );
    const retry = screen.getByRole('button', { name: 'Try again' });
    expect(retry.className).toBe('button');
    bridge.actions.library = () => {
      throw 'still locked';
    };
    await act(async () => fireEvent.click(retry));
    await settle();
    expect(container.querySelector('.error-text').textContent).toBe('still locked');
    bridge.actions.library = () => sampleLibrary();
    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Try again' })));
    await settle();
    expect(container.querySelector('.loading-screen')).toBeNull();
    expect(container.querySelector('.app-shell')).not.toBeNull();
  });
});
