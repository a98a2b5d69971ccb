// After a change of a big library (40 snapshots of 10,000 files), the page
// walks only what changed: the bridge hands the records of unchanged
// snapshots again, and laying the reply and summing the games skip them.
import { describe, expect, test } from 'vitest';
import { bigLibrary, bigSnapshot, freeze, nextReply } from '../test/bigLibrary.js';
import { gameSummaries, uniqueSize } from './derive.js';
import { libraryLayer } from './share.js';

const noWait = { stepMs: 1e9 };

// A record that notes in `reads` the id of each snapshot whose file list
// is read.
function watched(reads) {
  return (snapshot) =>
    new Proxy(freeze(snapshot), {
      get(target, key) {
        if (key === 'files') reads.add(target.id);
        return target[key];
      },
    });
}

describe('laying a changed library over the one shown', () => {
  test('walks only the changed and new snapshots, also when a changed one comes back unchanged', async () => {
    const reads = new Set();
    const lay = libraryLayer(noWait);
    const first = bigLibrary({ snapshots: 40, files: 10000, record: watched(reads) });
    const shown = await lay(null, first);
    expect(shown).toBe(first);

    // A favourite ticked on the sixth snapshot, and a new snapshot.
    const favourite = first.snapshots[5];
    const second = nextReply(first, {
      replace: (s) => (s.id === favourite.id ? { ...s, favorite: true } : undefined),
      added: [bigSnapshot(41, { files: 10000 })],
      record: watched(reads),
    });
    reads.clear();
    const laid = await lay(shown, second);
    expect([...reads]).toEqual([favourite.id]);
    expect(laid.snapshots).toHaveLength(41);
    laid.snapshots.slice(1).forEach((snapshot, i) => {
      if (i !== 5) expect(snapshot).toBe(first.snapshots[i]);
    });
    expect(laid.snapshots[6].favorite).toBe(true);
    expect(laid.snapshots[6].files).toBe(favourite.files);
    expect(laid.snapshots[0]).toBe(second.snapshots[0]);

    // The next change: the bridge hands the favourite's record of the last
    // reply again, which the page had laid as a record of its own.
    const protectedOne = first.snapshots[10];
    const third = nextReply(second, {
      replace: (s) => (s.id === protectedOne.id ? { ...s, protected: true } : undefined),
    });
    reads.clear();
    const again = await lay(laid, third);
    expect([...reads]).toEqual([protectedOne.id]);
    expect(again.snapshots[6]).toBe(laid.snapshots[6]);
    expect(again.snapshots[11].protected).toBe(true);
    expect(again.snapshots[11].files).toBe(protectedOne.files);
    expect(await lay(again, third)).toBe(again);
  });
});

describe('game summaries after a change', () => {
  test('only a game whose files changed is summed again', async () => {
    const reads = new Set();
    const lay = libraryLayer(noWait);
    // The game ids whose file lists are gone through.
    const counted = (snapshot) => {
      const files = snapshot.files;
      files[Symbol.iterator] = function iterate() {
        reads.add(snapshot.gameId);
        return Array.prototype[Symbol.iterator].call(this);
      };
      return snapshot;
    };
    const first = bigLibrary({ games: 4, snapshots: 40, files: 10000, record: counted });
    const before = gameSummaries(first.snapshots);
    expect([...reads].sort()).toEqual(['game-0', 'game-1', 'game-2', 'game-3']);

    // A favourite ticked in game-1: its files are the ones summed before.
    const favourite = first.snapshots.find((s) => s.gameId === 'game-1');
    const second = await lay(first, nextReply(first, {
      replace: (s) => (s.id === favourite.id ? { ...s, favorite: true } : undefined),
    }));
    reads.clear();
    const after = gameSummaries(second.snapshots);
    expect([...reads]).toEqual([]);
    for (const game of ['game-0', 'game-2', 'game-3']) expect(after.get(game)).toBe(before.get(game));
    expect(after.get('game-1')).not.toBe(before.get('game-1'));
    expect(after.get('game-1').uniqueSize).toBe(before.get('game-1').uniqueSize);
    expect(after.get('game-1').snapshots.find((s) => s.id === favourite.id).favorite).toBe(true);

    // A new snapshot of game-2: only game-2 is summed again.
    const third = await lay(second, nextReply(second, { added: [counted(bigSnapshot(42, { games: 4, files: 10000 }))] }));
    reads.clear();
    const latest = gameSummaries(third.snapshots);
    expect([...reads]).toEqual(['game-2']);
    expect(latest.get('game-2').uniqueSize).toBeGreaterThan(after.get('game-2').uniqueSize);
    expect(latest.get('game-2').uniqueSize).toBe(uniqueSize(latest.get('game-2').snapshots));
    for (const game of ['game-0', 'game-1', 'game-3']) expect(latest.get(game)).toBe(after.get(game));

    // The oldest snapshot of game-2 pruned: game-2 is summed again whole.
    const oldest = third.snapshots.findLast((s) => s.gameId === 'game-2');
    const pruned = await lay(third, freeze({ ...third, snapshots: third.snapshots.filter((s) => s !== oldest) }));
    reads.clear();
    const fewer = gameSummaries(pruned.snapshots);
    expect([...reads]).toEqual(['game-2']);
    expect(fewer.get('game-2').snapshots).toHaveLength(latest.get('game-2').snapshots.length - 1);
    expect(fewer.get('game-2').uniqueSize).toBe(uniqueSize(fewer.get('game-2').snapshots));
    expect(fewer.get('game-2').uniqueSize).toBeLessThan(latest.get('game-2').uniqueSize);
  });
});
