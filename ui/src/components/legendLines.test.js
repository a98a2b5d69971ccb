import { describe, expect, it } from 'vitest';
import { rowOffsets } from './Windowed.jsx';
import { isPlainName, lineHeights, linesInView, packLines } from './legendLines.js';

describe('packLines', () => {
  // Widths in px, as the page lays them out (multiples of 1/64 px).
  it.each([
    ['no entries', [], 100, 18, []],
    ['one entry', [40], 100, 18, [0]],
    ['entries and gaps that fill the line exactly stay on it', [41, 41], 100, 18, [0]],
    ['1/64 px over the line starts the next', [41, 41 + 1 / 64], 100, 18, [0, 1]],
    ['the gap counts between entries only', [30, 30, 30, 30], 100, 5, [0, 3]],
    ['an entry wider than the line stands alone on its own', [20, 150, 20, 20], 100, 18, [0, 1, 2]],
    ['a first entry wider than the line', [150, 20], 100, 18, [0, 1]],
    ['two wide entries one after the other', [150, 120, 10], 100, 18, [0, 1, 2]],
    ['an entry exactly as wide as the line', [10, 100, 10], 100, 18, [0, 1, 2]],
    ['many lines of even entries', new Array(10).fill(25), 100, 10, [0, 3, 6, 9]],
    ['entries of other widths, short ones filling the lines’ ends', [60, 30, 10, 50, 45, 1, 90], 100, 0, [0, 3, 6]],
  ])('%s', (_, widths, available, gap, starts) => {
    expect(packLines(widths, available, gap)).toEqual(starts);
  });
});

describe('lineHeights', () => {
  it.each([
    ['no lines', [], [], []],
    ['the tallest entry of each line', [0, 2, 3], [13, 15, 13, 40, 13], [15, 13, 40]],
    ['one line', [0], [13, 13, 13], [13]],
  ])('%s', (_, starts, heights, expected) => {
    expect(lineHeights(starts, heights)).toEqual(expected);
  });
});

describe('isPlainName', () => {
  it.each([
    ['AC/DC Live', true],
    ['Baldur\'s Gate 3', true],
    ['Pokémon Mystery Dungeon', true],
    ['S.T.A.L.K.E.R.: Shadow of Chernobyl', true],
    ['Warhammer 40,000: Rogue Trader', true],
    // Characters the interface's font may lack, or that another font draws.
    ['原神', false],
    ['ゼルダの伝説 ブレス オブ ザ ワイルド', false],
    ['Τα Χρονικά', false],
    ['★ Star Ocean ★', false],
    ['Baldur’s Gate 3', false],
    // Spaces that the page collapses or that break differently.
    ['Doom  Eternal', false],
    [' Hades', false],
    ['Hades ', false],
    ['Tab\tName', false],
    ['soft\u00adhyphen', false],
    ['', false],
  ])('%j: %s', (name, plain) => {
    expect(isPlainName(name)).toBe(plain);
  });
});

describe('linesInView', () => {
  // 40 lines of 13 px with 8 px between them (21 px apart), 10 entries each,
  // the last with 5.
  const starts = Array.from({ length: 40 }, (_, line) => line * 10);
  const lines = {
    names: new Array(395).fill('Hades'),
    starts,
    offsets: rowOffsets(new Array(40).fill(21)),
    gap: 8,
  };
  it.each([
    // The legend below the window's top: its first lines, two more beyond.
    ['the legend’s top in the window', -300, 600, { first: 0, end: 170, before: 0, after: 23 * 21 - 8 }],
    ['the legend wholly below the window', -1000, 600, { first: 0, end: 30, before: 0, after: 37 * 21 - 8 }],
    ['inside the legend', 210, 105, { first: 80, end: 170, before: 8 * 21 - 8, after: 23 * 21 - 8 }],
    ['the legend’s end in the window', 700, 600, { first: 310, end: 395, before: 31 * 21 - 8, after: 0 }],
    ['the legend above the window', 5000, 600, { first: 370, end: 395, before: 37 * 21 - 8, after: 0 }],
  ])('%s', (_, top, height, expected) => {
    expect(linesInView(lines, top, height)).toEqual(expected);
  });

  it('draws nothing of an empty legend', () => {
    expect(linesInView({ names: [], starts: [], offsets: rowOffsets([]), gap: 8 }, 0, 600)).toEqual({
      first: 0, end: 0, before: 0, after: 0,
    });
  });
});
