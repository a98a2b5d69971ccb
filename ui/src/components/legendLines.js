// A long wrapping row of entries (the storage legend: a flex container that
// wraps its entries onto lines) drawn by lines: the entries' widths are
// measured once, the lines packed as the container packs them, and only the
// lines near the window are drawn. The lines above and below stand in as
// room of their height, so the page keeps its height and scroll bar, and
// every entry, scrolled into sight, stands where the whole row puts it.
import { useCallback, useLayoutEffect, useReducer, useRef, useState } from 'react';
import { flushSync } from 'react-dom';
import { FIRST_VIEW_PX, rowOffsets, rowsInView } from './Windowed.jsx';

// Lines drawn beyond each edge of the window.
const OVERSCAN = 2;
// The room an entry is taken to need before the lines are known: some ten
// entries to a line 25 px apart from the next.
const GUESS_PX_PER_ENTRY = 2.5;
// Plain names measured in the page to check the canvas against it.
const SAMPLES = 8;

// The lines of entries `widths` px wide (each with its margins) in a
// wrapping row `available` px wide whose entries stand `gap` px apart, as a
// flex container packs them: each line takes the entries that follow while
// they fit, and its first entry even when that one alone is wider than the
// line. The index of each line's first entry, in order.
export function packLines(widths, available, gap) {
  const starts = [];
  let used = 0;
  for (let index = 0; index < widths.length; index += 1) {
    if (starts.length === 0 || used + gap + widths[index] > available) {
      starts.push(index);
      used = widths[index];
    } else {
      used += gap + widths[index];
    }
  }
  return starts;
}

// The height of each line (that of its tallest entry), for lines starting
// at `starts` over entries of `heights`.
export function lineHeights(starts, heights) {
  return starts.map((start, line) => {
    const end = line + 1 < starts.length ? starts[line + 1] : heights.length;
    let tallest = 0;
    for (let index = start; index < end; index += 1) tallest = Math.max(tallest, heights[index]);
    return tallest;
  });
}

// Names of ASCII and Latin-1 characters with single spaces between words:
// the interface's font draws every character of them, so such an entry is
// one line of that font, as wide as a canvas measures the name. Other names
// may take characters from another font (whose line can be taller) or hold
// spaces that the page collapses; they are measured in the page.
const PLAIN = /^[!-~\u00a0-\u00ac\u00ae-\u00ff]+(?: [!-~\u00a0-\u00ac\u00ae-\u00ff]+)*$/;
export const isPlainName = (name) => PLAIN.test(name);

// A width as the page lays it out: text widths are rounded up to its unit
// of 1/64 px.
const laidOut = (width) => Math.ceil(width * 64) / 64;

// The space inside `element` for its lines.
function innerWidth(element, style) {
  const edges = ['paddingLeft', 'paddingRight', 'borderLeftWidth', 'borderRightWidth'];
  return edges.reduce((width, edge) => width - (parseFloat(style[edge]) || 0), element.getBoundingClientRect().width);
}

// An entry as the page draws it: its colour mark, then its name.
function entryElement(name) {
  const entry = document.createElement('span');
  entry.append(document.createElement('i'), name);
  return entry;
}

// Width and height of the entries of `names` at `indexes`, each laid out on
// its own in a hidden copy of the row `available` px wide (an entry wider
// than that breaks onto several lines, as it does in the row).
function measureInPage(row, names, indexes, available) {
  const box = document.createElement('div');
  box.className = row.className;
  box.setAttribute('aria-hidden', 'true');
  box.style.cssText =
    `position:absolute;left:0;top:0;visibility:hidden;pointer-events:none;contain:layout style;margin:0;padding:0;border:0;` +
    `width:${available}px;flex-direction:column;align-items:flex-start`;
  const entries = indexes.map((index) => box.appendChild(entryElement(names[index])));
  row.parentElement.append(box);
  const sizes = entries.map((entry) => {
    const { width, height } = entry.getBoundingClientRect();
    return { width, height };
  });
  box.remove();
  return sizes;
}

// The laid-out widths of plain names measured by a canvas in the font
// `font`, kept across drawings of the row (the view opened again, a library
// reload, another width) and forgotten when the font changes, the page's
// fonts load or the page disagrees with them.
const textWidths = { font: '', widths: new Map() };
const KEPT_WIDTHS = 20000;
function forgetTextWidths() {
  textWidths.font = '';
  textWidths.widths.clear();
}

// The width and height of every entry of `names` in `row` (a drawn row, its
// entries left out): plain names by a canvas, checked against a few of them
// laid out in the page; the others, and plain names too wide for one line,
// laid out in the page. Every entry is laid out in the page when the canvas
// disagrees with it.
function measureEntries(row, names, available, style) {
  const count = names.length;
  const widths = new Float64Array(count);
  const heights = new Float64Array(count);
  const font = `${style.fontStyle} ${style.fontWeight} ${style.fontSize} ${style.fontFamily}`;
  if (textWidths.font !== font) {
    forgetTextWidths();
    textWidths.font = font;
  }
  let context;
  const textWidth = (name) => {
    let width = textWidths.widths.get(name);
    if (width === undefined) {
      if (context === undefined) {
        context = document.createElement('canvas').getContext('2d');
        if (context) context.font = font;
      }
      if (!context) return undefined;
      width = laidOut(context.measureText(name).width);
      if (textWidths.widths.size >= KEPT_WIDTHS) textWidths.widths.clear();
      textWidths.widths.set(name, width);
    }
    return width;
  };
  const inPage = [];
  const samples = [];
  const byCanvas = new Uint8Array(count);
  for (let index = 0; index < count; index += 1) {
    const name = names[index];
    const width = isPlainName(name) ? textWidth(name) : undefined;
    if (width === undefined) {
      inPage.push(index);
      continue;
    }
    widths[index] = width;
    byCanvas[index] = 1;
    if (samples.length < SAMPLES && width < available / 2) samples.push(index);
  }
  const sizes = measureInPage(row, names, [...samples, ...inPage], available);
  // The mark and the gap before the name, and the height of a plain entry.
  const extra = samples.length > 0 ? sizes[0].width - widths[samples[0]] : 0;
  const plainHeight = samples.length > 0 ? sizes[0].height : 0;
  const agrees = samples.length > 0 && samples.every((index, n) =>
    sizes[n].width - widths[index] === extra && sizes[n].height === plainHeight);
  const take = (indexes, taken) => indexes.forEach((index, n) => {
    widths[index] = taken[n].width;
    heights[index] = taken[n].height;
  });
  if (!agrees) {
    forgetTextWidths();
    const every = Array.from({ length: count }, (_, index) => index);
    take(every, measureInPage(row, names, every, available));
    return { widths, heights };
  }
  const wide = [];
  for (let index = 0; index < count; index += 1) {
    if (!byCanvas[index]) continue;
    widths[index] += extra;
    heights[index] = plainHeight;
    // A plain name too wide for one line breaks: its height is the page's.
    if (widths[index] > available) wide.push(index);
  }
  take(inPage, sizes.slice(samples.length));
  if (wide.length > 0) take(wide, measureInPage(row, names, wide, available));
  return { widths, heights };
}

// The lines of `names` in `row` as it is laid out now: { names, available,
// starts, offsets (each line's top, the row's gap below it included),
// gap }, or { names, whole: true } when the row is not laid out (nothing is
// then known of its lines: it is drawn whole).
export function measureLines(row, names) {
  const style = getComputedStyle(row);
  const available = innerWidth(row, style);
  if (!(available > 0) || !row.parentElement) return { names, whole: true };
  const { widths, heights } = measureEntries(row, names, available, style);
  const starts = packLines(widths, available, parseFloat(style.columnGap) || 0);
  const gap = parseFloat(style.rowGap) || 0;
  const offsets = rowOffsets(lineHeights(starts, heights).map((height) => height + gap));
  return { names, available, starts, offsets, gap };
}

// What to draw of `lines` (from measureLines) when the row's top edge is
// `top` px above the window's top (negative while below it) and the window
// `height` px high: the entries from `first` up to `end` (excluded), the
// lines in sight with a few beyond each edge, and the room of the lines
// above them (`before`) and below them (`after`), each less the row's gap
// beside the drawn lines.
export function linesInView(lines, top, height) {
  const count = lines.starts.length;
  if (count === 0) return { first: 0, end: 0, before: 0, after: 0 };
  const { first, last } = rowsInView(lines.offsets, top, top + height, OVERSCAN);
  const end = last + 1 < count ? lines.starts[last + 1] : lines.names.length;
  const room = (from, to) => lines.offsets[to] - lines.offsets[from];
  return {
    first: lines.starts[first],
    end,
    before: first > 0 ? room(0, first) - lines.gap : 0,
    after: last + 1 < count ? room(last + 1, count) - lines.gap : 0,
  };
}

const sameNames = (a, b) => a === b || (a.length === b.length && a.every((name, index) => name === b[index]));

// For a wrapping row of entries named `names` (in order) that scrolls with
// the page: which entries to draw and the room to leave above and below
// them. `ref` goes on the row; the entries from `first` up to `end`
// (excluded) are drawn in it, each with its place for screen readers while
// `windowed`, between a stand-in of `before` px and one of `after` px, each
// a line of its own. The lines are packed again when the names, the row's
// width or the page's fonts change; rows of at most `windowFrom` entries are
// drawn whole.
export function useLegendLines(names, { windowFrom = 100 } = {}) {
  const ref = useRef(null);
  const windowed = names.length > windowFrom;
  const [lines, setLines] = useState(null);
  const [view, setView] = useState({ top: 0, height: 0 });
  // Counts the page's font loads: lines packed before one are packed again.
  const [fonts, fontsLoaded] = useReducer((n) => n + 1, 0);
  const [, redraw] = useReducer((n) => n + 1, 0);
  // Lines of these names, packed maybe for another width or before a font
  // came: drawn until the layout effect below has packed them again.
  const usable = lines !== null && sameNames(lines.names, names);
  const latest = useRef(null);
  latest.current = usable ? lines : null;

  const where = () => {
    const row = ref.current;
    return { top: -row.getBoundingClientRect().top, height: window.innerHeight || FIRST_VIEW_PX };
  };
  const follow = useCallback(() => {
    if (!ref.current) return;
    const { top, height } = where();
    setView((old) => (Math.abs(old.top - top) < 0.5 && old.height === height ? old : { top, height }));
  }, []);
  // Whether lines were packed for a row `width` px wide (lines drawn whole,
  // for a row that was not laid out, stand for no width).
  const packedFor = (width, packed) => packed !== null && (packed.whole ? !(width > 0) : width === packed.available);

  useLayoutEffect(() => {
    if (!windowed || !ref.current) return;
    const row = ref.current;
    const width = innerWidth(row, getComputedStyle(row));
    if (!usable || lines.fonts !== fonts || !packedFor(width, lines)) {
      // Drawn again at once, before the page is painted.
      setLines({ ...measureLines(row, names), fonts });
      setView(where());
    } else {
      follow();
    }
  });

  useLayoutEffect(() => {
    if (!windowed) return undefined;
    const row = ref.current;
    // Drawn before the browser paints what the scrolling shows.
    const onScroll = () => flushSync(follow);
    // A new width packs the lines again (the layout effect above does it);
    // a new height of the window draws other lines.
    const onResize = () => {
      if (packedFor(innerWidth(row, getComputedStyle(row)), latest.current)) follow();
      else flushSync(redraw);
    };
    window.addEventListener('scroll', onScroll, { passive: true });
    window.addEventListener('resize', onResize);
    const observer = typeof ResizeObserver === 'undefined' ? null : new ResizeObserver(onResize);
    observer?.observe(row);
    const onFonts = () => {
      forgetTextWidths();
      fontsLoaded();
    };
    document.fonts?.addEventListener('loadingdone', onFonts);
    return () => {
      window.removeEventListener('scroll', onScroll);
      window.removeEventListener('resize', onResize);
      observer?.disconnect();
      document.fonts?.removeEventListener('loadingdone', onFonts);
    };
  }, [windowed, follow]);

  if (!windowed || (usable && lines.whole)) {
    return { ref, windowed: false, first: 0, end: names.length, before: 0, after: 0 };
  }
  // Until its lines are known (at once, before it is painted) the row holds
  // only room of about its height, so that the page, as tall as it will be,
  // shows its scroll bar already when the row's width is read.
  if (!usable) return { ref, windowed, first: 0, end: 0, before: 0, after: names.length * GUESS_PX_PER_ENTRY };
  return { ref, windowed, ...linesInView(lines, view.top, view.height) };
}
