// The dialogs inside the whole page in desktop mode, over a fake shell: the
// folder check while typing, and actions that the backend carried out but
// whose reload failed.
import { act, fireEvent, render, screen, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import App from '../App.jsx';
import { installFakeBridge, sampleLibrary } from '../test/fakeBridge.js';
import { settle } from '../test/runtime.js';

vi.hoisted(() => {
  globalThis.isDesktopShell = true;
});

const snapshot = {
  id: 's1', gameId: 'g1', createdAt: '2025-03-01T10:00:00+00:00', kind: 'manual', label: 'Before the boss', notes: '',
  favorite: false, protected: false, files: [{ path: 'a.sav', hash: 'h', size: 1, modified: '2025-03-01T10:00:00+00:00' }],
  size: 1, changed: 1, sourcePath: '/saves/er',
};

let bridge;
beforeEach(() => {
  vi.useFakeTimers();
  bridge = installFakeBridge({ actions: { library: () => sampleLibrary({ snapshots: [snapshot] }) } });
});
afterEach(() => vi.useRealTimers());

const failReloads = () => {
  bridge.actions.library = () => {
    throw 'database is locked';
  };
};
const click = async (element) => {
  await act(async () => fireEvent.click(element));
  await settle();
};

async function openRestore() {
  render(<App />);
  await settle();
  await click(within(screen.getByRole('navigation', { name: 'Monitored games' })).getByRole('button', { name: 'Elden Ring' }));
  await click(document.querySelector('.timeline-card'));
  await click(screen.getByRole('button', { name: 'Restore this save' }));
}

describe('restore in the page', () => {
  const preview = { snapshotId: 's1', savePath: '/saves/er', fileCount: 1, currentFileCount: 1, changes: [], identical: true, gameRunning: false };
  const report = { status: 'unchanged', snapshotId: 's1', savePath: '/saves/er', fileCount: 1, changedFiles: 0, safetySnapshotId: null, recoveryPath: null, restoredAt: 'x' };

  test.each([
    ['reloaded', false],
    ['whose reload failed', true],
  ])('a restore %s shows its outcome and is not offered again', async (_, reloadFails) => {
    bridge.actions.previewRestore = () => preview;
    bridge.actions.restore = () => {
      if (reloadFails) failReloads();
      return report;
    };
    await openRestore();
    expect(bridge.sent('previewRestore')).toEqual([{ action: 'previewRestore', id: 's1' }]);
    screen.getByText('Current files already match. This checkpoint will not change your progress.');
    fireEvent.click(screen.getByLabelText('I have closed the game'));
    await click(screen.getByRole('button', { name: 'Restore save' }));
    expect(bridge.sent('restore')).toEqual([{ action: 'restore', id: 's1' }]);
    expect(screen.getByRole('dialog', { name: 'Your saves already match' })).toBeTruthy();
    expect(screen.queryByRole('button', { name: 'Restore save' })).toBeNull();
    expect(document.querySelector('.modal-error')?.textContent ?? '').toBe(reloadFails ? 'database is locked' : '');
  });

  test('a refused restore shows the error above the kept preview and tick', async () => {
    bridge.actions.previewRestore = () => preview;
    bridge.actions.restore = () => {
      throw 'Restore failed and was rolled back: disk full';
    };
    await openRestore();
    fireEvent.click(screen.getByLabelText('I have closed the game'));
    await click(screen.getByRole('button', { name: 'Restore save' }));
    expect(screen.getByRole('dialog', { name: 'Restore this checkpoint?' })).toBeTruthy();
    expect(document.querySelector('.modal .notice.warning').textContent).toBe('Restore failed and was rolled back: disk full');
    expect(screen.getByLabelText('I have closed the game').checked).toBe(true);
    expect(screen.getByRole('button', { name: 'Restore save' }).disabled).toBe(false);
  });
});

describe('add game in the page', () => {
  test.each([
    ['reloaded', false],
    ['whose reload failed', true],
  ])('typing sends one folder check; a game added and %s closes the dialog', async (_, reloadFails) => {
    bridge.actions.inspectFolder = ({ path }) => ({ path, fileCount: 1, totalBytes: 2048, files: [{ path: 'slot.sav', size: 2048 }] });
    bridge.actions.addGame = () => {
      if (reloadFails) failReloads();
      return { id: 'g3' };
    };
    render(<App />);
    await settle();
    await click(screen.getByRole('button', { name: 'Add game' }));
    const folder = screen.getByPlaceholderText('Choose the folder containing your saves');
    for (const text of ['/s', '/sav', '/saves/new ']) {
      fireEvent.change(folder, { target: { value: text } });
      await settle(100);
    }
    expect(bridge.sent('inspectFolder')).toEqual([]);
    await settle(150);
    expect(bridge.sent('inspectFolder')).toEqual([{ action: 'inspectFolder', path: '/saves/new ', gameId: null }]);
    screen.getByText('1 save files found · 2.0 KB');
    fireEvent.change(screen.getByPlaceholderText('e.g. Baldur’s Gate 3'), { target: { value: 'Hades' } });
    await click(screen.getByRole('button', { name: 'Protect this game' }));
    expect(bridge.sent('addGame')).toEqual([{ action: 'addGame', name: 'Hades', path: '/saves/new ', steamAppId: '1145360' }]);
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(document.querySelector('.toast').textContent).toBe('Game added. Check its status for the initial snapshot.');
    expect(document.querySelector('.error-banner')?.textContent ?? '').toBe(reloadFails ? 'database is locked' : '');
  });

  test('a refused game keeps the dialog open as typed, with the error over it', async () => {
    bridge.actions.inspectFolder = ({ path }) => ({ path, fileCount: 1, totalBytes: 1, files: [] });
    bridge.actions.addGame = () => {
      throw 'This folder overlaps another monitored game';
    };
    render(<App />);
    await settle();
    await click(screen.getByRole('button', { name: 'Add game' }));
    fireEvent.change(screen.getByPlaceholderText('e.g. Baldur’s Gate 3'), { target: { value: 'Mine' } });
    fireEvent.change(screen.getByPlaceholderText('Choose the folder containing your saves'), { target: { value: '/x' } });
    await settle(250);
    await click(screen.getByRole('button', { name: 'Protect this game' }));
    expect(screen.getByRole('dialog')).toBeTruthy();
    expect(screen.getByPlaceholderText('e.g. Baldur’s Gate 3').value).toBe('Mine');
    expect(document.querySelector('.modal-error').textContent).toBe('This folder overlaps another monitored game');
  });
});

describe('detection replies after the dialog was closed', () => {
  // A discovery request whose reply the test releases.
  const deferDiscover = () => {
    let release;
    bridge.actions.discover = () => new Promise((resolve) => {
      release = () => resolve([{ name: 'Hades', steamAppId: '1145360', path: '/saves/hades-found', installPath: null, source: 'saveFolder' }]);
    });
    return () => release();
  };

  test('a late reply does not fill the add-game dialog opened again', async () => {
    const release = deferDiscover();
    render(<App />);
    await settle();
    await click(screen.getByRole('button', { name: 'Add game' }));
    await click(screen.getByRole('button', { name: /Detect installed games/ }));
    await act(async () => fireEvent.keyDown(document.activeElement ?? document.body, { key: 'Escape' }));
    await settle();
    expect(screen.queryByRole('dialog')).toBeNull();
    await click(screen.getByRole('button', { name: 'Add game' }));
    await act(async () => release());
    await settle();
    expect(screen.getByRole('dialog')).toBeTruthy();
    expect(screen.queryByText('Save folder detected')).toBeNull();
  });

  test('a late reply does not fill the save-folder dialog opened again', async () => {
    const release = deferDiscover();
    render(<App />);
    await settle();
    await click(within(screen.getByRole('navigation', { name: 'Monitored games' })).getByRole('button', { name: 'Hades' }));
    const openFolder = () => click(screen.getAllByRole('button', { name: /save folder/i })[0]);
    await openFolder();
    const dialog = screen.getByRole('dialog');
    await click(within(dialog).getByRole('button', { name: 'Detect save folder' }));
    await act(async () => fireEvent.keyDown(document.activeElement ?? document.body, { key: 'Escape' }));
    await settle();
    expect(screen.queryByRole('dialog')).toBeNull();
    await openFolder();
    await act(async () => release());
    await settle();
    expect(screen.getByRole('dialog').querySelector('input')?.value ?? '').not.toBe('/saves/hades-found');
  });
});
