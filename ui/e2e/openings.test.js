// A dialog that shows a reply it loads starts every opening from nothing:
// the first state drawn when it appears is read in the page, before anything
// that runs after the drawing could mend it.
import { expect, test } from 'vitest';
import { useBrowser } from './browser.js';

const browser = useBrowser({ profilePrefix: 'kestrove-e2e-openings-', viewport: { width: 1280, height: 900 } });

const dialog = (page) => page.getByRole('dialog');

// Notes, in the page, the state of the first dialog box that enters the
// document from now on, as it stood when it entered.
const watchNextDialog = (page) =>
  page.evaluate(() => {
    window.firstDialog = null;
    const read = (box) => {
      const tick = box.querySelector('.modal-confirm input');
      const restore = [...box.querySelectorAll('button')].find((b) => b.textContent.trim() === 'Restore save');
      return {
        text: box.textContent,
        ticked: tick ? tick.checked : null,
        restoreDisabled: restore ? restore.disabled : null,
      };
    };
    const observer = new MutationObserver((records) => {
      for (const record of records) {
        for (const node of record.addedNodes) {
          const box = node.nodeType === 1 && (node.matches('.modal') ? node : node.querySelector('.modal'));
          if (box && window.firstDialog === null) {
            window.firstDialog = read(box);
            observer.disconnect();
            return;
          }
        }
      }
    });
    observer.observe(document.body, { childList: true, subtree: true });
  });

test('a restore dialog opened again shows neither the previous preview nor the previous tick', async () => {
  const { page, problems } = await browser.openDemo();
  await page.getByRole('navigation', { name: 'Main navigation' }).getByRole('button', { name: 'All snapshots' }).click();
  const cards = page.locator('.timeline-card');
  const inspector = page.locator('.snapshot-inspector');

  // One opening: preview read, box ticked, cancelled.
  await cards.nth(0).click();
  await inspector.getByRole('button', { name: 'Restore this save' }).click();
  await dialog(page).getByText(/files will change\./).waitFor();
  await dialog(page).getByLabel('I have closed the game').check();
  expect(await dialog(page).getByRole('button', { name: 'Restore save' }).isDisabled()).toBe(false);
  await dialog(page).getByRole('button', { name: 'Cancel' }).click();
  await dialog(page).waitFor({ state: 'detached' });

  // The next opening, for another snapshot (of another game).
  const games = await page.locator('.timeline-meta').evaluateAll((els) => els.map((el) => el.textContent.split(' · ')[0]));
  const other = games.findIndex((name) => name !== games[0]);
  expect(other).toBeGreaterThan(0);
  await cards.nth(other).click();
  await watchNextDialog(page);
  await inspector.getByRole('button', { name: 'Restore this save' }).click();
  await dialog(page).getByText(/files will change\./).waitFor();
  const first = await page.evaluate(() => window.firstDialog);
  expect(first.text).toContain('Checking checkpoint and current save files…');
  expect(first.text).not.toContain('files will change.');
  expect(first.ticked === null || first.ticked === false).toBe(true);
  expect(first.restoreDisabled).toBe(true);
  // Drawn at last: this snapshot's preview, the box unticked.
  expect(await dialog(page).getByLabel('I have closed the game').isChecked()).toBe(false);
  expect(await dialog(page).getByRole('button', { name: 'Restore save' }).isDisabled()).toBe(true);

  expect(problems).toEqual([]);
  await page.close();
});
