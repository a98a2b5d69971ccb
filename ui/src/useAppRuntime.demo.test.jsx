import { act, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import App from './App.jsx';
import { STORAGE_KEY, createDemoLibrary, initDemoStore } from './api/demoStore.js';
import { call, mountRuntime, press, settle } from './test/runtime.js';

beforeEach(() => {
  vi.useFakeTimers();
  localStorage.clear();
  initDemoStore();
});
afterEach(() => vi.useRealTimers());

const stored = () => JSON.parse(localStorage.getItem(STORAGE_KEY));

function useLibrary(lib) {
  localStorage.setItem(STORAGE_KEY, JSON.stringify(lib));
  initDemoStore();
}

describe('browser demonstration', () => {
  test('is not desktop and never a Mac', async () => {
    const { result } = await mountRuntime();
    expect(result.current.isDesktop).toBe(false);
    expect(result.current.isMac).toBe(false);
    expect(result.current.library.games).toHaveLength(6);
  });

  test('panicSave captures on the sample library with the demonstration toast', async () => {
    const { result } = await mountRuntime();
    await call(() => result.current.panicSave());
    expect(result.current.toast).toBe('Demo panic checkpoint created. No real files changed.');
    expect(result.current.library.snapshots).toHaveLength(237);
    expect(result.current.library.snapshots[0]).toMatchObject({ gameId: 'game-0', label: 'PANIC SAVE' });
    expect(stored().snapshots).toHaveLength(237);
  });

  test('Ctrl+Shift+F12 panic-saves; with no game the refusal shows in its error-value form', async () => {
    const { result } = await mountRuntime();
    expect(press({ ctrlKey: true, shiftKey: true, key: 'F12' }).defaultPrevented).toBe(true);
    await settle();
    expect(result.current.library.snapshots).toHaveLength(237);
    expect(press({ metaKey: true, shiftKey: true, key: 'F12' }).defaultPrevented).toBe(false);

    useLibrary({ ...createDemoLibrary(), games: [] });
    await call(() => result.current.reloadLibrary());
    press({ ctrlKey: true, shiftKey: true, key: 'F12' });
    await settle();
    expect(result.current.error).toBe('Error: Add a monitored game first.');
    expect(result.current.toast).toBe('Demo panic checkpoint created. No real files changed.');
  });

  test.each([
    ['the selected game', 'game-3', {}, 'game-3'],
    ['else the first game', null, {}, 'game-0'],
    ['empty with no game', null, { games: [] }, ''],
  ])('Ctrl+Shift+S opens the checkpoint dialog for %s', async (_name, selected, overrides, expected) => {
    useLibrary({ ...createDemoLibrary(), ...overrides });
    const { result } = await mountRuntime();
    act(() => {
      result.current.navigate('timeline', selected);
      result.current.setLabel('old');
    });
    expect(press({ ctrlKey: true, shiftKey: true, key: 'S' }).defaultPrevented).toBe(true);
    expect(result.current).toMatchObject({ dialog: 'checkpoint', checkpointGameId: expected, label: '' });
  });

  test.each([
    ['exportToArchive', 'Portable archives are available in the desktop app.'],
    ['importFromArchive', 'Install the desktop app to import .kestrove archives.'],
    ['exportDiagnostics', 'Diagnostics export is available in the desktop app.'],
  ])('%s only shows a notice', async (operation, text) => {
    const { result } = await mountRuntime();
    act(() => result.current.navigate('timeline', 'game-1'));
    await call(() => result.current[operation]());
    expect(result.current.toast).toBe(text);
    expect(result.current.busy).toBe(false);
    expect(localStorage.getItem(STORAGE_KEY)).toBeNull();
  });

  test('chooseSaveFolder fills the sample folder, and the folder check inspects it', async () => {
    const { result } = await mountRuntime();
    act(() => result.current.openAddDialog());
    await call(() => result.current.chooseSaveFolder());
    expect(result.current.folderPath).toBe('~/Games/MyGame/Saves');
    await settle(250);
    expect(result.current.folderInspection).toMatchObject({ path: '~/Games/MyGame/Saves', fileCount: 1 });
  });

  test('updateSettings saves through the demo store and shows the change after the reload', async () => {
    const { result } = await mountRuntime();
    await call(() => result.current.updateSettings({ storageLimitGb: 5 }));
    await settle();
    expect(result.current.library.settings.storageLimitGb).toBe(5);
    expect(result.current.toast).toBe('Settings saved.');
  });
});

describe('loading screen', () => {
  test('shows a spinner until the library arrives, then the frame', async () => {
    const { container } = render(<App />);
    expect(container.querySelector('.loading-screen .spin')).not.toBeNull();
    expect(screen.getByRole('heading', { name: 'Kestrove' })).toBeTruthy();
    expect(container.querySelector('.loading-screen img').getAttribute('src')).toBe('/mark.svg');
    await settle();
    expect(container.querySelector('.loading-screen')).toBeNull();
    expect(container.querySelector('.app-shell')).not.toBeNull();
  });
});
