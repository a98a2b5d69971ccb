// The browser demonstration's backend: a sample library kept in memory for
// the life of the page and mirrored, as one compact JSON text, to local
// storage under STORAGE_KEY. It answers the request actions with simulated
// results and never touches anything but its own storage key.
import { knownGames } from '../lib/knownGames.js';
import { randomUUID } from './uuid.js';

export const STORAGE_KEY = 'kestrove-demo-v1';

export const DESKTOP_ONLY =
  'This action requires the desktop app. The browser demo does not access your files.';

export const demoSettingsDefaults = Object.freeze({
  launchAtStartup: false,
  minimizeToTray: true,
  notifications: false,
  panicNotifications: true,
  compressionLevel: 3,
  debounceMs: 2000,
  ignoreTemporary: true,
  defaultRetention: '100',
  storageLimitGb: 0,
  panicGameId: null,
});

const DEMO_STORAGE_BYTES = 1627389952;
const DEMO_STORAGE_PATH = '~/Library/Application Support/app.kestrove.desktop';

// Per known game (same order): minutes since last activity, watching,
// running, number of snapshots, label at position 2.
const SAMPLE_ROWS = [
  [3, true, true, 47, 'Before the final boss'],
  [38, true, false, 36, 'Before Malenia'],
  [124, true, false, 64, 'Year 3 · Spring, day 1'],
  [360, true, false, 28, 'Path of Pain, here we go'],
  [1440, true, false, 42, 'Point of no return'],
  [2880, false, false, 19, 'One more run'],
];

const MINUTE = 60000;
const FILE_NAMES = ['player.sav', 'world.sav', 'profile.dat'];

const copy = (value) => (value === undefined ? undefined : JSON.parse(JSON.stringify(value)));

// A new sample library, measured back from the current time. Not stored.
export function createDemoLibrary() {
  const now = Date.now();
  const at = (minutes) => new Date(now - minutes * MINUTE).toISOString();
  const games = [];
  const snapshots = [];
  knownGames.forEach((known, n) => {
    const [minutes, watching, running, count, label2] = SAMPLE_ROWS[n];
    games.push({
      id: `game-${n}`,
      name: known.name,
      path: `~/Games/${known.name.replace(/ /g, '')}/Saves`,
      steamAppId: known.steamAppId,
      watching,
      retention: '100',
      lastActivity: at(minutes),
      error: null,
      running,
      executables: [],
    });
    const base = n === 2 ? 0.8 : 9.3;
    for (let p = 0; p < count; p += 1) {
      const createdAt = at(minutes + 37 * p + (p >= 9 ? 800 : 0));
      let label = '';
      if (p === 2) label = label2;
      else if (p === 7) label = 'A very good place to come back to';
      else if (p === 5 && n === 0) label = 'PANIC SAVE';
      const kind = label === 'PANIC SAVE' ? 'panic' : label ? 'manual' : 'automatic';
      const files = FILE_NAMES.map((path, f) => ({
        path,
        hash: `demo-${n}-${f}-${f === 2 ? 0 : p}`,
        size: Math.round(base * (f + 1) * 1048576 + p * 8192),
        modified: createdAt,
      }));
      snapshots.push({
        id: `snapshot-${n}-${p}`,
        gameId: `game-${n}`,
        createdAt,
        kind,
        label,
        notes: p === 2 ? 'Everything is exactly where I want it. Let’s keep it that way.' : '',
        favorite: p === 2,
        protected: label !== '',
        files,
        size: files.reduce((sum, file) => sum + file.size, 0),
        changed: (p % 3) + 1,
      });
    }
  });
  snapshots.sort((a, b) => (a.createdAt < b.createdAt ? 1 : a.createdAt > b.createdAt ? -1 : 0));
  return {
    games,
    snapshots,
    settings: { ...demoSettingsDefaults },
    storageBytes: DEMO_STORAGE_BYTES,
    storagePath: DEMO_STORAGE_PATH,
  };
}

function isLibrary(value) {
  return (
    value !== null &&
    typeof value === 'object' &&
    !Array.isArray(value) &&
    Array.isArray(value.games) &&
    Array.isArray(value.snapshots) &&
    value.settings !== null &&
    typeof value.settings === 'object'
  );
}

// The library to start with: the stored one, or a new sample library when
// nothing usable is stored (absent, empty, unreadable, not JSON, or JSON that
// is not a library). A generated library is not written here.
export function loadDemoLibrary() {
  try {
    const text = globalThis.localStorage.getItem(STORAGE_KEY);
    if (text) {
      const parsed = JSON.parse(text);
      if (isLibrary(parsed)) return parsed;
    }
  } catch {
    // Unreadable storage or text: fall through to a fresh sample library.
  }
  return createDemoLibrary();
}

let demoLibrary = null;

function library() {
  if (!demoLibrary) demoLibrary = loadDemoLibrary();
  return demoLibrary;
}

// Sets up the store for this page; called once at start-up (and by tests to
// start again from what local storage holds).
export function initDemoStore() {
  demoLibrary = loadDemoLibrary();
  return demoLibrary;
}

// Throws the browser's own error when local storage refuses the write; the
// change already made stays in memory and is written with the next write.
function persist() {
  globalThis.localStorage.setItem(STORAGE_KEY, JSON.stringify(demoLibrary));
}

const fail = (message) => {
  throw new Error(message);
};

const isBlank = (value) => value === undefined || value === null || value === '';

function findGame(id) {
  return library().games.find((game) => game.id === id);
}

function findSnapshot(id) {
  return library().snapshots.find((snapshot) => snapshot.id === id);
}

function captureTarget(gameId) {
  const lib = library();
  const key = isBlank(gameId) ? lib.settings?.panicGameId : gameId;
  const direct = isBlank(key) ? undefined : findGame(key);
  if (direct) return direct;
  const watched = lib.games
    .map((game, index) => ({ game, index }))
    .filter(({ game }) => game.watching === true);
  watched.sort((a, b) => {
    const x = a.game.lastActivity || null;
    const y = b.game.lastActivity || null;
    if (x === y) return a.index - b.index;
    if (x === null) return 1;
    if (y === null) return -1;
    return x < y ? 1 : -1;
  });
  if (watched.length === 0) fail('Add a monitored game first.');
  return watched[0].game;
}

function capture({ gameId, kind, label }) {
  const lib = library();
  const target = captureTarget(gameId);
  const previous = lib.snapshots.find((snapshot) => snapshot.gameId === target.id);
  const now = new Date().toISOString();
  const files =
    previous && Array.isArray(previous.files) && previous.files.length > 0
      ? copy(previous.files)
      : [{ path: 'player.sav', hash: 'demo', size: 1024, modified: now }];
  const snapshot = {
    id: randomUUID(),
    gameId: target.id,
    sourcePath: target.path,
    createdAt: now,
    kind,
    label: kind === 'panic' ? 'PANIC SAVE' : label == null ? '' : String(label),
    notes: '',
    favorite: false,
    protected: kind === 'panic' || kind === 'safety',
    files,
    size: files.reduce((sum, file) => sum + (Number(file.size) || 0), 0),
    changed: 0,
  };
  lib.snapshots.unshift(snapshot);
  target.lastActivity = snapshot.createdAt;
  return snapshot;
}

// The first file of a list for each path.
function firstByPath(files) {
  const found = new Map();
  for (const file of files) {
    if (!found.has(file.path)) found.set(file.path, file);
  }
  return found;
}

function compare(before, after) {
  const changes = [];
  const beforeFiles = before.files || [];
  const afterFiles = after.files || [];
  const beforeByPath = firstByPath(beforeFiles);
  const afterPaths = new Set(afterFiles.map((file) => file.path));
  for (const file of afterFiles) {
    const old = beforeByPath.get(file.path);
    if (!old) changes.push({ path: file.path, status: 'added', before: null, after: file });
    else if (old.hash !== file.hash)
      changes.push({ path: file.path, status: 'modified', before: old, after: file });
  }
  for (const file of beforeFiles) {
    if (!afterPaths.has(file.path)) changes.push({ path: file.path, status: 'removed', before: file, after: null });
  }
  return changes;
}

// Runs one action on the library; returns the reply or throws. Every check
// comes before any change, so a refused request changes nothing.
function run(action, fields) {
  const lib = library();
  switch (action) {
    case 'library':
      return lib;
    case 'capture':
      return capture(fields);
    case 'changeSaveFolder': {
      const game = findGame(fields.gameId);
      if (!game) fail('Game not found');
      for (const snapshot of lib.snapshots) {
        if (snapshot.gameId === game.id && isBlank(snapshot.sourcePath)) snapshot.sourcePath = game.path;
      }
      game.path = String(fields.path);
      game.error = null;
      capture({ gameId: game.id, kind: 'manual', label: 'First checkpoint in corrected save folder' });
      persist();
      return game;
    }
    case 'previewRestore': {
      const snapshot = findSnapshot(fields.id);
      if (!snapshot || !Array.isArray(snapshot.files) || snapshot.files.length === 0)
        fail('This checkpoint contains no save files and cannot restore progress.');
      const game = findGame(snapshot.gameId);
      if (!game) fail('Game not found');
      return {
        snapshotId: snapshot.id,
        savePath: game.path,
        fileCount: snapshot.files.length,
        currentFileCount: snapshot.files.length,
        changes: snapshot.files.map((file) => ({
          path: file.path,
          status: 'modified',
          before: file,
          after: file,
        })),
        identical: false,
        gameRunning: false,
      };
    }
    case 'restore': {
      const snapshot = findSnapshot(fields.id);
      if (!snapshot) fail('Snapshot not found');
      // A snapshot whose game is gone cannot be restored anywhere; refuse it
      // rather than let the safety copy land on another game.
      const game = findGame(snapshot.gameId);
      if (!game) fail('Game not found');
      capture({ gameId: game.id, kind: 'safety', label: 'Before restore — automatic safety copy' });
      persist();
      const fileCount = Array.isArray(snapshot.files) ? snapshot.files.length : 0;
      return {
        status: 'restored',
        savePath: game.path,
        fileCount,
        changedFiles: fileCount,
        safetySnapshotId: lib.snapshots[0].id,
        recoveryPath: null,
      };
    }
    case 'compare': {
      const before = findSnapshot(fields.before);
      const after = findSnapshot(fields.after);
      if (!before || !after) fail('Select two snapshots');
      return compare(before, after);
    }
    case 'discover': {
      const known = new Set(lib.games.map((game) => game.steamAppId));
      return knownGames
        .filter((row) => !known.has(row.steamAppId))
        .map((row) => ({
          ...row,
          path: `~/Games/${row.name}/Saves`,
          source: 'saveFolder',
          installPath: null,
        }));
    }
    case 'addGame': {
      const game = {
        id: randomUUID(),
        name: String(fields.name ?? ''),
        path: String(fields.path ?? ''),
        steamAppId: isBlank(fields.steamAppId) ? null : fields.steamAppId,
        watching: true,
        retention: lib.settings?.defaultRetention,
        lastActivity: null,
        error: null,
        running: false,
        executables: [],
      };
      lib.games.push(game);
      return game;
    }
    case 'inspectFolder': {
      const path = String(fields.path ?? '');
      return path.includes('empty')
        ? { path, fileCount: 0, totalBytes: 0, files: [] }
        : { path, fileCount: 1, totalBytes: 1024, files: [{ path: 'player.sav', size: 1024 }] };
    }
    case 'patchSnapshot': {
      const snapshot = findSnapshot(fields.id);
      if (snapshot) Object.assign(snapshot, copy(fields));
      return null;
    }
    case 'monitoring': {
      const watching = Boolean(fields.watching);
      for (const game of lib.games) {
        if (isBlank(fields.gameId) || game.id === fields.gameId) game.watching = watching;
      }
      return null;
    }
    case 'saveSettings':
      lib.settings = copy(fields.settings);
      return null;
    case 'retention': {
      const game = findGame(fields.gameId);
      if (game) game.retention = String(fields.policy);
      return null;
    }
    case 'verify':
      return {
        healthySnapshots: lib.snapshots.length,
        missingBlobs: [],
        corruptBlobs: [],
        orphanedBlobs: [],
      };
    default:
      return fail(DESKTOP_ONLY);
  }
}

// Handles one request like the desktop path of `sendRequest`: resolves with a
// reply the caller may change freely, or rejects with an Error whose text
// form is "Error: " and the message. Every request that ends without failing,
// other than "library", writes the whole library to local storage first.
export async function handleDemoRequest(action, fields = {}) {
  const reply = run(action, fields ?? {});
  if (action !== 'library') persist();
  return reply === undefined ? null : copy(reply);
}
