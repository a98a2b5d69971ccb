// Every opening of a dialog that shows a reply it loads starts from nothing:
// the state it is first drawn in (read as the box enters the document,
// before anything that runs after the drawing) holds nothing of an earlier
// opening, and a reply loaded for something else never fills it. A reply
// that arrives after its dialog was closed fills and closes nothing opened
// since.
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

describe('save-folder dialog hidden by Ctrl+","', () => {
  test('shown again over another game, it is drawn checking its folder for that game', async () => {
    bridge.actions.inspectFolder = ({ path, gameId }) => ({ path, fileCount: gameId === 'g1' ? 2 : 3, totalBytes: 16384, files: [] });
    render(<App />);
    await settle();
    const games = screen.getByRole('navigation', { name: 'Monitored games' });
    await click(within(games).getByRole('button', { name: 'Elden Ring' }));
    await click(screen.getByRole('button', { name: 'Change save folder' }));
    await settle(250);
    expect(screen.getByRole('dialog').textContent).toContain('2 save files found · 16.0 KB');
    const folder = screen.getByRole('dialog').querySelector('.path-input input').value;
    await act(async () => fireEvent.keyDown(window, { key: ',', ctrlKey: true }));
    await settle();
    expect(screen.queryByRole('dialog')).toBeNull();

    const first = watchFirstDrawing((box) => box.textContent);
    await click(within(games).getByRole('button', { name: 'Hades' }));
    first.stop();
    expect(first.state).toContain('Checking save folder…');
    expect(first.state).not.toContain('save files found');
    await settle(250);
    expect(bridge.sent('inspectFolder').at(-1)).toEqual({ action: 'inspectFolder', path: folder, gameId: 'g2' });
    expect(screen.getByRole('dialog').textContent).toContain('3 save files found · 16.0 KB');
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
    // The later tick is compared (before) with the earlier (after).
    expect(bridge.sent('compare')).toEqual([{ action: 'compare', before: 's1', after: 's2' }]);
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

// Elden Ring's timeline with its two snapshots ticked, Compare pressed and
// its reply held: `reply` answers it.
async function compareHeld() {
  const reply = deferred();
  bridge.actions.compare = () => reply.promise;
  render(<App />);
  await settle();
  await click(within(screen.getByRole('navigation', { name: 'Monitored games' })).getByRole('button', { name: 'Elden Ring' }));
  await click(screen.getByRole('checkbox', { name: 'Select Label s2 for comparison' }));
  await click(screen.getByRole('checkbox', { name: 'Select Label s1 for comparison' }));
  await click(screen.getByRole('button', { name: /^Compare/ }));
  return reply;
}

describe('comparison arriving late', () => {
  const changed = [{ path: 'a.sav', status: 'modified', before: file('a.sav', 8191), after: file('a.sav', 8193) }];
  const ABOUT = 'Because autosave is not a backup strategy.';
  const aboutButton = () => screen.getAllByRole('button', { name: 'About Kestrove' })[0];
  test.each([
    ['the page went to the game library', () => click(screen.getByRole('button', { name: /^Game library/ })), null],
    ['another game was chosen', () => click(within(screen.getByRole('navigation', { name: 'Monitored games' })).getByRole('button', { name: 'Hades' })), null],
    ['a dialog was opened meanwhile and is still open', () => click(aboutButton()), ABOUT],
  ])('after %s opens no comparison', async (_, meanwhile, stays) => {
    const reply = await compareHeld();
    await meanwhile();
    await act(async () => reply.resolve(changed));
    await settle();
    const dialogs = screen.queryAllByRole('dialog');
    expect(dialogs.map((box) => box.querySelector('#modal-title').textContent)).toEqual(stays ? [stays] : []);
    expect(document.body.textContent).not.toContain('a.sav');
  });

  test.each([
    ['the about dialog was opened and closed', async () => {
      await click(aboutButton());
      await closeByEscape();
    }],
    ['"Edit details" was opened and cancelled', async () => {
      await click(document.querySelector('.timeline-card'));
      await click(screen.getByRole('button', { name: 'Edit details' }));
      await click(within(screen.getByRole('dialog')).getByRole('button', { name: 'Cancel' }));
    }],
  ])('after %s opens the comparison of the same ticks', async (_, meanwhile) => {
    const reply = await compareHeld();
    await meanwhile();
    expect(screen.queryByRole('dialog')).toBeNull();
    await act(async () => reply.resolve(changed));
    await settle();
    const compared = screen.getByRole('dialog', { name: 'What changed between saves?' });
    expect(compared.textContent).toContain('a.sav');
    expect(compared.querySelector('.compare-summary').textContent).not.toContain('—');
  });

  test('a comparison asked while the save-folder dialog is open but not drawn (no game selected) opens', async () => {
    const reply = deferred();
    bridge.actions.compare = () => reply.promise;
    render(<App />);
    await settle();
    await click(within(screen.getByRole('navigation', { name: 'Monitored games' })).getByRole('button', { name: 'Elden Ring' }));
    await click(screen.getByRole('button', { name: 'Change save folder' }));
    await act(async () => fireEvent.keyDown(window, { key: ',', ctrlKey: true }));
    await settle();
    expect(screen.queryByRole('dialog')).toBeNull();
    await click(screen.getByRole('button', { name: 'All snapshots' }));
    await click(screen.getByRole('checkbox', { name: 'Select Label s2 for comparison' }));
    await click(screen.getByRole('checkbox', { name: 'Select Label s1 for comparison' }));
    await click(screen.getByRole('button', { name: /^Compare/ }));
    await act(async () => reply.resolve(changed));
    await settle();
    expect(screen.getByRole('dialog', { name: 'What changed between saves?' }).textContent).toContain('a.sav');
  });

  test('a refused comparison opens nothing and shows in the banner', async () => {
    const reply = await compareHeld();
    await act(async () => reply.reject('Choose snapshots from the same game'));
    await settle();
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(screen.getByRole('alert').textContent).toContain('Choose snapshots from the same game');
  });
});

const dialogNamed = (name) => screen.getByRole('dialog', { name });
const ADD_TITLE = 'A little insurance for your next adventure.';

// The add-game dialog opened from the sidebar with a name typed.
async function startAddingGame() {
  await click(screen.getByRole('button', { name: 'Add monitored game' }));
  fireEvent.change(within(dialogNamed(ADD_TITLE)).getByPlaceholderText('e.g. Baldur’s Gate 3'), { target: { value: 'Celeste' } });
}

async function closeByEscape() {
  await act(async () => fireEvent.keyDown(document, { key: 'Escape' }));
  await settle();
  expect(screen.queryByRole('dialog')).toBeNull();
}

// Each form dialog of Elden Ring's timeline whose action is held: `open`
// opens it, `submit` sends the action.
const FORMS = [
  {
    name: 'a checkpoint',
    action: 'capture',
    open: () => click(within(document.querySelector('.page-heading')).getByRole('button', { name: 'Create checkpoint' })),
    submit: () => click(within(screen.getByRole('dialog')).getByRole('button', { name: 'Create checkpoint' })),
    toast: 'Checkpoint created. Carry on bravely.',
  },
  {
    name: 'saved details',
    action: 'patchSnapshot',
    open: async () => {
      await click(document.querySelector('.timeline-card'));
      await click(screen.getByRole('button', { name: 'Edit details' }));
    },
    submit: () => click(screen.getByRole('button', { name: 'Save details' })),
    toast: 'Snapshot details saved.',
  },
  {
    name: 'a save-folder move',
    action: 'changeSaveFolder',
    open: async () => {
      await click(screen.getByRole('button', { name: 'Change save folder' }));
      await settle(250);
    },
    submit: () => click(screen.getByRole('button', { name: 'Use this save folder' })),
    toast: 'Save folder corrected. Current save files are backed up.',
  },
];

describe('an action that ends after its dialog was closed', () => {
  // Opens the form, sends its action held, closes it and starts adding a
  // game; returns the held reply.
  async function sendThenMoveOn({ action, open, submit }) {
    const reply = deferred();
    bridge.actions[action] = () => reply.promise;
    bridge.actions.inspectFolder = ({ path }) => ({ path, fileCount: 2, totalBytes: 16384, files: [] });
    render(<App />);
    await settle();
    await click(within(screen.getByRole('navigation', { name: 'Monitored games' })).getByRole('button', { name: 'Elden Ring' }));
    await open();
    await submit();
    expect(bridge.sent(action)).toHaveLength(1);
    await closeByEscape();
    await startAddingGame();
    return reply;
  }

  test.each(FORMS)('$name: its toast shows, the dialog opened since stays as typed', async (form) => {
    const reply = await sendThenMoveOn(form);
    const reloads = bridge.sent('library').length;
    await act(async () => reply.resolve(null));
    await settle();
    expect(document.querySelector('.toast').textContent).toBe(form.toast);
    expect(bridge.sent('library').length).toBeGreaterThan(reloads);
    expect(within(dialogNamed(ADD_TITLE)).getByPlaceholderText('e.g. Baldur’s Gate 3').value).toBe('Celeste');
  });

  test('a refused move shows in the banner, not in the folder notice of the dialog opened since', async () => {
    const refusal = 'No save files found. Choose the folder containing your existing game saves.';
    const reply = await sendThenMoveOn(FORMS[2]);
    await act(async () => reply.reject(refusal));
    await settle();
    expect(within(dialogNamed(ADD_TITLE)).getByRole('status').textContent).toBe('Choose an existing save folder.');
    expect(document.querySelector('.modal-error').textContent).toBe(refusal);
  });
});

describe('a detection that ends after its dialog was closed', () => {
  const candidate = { name: 'Elden Ring', steamAppId: '1245620', path: '/found/er', installPath: null, source: 'saveFolder' };
  test.each([
    ['of the add-game dialog', () => click(screen.getByRole('button', { name: 'Add game' })), /Detect installed games/],
    ['of the save-folder dialog', async () => {
      await click(within(screen.getByRole('navigation', { name: 'Monitored games' })).getByRole('button', { name: 'Elden Ring' }));
      await click(screen.getByRole('button', { name: 'Change save folder' }));
    }, 'Detect save folder'],
  ])('%s fills nothing of the add-game dialog opened since', async (_, open, detect) => {
    const reply = deferred();
    bridge.actions.discover = () => reply.promise;
    render(<App />);
    await settle();
    await open();
    await click(screen.getByRole('button', { name: detect }));
    await closeByEscape();
    await startAddingGame();
    await act(async () => reply.resolve([candidate]));
    await settle();
    const add = dialogNamed(ADD_TITLE);
    expect(add.querySelector('.discovered-list')).toBeNull();
    expect(within(add).getByPlaceholderText('Choose the folder containing your saves').value).toBe('');
    expect(within(add).getByRole('status').textContent).toBe('Choose an existing save folder.');
  });
});
