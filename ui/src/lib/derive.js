// Figures derived from the library reply and the interface state at each
// render. Every function is pure; the costly ones keep their result for the
// very list they were given (a library reply is never changed in place).
import { formatDate, localDay } from './format.js';
import { hasError } from './games.js';
import { readTime } from './time.js';

const HOUR = 3_600_000;
const GIB = 1_073_741_824;

export function findById(list, id) {
  if (id === null || id === undefined) return undefined;
  return (list ?? []).find((item) => item.id === id);
}

// Whether the open dialog `dialog` (null: none) is drawn: the save-folder
// dialog only while the selected game's record exists, the restore and
// details dialogs only while the selected snapshot's does (each dialog
// checks its record itself), the others whenever open.
export function dialogDrawn(dialog, { library, selectedGameId, selectedSnapshotId }) {
  if (!dialog) return false;
  if (dialog === 'folder') return findById(library?.games, selectedGameId) !== undefined;
  if (dialog === 'restore' || dialog === 'edit') return findById(library?.snapshots, selectedSnapshotId) !== undefined;
  return true;
}

export function watchingCount(games) {
  return games.filter((game) => game.watching).length;
}

export function attentionCount(games) {
  return games.filter(hasError).length;
}

export function snapshotDataTotal(snapshots) {
  return snapshots.reduce((sum, snapshot) => sum + (Number(snapshot.size) || 0), 0);
}

export function spaceSaved(library) {
  return Math.max(0, snapshotDataTotal(library.snapshots) - (Number(library.storageBytes) || 0));
}

// Watched games without a problem that hold at least one snapshot with
// files taken from their current save folder.
export function protectedCount(library) {
  // Per game, the save folders its snapshots with files were taken from;
  // true when one of them says nothing of its folder.
  const sources = new Map();
  for (const snapshot of library.snapshots) {
    if (!Array.isArray(snapshot.files) || snapshot.files.length === 0) continue;
    let seen = sources.get(snapshot.gameId);
    if (seen === true) continue;
    const source = snapshot.sourcePath;
    if (source === undefined || source === null || source === '') {
      sources.set(snapshot.gameId, true);
      continue;
    }
    if (!seen) sources.set(snapshot.gameId, (seen = new Set()));
    seen.add(source);
  }
  return library.games.filter((game) => {
    if (!game.watching || hasError(game)) return false;
    const seen = sources.get(game.id);
    return seen === true || (seen !== undefined && seen.has(game.path));
  }).length;
}

// Twelve counts, oldest hour first; count 11 is the last hour.
export function hourlyCounts(snapshots, now = Date.now()) {
  const counts = new Array(12).fill(0);
  for (const snapshot of snapshots) {
    const hours = (now - readTime(snapshot.createdAt).getTime()) / HOUR;
    if (!(hours >= 0 && hours < 12)) continue;
    counts[11 - Math.floor(hours)] += 1;
  }
  return counts;
}

// Bar heights in pixels: the busiest hour 24, an empty one 3.
export function sparklineHeights(counts) {
  const most = Math.max(1, ...counts);
  return counts.map((count) => Math.max(3, (count / most) * 24));
}

export function visibleGames(games, search, tab) {
  const needle = (search ?? '').toLowerCase();
  return games.filter((game) => {
    if (!String(game.name ?? '').toLowerCase().includes(needle)) return false;
    if (tab === 'watching') return game.watching;
    if (tab === 'paused') return !game.watching;
    return true;
  });
}

// Newest activity first; games that never captured come last. The sort is
// stable, so equal keys keep the library's order.
export function sortByActivity(games) {
  return [...games].sort((a, b) => (b.lastActivity ?? '').localeCompare(a.lastActivity ?? ''));
}

// Per game of a snapshot list: its snapshots (newest first) and their
// unique size. Worked out once per list: a library reply that changed
// nothing keeps its list, so the cards of a big library are not summed
// again at every render. A changed list keeps the records of the snapshots
// that did not change (and a changed snapshot its file list, when its files
// did not change), so a game whose records are all the ones summed before
// keeps its summary, one whose file lists are all the ones summed before
// keeps its unique size, and one that only gained snapshots adds what their
// files bring: a game is summed again whole only when snapshots left it.
const summaries = new WeakMap();
// The summary last worked out per game id, with the file lists it summed.
const lastSummaries = new Map();

const sameItems = (a, b) => a.length === b.length && a.every((item, i) => item === b[i]);

// The unique size of `lists` (file lists) when they are `before` (summed
// to `beforeSize`) with lists added: the sizes of the added lists' hashes
// that none of `before` holds, added to it. Null when lists were taken away
// or changed.
function grownSize(lists, before, beforeSize) {
  const had = new Set(before);
  const known = new Set(lists);
  if (!before.every((list) => known.has(list))) return null;
  const added = new Map();
  for (const list of lists) {
    if (had.has(list)) continue;
    for (const file of list ?? []) {
      if (!added.has(file.hash)) added.set(file.hash, Number(file.size) || 0);
    }
  }
  for (const list of before) {
    if (added.size === 0) break;
    for (const file of list ?? []) added.delete(file.hash);
  }
  let total = beforeSize;
  for (const size of added.values()) total += size;
  return total;
}

function summarize(gameId, own) {
  const kept = lastSummaries.get(gameId);
  if (kept && sameItems(kept.summary.snapshots, own)) return kept.summary;
  const fileLists = own.map((snapshot) => snapshot.files);
  let size = null;
  if (kept && sameItems(kept.fileLists, fileLists)) size = kept.summary.uniqueSize;
  else if (kept) size = grownSize(fileLists, kept.fileLists, kept.summary.uniqueSize);
  const summary = { snapshots: own, uniqueSize: size ?? uniqueSize(own) };
  lastSummaries.set(gameId, { summary, fileLists });
  return summary;
}

export function gameSummaries(snapshots) {
  let found = summaries.get(snapshots);
  if (!found) {
    const byGame = new Map();
    for (const snapshot of snapshots) {
      let own = byGame.get(snapshot.gameId);
      if (!own) byGame.set(snapshot.gameId, (own = []));
      own.push(snapshot);
    }
    found = new Map();
    for (const [gameId, own] of byGame) found.set(gameId, summarize(gameId, own));
    // A game without snapshots in this list holds none of its old ones alive.
    for (const gameId of lastSummaries.keys()) {
      if (!byGame.has(gameId)) lastSummaries.delete(gameId);
    }
    summaries.set(snapshots, found);
  }
  return found;
}

const NO_SNAPSHOTS = Object.freeze({ snapshots: Object.freeze([]), uniqueSize: 0 });

export function gameSummary(snapshots, gameId) {
  return gameSummaries(snapshots).get(gameId) ?? NO_SNAPSHOTS;
}

// Sum of sizes over the distinct content hashes of a game's snapshots.
export function uniqueSize(snapshots) {
  const sizes = new Map();
  for (const snapshot of snapshots) {
    for (const file of snapshot.files ?? []) {
      if (!sizes.has(file.hash)) sizes.set(file.hash, Number(file.size) || 0);
    }
  }
  let total = 0;
  for (const size of sizes.values()) total += size;
  return total;
}

// The snapshots the timeline and favorites views list, in reply order.
export function visibleSnapshots(library, { view, selectedGameId, filter, search }, zone) {
  const needle = (search ?? '').toLowerCase();
  const names = new Map(library.games.map((game) => [game.id, game.name]));
  return library.snapshots.filter((snapshot) => {
    if (selectedGameId !== null && selectedGameId !== undefined && snapshot.gameId !== selectedGameId) return false;
    if (view === 'favorites' && !(snapshot.favorite || snapshot.protected)) return false;
    if (filter === 'favorites') {
      if (!snapshot.favorite) return false;
    } else if (filter && filter !== 'all' && snapshot.kind !== filter) {
      return false;
    }
    if (needle === '') return true;
    return searchText(snapshot, names.get(snapshot.gameId) ?? '', zone).includes(needle);
  });
}

// The lower-cased text a search looks in, kept per snapshot record (and
// game name) so that each keystroke does not format every date again.
const searchTexts = new WeakMap();

function searchText(snapshot, gameName, zone) {
  const kept = zone === undefined ? searchTexts.get(snapshot) : undefined;
  if (kept && kept.gameName === gameName) return kept.text;
  const text = [
    snapshot.label ?? '',
    snapshot.notes ?? '',
    formatDate(snapshot.createdAt, zone),
    snapshot.createdAt ?? '',
    gameName,
  ]
    .join(' ')
    .toLowerCase();
  if (zone === undefined) searchTexts.set(snapshot, { gameName, text });
  return text;
}

const PAGE_TITLES = {
  library: 'Game library',
  favorites: 'Saved checkpoints',
  storage: 'Storage & integrity',
  settings: 'Settings',
};

export function pageTitle(view, selectedGame) {
  if (view === 'timeline') return selectedGame ? selectedGame.name : 'All snapshots';
  return PAGE_TITLES[view] ?? '';
}

// Width of the sidebar's storage bar, in percent.
export function storageMeterPercent(library) {
  const stored = Number(library.storageBytes) || 0;
  const limit = Number(library.settings?.storageLimitGb) || 0;
  if (limit !== 0) return Math.min(100, (stored / (limit * GIB)) * 100);
  return (stored / Math.max(snapshotDataTotal(library.snapshots), stored, 1)) * 100;
}

export function footerText(library) {
  const attention = attentionCount(library.games);
  if (attention > 0) return `${attention} game needs attention`;
  if (watchingCount(library.games) > 0) return 'Your bad decisions are reversible.';
  return 'Your history stays safe while monitoring is paused.';
}

// The protected figure: at least two digits.
export function padCount(count) {
  return String(count).padStart(2, '0');
}

const SESSION_GAP_MS = 5_400_000;

// Splits a newest-first list into rows with their day and session headers.
// A session runs on while the next older neighbour has the same local date
// and is at most 90 minutes older.
export function timelineRows(snapshots, zone) {
  const rows = [];
  let session = null;
  let previousDay = null;
  snapshots.forEach((snapshot, index) => {
    const previous = snapshots[index - 1];
    const at = readTime(snapshot.createdAt).getTime();
    const day = localDay(snapshot.createdAt, zone);
    const newDay = !previous || previousDay.key !== day.key;
    previousDay = day;
    const gap = previous ? readTime(previous.createdAt).getTime() - at : 0;
    const row = { snapshot, day: newDay ? day : null, session: null };
    if (newDay || gap > SESSION_GAP_MS) {
      session = { newest: snapshot.createdAt, oldest: snapshot.createdAt, count: 0 };
      row.session = session;
    }
    session.oldest = snapshot.createdAt;
    session.count += 1;
    rows.push(row);
  });
  return rows;
}

// Ticking or unticking a compare box. Returns the new selection, or
// `refused` when the tick pairs snapshots of two games.
export function toggleCompare(selection, snapshot, checked, snapshots) {
  if (!checked) return { selection: selection.filter((id) => id !== snapshot.id) };
  const first = findById(snapshots, selection[0]);
  if (first && first.gameId !== snapshot.gameId) return { selection, refused: true };
  return { selection: [...selection.slice(-1), snapshot.id] };
}

// Snapshot bytes per game id, summed once per snapshot list.
const storageTotals = new WeakMap();

function storageTotalsOf(snapshots) {
  let found = storageTotals.get(snapshots);
  if (!found) {
    found = new Map();
    for (const snapshot of snapshots) {
      found.set(snapshot.gameId, (found.get(snapshot.gameId) ?? 0) + (Number(snapshot.size) || 0));
    }
    storageTotals.set(snapshots, found);
  }
  return found;
}

// Storage bar weight of a game: its snapshot bytes, at least 1.
export function storageWeight(snapshots, gameId) {
  const total = storageTotalsOf(snapshots).get(gameId) ?? 0;
  return total === 0 ? 1 : total;
}
