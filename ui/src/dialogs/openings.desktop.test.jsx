// Every opening of a dialog that shows a reply it loads starts from nothing:
// the state it is first drawn in (read as the box enters the document,
// before anything that runs after the drawing) holds nothing of an earlier
// opening, and a reply loaded for something else never fills it.
import { act, fireEvent, render, screen, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import App from '../App.jsx';
import { installFakeBridge, sampleLibrary } from '../test/fakeBridge.js';
import { deferred, settle } from '../test/runtime.js';

vi.hoisted(() => {
  globalThis.isDesktopShell = true;
});

const file = (path, size) => ({ path, hash: `h-${path}-${size}`, size, modified: '2025-03-01T10:00:00+00:00' });
const snap = (id, gameId, createdAt, files) => ({
  id, gameId, createdAt, kind: 'manual', label: `Label ${id}`, notes: '', favorite: false, protected: false,
  files, size: files.reduce((sum, f) => sum + f.size, 0), changed: files.length, sourcePath: null,
});
const snapshots = [
  snap('s3', 'g2', '2025-03-03T10:00:00+00:00', [file('run.sav', 8192)]),
  snap('s2', 'g1', '2025-03-02T10:00:00+00:00', [file('a.sav', 8193), file('b.sav', 0)]),
  snap('s1', 'g1', '2025-03-01T10:00:00+00:00', [file('a.sav', 8191)]),
];
const preview = (id, fields = {}) => ({
  snapshotId: id, savePath: '/saves', fileCount: 1, currentFileCount: 1, changes: [], identical: true, gameRunning: false, ...fields,
});

let bridge;
beforeEach(() => {
  vi.useFakeTimers();
  bridge = installFakeBridge({ actions: { library: () => sampleLibrary({ snapshots }) } });
});
afterEach(() => {
  vi.restoreAllMocks();
  vi.useRealTimers();
});

const click = async (element) => {
  await act(async () => fireEvent.click(element));
  await settle();
};

// The state of the next dialog box drawn, as it entered the document.
function watchFirstDrawing(read) {
  const seen = { state: null };
  const spies = ['appendChild', 'insertBefore'].map((name) => {
    const original = Node.prototype[name];
    return vi.spyOn(Node.prototype, name).mockImplementation(function insert(node, ...rest) {
      const out = original.call(this, node, ...rest);
      const box = node.nodeType === 1 && (node.matches('.modal') ? node : node.querySelector('.modal'));
      if (box && seen.state === null) seen.state = read(box);
      return out;
    });
  });
  return {
    get state() {
      return seen.state;
    },
    stop: () => spies.forEach((spy) => spy.mockRestore()),
  };
}

const restoreState = (box) => ({
  text: box.textContent,
  ticked: box.querySelector('.modal-confirm input')?.checked ?? null,
  restoreEnabled: [...box.querySelectorAll('button')].some((b) => b.textContent === 'Restore save' && !b.disabled),
});

const CHECKING = 'Checking checkpoint and current save files…';

async function openRestoreOf(label) {
  await click([...document.querySelectorAll('.timeline-card')].find((card) => card.textContent.startsWith(label)));
  await click(screen.getByRole('button', { name: 'Restore this save' }));
}

describe('restore dialog', () => {
  test.each([
    ['another snapshot of another game', 'Label s3'],
    ['another snapshot of the same game', 'Label s1'],
    ['the same snapshot', 'Label s2'],
  ])('opened again for %s: drawn checking, unticked, "Restore save" off until its own preview', async (_, next) => {
    const replies = new Map();
    bridge.actions.previewRestore = ({ id }) => {
      const reply = deferred();
      replies.set(id, reply);
      return reply.promise;
    };
    render(<App />);
    await settle();
    await click(screen.getByRole('button', { name: 'All snapshots' }));
    await openRestoreOf('Label s2');
    await act(async () => replies.get('s2').resolve(preview('s2')));
    fireEvent.click(screen.getByLabelText('I have closed the game'));
    expect(restoreState(screen.getByRole('dialog')).restoreEnabled).toBe(true);
    await click(screen.getByRole('button', { name: 'Cancel' }));

    const first = watchFirstDrawing(restoreState);
    await openRestoreOf(next);
    first.stop();
    expect(first.state).toEqual({ text: expect.stringContaining(CHECKING), ticked: null, restoreEnabled: false });
    expect(first.state.text).not.toContain('files will change');
    expect(screen.getByRole('dialog').textContent).toContain(CHECKING);

    await act(async () => replies.get(next.slice(-2)).resolve(preview(next.slice(-2), { identical: false })));
    expect(screen.getByLabelText('I have closed the game').checked).toBe(false);
    expect(restoreState(screen.getByRole('dialog')).restoreEnabled).toBe(false);
  });

  test('a preview of an earlier opening that arrives late is not shown', async () => {
    const replies = [];
    bridge.actions.previewRestore = () => {
      const reply = deferred();
      replies.push(reply);
      return reply.promise;
    };
    render(<App />);
    await settle();
    await click(screen.getByRole('button', { name: 'All snapshots' }));
    await openRestoreOf('Label s2');
    await click(screen.getByRole('button', { name: 'Cancel' }));
    await openRestoreOf('Label s2');
    await act(async () => replies[0].resolve(preview('s2', { fileCount: 99 })));
    expect(screen.getByRole('dialog').textContent).toContain(CHECKING);
    await act(async () => replies[1].resolve(preview('s2', { fileCount: 2 })));
    expect(screen.getByRole('dialog').textContent).toContain('2 files in checkpoint');
  });
});

describe('save-folder dialog', () => {
  test('opened again, it is drawn checking its folder, with "Use this save folder" off', async () => {
    bridge.actions.inspectFolder = ({ path }) => ({ path, fileCount: 2, totalBytes: 16384, files: [] });
    render(<App />);
    await settle();
    const games = screen.getByRole('navigation', { name: 'Monitored games' });
    const openFolder = () => click(screen.getByRole('button', { name: 'Change save folder' }));
    await click(within(games).getByRole('button', { name: 'Elden Ring' }));
    await openFolder();
    await settle(250);
    expect(screen.getByRole('dialog').textContent).toContain('2 save files found · 16.0 KB');
    await click(screen.getByRole('button', { name: 'Cancel' }));

    await click(within(games).getByRole('button', { name: 'Hades' }));
    const first = watchFirstDrawing((box) => ({
      text: box.textContent,
      useEnabled: [...box.querySelectorAll('button')].some((b) => b.textContent === 'Use this save folder' && !b.disabled),
    }));
    await openFolder();
    first.stop();
    expect(first.state.text).toContain('Checking save folder…');
    expect(first.state.text).not.toContain('save files found');
    expect(first.state.useEnabled).toBe(false);
    await settle(250);
    expect(bridge.sent('inspectFolder').at(-1)).toEqual({ action: 'inspectFolder', path: '/saves/hades', gameId: 'g2' });
    expect(screen.getByRole('button', { name: 'Use this save folder' }).disabled).toBe(false);
  });
});

describe('comparison', () => {
  test('a reply for snapshots no longer both ticked opens no dialog; the next one does', async () => {
    const replies = [];
    bridge.actions.compare = () => {
      const reply = deferred();
      replies.push(reply);
      return reply.promise;
    };
    render(<App />);
    await settle();
    await click(within(screen.getByRole('navigation', { name: 'Monitored games' })).getByRole('button', { name: 'Elden Ring' }));
    const box = (id) => screen.getByRole('checkbox', { name: `Select Label ${id} for comparison` });
    await click(box('s2'));
    await click(box('s1'));
    await click(screen.getByRole('button', { name: /^Compare/ }));
    await click(box('s1'));
    await act(async () => replies[0].resolve([{ path: 'a.sav', status: 'modified', before: file('a.sav', 8191), after: file('a.sav', 8193) }]));
    await settle();
    expect(screen.queryByRole('dialog')).toBeNull();

    await click(box('s1'));
    await click(screen.getByRole('button', { name: /^Compare/ }));
    await act(async () => replies[1].resolve([]));
    await settle();
    expect(screen.getByRole('dialog', { name: 'What changed between saves?' }).textContent).toContain('Same files. Same state.');
  });
});
