import { fireEvent, screen, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { makeFile, makeGame, makeLibrary, makeSnapshot } from '../lib/fixtures.js';
import { renderWithApp } from '../test/fakeApp.jsx';
import { Frame } from './Frame.jsx';

const NOW = Date.parse('2025-03-10T12:00:00Z');
beforeEach(() => {
  vi.useFakeTimers({ toFake: ['Date'] });
  vi.setSystemTime(NOW);
});
afterEach(() => vi.useRealTimers());

const elden = makeGame({ name: 'Elden Ring', steamAppId: '1245620' });
const hades = makeGame({ name: 'Hades', watching: false });
const broken = makeGame({ name: 'Broken', error: 'Save directory unavailable' });

function renderFrame(state = {}) {
  return renderWithApp(
    <Frame dialogs={<div data-testid="dialog" />}>
      <div data-testid="view" />
    </Frame>,
    state,
  );
}

describe('frame with an empty library', () => {
  it('shows the empty texts and disables the actions that need a game', () => {
    renderFrame({ view: 'timeline' });
    expect(screen.getByText('Your next adventure goes here.')).toBeTruthy();
    expect(screen.getByText('Monitoring paused')).toBeTruthy();
    expect(screen.getByText('Waiting for your first save')).toBeTruthy();
    expect(screen.getByText('Your history stays safe while monitoring is paused.')).toBeTruthy();
    expect(screen.getByRole('button', { name: /Panic save/ }).disabled).toBe(true);
    expect(screen.getByRole('button', { name: /Create checkpoint/ }).disabled).toBe(true);
    expect(screen.getByText('0', { selector: '.nav-count' })).toBeTruthy();
  });
});

describe('status bar and footer', () => {
  it('puts counts into fixed texts without a singular form', () => {
    const library = makeLibrary({
      games: [elden, hades],
      snapshots: [makeSnapshot(elden, { createdAt: new Date(NOW - 5 * 60_000).toISOString() })],
    });
    renderFrame({ library });
    expect(screen.getByText('Watching 1 games')).toBeTruthy();
    expect(screen.getByText('Last snapshot 5m ago')).toBeTruthy();
    expect(screen.getByText('Your bad decisions are reversible.')).toBeTruthy();
  });

  it('counts games in error in the footer, and disables panic save while busy', () => {
    const library = makeLibrary({ games: [broken, { ...broken, id: 'b2' }] });
    const { app } = renderFrame({ library, busy: true });
    expect(screen.getByText('2 game needs attention')).toBeTruthy();
    expect(screen.getByText('Needs attention.')).toBeTruthy();
    const panic = screen.getByRole('button', { name: /Panic save/ });
    expect(panic.disabled).toBe(true);
    expect(screen.getByRole('status').textContent).toBe('Working safely…');
    expect(app.panicSave).not.toHaveBeenCalled();
  });
});

describe('navigation', () => {
  const library = makeLibrary({ games: [elden, hades] });
  it.each([
    ['Kestrove home', ['library']],
    [/^Game library/, ['library']],
    ['All snapshots', ['timeline']],
    ['Saved checkpoints', ['favorites']],
    ['Storage & integrity', ['storage']],
    ['Hades', ['timeline', hades.id]],
    [/^Settings/, ['settings']],
  ])('%s navigates', (name, args) => {
    const { app } = renderFrame({ library });
    fireEvent.click(screen.getByRole('button', { name }));
    expect(app.navigate).toHaveBeenCalledWith(...args);
  });

  it.each([
    ['library', null, ['Game library2']],
    ['timeline', null, ['All snapshots']],
    ['timeline', 'hades', ['Hades']],
    ['timeline', 'gone', []],
    ['favorites', null, ['Saved checkpoints']],
    ['settings', null, ['SettingsCtrl ,']],
  ])('in %s with game %s the active entries are %j', (view, game, active) => {
    const selectedGameId = game === 'hades' ? hades.id : game;
    const { container } = renderFrame({ library, view, selectedGameId });
    const names = [...container.querySelectorAll('.sidebar button.active')].map((b) => b.textContent);
    expect(names).toEqual(active);
  });

  it('shows "All snapshots" and no export for a selected game that is gone', () => {
    renderFrame({ library, view: 'timeline', selectedGameId: 'gone' });
    expect(screen.getByRole('heading', { level: 1 }).textContent).toBe('All snapshots');
    expect(screen.queryByRole('button', { name: 'Export game history' })).toBeNull();
  });

  it('exports the selected game history from the heading', () => {
    const { app } = renderFrame({ library, view: 'timeline', selectedGameId: elden.id });
    expect(screen.getByRole('heading', { level: 1 }).textContent).toBe('Elden Ring');
    fireEvent.click(screen.getByRole('button', { name: 'Export game history' }));
    expect(app.exportToArchive).toHaveBeenCalledWith();
  });
});

describe('page heading', () => {
  it.each([
    ['library', 'YOUR PERSONAL RESET BUTTON', 'Your games. Protected.', 'Go on. Make the questionable decision. We’ve got your saves.'],
    ['timeline', 'EVERY SAVE TELLS A STORY', 'All snapshots', 'A little history. A lot of possibilities.'],
    ['favorites', 'THE ONES WORTH KEEPING', 'Saved checkpoints', 'Favorite and protected checkpoints, always within reach.'],
    ['storage', 'LOCAL. EFFICIENT. YOURS.', 'Storage & integrity', 'Small footprint. Long memory. No cloud required.'],
    ['settings', 'MAKE YOURSELF AT HOME', 'Settings', 'Quietly working in the background, just the way you like it.'],
  ])('%s', (view, eyebrow, title, line) => {
    const { container } = renderFrame({ view });
    const heading = container.querySelector('.page-heading');
    expect(heading.querySelector('.eyebrow').textContent).toBe(eyebrow);
    expect(heading.querySelector('h1').textContent).toBe(title);
    expect(heading.querySelector('p').textContent).toBe(line);
    expect(container.querySelector('.breadcrumb strong').textContent).toBe(title === 'Your games. Protected.' ? 'Game library' : title);
  });

  it.each([
    ['library', 'Search your games...'],
    ['timeline', 'Search snapshots...'],
    ['settings', 'Search snapshots...'],
  ])('search placeholder in %s', (view, placeholder) => {
    const { app } = renderFrame({ view });
    const input = screen.getByRole('searchbox', { name: 'Search games and snapshots' });
    expect(input.placeholder).toBe(placeholder);
    fireEvent.change(input, { target: { value: 'eld' } });
    expect(app.setSearchText).toHaveBeenCalledWith('eld');
  });
});

describe('key hints follow the platform', () => {
  it.each([
    [true, ['⌘ ,', '⌘ K', 'Ctrl ⇧ F12']],
    [false, ['Ctrl ,', 'Ctrl K', 'Ctrl ⇧ F12']],
  ])('isMac %s', (isMac, hints) => {
    const { container } = renderFrame({ isMac });
    expect([...container.querySelectorAll('kbd')].map((k) => k.textContent).sort()).toEqual([...hints].sort());
  });
});

describe('banners, toast and dialog error', () => {
  it('shows the error banner with a dismiss button and a banner per warning', () => {
    const library = makeLibrary({ warnings: ['Global shortcut registration failed: taken. Use the UI or system tray instead.'] });
    const { app } = renderFrame({ library, error: 'Snapshot not found' });
    const alerts = screen.getAllByRole('alert');
    expect(alerts.map((a) => a.textContent)).toEqual([
      'Snapshot not found',
      'Global shortcut registration failed: taken. Use the UI or system tray instead.',
    ]);
    expect(within(alerts[1]).queryByRole('button')).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: 'Dismiss error' }));
    expect(app.setError).toHaveBeenCalledWith('');
  });

  it('shows no warning banner when the reply has no warnings', () => {
    const library = makeLibrary();
    delete library.warnings;
    renderFrame({ library });
    expect(screen.queryByRole('alert')).toBeNull();
  });

  it.each([
    [null, false],
    ['restore', true],
  ])('with dialog %s the error shows above it: %s', (dialog, shown) => {
    const { app, container } = renderFrame({ error: 'Restore failed', dialog });
    expect(Boolean(screen.queryByTestId('dialog'))).toBe(shown);
    const popup = container.querySelector('.modal-error');
    expect(Boolean(popup)).toBe(shown);
    if (shown) {
      expect(popup.getAttribute('role')).toBe('alert');
      fireEvent.click(screen.getByRole('button', { name: 'Dismiss dialog error' }));
      expect(app.setError).toHaveBeenCalledWith('');
    }
  });

  it('shows the toast with its dismiss button', () => {
    const { app } = renderFrame({ toast: 'Settings saved.' });
    expect(screen.getByRole('status').textContent).toBe('Settings saved.');
    fireEvent.click(screen.getByRole('button', { name: 'Dismiss notification' }));
    expect(app.setToast).toHaveBeenCalledWith('');
  });
});

describe('demonstration strip', () => {
  it.each([
    [false, true],
    [true, false],
  ])('desktop %s shows the strip: %s', (isDesktop, shown) => {
    const { container, app } = renderFrame({ isDesktop });
    expect(Boolean(container.querySelector('.demo-notice'))).toBe(shown);
    if (shown) {
      fireEvent.click(screen.getByRole('button', { name: /About the desktop app/ }));
      expect(app.setDialog).toHaveBeenCalledWith('about');
    }
  });
});

describe('sidebar storage box', () => {
  const GIB = 1_073_741_824;
  it.each([
    ['a limit', { storageLimitGb: 5 }, 6 * GIB, [], '6.0 GB of 5 GB limit', '100%'],
    ['no limit', {}, 1024, [makeSnapshot(elden, { files: [makeFile('a', 4096)] })], '1.0 KB stored for 4.0 KB of snapshot data', '25%'],
    ['nothing stored', {}, 0, [], '0 B stored for 0 B of snapshot data', '0%'],
  ])('with %s', (_, settings, storageBytes, snapshots, title, width) => {
    const library = makeLibrary({ storageBytes, snapshots, settings: { ...makeLibrary().settings, ...settings } });
    const { container } = renderFrame({ library });
    const meter = container.querySelector('.storage-meter');
    expect(meter.title).toBe(title);
    expect(meter.firstChild.style.width).toBe(width);
  });
});

describe('library texts are text, never markup', () => {
  it('renders a game name with markup characters literally', () => {
    const name = '<img src=x onerror="alert(1)"><b>Bold</b>';
    const game = makeGame({ name, error: '<i>oops</i>' });
    const library = makeLibrary({ games: [game], warnings: ['<u>warn</u>'] });
    const { container } = renderFrame({ library, view: 'timeline', selectedGameId: game.id, error: '<em>x</em>' });
    expect(container.querySelector('b, i:not([aria-hidden]), u, em, img[src="x"]')).toBeNull();
    expect(screen.getAllByText(name).length).toBeGreaterThan(0);
    expect(screen.getByText('<u>warn</u>')).toBeTruthy();
  });
});

describe('status dots of the game list', () => {
  it('marks errors red, watched games plain and paused games muted', () => {
    const { container } = renderFrame({ library: makeLibrary({ games: [broken, elden, hades] }) });
    const dots = [...container.querySelectorAll('.game-nav .status-dot')].map((d) => d.className);
    expect(dots).toEqual(['status-dot red', 'status-dot', 'status-dot muted']);
  });
});
