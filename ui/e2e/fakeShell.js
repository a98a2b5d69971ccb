// A stand-in for the desktop shell inside a real browser page: it defines
// `isDesktopShell` and a `kestroveBridge` before the page's script runs and
// serves a large library whose replies, like the shell's, are fresh records
// parsed from JSON text on every request. Used by the browser tests of the
// desktop path and by the long-session measurement (scripts/long-session.mjs).
//
// `installFakeShell` runs inside the page (pass it to page.addInitScript with
// its options); `window.fakeShell` then lets the test drive it:
//   emit(event, payload)   delivers an event to every live handler
//   advance()              adds one new snapshot (the oldest drops out once
//                          the library holds `snapshots`) and sends
//                          "library-changed", as a save of the game would
//   start(ms) / stop()     do advance() every `ms` milliseconds
//   hold(action)           keeps the requests of `action` sent from now on
//                          unanswered until released
//   release(action, failure)  answers the held requests of `action` in the
//                          order sent (each carried out then), or, given a
//                          `failure` text, refuses them with it
//   held(action)           how many requests of `action` are held
//   stats()                { listeners, requests, libraryBytes, liveLibraries,
//                          liveFileLists }: the library replies and the
//                          snapshots' file lists of all replies that are not
//                          yet collected (exact only after a garbage
//                          collection)
// Besides "library" it carries out "patchSnapshot", "compare" (the
// differences of two snapshots' file lists, paths in ascending order, as the
// backend sends them), and previews and restores a snapshot (the replaced
// files set aside beside the save folder, as the engine does); other actions
// answer null, but "inspectFolder", which finds two save files in any
// folder, and "discover", which finds nothing or, with `cloudSaves`, the
// Steam cloud save folder of each game with a Steam app id (`cloudFolder`).
// `firstGame` ({ name, path }) renames the first game or moves its save
// folder; `names` names the games in order (those past its end keep their
// own names); `notes` is the note of every tenth snapshot. With `keep`, a
// library reply whose text is that of the last one is the very value parsed
// then, frozen, as the application's
// bridge hands it back, and a changed one holds the very records of the last
// reply for the snapshots whose text did not change (new values for the
// others and for the rest of the reply); without it every reply is parsed
// afresh. `shellMs` in stats() is the time spent building the replies of
// "library", "compare", "patchSnapshot", "previewRestore" and "restore" (and
// parsing those of "library"), the part of a request that the real shell
// spends before the page sees the reply; spans() the [start, end] times of
// the last 50 of them.

// Where "discover" finds the saves of the game with `steamAppId`.
export const cloudFolder = (steamAppId) => `/home/player/.local/share/Steam/userdata/1000/${steamAppId}/remote`;

export function installFakeShell({
  games = 4, snapshots = 100, files = 1000, firstGame = {}, names = null, keep = false, cloudSaves = false,
  notes = 'Before the boss.',
} = {}) {
  const START = Date.UTC(2026, 2, 1, 12, 0, 0);
  const hex = (n) => {
    let text = '';
    let x = (n * 2654435761) >>> 0;
    while (text.length < 64) {
      x = (x * 1103515245 + 12345) >>> 0;
      text += x.toString(16).padStart(8, '0');
    }
    return text.slice(0, 64);
  };
  const gameRecords = Array.from({ length: games }, (_, n) => ({
    id: `game-${n}`,
    name: names?.[n] ??
      ['Elden Ring', 'Hades', 'Stardew Valley', 'Hollow Knight', 'Celeste', 'Outer Wilds'][n % 6] + (n >= 6 ? ` ${n}` : ''),
    path: `/home/player/Games/Game${n}/Saves`,
    steamAppId: ['1245620', '1145360', '413150', '367520', null, null][n % 6],
    watching: n % 4 !== 3,
    retention: '100',
    lastActivity: null,
    error: null,
    running: n === 0,
    executables: [],
    ...(n === 0 ? firstGame : {}),
  }));
  // Saves of every kind of size: many small text-like files, some of them at
  // and around 8 KiB multiples, and a few large ones.
  const sizeOf = (k, serial) => {
    if (k % 50 === 0) return 4 * 1048576 + serial * 8192;
    if (k % 7 === 0) return 8192 * (1 + (k % 5)) + ((k % 3) - 1);
    return 200 + ((k * 37 + serial) % 3000);
  };
  let serial = 0;
  // One snapshot's record as JSON text, kept as text like the shell's reply.
  const snapshotText = () => {
    serial += 1;
    const game = gameRecords[serial % games];
    const createdAt = new Date(START + serial * 7 * 60000).toISOString();
    game.lastActivity = createdAt;
    const list = [];
    let size = 0;
    for (let k = 0; k < files; k += 1) {
      const bytes = sizeOf(k, serial);
      size += bytes;
      list.push({
        path: `slot${k % 10}/region-${String(k).padStart(4, '0')}.sav`,
        hash: hex(k % 3 === 0 ? serial * files + k : k),
        size: bytes,
        modified: createdAt,
      });
    }
    const kinds = ['automatic', 'automatic', 'automatic', 'manual', 'panic', 'safety'];
    return JSON.stringify({
      id: `snap-${String(serial).padStart(6, '0')}-0000-4000-8000-000000000000`,
      gameId: game.id,
      createdAt,
      kind: kinds[serial % kinds.length],
      label: serial % 6 === 3 ? `Checkpoint ${serial}` : '',
      notes: serial % 10 === 0 ? notes : '',
      favorite: serial % 9 === 0,
      protected: serial % 6 === 3,
      files: list,
      size,
      changed: Math.floor(files / 3),
      sourcePath: game.path,
    });
  };
  const texts = [];
  for (let i = 0; i < snapshots; i += 1) texts.unshift(snapshotText());

  const libraryText = (parts = texts) =>
    `{"games":${JSON.stringify(gameRecords)},"snapshots":[${parts.join(',')}],` +
    `"settings":{"launchAtStartup":false,"minimizeToTray":true,"notifications":false,` +
    `"panicNotifications":true,"compressionLevel":3,"debounceMs":2000,"ignoreTemporary":true,` +
    `"defaultRetention":"100","storageLimitGb":0,"panicGameId":null},` +
    `"storageBytes":${1500 * 1048576},"storagePath":"/home/player/.local/share/kestrove","warnings":[]}`;

  const handlers = new Map();
  let nextId = 1;
  let requests = 0;
  let lastBytes = 0;
  let timer = null;
  let liveLibraries = 0;
  let liveFileLists = 0;
  let shellMs = 0;
  // The last replies' [start, end] times (performance.now()).
  const spans = [];
  const stamp = (began) => {
    const ended = performance.now();
    shellMs += ended - began;
    spans.push([began, ended]);
    if (spans.length > 50) spans.shift();
  };
  // The last library reply's text and value, and its snapshot records by
  // their text, with `keep`.
  let kept = null;
  let keptRecords = new Map();
  const freeze = (value) => {
    if (value === null || typeof value !== 'object') return value;
    Object.freeze(value);
    for (const key in value) freeze(value[key]);
    return value;
  };
  const collected = new FinalizationRegistry((kind) => {
    if (kind === 'library') liveLibraries -= 1;
    else liveFileLists -= 1;
  });
  const answers = {
    home_dir: () => '/home/player',
    join_path: ({ parts }) => parts.join('/'),
    open_dialog: () => null,
    save_dialog: () => null,
  };

  // The actions whose requests are held, and the requests held.
  const holding = new Set();
  let heldRequests = [];

  const shell = {
    emit(event, payload = null) {
      for (const [id, entry] of [...handlers]) {
        if (entry.event === event && handlers.has(id)) entry.handler({ event, id, payload });
      }
    },
    advance() {
      texts.unshift(snapshotText());
      if (texts.length > snapshots) texts.pop();
      shell.emit('library-changed', null);
    },
    start(ms) {
      shell.stop();
      timer = setInterval(shell.advance, ms);
    },
    stop() {
      if (timer !== null) clearInterval(timer);
      timer = null;
    },
    hold(action) {
      holding.add(action);
    },
    release(action, failure = null) {
      holding.delete(action);
      const released = heldRequests.filter((request) => request.action === action);
      heldRequests = heldRequests.filter((request) => request.action !== action);
      for (const request of released) {
        if (failure === null) request.answer();
        else request.reject(failure);
      }
    },
    held: (action) => heldRequests.filter((request) => request.action === action).length,
    spans: () => spans.slice(),
    stats: () => ({ listeners: handlers.size, requests, libraryBytes: lastBytes, liveLibraries, liveFileLists, shellMs }),
  };

  window.isDesktopShell = true;
  window.fakeShell = shell;
  window.kestroveBridge = {
    invoke(command, args) {
      requests += 1;
      return new Promise((resolve, reject) => {
        // Replies arrive later, as from another process.
        const answer = () => {
          if (command === 'dispatch') {
            const action = args?.request?.action;
            if (action === 'library') {
              const began = performance.now();
              const text = libraryText();
              lastBytes = text.length;
              const same = keep && kept !== null && kept.text === text;
              const parsed = [];
              let reply;
              if (same) reply = kept.value;
              else if (keep) {
                const records = new Map();
                const snapshotRecords = texts.map((snapshot) => {
                  let record = keptRecords.get(snapshot);
                  if (!record) parsed.push((record = freeze(JSON.parse(snapshot))));
                  records.set(snapshot, record);
                  return record;
                });
                keptRecords = records;
                reply = freeze({ ...JSON.parse(libraryText([])), snapshots: snapshotRecords });
                kept = { text, value: reply };
              } else {
                reply = JSON.parse(text);
                parsed.push(...reply.snapshots);
              }
              stamp(began);
              if (!same) {
                liveLibraries += 1;
                collected.register(reply, 'library');
                for (const snapshot of parsed) {
                  liveFileLists += 1;
                  collected.register(snapshot.files, 'files');
                }
              }
              // The page takes the reply in a task of its own, so that its
              // part is told apart from the shell's.
              setTimeout(() => resolve(reply), 0);
            } else if (action === 'patchSnapshot') {
              const began = performance.now();
              const { id } = args.request;
              const at = texts.findIndex((text) => text.startsWith(`{"id":${JSON.stringify(id)},`));
              if (at < 0) {
                reject(`Snapshot not found: ${id}`);
                return;
              }
              const record = JSON.parse(texts[at]);
              for (const key of ['label', 'notes', 'favorite', 'protected']) {
                if (key in args.request) record[key] = args.request[key];
              }
              texts[at] = JSON.stringify(record);
              stamp(began);
              setTimeout(() => resolve(null), 0);
            } else if (action === 'previewRestore' || action === 'restore') {
              const began = performance.now();
              const record = JSON.parse(texts.find((text) => text.startsWith(`{"id":${JSON.stringify(args.request.id)},`)));
              const game = gameRecords.find((g) => g.id === record.gameId);
              const count = record.files.length;
              const changes = record.files.slice(0, 12).map((file) => ({ path: file.path, status: 'modified', before: file, after: file }));
              const parent = game.path.slice(0, game.path.lastIndexOf('/'));
              const reply = action === 'previewRestore'
                ? { snapshotId: record.id, savePath: game.path, fileCount: count, currentFileCount: count, changes, identical: false, gameRunning: false }
                : { status: 'restored', savePath: game.path, fileCount: count, changedFiles: changes.length, safetySnapshotId: null,
                  recoveryPath: `${parent}/.kestrove-recovery-${hex(serial).slice(0, 8)}-${hex(serial + 1).slice(0, 4)}-4${hex(serial + 2).slice(0, 3)}-8${hex(serial + 3).slice(0, 3)}-${hex(serial + 4).slice(0, 12)}` };
              stamp(began);
              setTimeout(() => resolve(reply), 0);
            } else if (action === 'compare') {
              const began = performance.now();
              const find = (id) => texts.find((text) => text.startsWith(`{"id":${JSON.stringify(id)},`));
              const before = find(args.request.before);
              const after = find(args.request.after);
              if (!before || !after) {
                reject('Snapshot not found');
                return;
              }
              const index = (text) => new Map(JSON.parse(text).files.map((file) => [file.path, file]));
              const was = index(before);
              const now = index(after);
              const byPath = (a, b) => (a < b ? -1 : a > b ? 1 : 0);
              const changes = [];
              for (const path of [...now.keys()].sort(byPath)) {
                const old = was.get(path);
                if (!old) changes.push({ path, status: 'added', before: null, after: now.get(path) });
                else if (old.hash !== now.get(path).hash)
                  changes.push({ path, status: 'modified', before: old, after: now.get(path) });
              }
              for (const path of [...was.keys()].sort(byPath)) {
                if (!now.has(path)) changes.push({ path, status: 'removed', before: was.get(path), after: null });
              }
              stamp(began);
              setTimeout(() => resolve(changes), 0);
            } else if (action === 'discover') {
              // The folders of `cloudFolder` (this runs inside the page).
              resolve(gameRecords.filter((game) => cloudSaves && game.steamAppId).map((game) => ({
                name: game.name,
                steamAppId: game.steamAppId,
                path: `/home/player/.local/share/Steam/userdata/1000/${game.steamAppId}/remote`,
                installPath: null,
                source: 'saveFolder',
              })));
            } else if (action === 'inspectFolder') {
              const file = (path) => ({ path, size: 8192, modified: new Date(START).toISOString() });
              resolve({ path: args.request.path, fileCount: 2, totalBytes: 16384, files: [file('slot1.sav'), file('slot2.sav')] });
            } else {
              resolve(null);
            }
          } else if (answers[command]) {
            resolve(answers[command](args));
          } else {
            reject(`Command ${command} not allowed`);
          }
        };
        const requested = command === 'dispatch' ? args?.request?.action : undefined;
        if (holding.has(requested)) heldRequests.push({ action: requested, answer, reject });
        else setTimeout(answer, 5);
      });
    },
    listen(event, handler) {
      const id = nextId;
      nextId += 1;
      handlers.set(id, { event, handler });
      return Promise.resolve(id);
    },
    unlisten(event, id) {
      handlers.delete(id);
      return Promise.resolve(null);
    },
  };
}
