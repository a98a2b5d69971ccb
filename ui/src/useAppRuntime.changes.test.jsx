// Actions that the backend carried out but whose reload failed, quick
// successive changes of one record, and the verification's running state.
import { act } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { installFakeBridge, sampleLibrary } from './test/fakeBridge.js';
import { call, deferred, mountRuntime, settle } from './test/runtime.js';

vi.hoisted(() => {
  globalThis.isDesktopShell = true;
});

const snapshot = {
  id: 's1', gameId: 'g1', createdAt: '2025-03-01T10:00:00+00:00', kind: 'manual', label: 'Old', notes: '',
  favorite: false, protected: false, files: [], size: 0, changed: 0, sourcePath: '/saves/er',
};

let bridge;
// The backend's copy of the snapshot and the settings, changed by the
// requests and read by every successful reload.
let stored;
beforeEach(() => {
  vi.useFakeTimers();
  stored = { snapshot: { ...snapshot }, settings: sampleLibrary().settings };
  bridge = installFakeBridge({
    actions: {
      library: () => sampleLibrary({ snapshots: [{ ...stored.snapshot }], settings: { ...stored.settings } }),
    },
  });
});
afterEach(() => vi.useRealTimers());

describe('performAction', () => {
  test.each([
    {
      name: 'carried out, reload failed: resolves with the reply, the banner shows the reload error, the toast shows',
      restore: () => ({ status: 'restored' }),
      failReload: true,
      outcome: { reply: { reply: { status: 'restored' }, reloadError: 'database is locked' } },
      error: 'database is locked',
      toast: 'Done.',
    },
    {
      name: 'carried out and reloaded',
      restore: () => ({ status: 'restored' }),
      failReload: false,
      outcome: { reply: { reply: { status: 'restored' }, reloadError: null } },
      error: '',
      toast: 'Done.',
    },
    {
      name: 'refused: rejects with the text in the banner, no toast',
      restore: () => {
        throw 'Close the game before restoring.';
      },
      failReload: false,
      outcome: { failure: 'Close the game before restoring.' },
      error: 'Close the game before restoring.',
      toast: '',
    },
  ])('$name', async ({ restore, failReload, outcome, error, toast }) => {
    const { result } = await mountRuntime();
    bridge.actions.restore = restore;
    if (failReload) {
      bridge.actions.library = () => {
        throw 'database is locked';
      };
    }
    expect(await call(() => result.current.performAction('restore', { id: 's1' }, 'Done.'))).toEqual(outcome);
    expect(result.current.error).toBe(error);
    expect(result.current.toast).toBe(toast);
    expect(result.current.busy).toBe(false);
  });
});

describe('quick successive changes of one record', () => {
  // Two changes built from the same shown record, the second sent while the
  // first is still on its way; `between` runs after the first was answered.
  async function twoPatches({ first = () => null, between = () => {} } = {}) {
    const { result } = await mountRuntime();
    const gate = deferred();
    bridge.actions.patchSnapshot = async (fields) => {
      await gate.promise;
      bridge.actions.patchSnapshot = (next) => {
        stored.snapshot = { ...next };
        return null;
      };
      first(fields);
      stored.snapshot = { ...fields };
      between();
      return null;
    };
    const shown = result.current.library.snapshots[0];
    act(() => {
      result.current.startAction('patchSnapshot', { ...shown, favorite: !shown.favorite });
      result.current.startAction('patchSnapshot', { ...shown, protected: !shown.protected });
    });
    await settle();
    // The second waits for the first.
    expect(bridge.sent('patchSnapshot')).toHaveLength(1);
    await act(async () => gate.resolve());
    await settle();
    return { result, sent: bridge.sent('patchSnapshot').map(({ action, ...fields }) => fields) };
  }

  test('the second keeps the first', async () => {
    const { result, sent } = await twoPatches();
    expect(sent).toEqual([
      { ...snapshot, favorite: true },
      { ...snapshot, favorite: true, protected: true },
    ]);
    expect(result.current.library.snapshots[0]).toMatchObject({ favorite: true, protected: true });
  });

  test('the second keeps the first also when the reload between them failed', async () => {
    const { sent } = await twoPatches({
      between: () => {
        const reload = bridge.actions.library;
        bridge.actions.library = () => {
          bridge.actions.library = reload;
          throw 'database is locked';
        };
      },
    });
    expect(sent[1]).toEqual({ ...snapshot, favorite: true, protected: true });
  });

  test('a refused first change is not carried by the second', async () => {
    const { sent, result } = await twoPatches({
      first: () => {
        throw 'Snapshot not found';
      },
    });
    expect(sent[1]).toEqual({ ...snapshot, protected: true });
    expect(result.current.library.snapshots[0]).toMatchObject({ favorite: false, protected: true });
  });

  test('a change made elsewhere and reloaded since is kept', async () => {
    const { result } = await mountRuntime();
    bridge.actions.patchSnapshot = (fields) => {
      stored.snapshot = { ...fields };
      return null;
    };
    const shown = result.current.library.snapshots[0];
    await call(() => result.current.runAction('patchSnapshot', { ...shown, favorite: true }));
    // Another window renamed it; the page reloads.
    stored.snapshot = { ...stored.snapshot, label: 'Renamed' };
    await call(() => result.current.reloadLibrary());
    await call(() => result.current.runAction('patchSnapshot', { ...result.current.library.snapshots[0], notes: 'n' }));
    expect(bridge.sent('patchSnapshot')[1]).toMatchObject({ label: 'Renamed', favorite: true, notes: 'n' });
  });

  test('a reply requested before a change was confirmed does not undo it for the next change', async () => {
    const { result } = await mountRuntime();
    bridge.actions.patchSnapshot = (fields) => {
      stored.snapshot = { ...fields };
      return null;
    };
    // Library replies read the backend when asked and arrive when let go.
    const gates = [];
    const read = bridge.actions.library;
    bridge.actions.library = async () => {
      const reply = read();
      const gate = deferred();
      gates.push(gate);
      await gate.promise;
      return reply;
    };
    const shown = result.current.library.snapshots[0];
    act(() => {
      result.current.reloadLibrary().catch(() => {});
    });
    await settle();
    act(() => result.current.startAction('patchSnapshot', { ...shown, favorite: true }));
    await settle();
    // The change is confirmed; the older reply, without it, lands first.
    expect(gates).toHaveLength(2);
    await act(async () => gates[0].resolve());
    await settle();
    expect(result.current.library.snapshots[0].favorite).toBe(false);
    act(() => result.current.startAction('patchSnapshot', { ...result.current.library.snapshots[0], protected: true }));
    await settle();
    expect(bridge.sent('patchSnapshot')[1]).toMatchObject({ favorite: true, protected: true });
    for (const gate of gates) gate.resolve();
    await settle();
    expect(result.current.library.snapshots[0]).toMatchObject({ favorite: true, protected: true });
  });

  test('two quick settings changes both arrive', async () => {
    const { result } = await mountRuntime();
    const gate = deferred();
    bridge.actions.saveSettings = async ({ settings }) => {
      if (bridge.sent('saveSettings').length === 1) await gate.promise;
      stored.settings = settings;
      return null;
    };
    act(() => {
      result.current.updateSettings({ notifications: true });
      result.current.updateSettings({ debounceMs: 5000 });
    });
    await settle();
    await act(async () => gate.resolve());
    await settle();
    const settings = bridge.sent('saveSettings').map((request) => request.settings);
    expect(settings).toEqual([
      { ...sampleLibrary().settings, notifications: true },
      { ...sampleLibrary().settings, notifications: true, debounceMs: 5000 },
    ]);
    expect(result.current.library.settings).toMatchObject({ notifications: true, debounceMs: 5000 });
  });
});

describe('verification state', () => {
  const report = { healthySnapshots: 1, missingBlobs: [], corruptBlobs: [], orphanedBlobs: [] };

  test('verifying holds exactly while the check runs', async () => {
    const { result } = await mountRuntime();
    const pending = deferred();
    bridge.actions.verify = () => pending.promise;
    act(() => {
      result.current.runVerification();
    });
    expect(result.current).toMatchObject({ dialog: 'verify', verifying: true, verification: null });
    await act(async () => pending.resolve(report));
    await settle();
    expect(result.current).toMatchObject({ verifying: false, verification: report, verificationError: '' });
  });

  test('a failure is kept for the dialog after the banner was dismissed', async () => {
    const { result } = await mountRuntime();
    bridge.actions.verify = () => {
      throw 'Cannot read blobs';
    };
    await call(() => result.current.runVerification());
    act(() => result.current.setError(''));
    expect(result.current).toMatchObject({ verifying: false, verification: null, verificationError: 'Cannot read blobs' });
  });

  test('a report whose reload failed still shows', async () => {
    const { result } = await mountRuntime();
    bridge.actions.verify = () => report;
    bridge.actions.library = () => {
      throw 'database is locked';
    };
    await call(() => result.current.runVerification());
    expect(result.current).toMatchObject({ verifying: false, verification: report, error: 'database is locked' });
  });

  test('only the latest of two checks fills the dialog', async () => {
    const { result } = await mountRuntime();
    const first = deferred();
    const second = deferred();
    const replies = [first, second];
    bridge.actions.verify = () => replies.shift().promise;
    act(() => {
      result.current.runVerification();
      result.current.runVerification();
    });
    await act(async () => second.resolve(report));
    await settle();
    expect(result.current).toMatchObject({ verifying: false, verification: report });
    await act(async () => first.reject('late failure'));
    await settle();
    expect(result.current).toMatchObject({ verifying: false, verification: report, verificationError: '' });
  });
});
