// The libraries of the window measurement, made through the request driver
// (build/app/kestrove-cli) from save folders written here: text, zeros and
// random contents, sizes at and around 8 KiB multiples, nested folders,
// many small files, and between two snapshots a few files rewritten, an
// autosave added and an old one removed, as a game does.
//
//   L1  one game, 100 snapshots of 1,000 files
//   L2  one game, 40 snapshots of 10,000 files, beside a game of 3 files
//   L3  500 small games, 600 snapshots in all
//   H50, H100, H290, H600  one game of 20 files with a history of that many
//       snapshots (the history's length alone)
//
// Each library lies in a folder of its own: "data" (the library, copied for
// each run), "saves" (the save folders it names) and "library.json" (what
// the measurement needs to know of it). A folder with "library.json" is
// made and can be used again.

import { spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { existsSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createInterface } from 'node:readline';
import { dirname, join } from 'node:path';

const SIZES = [8192, 8191, 8193, 16384, 16383, 16385, 24576, 4096, 600, 1300, 32768, 40960];

export const LIBRARIES = {
  L1: {
    what: 'one game, 100 snapshots of 1,000 files',
    games: [{ name: 'Ashen Meridian', files: 1000, snapshots: 100, main: true }],
  },
  L2: {
    what: 'one game, 40 snapshots of 10,000 files, beside a 3-file game',
    games: [
      { name: 'Tiny Courier', files: 3, snapshots: 5 },
      { name: 'Iron Lattice Chronicles', files: 10000, snapshots: 40, main: true },
    ],
  },
  L3: {
    what: '500 small games, 600 snapshots in all',
    games: manyGames(500, 600),
    // Its measured game has four snapshots: its own history is not measured.
    cases: ['baseline', 'allSnapshots', 'library', 'storage', 'favorite', 'note', 'checkpoint', 'compare', 'restorePreview'],
  },
  ...Object.fromEntries(
    [50, 100, 290, 600].map((length) => [
      `H${length}`,
      {
        what: `one game of 20 files, ${length} snapshots`,
        games: [{ name: 'Ashen Meridian', files: 20, snapshots: length, main: true }],
        // Only the views of the history are measured on these.
        cases: ['baseline', 'allSnapshots', 'gameTimeline'],
      },
    ]),
  ),
};

// `count` small games, `snapshots` snapshots in all: one each when added,
// two more for each of the first games, and the last four of the first
// game (the one measured) taken last, so that they head the history.
function manyGames(count, snapshots) {
  const adjectives = ['Hollow', 'Crimson', 'Silent', 'Broken', 'Gilded', 'Frozen', 'Last', 'Wandering', 'Sunken', 'Iron'];
  const nouns = ['Lantern', 'Harbor', 'Crown', 'Orchard', 'Engine', 'Tide', 'Citadel', 'Meadow', 'Signal', 'Forge'];
  const games = [];
  for (let i = 0; i < count; i += 1) {
    const name = `${adjectives[i % 10]} ${nouns[Math.floor(i / 10) % 10]} ${Math.floor(i / 100) + 1}`;
    games.push({ name, files: 3 + (i % 5), snapshots: 1 });
  }
  games[0].main = true;
  games[0].snapshots = 4;
  let extra = snapshots - count - 3;
  for (let i = 1; extra > 0; i += 1, extra -= 2) games[i].snapshots += Math.min(2, extra);
  return games;
}

function fileContent(index, turn, size) {
  switch (index % 5) {
    case 0:
    case 1: {
      const line = `entry ${index} turn ${turn} gold=${(index * 37 + turn) % 1000} flags=0x${(index ^ turn).toString(16)}\n`;
      return Buffer.from(line.repeat(Math.ceil(size / line.length)).slice(0, size));
    }
    case 2:
      return Buffer.alloc(size);
    case 3:
      return randomBytes(size);
    default:
      return Buffer.concat([Buffer.alloc(size >> 1), randomBytes(size - (size >> 1))]);
  }
}

function fileName(index, count) {
  if (count <= 10) return ['slot1.sav', 'settings.ini', 'profile.json', 'world.dat', 'meta.txt', 'thumb.bin', 'keys.cfg'][index];
  return `region${String(index % 40).padStart(2, '0')}/chunk${String(index).padStart(5, '0')}.dat`;
}

// A save folder of `count` files.
function writeFolder(root, count) {
  for (let i = 0; i < count; i += 1) {
    const path = join(root, fileName(i, count));
    mkdirSync(dirname(path), { recursive: true });
    writeFileSync(path, fileContent(i, 0, SIZES[i % SIZES.length]));
  }
}

// What a game does between two saves: rewrites about one file in fifty
// (at least one), adds an autosave and drops the one before the last two.
function playOn(root, count, turn) {
  const every = Math.min(50, count);
  for (let i = turn % every; i < count; i += every) {
    writeFileSync(join(root, fileName(i, count)), fileContent(i, turn, SIZES[(i + turn) % SIZES.length]));
  }
  if (count > 10) {
    writeFileSync(join(root, `autosave_${turn}.sav`), fileContent(turn, turn, 8192 * (1 + (turn % 3))));
    rmSync(join(root, `autosave_${turn - 3}.sav`), { force: true });
  }
}

// The request driver as a child answering one line per request.
class RequestDriver {
  constructor(cli, data) {
    this.child = spawn(cli, [], { env: { ...process.env, KESTROVE_DATA_DIR: data }, stdio: ['pipe', 'pipe', 'inherit'] });
    this.lines = createInterface({ input: this.child.stdout })[Symbol.asyncIterator]();
  }

  async send(request) {
    this.child.stdin.write(`${JSON.stringify(request)}\n`);
    const { value, done } = await this.lines.next();
    if (done) throw new Error(`the request driver ended at ${request.action}`);
    const answer = JSON.parse(value);
    if ('error' in answer) throw new Error(`${request.action}: ${answer.error}`);
    return answer.ok;
  }

  async close() {
    this.child.stdin.end();
    await new Promise((resolve) => this.child.once('exit', resolve));
  }
}

const SETTINGS = {
  launchAtStartup: false,
  minimizeToTray: true,
  notifications: false,
  panicNotifications: false,
  compressionLevel: 3,
  debounceMs: 1000,
  ignoreTemporary: true,
  defaultRetention: 'unlimited',
  storageLimitGb: 0,
  panicGameId: null,
};

// Every game's snapshots after its first; the measured game's labelled
// "Chapter N" every tenth (or every other one in a short history).
async function captureHistory(driver, game, folder, labels) {
  const labelEvery = game.snapshots >= 20 ? 10 : 2;
  for (let n = 2; n <= game.snapshots; n += 1) {
    playOn(folder, game.files, n);
    const labelled = game.main && n % labelEvery === 0;
    const label = labelled ? `Chapter ${n / labelEvery}` : '';
    await driver.send({ action: 'capture', gameId: game.id, kind: labelled ? 'manual' : 'automatic', label });
    if (labelled) labels.push(label);
  }
}

export async function makeLibrary(name, folder, cli, log) {
  const spec = LIBRARIES[name];
  rmSync(folder, { recursive: true, force: true });
  const data = join(folder, 'data');
  mkdirSync(data, { recursive: true });
  const driver = new RequestDriver(cli, data);
  const began = Date.now();
  try {
    await driver.send({ action: 'saveSettings', settings: SETTINGS });
    for (const [index, game] of spec.games.entries()) {
      const saves = join(folder, 'saves', `game${String(index).padStart(3, '0')}`);
      writeFolder(saves, game.files);
      const added = await driver.send({ action: 'addGame', name: game.name, path: saves, steamAppId: null });
      game.id = added.id;
      game.folder = saves;
      await driver.send({ action: 'retention', gameId: game.id, policy: 'unlimited' });
    }
    // The measured game's history last, so that it heads the list.
    const labels = [];
    const order = [...spec.games.filter((g) => !g.main), ...spec.games.filter((g) => g.main)];
    for (const game of order) await captureHistory(driver, game, game.folder, labels);
    const main = spec.games.find((g) => g.main);
    const library = await driver.send({ action: 'library' });
    const made = {
      name,
      what: spec.what,
      games: library.games.length,
      snapshots: library.snapshots.length,
      mainGame: main.name,
      // The newest two labels of the measured game: the newer is favourited
      // and annotated, the two are compared, the older is restored.
      newer: labels[labels.length - 1],
      older: labels[labels.length - 2],
      madeSeconds: Math.round((Date.now() - began) / 1000),
    };
    writeFileSync(join(folder, 'library.json'), `${JSON.stringify(made, null, 1)}\n`);
    log(`${name}: made ${made.games} games, ${made.snapshots} snapshots in ${made.madeSeconds} s`);
    return made;
  } finally {
    await driver.close();
  }
}

// The library in `folder`, made when it is not there yet (or when `fresh`).
export async function library(name, folder, cli, { fresh = false, log = console.log } = {}) {
  const manifest = join(folder, 'library.json');
  if (!fresh && existsSync(manifest)) return JSON.parse(readFileSync(manifest, 'utf8'));
  return makeLibrary(name, folder, cli, log);
}
