import { describe, expect, test } from 'vitest';
import { libraryLayer, share, shareLibrary } from './share.js';

// A library as the backend sends it, parsed afresh each time.
function library({ snapshots = 3, files = 4, label = (n) => '' } = {}) {
  const text = JSON.stringify({
    games: [{ id: 'g1', name: 'Hades', path: '/saves/hades', watching: true, error: null }],
    snapshots: Array.from({ length: snapshots }, (_, n) => ({
      id: `s${snapshots - n}`,
      gameId: 'g1',
      label: label(snapshots - n),
      files: Array.from({ length: files }, (__, k) => ({ path: `slot${k}.sav`, hash: `h${k}`, size: 8192 * k })),
    })),
    settings: { storageLimitGb: 0, panicGameId: null },
    warnings: [],
  });
  return JSON.parse(text);
}

describe('share', () => {
  test('an equal reply gives back the library shown', () => {
    const shown = library({ snapshots: 20, files: 300 });
    expect(share(shown, library({ snapshots: 20, files: 300 }))).toBe(shown);
  });

  test('a changed reply keeps every unchanged record and file list as shown', () => {
    const shown = library();
    const fresh = library({ label: (n) => (n === 2 ? 'Before the boss' : '') });
    const next = share(shown, fresh);
    expect(next).toEqual(fresh);
    expect(next).not.toBe(shown);
    expect(next.snapshots[0]).toBe(shown.snapshots[0]);
    expect(next.snapshots[1]).not.toBe(shown.snapshots[1]);
    expect(next.snapshots[1].label).toBe('Before the boss');
    expect(next.snapshots[1].files).toBe(shown.snapshots[1].files);
    expect(next.snapshots[2]).toBe(shown.snapshots[2]);
    expect(next.games).toBe(shown.games);
    expect(next.settings).toBe(shown.settings);
  });

  test('a new snapshot in front: the others are shared, matched by id', () => {
    const shown = library({ snapshots: 3 });
    const fresh = library({ snapshots: 4 });
    const next = share(shown, fresh);
    expect(next).toEqual(fresh);
    expect(next.snapshots[0]).toBe(fresh.snapshots[0]);
    expect(next.snapshots.slice(1)).toEqual(shown.snapshots);
    next.snapshots.slice(1).forEach((snapshot, i) => expect(snapshot).toBe(shown.snapshots[i]));
  });

  // Each case: the shown value, the fresh value; the result must equal the
  // fresh value, and be the shown one exactly when the two are equal.
  test.each([
    ['same numbers', [1, 2, 3], [1, 2, 3], true],
    ['a number changed', [1, 2, 3], [1, 2, 4], false],
    ['an element dropped', [1, 2, 3], [1, 2], false],
    ['null for a record', { before: { size: 1 } }, { before: null }, false],
    ['a record for null', { before: null }, { before: { size: 1 } }, false],
    ['a key more', { a: 1 }, { a: 1, b: null }, false],
    ['a key less', { a: 1, b: null }, { a: 1 }, false],
    ['a key renamed', { a: 1, b: 2 }, { a: 1, c: 2 }, false],
    ['keys in another order', { a: 1, b: [true] }, { b: [true], a: 1 }, true],
    ['text and number', { size: '1' }, { size: 1 }, false],
    ['array and object', { files: [] }, { files: {} }, false],
    ['records swapped by id', [{ id: 'a' }, { id: 'b' }], [{ id: 'b' }, { id: 'a' }], false],
    ['duplicate ids match by position', [{ id: 'a', n: 1 }, { id: 'a', n: 2 }], [{ id: 'a', n: 1 }, { id: 'a', n: 2 }], true],
    ['a "__proto__" key', JSON.parse('{"__proto__":{"x":1}}'), JSON.parse('{"__proto__":{"x":2}}'), false],
    ['null', null, null, true],
    ['a first library', null, { games: [] }, false],
  ])('%s', (_, shown, fresh, equal) => {
    const next = share(shown, fresh);
    expect(next).toEqual(fresh);
    expect(Object.keys(next ?? {}).sort()).toEqual(Object.keys(fresh ?? {}).sort());
    if (equal) expect(next).toBe(shown);
    else expect(next).not.toBe(shown);
  });

  test('the records swapped by id are the shown records', () => {
    const shown = [{ id: 'a' }, { id: 'b' }];
    const next = share(shown, [{ id: 'b' }, { id: 'a' }]);
    expect(next[0]).toBe(shown[1]);
    expect(next[1]).toBe(shown[0]);
  });

  test('a "__proto__" key stays a key and changes no prototype', () => {
    const next = share(JSON.parse('{"a":1,"__proto__":{"x":1}}'), JSON.parse('{"a":2,"__proto__":{"x":1}}'));
    expect(Object.getPrototypeOf(next)).toBe(Object.prototype);
    expect(Object.hasOwn(next, '__proto__')).toBe(true);
    expect(next.x).toBeUndefined();
  });
});

describe('shareLibrary', () => {
  test('in steps, with the same outcome as share', async () => {
    let pauses = 0;
    // A step of no time: a pause after every snapshot.
    const steps = { stepMs: -1, wait: async () => { pauses += 1; } };
    const shown = library({ snapshots: 5 });
    expect(await shareLibrary(shown, library({ snapshots: 5 }), steps)).toBe(shown);
    expect(pauses).toBe(4);

    const fresh = library({ snapshots: 6, label: (n) => (n === 3 ? 'Boss' : '') });
    const next = await shareLibrary(shown, fresh, steps);
    expect(next).toEqual(fresh);
    expect(Object.keys(next)).toEqual(Object.keys(fresh));
    expect(next.snapshots[0]).toBe(fresh.snapshots[0]);
    expect(next.snapshots[3]).not.toBe(shown.snapshots[2]);
    expect(next.snapshots[3].files).toBe(shown.snapshots[2].files);
    expect(next.snapshots[2]).toBe(shown.snapshots[1]);
    expect(next.games).toBe(shown.games);
  });

  test('the very library shown, as the bridge hands back an unchanged reply, at once', async () => {
    let pauses = 0;
    const steps = { stepMs: -1, wait: async () => { pauses += 1; } };
    const shown = Object.freeze(library({ snapshots: 5 }));
    expect(await shareLibrary(shown, shown, steps)).toBe(shown);
    expect(pauses).toBe(0);
  });

  test('the first library, and a reply that is no library, as share gives them', async () => {
    const fresh = library();
    expect(await shareLibrary(null, fresh)).toBe(fresh);
    expect(await shareLibrary(fresh, 'not a library')).toBe('not a library');
  });
});

describe('libraryLayer', () => {
  test('the value laid last, handed back again, is not walked again', async () => {
    let pauses = 0;
    const lay = libraryLayer({ stepMs: -1, wait: async () => { pauses += 1; } });
    const first = Object.freeze(library({ snapshots: 5 }));
    expect(await lay(null, first)).toBe(first);

    // A change: the library shown becomes a mix of the two.
    const changed = Object.freeze(library({ snapshots: 6 }));
    const shown = await lay(first, changed);
    expect(shown).not.toBe(changed);
    expect(shown.snapshots[1]).toBe(first.snapshots[0]);

    // The bridge hands the same value back while nothing changes.
    pauses = 0;
    expect(await lay(shown, changed)).toBe(shown);
    expect(await lay(shown, changed)).toBe(shown);
    expect(pauses).toBe(0);

    // An equal reply parsed afresh is walked, and found unchanged.
    expect(await lay(shown, library({ snapshots: 6 }))).toBe(shown);
    expect(pauses).toBe(5);
  });

  test('the value laid last, over another library shown, is laid over that one', async () => {
    const lay = libraryLayer({ stepMs: -1, wait: async () => {} });
    const fresh = library({ snapshots: 4 });
    await lay(library({ snapshots: 3 }), fresh);
    // Another reply was shown meanwhile.
    const shown = library({ snapshots: 4, label: (n) => (n === 2 ? 'Boss' : '') });
    const next = await lay(shown, fresh);
    expect(next).toEqual(fresh);
    expect(next.snapshots[0]).toBe(shown.snapshots[0]);
    expect(next.snapshots[2].label).toBe('');
  });
});
