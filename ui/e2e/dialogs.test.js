// The dialogs of the browser demonstration in headless Chromium: adding a
// game, a checkpoint, its details, a comparison, a restore and a library
// verification, each ending in the state and texts the user should see. A
// screenshot of every dialog is saved under test-results/ for review.
import { join } from 'node:path';
import { expect, test } from 'vitest';
import { RESULTS, useBrowser } from './browser.js';

const SIZE = { width: 1280, height: 900 };

const browser = useBrowser({ profilePrefix: 'kestrove-e2e-dialogs-', viewport: SIZE, screenshots: true });
const openDemo = () => browser.openDemo();

const dialog = (page) => page.getByRole('dialog');
const title = (page) => page.locator('#modal-title');
const toast = (page, text) => page.locator('.toast').filter({ hasText: text }).waitFor();

async function shot(page, name) {
  await page.evaluate(() => document.fonts.ready);
  await page.screenshot({ path: join(RESULTS, `dialog-${name}.png`), animations: 'disabled' });
}

// Where the save-folder box stands in its field: its indent from the
// field's caption, its width against the field's and its type size.
const pathBox = (page) => dialog(page).locator('.path-input').evaluate((box) => {
  const field = box.closest('.field-label');
  const outer = field.getBoundingClientRect();
  const inner = box.getBoundingClientRect();
  return {
    indent: inner.left - outer.left,
    widthShort: outer.width - inner.width,
    fontSize: getComputedStyle(box).fontSize,
    fieldFontSize: getComputedStyle(field).fontSize,
    inputFontSize: getComputedStyle(box.querySelector('input')).fontSize,
  };
});
const FLUSH_PATH_BOX = { indent: 0, widthShort: 0, fontSize: '11px', fieldFontSize: '11px', inputFontSize: '10px' };

// A checkbox's look: drawn by the page (not the browser's own) and filled.
const boxLook = (locator) => locator.evaluate((el) => {
  const look = getComputedStyle(el);
  return { appearance: look.appearance, background: look.backgroundColor, border: look.borderTopColor };
});

async function closed(page) {
  await dialog(page).waitFor({ state: 'detached' });
}

test('add a game, checkpoint it, edit the checkpoint, compare, restore and verify', async () => {
  const { page, problems } = await openDemo();

  // Add a game: detection finds nothing new in the sample library, the
  // folder comes from the demonstration's chooser, and the check counts it.
  await page.locator('.page-heading').getByRole('button', { name: 'Add game' }).click();
  await expect(title(page).textContent()).resolves.toBe('A little insurance for your next adventure.');
  expect(await page.evaluate(() => document.activeElement?.getAttribute('aria-label'))).toBe('Close dialog');
  expect(await page.getByText('Browse ~/Library (hidden in macOS)').count()).toBe(0);
  const protect = dialog(page).getByRole('button', { name: 'Protect this game' });
  expect(await protect.isDisabled()).toBe(true);
  await dialog(page).getByRole('button', { name: /Detect installed games/ }).click();
  await dialog(page).getByText('No new games found. Choose a save folder manually below.').waitFor();
  await dialog(page).getByPlaceholder('e.g. Baldur’s Gate 3').fill('Celeste <b>bold</b>');
  await dialog(page).getByRole('button', { name: /Choose save folder/ }).click();
  expect(await dialog(page).getByPlaceholder('Choose the folder containing your saves').inputValue()).toBe('~/Games/MyGame/Saves');
  await dialog(page).getByText('1 save files found · 1.0 KB').waitFor();
  expect(await protect.isDisabled()).toBe(false);
  expect(await pathBox(page)).toEqual(FLUSH_PATH_BOX);
  await shot(page, 'add-game');
  await protect.click();
  await toast(page, 'Demo game added. No real folder is being monitored.');
  await closed(page);
  // The name stands as text, never as markup.
  const added = page.getByRole('navigation', { name: 'Monitored games' }).getByRole('button', { name: 'Celeste <b>bold</b>' });
  await added.waitFor();

  // A checkpoint of the new game, named.
  await added.click();
  await page.locator('.page-heading').getByRole('button', { name: 'Create checkpoint' }).click();
  await expect(title(page).textContent()).resolves.toBe('Future you may appreciate this.');
  const select = dialog(page).getByRole('combobox');
  expect(await select.evaluate((el) => el.selectedOptions[0].textContent)).toBe('Celeste <b>bold</b>');
  // The caption beside a field's name keeps its own smaller type.
  expect(await dialog(page).getByText('(optional)').evaluate((el) => {
    const look = getComputedStyle(el);
    return [look.marginLeft, look.fontSize];
  })).toEqual(['4px', '10px']);
  await dialog(page).getByPlaceholder('Before I do something stupid').fill('Before the summit');
  await shot(page, 'checkpoint');
  await dialog(page).getByRole('button', { name: 'Create checkpoint' }).click();
  await toast(page, 'Demo checkpoint created. No real files changed.');
  await closed(page);
  const card = page.locator('.timeline-card').filter({ hasText: 'Before the summit' });
  await card.waitFor();

  // Its details.
  await card.click();
  await page.locator('.snapshot-inspector').getByRole('button', { name: 'Edit details' }).click();
  await expect(title(page).textContent()).resolves.toBe('Leave a note for future you.');
  expect(await dialog(page).getByPlaceholder('Before the final boss').inputValue()).toBe('Before the summit');
  await dialog(page).getByPlaceholder('Before the final boss').fill('Summit attempt');
  await dialog(page).getByPlaceholder('What makes this moment worth keeping?').fill('<i>all strawberries</i>');
  await shot(page, 'details');
  await dialog(page).getByRole('button', { name: 'Save details' }).click();
  await toast(page, 'Snapshot details saved.');
  await closed(page);
  await page.locator('.snapshot-inspector h2').filter({ hasText: 'Summit attempt' }).waitFor();
  await page.locator('.snapshot-notes').filter({ hasText: '<i>all strawberries</i>' }).waitFor();

  // A comparison of two snapshots of one sample game.
  await page.getByRole('navigation', { name: 'Monitored games' }).getByRole('button', { name: 'Elden Ring' }).click();
  const boxes = page.locator('.compare-checkbox');
  await boxes.nth(0).check();
  await boxes.nth(3).check();
  await page.locator('.timeline-toolbar').getByRole('button', { name: /Compare/ }).click();
  await expect(title(page).textContent()).resolves.toBe('What changed between saves?');
  expect(await page.locator('.modal.wide').count()).toBe(1);
  expect(await page.locator('.compare-head').textContent()).toBe('FILE / STATUS' + 'BEFORE' + 'AFTER');
  const rows = await page.locator('.compare-row').count();
  const empty = await page.getByText('Same files. Same state.').count();
  expect(rows > 0 || empty === 1).toBe(true);
  await shot(page, 'compare');
  // Escape closes it, and the focus goes back to the button that opened it.
  await page.keyboard.press('Escape');
  await closed(page);
  expect(await page.evaluate(() => document.activeElement?.textContent)).toMatch(/^Compare/);

  // A restore of a checkpoint: preview, the closed-game tick, the outcome.
  await page.locator('.timeline-card').nth(2).click();
  await page.locator('.snapshot-inspector').getByRole('button', { name: 'Restore this save' }).click();
  await expect(title(page).textContent()).resolves.toBe('Restore this checkpoint?');
  await dialog(page).getByText(/files in checkpoint · \d+ current files · \d+ files will change\./).waitFor();
  const restore = dialog(page).getByRole('button', { name: 'Restore save' });
  expect(await restore.isDisabled()).toBe(true);
  // The tick box looks like the timeline's compare boxes: dark when empty,
  // the accent when ticked.
  const closedGame = dialog(page).getByLabel('I have closed the game');
  const compareBox = page.locator('.compare-checkbox').nth(1);
  expect(await compareBox.isChecked()).toBe(false);
  expect(await boxLook(closedGame)).toEqual(await boxLook(compareBox));
  await closedGame.check();
  const accent = await page.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue('--accent').trim());
  const rgb = `rgb(${[1, 3, 5].map((i) => parseInt(accent.slice(i, i + 2), 16)).join(', ')})`;
  expect(await boxLook(closedGame)).toEqual({ appearance: 'none', background: rgb, border: rgb });
  expect(await restore.isDisabled()).toBe(false);
  await shot(page, 'restore-preview');
  const before = await page.locator('.timeline-card').count();
  await restore.click();
  await expect(title(page).textContent()).resolves.toBe('Save files restored and verified');
  await dialog(page).getByText(/^\d+ files verified · \d+ files changed\.$/).waitFor();
  await dialog(page).getByText('Open the game and load its save to check your progress.').waitFor();
  await dialog(page).getByText('Browser demo: no real files changed.').waitFor();
  expect(await dialog(page).getByRole('button', { name: 'Restore save' }).count()).toBe(0);
  await shot(page, 'restore-result');
  await dialog(page).getByRole('button', { name: 'Done' }).click();
  await closed(page);
  // The safety copy taken before the restore is in the history.
  await page.locator('.timeline-card').filter({ hasText: 'Before restore' }).first().waitFor();
  expect(await page.locator('.timeline-card').count()).toBe(before + 1);

  // Verification of the whole library.
  await page.getByRole('navigation', { name: 'Main navigation' }).getByRole('button', { name: 'Storage & integrity' }).click();
  await page.getByRole('button', { name: 'Verify snapshot library' }).click();
  await expect(title(page).textContent()).resolves.toBe('Your library, inspected.');
  const snapshots = await page.evaluate(() => JSON.parse(localStorage.getItem('kestrove-demo-v1')).snapshots.length);
  expect(await page.locator('.verify-hero strong').textContent()).toBe(String(snapshots));
  await dialog(page).getByText('healthy demo snapshots').waitFor();
  expect(await page.locator('.verify-results').innerText()).toMatch(/Missing blobs\s+0\s+Corrupt blobs\s+0\s+Orphaned blobs\s+0/);
  await dialog(page).getByText('This is a simulated report.', { exact: false }).waitFor();
  await shot(page, 'verify');
  await dialog(page).getByRole('button', { name: 'Done' }).click();
  await closed(page);

  expect(problems).toEqual([]);
  await page.close();
});

test('the about and save-folder dialogs, and closing by the backdrop', async () => {
  const { page, problems } = await openDemo();
  await page.getByRole('button', { name: 'About Kestrove' }).click();
  await expect(title(page).textContent()).resolves.toBe('Because autosave is not a backup strategy.');
  await dialog(page).getByText('You’re exploring the browser demo.', { exact: false }).waitFor();
  await shot(page, 'about');
  // A press inside the box does not close it; one on the backdrop does.
  await page.locator('.modal-description').click();
  expect(await dialog(page).count()).toBe(1);
  await page.mouse.click(5, 5);
  await closed(page);

  await page.getByRole('navigation', { name: 'Monitored games' }).getByRole('button').first().click();
  await page.locator('.game-detail-bar').getByRole('button', { name: /Change save folder/ }).click();
  await expect(title(page).textContent()).resolves.toBe("Choose the game's actual save folder");
  const field = dialog(page).getByRole('textbox');
  await field.fill('~/Games/empty');
  await dialog(page).getByText('0 save files found · 0 B This folder is empty and cannot protect your progress.').waitFor();
  expect(await dialog(page).getByRole('button', { name: 'Use this save folder' }).isDisabled()).toBe(true);
  await dialog(page).getByRole('button', { name: 'Browse save folder' }).click();
  await dialog(page).getByText('1 save files found · 1.0 KB').waitFor();
  expect(await pathBox(page)).toEqual(FLUSH_PATH_BOX);
  await shot(page, 'save-folder');
  await dialog(page).getByRole('button', { name: 'Use this save folder' }).click();
  await toast(page, 'Save folder corrected. Current save files are backed up.');
  await closed(page);
  await page.locator('.timeline-card').filter({ hasText: 'First checkpoint in corrected save folder' }).waitFor();

  expect(problems).toEqual([]);
  await page.close();
});
