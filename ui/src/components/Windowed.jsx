// Long lists drawn only where they can be seen: a snapshot's files, a
// comparison's entries, the games, the snapshot history, the storage
// legend. The rows out of sight are stand-ins of their height, so the scroll
// bar, scrolling and the keyboard reach every row as before; a row scrolled
// into sight is drawn before it is painted.
import { useCallback, useLayoutEffect, useMemo, useRef, useState } from 'react';
import { flushSync } from 'react-dom';

// Rows drawn beyond each edge of the visible part, so that the row after the
// focused one is there for the Tab key and a quick scroll shows no gap.
const OVERSCAN = 6;
// A focused row this many rows or more out of sight is not kept drawn.
const FOCUS_REACH = 50;
// A list whose height is not known (nothing laid out) is taken to be this
// tall.
const FIRST_VIEW_PX = 900;

// Start offsets of the rows (and the total height at the end).
export function rowOffsets(heights) {
  const offsets = new Float64Array(heights.length + 1);
  for (let i = 0; i < heights.length; i += 1) offsets[i + 1] = offsets[i] + heights[i];
  return offsets;
}

// The rows from `first` to `last` (inclusive) that the span from `top` to
// `bottom` touches, widened by `overscan` rows on each side; { first: 0,
// last: -1 } for no rows.
export function rowsInView(offsets, top, bottom, overscan = OVERSCAN) {
  const count = offsets.length - 1;
  if (count <= 0) return { first: 0, last: -1 };
  // The last row starting at or above `top`.
  let lo = 0;
  let hi = count - 1;
  while (lo < hi) {
    const mid = (lo + hi + 1) >> 1;
    if (offsets[mid] <= top) lo = mid;
    else hi = mid - 1;
  }
  let last = lo;
  while (last < count - 1 && offsets[last + 1] < bottom) last += 1;
  return { first: Math.max(0, lo - overscan), last: Math.min(count - 1, last + overscan) };
}

// The index of the item that holds the focus (from its `attribute`), for
// drawing it and a few around it at once on the focus event: Tab then finds
// the next item before the list has scrolled to it.
function useFocusedItem(container, attribute) {
  const [focused, setFocused] = useState(null);
  const onFocus = (event) => {
    const item = event.target.closest?.(`[${attribute}]`);
    if (item && item.parentElement === container.current) setFocused(Number(item.getAttribute(attribute)));
  };
  const onBlur = (event) => {
    if (!container.current?.contains(event.relatedTarget)) setFocused(null);
  };
  return { focused, onFocus, onBlur };
}

// The range from `first` to `last` widened to the focused item and `around`
// items on each side, unless the focused item is far out of sight.
function withFocused({ first, last }, focused, count, around) {
  if (focused === null || focused >= count || focused <= first - FOCUS_REACH || focused >= last + FOCUS_REACH) {
    return { first, last };
  }
  return { first: Math.max(0, Math.min(first, focused - around)), last: Math.min(count - 1, Math.max(last, focused + around)) };
}

// After each drawing, the rows drawn in `box` (its children with data-row)
// take their real height in `heights`, with the list's gap below each; returns
// the gap. Calls `remeasured` when a height changed.
function useMeasuredRows(box, active, heights, remeasured) {
  const gap = useRef(0);
  useLayoutEffect(() => {
    if (!active || !box.current) return;
    gap.current = parseFloat(getComputedStyle(box.current).rowGap) || 0;
    let changed = false;
    for (const row of box.current.querySelectorAll(':scope > [data-row]')) {
      const index = Number(row.dataset.row);
      const drawn = row.getBoundingClientRect().height;
      const height = drawn + gap.current;
      if (drawn > 0 && Math.abs(heights[index] - height) > 0.5) {
        heights[index] = height;
        changed = true;
      }
    }
    if (changed) remeasured();
  });
  return gap.current;
}

// A scrolling list of `items` (its own scroll container, which takes the
// keyboard focus so that the arrow and page keys scroll it) that draws only
// the rows in sight. `rowHeight` is the expected height of a row; the rows
// drawn are measured, so rows of other heights (a long path on two lines)
// take their room; `renderRow(item, index)` gives each row the attribute
// data-row={index}, by which it is measured. Lists of at most `windowFrom`
// items are drawn whole.
export function WindowedList({
  items,
  renderRow,
  rowHeight,
  windowFrom = 100,
  as: Element = 'div',
  focusable = true,
  ...props
}) {
  const box = useRef(null);
  const windowed = items.length > windowFrom;
  // Its first drawing, before the list's height is read (at once, before it
  // is painted), holds only the first few rows: a guess of a taller list
  // would draw rows only to take them away again.
  const [view, setView] = useState({ top: 0, height: 0 });
  // Measured heights by row; a new list starts from the expected height.
  const heights = useMemo(() => new Float64Array(items.length).fill(rowHeight), [items, rowHeight]);
  const [measured, setMeasured] = useState(0);
  // eslint-disable-next-line react-hooks/exhaustive-deps
  const offsets = useMemo(() => rowOffsets(heights), [heights, measured]);
  const { focused, onFocus, onBlur } = useFocusedItem(box, 'data-row');
  const { first, last } = windowed
    ? withFocused(rowsInView(offsets, view.top, view.top + view.height), focused, items.length, OVERSCAN)
    : { first: 0, last: items.length - 1 };

  const follow = useCallback(() => {
    const element = box.current;
    if (!element) return;
    const height = element.clientHeight || FIRST_VIEW_PX;
    setView((old) => (old.top === element.scrollTop && old.height === height ? old : { top: element.scrollTop, height }));
  }, []);

  useLayoutEffect(() => {
    if (!windowed) return undefined;
    follow();
    const element = box.current;
    if (!element || typeof ResizeObserver === 'undefined') return undefined;
    const observer = new ResizeObserver(follow);
    observer.observe(element);
    return () => observer.disconnect();
  }, [windowed, follow]);

  const gap = useMeasuredRows(box, windowed, heights, () => setMeasured((n) => n + 1));

  const rows = [];
  for (let index = first; index <= last; index += 1) rows.push(renderRow(items[index], index));
  return (
    <Element
      ref={box}
      tabIndex={focusable ? 0 : undefined}
      onScroll={windowed ? follow : undefined}
      onFocus={windowed ? onFocus : undefined}
      onBlur={windowed ? onBlur : undefined}
      {...props}
    >
      {windowed && first > 0 && <div aria-hidden="true" style={{ height: offsets[first] - gap }} />}
      {rows}
      {windowed && last < items.length - 1 && (
        <div aria-hidden="true" style={{ height: offsets[items.length] - offsets[last + 1] - gap }} />
      )}
    </Element>
  );
}

// For a grid of `count` cards that scrolls with the page: which cards to draw
// and the room to leave above and below them. `ref`, `style`, `onFocus` and
// `onBlur` go on the grid, whose cards stand in rows of equal height and
// carry their index as data-card (and, while `windowed`, their place for
// screen readers). Grids of at most `windowFrom` cards are drawn whole.
export function useGridWindow(count, { windowFrom = 60, rowGuess = 300 } = {}) {
  const ref = useRef(null);
  const windowed = count > windowFrom;
  // Until the grid has been measured (at once, before it is painted), only
  // its first rows are drawn.
  const [layout, setLayout] = useState({ columns: 3, pitch: rowGuess, top: 0, height: 0 });

  const follow = useCallback(() => {
    const grid = ref.current;
    if (!grid) return;
    const style = getComputedStyle(grid);
    const columns = Math.max(1, style.gridTemplateColumns.split(' ').filter(Boolean).length);
    const gap = parseFloat(style.rowGap) || 0;
    const cards = grid.children;
    // The pitch of the rows: a card's height and the gap below it.
    let tallest = 0;
    for (const card of cards) tallest = Math.max(tallest, card.getBoundingClientRect().height);
    const pitch = tallest > 0 ? tallest + gap : rowGuess;
    const top = -grid.getBoundingClientRect().top;
    const height = window.innerHeight || FIRST_VIEW_PX;
    setLayout((old) =>
      old.columns === columns && old.pitch === pitch && old.top === top && old.height === height
        ? old
        : { columns, pitch, top, height },
    );
  }, [rowGuess]);

  useLayoutEffect(() => {
    if (!windowed) return undefined;
    follow();
    // Drawn before the browser paints what the scrolling shows.
    const onScroll = () => flushSync(follow);
    window.addEventListener('scroll', onScroll, { passive: true });
    window.addEventListener('resize', follow);
    const observer = typeof ResizeObserver === 'undefined' ? null : new ResizeObserver(follow);
    observer?.observe(ref.current);
    return () => {
      window.removeEventListener('scroll', onScroll);
      window.removeEventListener('resize', follow);
      observer?.disconnect();
    };
  }, [windowed, follow]);

  const { focused, onFocus, onBlur } = useFocusedItem(ref, 'data-card');

  if (!windowed) return { ref, windowed, first: 0, last: count - 1, style: undefined };
  const { first, last, before, after } = gridWindow({ count, ...layout, focused });
  return { ref, windowed, first, last, style: { paddingTop: before, paddingBottom: after }, onFocus, onBlur };
}

// Which cards to draw of a grid of `count` cards in `columns` columns, whose
// rows stand `pitch` px apart, when its top edge is `top` px above the
// window's top (negative while below it) and the window `height` px high:
// the cards from `first` to `last` (whole rows), two rows beyond each edge
// and the `focused` card's row with two rows around it, and the room
// `before` and `after` them.
export function gridWindow({ count, columns, pitch, top, height, focused = null }) {
  const rowCount = Math.ceil(count / columns);
  const firstInSight = Math.max(0, Math.min(rowCount - 1, Math.floor(top / pitch) - 2));
  const { first: firstRow, last: lastRow } = withFocused(
    {
      first: firstInSight,
      last: Math.max(firstInSight, Math.min(rowCount - 1, Math.floor((top + height) / pitch) + 2)),
    },
    focused === null ? null : Math.floor(focused / columns),
    rowCount,
    2,
  );
  return {
    first: firstRow * columns,
    last: Math.min(count - 1, (lastRow + 1) * columns - 1),
    before: firstRow * pitch,
    after: Math.max(0, (rowCount - lastRow - 1) * pitch),
  };
}

// Which rows to draw of a list whose rows start at `offsets` (and end at its
// last), when its top edge is `top` px above the window's top (negative
// while below it) and the window `height` px high: the rows from `first` to
// `last` in sight, a few beyond each edge and around the `focused` row, and
// the room `before` and `after` them.
export function listWindow(offsets, top, height, focused = null) {
  const count = offsets.length - 1;
  const { first, last } = withFocused(rowsInView(offsets, top, top + height), focused, count, OVERSCAN);
  return { first, last, before: offsets[first], after: count > 0 ? offsets[count] - offsets[last + 1] : 0 };
}

const pageTop = () => (document.scrollingElement ?? document.documentElement).scrollTop;

// The place in the window of row `index` of a list that scrolls with the
// page: the top of the room the row takes (its box's top less its top
// margin, which may be negative).
function roomTop(row, margin) {
  return row.getBoundingClientRect().top - margin;
}

// The drawn rows of a page list (children with data-row), and the top
// margin they share.
function drawnRows(list) {
  const rows = list ? [...list.querySelectorAll(':scope > [data-row]')] : [];
  return { rows, margin: rows.length > 0 ? parseFloat(getComputedStyle(rows[0]).marginTop) || 0 : 0 };
}

// Stores in `heights` (by key) the room each drawn row takes, down to the
// next row's room, the stand-in below or the list's end; true when one
// changed.
function measureRows({ rows, margin }, keys, estimates, heights) {
  let changed = false;
  rows.forEach((row, n) => {
    const index = Number(row.dataset.row);
    const box = row.getBoundingClientRect();
    if (box.height === 0) return;
    const below = row.nextElementSibling;
    const end = rows[n + 1] ? roomTop(rows[n + 1], margin) : below ? below.getBoundingClientRect().top : box.bottom;
    const height = end - (box.top - margin);
    const key = keys[index];
    if (height > 0 && Math.abs((heights.get(key) ?? estimates[index]) - height) > 0.5) {
      heights.set(key, height);
      changed = true;
    }
  });
  return changed;
}

// The first drawn row in the window and its place on the page, or null at
// the page's top (where rows added above are to be seen).
function topRow({ rows, margin }, keys) {
  const scrolled = pageTop();
  const first = rows.find((row) => row.getBoundingClientRect().bottom > 0);
  return scrolled > 0 && first ? { key: keys[Number(first.dataset.row)], at: roomTop(first, margin) + scrolled } : null;
}

// Scrolls the page so that the row `kept` (from topRow) stands where it
// stood on the page, when it is drawn. The page's own scrolling (to a
// focused row, to the top of a new view) does not move it.
function keepInPlace(kept, { rows, margin }, keys) {
  if (!kept) return;
  const row = rows.find((r) => keys[Number(r.dataset.row)] === kept.key);
  const moved = row ? roomTop(row, margin) + pageTop() - kept.at : 0;
  if (Math.abs(moved) >= 1) window.scrollBy(0, moved);
}

// For a list that scrolls with the page, of rows of any height known by
// their `keys` (in list order): which rows to draw, and the room to leave
// above and below them. `estimates[i]` is the expected height of row i until
// it has been drawn; drawn rows are measured and keep their height, by key,
// across new lists (a library reload), so rows that stay keep their place.
// `ref`, `onFocus`, `onBlur` and `style` go on the list, whose drawn rows
// carry their index as data-row (while `windowed`; then also their place,
// for screen readers) and stand one below the other, between a
// stand-in of height `before` and one of height `after`. While a reload or a
// measuring moves rows, the row at the top of the window is kept where it
// was. Lists of at most `windowFrom` rows are drawn whole.
export function usePageWindow(keys, estimates, { windowFrom = 100 } = {}) {
  const ref = useRef(null);
  const windowed = keys.length > windowFrom;
  const heights = useRef(new Map()).current;
  const [measured, setMeasured] = useState(0);
  const offsets = useMemo(
    () => rowOffsets(keys.map((key, index) => heights.get(key) ?? estimates[index])),
    // `measured` counts the changes of `heights`.
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [keys, estimates, measured],
  );
  // The list's top edge above the window's (negative while below it), and
  // the window's height; nothing is known before the first drawing.
  const [view, setView] = useState({ top: 0, height: 0 });
  // A drawn row at the top of the window and its place on the page
  // ({ key, at }), to keep in place.
  const anchor = useRef(null);
  const latest = useRef({ keys, offsets });
  latest.current = { keys, offsets };

  // Reads where the list stands in the window, and which row is at the
  // window's top (from the drawn rows when the caller has read them).
  const follow = useCallback((given) => {
    const list = ref.current;
    if (!list) return;
    const drawn = given ?? drawnRows(list);
    const { rows, margin } = drawn;
    const height = window.innerHeight || FIRST_VIEW_PX;
    // Read from a drawn row where there is one: the list's own box moves
    // with the margins of its first child.
    const top = rows.length > 0
      ? latest.current.offsets[Number(rows[0].dataset.row)] - roomTop(rows[0], margin)
      : -list.getBoundingClientRect().top;
    anchor.current = topRow(drawn, latest.current.keys);
    setView((old) => (Math.abs(old.top - top) < 0.5 && old.height === height ? old : { top, height }));
  }, []);

  useLayoutEffect(() => {
    if (!windowed) return undefined;
    // Drawn before the browser paints what the scrolling shows.
    const onScroll = () => flushSync(() => follow());
    const onResize = () => follow();
    window.addEventListener('scroll', onScroll, { passive: true });
    window.addEventListener('resize', onResize);
    return () => {
      window.removeEventListener('scroll', onScroll);
      window.removeEventListener('resize', onResize);
    };
  }, [windowed, follow]);

  // After each drawing: the drawn rows' heights, the row that was at the
  // window's top put back in its place, and the view read again.
  useLayoutEffect(() => {
    if (!windowed || !ref.current) return;
    const drawn = drawnRows(ref.current);
    if (drawn.rows.length === 0) return;
    const changed = measureRows(drawn, keys, estimates, heights);
    keepInPlace(anchor.current, drawn, keys);
    // Rows gone from the list give back their heights now and then.
    if (heights.size > 2 * keys.length + 100) {
      const live = new Set(keys);
      for (const key of heights.keys()) if (!live.has(key)) heights.delete(key);
    }
    if (changed) setMeasured((n) => n + 1);
    follow(drawn);
  });

  const { focused, onFocus, onBlur } = useFocusedItem(ref, 'data-row');
  if (!windowed) {
    return { ref, windowed, first: 0, last: keys.length - 1, before: 0, after: 0 };
  }
  const { first, last, before, after } = listWindow(offsets, view.top, view.height, focused);
  return {
    ref,
    windowed,
    first,
    last,
    before,
    after,
    onFocus,
    onBlur,
    // The browser's own scroll anchoring would move the page a second time.
    style: { overflowAnchor: 'none' },
  };
}
