// Long lists drawn only where they can be seen: a snapshot's files, a
// comparison's entries, the games, the snapshot history. The rows out of
// sight are stand-ins of their height, so the scroll bar, scrolling and the
// keyboard reach every row as before; a row scrolled into sight is drawn
// before it is painted. In the lists that scroll with the page (the history,
// the games) the row that holds the keyboard focus stays drawn wherever the
// page scrolls.
import { useCallback, useLayoutEffect, useMemo, useRef, useState } from 'react';
import { flushSync } from 'react-dom';

// Rows drawn beyond each edge of the visible part, so that the row after the
// focused one is there for the Tab key and a quick scroll shows no gap.
const OVERSCAN = 6;
// A focused item fewer items than this away from those in sight is drawn
// with every item between; one farther away is drawn on its own.
const FOCUS_REACH = 50;
// A list whose height is not known (nothing laid out) is taken to be this
// tall.
export const FIRST_VIEW_PX = 900;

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

// The item that holds the focus (its index, from its `attribute`, as
// `keyOf(index)`), which stays drawn with a few around it wherever the list
// scrolls: the focus stays on it, and Tab finds the next item before the
// list has scrolled to it.
function useFocusedItem(container, attribute, keyOf = (index) => index) {
  const [focused, setFocused] = useState(null);
  const onFocus = (event) => {
    const item = event.target.closest?.(`[${attribute}]`);
    if (item && item.parentElement === container.current) setFocused(keyOf(Number(item.getAttribute(attribute))));
  };
  const onBlur = (event) => {
    if (!container.current?.contains(event.relatedTarget)) setFocused(null);
  };
  return { focused, onFocus, onBlur };
}

const isItem = (index, count) => index !== null && index >= 0 && index < count;
// The focused item is fewer than FOCUS_REACH items away from `view`.
const isNear = (view, focused) => focused > view.first - FOCUS_REACH && focused < view.last + FOCUS_REACH;
// The focused item with `around` items on each side.
const keptAround = (focused, count, around) => ({
  first: Math.max(0, focused - around),
  last: Math.min(count - 1, focused + around),
});

// `view` widened to the focused item and `around` items on each side when
// that item is near it; else `view`.
function widenedToFocused(view, focused, count, around) {
  if (!isItem(focused, count) || !isNear(view, focused)) return view;
  const kept = keptAround(focused, count, around);
  return { first: Math.min(view.first, kept.first), last: Math.max(view.last, kept.last) };
}

// The ranges of items to draw, in order: `view` and, when an item is
// focused, that item with `around` items on each side; one range when the
// two are near.
function withFocused(view, focused, count, around) {
  if (!isItem(focused, count) || isNear(view, focused)) return [widenedToFocused(view, focused, count, around)];
  const kept = keptAround(focused, count, around);
  return focused < view.first ? [kept, view] : [view, kept];
}

// The pieces of a list of `count` items drawn as `ranges`, top to bottom:
// { room, next } for the items left out (`roomOf(first, end)` of the items
// from `first` up to `end`, excluded; `next` is `end`, the item after
// them), { first, last } for the items drawn. No piece of room is empty.
function piecesOf(ranges, count, roomOf) {
  const pieces = [];
  let next = 0;
  for (const { first, last } of ranges) {
    if (last < first) continue;
    if (first > next) pieces.push({ room: roomOf(next, first), next: first });
    pieces.push({ first, last });
    next = last + 1;
  }
  if (next < count) pieces.push({ room: roomOf(next, count), next: count });
  return pieces;
}

// The children of a windowed list: `draw(index)` for each item drawn and
// `standIn(room, key)` for each piece of room. A stand-in is keyed by the
// item after it (its key `keyOf(index)`, the index when not given), so the
// children keep their order among each other whatever pieces the list is
// drawn in: React then never moves a drawn item in the page, which would
// take the keyboard focus from it (and React, giving the focus back, would
// set the page's scroll position, which ends a smooth scroll under way).
export function drawPieces(pieces, draw, standIn, keyOf = (index) => index) {
  const children = [];
  for (const piece of pieces) {
    if (piece.room !== undefined) children.push(standIn(piece.room, `room-before-${keyOf(piece.next) ?? 'end'}`));
    else for (let index = piece.first; index <= piece.last; index += 1) children.push(draw(index));
  }
  return children;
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
  // The rows in sight, and the focused row when it is near them: a focused
  // row far out of sight is not kept drawn in a list with its own scroll
  // bar.
  const { first, last } = windowed
    ? widenedToFocused(rowsInView(offsets, view.top, view.top + view.height), focused, items.length, OVERSCAN)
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
  // A stand-in keeps its height in a list laid out as a column of flex
  // items, which would otherwise shrink it to fit the list's box.
  const standIn = (height) => <div aria-hidden="true" style={{ height, flexShrink: 0 }} />;
  return (
    <Element
      ref={box}
      tabIndex={focusable ? 0 : undefined}
      onScroll={windowed ? follow : undefined}
      onFocus={windowed ? onFocus : undefined}
      onBlur={windowed ? onBlur : undefined}
      {...props}
    >
      {windowed && first > 0 && standIn(offsets[first] - gap)}
      {rows}
      {windowed && last < items.length - 1 && standIn(offsets[items.length] - offsets[last + 1] - gap)}
    </Element>
  );
}

// For a grid of `count` cards that scrolls with the page: which cards to draw
// and the room to leave above, between and below them. `ref`, `style`,
// `onFocus` and `onBlur` go on the grid, whose cards stand in rows of equal
// height and carry their index as data-card (and, while `windowed`, their
// place for screen readers); `pieces` are drawn by `drawPieces`, a piece of
// room between cards as a stand-in across all columns (`standInStyle(room)`),
// the room above and below being the grid's padding. Grids of at most
// `windowFrom` cards are drawn whole.
export function useGridWindow(count, { windowFrom = 60, rowGuess = 300 } = {}) {
  const ref = useRef(null);
  const windowed = count > windowFrom;
  // Until the grid has been measured (at once, before it is painted), only
  // its first rows are drawn.
  const [layout, setLayout] = useState({ columns: 3, pitch: rowGuess, gap: 0, top: 0, height: 0 });

  const follow = useCallback(() => {
    const grid = ref.current;
    if (!grid) return;
    const style = getComputedStyle(grid);
    const columns = Math.max(1, style.gridTemplateColumns.split(' ').filter(Boolean).length);
    const gap = parseFloat(style.rowGap) || 0;
    // The pitch of the rows: a card's height and the gap below it.
    let tallest = 0;
    for (const card of grid.querySelectorAll(':scope > [data-card]')) {
      tallest = Math.max(tallest, card.getBoundingClientRect().height);
    }
    const pitch = tallest > 0 ? tallest + gap : rowGuess;
    const top = -grid.getBoundingClientRect().top;
    const height = window.innerHeight || FIRST_VIEW_PX;
    setLayout((old) =>
      old.columns === columns && old.pitch === pitch && old.gap === gap && old.top === top && old.height === height
        ? old
        : { columns, pitch, gap, top, height },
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

  if (!windowed) return { ref, windowed, pieces: [{ first: 0, last: count - 1 }], style: undefined };
  const { pieces } = gridWindow({ count, ...layout, focused });
  const before = pieces[0]?.room ?? 0;
  const after = pieces.length > 1 ? pieces.at(-1).room ?? 0 : 0;
  // The stand-in between two runs of rows has the grid's gap on both sides.
  const inner = pieces
    .slice(before > 0 ? 1 : 0, after > 0 ? -1 : undefined)
    .map((piece) => (piece.room === undefined ? piece : { ...piece, room: piece.room - layout.gap }));
  return { ref, windowed, pieces: inner, style: { paddingTop: before, paddingBottom: after }, onFocus, onBlur };
}

// The style of a stand-in for `room` px of rows inside a windowed grid.
export const standInStyle = (room) => ({ gridColumn: '1 / -1', height: room });

// Which cards to draw of a grid of `count` cards in `columns` columns, whose
// rows stand `pitch` px apart, when its top edge is `top` px above the
// window's top (negative while below it) and the window `height` px high:
// as `pieces` (see piecesOf), the cards in sight (whole rows) with two rows
// beyond each edge and the `focused` card's row with two rows around it,
// and the room of the rows left out.
export function gridWindow({ count, columns, pitch, top, height, focused = null }) {
  const rowCount = Math.ceil(count / columns);
  const firstInSight = Math.max(0, Math.min(rowCount - 1, Math.floor(top / pitch) - 2));
  const rows = withFocused(
    {
      first: firstInSight,
      last: Math.max(firstInSight, Math.min(rowCount - 1, Math.floor((top + height) / pitch) + 2)),
    },
    focused === null ? null : Math.floor(focused / columns),
    rowCount,
    2,
  );
  const rowPieces = piecesOf(rows, rowCount, (from, end) => (end - from) * pitch);
  return {
    pieces: rowPieces.map((piece) =>
      piece.room !== undefined
        ? { room: piece.room, next: Math.min(count, piece.next * columns) }
        : { first: piece.first * columns, last: Math.min(count - 1, (piece.last + 1) * columns - 1) },
    ),
  };
}

// Which rows to draw of a list whose rows start at `offsets` (and end at its
// last), when its top edge is `top` px above the window's top (negative
// while below it) and the window `height` px high: as `pieces` (see
// piecesOf), the rows in sight with a few beyond each edge, the `focused`
// row with a few around it, and the room of the rows left out.
export function listWindow(offsets, top, height, focused = null) {
  const count = offsets.length - 1;
  const ranges = withFocused(rowsInView(offsets, top, top + height), focused, count, OVERSCAN);
  return { pieces: piecesOf(ranges, count, (from, end) => offsets[end] - offsets[from]) };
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
    // The next row, or the stand-in between this row and the next drawn.
    const below = row.nextElementSibling;
    const end = below === rows[n + 1] ? roomTop(below, margin) : below ? below.getBoundingClientRect().top : box.bottom;
    const height = end - (box.top - margin);
    const key = keys[index];
    if (height > 0 && Math.abs((heights.get(key) ?? estimates[index]) - height) > 0.5) {
      heights.set(key, height);
      changed = true;
    }
  });
  return changed;
}

// The first drawn row in the window (one that ends below the window's top
// and starts above its bottom) and its place on the page, or null at the
// page's top (where rows added above are to be seen) and while no drawn row
// stands in the window.
function topRow({ rows, margin }, keys) {
  const scrolled = pageTop();
  if (scrolled <= 0) return null;
  const bottom = window.innerHeight || FIRST_VIEW_PX;
  const first = rows.find((row) => {
    const box = row.getBoundingClientRect();
    return box.bottom > 0 && box.top < bottom;
  });
  return first ? { key: keys[Number(first.dataset.row)], at: roomTop(first, margin) + scrolled } : null;
}

// How far the page must scroll for the row `kept` (from topRow) to stand
// where it stood on the page, when it is drawn; 0 when it is not.
function moveOf(kept, { rows, margin }, keys) {
  if (!kept) return 0;
  const row = rows.find((r) => keys[Number(r.dataset.row)] === kept.key);
  return row ? roomTop(row, margin) + pageTop() - kept.at : 0;
}

// A page stands still this long after a scroll before the scroll counts as
// over, where the browser does not tell when a scroll ends.
const SCROLL_QUIET_MS = 300;

// Follows the scrolls that the page does not make itself: the keys, the
// wheel, the scroll bar, the browser bringing a focused element into sight.
// One is under way from its first scroll event until the browser's
// scrollend or, in a browser without that event, until the page has stood
// still for SCROLL_QUIET_MS; `onStart()` and `onEnd()` are called as it
// starts and ends. Returns `scrolled()`, which the page's scroll handler
// calls first, `isUnderWay()`, and `ownScroll(by)`, which scrolls the page
// by `by` px as a scroll of the page's own.
function useUserScroll(active, onStart, onEnd) {
  const state = useRef({ underWay: false, own: null, timer: 0 });
  const calls = useRef({ onStart, onEnd });
  calls.current = { onStart, onEnd };
  const ends = typeof window !== 'undefined' && 'onscrollend' in window;
  const end = useCallback(() => {
    const now = state.current;
    clearTimeout(now.timer);
    now.timer = 0;
    if (!now.underWay) return;
    now.underWay = false;
    calls.current.onEnd();
  }, []);
  useLayoutEffect(() => {
    if (!active) return undefined;
    if (ends) window.addEventListener('scrollend', end);
    return () => {
      if (ends) window.removeEventListener('scrollend', end);
      clearTimeout(state.current.timer);
      state.current.underWay = false;
    };
  }, [active, ends, end]);
  return useMemo(
    () => ({
      scrolled() {
        const now = state.current;
        const own = now.own !== null && Math.abs(pageTop() - now.own) < 1;
        now.own = null;
        if (own) return;
        if (!now.underWay) {
          now.underWay = true;
          calls.current.onStart();
        }
        if (!ends) {
          clearTimeout(now.timer);
          now.timer = setTimeout(end, SCROLL_QUIET_MS);
        }
      },
      isUnderWay: () => state.current.underWay,
      ownScroll(by) {
        const before = pageTop();
        window.scrollBy(0, by);
        // A page that did not move sends no scroll event.
        state.current.own = pageTop() !== before ? pageTop() : null;
      },
    }),
    [ends, end],
  );
}

// The pieces of a list with `slack` px taken from their room (given to it
// when negative): from the room below the rows drawn and, what that cannot
// give, from the room above them. `above` is what the room above gave.
export function lessRoom(pieces, slack) {
  if (Math.abs(slack) < 0.5 || pieces.length < 2) return { pieces, above: 0 };
  const out = pieces.slice();
  let rest = slack;
  const take = (n) => {
    if (out[n].room === undefined) return 0;
    const given = Math.min(rest, out[n].room);
    out[n] = { ...out[n], room: out[n].room - given };
    rest -= given;
    return given;
  };
  take(out.length - 1);
  const above = rest > 0 ? take(0) : 0;
  return { pieces: out, above };
}

// For a list that scrolls with the page, of rows of any height known by
// their `keys` (in list order): which rows to draw, and the room to leave
// above and below them. `estimates[i]` is the expected height of row i until
// it has been drawn; drawn rows are measured and keep their height, by key,
// across new lists (a library reload), so rows that stay keep their place.
// `ref`, `onFocus`, `onBlur` and `style` go on the list, whose drawn rows
// carry their index as data-row (while `windowed`; then also their place,
// for screen readers) and stand one below the other; `pieces` are drawn by
// `drawPieces`, each piece of room as a stand-in of its height. The focused
// row stays drawn wherever the list scrolls. While a reload or a
// measuring moves rows, the row at the top of the window is kept where it
// was. Lists of at most `windowFrom` rows are drawn whole.
// A scroll that the page did not make (the keys, the wheel, the scroll bar)
// goes where the browser takes it: while it is under way the page does not
// scroll (that would stop a smooth scroll short), and the list keeps the
// height it had when the scroll began, its room below (or, at the list's
// end, above) giving or taking what the rows measured meanwhile took or
// gave, so that End reaches the list's last row. Once the scroll is over,
// the room is as measured again and the row at the window's top is kept
// where it stands.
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
  // While a scroll that the page did not make is under way: the list's
  // height when it began; and the room taken from above the drawn rows at
  // the latest drawing.
  const held = useRef(null);
  const aboveTaken = useRef(0);
  const [, setReleased] = useState(0);
  const scrolling = useUserScroll(
    windowed,
    () => {
      held.current = latest.current.offsets.at(-1) - aboveTaken.current;
    },
    () => {
      held.current = null;
      setReleased((n) => n + 1);
    },
  );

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
      ? latest.current.offsets[Number(rows[0].dataset.row)] - aboveTaken.current - roomTop(rows[0], margin)
      : -list.getBoundingClientRect().top;
    anchor.current = topRow(drawn, latest.current.keys);
    setView((old) => (Math.abs(old.top - top) < 0.5 && old.height === height ? old : { top, height }));
  }, []);

  useLayoutEffect(() => {
    if (!windowed) return undefined;
    // Drawn before the browser paints what the scrolling shows.
    const onScroll = () => {
      scrolling.scrolled();
      flushSync(() => follow());
    };
    const onResize = () => follow();
    window.addEventListener('scroll', onScroll, { passive: true });
    window.addEventListener('resize', onResize);
    return () => {
      window.removeEventListener('scroll', onScroll);
      window.removeEventListener('resize', onResize);
    };
  }, [windowed, follow, scrolling]);

  // After each drawing: the drawn rows' heights, the row that was at the
  // window's top put back in its place (unless a scroll is under way), and
  // the view read again.
  useLayoutEffect(() => {
    if (!windowed || !ref.current) return;
    const drawn = drawnRows(ref.current);
    if (drawn.rows.length === 0) return;
    const changed = measureRows(drawn, keys, estimates, heights);
    const moved = moveOf(anchor.current, drawn, keys);
    if (Math.abs(moved) >= 1 && !scrolling.isUnderWay()) scrolling.ownScroll(moved);
    // Rows gone from the list give back their heights now and then.
    if (heights.size > 2 * keys.length + 100) {
      const live = new Set(keys);
      for (const key of heights.keys()) if (!live.has(key)) heights.delete(key);
    }
    if (changed) setMeasured((n) => n + 1);
    follow(drawn);
  });

  // The focused row is known by its key: rows added above it move it.
  const { focused, onFocus, onBlur } = useFocusedItem(ref, 'data-row', (index) => latest.current.keys[index] ?? null);
  if (!windowed) {
    return { ref, windowed, pieces: [{ first: 0, last: keys.length - 1 }] };
  }
  const focusedIndex = focused === null ? -1 : keys.indexOf(focused);
  const inSight = listWindow(offsets, view.top, view.height, focusedIndex < 0 ? null : focusedIndex);
  const { pieces, above } = lessRoom(inSight.pieces, held.current === null ? 0 : offsets[keys.length] - held.current);
  aboveTaken.current = above;
  return {
    ref,
    windowed,
    pieces,
    onFocus,
    onBlur,
    // The browser's own scroll anchoring would move the page a second time.
    style: { overflowAnchor: 'none' },
  };
}
