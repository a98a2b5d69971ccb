// Measures how long the page takes to answer the user on a big library: the
// built page (run `npm run build` first) in headless Chromium against the
// fake shell of e2e/fakeShell.js. Not part of the test suite.
//
//   node scripts/render-times.mjs [--files 10000] [--snapshots 100]
//        [--games 500] [--history 600] [--runs 3] [--fresh] [--slowdown 1]
//        [--only details,games,views] [--dist dist]
//        [--out test-results/render-times.json]
//
// Each figure is the time from the user's input to the end of the next frame
// the page draws after it, and "task" the longest task the page ran in that
// time (the browser's long-task entries, over 50 ms; 0 when there was none).
// The fake shell's building of the replies of "library", "compare",
// "patchSnapshot", "previewRestore" and "restore" and its parsing of the
// library reply, which the real shell does in its own process and its
// bridge before the page sees the reply, are left out of both and reported
// apart ("reply"). An unchanged library reply is the very
// value parsed the time before, as the application's bridge hands it back;
// with --fresh every library reply is parsed afresh (as after a change of
// the library). --slowdown N has Chromium run the page's main thread N
// times slower, the same for every run, where the load of a shared machine
// is not.
//
// Groups (--only, all by default): "details" (details, detailsKey, compare,
// restore, favorite), "games" (gamesKey) and "views" (the three below the
// list). Scenes:
//   details      opening the inspector of a snapshot of --files files
//   detailsKey   each search keystroke while that inspector is open
//   compare      the click on Compare, two snapshots of --files files
//                ticked, until the comparison dialog is drawn (the request
//                and the library reload of the action included)
//   restore      the click on "Restore this save" in that inspector until
//                the dialog shows the snapshot's preview
//   favorite     the click on Favorite in that inspector until the button
//                shows the change (the request and the reload of the
//                changed library included)
//   gamesKey     each search keystroke in the library view with --games games
// and (group "views"), on a library of --games games and --history
// snapshots of 20 files, the click on a view in the sidebar (from the
// settings view) until the view is drawn:
//   allSnapshots "All snapshots", every snapshot of every game
//   storage      "Storage & integrity", every game's share of the room
//   library      "Game library", the cards of every game
import { cp, mkdir, mkdtemp, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { parseArgs } from 'node:util';
import { chromium } from 'playwright-core';
import { installFakeShell } from '../e2e/fakeShell.js';
import { serveFolder } from '../e2e/staticServer.js';

const UI = fileURLToPath(new URL('..', import.meta.url));
const { values: opts } = parseArgs({
  options: {
    files: { type: 'string', default: '10000' },
    snapshots: { type: 'string', default: '100' },
    games: { type: 'string', default: '500' },
    history: { type: 'string', default: '600' },
    runs: { type: 'string', default: '3' },
    fresh: { type: 'boolean', default: false },
    slowdown: { type: 'string', default: '1' },
    only: { type: 'string', default: 'details,games,views' },
    dist: { type: 'string', default: join(UI, 'dist') },
    out: { type: 'string', default: join(UI, 'test-results', 'render-times.json') },
  },
});
const runs = Number(opts.runs);
const groups = new Set(opts.only.split(','));

const root = await mkdtemp(join(tmpdir(), 'kestrove-render-times-'));
await cp(opts.dist, join(root, 'dist'), { recursive: true });
const server = await serveFolder(join(root, 'dist'));
const browser = await chromium.launch({
  executablePath: process.env.KESTROVE_CHROMIUM ?? '/usr/bin/chromium',
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking'],
});

// Installed in the page before its script: collects the long tasks.
function watchLongTasks() {
  window.longTasks = [];
  new PerformanceObserver((list) => {
    for (const entry of list.getEntries()) window.longTasks.push({ start: entry.startTime, ms: entry.duration });
  }).observe({ type: 'longtask', buffered: true });
}

async function openPage(shell) {
  const page = await browser.newPage({ viewport: { width: 1440, height: 900 } });
  page.on('pageerror', (err) => console.error(String(err)));
  await page.addInitScript(watchLongTasks);
  await page.addInitScript(installFakeShell, { ...shell, keep: !opts.fresh });
  await page.goto(`${server.url}/index.html`);
  await page.locator('.app-shell').waitFor({ timeout: 600000 });
  await page.evaluate(() => document.fonts.ready);
  if (Number(opts.slowdown) > 1) {
    const cdp = await page.context().newCDPSession(page);
    await cdp.send('Emulation.setCPUThrottlingRate', { rate: Number(opts.slowdown) });
  }
  return page;
}

// Runs `act` inside the page (a function text taking no argument; it starts
// the input and may return a promise that settles once its outcome is
// drawn), then waits for the frame after it. Returns the time from the input
// to the end of that frame, the longest task in between and the shell's
// reply time in between.
async function timed(page, act, arg) {
  return page.evaluate(
    async ({ act: source, arg: value }) => {
      const frame = () => new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
      await frame();
      const shellBefore = window.fakeShell.stats().shellMs;
      const first = window.longTasks.length;
      const began = performance.now();
      // eslint-disable-next-line no-new-func
      await new Function('arg', `return (${source})(arg);`)(value);
      await frame();
      const ended = performance.now();
      const reply = window.fakeShell.stats().shellMs - shellBefore;
      // The shell's reply building runs in tasks of its own, which are left
      // out. The browser gives a long task's times in whole milliseconds:
      // a task holds a span that lies within it give or take 2 ms.
      const spans = window.fakeShell.spans().filter(([start]) => start >= began);
      const holds = (task, [start, end]) => start >= task.start - 2 && end <= task.start + task.ms + 2;
      const tasks = window.longTasks
        .slice(first)
        .filter((task) => !spans.some((span) => holds(task, span)))
        .map((task) => task.ms);
      return {
        ms: ended - began - reply,
        task: Math.max(0, ...tasks),
        reply,
        tasks: window.longTasks.slice(first).map((task) => [Math.round(task.start - began), Math.round(task.ms)]),
        spans: spans.map(([start, end]) => [Math.round(start - began), Math.round(end - start)]),
      };
    },
    { act: act.toString(), arg },
  );
}

// Types `text` into the top bar's search field one key at a time (as the
// browser's input event, which React handles at once) and then removes it
// again; one figure per keystroke.
async function typeSearch(page, text) {
  const keys = [];
  const steps = [...text].map((_, i) => text.slice(0, i + 1));
  for (const value of [...steps, ...steps.slice(0, -1).reverse(), '']) {
    keys.push(
      await timed(
        page,
        (next) => {
          const input = document.querySelector('.global-search input');
          const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set;
          setter.call(input, next);
          input.dispatchEvent(new Event('input', { bubbles: true }));
        },
        value,
      ),
    );
  }
  return keys;
}

const round = (x) => Math.round(x);
function summary(list) {
  const ms = list.map((x) => x.ms).sort((a, b) => a - b);
  return {
    medianMs: round(ms[Math.floor(ms.length / 2)]),
    maxMs: round(ms[ms.length - 1]),
    longestTaskMs: round(Math.max(...list.map((x) => x.task))),
    replyMs: round(Math.max(...list.map((x) => x.reply))),
    count: list.length,
    // Each run's long tasks and shell replies: [start after the input, ms].
    runs: list.filter((x) => x.tasks.length > 0).map(({ ms, tasks, spans }) => ({ ms: round(ms), tasks, spans })),
  };
}

const results = {};
const files = Number(opts.files);

// A big snapshot's details, the search with them open, and a comparison.
if (groups.has('details')) {
  const page = await openPage({ games: 4, snapshots: Number(opts.snapshots), files });
  const details = [];
  const detailsKey = [];
  const compare = [];
  const restore = [];
  const favorite = [];
  for (let run = 0; run < runs; run += 1) {
    await page.getByRole('navigation', { name: 'Main navigation' }).getByRole('button', { name: 'All snapshots' }).click();
    await page.locator('.timeline-card').first().waitFor();
    details.push(
      await timed(page, (index) => {
        document.querySelectorAll('.timeline-card')[index].click();
      }, run),
    );
    detailsKey.push(...(await typeSearch(page, 'checkpoint')));
    // Two snapshots of one game (the fake shell takes the games in turn),
    // ticked before the click on Compare.
    await page.evaluate(async (index) => {
      const boxes = [...document.querySelectorAll('.compare-checkbox')];
      for (const box of boxes.filter((b) => b.checked)) box.click();
      for (const box of [boxes[index], boxes[index + 4]]) box.click();
      await new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
    }, run);
    compare.push(
      await timed(page, async () => {
        const button = [...document.querySelectorAll('.timeline-toolbar button')].find((b) => b.textContent.startsWith('Compare'));
        button.click();
        while (!document.querySelector('.compare-table')) await new Promise((resolve) => setTimeout(resolve, 5));
      }),
    );
    await page.keyboard.press('Escape');
    await page.getByRole('dialog').waitFor({ state: 'detached' });
    restore.push(
      await timed(page, async () => {
        const button = [...document.querySelectorAll('.snapshot-inspector button')].find((b) => b.textContent.includes('Restore this save'));
        button.click();
        while (!document.querySelector('.modal')?.textContent.includes('files will change')) {
          await new Promise((resolve) => setTimeout(resolve, 5));
        }
      }),
    );
    await page.keyboard.press('Escape');
    await page.getByRole('dialog').waitFor({ state: 'detached' });
    favorite.push(
      await timed(page, async () => {
        const button = document.querySelector('.snapshot-inspector [aria-label="Toggle favorite"]');
        const before = button.textContent;
        button.click();
        while (document.querySelector('.snapshot-inspector [aria-label="Toggle favorite"]').textContent === before) {
          await new Promise((resolve) => setTimeout(resolve, 5));
        }
      }),
    );
  }
  results.details = summary(details);
  results.detailsKey = summary(detailsKey);
  results.compare = summary(compare);
  results.restore = summary(restore);
  results.favorite = summary(favorite);
  results.replyMB = round((await page.evaluate(() => window.fakeShell.stats().libraryBytes)) / 1048576);
  await page.close();
}

// The library view with many games.
if (groups.has('games')) {
  const page = await openPage({ games: Number(opts.games), snapshots: Number(opts.snapshots), files: 20 });
  const keys = [];
  for (let run = 0; run < runs; run += 1) keys.push(...(await typeSearch(page, 'elden')));
  results.gamesKey = summary(keys);
  await page.close();
}

// The big views opened from the sidebar, many games with a long history.
if (groups.has('views')) {
  const page = await openPage({ games: Number(opts.games), snapshots: Number(opts.history), files: 20 });
  const scenes = [
    ['allSnapshots', 'All snapshots', '.timeline-card'],
    ['storage', 'Storage & integrity', '.storage-legend'],
    ['library', 'Game library', '.game-card'],
  ];
  for (const [scene, name, drawn] of scenes) {
    const opened = [];
    for (let run = 0; run < runs; run += 1) {
      await page.locator('.sidebar-settings').click();
      await page.locator('.settings-panel').waitFor();
      opened.push(
        await timed(
          page,
          async ({ name: wanted, drawn: selector }) => {
            const nav = document.querySelector('nav.main-nav');
            [...nav.querySelectorAll('button')].find((b) => b.textContent.startsWith(wanted)).click();
            while (!document.querySelector(selector)) await new Promise((resolve) => setTimeout(resolve, 0));
          },
          { name, drawn },
        ),
      );
    }
    results[scene] = summary(opened);
  }
  await page.close();
}

const report = {
  files,
  snapshots: Number(opts.snapshots),
  games: Number(opts.games),
  history: Number(opts.history),
  runs,
  fresh: opts.fresh,
  slowdown: Number(opts.slowdown),
  results,
};
await mkdir(dirname(opts.out), { recursive: true });
await writeFile(opts.out, JSON.stringify(report, null, 1));
for (const [scene, figures] of Object.entries(results)) {
  const { runs: _, ...brief } = typeof figures === 'object' ? figures : { value: figures };
  console.log(scene, JSON.stringify(brief));
}

await browser.close();
await server.close();
await rm(root, { recursive: true, force: true });
