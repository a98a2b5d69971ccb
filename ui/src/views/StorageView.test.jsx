import { fireEvent, screen } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { makeFile, makeGame, makeLibrary, makeSnapshot } from '../lib/fixtures.js';
import { renderWithApp } from '../test/fakeApp.jsx';
import { StorageView } from './StorageView.jsx';

const toHex = (rgb) => `#${rgb.match(/\d+/g).map((n) => Number(n).toString(16).padStart(2, '0')).join('')}`;

describe('storage view', () => {
  it('shows an empty library as zeros with an empty bar', () => {
    const { container, app } = renderWithApp(<StorageView />);
    expect(container.querySelector('.storage-big').textContent).toBe('0 Bon disk');
    expect(container.querySelector('.storage-saving div').textContent).toBe(
      '0 B you didn’t have to store.Content deduplication and Zstandard compression do the heavy lifting.',
    );
    expect(container.querySelector('.storage-visual').children).toHaveLength(0);
    expect(container.querySelector('.storage-legend').children).toHaveLength(0);
    fireEvent.click(screen.getByRole('button', { name: 'Choose a game to export' }));
    expect(app.navigate).toHaveBeenCalledWith('timeline', null);
  });

  it('weighs and colours the games by position', () => {
    const games = Array.from({ length: 7 }, (_, i) => makeGame({ name: `Game ${i + 1}` }));
    const snapshots = [
      makeSnapshot(games[0], { files: [makeFile('a', 300)] }),
      makeSnapshot(games[0], { files: [makeFile('a', 300)] }),
      makeSnapshot(games[2], { files: [] }),
    ];
    const library = makeLibrary({ games, snapshots, storageBytes: 1000, storagePath: '/data/kestrove' });
    const { container, app } = renderWithApp(<StorageView />, { library });
    const segments = [...container.querySelectorAll('.storage-visual > span')];
    expect(segments.map((el) => [el.title, el.style.flexGrow])).toEqual([
      ['Game 1', '600'], ['Game 2', '1'], ['Game 3', '1'], ['Game 4', '1'], ['Game 5', '1'], ['Game 6', '1'], ['Game 7', '1'],
    ]);
    const colours = segments.map((el) => toHex(el.style.background));
    expect(colours[6]).toBe(colours[0]);
    expect(colours.slice(0, 6)).toEqual(['#ba9566', '#bbaf72', '#89b97c', '#93accd', '#d3d969', '#c67c6b']);
    expect([...container.querySelectorAll('.storage-legend > span')].map((el) => el.textContent)).toEqual(games.map((g) => g.name));
    expect(screen.getByText('/data/kestrove')).toBeTruthy();
    // 600 B of snapshot data against 1000 B on disk saves nothing.
    expect(container.querySelector('.storage-saving strong').textContent).toBe('0 B');
    fireEvent.click(screen.getByRole('button', { name: 'Choose a game to export' }));
    expect(app.navigate).toHaveBeenCalledWith('timeline', games[0].id);
  });

  it('disables only verification while busy', () => {
    const { app } = renderWithApp(<StorageView />, { busy: true });
    expect(screen.getByRole('button', { name: 'Verify snapshot library' }).disabled).toBe(true);
    const importButton = screen.getByRole('button', { name: 'Import archive' });
    expect(importButton.disabled).toBe(false);
    expect(screen.getByRole('button', { name: 'Choose a game to export' }).disabled).toBe(false);
    fireEvent.click(importButton);
    expect(app.importFromArchive).toHaveBeenCalled();
  });

  it('starts a verification', () => {
    const { app } = renderWithApp(<StorageView />);
    fireEvent.click(screen.getByRole('button', { name: 'Verify snapshot library' }));
    expect(app.runVerification).toHaveBeenCalled();
  });
});

describe('storage legend', () => {
  it.each([5, 100, 101, 300])('of %i games shows every game’s whole name, in order, laid out alike', (count) => {
    const games = Array.from({ length: count }, (_, i) =>
      makeGame({ name: i % 3 === 0 ? `The Long and Winding Chronicles of the Sunken Citadel, Part ${i}` : `Game ${i}` }),
    );
    const { container } = renderWithApp(<StorageView />, { library: makeLibrary({ games }) });
    const legend = container.querySelector('.storage-legend');
    expect(legend.className).toBe('storage-legend');
    expect(legend.getAttribute('role')).toBe('list');
    const entries = [...legend.querySelectorAll(':scope > span')];
    expect(entries.map((entry) => entry.textContent)).toEqual(games.map((game) => game.name));
    expect(entries.every((entry) => entry.getAttribute('role') === 'listitem' && !entry.hasAttribute('title'))).toBe(true);
  });
});
