// Measures, in the application's own window, how long the page takes to
// answer the user on the libraries of libraries.mjs, and what it costs:
// the real application started with `--automation` and driven through
// WebKitWebDriver (../tests/webdriver.mjs). Run by window-times.sh, which
// gives it a virtual display and a private session bus. Not a test: it
// prints figures and fails only when the page cannot be driven.
//
//   node window-times.mjs --build BUILD_DIR [--libraries L1,L2,L3,H50,...] [--rounds 5]
//        [--cache DIR] [--fresh] [--cases a,b,...] [--out FILE]
//
// Each case is a click done in the page and a condition on what it draws.
// For each round:
//   wall      the time from the click to the end of the first frame after
//             the condition holds (polled at each frame), in the page;
//   webCpu    the web process's main thread's processor time over the span
//             (its schedstat, read before and after the page's script that
//             does the click and the wait: the driver's round trip is in it,
//             which the case "baseline" shows);
//   gap       the longest gap between two ticks of a 4 ms timer running in
//             the page over the span;
//   webAllCpu the web process's processor time, all its threads (the
//             compositor's among them), in clock ticks, over the same span;
//   appCpu    the application process's processor time (utime + stime, all
//             its threads, in clock ticks) over the same span as webCpu;
//   webRss    the web process's resident memory after the span (only in
//             the JSON report of --out).
// A round in which the page sent more requests than the fewest any round of
// that case sent (the page's 30-second library poll fell into it) is set
// aside and done again; the rounds set aside are counted in the report.

import { execFileSync } from 'node:child_process';
import { cpSync, existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { loadavg, tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { parseArgs } from 'node:util';
import { Driver, PATIENCE_MS, byText, inDialog, literal } from '../tests/webdriver.mjs';
import { LIBRARIES, library } from './libraries.mjs';

const { values: opts } = parseArgs({
  options: {
    build: { type: 'string', default: 'build' },
    libraries: { type: 'string', default: 'L1,L2,L3,H50,H100,H290,H600' },
    rounds: { type: 'string', default: '5' },
    cache: { type: 'string' },
    fresh: { type: 'boolean', default: false },
    cases: { type: 'string' },
    out: { type: 'string' },
  },
});
const build = resolve(opts.build);
const rounds = Number(opts.rounds);
const CLOCK_TICK_MS = 1000 / Number(execFileSync('getconf', ['CLK_TCK'], { encoding: 'utf8' }).trim());

// --- Processor time ---------------------------------------------------

// The time a thread ran, in ms (the first field of its schedstat, in ns).
function threadCpuMs(pid, tid) {
  return Number(readFileSync(`/proc/${pid}/task/${tid}/schedstat`, 'utf8').split(' ')[0]) / 1e6;
}

// A process's user and system time, all its threads, in ms.
function processCpuMs(pid) {
  const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return (Number(fields[11]) + Number(fields[12])) * CLOCK_TICK_MS;
}

function children(pid) {
  const found = [];
  for (const tid of readdirSync(`/proc/${pid}/task`)) {
    try {
      found.push(...readFileSync(`/proc/${pid}/task/${tid}/children`, 'utf8').trim().split(/\s+/).filter(Boolean).map(Number));
    } catch {
      // the thread ended
    }
  }
  return found;
}

// A process's resident memory, in MiB (kept in the JSON report: a page
// that grows makes later rounds slower).
function residentMiB(pid) {
  const kib = /VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'))?.[1];
  return Math.round(Number(kib) / 1024);
}

const command = (pid) => readFileSync(`/proc/${pid}/comm`, 'utf8').trim();

// The application (the driver's child) and its web process.
async function processes(driver) {
  return driver.until('the application and its web process', () => {
    const app = driver.applicationPids().find((pid) => command(pid) === 'kestrove');
    if (!app) return null;
    const web = children(app).filter((pid) => command(pid).startsWith('WebKitWebProces'));
    if (web.length === 0) return null;
    if (web.length > 1) console.log(`note: ${web.length} web processes, the first measured`);
    return { app, web: web[0] };
  });
}

// --- In the page --------------------------------------------------------

// Installed once in the page: XPath helpers, the record of the requests the
// page sends (read from the messages it posts to the shell, without parsing
// them), the timed span and the wait for a quiet page.
function pageHelpers() {
  if (window.windowTimes) return;
  const first = (path) => document.evaluate(path, document, null, XPathResult.FIRST_ORDERED_NODE_TYPE, null).singleNodeValue;
  const count = (path) => document.evaluate(`count(${path})`, document, null, XPathResult.NUMBER_TYPE, null).numberValue;
  const text = (path) => first(path)?.textContent.replace(/\s+/g, ' ').trim() ?? null;
  const frame = () => new Promise((done) => {
    requestAnimationFrame(() => setTimeout(done, 0));
  });
  // A frame, or 50 ms when the page draws none (a hidden window).
  const tick = () => Promise.race([frame(), new Promise((done) => setTimeout(done, 50))]);
  const requests = [];
  const channel = window.webkit?.messageHandlers?.kestrove;
  if (channel) {
    const post = channel.postMessage;
    try {
      channel.postMessage = function record(message) {
        const head = typeof message === 'string' ? message.slice(0, 300) : '';
        if (head.includes('"command":"dispatch"')) requests.push(/"action":"([^"]*)"/.exec(head)?.[1] ?? '?');
        return post.call(this, message);
      };
    } catch {
      // not recorded: no round is set aside
    }
  }
  function gapTimer() {
    const gap = { max: 0, last: performance.now() };
    gap.id = setInterval(() => {
      const now = performance.now();
      gap.max = Math.max(gap.max, now - gap.last);
      gap.last = now;
    }, 4);
    gap.stop = () => {
      clearInterval(gap.id);
      return Math.max(gap.max, performance.now() - gap.last);
    };
    return gap;
  }
  window.windowTimes = {
    first,
    count,
    text,
    requests,
    // Clicks the element at `clickPath` and waits until every condition of
    // `drawn` holds ({ present }, { absent }: an XPath; { path, not }: the
    // text there differs from `not`; { settled }: the element there is in
    // the page and no animation of a finite length runs in it or on it),
    // then for the next frame. (The page's policy allows no code made from
    // text.)
    async span(clickPath, drawn, limitMs) {
      const settled = (path) => {
        const element = first(path);
        if (!element) return false;
        return document.getAnimations().every((animation) => {
          const target = animation.effect?.target;
          if (!target || !element.contains(target)) return true;
          return animation.effect.getComputedTiming().iterations === Infinity || animation.playState === 'finished';
        });
      };
      const holds = (c) => {
        if (c.present) return count(c.present) > 0;
        if (c.absent) return count(c.absent) === 0;
        if (c.settled) return settled(c.settled);
        return text(c.path) !== c.not;
      };
      const target = first(clickPath);
      if (!target) throw new Error(`nothing to click at ${clickPath}`);
      const gap = gapTimer();
      await frame();
      gap.max = 0;
      gap.last = performance.now();
      const sent = requests.length;
      const began = performance.now();
      target.click();
      while (!drawn.every(holds)) {
        if (performance.now() - began > limitMs) throw new Error(`not drawn after ${limitMs} ms: ${JSON.stringify(drawn)}`);
        await tick();
      }
      await frame();
      const ended = performance.now();
      return { wallMs: ended - began, gapMs: gap.stop(), requests: requests.slice(sent) };
    },
    // Until no action runs and the page's main thread has been free of
    // tasks over 50 ms for 300 ms.
    async quiet(limitMs) {
      const began = performance.now();
      const gap = gapTimer();
      let calm = performance.now();
      while (performance.now() - calm < 300) {
        if (performance.now() - began > limitMs) break;
        await new Promise((done) => setTimeout(done, 20));
        if (gap.max > 50 || count("//*[@role='status'][contains(normalize-space(),'Working safely')]") > 0) calm = performance.now();
        gap.max = 0;
      }
      gap.stop();
    },
  };
}

// --- Where things are -----------------------------------------------------

const mainNav = (text) => `//nav[@aria-label='Main navigation']${byText('button', text)}`;
// The sidebar's Settings button (its text is followed by its key hint).
const settingsButton = "//aside[@aria-label='Sidebar']//button[starts-with(normalize-space(),'Settings')]";
const inspector = "//aside[@aria-label='Snapshot details']";
const favoriteToggle = `${inspector}//button[@aria-label='Toggle favorite']`;
const tick = (label) => `//input[@aria-label=${literal(`Select ${label} for comparison`)}]`;
// The card of the snapshot labelled `label`: in the nearest row around its
// compare tick box that holds a card.
const card = (label) => `${tick(label)}/ancestor::*[.//*[contains(@class,'timeline-card')]][1]//*[contains(@class,'timeline-card')]`;
const heading = "//*[contains(@class,'page-heading')]";
const restoreButton = `${inspector}${byText('button', 'Restore this save')}`;
const closedGame = "//label[contains(normalize-space(),'I have closed the game')]";
const ALREADY_MATCH = 'Current files already match';
const dialog = "//*[@role='dialog']";
const noDialog = { absent: dialog };
const present = (path) => ({ present: path });

// --- The cases ------------------------------------------------------------

// Each case: `prepare` (driven from outside, not measured) returns the
// element to click and the conditions for drawn; `after` tidies up.
const CASES = {
  baseline: {
    what: 'nothing: a click on the page heading, drawn at once',
    async prepare() {
      return { click: `${heading}//h1`, drawn: [] };
    },
  },
  allSnapshots: {
    what: 'from Settings, "All snapshots" to its list drawn',
    async prepare(d, lib) {
      await d.click(settingsButton, 'Settings');
      await d.find(`${heading}//h1[normalize-space()='Settings']`, 'the settings view');
      return { click: mainNav('All snapshots'), drawn: [present(card(lib.newer))] };
    },
  },
  library: {
    what: 'from Settings, "Game library" to its first card drawn',
    async prepare(d) {
      await d.click(settingsButton, 'Settings');
      await d.find(`${heading}//h1[normalize-space()='Settings']`, 'the settings view');
      // The button's text is followed by the number of games.
      const library = "//nav[@aria-label='Main navigation']//button[starts-with(normalize-space(),'Game library')]";
      return { click: library, drawn: [present("//*[contains(@class,'game-grid')]//article")] };
    },
  },
  gameTimeline: {
    what: 'from Settings, the measured game in the sidebar to its history drawn',
    async prepare(d, lib) {
      await d.click(settingsButton, 'Settings');
      await d.find(`${heading}//h1[normalize-space()='Settings']`, 'the settings view');
      const nav = "//nav[@aria-label='Monitored games']";
      const game = `${nav}//button[.//span[normalize-space()=${literal(lib.mainGame)}]]`;
      // The sidebar draws the games near its scrolled place only: it is
      // scrolled down a page at a time (from its top) until the game is there.
      await d.script('window.windowTimes.first(arguments[0]).scrollTop = 0;', nav);
      await d.until(`${lib.mainGame} in the sidebar`, async () => {
        if ((await d.count(game)) > 0) return true;
        const at = await d.script(
          'const list = window.windowTimes.first(arguments[0]); list.scrollTop += list.clientHeight; return [list.scrollTop, list.clientHeight, list.scrollHeight, list.textContent.slice(0, 80)];',
          nav,
        );
        if (process.env.KESTROVE_BENCH_VERBOSE) console.log(`  the sidebar at ${JSON.stringify(at)}`);
        return null;
      });
      await d.script("window.windowTimes.first(arguments[0]).scrollIntoView({ block: 'center' });", game);
      return { click: game, drawn: [present(card(lib.newer)), present("//*[contains(@class,'game-detail-bar')]")] };
    },
  },
  storage: {
    what: 'from Settings, "Storage & integrity" to the view drawn',
    async prepare(d) {
      await d.click(settingsButton, 'Settings');
      await d.find(`${heading}//h1[normalize-space()='Settings']`, 'the settings view');
      return { click: mainNav('Storage & integrity'), drawn: [present("//*[normalize-space()='Your snapshot vault']")] };
    },
  },
  favorite: {
    what: 'the favourite toggle of a snapshot to its new state drawn',
    async prepare(d, lib) {
      await allSnapshots(d, lib);
      await select(d, lib.newer);
      await d.find(favoriteToggle, 'Toggle favorite');
      const before = await d.script('return window.windowTimes.text(arguments[0]);', favoriteToggle);
      return { click: favoriteToggle, drawn: [{ path: favoriteToggle, not: before }] };
    },
  },
  note: {
    what: 'a note saved ("Save details") to the note drawn in the inspector',
    async prepare(d, lib, round) {
      await allSnapshots(d, lib);
      await select(d, lib.newer);
      await d.click(`${inspector}${byText('button', 'Edit details')}`, 'Edit details');
      const note = `Round ${round}: left the forge with ${round + 2} keys and a cracked lantern`;
      await d.type(inDialog('//textarea'), note, 'the notes field');
      return {
        click: inDialog(byText('button', 'Save details')),
        drawn: [noDialog, present(`${inspector}//*[contains(normalize-space(), ${literal(note)})]`)],
      };
    },
  },
  checkpoint: {
    what: 'a checkpoint created to its row drawn',
    async prepare(d, lib, round) {
      await allSnapshots(d, lib);
      await d.click(`${heading}${byText('button', 'Create checkpoint')}`, 'Create checkpoint');
      await d.click(inDialog(`//select/option[normalize-space()=${literal(lib.mainGame)}]`), 'the game');
      const label = `Window checkpoint ${round}`;
      await d.type(inDialog("//input[@placeholder='Before I do something stupid']"), label, 'the label field');
      return { click: inDialog(byText('button', 'Create checkpoint')), drawn: [noDialog, present(tick(label))] };
    },
  },
  compare: {
    what: 'two snapshots ticked, Compare to the comparison drawn and the dialog\'s entry animations ended',
    async prepare(d, lib) {
      await allSnapshots(d, lib);
      for (const label of [lib.newer, lib.older]) {
        await d.find(tick(label), `the tick box of ${label}`);
        if (!(await d.script('return window.windowTimes.first(arguments[0]).checked;', tick(label)))) {
          await press(d, tick(label), `the tick box of ${label}`);
        }
      }
      const compare = "//button[starts-with(normalize-space(),'Compare')][contains(normalize-space(),'(2/2)')]";
      const rows = `${dialog}//*[contains(@class,'compare-row')] | ${dialog}//*[normalize-space()='Same files. Same state.']`;
      await d.find(compare, 'Compare (2/2)');
      return {
        click: compare,
        drawn: [
          present("//*[@id='modal-title'][normalize-space()='What changed between saves?']"),
          present(rows),
          { settled: "//*[contains(@class,'modal-backdrop')]" },
        ],
      };
    },
    after: closeDialog,
  },
  restorePreview: {
    what: 'Restore this save to the preview drawn',
    async prepare(d, lib) {
      await allSnapshots(d, lib);
      // The newer chapter's preview (which the save folder matches) is
      // shown first, untimed, so that a dialog drawing the preview it showed
      // last (as the page once did) is not taken for the older chapter's,
      // which is measured.
      await select(d, lib.newer);
      await d.click(restoreButton, 'Restore this save');
      await d.find(inDialog(`//*[contains(normalize-space(),${literal(ALREADY_MATCH)})]`), 'the newer chapter’s preview');
      await closeDialog(d);
      await select(d, lib.older);
      return {
        click: restoreButton,
        drawn: [present(inDialog(closedGame)), { absent: inDialog(`//*[contains(normalize-space(),${literal(ALREADY_MATCH)})]`) }],
      };
    },
    after: closeDialog,
  },
};

async function allSnapshots(d, lib) {
  if ((await d.count(`${heading}//h1[normalize-space()='All snapshots']`)) === 0) await d.click(mainNav('All snapshots'), 'All snapshots');
  await d.find(card(lib.newer), `the card of ${lib.newer}`);
}

// A click on an element brought to the middle of the page first: at its
// edge the status bar or a toast may cover it.
async function press(d, path, what) {
  await d.find(path, what);
  await d.script("window.windowTimes.first(arguments[0]).scrollIntoView({ block: 'center' });", path);
  await d.click(path, what);
}

async function select(d, label) {
  await press(d, card(label), `the card of ${label}`);
  await d.find(`${inspector}//*[normalize-space()=${literal(label)}]`, `the details of ${label}`);
}

// Clicks the dialog's close button until the dialog is gone (a click while
// the page redraws may be lost).
async function closeDialog(d) {
  const close = `${dialog}//button[@aria-label='Close dialog']`;
  await d.until('the dialog to close', async () => {
    if ((await d.count(dialog)) === 0) return true;
    await d.click(close, 'Close dialog');
    return (await d.count(dialog)) === 0;
  });
}

// --- Running ----------------------------------------------------------------

async function measureRound(d, pids, prepared) {
  const web0 = threadCpuMs(pids.web, pids.web);
  const webAll0 = processCpuMs(pids.web);
  const app0 = processCpuMs(pids.app);
  const result = await d.asyncScript('return window.windowTimes.span(args[0], args[1], args[2]);', prepared.click, prepared.drawn, PATIENCE_MS);
  const web1 = threadCpuMs(pids.web, pids.web);
  const webAll1 = processCpuMs(pids.web);
  const app1 = processCpuMs(pids.app);
  if (result.error) throw new Error(result.error);
  return { ...result.ok, webCpuMs: web1 - web0, webAllCpuMs: webAll1 - webAll0, appCpuMs: app1 - app0, webRssMiB: residentMiB(pids.web) };
}

// `rounds` rounds of a case whose requests were the fewest seen, doing one
// more for each round set aside (at most `rounds` more).
async function measureCase(d, pids, lib, name) {
  const kase = CASES[name];
  const done = [];
  for (let round = 1; round <= 2 * rounds; round += 1) {
    const prepared = await kase.prepare(d, lib, round);
    await d.asyncScript('return window.windowTimes.quiet(args[0]);', PATIENCE_MS);
    const measured = await measureRound(d, pids, prepared);
    done.push(measured);
    if (process.env.KESTROVE_BENCH_VERBOSE) console.log(`  ${name} round ${round}: ${JSON.stringify(measured)}`);
    await kase.after?.(d);
    const fewest = Math.min(...done.map((r) => r.requests.length));
    if (done.filter((r) => r.requests.length === fewest).length >= rounds) break;
  }
  const fewest = Math.min(...done.map((r) => r.requests.length));
  const kept = done.filter((r) => r.requests.length === fewest).slice(0, rounds);
  return { rounds: kept, setAside: done.length - kept.length, requests: kept[0].requests };
}

function stats(values) {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = sorted.length >> 1;
  const median = sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
  return { median, min: sorted[0], max: sorted[sorted.length - 1] };
}

async function measureLibrary(name, cases, log) {
  const cache = opts.cache ? resolve(opts.cache) : mkdtempSync(join(tmpdir(), 'kestrove-window-libraries-'));
  const lib = await library(name, join(cache, name), join(build, 'app', 'kestrove-cli'), { fresh: opts.fresh, log: console.log });
  // A copy for this run: the cases add checkpoints and notes.
  const work = mkdtempSync(join(tmpdir(), 'kestrove-window-times-'));
  cpSync(join(cache, name, 'data'), join(work, 'data'), { recursive: true });
  process.env.KESTROVE_DATA_DIR = join(work, 'data');
  let driver;
  let load;
  let pids;
  const results = {};
  try {
    driver = await Driver.start({ app: join(build, 'app', 'kestrove'), log });
    await driver.request('POST', '/timeouts', { script: PATIENCE_MS * 2 });
    await driver.find(`${heading}//h1`, 'the interface');
    await driver.script(`(${pageHelpers.toString()})();`);
    pids = await processes(driver);
    load = uptime();
    console.log(`${name}: the window is up; ${load}`);
    for (const kase of cases) {
      results[kase] = await measureCase(driver, pids, lib, kase);
      const wall = stats(results[kase].rounds.map((r) => r.wallMs));
      console.log(`${name} ${kase}: wall ${wall.median.toFixed(0)} ms (${wall.min.toFixed(0)}–${wall.max.toFixed(0)})`);
    }
  } catch (error) {
    if (error.cause) console.error(`cause: ${error.cause.stack ?? error.cause}`);
    if (driver) {
      const alive = (pid) => existsSync(`/proc/${pid}`);
      const app = driver.applicationPids();
      console.error(`the driver ${alive(driver.process.pid) ? 'runs' : 'ended'}; the application: ${app.map((pid) => `${pid} ${command(pid)}`).join(', ') || 'none'}`);
    }
    if (driver && process.env.KESTROVE_E2E_SHOT) {
      const late = new Promise((done) => {
        setTimeout(done, 30000, null);
      });
      const shot = await Promise.race([driver.request('GET', '/screenshot').catch(() => null), late]);
      if (shot) writeFileSync(process.env.KESTROVE_E2E_SHOT, Buffer.from(shot, 'base64'));
    }
    throw error;
  } finally {
    await driver?.stop();
    // When the driver went away first, the application it started is no
    // longer its child, and only its id ends it.
    if (pids && existsSync(`/proc/${pids.app}`)) process.kill(pids.app, 'SIGTERM');
    rmSync(work, { recursive: true, force: true });
    if (!opts.cache) rmSync(cache, { recursive: true, force: true });
  }
  return { library: lib, load, results };
}

const fixed = (x) => (x < 10 ? x.toFixed(1) : x.toFixed(0));
const cell = ({ median, min, max }) => `${fixed(median)} (${fixed(min)}–${fixed(max)})`;

function table(report) {
  const lines = [
    '| library | case | wall ms | web main-thread CPU ms | longest gap ms | web process CPU ms | app CPU ms | requests |',
    '|---|---|---|---|---|---|---|---|',
  ];
  for (const [name, { results }] of Object.entries(report.libraries)) {
    for (const [kase, { rounds: kept, setAside, requests }] of Object.entries(results)) {
      const figures = ['wallMs', 'webCpuMs', 'gapMs', 'webAllCpuMs', 'appCpuMs'].map((key) => cell(stats(kept.map((r) => r[key]))));
      const sent = requests.join(', ') || '—';
      lines.push(`| ${name} | ${kase} | ${figures.join(' | ')} | ${sent}${setAside ? ` (${setAside} set aside)` : ''} |`);
    }
  }
  return lines.join('\n');
}

const uptime = () => execFileSync('uptime', { encoding: 'utf8' }).trim();
const names = opts.libraries.split(',').filter(Boolean);
// The cases asked for, or the library's own (every case when it names none).
const casesOf = (name) => (opts.cases ? opts.cases.split(',') : LIBRARIES[name].cases ?? Object.keys(CASES));
for (const name of names) {
  if (!LIBRARIES[name]) throw new Error(`no library ${name}`);
  for (const kase of casesOf(name)) if (!CASES[kase]) throw new Error(`no case ${kase}`);
}

const log = [];
const report = { rounds, loadBefore: uptime(), cores: execFileSync('nproc', { encoding: 'utf8' }).trim(), libraries: {} };
try {
  for (const name of names) report.libraries[name] = await measureLibrary(name, casesOf(name), (line) => log.push(String(line)));
} catch (error) {
  console.error(error.stack ?? String(error));
  console.error(log.join(''));
  process.exitCode = 1;
}
report.loadAfter = uptime();
report.loadAverage = loadavg();
if (opts.out) {
  mkdirSync(dirname(resolve(opts.out)), { recursive: true });
  writeFileSync(opts.out, `${JSON.stringify(report, null, 1)}\n`);
}
console.log(`\nload before: ${report.loadBefore}\nload after:  ${report.loadAfter} (${report.cores} cores)\n`);
console.log(table(report));
// An application left running (its driver gone) holds the driver's output
// pipes open, which would keep this process waiting.
process.exit();
