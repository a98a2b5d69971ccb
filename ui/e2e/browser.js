// The built page served on 127.0.0.1 and headless Chromium on a throwaway
// profile, started before a test file's tests and stopped after them.
import { mkdir, mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { afterAll, beforeAll } from 'vitest';
import { installFakeShell } from './fakeShell.js';
import { serveFolder } from './staticServer.js';

export const DIST = fileURLToPath(new URL('../dist', import.meta.url));
// Screenshots saved for review.
export const RESULTS = fileURLToPath(new URL('../test-results', import.meta.url));
const CHROMIUM = process.env.KESTROVE_CHROMIUM ?? '/usr/bin/chromium';
const ARGS = [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
];

// `profilePrefix` names the profile folder; `viewport` is the size of new
// pages (Chromium's own without it); `screenshots` creates RESULTS. The
// handle's `url` and `context` are set once the browser runs.
export function useBrowser({ profilePrefix, viewport, screenshots = false }) {
  let server;
  let profile;
  const browser = {
    url: undefined,
    context: undefined,

    // A new page on the demonstration, drawn and with its fonts loaded, at
    // `size` when given; `problems` collects page errors and failed
    // responses.
    async openDemo(size) {
      const page = await browser.context.newPage();
      const problems = [];
      page.on('pageerror', (err) => problems.push(String(err)));
      page.on('response', (response) => {
        if (response.status() >= 400) problems.push(`${response.status()} ${response.url()}`);
      });
      if (size) await page.setViewportSize(size);
      await page.goto(`${browser.url}/index.html`);
      await page.locator('.app-shell').waitFor();
      await page.evaluate(() => document.fonts.ready);
      return { page, problems };
    },

    // The same in the desktop mode, against the fake shell of fakeShell.js
    // (`shell` are its options); the page's `window.fakeShell` drives it.
    async openDesktop(size, shell = {}) {
      const page = await browser.context.newPage();
      const problems = [];
      page.on('pageerror', (err) => problems.push(String(err)));
      if (size) await page.setViewportSize(size);
      await page.addInitScript(installFakeShell, shell);
      await page.goto(`${browser.url}/index.html`);
      await page.locator('.app-shell').waitFor();
      await page.evaluate(() => document.fonts.ready);
      return { page, problems };
    },
  };

  beforeAll(async () => {
    if (screenshots) await mkdir(RESULTS, { recursive: true });
    server = await serveFolder(DIST);
    browser.url = server.url;
    profile = await mkdtemp(join(tmpdir(), profilePrefix));
    browser.context = await chromium.launchPersistentContext(profile, {
      executablePath: CHROMIUM,
      headless: true,
      ...(viewport && { viewport }),
      args: ARGS,
    });
  });

  afterAll(async () => {
    await browser.context?.close();
    await server?.close();
    if (profile) await rm(profile, { recursive: true, force: true });
  });

  return browser;
}
