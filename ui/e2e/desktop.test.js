// The desktop mode in headless Chromium against the fake shell of
// fakeShell.js: the overlays that its events and actions raise, and what the
// page keeps over many library reloads.
import { expect, test } from 'vitest';
import { useBrowser } from './browser.js';

const WIDE = { width: 1440, height: 900 };
const NARROW = { width: 600, height: 900 };
// How long a toast stays (TOAST_MS of the page's runtime).
const TOAST_MS = 5500;

const browser = useBrowser({ profilePrefix: 'kestrove-e2e-desktop-' });

const LONG_ERROR =
  'Snapshot engine lock failed: could not write /home/player/.local/share/kestrove/blobs/' +
  '4f/4f2a9c0e5b7d1a3c8e6f0b2d4a6c8e0f2b4d6a8c0e2f4b6d8a0c2e4f6b8d0a2c.tmp: no space left on device';

// The drawn boxes of the toast and the dialog error popup, with their
// distance from the window's bottom edge; null for one that is not shown.
const overlayBoxes = (page) => page.evaluate(() => {
  const box = (selector) => {
    const el = document.querySelector(selector);
    if (!el) return null;
    const r = el.getBoundingClientRect();
    return { left: r.left, right: r.right, top: r.top, bottom: r.bottom, fromBottom: Math.round(window.innerHeight - r.bottom) };
  };
  return { toast: box('.toast'), popup: box('.modal-error') };
});

const overlap = (a, b) =>
  Math.max(0, Math.min(a.right, b.right) - Math.max(a.left, b.left)) *
  Math.max(0, Math.min(a.bottom, b.bottom) - Math.max(a.top, b.top));

test('a toast and the dialog error popup shown together do not cover each other', async () => {
  const cases = [
    [WIDE, 'Snapshot engine lock failed'],
    [WIDE, LONG_ERROR],
    [NARROW, 'Snapshot engine lock failed'],
    [NARROW, LONG_ERROR],
  ];
  for (const [size, error] of cases) {
    const { page, problems } = await browser.openDesktop(size, { snapshots: 12, files: 20 });
    const where = `${size.width} px, ${error.length} characters`;
    // The toast goes after 5.5 s, which the steps below can outlast on a busy
    // machine: here it stays until dismissed, since only its place is tested.
    await page.evaluate((toastMs) => {
      const setTimer = window.setTimeout;
      window.setTimeout = (callback, delay, ...args) =>
        setTimer(callback, delay === toastMs ? 10 * 60 * 1000 : delay, ...args);
    }, TOAST_MS);
    // The toast alone stands at its place above the status bar.
    await page.locator('.statusbar').getByRole('button', { name: /Panic save/ }).click();
    await page.locator('.toast').filter({ hasText: 'Bad idea detected. Evidence preserved.' }).waitFor();
    const alone = (await overlayBoxes(page)).toast;
    expect({ where, fromBottom: alone.fromBottom }).toEqual({ where, fromBottom: 49 });

    // A dialog, then an engine failure: the popup keeps its place and the
    // toast moves up just clear of it.
    await page.locator('.page-heading').getByRole('button', { name: 'Add game' }).click();
    await page.getByRole('dialog').waitFor();
    await page.evaluate((text) => window.fakeShell.emit('engine-error', text), error);
    await page.locator('.modal-error').filter({ hasText: error }).waitFor();
    await page.waitForFunction(() => {
      const t = document.querySelector('.toast')?.getBoundingClientRect();
      const p = document.querySelector('.modal-error')?.getBoundingClientRect();
      return t && p && t.bottom <= p.top;
    });
    const both = await overlayBoxes(page);
    expect({ where, area: overlap(both.toast, both.popup) }).toEqual({ where, area: 0 });
    expect({ where, popup: both.popup.fromBottom }).toEqual({ where, popup: 25 });
    expect(both.popup.top - both.toast.bottom).toBeGreaterThanOrEqual(4);
    expect(both.popup.top - both.toast.bottom).toBeLessThanOrEqual(12);
    expect(both.toast.top).toBeGreaterThan(0);
    // Both texts are there to read, the toast's above the popup.
    expect(await page.locator('.toast').textContent()).toBe('Bad idea detected. Evidence preserved.');

    // Dismissed, the popup takes the toast's lift with it.
    await page.getByRole('button', { name: 'Dismiss dialog error' }).click();
    await page.waitForFunction(() => document.querySelector('.modal-error') === null);
    const after = await overlayBoxes(page);
    expect({ where, fromBottom: after.toast?.fromBottom }).toEqual({ where, fromBottom: 49 });
    expect(problems).toEqual([]);
    await page.close();
  }
});

// Counts after a full garbage collection (twice, with room for the
// finalizers that count the fake shell's live replies).
async function settledCounts(page, cdp) {
  for (let i = 0; i < 2; i += 1) {
    await cdp.send('HeapProfiler.collectGarbage');
    await page.waitForTimeout(150);
  }
  const { metrics } = await cdp.send('Performance.getMetrics');
  const m = Object.fromEntries(metrics.map(({ name, value }) => [name, value]));
  const shell = await page.evaluate(() => window.fakeShell.stats());
  return { nodes: m.Nodes, listeners: m.JSEventListeners, subscriptions: shell.listeners, ...shell };
}

test('many reloads and snapshot changes leave no old library behind', async () => {
  const SNAPSHOTS = 40;
  const { page, problems } = await browser.openDesktop(WIDE, { snapshots: SNAPSHOTS, files: 24 });
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Performance.enable');
  const mainNav = (name) => page.getByRole('navigation', { name: 'Main navigation' }).getByRole('button', { name });
  const reloaded = async (events) => {
    const before = (await page.evaluate(() => window.fakeShell.stats())).requests;
    for (let i = 0; i < events; i += 1) await page.evaluate(() => window.fakeShell.advance());
    await page.waitForFunction((n) => window.fakeShell.stats().requests >= n, before + events);
    await page.waitForTimeout(100);
  };

  // One round: the full timeline, a snapshot's details, a change of its
  // flags, a dialog, and the library changing underneath.
  const round = async (n) => {
    await mainNav('All snapshots').click();
    await page.locator('.timeline-card').nth(n % 10).click();
    await page.getByRole('button', { name: 'Toggle favorite' }).click();
    await page.waitForFunction(() => !document.querySelector('.working'));
    await page.getByRole('button', { name: 'Restore this save' }).click();
    await page.getByRole('dialog').waitFor();
    await page.keyboard.press('Escape');
    await reloaded(3);
    await mainNav('Game library').click();
    await reloaded(2);
  };

  await round(0);
  const first = await settledCounts(page, cdp);
  for (let n = 1; n <= 12; n += 1) await round(n);
  // A reply still on its way (parsed, or being laid over the library shown)
  // holds its own copies until it is applied: counted once the page has
  // taken every reply in.
  let last;
  await expect
    .poll(async () => {
      last = await settledCounts(page, cdp);
      return last.liveFileLists;
    }, { timeout: 30000 })
    .toBeLessThanOrEqual(SNAPSHOTS + 4);

  // The same screen as after the first round, with nothing more kept: the
  // page's nodes and listeners, the shell's subscriptions and, of all the
  // replies, only the file lists of the current library's own snapshots,
  // each once (a reply's unchanged records are those already shown, so the
  // fresh copies go at once), and the few of dropped snapshots that React's
  // last renders may still hold (it stays at that, however many reloads).
  expect(last.requests - first.requests).toBeGreaterThanOrEqual(12 * 6);
  // A few nodes come and go with the texts (ages, counts); one round's
  // timeline and details alone are well over a thousand.
  expect(Math.abs(last.nodes - first.nodes)).toBeLessThanOrEqual(25);
  expect({ listeners: last.listeners, subscriptions: last.subscriptions })
    .toEqual({ listeners: first.listeners, subscriptions: 2 });
  expect(last.liveLibraries).toBeLessThanOrEqual(3);
  expect(last.liveFileLists).toBeGreaterThanOrEqual(SNAPSHOTS);
  expect(last.liveFileLists).toBeLessThanOrEqual(SNAPSHOTS + 4);
  expect(problems).toEqual([]);
  await page.close();
});

test('a snapshot of 10,000 files: every file and every compared entry is reached by scrolling and the keyboard', async () => {
  const { page, problems } = await browser.openDesktop(WIDE, { snapshots: 8, files: 10000 });
  await page.getByRole('navigation', { name: 'Main navigation' }).getByRole('button', { name: 'All snapshots' }).click();
  await page.locator('.timeline-card').first().click();

  // Only the rows in sight are drawn; the list scrolls by the keyboard to
  // its last file and back, each drawn where the list shows it.
  const files = page.locator('.snapshot-inspector .file-list');
  const inSight = (list, text) =>
    list.evaluate((element, wanted) => {
      const row = [...element.querySelectorAll('[data-row]')].find((r) => r.textContent.includes(wanted));
      if (!row) return false;
      const a = element.getBoundingClientRect();
      const b = row.getBoundingClientRect();
      return b.top >= a.top - 1 && b.bottom <= a.bottom + 1;
    }, text);
  expect(await files.locator('[data-row]').count()).toBeLessThan(100);
  expect(await files.getAttribute('tabindex')).toBe('0');
  await files.focus();
  await page.keyboard.press('End');
  await expect.poll(() => inSight(files, 'slot9/region-9999.sav'), { timeout: 30000 }).toBe(true);
  await page.keyboard.press('Home');
  await expect.poll(() => inSight(files, 'slot0/region-0000.sav'), { timeout: 30000 }).toBe(true);
  // Half way by the scroll bar: the file there is drawn.
  await files.evaluate((element) => {
    element.scrollTop = 5000 * 24;
  });
  await expect.poll(() => inSight(files, 'region-5000.sav'), { timeout: 30000 }).toBe(true);

  // Two snapshots of one game (the fake shell takes its four games in turn):
  // a third of the files differ, 3,334 entries, in path order.
  const boxes = page.locator('.compare-checkbox');
  await boxes.nth(0).check();
  await boxes.nth(4).check();
  await page.locator('.timeline-toolbar').getByRole('button', { name: /Compare/ }).click();
  const entries = page.getByRole('dialog').locator('.compare-list');
  await entries.waitFor();
  expect(await entries.locator('.compare-row').count()).toBeLessThan(100);
  expect(await entries.locator('.compare-row').first().textContent()).toContain('slot0/region-0000.sav');
  await entries.focus();
  await page.keyboard.press('End');
  await expect.poll(() => inSight(entries, 'slot9/region-9999.sav'), { timeout: 30000 }).toBe(true);
  // The last entry is the last row: nothing is cut off below it.
  expect(await entries.evaluate((element) => element.scrollHeight - element.scrollTop - element.clientHeight)).toBeLessThanOrEqual(1);
  expect(problems).toEqual([]);
  await page.close();
});

test('150 games: the cards and the sidebar draw what is in sight, and scrolling and Tab reach the last game', async () => {
  const { page, problems } = await browser.openDesktop(WIDE, { games: 150, snapshots: 20, files: 5 });
  const name = (n) => ['Elden Ring', 'Hades', 'Stardew Valley', 'Hollow Knight', 'Celeste', 'Outer Wilds'][n % 6] + (n >= 6 ? ` ${n}` : '');
  const cards = page.locator('.game-grid .card-main');
  expect(await cards.count()).toBeLessThan(60);
  // The games without snapshots come last, in library order.
  await page.evaluate(() => window.scrollTo(0, document.documentElement.scrollHeight));
  await expect.poll(() => cards.last().getAttribute('aria-label'), { timeout: 30000 }).toBe(`Open ${name(149)} history`);

  // Tab goes from card to card past the ones first drawn (two buttons each).
  await page.evaluate(() => window.scrollTo(0, 0));
  await cards.first().focus();
  for (let n = 1; n < 2 * 60; n += 1) await page.keyboard.press('Tab');
  // Card 59 is game 59 (20 games with snapshots, then game 0, then 21 on),
  // a paused one (every fourth game is).
  expect(await page.evaluate(() => document.activeElement.getAttribute('aria-label'))).toBe(`Resume ${name(59)} monitoring`);

  // The sidebar's list: Tab goes from game to game past the ones first
  // drawn, each focused game drawn in sight.
  const nav = page.getByRole('navigation', { name: 'Monitored games' });
  expect(await nav.getByRole('button').count()).toBeLessThan(60);
  await nav.getByRole('button').first().focus();
  for (let n = 1; n < 60; n += 1) await page.keyboard.press('Tab');
  const focused = await page.evaluate(() => {
    const element = document.activeElement;
    const list = element.closest('nav').getBoundingClientRect();
    const box = element.getBoundingClientRect();
    return { text: element.textContent, inSight: box.top >= list.top - 1 && box.bottom <= list.bottom + 1 };
  });
  expect(focused).toEqual({ text: name(59), inSight: true });
  expect(problems).toEqual([]);
  await page.close();
});
