// Small record builders for tests: a game, a snapshot and a library reply
// with the keys the backend sends.
import { demoSettingsDefaults } from '../api/demoStore.js';

let next = 0;
const uuid = (prefix) => `${prefix}${String(++next).padStart(7, '0')}-0000-4000-8000-000000000000`;

export function makeGame(fields = {}) {
  return {
    id: uuid('g'),
    name: 'Some Game',
    path: '/home/player/Saves/Some Game',
    steamAppId: null,
    watching: true,
    retention: '100',
    lastActivity: null,
    error: null,
    running: false,
    executables: [],
    ...fields,
  };
}

export function makeFile(path, size, hash = path.padEnd(64, '0').slice(0, 64)) {
  return { path, hash, size, modified: '2025-03-01T10:00:00+00:00' };
}

export function makeSnapshot(game, fields = {}) {
  const files = fields.files ?? [makeFile('slot1.sav', 1000)];
  return {
    id: uuid('5'),
    gameId: game.id,
    createdAt: '2025-03-10T11:00:00+00:00',
    kind: 'automatic',
    label: '',
    notes: '',
    favorite: false,
    protected: false,
    files,
    size: files.reduce((sum, file) => sum + file.size, 0),
    changed: files.length,
    sourcePath: game.path,
    ...fields,
  };
}

// The backend's settings defaults, which the sample library shares.
export const defaultSettings = demoSettingsDefaults;

export function makeLibrary(fields = {}) {
  return {
    games: [],
    snapshots: [],
    settings: { ...defaultSettings },
    storageBytes: 0,
    storagePath: '/home/player/.local/share/app.kestrove.desktop',
    warnings: [],
    ...fields,
  };
}
