import { fireEvent, render } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { rowOffsets, rowsInView, WindowedList } from './Windowed.jsx';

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
