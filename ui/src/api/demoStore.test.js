import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import {
  DESKTOP_ONLY,
  STORAGE_KEY,
  createDemoLibrary,
  demoSettingsDefaults,
  handleDemoRequest,
  initDemoStore,
  loadDemoLibrary,
} from './demoStore.js';
import { sendRequest } from './backend.js';
import { errorText } from './backend.js';

const GENERATED = new Date('2026-03-05T12:00:00.000Z');
const LATER = new Date('2026-03-05T12:10:00.000Z');
const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;

const stored = () => JSON.parse(localStorage.getItem(STORAGE_KEY));
const snap = (lib, id) => lib.snapshots.find((s) => s.id === id);
const game = (lib, id) => lib.games.find((g) => g.id === id);
const library = () => handleDemoRequest('library');
const failureOf = (promise) => promise.then(() => null, (err) => err);

beforeEach(() => {
  vi.useFakeTimers({ toFake: ['Date'] });
  vi.setSystemTime(GENERATED);
  localStorage.clear();
  initDemoStore();
  vi.setSystemTime(LATER);
});

afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe('the generated sample library', () => {
  test('has six known games, 236 snapshots newest first, default settings', async () => {
    const lib = await library();
    expect(lib.games.map((g) => [g.id, g.name, g.path, g.steamAppId, g.watching, g.running])).toEqual([
      ['game-0', "Baldur's Gate 3", "~/Games/Baldur'sGate3/Saves", '1086940', true, true],
      ['game-1', 'Elden Ring', '~/Games/EldenRing/Saves', '1245620', true, false],
      ['game-2', 'Stardew Valley', '~/Games/StardewValley/Saves', '413150', true, false],
      ['game-3', 'Hollow Knight', '~/Games/HollowKnight/Saves', '367520', true, false],
      ['game-4', 'Cyberpunk 2077', '~/Games/Cyberpunk2077/Saves', '1091500', true, false],
      ['game-5', 'Hades', '~/Games/Hades/Saves', '1145360', false, false],
    ]);
    expect(lib.games[1]).toMatchObject({ retention: '100', error: null, executables: [], lastActivity: '2026-03-05T11:22:00.000Z' });
    expect(lib.snapshots).toHaveLength(236);
    const times = lib.snapshots.map((s) => s.createdAt);
    expect([...times].sort().reverse()).toEqual(times);
    expect(new Set(times).size).toBe(236);
    expect(lib.snapshots[0].id).toBe('snapshot-0-0');
    expect(lib.snapshots[0].createdAt).toBe('2026-03-05T11:57:00.000Z');
    // The backend's defaults.
    expect(lib.settings).toEqual({
      launchAtStartup: false, minimizeToTray: true, notifications: false, panicNotifications: true, compressionLevel: 3,
      debounceMs: 2000, ignoreTemporary: true, defaultRetention: '100', storageLimitGb: 0, panicGameId: null,
    });
    expect(lib.storageBytes).toBe(1627389952);
    expect(lib.storagePath).toBe('~/Library/Application Support/app.kestrove.desktop');
    expect(lib).not.toHaveProperty('warnings');
  });

  test('file sizes, hashes and times follow the sample rules', async () => {
    const lib = await library();
    const s00 = snap(lib, 'snapshot-0-0');
    expect(s00.files.map((f) => f.size)).toEqual([9751757, 19503514, 29255270]);
    expect(s00.size).toBe(58510541);
    expect(s00.files.map((f) => f.path)).toEqual(['player.sav', 'world.sav', 'profile.dat']);
    const s29 = snap(lib, 'snapshot-2-9');
    expect(s29.files.map((f) => f.size)).toEqual([912589, 1751450, 2590310]);
    expect(s29.files.map((f) => f.hash)).toEqual(['demo-2-0-9', 'demo-2-1-9', 'demo-2-2-0']);
    expect(s29.files.every((f) => f.modified === s29.createdAt)).toBe(true);
    // 124 + 37 * 9 + 800 minutes before generation: the gap after position 8.
    expect(s29.createdAt).toBe(new Date(GENERATED - (124 + 333 + 800) * 60000).toISOString());
    expect(snap(lib, 'snapshot-2-8').createdAt).toBe(new Date(GENERATED - (124 + 296) * 60000).toISOString());
    expect(snap(lib, 'snapshot-3-4').changed).toBe(2);
    expect(lib.snapshots.some((s) => 'sourcePath' in s)).toBe(false);
  });

  test.each([
    ['snapshot-0-5', 'panic', 'PANIC SAVE', false, true, ''],
    ['snapshot-1-2', 'manual', 'Before Malenia', true, true, 'Everything is exactly where I want it. Let’s keep it that way.'],
    ['snapshot-2-2', 'manual', 'Year 3 · Spring, day 1', true, true, 'Everything is exactly where I want it. Let’s keep it that way.'],
    ['snapshot-4-7', 'manual', 'A very good place to come back to', false, true, ''],
    ['snapshot-1-5', 'automatic', '', false, false, ''],
    ['snapshot-5-0', 'automatic', '', false, false, ''],
  ])('%s is %s labelled %j', async (id, kind, label, favorite, isProtected, notes) => {
    expect(snap(await library(), id)).toMatchObject({ kind, label, favorite, protected: isProtected, notes });
  });

  test('"library" replies with a deep copy and writes nothing', async () => {
    const first = await library();
    first.games[0].name = 'changed';
    first.snapshots.length = 0;
    const second = await library();
    expect(second.games[0].name).toBe("Baldur's Gate 3");
    expect(second.snapshots).toHaveLength(236);
    expect(localStorage.getItem(STORAGE_KEY)).toBeNull();
  });
});

describe('loading', () => {
  test.each([
    ['absent', null],
    ['empty', ''],
    ['not JSON', '{oops'],
    ['JSON null', 'null'],
    ['a list', '[1,2]'],
    ['an object without the library keys', '{"games":[]}'],
  ])('a stored text that is %s gives a fresh sample library', (_name, text) => {
    if (text !== null) localStorage.setItem(STORAGE_KEY, text);
    const lib = loadDemoLibrary();
    expect(lib.games).toHaveLength(6);
    expect(lib.snapshots).toHaveLength(236);
    if (text !== null) expect(localStorage.getItem(STORAGE_KEY)).toBe(text);
  });

  test('unreadable local storage gives a fresh sample library, never a crash', () => {
    vi.spyOn(Storage.prototype, 'getItem').mockImplementation(() => {
      throw new DOMException('denied', 'SecurityError');
    });
    expect(loadDemoLibrary().snapshots).toHaveLength(236);
  });

  test('a stored library is used as stored, extra keys included', async () => {
    const lib = { ...createDemoLibrary(), games: [], extra: { kept: true } };
    localStorage.setItem(STORAGE_KEY, JSON.stringify(lib));
    initDemoStore();
    expect((await library()).games).toEqual([]);
    await handleDemoRequest('verify');
    expect(stored().extra).toEqual({ kept: true });
  });

  test('an unreadable stored text is overwritten compactly at the next write', async () => {
    localStorage.setItem(STORAGE_KEY, 'not json');
    initDemoStore();
    await handleDemoRequest('verify');
    const text = localStorage.getItem(STORAGE_KEY);
    expect(text).not.toContain('\n');
    expect(JSON.parse(text).snapshots).toHaveLength(236);
  });

  test('after one write the same library comes back on the next start', async () => {
    await handleDemoRequest('monitoring', { gameId: 'game-5', watching: true });
    vi.setSystemTime(new Date('2026-04-01T00:00:00Z'));
    initDemoStore();
    const lib = await library();
    expect(game(lib, 'game-5').watching).toBe(true);
    expect(lib.snapshots[0].createdAt).toBe('2026-03-05T11:57:00.000Z');
  });
});

describe('capture', () => {
  test('a panic capture goes to the newest watched game and copies its files', async () => {
    const reply = await handleDemoRequest('capture', { gameId: null, kind: 'panic', label: 'ignored' });
    const lib = await library();
    expect(reply).toMatchObject({
      gameId: 'game-0',
      kind: 'panic',
      label: 'PANIC SAVE',
      protected: true,
      favorite: false,
      notes: '',
      changed: 0,
      sourcePath: "~/Games/Baldur'sGate3/Saves",
      createdAt: LATER.toISOString(),
      size: 58510541,
    });
    expect(reply.id).toMatch(UUID);
    expect(reply.files).toEqual(snap(lib, 'snapshot-0-0').files);
    expect(lib.snapshots[0]).toEqual(reply);
    expect(lib.snapshots).toHaveLength(237);
    expect(game(lib, 'game-0').lastActivity).toBe(LATER.toISOString());
    expect(stored().snapshots[0].id).toBe(reply.id);
  });

  test.each([
    ['a given game', { gameId: 'game-3', kind: 'manual', label: 'Boss' }, {}, 'game-3', 'Boss', false],
    ['an unknown game id falls back to the newest watched game', { gameId: 'nope', kind: 'manual' }, {}, 'game-0', '', false],
    ['the settings panic game when no id is given', { gameId: '', kind: 'panic' }, { panicGameId: 'game-5' }, 'game-5', 'PANIC SAVE', true],
    ['any kind as sent; safety is protected', { gameId: 'game-1', kind: 'safety', label: 7 }, {}, 'game-1', '7', true],
  ])('%s', async (_name, fields, settings, target, label, isProtected) => {
    if (Object.keys(settings).length) {
      await handleDemoRequest('saveSettings', { settings: { ...demoSettingsDefaults, ...settings } });
    }
    const reply = await handleDemoRequest('capture', fields);
    expect(reply).toMatchObject({ gameId: target, label, kind: fields.kind, protected: isProtected });
  });

  test('the first capture of an added game holds the 1024-byte placeholder', async () => {
    const added = await handleDemoRequest('addGame', { name: 'Celeste', path: '~/c', steamAppId: '' });
    const reply = await handleDemoRequest('capture', { gameId: added.id, kind: 'manual', label: '' });
    expect(reply.files).toEqual([{ path: 'player.sav', hash: 'demo', size: 1024, modified: LATER.toISOString() }]);
    expect(reply.size).toBe(1024);
  });

  test('with every game paused and no panic game, a panic capture is refused', async () => {
    await handleDemoRequest('monitoring', { gameId: null, watching: false });
    const before = localStorage.getItem(STORAGE_KEY);
    const err = await failureOf(handleDemoRequest('capture', { gameId: null, kind: 'panic', label: '' }));
    expect(errorText(err)).toBe('Error: Add a monitored game first.');
    expect(localStorage.getItem(STORAGE_KEY)).toBe(before);
    expect((await library()).snapshots).toHaveLength(236);
  });

  test('ties and never-active games: library order breaks ties, never-active last', async () => {
    const lib = { ...createDemoLibrary() };
    lib.games = [
      { ...lib.games[1], id: 'a', lastActivity: null },
      { ...lib.games[1], id: 'b', lastActivity: '2026-01-01T00:00:00.000Z' },
      { ...lib.games[1], id: 'c', lastActivity: '2026-01-01T00:00:00.000Z' },
    ];
    localStorage.setItem(STORAGE_KEY, JSON.stringify(lib));
    initDemoStore();
    expect((await handleDemoRequest('capture', { kind: 'panic' })).gameId).toBe('b');
  });
});

describe('restore, preview, compare and folders', () => {
  test('a restore adds a protected safety snapshot and writes storage twice', async () => {
    const spy = vi.spyOn(Storage.prototype, 'setItem');
    const reply = await handleDemoRequest('restore', { id: 'snapshot-1-4' });
    const lib = await library();
    expect(reply).toEqual({
      status: 'restored',
      savePath: '~/Games/EldenRing/Saves',
      fileCount: 3,
      changedFiles: 3,
      safetySnapshotId: lib.snapshots[0].id,
      recoveryPath: null,
    });
    expect(lib.snapshots[0]).toMatchObject({ kind: 'safety', protected: true, gameId: 'game-1', label: 'Before restore — automatic safety copy' });
    expect(game(lib, 'game-1').lastActivity).toBe(LATER.toISOString());
    expect(spy).toHaveBeenCalledTimes(2);
  });

  test('a preview lists every file as modified', async () => {
    const reply = await handleDemoRequest('previewRestore', { id: 'snapshot-2-0' });
    const files = snap(await library(), 'snapshot-2-0').files;
    expect(reply).toEqual({
      snapshotId: 'snapshot-2-0',
      savePath: '~/Games/StardewValley/Saves',
      fileCount: 3,
      currentFileCount: 3,
      changes: files.map((f) => ({ path: f.path, status: 'modified', before: f, after: f })),
      identical: false,
      gameRunning: false,
    });
  });

  test.each([
    ['game 0 position 1 to position 0', 'snapshot-0-1', 'snapshot-0-0', [['player.sav', 'modified'], ['world.sav', 'modified']]],
    ['a snapshot with itself', 'snapshot-0-3', 'snapshot-0-3', []],
    ['two games', 'snapshot-1-0', 'snapshot-0-0', [['player.sav', 'modified'], ['world.sav', 'modified'], ['profile.dat', 'modified']]],
  ])('compare: %s', async (_name, before, after, expected) => {
    const changes = await handleDemoRequest('compare', { before, after });
    expect(changes.map((c) => [c.path, c.status])).toEqual(expected);
  });

  test('compare lists added files from "after" first, then removed ones', async () => {
    const added = await handleDemoRequest('addGame', { name: 'X', path: '~/x' });
    const placeholder = await handleDemoRequest('capture', { gameId: added.id, kind: 'manual' });
    const changes = await handleDemoRequest('compare', { before: placeholder.id, after: 'snapshot-0-0' });
    expect(changes.map((c) => [c.path, c.status, c.before?.hash ?? null, c.after?.hash ?? null])).toEqual([
      ['player.sav', 'modified', 'demo', 'demo-0-0-0'],
      ['world.sav', 'added', null, 'demo-0-1-0'],
      ['profile.dat', 'added', null, 'demo-0-2-0'],
    ]);
    const back = await handleDemoRequest('compare', { before: 'snapshot-0-0', after: placeholder.id });
    expect(back.map((c) => [c.path, c.status])).toEqual([
      ['player.sav', 'modified'],
      ['world.sav', 'removed'],
      ['profile.dat', 'removed'],
    ]);
  });

  test('a change of save folder records the old folder on older snapshots and checkpoints the new one', async () => {
    const reply = await handleDemoRequest('changeSaveFolder', { gameId: 'game-3', path: '/new/saves' });
    const lib = await library();
    expect(reply).toMatchObject({ id: 'game-3', path: '/new/saves', error: null, lastActivity: LATER.toISOString() });
    const own = lib.snapshots.filter((s) => s.gameId === 'game-3');
    expect(own[0]).toMatchObject({ kind: 'manual', label: 'First checkpoint in corrected save folder', sourcePath: '/new/saves' });
    expect(own.slice(1).every((s) => s.sourcePath === '~/Games/HollowKnight/Saves')).toBe(true);
    expect(own[0].files).toEqual(snap(lib, 'snapshot-3-0').files);
  });

  test.each([
    ['~/Games/empty', 0],
    ['~/Games/Empty', 1],
  ])('inspectFolder %s reports %i files', async (path, count) => {
    const reply = await handleDemoRequest('inspectFolder', { path, gameId: 'game-1' });
    expect(reply).toMatchObject({ path, fileCount: count, totalBytes: count * 1024 });
    expect(reply.files).toHaveLength(count);
  });
});

describe('the other actions', () => {
  test('addGame appends an unvalidated watched game with the default retention', async () => {
    await handleDemoRequest('saveSettings', { settings: { ...demoSettingsDefaults, defaultRetention: '7d' } });
    const reply = await handleDemoRequest('addGame', { name: '', path: '', steamAppId: '' });
    expect(reply).toEqual({
      id: reply.id,
      name: '',
      path: '',
      steamAppId: null,
      watching: true,
      retention: '7d',
      lastActivity: null,
      error: null,
      running: false,
      executables: [],
    });
    expect(reply.id).toMatch(UUID);
    const lib = await library();
    expect(lib.games.at(-1)).toEqual(reply);
    expect(lib.snapshots).toHaveLength(236);
  });

  test('discover offers the known games that are not in the library', async () => {
    expect(await handleDemoRequest('discover')).toEqual([]);
    localStorage.setItem(STORAGE_KEY, JSON.stringify({ ...createDemoLibrary(), games: [] }));
    initDemoStore();
    const list = await handleDemoRequest('discover');
    expect(list).toHaveLength(6);
    expect(list[0]).toEqual({
      name: "Baldur's Gate 3",
      steamAppId: '1086940',
      genre: 'ROLE-PLAYING',
      color: '#ba9566',
      path: "~/Games/Baldur's Gate 3/Saves",
      source: 'saveFolder',
      installPath: null,
    });
  });

  test.each([
    ['patchSnapshot', 'patchSnapshot', { id: 'snapshot-1-3', label: 'Hi', notes: 'N', favorite: true, protected: true }, (lib) => snap(lib, 'snapshot-1-3'), { label: 'Hi', notes: 'N', favorite: true, protected: true }],
    ['monitoring one game', 'monitoring', { gameId: 'game-5', watching: true }, (lib) => game(lib, 'game-5'), { watching: true }],
    ['monitoring without a field', 'monitoring', { gameId: 'game-1' }, (lib) => game(lib, 'game-1'), { watching: false }],
    ['retention', 'retention', { gameId: 'game-2', policy: 'smart' }, (lib) => game(lib, 'game-2'), { retention: 'smart' }],
    ['saveSettings', 'saveSettings', { settings: { ...demoSettingsDefaults, debounceMs: 1 } }, (lib) => lib.settings, { debounceMs: 1 }],
  ])('%s replies null and changes the record', async (_name, action, fields, pick, expected) => {
    expect(await handleDemoRequest(action, fields)).toBeNull();
    expect(pick(await library())).toMatchObject(expected);
    expect(pick(stored())).toMatchObject(expected);
  });

  test('monitoring without a game id applies to every game', async () => {
    await handleDemoRequest('monitoring', { gameId: null, watching: false });
    expect((await library()).games.every((g) => g.watching === false)).toBe(true);
  });

  test.each([
    ['patchSnapshot', { id: 'nope', label: 'x' }],
    ['monitoring', { gameId: 'nope', watching: false }],
    ['retention', { gameId: 'nope', policy: '7d' }],
  ])('%s on an unknown record changes nothing', async (action, fields) => {
    const before = await library();
    expect(await handleDemoRequest(action, fields)).toBeNull();
    expect(await library()).toEqual(before);
  });

  test.each(['inspectFolder', 'previewRestore', 'compare', 'verify', 'discover'])(
    '%s changes nothing but still writes the library',
    async (action) => {
      const fields = { path: '~/x', id: 'snapshot-0-0', before: 'snapshot-0-0', after: 'snapshot-0-0' };
      await handleDemoRequest(action, fields);
      expect(stored().snapshots).toHaveLength(236);
    },
  );

  test('verify counts every snapshot as healthy', async () => {
    expect(await handleDemoRequest('verify')).toEqual({
      healthySnapshots: 236,
      missingBlobs: [],
      corruptBlobs: [],
      orphanedBlobs: [],
    });
  });
});

describe('refusals', () => {
  test.each([
    ['changeSaveFolder', { gameId: 'nope', path: '/x' }, 'Game not found'],
    ['previewRestore', { id: 'nope' }, 'This checkpoint contains no save files and cannot restore progress.'],
    ['restore', { id: 'nope' }, 'Snapshot not found'],
    ['compare', { before: 'snapshot-0-0', after: 'nope' }, 'Select two snapshots'],
    ['export', { gameId: 'game-0', snapshotId: null, path: '/x' }, DESKTOP_ONLY],
    ['import', { path: '/x', target: '/y' }, DESKTOP_ONLY],
    ['diagnostics', { path: '/x' }, DESKTOP_ONLY],
    ['toggleMonitoring', {}, DESKTOP_ONLY],
    ['madeUpAction', {}, DESKTOP_ONLY],
  ])('%s is refused with its fixed text and changes nothing', async (action, fields, message) => {
    const err = await failureOf(handleDemoRequest(action, fields));
    expect(err).toBeInstanceOf(Error);
    expect(errorText(err)).toBe(`Error: ${message}`);
    expect(localStorage.getItem(STORAGE_KEY)).toBeNull();
    expect((await library()).snapshots).toHaveLength(236);
  });

  test('a snapshot without files cannot be previewed', async () => {
    await handleDemoRequest('patchSnapshot', { ...snap(await library(), 'snapshot-1-1'), files: [] });
    const err = await failureOf(handleDemoRequest('previewRestore', { id: 'snapshot-1-1' }));
    expect(err.message).toBe('This checkpoint contains no save files and cannot restore progress.');
  });

  test('a snapshot whose game is gone is refused before any change', async () => {
    localStorage.setItem(STORAGE_KEY, JSON.stringify({ ...createDemoLibrary(), games: [] }));
    initDemoStore();
    for (const action of ['previewRestore', 'restore']) {
      const err = await failureOf(handleDemoRequest(action, { id: 'snapshot-1-1' }));
      expect(err.message).toBe('Game not found');
    }
    expect(stored().snapshots).toHaveLength(236);
  });

  test('a refused write fails the request with the browser error; the change stays in memory', async () => {
    const quota = new DOMException('full', 'QuotaExceededError');
    vi.spyOn(Storage.prototype, 'setItem').mockImplementationOnce(() => {
      throw quota;
    });
    await expect(handleDemoRequest('monitoring', { gameId: 'game-5', watching: true })).rejects.toBe(quota);
    expect(game(await library(), 'game-5').watching).toBe(true);
    await handleDemoRequest('verify');
    expect(game(stored(), 'game-5').watching).toBe(true);
  });
});

test('in the demonstration sendRequest answers from the demo store', async () => {
  expect(await sendRequest('verify')).toMatchObject({ healthySnapshots: 236 });
  expect(errorText(await failureOf(sendRequest('export', {})))).toBe(`Error: ${DESKTOP_ONLY}`);
});
