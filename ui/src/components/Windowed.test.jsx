import { fireEvent, render } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { drawPieces, gridWindow, lessRoom, listWindow, rowOffsets, rowsInView, WindowedList } from './Windowed.jsx';

describe('rowsInView', () => {
  const even = rowOffsets(new Array(100).fill(24));
  it.each([
    ['the top of the list', even, 0, 240, 0, [0, 9]],
    ['a span inside the list', even, 480, 720, 0, [20, 29]],
    ['a span cutting rows', even, 490, 730, 0, [20, 30]],
    ['with overscan', even, 480, 720, 6, [14, 35]],
    ['overscan stops at the ends', even, 0, 240, 6, [0, 15]],
    ['the end of the list', even, 2160, 2400, 6, [84, 99]],
    ['scrolled past the end', even, 5000, 5240, 0, [99, 99]],
    ['rows of other heights', rowOffsets([10, 100, 10, 10, 10]), 50, 125, 0, [1, 3]],
    ['no rows', rowOffsets([]), 0, 240, 6, [0, -1]],
  ])('%s', (_, offsets, top, bottom, overscan, [first, last]) => {
    expect(rowsInView(offsets, top, bottom, overscan)).toEqual({ first, last });
  });
});

describe('WindowedList', () => {
  // jsdom lays nothing out: the list is given a height of 240 px.
  beforeEach(() => {
    Object.defineProperty(HTMLElement.prototype, 'clientHeight', {
      configurable: true,
      get() {
        return this.classList.contains('file-list') ? 240 : 0;
      },
    });
  });
  afterEach(() => {
    delete HTMLElement.prototype.clientHeight;
  });

  const files = (count) => Array.from({ length: count }, (_, k) => ({ path: `slot/region-${k}.sav` }));
  const row = (file, index) => (
    <div key={file.path} data-row={index}>
      {file.path}
    </div>
  );
  const drawn = (list) => [...list.querySelectorAll('[data-row]')].map((el) => Number(el.dataset.row));
  const spacers = (list) => [...list.querySelectorAll('[aria-hidden="true"]')].map((el) => parseFloat(el.style.height));

  it('draws the rows in sight of a long list, with room for the others, and follows the scrolling', () => {
    const { container } = render(
      <WindowedList className="file-list" aria-label="Files" items={files(10000)} rowHeight={24} renderRow={row} />,
    );
    const list = container.querySelector('.file-list');
    expect(list.tabIndex).toBe(0);
    expect(list.getAttribute('aria-label')).toBe('Files');
    // 240 px show rows 0 to 9; six more are drawn below.
    expect(drawn(list)).toEqual(Array.from({ length: 16 }, (_, k) => k));
    expect(spacers(list)).toEqual([(10000 - 16) * 24]);

    list.scrollTop = 24 * 5000;
    fireEvent.scroll(list);
    expect(drawn(list)).toEqual(Array.from({ length: 22 }, (_, k) => 4994 + k));
    expect(list.textContent).toContain('slot/region-5000.sav');
    expect(spacers(list)).toEqual([4994 * 24, (10000 - 5016) * 24]);

    list.scrollTop = 24 * 10000 - 240;
    fireEvent.scroll(list);
    expect(drawn(list).at(-1)).toBe(9999);
    expect(spacers(list)).toHaveLength(1);
  });

  it('draws a short list whole, in order', () => {
    const { container } = render(<WindowedList className="file-list" items={files(100)} rowHeight={24} renderRow={row} />);
    const list = container.querySelector('.file-list');
    expect(drawn(list)).toEqual(Array.from({ length: 100 }, (_, k) => k));
    expect(spacers(list)).toEqual([]);
  });

  it('can be a navigation list that does not take the focus itself', () => {
    const { container } = render(
      <WindowedList as="nav" className="game-nav" focusable={false} items={files(3)} rowHeight={32} renderRow={row} />,
    );
    const nav = container.querySelector('nav.game-nav');
    expect(nav.hasAttribute('tabindex')).toBe(false);
    expect(drawn(nav)).toEqual([0, 1, 2]);
  });
});

// The pieces of a window of one run of `count` items: the room above, the
// items from `first` to `last`, the room below (no room of 0 px).
const oneRun = (count) => (first, last, before, after) => [
  ...(before > 0 ? [{ room: before, next: first }] : []),
  { first, last },
  ...(after > 0 ? [{ room: after, next: count }] : []),
];

describe('listWindow', () => {
  // 600 rows of 68 px, every tenth 126 px (a day's first row, with headers).
  const history = rowOffsets(Array.from({ length: 600 }, (_, k) => (k % 10 === 0 ? 126 : 68)));
  const even = rowOffsets(new Array(600).fill(68));
  const end = even[600];
  const run = oneRun(600);
  it.each([
    // case, offsets, list top above the window, window height, focused row, pieces
    ['the list at the window top', even, 0, 900, null, run(0, 19, 0, end - 20 * 68)],
    ['the list 400 px down the window', even, -400, 900, null, run(0, 13, 0, end - 14 * 68)],
    ['the list below the window', even, -1200, 900, null, run(0, 6, 0, end - 7 * 68)],
    ['scrolled into the middle', even, 20000, 900, null, run(288, 313, 288 * 68, end - 314 * 68)],
    ['scrolled to the end', even, end - 900, 900, null, run(580, 599, 580 * 68, 0)],
    ['a focused row near the window', even, 20000, 900, 330, run(288, 336, 288 * 68, end - 337 * 68)],
    [
      'a focused row far above the window stays drawn',
      even, 20000, 900, 5,
      [{ first: 0, last: 11 }, { room: (288 - 12) * 68, next: 288 }, { first: 288, last: 313 }, { room: end - 314 * 68, next: 600 }],
    ],
    [
      'a focused row far below the window stays drawn',
      even, 0, 900, 500,
      [{ first: 0, last: 19 }, { room: (494 - 20) * 68, next: 494 }, { first: 494, last: 506 }, { room: end - 507 * 68, next: 600 }],
    ],
    ['a focused row just past the drawn rows joins them', even, 20000, 900, 320, run(288, 326, 288 * 68, end - 327 * 68)],
    ['rows of other heights', history, 1000, 900, null, run(7, 31, history[7], history[600] - history[32])],
    ['no window height yet: the first rows', even, 0, 0, null, run(0, 6, 0, end - 7 * 68)],
    ['no rows', rowOffsets([]), 0, 900, null, []],
  ])('%s', (_, offsets, top, height, focused, pieces) => {
    expect(listWindow(offsets, top, height, focused)).toEqual({ pieces });
  });
});

describe('gridWindow', () => {
  const run = oneRun(500);
  it.each([
    // case, grid, pieces
    ['500 cards in 3 columns at the window top', { count: 500, columns: 3, pitch: 300, top: 0, height: 900 }, run(0, 17, 0, (167 - 6) * 300)],
    ['the grid 420 px down the window', { count: 500, columns: 3, pitch: 300, top: -420, height: 900 }, run(0, 11, 0, (167 - 4) * 300)],
    ['the grid below the window', { count: 500, columns: 3, pitch: 300, top: -2000, height: 900 }, run(0, 2, 0, 166 * 300)],
    ['scrolled into the middle', { count: 500, columns: 3, pitch: 300, top: 24000, height: 900 }, run(234, 257, 78 * 300, (167 - 86) * 300)],
    ['scrolled to the end, a last row of two', { count: 500, columns: 3, pitch: 300, top: 166 * 300 - 600, height: 900 }, run(486, 499, 162 * 300, 0)],
    ['a focused card two rows below the window', { count: 500, columns: 3, pitch: 300, top: 24000, height: 900, focused: 272 }, run(234, 278, 78 * 300, (167 - 93) * 300)],
    [
      'a focused card far away stays drawn with two rows around it',
      { count: 500, columns: 3, pitch: 300, top: 24000, height: 900, focused: 3 },
      [{ first: 0, last: 11 }, { room: (78 - 4) * 300, next: 234 }, { first: 234, last: 257 }, { room: (167 - 86) * 300, next: 500 }],
    ],
    ['one column (list view)', { count: 500, columns: 1, pitch: 120, top: 6000, height: 900 }, run(48, 59, 48 * 120, (500 - 60) * 120)],
    ['before the first measuring', { count: 500, columns: 3, pitch: 300, top: 0, height: 0 }, run(0, 8, 0, (167 - 3) * 300)],
  ])('%s', (_, grid, pieces) => {
    expect(gridWindow(grid)).toEqual({ pieces });
  });
});

describe('drawPieces', () => {
  // The keys of the children drawn for `pieces` of a list whose items are
  // known by `keys`.
  const keysOf = (pieces, keys) =>
    drawPieces(pieces, (index) => ({ key: keys[index] }), (room, key) => ({ key }), (index) => keys[index]);
  const ids = Array.from({ length: 600 }, (_, k) => `snap-${k}`);
  const even = rowOffsets(new Array(600).fill(68));

  it('keeps every child in its order among the others while the window passes a focused row', () => {
    // From the end of the list to its top, past the focused row 300: a
    // child found in two drawings stands in the same order in both, so that
    // no drawn item is moved in the page (which would take its focus).
    let before = null;
    for (let top = even[600] - 900; top >= 0; top -= 450) {
      const drawn = keysOf(listWindow(even, top, 900, 300).pieces, ids).map((child) => child.key);
      expect(new Set(drawn).size).toBe(drawn.length);
      if (before) {
        const common = drawn.filter((key) => before.includes(key));
        expect(common).toEqual(before.filter((key) => drawn.includes(key)));
      }
      before = drawn;
    }
  });

  it('keys a stand-in by the item after it, or as the last', () => {
    const pieces = [{ room: 136, next: 2 }, { first: 2, last: 3 }, { room: 68, next: 4 }, { first: 4, last: 4 }, { room: 68, next: 6 }];
    expect(keysOf(pieces, ['a', 'b', 'c', 'd', 'e', 'f']).map((child) => child.key)).toEqual([
      'room-before-c', 'c', 'd', 'room-before-e', 'e', 'room-before-end',
    ]);
  });
});

describe('lessRoom', () => {
  const pieces = [{ room: 1000, next: 10 }, { first: 10, last: 30 }, { room: 500, next: 600 }];
  it.each([
    // case, pieces, slack, pieces after, taken from above
    ['nothing to take', pieces, 0, pieces, 0],
    ['from the room below', pieces, 120, [pieces[0], pieces[1], { room: 380, next: 600 }], 0],
    ['given to the room below', pieces, -40, [pieces[0], pieces[1], { room: 540, next: 600 }], 0],
    ['more than the room below has: the rest from above', pieces, 620, [{ room: 880, next: 10 }, pieces[1], { room: 0, next: 600 }], 120],
    [
      'at the end of the list, from above',
      [{ room: 1000, next: 10 }, { first: 10, last: 599 }], 90,
      [{ room: 910, next: 10 }, { first: 10, last: 599 }], 90,
    ],
    ['at the top of the list, from below only', [{ first: 0, last: 20 }, { room: 50, next: 600 }], 80, [{ first: 0, last: 20 }, { room: 0, next: 600 }], 0],
    ['a list drawn whole', [{ first: 0, last: 20 }], 80, [{ first: 0, last: 20 }], 0],
  ])('%s', (_, given, slack, after, above) => {
    expect(lessRoom(given, slack)).toEqual({ pieces: after, above });
  });
});
