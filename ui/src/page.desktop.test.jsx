// The views and the frame are drawn again only when the state they read
// changes: what a dialog loads or ticks leaves them as drawn.
import { act, fireEvent, render, screen, within } from '@testing-library/react';
import { afterEach, beforeEach, expect, test, vi } from 'vitest';
import App from './App.jsx';
import { installFakeBridge, sampleLibrary } from './test/fakeBridge.js';
import { deferred, settle } from './test/runtime.js';

vi.hoisted(() => {
  globalThis.isDesktopShell = true;
});

// Each timeline row and recent-activity line formats its age when drawn.
const ages = vi.hoisted(() => ({ count: 0 }));
vi.mock('./lib/format.js', async (original) => {
  const actual = await original();
  return {
    ...actual,
    formatAge: (...args) => {
      ages.count += 1;
      return actual.formatAge(...args);
    },
  };
});

const snapshot = (id, createdAt) => ({
  id, gameId: 'g1', createdAt, kind: 'manual', label: `Label ${id}`, notes: '', favorite: false, protected: false,
  files: [{ path: 'slot1.sav', hash: 'a'.repeat(64), size: 8192, modified: createdAt }], size: 8192, changed: 1, sourcePath: '/saves/er',
});

let bridge;
beforeEach(() => {
  vi.useFakeTimers();
  const snapshots = [snapshot('s2', '2025-03-02T10:00:00+00:00'), snapshot('s1', '2025-03-01T10:00:00+00:00')];
  bridge = installFakeBridge({ actions: { library: () => sampleLibrary({ snapshots }) } });
});
afterEach(() => vi.useRealTimers());

const click = async (element) => {
  await act(async () => fireEvent.click(element));
  await settle();
};

test('the restore preview and the tick draw only the dialog', async () => {
  const reply = deferred();
  bridge.actions.previewRestore = () => reply.promise;
  render(<App />);
  await settle();
  await click(within(screen.getByRole('navigation', { name: 'Monitored games' })).getByRole('button', { name: 'Elden Ring' }));
  await click(document.querySelector('.timeline-card'));
  await click(screen.getByRole('button', { name: 'Restore this save' }));
  ages.count = 0;
  await act(async () => reply.resolve({ snapshotId: 's2', savePath: '/saves/er', fileCount: 1, currentFileCount: 1, changes: [], identical: true, gameRunning: false }));
  await settle();
  fireEvent.click(screen.getByLabelText('I have closed the game'));
  await settle();
  expect(screen.getByRole('button', { name: 'Restore save' }).disabled).toBe(false);
  expect(ages.count).toBe(0);
  // The views are drawn again when their own state changes.
  await click(screen.getByRole('button', { name: 'Cancel' }));
  await click(screen.getAllByRole('checkbox', { name: /for comparison/ })[0]);
  expect(ages.count).toBeGreaterThan(0);
});
