// The interface at its edges in headless Chromium: save folders and game
// names too long for one line, the narrow list layout, where the keyboard
// focus goes when a control disables itself or a dialog changes, the
// comparison summary's arrow, scrolling behind a dialog and where a newly
// opened view starts. Screenshots are saved under test-results/ for review.
import { join } from 'node:path';
import { expect, test } from 'vitest';
import { RESULTS, useBrowser } from './browser.js';

const browser = useBrowser({ profilePrefix: 'kestrove-e2e-edges-', screenshots: true });

// A Steam compatibility folder: long segments with no blank to break at.
const STEAM_SAVES =
  '/home/player/.local/share/Steam/steamapps/compatdata/1086940/pfx/drive_c/users/steamuser/AppData/Local/' +
  "Larian Studios/Baldur's Gate 3/PlayerProfiles/Public/Savegames/Story";
const LONG_NAME = 'TheLegendOfHeroes_TrailsThroughDaybreakII_DigitalDeluxeEdition_SteamDeckVerified_ModdedPlaythrough_NewGamePlus';

const dialog = (page) => page.getByRole('dialog');
const mainNav = (page, name) => page.getByRole('navigation', { name: 'Main navigation' }).getByRole('button', { name });
const idle = (page) => page.waitForFunction(() => document.querySelector('.working') === null);

async function shot(page, name) {
  await page.evaluate(() => document.fonts.ready);
  await page.screenshot({ path: join(RESULTS, `edges-${name}.png`), animations: 'disabled' });
}

// How far anything inside `selector`, element or text, reaches past its
// right edge (0 when nothing does), and whether the element or the page scrolls sideways.
const overflow = (page, selector) => page.evaluate((sel) => {
  const box = document.querySelector(sel);
  const right = box.getBoundingClientRect().right;
  let past = 0;
  for (const el of box.querySelectorAll('*')) {
    if (el.getClientRects().length === 0) continue;
    past = Math.max(past, el.getBoundingClientRect().right - right);
  }
  // Text drawn past its own element's edge counts too, unless an element
  // inside the box cuts it off (a path cut short with an ellipsis).
  const texts = document.createTreeWalker(box, NodeFilter.SHOW_TEXT);
  const range = document.createRange();
  while (texts.nextNode()) {
    let cut = Infinity;
    for (let el = texts.currentNode.parentElement; el !== box; el = el.parentElement) {
      if (getComputedStyle(el).overflowX !== 'visible') cut = Math.min(cut, el.getBoundingClientRect().right);
    }
    range.selectNodeContents(texts.currentNode);
    for (const line of range.getClientRects()) past = Math.max(past, Math.min(line.right, cut) - right);
  }
  const page = document.documentElement;
  return {
    past: Math.ceil(past),
    scrolls: box.scrollWidth > box.clientWidth,
    pageScrolls: page.scrollWidth > page.clientWidth,
  };
}, selector);
const INSIDE = { past: 0, scrolls: false, pageScrolls: false };

// The element that holds the keyboard focus, named by its text or label.
const focused = (page) => page.evaluate(() => {
  const el = document.activeElement;
  if (!el || el === document.body) return 'the page';
  return el.getAttribute('aria-label') || el.textContent.trim() || el.className;
});

test('long save folders and game names break inside the restore dialog, the timeline and the storage legend', async () => {
  const { page, problems } = await browser.openDesktop({ width: 1280, height: 900 }, {
    snapshots: 12,
    files: 20,
    firstGame: { name: LONG_NAME, path: STEAM_SAVES },
  });

  // The restore dialog: the destination before, the recovery folder after.
  await mainNav(page, 'All snapshots').click();
  await page.locator('.timeline-card').filter({ hasText: LONG_NAME }).first().click();
  await page.getByRole('button', { name: 'Restore this save' }).click();
  await dialog(page).getByText(/files in checkpoint/).waitFor();
  expect(await dialog(page).locator('.field-label .mono').textContent()).toBe(STEAM_SAVES);
  expect(await overflow(page, '.modal')).toEqual(INSIDE);
  await shot(page, 'restore-long-path');
  await dialog(page).getByLabel('I have closed the game').check();
  await dialog(page).getByRole('button', { name: 'Restore save' }).click();
  await dialog(page).getByText('Original files preserved at', { exact: false }).waitFor();
  expect(await overflow(page, '.modal')).toEqual(INSIDE);
  await shot(page, 'restore-long-recovery');
  await dialog(page).getByRole('button', { name: 'Done' }).click();
  await dialog(page).waitFor({ state: 'detached' });

  // The timeline's meta line, the game's history and the storage legend,
  // down to a narrow window.
  for (const width of [1280, 900, 700]) {
    await page.setViewportSize({ width, height: 900 });
    await mainNav(page, 'All snapshots').click();
    expect({ width, where: 'timeline', ...(await overflow(page, '.timeline')) }).toEqual({ width, where: 'timeline', ...INSIDE });
    // The game's own history: its save folder is cut short, its title breaks.
    await mainNav(page, 'Game library').click();
    await page.getByRole('button', { name: `Open ${LONG_NAME} history` }).click();
    await page.locator('.game-detail-bar').waitFor();
    expect({ width, where: 'history', ...(await overflow(page, 'main')) }).toEqual({ width, where: 'history', ...INSIDE });
    if (width === 900) await shot(page, 'history-long-name');
    await mainNav(page, 'Storage & integrity').click();
    expect({ width, where: 'legend', ...(await overflow(page, '.storage-overview')) }).toEqual({ width, where: 'legend', ...INSIDE });
  }
  await shot(page, 'storage-long-name');
  expect(problems).toEqual([]);
  await page.close();
});

test('a list-view card keeps its footer below the cover at the narrow steps', async () => {
  const { page, problems } = await browser.openDemo({ width: 980, height: 900 });
  await page.getByRole('button', { name: 'List view' }).click();
  for (const width of [980, 900, 800, 701, 700, 600]) {
    await page.setViewportSize({ width, height: 900 });
    const overlaps = await page.locator('.list-view .game-card').evaluateAll((cards) => cards.map((card) => {
      const cover = card.querySelector('.cover-wrap').getBoundingClientRect();
      const footer = card.querySelector('.card-footer').getBoundingClientRect();
      const across = Math.min(cover.right, footer.right) - Math.max(cover.left, footer.left);
      const down = Math.min(cover.bottom, footer.bottom) - Math.max(cover.top, footer.top);
      return Math.max(0, Math.round(across)) * Math.max(0, Math.round(down));
    }));
    expect({ width, overlaps }).toEqual({ width, overlaps: overlaps.map(() => 0) });
    if (width === 900) await shot(page, 'list-view-900');
  }
  expect(problems).toEqual([]);
  await page.close();
});

test('the focus stays on a control when a button disables itself or a restore ends', async () => {
  const { page, problems } = await browser.openDesktop({ width: 1280, height: 900 }, { snapshots: 12, files: 20 });

  // "Detect installed games" by keyboard: disabled while the detection runs,
  // it has the focus again once it is done, and Escape then returns it to
  // the button that opened the dialog.
  const addGame = page.locator('.page-heading').getByRole('button', { name: 'Add game' });
  await addGame.focus();
  await page.keyboard.press('Enter');
  await dialog(page).waitFor();
  const detect = dialog(page).getByRole('button', { name: /Detect installed games/ });
  await detect.focus();
  await page.keyboard.press('Enter');
  await dialog(page).getByText('No new games found.', { exact: false }).waitFor();
  await idle(page);
  await expect(focused(page)).resolves.toMatch(/^Detect installed games/);
  await page.keyboard.press('Escape');
  await dialog(page).waitFor({ state: 'detached' });
  await expect(focused(page)).resolves.toBe('Add game');

  // Compare by keyboard: the dialog opens, and Escape returns the focus to
  // the Compare button.
  await page.getByRole('navigation', { name: 'Monitored games' }).getByRole('button').first().click();
  const boxes = page.locator('.compare-checkbox');
  await boxes.nth(0).check();
  await boxes.nth(1).check();
  await page.locator('.timeline-toolbar').getByRole('button', { name: /Compare/ }).focus();
  await page.keyboard.press('Enter');
  await dialog(page).waitFor();
  await idle(page);
  await page.keyboard.press('Escape');
  await dialog(page).waitFor({ state: 'detached' });
  await expect(focused(page)).resolves.toBe('Compare (2/2)');

  // The snapshot's file list is reached by Tab and shows the focus ring.
  await page.locator('.timeline-card').first().click();
  await page.locator('.snapshot-inspector').getByRole('button', { name: 'Edit details' }).focus();
  await page.keyboard.press('Tab');
  const ring = (selector) => page.evaluate((sel) => {
    const el = document.querySelector(sel);
    const look = getComputedStyle(el);
    return { focused: document.activeElement === el, outline: `${look.outlineStyle} ${look.outlineWidth} ${look.outlineColor}` };
  }, selector);
  const ACCENT_RING = { focused: true, outline: 'solid 2px rgb(192, 233, 148)' };
  expect(await ring('.file-list')).toEqual(ACCENT_RING);

  // The restore dialog's change list likewise; after the restore the focus
  // is on "Done", and closing gives it back to "Restore this save".
  await page.getByRole('button', { name: 'Restore this save' }).focus();
  await page.keyboard.press('Enter');
  await dialog(page).getByText(/files in checkpoint/).waitFor();
  await expect(focused(page)).resolves.toBe('Close dialog');
  await page.keyboard.press('Tab');
  expect(await ring('.modal .discovered-list')).toEqual(ACCENT_RING);
  await page.keyboard.press('Tab');
  await page.keyboard.press('Space');
  await page.keyboard.press('Tab');
  await page.keyboard.press('Tab');
  await expect(focused(page)).resolves.toBe('Restore save');
  await page.keyboard.press('Enter');
  await dialog(page).getByText('Original files preserved at', { exact: false }).waitFor();
  await idle(page);
  await expect(focused(page)).resolves.toBe('Done');
  await page.keyboard.press('Enter');
  await dialog(page).waitFor({ state: 'detached' });
  await expect(focused(page)).resolves.toBe('Restore this save');
  expect(problems).toEqual([]);
  await page.close();
});

test('the comparison arrow stands level with its dates', async () => {
  const { page, problems } = await browser.openDemo({ width: 1280, height: 900 });
  await page.getByRole('navigation', { name: 'Monitored games' }).getByRole('button', { name: 'Elden Ring' }).click();
  await page.locator('.compare-checkbox').nth(0).check();
  await page.locator('.compare-checkbox').nth(2).check();
  await page.locator('.timeline-toolbar').getByRole('button', { name: /Compare/ }).click();
  const middles = await page.locator('.compare-summary').evaluate((summary) => {
    const range = document.createRange();
    range.selectNodeContents(summary.firstChild);
    const text = range.getBoundingClientRect();
    const arrow = summary.querySelector('svg').getBoundingClientRect();
    return { text: text.top + text.height / 2, arrow: arrow.top + arrow.height / 2 };
  });
  expect(Math.abs(middles.arrow - middles.text)).toBeLessThanOrEqual(1);
  await shot(page, 'compare-summary');
  expect(problems).toEqual([]);
  await page.close();
});

test('a dialog keeps its scrolling to itself, and a newly opened view starts at the top', async () => {
  const { page, problems } = await browser.openDemo({ width: 1280, height: 420 });
  const pageTop = () => page.evaluate(() => Math.round(window.scrollY));

  // A dialog taller than the window, over a page scrolled part of the way.
  await page.evaluate(() => window.scrollTo(0, 300));
  await page.waitForFunction(() => Math.round(window.scrollY) === 300);
  await page.getByRole('button', { name: 'About Kestrove' }).click();
  const modal = page.locator('.modal');
  await modal.waitFor();
  const box = await modal.boundingBox();
  expect(await modal.evaluate((el) => el.scrollHeight > el.clientHeight)).toBe(true);
  // Over the backdrop beside the dialog; then over the dialog down to its
  // end, and further down: the page stays where it was. Scrolling back up to
  // the dialog's top gives any scroll of the page the time to show.
  await page.mouse.move(box.x / 2, box.y + box.height / 2);
  await page.mouse.wheel(0, 2000);
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await page.mouse.wheel(0, 2000);
  await page.waitForFunction(() => {
    const el = document.querySelector('.modal');
    return el.scrollTop >= el.scrollHeight - el.clientHeight - 1;
  });
  await page.mouse.wheel(0, 2000);
  await page.mouse.wheel(0, -4000);
  await page.waitForFunction(() => document.querySelector('.modal').scrollTop === 0);
  expect(await pageTop()).toBe(300);
  await page.keyboard.press('Escape');
  await modal.waitFor({ state: 'detached' });

  // Views opened from a page scrolled to its end start at the top.
  const openers = [
    ['the recent activity link', () => page.getByRole('button', { name: /View all snapshots/ }).click(), 'All snapshots'],
    ['the sidebar', () => mainNav(page, 'Storage & integrity').click(), 'Storage & integrity'],
    ['the sidebar', () => mainNav(page, 'Game library').click(), 'Game library'],
    ['a recent activity row', () => page.locator('.activity-row').first().click(), null],
  ];
  for (const [from, open, title] of openers) {
    await page.evaluate(() => window.scrollTo(0, document.documentElement.scrollHeight));
    await page.waitForFunction(() => window.scrollY > 0);
    await open();
    if (title) await page.locator('.breadcrumb strong').filter({ hasText: title }).waitFor();
    else await page.locator('.snapshot-inspector').waitFor();
    expect({ from, top: await pageTop() }).toEqual({ from, top: 0 });
  }
  expect(problems).toEqual([]);
  await page.close();
});
