import { fireEvent, screen, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { makeFile, makeGame, makeLibrary, makeSnapshot } from '../lib/fixtures.js';
import { renderWithApp } from '../test/fakeApp.jsx';
import { LibraryView } from './LibraryView.jsx';

const NOW = Date.parse('2025-03-10T12:00:00Z');
const ago = (ms) => new Date(NOW - ms).toISOString();
const HOUR = 3_600_000;
const DAY = 24 * HOUR;

beforeEach(() => {
  vi.useFakeTimers({ toFake: ['Date'] });
  vi.setSystemTime(NOW);
});
afterEach(() => vi.useRealTimers());

const texts = (container, selector) => [...container.querySelectorAll(selector)].map((el) => el.textContent);

describe('empty library', () => {
  it('shows onboarding, zero tiles and a disabled panic banner', () => {
    const { container, app } = renderWithApp(<LibraryView />);
    expect(container.querySelector('.onboarding h2').textContent).toBe('Games overwrite saves.Kestrove doesn’t.');
    expect(texts(container, '.section-tabs button')).toEqual(['All games 0', 'Watching 0', 'Paused 0']);
    expect(texts(container, '.stat-number')).toEqual(['00 All systems go', '0', '0B', '0B↗']);
    expect(texts(container, '.stat > p')).toEqual([
      'Ready when you are',
      'Second chances, safely tucked away',
      'Compressed & stored locally',
      'Same file? We only keep it once.',
    ]);
    expect(screen.getByRole('button', { name: 'Panic save' }).disabled).toBe(true);
    expect(screen.getByText('Your first snapshot will appear here.')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Protect my first game' }));
    fireEvent.click(screen.getByRole('button', { name: 'Import an existing library' }));
    expect(app.openAddDialog).toHaveBeenCalled();
    expect(app.importFromArchive).toHaveBeenCalled();
  });
});

describe('game cards', () => {
  const elden = makeGame({ name: 'Elden Ring', steamAppId: '1245620', lastActivity: ago(2 * HOUR) });
  const hades = makeGame({ name: 'Hades', steamAppId: '1145360', watching: false, error: 'Save directory unavailable', lastActivity: ago(HOUR) });
  const quiet = makeGame({ name: 'Quiet One', steamAppId: '999', lastActivity: ago(3 * DAY + 60_000), running: true });
  const fresh = makeGame({ name: 'Fresh', lastActivity: null });
  const files = [makeFile('a.sav', 100, 'h1'), makeFile('b.sav', 50, 'h2')];
  const snapshots = [1, 2, 3].map((n) => makeSnapshot(elden, { files, createdAt: ago(2 * HOUR + n) }));
  const library = makeLibrary({ games: [fresh, elden, hades, quiet], snapshots, storageBytes: 10 });

  it('sorts by last activity, never-active last, and shows each state', () => {
    const { container } = renderWithApp(<LibraryView />, { library });
    const cards = [...container.querySelectorAll('.game-card')];
    expect(cards.map((c) => c.querySelector('.cover-title').textContent)).toEqual(['Hades', 'Elden Ring', 'Quiet One', 'Fresh']);
    const row = (card) => ({
      paused: card.classList.contains('paused'),
      genre: card.querySelector('.cover-genre').textContent,
      status: card.querySelector('.watch-status').className,
      dot: card.querySelector('.watch-status .status-dot').className,
      text: card.querySelector('.watch-status').textContent,
      running: Boolean(card.querySelector('.running-badge')),
      last: card.querySelector('.last-snapshot').textContent,
      metrics: card.querySelector('.card-metrics').textContent,
      placeholder: Boolean(card.querySelector('.game-cover.placeholder')),
    });
    expect(cards.map(row)).toEqual([
      { paused: true, genre: 'ROGUELIKE', status: 'watch-status error-text', dot: 'status-dot red', text: 'Needs attention', running: false, last: 'Last snapshot No snapshots yet', metrics: '0 snapshots0 B', placeholder: false },
      { paused: false, genre: 'ACTION RPG', status: 'watch-status', dot: 'status-dot', text: 'Watching', running: false, last: 'Last snapshot 2h ago', metrics: '3 snapshots150 B', placeholder: false },
      { paused: false, genre: 'YOUR NEXT ADVENTURE', status: 'watch-status', dot: 'status-dot', text: 'No recent activity', running: true, last: 'Last snapshot No snapshots yet', metrics: '0 snapshots0 B', placeholder: true },
      { paused: false, genre: 'YOUR NEXT ADVENTURE', status: 'watch-status', dot: 'status-dot', text: 'Watching', running: false, last: 'Last snapshot No snapshots yet', metrics: '0 snapshots0 B', placeholder: true },
    ]);
    expect(cards[1].querySelector('.card-path').title).toBe(elden.path);
  });

  it.each([
    ['a paused game resumes', 'Resume Hades monitoring', 'Resume monitoring', hades, true, 'Monitoring resumed.'],
    ['a watched game pauses', 'Pause Elden Ring monitoring', 'Pause monitoring', elden, false, 'Monitoring paused. Existing saves are safe.'],
  ])('%s', (_, label, title, game, watching, toast) => {
    const { app } = renderWithApp(<LibraryView />, { library, busy: true });
    const button = screen.getByRole('button', { name: label });
    expect(button.title).toBe(title);
    expect(button.disabled).toBe(false);
    fireEvent.click(button);
    expect(app.startAction).toHaveBeenCalledWith('monitoring', { gameId: game.id, watching }, toast);
  });

  it('opens a game history from its card', () => {
    const { app } = renderWithApp(<LibraryView />, { library });
    fireEvent.click(screen.getByRole('button', { name: 'Open Elden Ring history' }));
    expect(app.navigate).toHaveBeenCalledWith('timeline', elden.id);
  });

  it('fills the tiles from the library', () => {
    const { container } = renderWithApp(<LibraryView />, { library });
    expect(texts(container, '.stat-number')).toEqual(['01 Needs attention', '3', '10B', '440B↗']);
    expect(texts(container, '.stat > p')[0]).toBe('1 game paused');
  });

  it.each([
    ['elden', 'all', ['Elden Ring'], false],
    ['zzz', 'all', [], true],
    ['', 'paused', ['Hades'], false],
    ['', 'watching', ['Elden Ring', 'Quiet One', 'Fresh'], false],
  ])('search %j in tab %s', (searchText, libraryTab, names, empty) => {
    const { container } = renderWithApp(<LibraryView />, { library, searchText, libraryTab });
    expect(texts(container, '.cover-title')).toEqual(names);
    expect(Boolean(screen.queryByText('No games found'))).toBe(empty);
    expect(texts(container, '.section-tabs button')).toEqual(['All games 4', 'Watching 3', 'Paused 1']);
    expect(container.querySelector('.section-tabs .selected').textContent).toMatch(
      { all: /^All/, watching: /^Watching/, paused: /^Paused/ }[libraryTab],
    );
  });

  it.each([
    [true, 'game-grid', 'Grid view'],
    [false, 'game-grid list-view', 'List view'],
  ])('grid flag %s', (gridLayout, className, selected) => {
    const { container, app } = renderWithApp(<LibraryView />, { library, gridLayout });
    expect(container.querySelector('.game-grid').className).toBe(className);
    expect(screen.getByRole('button', { name: selected }).className).toBe('selected');
    fireEvent.click(screen.getByRole('button', { name: 'List view' }));
    expect(app.setGridLayout).toHaveBeenCalledWith(false);
  });
});

describe('protected figure and hourly bars', () => {
  it('pads to two digits and scales the busiest hour to 24 px', () => {
    const games = Array.from({ length: 5 }, (_, i) => makeGame({ name: `G${i}` }));
    const snapshots = [
      ...[1, 2, 3, 4].map((m) => makeSnapshot(games[0], { createdAt: ago(30 * 60_000 + m) })),
      makeSnapshot(games[1], { createdAt: ago(5 * HOUR) }),
      ...games.slice(2).map((g) => makeSnapshot(g, { createdAt: ago(20 * HOUR) })),
    ];
    const { container } = renderWithApp(<LibraryView />, { library: makeLibrary({ games, snapshots }) });
    expect(container.querySelector('.stat-number').firstChild.textContent).toBe('05');
    const bars = [...container.querySelectorAll('.sparkline > span')].map((b) => b.style.height);
    expect(bars).toEqual(['3px', '3px', '3px', '3px', '3px', '3px', '6px', '3px', '3px', '3px', '3px', '24px']);
    expect(container.querySelector('.sparkline').title).toBe('Snapshots per hour over the last 12 hours');
  });
});

describe('recent activity', () => {
  const game = makeGame({ name: 'Elden Ring' });
  const snapshots = [
    makeSnapshot(game, { kind: 'panic', label: 'PANIC SAVE', changed: 1, createdAt: ago(60_000) }),
    makeSnapshot(game, { kind: 'manual', label: '', changed: 2, createdAt: ago(2 * 60_000) }),
    makeSnapshot(game, { kind: 'weird', createdAt: ago(3 * 60_000) }),
    makeSnapshot(game, { kind: 'safety', createdAt: ago(4 * 60_000) }),
    makeSnapshot(game, { createdAt: ago(5 * 60_000) }),
  ];

  it('lists the four newest with their kind, label and figures', () => {
    const { container } = renderWithApp(<LibraryView />, { library: makeLibrary({ games: [game], snapshots }), searchText: 'zzz' });
    const rows = [...container.querySelectorAll('.activity-row')];
    expect(rows.map((r) => r.querySelector('.snapshot-type').className)).toEqual([
      'snapshot-type panic', 'snapshot-type manual', 'snapshot-type automatic', 'snapshot-type safety',
    ]);
    expect(rows.map((r) => r.querySelector('.activity-description strong').textContent)).toEqual([
      'PANIC SAVE', 'Manual checkpoint', 'Automatic snapshot', 'Safety checkpoint',
    ]);
    expect(within(rows[0]).getByText('1 files changed')).toBeTruthy();
    expect(within(rows[0]).getByText('1000 B')).toBeTruthy();
    expect(within(rows[0]).getByText('1m ago')).toBeTruthy();
  });

  it('opens the snapshot in its game timeline', () => {
    const { container, app } = renderWithApp(<LibraryView />, { library: makeLibrary({ games: [game], snapshots }) });
    fireEvent.click(container.querySelectorAll('.activity-row')[1]);
    expect(app.navigate).toHaveBeenCalledWith('timeline', game.id);
    expect(app.setSelectedSnapshotId).toHaveBeenCalledWith(snapshots[1].id);
    expect(app.navigate.mock.invocationCallOrder[0]).toBeLessThan(app.setSelectedSnapshotId.mock.invocationCallOrder[0]);
    fireEvent.click(screen.getByRole('button', { name: /View all snapshots/ }));
    expect(app.navigate).toHaveBeenLastCalledWith('timeline');
  });
});

describe('the cards as a list', () => {
  it.each([
    ['a few games, drawn whole', 5, false],
    ['many games, drawn by window', 80, true],
  ])('%s: a list of list items', (_, count, windowed) => {
    const games = Array.from({ length: count }, (__, i) => makeGame({ name: `Game ${i}` }));
    const { container } = renderWithApp(<LibraryView />, { library: makeLibrary({ games }) });
    const grid = container.querySelector('.game-grid');
    expect(grid.getAttribute('role')).toBe('list');
    // Each item holds its card, an article.
    const items = [...grid.children].filter((child) => !child.hasAttribute('aria-hidden'));
    expect(items.length).toBeGreaterThan(0);
    expect(items.every((item) => item.getAttribute('role') === 'listitem' && item.querySelector(':scope > article.game-card'))).toBe(true);
    expect(items[0].getAttribute('aria-setsize')).toBe(windowed ? String(count) : null);
    expect(screen.queryByRole('feed')).toBeNull();
  });
});
