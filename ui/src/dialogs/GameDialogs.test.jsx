import { act, fireEvent, screen } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { makeGame, makeLibrary } from '../lib/fixtures.js';
import { renderWithApp } from '../test/fakeApp.jsx';
import { AddGameDialog, SaveFolderDialog } from './GameDialogs.jsx';

const inspection = (fileCount, totalBytes = 0, files = []) => ({ path: '/saves', fileCount, totalBytes, files });
const twoFiles = inspection(2, 2048, [{ path: 'slot1.sav', size: 1024 }, { path: 'profile/<b>x</b>.dat', size: 1024 }]);

const notice = () => screen.getAllByRole('status')[0];
const button = (name) => screen.getByRole('button', { name });

// Lets the awaited request of a click settle.
const flush = () => act(async () => {});

describe('inspection notice', () => {
  it.each([
    ['add', { folderError: 'Save folder cannot be found or accessed', folderPath: '/x' }, 'Save folder cannot be found or accessed'],
    ['add', { folderInspection: twoFiles, folderPath: '/x' }, '2 save files found · 2.0 KBslot1.savprofile/<b>x</b>.dat'],
    ['add', { folderInspection: inspection(0), folderPath: '/x' }, '0 save files found · 0 B This folder is empty. It cannot protect your progress.'],
    ['folder', { folderInspection: inspection(0), folderPath: '/x' }, '0 save files found · 0 B This folder is empty and cannot protect your progress.'],
    ['add', { folderPath: '   ' }, 'Choose an existing save folder.'],
    ['folder', { folderPath: '' }, 'Choose an existing save folder.'],
    ['add', { folderPath: '/typed' }, 'Checking save folder…'],
    ['folder', { folderPath: '/typed' }, 'Checking save folder…'],
  ])('%s dialog with %o reads "%s"', (dialog, state, text) => {
    const game = makeGame();
    const Dialog = dialog === 'add' ? AddGameDialog : SaveFolderDialog;
    renderWithApp(<Dialog />, { library: makeLibrary({ games: [game] }), selectedGameId: game.id, ...state });
    expect(notice().textContent).toBe(text);
    expect(notice().querySelectorAll('.mono')).toHaveLength(state.folderInspection?.files.length ?? 0);
  });
});

describe('add-game dialog', () => {
  const ready = { gameName: 'Hades', folderPath: '/saves', folderInspection: twoFiles };

  it('shows its texts in the desktop wording, without the Library button off a Mac', () => {
    renderWithApp(<AddGameDialog />);
    expect(screen.getByRole('dialog', { name: 'A little insurance for your next adventure.' })).toBeTruthy();
    expect(screen.getByText('ADD A GAME')).toBeTruthy();
    expect(screen.getByText('Your save files stay where they are. Snapshots are stored separately, on this device.')).toBeTruthy();
    expect(screen.queryByText('Browse ~/Library (hidden in macOS)')).toBeNull();
    const input = screen.getByPlaceholderText('e.g. Baldur’s Gate 3');
    expect(input.required).toBe(true);
    expect([...document.querySelectorAll('#game-names option')].map((o) => o.value)).toEqual([
      "Baldur's Gate 3", 'Elden Ring', 'Stardew Valley', 'Hollow Knight', 'Cyberpunk 2077', 'Hades',
    ]);
  });

  it('shows the demonstration wording', () => {
    renderWithApp(<AddGameDialog />, { isDesktop: false });
    expect(
      screen.getByText('Browser demo: folders and snapshots are simulated. Use the desktop app to protect real saves.'),
    ).toBeTruthy();
  });

  it.each([
    ['ready', {}, true],
    ['busy', { busy: true }, false],
    ['blank name', { gameName: '  ' }, false],
    ['blank folder', { folderPath: ' ' }, false],
    ['no inspection yet', { folderInspection: null }, false],
    ['empty folder', { folderInspection: inspection(0) }, false],
  ])('"Protect this game" when %s: enabled %s', (_, state, enabled) => {
    const { app } = renderWithApp(<AddGameDialog />, { ...ready, ...state });
    expect(button('Protect this game').disabled).toBe(!enabled);
    fireEvent.submit(button('Protect this game').closest('form'));
    expect(app.performAction).toHaveBeenCalledTimes(enabled ? 1 : 0);
  });

  it.each([
    ['desktop', true, 'Game added. Check its status for the initial snapshot.'],
    ['demonstration', false, 'Demo game added. No real folder is being monitored.'],
  ])('adds the game as typed with the %s toast and closes', async (_, isDesktop, toast) => {
    const { app } = renderWithApp(<AddGameDialog />, { ...ready, gameName: ' Hades ', steamAppId: '1145360', isDesktop });
    fireEvent.click(button('Protect this game'));
    await flush();
    expect(app.performAction).toHaveBeenCalledWith('addGame', { name: ' Hades ', path: '/saves', steamAppId: '1145360' }, toast);
    expect(app.closeOpening.mock.calls).toEqual([[app.opening]]);
  });

  it.each([
    ['the reload after it failed', (app) => app.performAction.mockResolvedValue({ reply: {}, reloadError: 'database is locked' }), 1],
    ['the backend refused it', (app) => app.performAction.mockRejectedValue('Give your game a name'), 0],
  ])('when %s the dialog closes %d times', async (_, arrange, closes) => {
    const { app } = renderWithApp(<AddGameDialog />, ready);
    arrange(app);
    fireEvent.click(button('Protect this game'));
    await flush();
    expect(app.closeOpening).toHaveBeenCalledTimes(closes);
  });

  it('typing a known name, exactly, sets its Steam app id', () => {
    const { app } = renderWithApp(<AddGameDialog />);
    const input = screen.getByPlaceholderText('e.g. Baldur’s Gate 3');
    fireEvent.change(input, { target: { value: 'Hades' } });
    expect(app.setGameName).toHaveBeenLastCalledWith('Hades');
    expect(app.setSteamAppId).toHaveBeenLastCalledWith('1145360');
    fireEvent.change(input, { target: { value: 'hades' } });
    expect(app.setSteamAppId).toHaveBeenLastCalledWith(null);
  });

  it('detects games through the action runner and lists them as text', async () => {
    const candidates = [
      { name: 'Celeste <b>', steamAppId: null, path: '/home/p/Celeste', installPath: null, source: 'saveFolder' },
      { name: 'Hades', steamAppId: '1145360', path: null, installPath: '/steam/common/Hades', source: 'steamInstall' },
    ];
    const { app, rerender } = renderWithApp(<AddGameDialog />);
    app.performAction.mockResolvedValue({ reply: candidates, reloadError: null });
    fireEvent.click(button(/Detect installed games/));
    await flush();
    expect(app.performAction).toHaveBeenCalledWith('discover', {});
    expect(app.putDetectedGames).toHaveBeenCalledWith(app.opening, candidates);

    const { AppContext } = await import('../appContext.js');
    rerender(<AppContext.Provider value={{ ...app, detectedGames: candidates }}><AddGameDialog /></AppContext.Provider>);
    const rows = [...document.querySelectorAll('.discovered-list button')];
    expect(rows.map((row) => row.textContent)).toEqual([
      'Celeste <b>Save folder detected/home/p/Celeste',
      'HadesInstalled on Steam · Choose save folder/steam/common/Hades',
    ]);

    fireEvent.click(rows[1]);
    expect(app.setGameName).toHaveBeenLastCalledWith('Hades');
    expect(app.setFolderPath).toHaveBeenLastCalledWith('');
    expect(app.setSteamAppId).toHaveBeenLastCalledWith('1145360');
    expect(app.setToast).toHaveBeenCalledWith('Hades found in Steam. Choose its save folder below to start protection.');

    fireEvent.click(rows[0]);
    expect(app.setFolderPath).toHaveBeenLastCalledWith('/home/p/Celeste');
    expect(app.setSteamAppId).toHaveBeenLastCalledWith(null);
    expect(app.setToast).toHaveBeenCalledTimes(1);
  });

  it('an empty detection says so; a failed one leaves the list alone', async () => {
    renderWithApp(<AddGameDialog />, { detectedGames: [] });
    expect(screen.getByText('No new games found. Choose a save folder manually below.')).toBeTruthy();
    const { app } = renderWithApp(<AddGameDialog />);
    app.performAction.mockRejectedValue('Cannot read Steam library');
    fireEvent.click(screen.getAllByRole('button', { name: /Detect installed games/ })[1]);
    await flush();
    expect(app.putDetectedGames).not.toHaveBeenCalled();
  });

  it.each([
    ['Choose save folder', undefined],
    ['Browse save folder', undefined],
    ['Browse ~/Library (hidden in macOS)', true],
  ])('"%s" calls the folder chooser with %s', (name, flag) => {
    const { app } = renderWithApp(<AddGameDialog />, { isMac: true });
    fireEvent.click(button(new RegExp(name.replace(/[()~/]/g, '.'))));
    expect(app.chooseSaveFolder).toHaveBeenCalledTimes(1);
    expect(app.chooseSaveFolder.mock.calls[0][0]).toBe(flag);
  });

  it('"Detect installed games" is disabled while busy; the folder chooser is not', () => {
    renderWithApp(<AddGameDialog />, { busy: true });
    expect(button(/Detect installed games/).disabled).toBe(true);
    expect(button(/Choose save folder/).disabled).toBe(false);
  });
});

describe('save-folder dialog', () => {
  const game = makeGame({ name: 'Hollow Knight', steamAppId: '367520', path: '/old' });
  const plain = makeGame({ name: 'Tunic', steamAppId: null });
  const state = (g = game, more = {}) => ({
    library: makeLibrary({ games: [g], storagePath: '/data/vault' }),
    selectedGameId: g.id,
    folderPath: '/new',
    ...more,
  });

  it('is drawn only while the selected game exists', () => {
    const { container } = renderWithApp(<SaveFolderDialog />, { ...state(), selectedGameId: 'gone' });
    expect(container.innerHTML).toBe('');
  });

  it('shows its texts and the backup vault', () => {
    renderWithApp(<SaveFolderDialog />, state());
    expect(screen.getByRole('dialog', { name: "Choose the game's actual save folder" })).toBeTruthy();
    expect(screen.getByText('REPAIR SAVE LOCATION')).toBeTruthy();
    expect(document.querySelector('.small-print').textContent).toBe(
      'Backup vault: /data/vault. Using this folder creates a first checkpoint of its current files.',
    );
    const input = screen.getByRole('textbox');
    expect(input.required).toBe(false);
    expect(input.placeholder).toBe('');
  });

  it.each([
    ['by Steam app id', game, [{ name: 'Other', steamAppId: '367520', path: '/found' }], '/found', ''],
    ['by name, ignoring case', plain, [{ name: 'tunic', steamAppId: '1', path: '/tunic' }], '/tunic', ''],
    ['skipping candidates without a path', game, [{ name: 'Hollow Knight', steamAppId: '367520', path: null }, { name: 'HOLLOW KNIGHT', steamAppId: null, path: '/second' }], '/second', ''],
    ['not by a missing Steam app id', plain, [{ name: 'Other', steamAppId: null, path: '/x' }], null, "No known save folder found. Browse to the game's existing save files."],
  ])('detection matches %s', async (_, g, candidates, folder, error) => {
    const { app } = renderWithApp(<SaveFolderDialog />, state(g));
    app.sendRequest.mockResolvedValue(candidates);
    fireEvent.click(button('Detect save folder'));
    await flush();
    expect(app.sendRequest).toHaveBeenCalledWith('discover', {});
    expect(app.runAction).not.toHaveBeenCalled();
    if (folder) expect(app.putFolderPath).toHaveBeenCalledWith(app.opening, folder);
    else expect(app.putFolderPath).not.toHaveBeenCalled();
    if (error) expect(app.putFolderError).toHaveBeenCalledWith(app.opening, error, '/new', g.id);
    else expect(app.putFolderError).not.toHaveBeenCalled();
  });

  it('a failed detection puts its text in the folder error', async () => {
    const { app } = renderWithApp(<SaveFolderDialog />, state());
    app.sendRequest.mockRejectedValue(new Error('boom'));
    fireEvent.click(button('Detect save folder'));
    await flush();
    expect(app.putFolderError).toHaveBeenCalledWith(app.opening, 'Error: boom', '/new', game.id);
  });

  it.each([
    ['ready', { folderInspection: twoFiles }, true],
    ['busy', { folderInspection: twoFiles, busy: true }, false],
    ['empty folder', { folderInspection: inspection(0) }, false],
    ['no inspection', {}, false],
  ])('"Use this save folder" when %s: enabled %s', (_, more, enabled) => {
    renderWithApp(<SaveFolderDialog />, state(game, more));
    expect(button('Use this save folder').disabled).toBe(!enabled);
    expect(button('Detect save folder').disabled).toBe(Boolean(more.busy));
  });

  it.each([
    ['success', { reply: game, reloadError: null }, true],
    ['success whose reload failed', { reply: game, reloadError: 'database is locked' }, true],
  ])('%s: closes, then shows the toast', async (_, outcome) => {
    const { app } = renderWithApp(<SaveFolderDialog />, state(game, { folderInspection: twoFiles }));
    app.performAction.mockResolvedValue(outcome);
    fireEvent.click(button('Use this save folder'));
    await flush();
    expect(app.performAction).toHaveBeenCalledWith('changeSaveFolder', { gameId: game.id, path: '/new' });
    expect(app.closeOpening.mock.calls).toEqual([[app.opening]]);
    expect(app.setToast).toHaveBeenCalledWith('Save folder corrected. Current save files are backed up.');
    expect(app.closeOpening.mock.invocationCallOrder[0]).toBeLessThan(app.setToast.mock.invocationCallOrder[0]);
  });

  it('a refused move stays open with its text in the folder error', async () => {
    const { app } = renderWithApp(<SaveFolderDialog />, state(game, { folderInspection: twoFiles }));
    app.performAction.mockRejectedValue('No save files found. Choose the folder containing your existing game saves.');
    fireEvent.click(button('Use this save folder'));
    await flush();
    expect(app.putFolderError).toHaveBeenCalledWith(
      app.opening,
      'No save files found. Choose the folder containing your existing game saves.',
      '/new',
      game.id,
    );
    expect(app.closeOpening).not.toHaveBeenCalled();
    expect(app.setToast).not.toHaveBeenCalled();
  });

  it('shows the Library button only on a Mac', () => {
    const { app } = renderWithApp(<SaveFolderDialog />, state(game, { isMac: true }));
    fireEvent.click(button(/Browse ~\/Library/));
    expect(app.chooseSaveFolder).toHaveBeenCalledWith(true);
  });
});

