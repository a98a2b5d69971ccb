import { fireEvent, screen } from '@testing-library/react';
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { makeFile, makeGame, makeLibrary, makeSnapshot } from '../lib/fixtures.js';
import { renderWithApp } from '../test/fakeApp.jsx';
import { TimelineView } from './TimelineView.jsx';

// A fixed clock and time zone; texts are compared in the en-US form.
beforeAll(() => {
  process.env.TZ = 'UTC';
});
const NOW = Date.parse('2025-03-10T12:00:00Z');
beforeEach(() => {
  vi.useFakeTimers({ toFake: ['Date'] });
  vi.setSystemTime(NOW);
});
afterEach(() => vi.useRealTimers());

const plain = (text) => text.replace(/[\u202f\u00a0]/g, ' ');
const texts = (container, selector) => [...container.querySelectorAll(selector)].map((el) => plain(el.textContent));

const elden = makeGame({ name: 'Elden Ring', retention: '30d' });
const hades = makeGame({ name: 'Hades', watching: false, error: 'Save directory unavailable', running: true });
const s = {
  today: makeSnapshot(elden, { createdAt: '2025-03-10T09:05:00+00:00', label: 'Before boss', kind: 'manual', favorite: true, changed: 1 }),
  earlier: makeSnapshot(elden, { createdAt: '2025-03-10T07:00:00+00:00', notes: 'Line one\nline two' }),
  panic: makeSnapshot(hades, { createdAt: '2025-03-03T14:00:00+00:00', kind: 'panic', label: 'PANIC SAVE', protected: true }),
  safety: makeSnapshot(hades, { createdAt: '2025-03-03T13:00:00+00:00', kind: 'safety', protected: true }),
};
const library = makeLibrary({ games: [elden, hades], snapshots: Object.values(s) });

describe('timeline list', () => {
  it('groups by day and session with the fixed texts', () => {
    const { container } = renderWithApp(<TimelineView />, { library, view: 'timeline' });
    expect(texts(container, '.timeline-day')).toEqual(['Today2025', 'Monday, Mar 32025']);
    expect(texts(container, '.session-label')).toEqual([
      'SESSION · 9:05 AM → 9:05 AM · 1 snapshots',
      'SESSION · 7:00 AM → 7:00 AM · 1 snapshots',
      'SESSION · 1:00 PM → 2:00 PM · 2 snapshots',
    ]);
    expect(texts(container, '.timeline-time')).toEqual(['9:05 AM2h ago', '7:00 AM5h ago', '2:00 PM6d ago', '1:00 PM6d ago']);
    expect(texts(container, '.timeline-node').length).toBe(4);
    expect([...container.querySelectorAll('.timeline-node')].map((n) => n.className)).toEqual([
      'timeline-node manual', 'timeline-node automatic', 'timeline-node panic', 'timeline-node safety',
    ]);
  });

  it('writes titles and meta lines by label and view', () => {
    const { container } = renderWithApp(<TimelineView />, { library, view: 'timeline' });
    expect(texts(container, '.timeline-card-top')).toEqual(['Before boss', 'Automatic snapshot', 'PANIC SAVE', 'Safety checkpoint']);
    expect(texts(container, '.timeline-meta')).toEqual([
      'Elden Ring · Manual checkpoint · 1 files changed · 1000 B',
      'Elden Ring · 1 files changed · 1000 B',
      'Hades · Panic save · 1 files changed · 1000 B',
      'Hades · 1 files changed · 1000 B',
    ]);
    expect(container.querySelector('.timeline-card p').textContent).toBe('Line one\nline two');
    expect(container.querySelectorAll('.timeline-card-top svg')).toHaveLength(3);
  });

  it('leaves the game name out of the meta line for a selected game', () => {
    const { container } = renderWithApp(<TimelineView />, { library, view: 'timeline', selectedGameId: elden.id });
    expect(texts(container, '.timeline-meta')).toEqual(['Manual checkpoint · 1 files changed · 1000 B', '1 files changed · 1000 B']);
  });

  it.each([
    ['favorites view', { view: 'favorites' }, ['Before boss', 'PANIC SAVE', 'Safety checkpoint']],
    ['favorites view, Favorites chip', { view: 'favorites', timelineFilter: 'favorites' }, ['Before boss']],
    ['Panic chip', { view: 'timeline', timelineFilter: 'panic' }, ['PANIC SAVE']],
    ['search by notes', { view: 'timeline', searchText: 'LINE TWO' }, ['Automatic snapshot']],
  ])('%s', (_, state, titles) => {
    const { container } = renderWithApp(<TimelineView />, { library, ...state });
    expect(texts(container, '.timeline-card-top')).toEqual(titles);
  });

  it.each([
    ['favorites', 'Favorite a snapshot or protect a checkpoint to keep it here.', library, false],
    ['timeline', 'Create a checkpoint, or wait for your next save.', library, false],
    ['timeline', 'Create a checkpoint, or wait for your next save.', makeLibrary(), true],
  ])('empty state in %s', (view, text, lib, disabled) => {
    const { app } = renderWithApp(<TimelineView />, { library: lib, view, searchText: 'nothing matches this' });
    expect(screen.getByText('No snapshots here yet')).toBeTruthy();
    expect(screen.getByText(text)).toBeTruthy();
    const button = screen.getByRole('button', { name: 'Create checkpoint' });
    expect(button.disabled).toBe(disabled);
    fireEvent.click(button);
    expect(app.openCheckpointDialog).toHaveBeenCalledTimes(disabled ? 0 : 1);
  });

  it('selects a snapshot from its card and marks the chip of the filter', () => {
    const { container, app } = renderWithApp(<TimelineView />, { library, view: 'timeline', timelineFilter: 'manual' });
    expect(texts(container, '.filter-chips button')).toEqual(['All snapshots', 'Automatic', 'Manual', 'Panic saves', 'Favorites']);
    expect(container.querySelector('.filter-chips .selected').textContent).toBe('Manual');
    fireEvent.click(container.querySelector('.timeline-card'));
    expect(app.setSelectedSnapshotId).toHaveBeenCalledWith(s.today.id);
    fireEvent.click(screen.getByRole('button', { name: 'Panic saves' }));
    expect(app.setTimelineFilter).toHaveBeenCalledWith('panic');
  });
});

describe('compare selection', () => {
  const box = (name) => screen.getByRole('checkbox', { name });

  it.each([
    [[], 'Compare ', true],
    [['a'], 'Compare (1/2)', true],
    [['a', 'b'], 'Compare (2/2)', false],
  ])('with %j ticked the button reads %j', (compareIds, label, disabled) => {
    renderWithApp(<TimelineView />, { library, view: 'timeline', compareIds });
    const button = screen.getByRole('button', { name: /^Compare/ });
    expect(button.textContent).toBe(label);
    expect(button.disabled).toBe(disabled);
  });

  it('names each box by label or date', () => {
    renderWithApp(<TimelineView />, { library, view: 'timeline' });
    expect(box('Select Before boss for comparison')).toBeTruthy();
    expect(box(/^Select Mar 10, 7:00\sAM for comparison$/)).toBeTruthy();
  });

  it('keeps the last tick and adds the new one', () => {
    const { app } = renderWithApp(<TimelineView />, { library, view: 'timeline', compareIds: ['x', s.today.id] });
    fireEvent.click(screen.getByRole('checkbox', { name: /Select Mar 10, 7:00/ }));
    expect(app.setCompareIds).toHaveBeenCalledWith([s.today.id, s.earlier.id]);
  });

  it('refuses a snapshot of another game with a toast', () => {
    const { app } = renderWithApp(<TimelineView />, { library, view: 'timeline', compareIds: [s.today.id] });
    fireEvent.click(box('Select PANIC SAVE for comparison'));
    expect(app.setToast).toHaveBeenCalledWith('Compare two snapshots from the same game.');
    expect(app.setCompareIds).not.toHaveBeenCalled();
  });

  it('unticks a box', () => {
    const { app } = renderWithApp(<TimelineView />, { library, view: 'timeline', compareIds: [s.today.id] });
    expect(box('Select Before boss for comparison').checked).toBe(true);
    fireEvent.click(box('Select Before boss for comparison'));
    expect(app.setCompareIds).toHaveBeenCalledWith([]);
  });

  it('Compare asks the runtime for the comparison of the ticks', () => {
    const { app } = renderWithApp(<TimelineView />, { library, view: 'timeline', compareIds: [s.today.id, s.earlier.id] });
    fireEvent.click(screen.getByRole('button', { name: /^Compare/ }));
    expect(app.compare).toHaveBeenCalledTimes(1);
  });

  it('disables Compare while busy', () => {
    renderWithApp(<TimelineView />, { library, view: 'timeline', compareIds: [s.today.id, s.earlier.id], busy: true });
    expect(screen.getByRole('button', { name: /^Compare/ }).disabled).toBe(true);
  });
});

describe('game detail bar', () => {
  it('shows a game in error with its banner and fixes the folder', () => {
    const { container, app } = renderWithApp(<TimelineView />, { library, view: 'timeline', selectedGameId: hades.id });
    expect(screen.getByRole('alert').textContent).toBe('Save directory unavailableFix save folder');
    expect(texts(container, '.detail-health')).toEqual(['Needs attention · Game is running']);
    expect(container.querySelector('.detail-health .status-dot').className).toBe('status-dot muted');
    fireEvent.click(screen.getByRole('button', { name: 'Fix save folder' }));
    expect(app.setFolderPath).toHaveBeenCalledWith(hades.path);
    expect(app.setDialog).toHaveBeenCalledWith('folder');
    fireEvent.click(screen.getByRole('button', { name: /Resume/ }));
    expect(app.startAction).toHaveBeenCalledWith('monitoring', { gameId: hades.id, watching: true });
  });

  it('shows a watched game without banner and changes its retention', () => {
    const { container, app } = renderWithApp(<TimelineView />, { library, view: 'timeline', selectedGameId: elden.id });
    expect(screen.queryByRole('alert')).toBeNull();
    expect(container.querySelector('.detail-health .status-dot').className).toBe('status-dot');
    expect(screen.getByRole('button', { name: /Pause/ }).textContent).toBe(' Pause');
    const select = screen.getByRole('combobox', { name: 'Game retention policy' });
    expect(select.value).toBe('30d');
    expect([...select.options].map((o) => o.textContent)).toEqual([
      'Last 100 snapshots', 'Last 7 days', 'Last 30 days', 'Smart retention', 'Unlimited',
    ]);
    fireEvent.change(select, { target: { value: 'smart' } });
    expect(app.startAction).toHaveBeenCalledWith(
      'retention',
      { gameId: elden.id, policy: 'smart' },
      'Retention updated. Labeled and protected checkpoints are kept.',
    );
    fireEvent.click(screen.getByRole('button', { name: 'Change save folder' }));
    expect(app.setFolderPath).toHaveBeenCalledWith(elden.path);
  });
});

describe('snapshot inspector', () => {
  const big = makeSnapshot(elden, {
    id: '0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d',
    files: [makeFile('saves/slot1.sav', 2048, 'f'.repeat(64)), makeFile('profile.dat', 10)],
    createdAt: '2025-03-10T11:30:00+00:00',
  });
  const lib = makeLibrary({ games: [elden], snapshots: [big] });

  it('shows the snapshot and hides while none resolves', () => {
    const { container } = renderWithApp(<TimelineView />, { library: lib, view: 'timeline', selectedSnapshotId: 'gone' });
    expect(container.querySelector('.snapshot-inspector')).toBeNull();
    expect(container.querySelector('.history-layout').className).toBe('history-layout');
  });

  it('lists files, the total, the placeholder note and the short id', () => {
    const { container } = renderWithApp(<TimelineView />, { library: lib, view: 'timeline', selectedSnapshotId: big.id, searchText: 'hidden by search' });
    const inspector = container.querySelector('.snapshot-inspector');
    expect(container.querySelector('.history-layout').className).toBe('history-layout with-detail');
    expect(inspector.querySelector('h2').textContent).toBe('Automatic snapshot');
    expect(plain(inspector.querySelector('h2 + p').textContent)).toBe('Mar 10, 11:30 AM');
    expect(inspector.querySelector('.snapshot-notes').textContent).toBe(
      'A little context for future you. Add a label or a note to this snapshot.',
    );
    expect(texts(container, '.inspector-label')[1]).toBe('FILES 2');
    expect(texts(container, '.file-list > div')).toEqual(['saves/slot1.sav2.0 KB', 'profile.dat10 B']);
    expect(inspector.querySelector('.file-list .mono').title).toBe(`saves/slot1.sav\n${'f'.repeat(64)}`);
    expect(inspector.querySelector('.inspector-total').textContent).toBe('Total snapshot size2.0 KB');
    expect(inspector.querySelector('.snapshot-hash').textContent).toBe('ID 0a1b2c3d-4e5f-4a6b');
  });

  it.each([
    ['Toggle favorite', { favorite: true }],
    [/^Protect$/, { protected: true }],
  ])('%s patches the whole record with one flag inverted', (name, change) => {
    const { app } = renderWithApp(<TimelineView />, { library: lib, view: 'timeline', selectedSnapshotId: big.id, busy: true });
    const button = screen.getByRole('button', { name });
    expect(button.disabled).toBe(false);
    fireEvent.click(button);
    expect(app.startAction).toHaveBeenCalledWith('patchSnapshot', { ...big, ...change });
  });

  it.each([
    [false, false, 'Favorite', 'Protect'],
    [true, true, 'Favorited', 'Protected'],
  ])('favorite %s protected %s read %s and %s', (favorite, isProtected, fav, prot) => {
    const snap = { ...big, favorite, protected: isProtected };
    const { container } = renderWithApp(<TimelineView />, {
      library: makeLibrary({ games: [elden], snapshots: [snap] }), view: 'timeline', selectedSnapshotId: snap.id,
    });
    expect(texts(container, '.inspector-actions button')).toEqual([fav, prot]);
    expect([...container.querySelectorAll('.inspector-actions button')].map((b) => b.className)).toEqual(
      favorite ? ['button small accent', 'button small accent'] : ['button small', 'button small'],
    );
  });

  it('restores, edits, exports and closes', () => {
    const snap = { ...big, label: 'Keep', notes: 'Note text' };
    const { app } = renderWithApp(<TimelineView />, {
      library: makeLibrary({ games: [elden], snapshots: [snap] }), view: 'timeline', selectedSnapshotId: snap.id,
    });
    fireEvent.click(screen.getByRole('button', { name: 'Restore this save' }));
    expect(app.setDialog).toHaveBeenLastCalledWith('restore');
    fireEvent.click(screen.getByRole('button', { name: 'Edit details' }));
    expect(app.setLabel).toHaveBeenCalledWith('Keep');
    expect(app.setNotes).toHaveBeenCalledWith('Note text');
    expect(app.setDialog).toHaveBeenLastCalledWith('edit');
    fireEvent.click(screen.getByRole('button', { name: 'Export snapshot' }));
    expect(app.exportToArchive).toHaveBeenCalledWith(snap);
    fireEvent.click(screen.getByRole('button', { name: 'Close snapshot details' }));
    expect(app.setSelectedSnapshotId).toHaveBeenCalledWith(null);
  });

  it('disables restore while busy', () => {
    renderWithApp(<TimelineView />, { library: lib, view: 'timeline', selectedSnapshotId: big.id, busy: true });
    expect(screen.getByRole('button', { name: 'Restore this save' }).disabled).toBe(true);
  });
});

describe('snapshot texts are text, never markup', () => {
  it('shows labels, notes and paths with markup characters literally', () => {
    const game = makeGame({ name: 'G', path: '/saves/<i>dir</i>' });
    const snap = makeSnapshot(game, {
      label: '<b>bold</b>',
      notes: '<img src=x onerror="alert(1)">',
      files: [makeFile('<u>f</u>.sav', 1)],
    });
    const { container } = renderWithApp(<TimelineView />, {
      library: makeLibrary({ games: [game], snapshots: [snap] }), view: 'timeline', selectedGameId: game.id, selectedSnapshotId: snap.id,
    });
    expect(container.querySelector('b, u, img[src="x"], i:not([aria-hidden])')).toBeNull();
    expect(screen.getAllByText('<b>bold</b>')).toHaveLength(2);
    expect(screen.getAllByText('<img src=x onerror="alert(1)">')).toHaveLength(2);
    expect(screen.getByText('<u>f</u>.sav')).toBeTruthy();
    expect(screen.getByText('/saves/<i>dir</i>')).toBeTruthy();
  });
});

describe('a long history', () => {
  // 50 snapshots of one game, ten minutes apart over two days: more rows
  // than a few screens show.
  const game = makeGame({ name: 'Ashen Meridian' });
  const snapshots = Array.from({ length: 50 }, (_, n) =>
    makeSnapshot(game, {
      createdAt: new Date(NOW - 3_600_000 - n * 40 * 60_000).toISOString(),
      label: n % 10 === 0 ? `Chapter ${5 - n / 10}` : '',
      kind: n % 10 === 0 ? 'manual' : 'automatic',
    }),
  );

  it.each([
    ['All snapshots', { view: 'timeline' }],
    ['the game’s own history', { view: 'timeline', selectedGameId: game.id }],
  ])('%s draws the first rows only, each with its place, in order', (_, state) => {
    const { container } = renderWithApp(<TimelineView />, { library: makeLibrary({ games: [game], snapshots }), ...state });
    const rows = [...container.querySelectorAll('.timeline > [role="listitem"]')];
    expect(rows.length).toBeGreaterThan(5);
    expect(rows.length).toBeLessThan(30);
    expect(rows.map((row) => [row.getAttribute('aria-posinset'), row.getAttribute('aria-setsize')])).toEqual(
      rows.map((__, n) => [String(n + 1), '50']),
    );
    expect(texts(container, '.timeline-card-top')).toEqual(
      snapshots.slice(0, rows.length).map((snapshot) => snapshot.label || (snapshot.kind === 'manual' ? 'Manual checkpoint' : 'Automatic snapshot')),
    );
    // The rows left out keep their room.
    const standIn = container.querySelector('.timeline > [aria-hidden="true"]:last-child');
    expect(parseFloat(standIn.style.height)).toBeGreaterThan((50 - rows.length) * 60);
  });
});
