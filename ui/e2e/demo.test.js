// The built page, served locally and opened in headless Chromium, runs the
// browser demonstration on its sample library.
import { expect, test } from 'vitest';
import { useBrowser } from './browser.js';

const browser = useBrowser({ profilePrefix: 'kestrove-e2e-' });

const readStore = (page) => page.evaluate(() => JSON.parse(localStorage.getItem('kestrove-demo-v1')));

test('a panic save in the demonstration shows its toast and the new snapshot survives a reload', async () => {
  const page = await browser.context.newPage();
  const pageErrors = [];
  const requests = [];
  page.on('pageerror', (err) => pageErrors.push(String(err)));
  page.on('request', (request) => requests.push(request.url()));

  await page.goto(`${browser.url}/index.html`);
  const statusbar = page.locator('.statusbar');
  // The sample library's newest snapshot lies three minutes before it was generated.
  await statusbar.filter({ hasText: 'Last snapshot 3m ago' }).waitFor();
  await page.locator('.demo-notice').filter({ hasText: 'INTERACTIVE DEMO' }).waitFor();
  expect(await readStore(page)).toBeNull();

  await statusbar.getByRole('button', { name: /Panic save/ }).click();
  await page.locator('.toast').filter({ hasText: 'Demo panic checkpoint created. No real files changed.' }).waitFor();
  await statusbar.filter({ hasText: 'Last snapshot Just now' }).waitFor();

  await page.reload();
  await statusbar.filter({ hasText: 'Last snapshot Just now' }).waitFor();
  const stored = await readStore(page);
  expect(stored.snapshots).toHaveLength(237);
  expect(stored.snapshots[0]).toMatchObject({ gameId: 'game-0', kind: 'panic', label: 'PANIC SAVE', protected: true });

  expect(pageErrors).toEqual([]);
  // Nothing leaves the local server: no backend, and analytics is off in this build.
  expect(requests.filter((url) => !url.startsWith(browser.url))).toEqual([]);
  await page.close();
});
