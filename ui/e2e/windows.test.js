// The long lists of a big library (500 games, 600 snapshots) and of long
// histories in headless Chromium against the fake shell: only the rows near
// the window are in the page, yet scrolling shows every row in its order
// with its texts, the keyboard reaches the last row and the first again, a
// focused row keeps the focus wherever the page scrolls, and a library
// reload leaves the rows in sight where they were. The storage legend shows
// every game's whole name.
import { expect, test } from 'vitest';
import { formatBytes } from '../src/lib/format.js';
import { kindLabel } from '../src/lib/games.js';
import { sortByActivity } from '../src/lib/derive.js';
import { useBrowser } from './browser.js';

const WIDE = { width: 1440, height: 900 };
const SHELL = { games: 500, snapshots: 600, files: 20 };

const browser = useBrowser({ profilePrefix: 'kestrove-e2e-windows-' });
// Walking a list of 600 rows by the keyboard takes thousands of key presses:
// the tests below get room for a loaded machine.

const mainNav = (page, name) => page.getByRole('navigation', { name: 'Main navigation' }).getByRole('button', { name });
const frame = (page) => page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0))));

// The library as the shell sends it.
const libraryOf = (page) =>
  page.evaluate(() => window.kestroveBridge.invoke('dispatch', { request: { action: 'library' } }));

// Scrolls the page on by most of the window's height; false once it stands
// at its end.
const scrollOn = (page) =>
  page.evaluate(() => {
    const scroller = document.scrollingElement;
    const before = scroller.scrollTop;
    scroller.scrollTop += Math.round(window.innerHeight * 0.7);
    return scroller.scrollTop !== before;
  });

// What the list `selector` holds at each scroll position from the top of
// the page to its end: `read(item)` of each of its items (inside the page),
// by aria-posinset. Checks at each step that the items drawn follow each
// other, that they cover the window, and that there are at most `most`.
async function gatherWhileScrolling(page, selector, read, most) {
  const seen = new Map();
  await page.evaluate(() => window.scrollTo(0, 0));
  await frame(page);
  for (let step = 0; step < 1000; step += 1) {
    const drawn = await page.evaluate(
      ({ selector: sel, read: source }) => {
        // eslint-disable-next-line no-new-func
        const readItem = new Function(`return (${source});`)();
        const items = [...document.querySelectorAll(sel)];
        const boxes = items.map((item) => item.getBoundingClientRect());
        return {
          items: items.map((item) => [Number(item.getAttribute('aria-posinset')), Number(item.getAttribute('aria-setsize')), readItem(item)]),
          top: boxes[0].top,
          bottom: Math.max(...boxes.map((box) => box.bottom)),
          height: window.innerHeight,
        };
      },
      { selector, read: read.toString() },
    );
    const places = drawn.items.map(([place]) => place);
    const size = drawn.items[0][1];
    expect(places).toEqual(places.map((_, n) => places[0] + n));
    expect(places.length).toBeLessThanOrEqual(most);
    // What is in sight is drawn: the first item drawn starts above the
    // window (or is the first), the last drawn ends below it (or is the last).
    expect(places[0] === 1 || drawn.top <= 0).toBe(true);
    expect(places.at(-1) === size || drawn.bottom >= drawn.height).toBe(true);
    for (const [place, setSize, texts] of drawn.items) {
      expect(setSize).toBe(size);
      seen.set(place, texts);
    }
    const moved = await scrollOn(page);
    if (!moved) break;
    await frame(page);
  }
  return [...seen.entries()].sort((a, b) => a[0] - b[0]).map(([, texts]) => texts);
}

// Records the keyboard focus: for each element focused inside `selector`,
// the aria-posinset of its item and whether it stands in the window once
// the page has drawn its next frame.
const recordFocus = (page, selector, item) =>
  page.evaluate(
    ({ selector: sel, item: itemSelector }) => {
      window.focusLog = [];
      document.addEventListener('focusin', (event) => {
        const found = event.target.closest(itemSelector);
        const entry = [found?.closest(sel) ? Number(found.getAttribute('aria-posinset')) : null, false];
        window.focusLog.push(entry);
        // Judged at the next frame, or when the focus moves on before it (on
        // a loaded machine several keys may arrive within one frame, and the
        // next one scrolls this element partly away).
        let judged = false;
        const judge = () => {
          if (judged) return;
          judged = true;
          const box = event.target.getBoundingClientRect();
          // Give or take the fraction of a pixel the page scrolls by.
          entry[1] = event.target.isConnected && box.top >= -1 && box.bottom <= window.innerHeight + 1;
        };
        event.target.addEventListener('focusout', judge, { once: true });
        requestAnimationFrame(judge);
      });
    },
    { selector, item },
  );
const takeFocusLog = async (page) => {
  await frame(page);
  return page.evaluate(() => window.focusLog.splice(0));
};

// Presses `key` `times` times.
async function press(page, key, times) {
  for (let n = 0; n < times; n += 1) await page.keyboard.press(key);
}

// The first item of `selector` in sight and its distance from the window's
// top.
const topItem = (page, selector) =>
  page.evaluate((sel) => {
    const item = [...document.querySelectorAll(sel)].find((el) => el.getBoundingClientRect().bottom > 0);
    return { place: Number(item.getAttribute('aria-posinset')), top: item.getBoundingClientRect().top, text: item.textContent };
  }, selector);

test('All snapshots of 600: a window of rows, every row in order, the keyboard to the last row and back, the place kept across reloads', async () => {
  const { page, problems } = await browser.openDesktop(WIDE, SHELL);
  const library = await libraryOf(page);
  const names = new Map(library.games.map((game) => [game.id, game.name]));
  const expected = library.snapshots.map((snapshot) => [
    snapshot.label || kindLabel(snapshot),
    `${names.get(snapshot.gameId)} · ${snapshot.label ? `${kindLabel(snapshot)} · ` : ''}${snapshot.changed} files changed · ${formatBytes(snapshot.size)}`,
  ]);
  await mainNav(page, 'All snapshots').click();
  await page.locator('.timeline-card').first().waitFor();
  const ROW = '.timeline > [role="listitem"]';
  expect(await page.locator('.timeline').getAttribute('role')).toBe('list');
  expect(await page.locator(ROW).count()).toBeLessThan(40);
  // The page is as tall as the whole list: 600 rows of at least 68 px.
  expect(await page.evaluate(() => document.documentElement.scrollHeight)).toBeGreaterThan(600 * 68);

  const rows = await gatherWhileScrolling(
    page,
    ROW,
    (row) => [row.querySelector('.timeline-card-top').textContent, row.querySelector('.timeline-meta').textContent],
    40,
  );
  expect(rows).toHaveLength(600);
  expect(rows).toEqual(expected);

  // The page keys: End shows the last row, Home the first.
  await page.evaluate(() => document.activeElement?.blur());
  await page.keyboard.press('End');
  await page.locator(`${ROW}[aria-posinset="600"]`).waitFor();
  await expect.poll(() => page.evaluate(() => window.scrollY + window.innerHeight >= document.documentElement.scrollHeight - 1)).toBe(true);
  await page.keyboard.press('Home');
  await page.locator(`${ROW}[aria-posinset="1"]`).waitFor();

  // Tab goes through every row (its card, then its tick box) down to the
  // last, each focused one in sight, and Shift+Tab all the way back.
  await recordFocus(page, '.timeline', ROW);
  await page.locator(`${ROW}[aria-posinset="1"] .timeline-card`).focus();
  await press(page, 'Tab', 2 * 600 - 1);
  const down = await takeFocusLog(page);
  expect(await page.evaluate(() => document.activeElement.className)).toBe('compare-checkbox');
  expect(down.map(([place]) => place)).toEqual(Array.from({ length: 1200 }, (_, n) => Math.floor(n / 2) + 1));
  expect(down.filter(([, inSight]) => !inSight)).toEqual([]);
  await press(page, 'Shift+Tab', 2 * 600 - 1);
  const up = await takeFocusLog(page);
  expect(up.map(([place]) => place)).toEqual(Array.from({ length: 1199 }, (_, n) => 600 - Math.floor((n + 1) / 2)));
  expect(up.filter(([, inSight]) => !inSight)).toEqual([]);
  expect(await page.evaluate(() => document.activeElement.className)).toBe('timeline-card');

  // Half way down, a reload that brings a new snapshot: the rows move down
  // one place, and the row at the window's top stays where it stood.
  await page.evaluate(() => document.activeElement?.blur());
  await page.evaluate(() => window.scrollTo(0, document.documentElement.scrollHeight / 2));
  await frame(page);
  const before = await topItem(page, ROW);
  await page.evaluate(() => window.fakeShell.advance());
  await expect.poll(() => page.locator(`${ROW}[aria-posinset="${before.place + 1}"]`).textContent(), { timeout: 30000 }).toBe(before.text);
  await frame(page);
  const after = await topItem(page, ROW);
  expect(after.place).toBe(before.place + 1);
  expect(Math.abs(after.top - before.top)).toBeLessThanOrEqual(1);
  // A reload that changes nothing moves nothing.
  const scrolled = await page.evaluate(() => window.scrollY);
  const requests = await page.evaluate(() => window.fakeShell.stats().requests);
  await page.evaluate(() => window.fakeShell.emit('library-changed', null));
  await expect.poll(() => page.evaluate(() => window.fakeShell.stats().requests)).toBeGreaterThan(requests);
  await frame(page);
  await frame(page);
  expect(await page.evaluate(() => window.scrollY)).toBe(scrolled);
  expect(await topItem(page, ROW)).toEqual(after);
  expect(problems).toEqual([]);
  await page.close();
}, 600000);

test('the game library of 500: a window of cards, every card in order, the keyboard to the last card and back, the place kept across reloads', async () => {
  const { page, problems } = await browser.openDesktop(WIDE, SHELL);
  const library = await libraryOf(page);
  const own = (game) => library.snapshots.filter((snapshot) => snapshot.gameId === game.id);
  const expected = sortByActivity(library.games).map((game) => [game.name, `${own(game).length} snapshots`]);
  const CARD = '.game-grid > [role="listitem"]';
  await page.locator(CARD).first().waitFor();
  // A list of list items, as the other long lists are, each holding its card.
  expect(await page.locator('.game-grid').getAttribute('role')).toBe('list');
  expect(await page.locator(`${CARD} > article.game-card`).count()).toBe(await page.locator(CARD).count());
  expect(await page.locator(CARD).count()).toBeLessThan(30);

  const cards = await gatherWhileScrolling(
    page,
    CARD,
    (card) => [card.querySelector('.cover-title').textContent, card.querySelector('.card-metrics > span').textContent],
    30,
  );
  expect(cards).toHaveLength(500);
  expect(cards).toEqual(expected);

  // Tab goes through every card (its main button, then its pause button)
  // down to the last, each focused one in sight, and Shift+Tab back.
  await page.evaluate(() => window.scrollTo(0, 0));
  await frame(page);
  await recordFocus(page, '.game-grid', CARD);
  await page.locator(`${CARD}[aria-posinset="1"] .card-main`).focus();
  await press(page, 'Tab', 2 * 500 - 1);
  const down = await takeFocusLog(page);
  expect(down.map(([place]) => place)).toEqual(Array.from({ length: 1000 }, (_, n) => Math.floor(n / 2) + 1));
  expect(down.filter(([, inSight]) => !inSight)).toEqual([]);
  expect(await page.evaluate(() => document.activeElement.className)).toBe('card-pause');
  await press(page, 'Shift+Tab', 2 * 500 - 1);
  const up = await takeFocusLog(page);
  expect(up.map(([place]) => place)).toEqual(Array.from({ length: 999 }, (_, n) => 500 - Math.floor((n + 1) / 2)));
  expect(up.filter(([, inSight]) => !inSight)).toEqual([]);
  expect(await page.evaluate(() => document.activeElement.className)).toBe('card-main');

  // Half way down, a reload in which one game's new snapshot brings it to
  // the front: the page stays where it was, the cards move one place on.
  await page.evaluate(() => document.activeElement?.blur());
  await page.evaluate(() => window.scrollTo(0, document.documentElement.scrollHeight / 2));
  await frame(page);
  const scrolled = await page.evaluate(() => window.scrollY);
  const before = await topItem(page, CARD);
  await page.evaluate(() => window.fakeShell.advance());
  const title = (place) => page.locator(`${CARD}[aria-posinset="${place}"] .cover-title`).textContent();
  const name = await title(before.place);
  await expect.poll(() => title(before.place + 1), { timeout: 30000 }).toBe(name);
  await frame(page);
  expect(await page.evaluate(() => window.scrollY)).toBe(scrolled);
  const after = await topItem(page, CARD);
  expect({ place: after.place, top: after.top }).toEqual({ place: before.place, top: before.top });
  expect(problems).toEqual([]);
  await page.close();
}, 600000);

// Where each legend entry stands and whether its name is drawn whole (not
// cut, no tooltip in its place).
const legendEntries = (page) =>
  page.evaluate(() =>
    [...document.querySelectorAll('.storage-legend > [role="listitem"]')].map((entry) => {
      const box = entry.getBoundingClientRect();
      const range = document.createRange();
      range.selectNodeContents(entry);
      const text = range.getBoundingClientRect();
      return {
        name: entry.textContent,
        at: [Math.round(box.left), Math.round(box.top + window.scrollY), Math.round(box.width)],
        whole: entry.scrollWidth <= entry.clientWidth && text.right <= box.right + 0.5 && !entry.hasAttribute('title'),
      };
    }),
  );

// Game names as libraries hold them: short and long, long ones with and
// without spaces (wider than the legend, they break onto several lines),
// punctuation, accents, other scripts, characters the interface's font
// lacks, and runs of spaces that the page collapses.
const LEGEND_NAMES = [
  'AC/DC Live',
  'Hades',
  'Baldur’s Gate 3',
  'The Elder Scrolls V: Skyrim Special Edition',
  'NieR:Automata',
  'Pokémon Mystery Dungeon: Rescue Team DX',
  'Ōkami HD',
  'ゼルダの伝説 ブレス オブ ザ ワイルド',
  '原神',
  '대항해시대 오리진',
  'Τα Χρονικά της Νάρνια',
  '★ Star Ocean: The Second Story R ★',
  'Half-Life 2: Episode Two',
  'Tom Clancy’s Rainbow Six® Siege',
  'Dragon Quest XI S: Echoes of an Elusive Age – Definitive Edition',
  'Doom  Eternal',
  `${'TheLegendOfHeroes_TrailsThroughDaybreakII_DigitalDeluxeEdition_'.repeat(3)}NewGamePlus`,
  `${'A Very Long Modded Playthrough of the Sunken Citadel With Every Expansion '.repeat(3)}and Then Some`,
  'Stardew Valley',
  'Celeste',
  'Warhammer 40,000: Rogue Trader',
  'S.T.A.L.K.E.R.: Shadow of Chernobyl',
  'Ys VIII: Lacrimosa of DANA',
  'Ni no Kuni™ II: Revenant Kingdom',
  'Disco Elysium – The Final Cut',
];
const legendNames = (count) =>
  Array.from({ length: count }, (_, n) => {
    const name = LEGEND_NAMES[n % LEGEND_NAMES.length];
    return n < LEGEND_NAMES.length ? name : `${name} ${Math.floor(n / LEGEND_NAMES.length) + 1}`;
  });

// Where the browser's own wrapping flow puts every entry of the legend:
// all of them laid out in a hidden copy of the legend, as wide as it. The
// flow's height and each entry's place ([left, top, width], from the
// flow's top left corner).
const wholeFlow = (page, names) =>
  page.evaluate((all) => {
    const legend = document.querySelector('.storage-legend');
    const copy = document.createElement('div');
    copy.className = legend.className;
    copy.style.cssText = `position:absolute;left:0;top:0;margin:0;visibility:hidden;width:${legend.getBoundingClientRect().width}px`;
    for (const name of all) {
      const entry = document.createElement('span');
      entry.append(document.createElement('i'), name);
      copy.append(entry);
    }
    legend.parentElement.append(copy);
    const origin = copy.getBoundingClientRect();
    const places = [...copy.children].map((entry) => {
      const box = entry.getBoundingClientRect();
      return [box.left - origin.left, box.top - origin.top, box.width];
    });
    copy.remove();
    return { height: origin.height, places };
  }, names);

// The legend's entries drawn now: their place in the list and set size,
// name, place from the legend's top left corner, box in the window, and
// whether the name is drawn whole (not cut, no tooltip in its place).
const drawnLegend = (page) =>
  page.evaluate(() => {
    const legend = document.querySelector('.storage-legend');
    const origin = legend.getBoundingClientRect();
    return {
      height: origin.height,
      window: window.innerHeight,
      entries: [...legend.querySelectorAll(':scope > [role="listitem"]')].map((entry) => {
        const box = entry.getBoundingClientRect();
        const range = document.createRange();
        range.selectNodeContents(entry);
        const text = range.getBoundingClientRect();
        return {
          place: Number(entry.getAttribute('aria-posinset')),
          size: Number(entry.getAttribute('aria-setsize')),
          name: entry.textContent,
          at: [box.left - origin.left, box.top - origin.top, box.width],
          top: box.top,
          bottom: box.bottom,
          whole: entry.scrollWidth <= entry.clientWidth && text.right <= box.right + 0.5 && !entry.hasAttribute('title'),
        };
      }),
    };
  });

// Scrolls the page from its top to its end and checks the legend at each
// step against the whole flow at the legend's width now: the entries drawn
// are a run in list order, each where the flow puts it with its name whole;
// they cover the window and stand near it; the legend is as tall as the
// flow. Returns the names seen in the window, by place in the list.
async function walkLegend(page, names) {
  const flow = await wholeFlow(page, names);
  // The flow wraps the long names and packs the others many to a line.
  const lineCount = new Set(flow.places.map(([, top]) => top)).size;
  expect(lineCount).toBeGreaterThan(20);
  expect(lineCount).toBeLessThan(names.length / 3);
  const seen = new Map();
  await page.evaluate(() => window.scrollTo(0, 0));
  await frame(page);
  const onSixtyFourths = (xs) => xs.map((x) => Math.round(x * 64) / 64);
  for (let step = 0; step < 1000; step += 1) {
    const drawn = await drawnLegend(page);
    expect(drawn.height).toBe(flow.height);
    const places = drawn.entries.map((entry) => entry.place);
    expect(places).toEqual(places.map((_, n) => places[0] + n));
    for (const entry of drawn.entries) {
      expect(entry.size).toBe(names.length);
      expect({ place: entry.place, at: onSixtyFourths(entry.at), whole: entry.whole }).toEqual({
        place: entry.place, at: onSixtyFourths(flow.places[entry.place - 1]), whole: true,
      });
      if (entry.bottom > 0 && entry.top < drawn.window) seen.set(entry.place, entry.name);
    }
    // What is in sight is drawn, and only what is near it: the entries
    // drawn run from above the window's top (or the first) to below its
    // bottom (or the last), and none stands more than 150 px beyond.
    const first = drawn.entries[0];
    const last = drawn.entries.at(-1);
    expect(first.place === 1 || first.top <= 0).toBe(true);
    expect(last.place === names.length || last.bottom >= drawn.window).toBe(true);
    expect(drawn.entries.filter((entry) => entry.bottom < -150 || entry.top > drawn.window + 150)).toEqual([]);
    const moved = await scrollOn(page);
    if (!moved) break;
    await frame(page);
  }
  return names.map((_, n) => seen.get(n + 1));
}

test('the storage legend of 500 games: only the lines near the window drawn, each entry where the whole flow puts it, every name whole, at two widths and across reloads', async () => {
  const names = legendNames(500);
  const { page, problems } = await browser.openDesktop(WIDE, { ...SHELL, names });
  await mainNav(page, 'Storage & integrity').click();
  const ENTRY = '.storage-legend > [role="listitem"]';
  await page.locator(ENTRY).first().waitFor();
  expect(await page.locator('.storage-legend').getAttribute('role')).toBe('list');
  // The bar keeps one segment per game.
  expect(await page.locator('.storage-visual > span').count()).toBe(500);
  // Every game's name comes into sight, in library order; again once the
  // window is narrower (the lines packed again for the legend's new width).
  expect(await walkLegend(page, names)).toEqual(names);
  await page.setViewportSize({ width: 1000, height: 760 });
  await frame(page);
  expect(await walkLegend(page, names)).toEqual(names);

  // A library reload leaves the entries in sight where they were.
  await page.evaluate(() => window.scrollTo(0, document.documentElement.scrollHeight / 3));
  await frame(page);
  const scrolled = await page.evaluate(() => window.scrollY);
  const before = await topItem(page, ENTRY);
  const requests = await page.evaluate(() => window.fakeShell.stats().requests);
  await page.evaluate(() => window.fakeShell.advance());
  await expect.poll(() => page.evaluate(() => window.fakeShell.stats().requests)).toBeGreaterThan(requests);
  await frame(page);
  await frame(page);
  expect(await page.evaluate(() => window.scrollY)).toBe(scrolled);
  expect(await topItem(page, ENTRY)).toEqual(before);
  expect(problems).toEqual([]);
  await page.close();
}, 600000);

test('the storage legend keeps its layout when the 101st game is added', async () => {
  const legendOf = async (games) => {
    const { page, problems } = await browser.openDesktop(WIDE, { games, snapshots: 200, files: 5 });
    await mainNav(page, 'Storage & integrity').click();
    await expect.poll(() => page.locator('.storage-legend > [role="listitem"]').count()).toBe(games);
    const entries = await legendEntries(page);
    expect(problems).toEqual([]);
    await page.close();
    return entries;
  };
  const hundred = await legendOf(100);
  const more = await legendOf(101);
  expect(hundred).toHaveLength(100);
  expect(more).toHaveLength(101);
  // The first hundred entries stand where they stood, and every name is whole.
  expect(more.slice(0, 100)).toEqual(hundred);
  expect(more.filter((entry) => !entry.whole)).toEqual([]);
}, 600000);

test('histories of 50 and 290 snapshots, all snapshots and the game’s own: a window of rows, every row in order', async () => {
  for (const length of [50, 290]) {
    const { page, problems } = await browser.openDesktop(WIDE, { games: 1, snapshots: length, files: 20 });
    const library = await libraryOf(page);
    const ROW = '.timeline > [role="listitem"]';
    const read = (row) => [row.querySelector('.timeline-card-top').textContent, row.querySelector('.timeline-meta').textContent];
    const meta = (snapshot, name) =>
      `${name}${snapshot.label ? `${kindLabel(snapshot)} · ` : ''}${snapshot.changed} files changed · ${formatBytes(snapshot.size)}`;
    const game = library.games[0];
    for (const [open, name] of [
      [() => mainNav(page, 'All snapshots').click(), `${game.name} · `],
      [() => page.locator('.game-nav button', { hasText: game.name }).click(), ''],
    ]) {
      await open();
      await page.locator('.timeline-card').first().waitFor();
      await expect.poll(() => page.evaluate(() => document.querySelector('.timeline-card-top')?.textContent)).toBe(
        library.snapshots[0].label || kindLabel(library.snapshots[0]),
      );
      expect(await page.locator(ROW).count()).toBeLessThan(40);
      const rows = await gatherWhileScrolling(page, ROW, read, 40);
      expect(rows).toEqual(library.snapshots.map((snapshot) => [snapshot.label || kindLabel(snapshot), meta(snapshot, name)]));
    }
    expect(problems).toEqual([]);
    await page.close();
  }
}, 600000);

test('a focused row of a long history keeps the focus wherever the page scrolls', async () => {
  const { page, problems } = await browser.openDesktop(WIDE, SHELL);
  await mainNav(page, 'All snapshots').click();
  const ROW = '.timeline > [role="listitem"]';
  await page.locator(`${ROW}[aria-posinset="1"] .timeline-card`).waitFor();
  const focused = () =>
    page.evaluate(() => {
      const active = document.activeElement;
      return [active.className, Number(active.closest('[role="listitem"]')?.getAttribute('aria-posinset') ?? 0)];
    });
  await page.locator(`${ROW}[aria-posinset="3"] .timeline-card`).focus();
  expect(await focused()).toEqual(['timeline-card', 3]);
  // Far down the list, to the end, and back near the top.
  for (const to of [0.5, 1, 0.2]) {
    await page.evaluate((share) => window.scrollTo(0, (document.documentElement.scrollHeight - window.innerHeight) * share), to);
    await frame(page);
    await frame(page);
    expect(await focused()).toEqual(['timeline-card', 3]);
    expect(await page.locator(`${ROW}[aria-posinset="300"]`).count()).toBe(to === 0.5 ? 1 : 0);
  }
  // The keyboard goes on from the focused row: its tick box, then the next
  // row's card, brought into sight.
  await page.keyboard.press('Tab');
  expect(await focused()).toEqual(['compare-checkbox', 3]);
  await page.keyboard.press('Tab');
  expect(await focused()).toEqual(['timeline-card', 4]);
  await frame(page);
  const box = await page.locator(`${ROW}[aria-posinset="4"] .timeline-card`).boundingBox();
  expect(box.y).toBeGreaterThanOrEqual(-1);
  expect(box.y + box.height).toBeLessThanOrEqual(WIDE.height + 1);
  expect(problems).toEqual([]);
  await page.close();
}, 600000);

test('the lists with their own scroll bar (the sidebar’s 500 games, a snapshot’s 1,000 files) keep the room of every row and scroll to the last', async () => {
  const { page, problems } = await browser.openDesktop(WIDE, { ...SHELL, files: 1000 });
  const library = await libraryOf(page);
  await mainNav(page, 'All snapshots').click();
  await page.locator('.timeline-card').first().click();
  await page.locator('.file-list > [data-row]').first().waitFor();
  // Scrolled to its end, a step at a time: the list keeps every row's room
  // and shows its last row.
  const toEnd = (selector) =>
    page.evaluate(async (sel) => {
      const list = document.querySelector(sel);
      for (let step = 0; step < 2000 && list.scrollTop + list.clientHeight < list.scrollHeight - 1; step += 1) {
        list.scrollTop += list.clientHeight;
        await new Promise((resolve) => requestAnimationFrame(resolve));
      }
      return { height: list.scrollHeight, last: [...list.querySelectorAll(':scope > [data-row]')].at(-1)?.textContent ?? '' };
    }, selector);
  const files = library.snapshots[0].files;
  const fileList = await toEnd('.file-list');
  expect(fileList.height).toBeGreaterThan(files.length * 20);
  expect(fileList.last).toContain(files.at(-1).path);
  const names = await page.locator('.game-nav button').evaluateAll((buttons) => buttons.map((b) => b.textContent));
  expect(names.length).toBeLessThan(100);
  const nav = await toEnd('.game-nav');
  expect(nav.height).toBeGreaterThan(500 * 30);
  expect(nav.last).toContain(library.games.at(-1).name);
  expect(problems).toEqual([]);
  await page.close();
}, 600000);

// Waits until the page's scrolling has come to rest: it left `from` (or
// stands at `target` already), then kept its place over several frames.
// Returns where it rests.
const scrollRest = (page, from, target) =>
  page.evaluate(
    ({ from: start, target: goal }) =>
      new Promise((resolve) => {
        let last = window.scrollY;
        let still = 0;
        let left = last !== start || Math.abs(last - goal) < 1;
        const tick = () => {
          const now = window.scrollY;
          if (now !== start) left = true;
          still = now === last ? still + 1 : 0;
          last = now;
          if (left && still >= 12) resolve(now);
          else requestAnimationFrame(tick);
        };
        requestAnimationFrame(tick);
      }),
    { from, target },
  );

test('with a snapshot selected and its card focused, Home reaches the top and End the bottom of a long history, press after press', async () => {
  // A note of several lines on every tenth snapshot makes rows taller than
  // the history expects before it has drawn them.
  const LONG_NOTE =
    'Before the fight at the castle gate: level 62, fourteen golden seeds, both flasks upgraded, every site of grace ' +
    'in the valley found. Sold the spare armour; keep the smithing stones from the mine for the new sword.';
  for (const [length, notes] of [[290, undefined], [600, LONG_NOTE], [1500, undefined], [1500, LONG_NOTE]]) {
    const { page, problems } = await browser.openDesktop(WIDE, { games: 3, snapshots: length, files: 20, notes });
    await mainNav(page, 'All snapshots').click();
    const ROW = '.timeline > [role="listitem"]';
    await page.locator(`${ROW}[aria-posinset="1"] .timeline-card`).waitFor();
    // A card in the middle of the list, clicked as a player opens a
    // snapshot's details: the card keeps the focus.
    await page.evaluate(() => window.scrollTo(0, document.documentElement.scrollHeight / 2));
    await frame(page);
    const card = page.locator(`${ROW} .timeline-card`).filter({ visible: true }).nth(3);
    await card.click();
    await page.locator('.snapshot-inspector').waitFor();
    expect(await page.evaluate(() => document.activeElement.className)).toBe('timeline-card');
    // The card keeps the focus throughout: it is never taken away and given
    // back (React gives it back by setting the page's scroll position,
    // which ends a smooth scroll).
    await page.evaluate(() => {
      window.focusLost = 0;
      document.activeElement.addEventListener('blur', () => {
        window.focusLost += 1;
      });
    });
    const bottom = () => page.evaluate(() => document.documentElement.scrollHeight - window.innerHeight);
    const misses = [];
    for (let round = 0; round < 3; round += 1) {
      let from = await page.evaluate(() => window.scrollY);
      await page.keyboard.press('End');
      let rest = await scrollRest(page, from, await bottom());
      // At the bottom of the page as it stands once the scrolling is over.
      if (rest < (await bottom()) - 1) misses.push(`${length} End: ${rest} of ${await bottom()}`);
      from = rest;
      await page.keyboard.press('Home');
      rest = await scrollRest(page, from, 0);
      if (rest > 0) misses.push(`${length} Home: ${rest}`);
    }
    expect(misses).toEqual([]);
    expect(await page.evaluate(() => [document.activeElement.className, window.focusLost])).toEqual(['timeline-card', 0]);
    expect(problems).toEqual([]);
    await page.close();
  }
}, 600000);
