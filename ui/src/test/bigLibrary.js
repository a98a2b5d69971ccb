// A big library as the shell hands it out (frozen records), built the way
// the browser tests' fake shell builds one: games taken in turn, snapshots
// of many small text-like files, some at and around 8 KiB multiples and a
// few large ones, a third of each snapshot's files new content. `next`
// makes the following reply as the shell's bridge does after a change: the
// records of the snapshots that did not change are the very records handed
// out before.
import { defaultSettings, makeGame } from '../lib/fixtures.js';

const START = Date.UTC(2026, 2, 1, 12, 0, 0);

function hex(n) {
  let text = '';
  let x = (n * 2654435761) >>> 0;
  while (text.length < 64) {
    x = (x * 1103515245 + 12345) >>> 0;
    text += x.toString(16).padStart(8, '0');
  }
  return text.slice(0, 64);
}

function sizeOf(k, serial) {
  if (k % 50 === 0) return 4 * 1048576 + serial * 8192;
  if (k % 7 === 0) return 8192 * (1 + (k % 5)) + ((k % 3) - 1);
  return 200 + ((k * 37 + serial) % 3000);
}

export function freeze(value) {
  if (value !== null && typeof value === 'object' && !Object.isFrozen(value)) {
    for (const key of Object.keys(value)) freeze(value[key]);
    Object.freeze(value);
  }
  return value;
}

export function bigGames(count) {
  return Array.from({ length: count }, (_, n) =>
    makeGame({
      id: `game-${n}`,
      name: ['Elden Ring', 'Hades', 'Stardew Valley', 'Hollow Knight'][n % 4],
      path: `/home/player/Games/Game${n}/Saves`,
    }),
  );
}

// Snapshot number `serial` of `games` games, with `files` files.
export function bigSnapshot(serial, { games = 1, files = 10000, fields = {} } = {}) {
  const createdAt = new Date(START + serial * 7 * 60000).toISOString().replace('Z', '+00:00');
  const list = [];
  let size = 0;
  for (let k = 0; k < files; k += 1) {
    // A file keeps its size while its content (its hash) stays the same.
    const changed = k % 3 === 0;
    const bytes = sizeOf(k, changed ? serial : 0);
    size += bytes;
    list.push({
      path: `slot${k % 10}/region-${String(k).padStart(4, '0')}.sav`,
      hash: hex(changed ? serial * files + k : k),
      size: bytes,
      modified: createdAt,
    });
  }
  return {
    id: `snap-${String(serial).padStart(6, '0')}-0000-4000-8000-000000000000`,
    gameId: `game-${serial % games}`,
    createdAt,
    kind: ['automatic', 'automatic', 'manual', 'panic'][serial % 4],
    label: serial % 4 === 2 ? `Checkpoint ${serial}` : '',
    notes: '',
    favorite: false,
    protected: false,
    files: list,
    size,
    changed: Math.floor(files / 3),
    sourcePath: `/home/player/Games/Game${serial % games}/Saves`,
    ...fields,
  };
}

// `record` may stand in for each snapshot record before it is frozen.
export function bigLibrary({ games = 1, snapshots = 40, files = 10000, record = (snapshot) => snapshot } = {}) {
  return freeze({
    games: bigGames(games),
    snapshots: Array.from({ length: snapshots }, (_, i) => record(bigSnapshot(snapshots - i, { games, files }))),
    settings: { ...defaultSettings },
    storageBytes: 1500 * 1048576,
    storagePath: '/home/player/.local/share/kestrove',
    warnings: [],
  });
}

// The reply after a change: `replace(snapshot)` gives a snapshot's new record
// (freshly parsed, as the bridge does for a changed one) or undefined when
// it did not change; `added` go in front. Games and settings are new values.
// `record` may stand in for each new record.
export function nextReply(library, { replace = () => undefined, added = [], record = (snapshot) => snapshot } = {}) {
  const parsed = (snapshot) => record(JSON.parse(JSON.stringify(snapshot)));
  const snapshots = library.snapshots.map((snapshot) => {
    const changed = replace(snapshot);
    return changed === undefined ? snapshot : parsed(changed);
  });
  return freeze({
    ...JSON.parse(JSON.stringify({ ...library, snapshots: [] })),
    snapshots: [...added.map(parsed), ...snapshots],
  });
}
