// A reply that arrives after the user moved on lands only where it was
// asked: in desktop mode against the fake shell, with the replies held and
// released once the page shows something else.
import { expect, test } from 'vitest';
import { useBrowser } from './browser.js';
import { cloudFolder } from './fakeShell.js';

const browser = useBrowser({ profilePrefix: 'kestrove-e2e-late-', viewport: { width: 1280, height: 900 } });

const SHELL = { snapshots: 12, files: 20 };
const dialog = (page) => page.getByRole('dialog');
const title = (page) => page.locator('#modal-title');
const shell = (page, method, ...args) => page.evaluate(([name, rest]) => window.fakeShell[name](...rest), [method, args]);
const heldCount = (page, action) => page.waitForFunction((name) => window.fakeShell.held(name) > 0, action);

// Until the action's reply has been taken in: the busy indicator is gone
// and the page has drawn what followed it.
async function settled(page) {
  await page.locator('.working').waitFor({ state: 'detached' });
  await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => setTimeout(done, 0))));
}

async function openGame(page) {
  await page.getByRole('navigation', { name: 'Monitored games' }).getByRole('button', { name: 'Elden Ring' }).click();
  await page.locator('.timeline-card').first().waitFor();
}

// The add-game dialog opened from the sidebar, with a name typed in it.
async function startAddingGame(page) {
  await page.getByRole('button', { name: 'Add monitored game' }).click();
  await expect(title(page).textContent()).resolves.toBe('A little insurance for your next adventure.');
  await dialog(page).getByPlaceholder('e.g. Baldur’s Gate 3').fill('Celeste');
}

// A game's timeline with its two newest snapshots ticked and Compare
// pressed, the reply held.
async function askHeldComparison(page) {
  await openGame(page);
  const boxes = page.locator('.compare-checkbox');
  await boxes.nth(0).check();
  await boxes.nth(1).check();
  await shell(page, 'hold', 'compare');
  await page.locator('.timeline-toolbar').getByRole('button', { name: /Compare/ }).click();
  await heldCount(page, 'compare');
}

test('a comparison that arrives after the page left the timeline opens no dialog', async () => {
  const { page, problems } = await browser.openDesktop(undefined, SHELL);
  await askHeldComparison(page);
  await page.getByRole('navigation', { name: 'Main navigation' }).getByRole('button', { name: /^Game library/ }).click();
  await page.locator('.timeline-toolbar').waitFor({ state: 'detached' });
  await shell(page, 'release', 'compare');
  await settled(page);
  expect(await dialog(page).count()).toBe(0);

  // In time, the comparison opens as before, with the two dates.
  await openGame(page);
  const boxes = page.locator('.compare-checkbox');
  await boxes.nth(0).check();
  await boxes.nth(1).check();
  await page.locator('.timeline-toolbar').getByRole('button', { name: /Compare/ }).click();
  await expect(title(page).textContent()).resolves.toBe('What changed between saves?');
  expect(await dialog(page).locator('.compare-summary').textContent()).not.toContain('—');
  expect(problems).toEqual([]);
  await page.close();
});

// Each form dialog's action, held while the dialog is closed and the
// add-game dialog opened and filled: `open` opens the dialog on a game's
// timeline, `submit` sends the action, `toast` is what the action says when
// it is done.
const ACTIONS = [
  {
    name: 'a checkpoint',
    action: 'capture',
    open: (page) => page.locator('.page-heading').getByRole('button', { name: 'Create checkpoint' }).click(),
    submit: (page) => dialog(page).getByRole('button', { name: 'Create checkpoint' }).click(),
    toast: 'Checkpoint created. Carry on bravely.',
  },
  {
    name: 'saved details',
    action: 'patchSnapshot',
    open: async (page) => {
      await page.locator('.timeline-card').first().click();
      await page.locator('.snapshot-inspector').getByRole('button', { name: 'Edit details' }).click();
    },
    submit: async (page) => {
      await dialog(page).getByPlaceholder('What makes this moment worth keeping?').fill('Late note');
      await dialog(page).getByRole('button', { name: 'Save details' }).click();
    },
    toast: 'Snapshot details saved.',
  },
  {
    name: 'a save-folder move',
    action: 'changeSaveFolder',
    open: (page) => page.locator('.game-detail-bar').getByRole('button', { name: 'Change save folder' }).click(),
    submit: async (page) => {
      const use = dialog(page).getByRole('button', { name: 'Use this save folder' });
      await dialog(page).getByText('2 save files found · 16.0 KB').waitFor();
      await use.click();
    },
    toast: 'Save folder corrected. Current save files are backed up.',
  },
];

test.each(ACTIONS)('$name done after its dialog was closed shows its toast and closes nothing opened since', async ({ action, open, submit, toast }) => {
  const { page, problems } = await browser.openDesktop(undefined, SHELL);
  await openGame(page);
  await open(page);
  await dialog(page).waitFor();
  await shell(page, 'hold', action);
  await submit(page);
  await heldCount(page, action);
  await page.keyboard.press('Escape');
  await dialog(page).waitFor({ state: 'detached' });
  await startAddingGame(page);

  await shell(page, 'release', action);
  await page.locator('.toast').filter({ hasText: toast }).waitFor();
  await settled(page);
  expect(await dialog(page).count()).toBe(1);
  expect(await title(page).textContent()).toBe('A little insurance for your next adventure.');
  expect(await dialog(page).getByPlaceholder('e.g. Baldur’s Gate 3').inputValue()).toBe('Celeste');
  expect(problems).toEqual([]);
  await page.close();
});

test('a save-folder move refused after its dialog was closed shows in the banner, not in the next dialog', async () => {
  const { page, problems } = await browser.openDesktop(undefined, SHELL);
  const refusal = 'No save files found. Choose the folder containing your existing game saves.';
  await openGame(page);
  await ACTIONS[2].open(page);
  await shell(page, 'hold', 'changeSaveFolder');
  await ACTIONS[2].submit(page);
  await heldCount(page, 'changeSaveFolder');
  await page.keyboard.press('Escape');
  await dialog(page).waitFor({ state: 'detached' });
  await startAddingGame(page);

  await shell(page, 'release', 'changeSaveFolder', refusal);
  await page.locator('.modal-error').filter({ hasText: refusal }).waitFor();
  await settled(page);
  expect(await dialog(page).locator('.notice[role="status"]').textContent()).toBe('Choose an existing save folder.');
  expect(await dialog(page).getByPlaceholder('e.g. Baldur’s Gate 3').inputValue()).toBe('Celeste');
  // Dismissed, the failure is gone from the page; the dialog stays as it was.
  await page.getByRole('button', { name: 'Dismiss dialog error' }).click();
  expect(await page.getByText(refusal).count()).toBe(0);
  expect(problems).toEqual([]);
  await page.close();
});

// The save-folder dialog of Elden Ring, once its folder was checked.
async function openSaveFolder(page) {
  await openGame(page);
  await page.locator('.game-detail-bar').getByRole('button', { name: 'Change save folder' }).click();
  await dialog(page).getByText('2 save files found · 16.0 KB').waitFor();
}

// Ctrl+"," clears the selected game: the save-folder dialog, still open,
// is not drawn until a game is selected again.
async function toSettingsByShortcut(page) {
  await page.keyboard.press('Control+Comma');
  await page.locator('.settings-nav').waitFor();
  await dialog(page).waitFor({ state: 'detached' });
}

// The save-folder dialog's `button` pressed, the reply to its `action` held,
// then the dialog hidden by Ctrl+",".
async function heldWhileHidden(page, action, button) {
  await openSaveFolder(page);
  await shell(page, 'hold', action);
  await dialog(page).getByRole('button', { name: button }).click();
  await heldCount(page, action);
  await toSettingsByShortcut(page);
}

test('a save-folder move done after Ctrl+"," closes its dialog: no game shows it again', async () => {
  const { page, problems } = await browser.openDesktop(undefined, SHELL);
  await heldWhileHidden(page, 'changeSaveFolder', 'Use this save folder');

  await shell(page, 'release', 'changeSaveFolder');
  await page.locator('.toast').filter({ hasText: 'Save folder corrected. Current save files are backed up.' }).waitFor();
  await settled(page);
  for (const name of ['Hades', 'Elden Ring']) {
    await page.getByRole('navigation', { name: 'Monitored games' }).getByRole('button', { name }).click();
    await page.locator('.timeline-card').first().waitFor();
    expect(await dialog(page).count()).toBe(0);
  }
  expect(problems).toEqual([]);
  await page.close();
});

test('a detection that answers after Ctrl+"," fills the field of its dialog, shown again with its game', async () => {
  const { page, problems } = await browser.openDesktop(undefined, { ...SHELL, cloudSaves: true });
  await heldWhileHidden(page, 'discover', 'Detect save folder');

  await shell(page, 'release', 'discover');
  await settled(page);
  await openGame(page);
  expect(await title(page).textContent()).toBe("Choose the game's actual save folder");
  expect(await dialog(page).locator('.path-input input').inputValue()).toBe(cloudFolder('1245620'));
  // The folder found is checked for the game, and may be used.
  await dialog(page).getByText('2 save files found · 16.0 KB').waitFor();
  expect(await dialog(page).getByRole('button', { name: 'Use this save folder' }).isEnabled()).toBe(true);
  expect(problems).toEqual([]);
  await page.close();
});

// What the player does while a comparison is held, and the titles of the
// dialogs shown once it has answered.
const COMPARE_TITLE = 'What changed between saves?';
const ABOUT_TITLE = 'Because autosave is not a backup strategy.';
const openAbout = async (page) => {
  await page.getByRole('button', { name: 'About Kestrove' }).click();
  await expect(title(page).textContent()).resolves.toBe(ABOUT_TITLE);
};
const WHILE_COMPARING = [
  {
    name: 'the about dialog opened and closed',
    meanwhile: async (page) => {
      await openAbout(page);
      await page.keyboard.press('Escape');
      await dialog(page).waitFor({ state: 'detached' });
    },
    shown: [COMPARE_TITLE],
    outcome: 'opens',
  },
  {
    name: '"Edit details" opened and cancelled',
    meanwhile: async (page) => {
      await page.locator('.timeline-card').first().click();
      await page.locator('.snapshot-inspector').getByRole('button', { name: 'Edit details' }).click();
      await dialog(page).getByRole('button', { name: 'Cancel' }).click();
      await dialog(page).waitFor({ state: 'detached' });
    },
    shown: [COMPARE_TITLE],
    outcome: 'opens',
  },
  {
    name: 'Settings chosen in the sidebar (the ticks are cleared)',
    meanwhile: async (page) => {
      await page.locator('.sidebar-settings').click();
      await page.locator('.settings-nav').waitFor();
    },
    shown: [],
    outcome: 'opens nothing',
  },
  {
    name: 'the about dialog opened and still open',
    meanwhile: openAbout,
    shown: [ABOUT_TITLE],
    outcome: 'opens nothing over it',
  },
];

test.each(WHILE_COMPARING)('a comparison answered after $name $outcome', async ({ meanwhile, shown }) => {
  const { page, problems } = await browser.openDesktop(undefined, SHELL);
  await askHeldComparison(page);
  await meanwhile(page);

  await shell(page, 'release', 'compare');
  await settled(page);
  expect(await page.locator('#modal-title').allTextContents()).toEqual(shown);
  if (shown[0] === COMPARE_TITLE) {
    expect(await dialog(page).locator('.compare-summary').textContent()).not.toContain('—');
    expect(await dialog(page).locator('.compare-row').count()).toBeGreaterThan(0);
  }
  expect(problems).toEqual([]);
  await page.close();
});
