// Measures a long session of the page in the desktop mode: the built page
// (run `npm run build` first) in headless Chromium against the fake shell of
// e2e/fakeShell.js, which serves a large library and sends "library-changed"
// every few seconds while a scripted user walks the views. Every sample is
// taken after a full garbage collection and reports Chromium's own figures
// (JS heap in use, DOM nodes, event listeners, documents) and the shell-side
// subscriptions. Not part of the test suite.
//
//   node scripts/long-session.mjs [--minutes 30] [--sample 60] [--event 3]
//        [--snapshots 100] [--files 1000] [--idle] [--dist dist]
//        [--out test-results/long-session.json]
//
// Every sample is taken on the library view, so that the figures compare
// across the session. With --idle nothing changes and nobody uses the page:
// only its own 30-second reload of an unchanged library runs, and each
// sample also gives the private memory of the page's renderer process and
// the share of one core it used since the sample before.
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
    minutes: { type: 'string', default: '30' },
    sample: { type: 'string', default: '60' },
    event: { type: 'string', default: '3' },
    snapshots: { type: 'string', default: '100' },
    files: { type: 'string', default: '1000' },
    idle: { type: 'boolean', default: false },
    dist: { type: 'string', default: join(UI, 'dist') },
    out: { type: 'string', default: join(UI, 'test-results', 'long-session.json') },
  },
});
const minutes = Number(opts.minutes);
const sampleMs = Number(opts.sample) * 1000;
const eventMs = Number(opts.event) * 1000;

// The page is served from a copy, so that a rebuild during the run changes
// nothing.
const root = await mkdtemp(join(tmpdir(), 'kestrove-long-session-'));
await cp(opts.dist, join(root, 'dist'), { recursive: true });
const server = await serveFolder(join(root, 'dist'));
const browser = await chromium.launch({
  executablePath: process.env.KESTROVE_CHROMIUM ?? '/usr/bin/chromium',
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking'],
});
const page = await browser.newPage({ viewport: { width: 1440, height: 960 } });
const problems = [];
page.on('pageerror', (err) => problems.push(String(err)));
await page.addInitScript(installFakeShell, { snapshots: Number(opts.snapshots), files: Number(opts.files) });
await page.goto(`${server.url}/index.html`);
await page.locator('.app-shell').waitFor({ timeout: 60000 });

// The renderer processes of the browser (the page's is the one with the
// most private memory), found among its descendants in /proc.
const TICKS_PER_SECOND = 100;
async function rendererStats() {
  const { readdir, readFile } = await import('node:fs/promises');
  const parents = new Map();
  for (const name of await readdir('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = await readFile(`/proc/${name}/stat`, 'utf8');
      const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      parents.set(Number(name), { ppid: Number(fields[1]), cpu: Number(fields[11]) + Number(fields[12]) });
    } catch {
      // Gone meanwhile.
    }
  }
  // The browser is a child of this script.
  const root = process.pid;
  const within = (pid) => {
    for (let p = pid, n = 0; p && n < 10; p = parents.get(p)?.ppid, n += 1) if (p === root) return true;
    return false;
  };
  let best = null;
  for (const [pid, info] of parents) {
    if (!within(pid)) continue;
    try {
      const cmd = await readFile(`/proc/${pid}/cmdline`, 'utf8');
      if (!cmd.includes('--type=renderer')) continue;
      const rollup = await readFile(`/proc/${pid}/smaps_rollup`, 'utf8');
      const kb = (key) => Number(new RegExp(`^${key}:\\s+(\\d+)`, 'm').exec(rollup)?.[1] ?? 0);
      const privateMiB = (kb('Private_Clean') + kb('Private_Dirty')) / 1024;
      if (!best || privateMiB > best.privateMiB) best = { pid, privateMiB, cpuSeconds: info.cpu / TICKS_PER_SECOND };
    } catch {
      // Gone meanwhile.
    }
  }
  return best;
}
let lastCpu = null;

const cdp = await page.context().newCDPSession(page);
await cdp.send('Performance.enable');
await cdp.send('HeapProfiler.enable');

const mainNav = (name) => page.getByRole('navigation', { name: 'Main navigation' }).getByRole('button', { name });

async function sample(elapsedMs) {
  if (!opts.idle) {
    await mainNav('Game library').click();
    await page.waitForTimeout(1500);
  }
  // Twice, with a pause for the finalizers that count the live replies; an
  // idle page is left to collect when it will, as it would be.
  if (!opts.idle) {
    await cdp.send('HeapProfiler.collectGarbage');
    await page.waitForTimeout(200);
    await cdp.send('HeapProfiler.collectGarbage');
    await page.waitForTimeout(200);
  }
  const { metrics } = await cdp.send('Performance.getMetrics');
  const m = Object.fromEntries(metrics.map(({ name, value }) => [name, value]));
  const shell = await page.evaluate(() => window.fakeShell.stats());
  const renderer = await rendererStats();
  const now = { at: Date.now(), cpu: renderer?.cpuSeconds ?? 0 };
  const cpuPercent = lastCpu ? ((now.cpu - lastCpu.cpu) / ((now.at - lastCpu.at) / 1000)) * 100 : null;
  lastCpu = now;
  return {
    rendererPrivateMiB: renderer ? Math.round(renderer.privateMiB * 10) / 10 : null,
    rendererCpuPercent: cpuPercent === null ? null : Math.round(cpuPercent * 10) / 10,
    minute: Math.round(elapsedMs / 600) / 100,
    heapMB: Math.round((m.JSHeapUsedSize / 1048576) * 10) / 10,
    heapTotalMB: Math.round((m.JSHeapTotalSize / 1048576) * 10) / 10,
    nodes: m.Nodes,
    listeners: m.JSEventListeners,
    documents: m.Documents,
    shellHandlers: shell.listeners,
    liveLibraries: shell.liveLibraries,
    liveFileLists: shell.liveFileLists,
    requests: shell.requests,
  };
}

// The scripted user: one step per call, round the views, with the
// inspector of a snapshot (its full file list), a change of its flags and a
// dialog on the way. Each step starts from where a sample may have left the
// page (the library view) or from the step before it.
const steps = [
  async () => {
    await mainNav('Game library').click();
    await page.getByRole('button', { name: 'List view' }).click();
    await page.getByRole('button', { name: 'Grid view' }).click();
  },
  async () => {
    await mainNav('All snapshots').click();
    await page.locator('.timeline-card').first().click();
    await page.getByRole('button', { name: 'Toggle favorite' }).click();
  },
  async () => {
    await page.getByRole('navigation', { name: 'Monitored games' }).getByRole('button').first().click();
    await page.locator('.timeline-card').nth(3).click();
    await page.getByRole('button', { name: 'Toggle favorite' }).click();
    await page.locator('.snapshot-inspector').getByRole('button', { name: 'Restore this save' }).click();
    await page.getByRole('dialog').waitFor();
    await page.keyboard.press('Escape');
  },
  () => mainNav('Saved checkpoints').click(),
  () => mainNav('Storage & integrity').click(),
  () => page.locator('.sidebar-settings').click(),
];

const samples = [];
const started = Date.now();
await page.evaluate(() => document.fonts.ready);
samples.push(await sample(0));
console.log(JSON.stringify(samples[0]));
if (!opts.idle) await page.evaluate((ms) => window.fakeShell.start(ms), eventMs);
let step = 0;
let nextSample = sampleMs;
const end = minutes * 60000;
while (Date.now() - started < end) {
  try {
    if (!opts.idle) await steps[step % steps.length]();
  } catch (err) {
    problems.push(`step ${step % steps.length}: ${String(err).split('\n')[0]}`);
  }
  step += 1;
  await page.waitForTimeout(4000);
  const elapsed = Date.now() - started;
  if (elapsed >= nextSample) {
    nextSample += sampleMs;
    const s = await sample(elapsed);
    samples.push(s);
    console.log(JSON.stringify(s));
  }
}
await page.evaluate(() => window.fakeShell.stop());
const last = await sample(Date.now() - started);
samples.push(last);
console.log(JSON.stringify(last));

const report = {
  minutes,
  eventSeconds: eventMs / 1000,
  library: { snapshots: Number(opts.snapshots), files: Number(opts.files) },
  first: samples[0],
  last,
  samples,
  problems,
};
await mkdir(dirname(opts.out), { recursive: true });
await writeFile(opts.out, JSON.stringify(report, null, 1));
console.log(`first ${JSON.stringify(samples[0])}\nlast  ${JSON.stringify(last)}\nproblems ${problems.length}`);
for (const problem of problems.slice(0, 10)) console.log(`  ${problem}`);

await browser.close();
await server.close();
await rm(root, { recursive: true, force: true });
