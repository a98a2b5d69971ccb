// A value put for an opening is read under that opening alone, and a put or
// a close for an opening no longer shown changes nothing.
import { act, renderHook } from '@testing-library/react';
import { describe, expect, test } from 'vitest';
import { useOpenings, useOwned } from './openings.js';

// The openings with one value (initial '') held for them, under `part` of
// the opening.
function mount(part = '') {
  return renderHook(
    ({ part: shownPart }) => {
      const openings = useOpenings();
      const [value, put] = useOwned(openings, '', shownPart);
      return { ...openings, value, put };
    },
    { initialProps: { part } },
  );
}

describe('openings', () => {
  test('every opening has a key of its own, naming its count and dialog', () => {
    const { result } = mount();
    const keys = [result.current.opening];
    for (const name of ['restore', null, 'restore', 'folder', 'compare', 'edit', 'about']) {
      let returned;
      act(() => {
        returned = result.current.setDialog(name);
      });
      expect(result.current.opening).toBe(returned);
      expect(result.current.dialogNow()).toBe(name);
      keys.push(returned);
    }
    expect(new Set(keys).size).toBe(keys.length);
    expect(keys).toEqual(['0:', '1:restore', '2:', '3:restore', '4:folder', '5:compare', '6:edit', '7:about']);
  });

  test('an opening keeps its key, and what was put for it, while what it shows changes', () => {
    const { result, rerender } = mount('game-1');
    act(() => result.current.setDialog('folder'));
    const owner = result.current.opening;
    act(() => result.current.put(owner, 'for game-1', 'game-1'));
    rerender({ part: '' });
    expect(result.current).toMatchObject({ opening: owner, value: '' });
    expect(result.current.owns(owner)).toBe(true);
    rerender({ part: 'game-1' });
    expect(result.current.value).toBe('for game-1');
    act(() => result.current.closeOpening(owner));
    expect(result.current.dialog).toBeNull();
  });

  test.each([
    ['the opening shown', (r) => r.opening, 'reply'],
    ['an opening closed since', (r) => {
      const owner = r.opening;
      r.setDialog(null);
      return owner;
    }, ''],
    ['an opening closed and opened again since', (r) => {
      const owner = r.opening;
      r.setDialog('restore');
      return owner;
    }, ''],
  ])('a value put for %s reads %j', (_, ownerOf, read) => {
    const { result } = mount();
    act(() => result.current.setDialog('restore'));
    let owner;
    act(() => {
      owner = ownerOf(result.current);
    });
    act(() => result.current.put(owner, 'reply'));
    expect(result.current.value).toBe(read);
  });

  test('a late put leaves the value of the opening shown as it was', () => {
    const { result } = mount();
    act(() => result.current.setDialog('restore'));
    const late = result.current.opening;
    act(() => result.current.setDialog('restore'));
    act(() => result.current.put(result.current.opening, 'its own'));
    act(() => result.current.put(late, 'late'));
    expect(result.current.value).toBe('its own');
  });

  test('a value put for an opening just set, before it is drawn, is its own', () => {
    const { result } = mount();
    act(() => {
      const opened = result.current.setDialog('compare');
      result.current.put(opened, 'changes');
    });
    expect(result.current).toMatchObject({ dialog: 'compare', value: 'changes' });
  });

  test('a value is read under the part it was put for, and one for another part is not filed', () => {
    const { result, rerender } = mount('/a');
    act(() => result.current.setDialog('add'));
    const owner = result.current.opening;
    act(() => result.current.put(owner, 'found in /a', '/a'));
    rerender({ part: '/ab' });
    expect(result.current.value).toBe('');
    act(() => result.current.put(owner, 'found in /ab', '/ab'));
    act(() => result.current.put(owner, 'late for /a', '/a'));
    expect(result.current.value).toBe('found in /ab');
  });

  test('closeOpening closes only the opening shown', () => {
    const { result } = mount();
    act(() => result.current.setDialog('checkpoint'));
    const checkpoint = result.current.opening;
    act(() => result.current.setDialog(null));
    act(() => result.current.setDialog('add'));
    act(() => result.current.closeOpening(checkpoint));
    expect(result.current.dialog).toBe('add');
    act(() => result.current.closeOpening(result.current.opening));
    expect(result.current.dialog).toBeNull();
  });
});
