import { describe, expect, it } from 'vitest';
import {
  attentionCount, dialogDrawn, footerText, hourlyCounts, padCount, pageTitle, protectedCount, snapshotDataTotal,
  sortByActivity, spaceSaved, sparklineHeights, storageMeterPercent, storageWeight, timelineRows,
  toggleCompare, uniqueSize, visibleGames, visibleSnapshots, watchingCount,
} from './derive.js';
import { makeFile, makeGame, makeLibrary, makeSnapshot } from './fixtures.js';

const now = Date.parse('2025-03-10T12:00:00Z');
const ago = (ms) => new Date(now - ms).toISOString();
const HOUR = 3_600_000;
const UTC = { locale: 'en-US', timeZone: 'UTC' };

describe('library counts', () => {
  const watched = makeGame({ name: 'Elden Ring' });
  const broken = makeGame({ name: 'Hades', watching: false, error: 'Save directory unavailable' });
  const paused = makeGame({ name: 'Hollow Knight', watching: false, error: '' });
  const games = [watched, broken, paused];

  it('counts watched games and games in error, paused ones included', () => {
    expect(watchingCount(games)).toBe(1);
    expect(attentionCount(games)).toBe(1);
  });

  it.each([
    ['2 in error', [broken, { ...broken, id: 'x' }], '2 game needs attention'],
    ['a watched game', [watched, paused], 'Your bad decisions are reversible.'],
    ['only paused games', [paused], 'Your history stays safe while monitoring is paused.'],
    ['no games', [], 'Your history stays safe while monitoring is paused.'],
  ])('footer with %s', (_, list, text) => {
    expect(footerText(makeLibrary({ games: list }))).toBe(text);
  });

  it.each([[0, '00'], [5, '05'], [12, '12'], [123, '123']])('pads %d to %s', (n, text) => {
    expect(padCount(n)).toBe(text);
  });
});

describe('protectedCount', () => {
  const game = makeGame({ path: '/saves/a' });
  it.each([
    ['a snapshot with files from the current folder', {}, [{}], 1],
    ['a snapshot without sourcePath', {}, [{ sourcePath: undefined }], 1],
    ['a snapshot with null sourcePath', {}, [{ sourcePath: null }], 1],
    ['only empty snapshots', {}, [{ files: [] }], 0],
    ['only snapshots of another folder', {}, [{ sourcePath: '/saves/old' }], 0],
    ['no snapshots', {}, [], 0],
    ['a paused game', { watching: false }, [{}], 0],
    ['a game in error', { error: 'Watch failed' }, [{}], 0],
  ])('%s', (_, gameFields, snapshotFields, count) => {
    const g = { ...game, ...gameFields };
    const snapshots = snapshotFields.map((f) => makeSnapshot(g, f));
    expect(protectedCount(makeLibrary({ games: [g], snapshots }))).toBe(count);
  });
});

describe('space saved and storage meter', () => {
  const game = makeGame();
  const snap = (size) => makeSnapshot(game, { files: [makeFile('a', size)] });
  it.each([
    ['deduplicated store', [snap(3000), snap(3000)], 1000, 5000],
    ['store larger than the data', [snap(100)], 400, 0],
    ['empty library', [], 0, 0],
  ])('%s', (_, snapshots, storageBytes, saved) => {
    expect(spaceSaved(makeLibrary({ snapshots, storageBytes }))).toBe(saved);
  });

  const GIB = 1_073_741_824;
  it.each([
    ['no limit, nothing stored', 0, [], 0, 0],
    ['no limit, half the data on disk', 0, [snap(2000)], 1000, 50],
    ['no limit, more on disk than data', 0, [snap(10)], 1000, 100],
    ['limit 5 with 6 GB stored', 5, [], 6 * GIB, 100],
    ['limit 10 with 2.5 GB stored', 10, [], 2.5 * GIB, 25],
  ])('%s', (_, storageLimitGb, snapshots, storageBytes, percent) => {
    const library = makeLibrary({ snapshots, storageBytes, settings: { storageLimitGb } });
    expect(storageMeterPercent(library)).toBeCloseTo(percent, 6);
  });

  it('weighs a game by its snapshot bytes, at least 1', () => {
    const other = makeGame();
    const snapshots = [snap(300), snap(200), makeSnapshot(other, { files: [] })];
    expect(storageWeight(snapshots, game.id)).toBe(500);
    expect(storageWeight(snapshots, other.id)).toBe(1);
    expect(snapshotDataTotal(snapshots)).toBe(500);
  });
});

describe('hourly counts and bars', () => {
  const game = makeGame();
  const at = (ms) => makeSnapshot(game, { createdAt: ago(ms) });
  it('places each snapshot by its age in hours', () => {
    const counts = hourlyCounts(
      [at(12 * HOUR), at(11.5 * HOUR), at(10 * 60_000), at(-60_000), at(0), at(3.2 * HOUR)],
      now,
    );
    expect(counts).toEqual([1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 2]);
  });

  it.each([
    ['one busy hour and one quiet', [0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 1, 0], [3, 3, 24, 3, 3, 3, 3, 3, 3, 3, 6, 3]],
    ['nothing at all', new Array(12).fill(0), new Array(12).fill(3)],
  ])('%s', (_, counts, heights) => {
    expect(sparklineHeights(counts)).toEqual(heights);
  });
});

describe('visible and sorted games', () => {
  const elden = makeGame({ name: 'Elden Ring', lastActivity: '2025-03-09T10:00:00+00:00' });
  const hades = makeGame({ name: 'Hades', watching: false, lastActivity: '2025-03-10T10:00:00+00:00' });
  const fresh = makeGame({ name: 'Fresh Game', lastActivity: null });
  const tie = makeGame({ name: 'Tie', lastActivity: '2025-03-09T10:00:00+00:00' });
  const games = [fresh, elden, hades, tie];

  it.each([
    ['elden', 'all', ['Elden Ring']],
    ['', 'watching', ['Fresh Game', 'Elden Ring', 'Tie']],
    ['', 'paused', ['Hades']],
    ['HAD', 'watching', []],
    ['zzz', 'all', []],
  ])('search %j on tab %s', (search, tab, names) => {
    expect(visibleGames(games, search, tab).map((g) => g.name)).toEqual(names);
  });

  it('sorts newest activity first, never-active last, ties in library order', () => {
    expect(sortByActivity(games).map((g) => g.name)).toEqual(['Hades', 'Elden Ring', 'Tie', 'Fresh Game']);
  });

  it('counts each content hash once for the unique size', () => {
    const files = [makeFile('a', 100, 'h1'), makeFile('b', 50, 'h2')];
    const snaps = [1, 2, 3].map(() => makeSnapshot(elden, { files }));
    expect(uniqueSize(snaps)).toBe(150);
    expect(snapshotDataTotal(snaps)).toBe(450);
  });
});

describe('visibleSnapshots', () => {
  const elden = makeGame({ name: 'Elden Ring' });
  const hades = makeGame({ name: 'Hades' });
  const s = {
    auto: makeSnapshot(elden, { createdAt: '2025-03-10T11:00:00+00:00' }),
    manual: makeSnapshot(elden, { kind: 'manual', label: 'Before boss', notes: 'Margit fight', createdAt: '2025-03-10T10:00:00+00:00' }),
    panic: makeSnapshot(hades, { kind: 'panic', label: 'PANIC SAVE', protected: true, createdAt: '2025-03-09T10:00:00+00:00' }),
    fav: makeSnapshot(hades, { favorite: true, createdAt: '2025-03-08T10:00:00+00:00' }),
    safety: makeSnapshot(hades, { kind: 'safety', protected: true, createdAt: '2025-03-07T10:00:00+00:00' }),
  };
  const library = makeLibrary({ games: [elden, hades], snapshots: Object.values(s) });
  const ids = (list) => list.map((snap) => Object.keys(s).find((k) => s[k] === snap));
  const base = { view: 'timeline', selectedGameId: null, filter: 'all', search: '' };

  it.each([
    ['everything', {}, ['auto', 'manual', 'panic', 'fav', 'safety']],
    ['one game', { selectedGameId: hades.id }, ['panic', 'fav', 'safety']],
    ['a missing game', { selectedGameId: 'gone' }, []],
    ['favorites view', { view: 'favorites' }, ['panic', 'fav', 'safety']],
    ['favorites view with the Favorites chip', { view: 'favorites', filter: 'favorites' }, ['fav']],
    ['Manual chip', { filter: 'manual' }, ['manual']],
    ['Panic chip', { filter: 'panic' }, ['panic']],
    ['Automatic chip', { filter: 'automatic' }, ['auto', 'fav']],
    ['search by label, any case', { search: 'before BOSS' }, ['manual']],
    ['search by notes', { search: 'margit' }, ['manual']],
    ['search by game name', { search: 'hades' }, ['panic', 'fav', 'safety']],
    ['search by stored time text', { search: '2025-03-09' }, ['panic']],
    ['search by shown date', { search: 'Mar 8,' }, ['fav']],
  ])('%s', (_, state, expected) => {
    expect(ids(visibleSnapshots(library, { ...base, ...state }, UTC))).toEqual(expected);
  });
});

describe('timelineRows', () => {
  const game = makeGame();
  const snap = (createdAt, kind = 'automatic') => makeSnapshot(game, { createdAt, kind });
  const shape = (rows) => rows.map((r) => [r.day?.key ?? '', r.session ? r.session.count : '']);

  it.each([
    ['90 minutes apart share a session', ['2025-03-10T11:30:00Z', '2025-03-10T10:00:00Z'], [['2025-03-10', 2], ['', '']]],
    ['90 minutes and 1 ms apart split', ['2025-03-10T11:30:00.001Z', '2025-03-10T10:00:00Z'], [['2025-03-10', 1], ['', 1]]],
    ['two dates never share', ['2025-03-10T00:10:00Z', '2025-03-09T23:50:00Z'], [['2025-03-10', 1], ['2025-03-09', 1]]],
    ['year 0 has days of its own', ['0001-01-01T00:30:00Z', '0000-12-31T23:50:00Z', '0000-01-01T12:00:00Z'],
      [['0001-01-01', 1], ['0000-12-31', 1], ['0000-01-01', 1]]],
    ['and so has year -1', ['0000-01-01T00:10:00Z', '-0001-12-31T23:50:00Z'], [['0000-01-01', 1], ['-0001-12-31', 1]]],
    ['a session may span more than 90 minutes',
      ['2025-03-10T13:00:00Z', '2025-03-10T12:00:00Z', '2025-03-10T11:00:00Z'], [['2025-03-10', 3], ['', ''], ['', '']]],
  ])('%s', (_, times, expected) => {
    expect(shape(timelineRows(times.map((t) => snap(t)), UTC))).toEqual(expected);
  });

  it('names the oldest and newest time of a session', () => {
    const rows = timelineRows([snap('2025-03-10T13:00:00Z'), snap('2025-03-10T12:00:00Z')], UTC);
    expect(rows[0].session).toEqual({ newest: '2025-03-10T13:00:00Z', oldest: '2025-03-10T12:00:00Z', count: 2 });
  });

  it('splits but never joins sessions when filtered', () => {
    const all = [snap('2025-03-10T12:00:00Z', 'manual'), snap('2025-03-10T11:00:00Z'), snap('2025-03-10T10:00:00Z', 'manual')];
    expect(shape(timelineRows(all, UTC)).map((r) => r[1])).toEqual([3, '', '']);
    const manual = all.filter((x) => x.kind === 'manual');
    expect(shape(timelineRows(manual, UTC)).map((r) => r[1])).toEqual([1, 1]);
  });

  it('groups by the local date of the time zone', () => {
    const times = ['2025-03-10T00:30:00Z', '2025-03-09T23:45:00Z'];
    const ny = { locale: 'en-US', timeZone: 'America/New_York' };
    expect(shape(timelineRows(times.map((t) => snap(t)), ny))).toEqual([['2025-03-09', 2], ['', '']]);
    expect(shape(timelineRows(times.map((t) => snap(t)), UTC))).toEqual([['2025-03-10', 1], ['2025-03-09', 1]]);
  });
});

describe('toggleCompare', () => {
  const g1 = makeGame();
  const g2 = makeGame();
  const [a, b, c] = [1, 2, 3].map(() => makeSnapshot(g1));
  const other = makeSnapshot(g2);
  const all = [a, b, c, other];

  it('keeps the last two ticks in order', () => {
    let selection = [];
    for (const snap of [a, b, c]) selection = toggleCompare(selection, snap, true, all).selection;
    expect(selection).toEqual([b.id, c.id]);
  });

  it('refuses a snapshot of another game and allows it after unticking', () => {
    const refused = toggleCompare([a.id], other, true, all);
    expect(refused).toEqual({ selection: [a.id], refused: true });
    const cleared = toggleCompare([a.id], a, false, all).selection;
    expect(cleared).toEqual([]);
    expect(toggleCompare(cleared, other, true, all)).toEqual({ selection: [other.id] });
  });
});

describe('dialogDrawn', () => {
  const game = makeGame();
  const snapshot = makeSnapshot(game);
  const library = makeLibrary({ games: [game], snapshots: [snapshot] });
  const page = (selectedGameId, selectedSnapshotId) => ({ library, selectedGameId, selectedSnapshotId });
  it.each([
    [null, page(game.id, snapshot.id), false],
    ['folder', page(game.id, null), true],
    ['folder', page(null, snapshot.id), false],
    ['folder', page('removed', null), false],
    ['restore', page(null, snapshot.id), true],
    ['edit', page(game.id, 'removed'), false],
    ['restore', page(game.id, null), false],
    ['about', page(null, null), true],
    ['compare', page(null, null), true],
  ])('%s with %o: %s', (dialog, state, drawn) => {
    expect(dialogDrawn(dialog, state)).toBe(drawn);
  });
});

describe('pageTitle', () => {
  it.each([
    ['library', null, 'Game library'],
    ['timeline', { name: 'Hades' }, 'Hades'],
    ['timeline', undefined, 'All snapshots'],
    ['favorites', null, 'Saved checkpoints'],
    ['storage', null, 'Storage & integrity'],
    ['settings', null, 'Settings'],
  ])('%s', (view, game, title) => {
    expect(pageTitle(view, game)).toBe(title);
  });
});
