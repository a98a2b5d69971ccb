// End to end through the real window: a history of 600 snapshots, every
// tenth with a note of several lines (rows taller than the page expects
// before it has drawn them). With a snapshot's details open and its card
// holding the focus, as a player leaves them after a click, End takes the
// page to the bottom and Home to the top, press after press, and a turn of
// the mouse wheel goes as far as it was turned. WebKit scrolls smoothly,
// and a page that scrolls by itself while that runs stops it short.
//
//   node e2e_scroll.mjs APP SAVE_FOLDER
//
// Run by e2e.sh, which gives it a virtual display, a private session bus
// and fresh data and home folders.

import { execFileSync, spawn } from 'node:child_process';
import { dirname, join } from 'node:path';
import { createInterface } from 'node:readline';
import { makeLibrary } from '../bench/libraries.mjs';
import { Driver, PATIENCE_MS, reportFailure } from './webdriver.mjs';

const [app, saves] = process.argv.slice(2);
const NOTE =
  'Before the fight at the castle gate: level 62, fourteen golden seeds, both flasks upgraded, every site of grace ' +
  'in the valley found. Sold the spare armour; keep the smithing stones from the mine for the new sword.';
const ROUNDS = 3;
const ROW = "//div[@role='list' and contains(@class,'timeline')]/div[@role='listitem']";

// Requests to the library through the request driver, one line each.
async function withRequests(cli, data, work) {
  const child = spawn(cli, [], { env: { ...process.env, KESTROVE_DATA_DIR: data }, stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = createInterface({ input: child.stdout })[Symbol.asyncIterator]();
  const send = async (request) => {
    child.stdin.write(`${JSON.stringify(request)}\n`);
    const { value } = await lines.next();
    const answer = JSON.parse(value);
    if ('error' in answer) throw new Error(`${request.action}: ${answer.error}`);
    return answer.ok;
  };
  try {
    await work(send);
  } finally {
    child.stdin.end();
    await new Promise((resolve) => child.once('exit', resolve));
  }
}

// Where the page's scrolling comes to rest after a key or the wheel: once
// it has left `from` (or stands at `target` already) and then kept its
// place over twelve frames and over more than the page's own wait for the
// end of a scroll (300 ms without movement, in a web view without
// scrollend: the page then gives the list its measured room again and may
// scroll to keep the row at the window's top in place); and, read in that
// frame, the place of the page's bottom.
const REST = `
  const [from, target] = args;
  return await new Promise((resolve) => {
    let last = window.scrollY;
    let moved = performance.now();
    let still = 0;
    let left = last !== from || Math.abs(last - target) < 1;
    const tick = () => {
      const now = window.scrollY;
      if (now !== from) left = true;
      if (now === last) still += 1;
      else {
        still = 0;
        moved = performance.now();
      }
      last = now;
      if (left && still >= 12 && performance.now() - moved > 600) {
        resolve({ at: now, bottom: document.documentElement.scrollHeight - window.innerHeight });
      } else requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick);
  });`;

const log = [];
let driver;
try {
  // The library, made through the request driver before the window opens.
  const folder = join(dirname(saves), 'history');
  await makeLibrary('H600', folder, join(dirname(app), 'kestrove-cli'), (line) => log.push(`${line}\n`));
  const data = join(folder, 'data');
  await withRequests(join(dirname(app), 'kestrove-cli'), data, async (send) => {
    const { snapshots } = await send({ action: 'library' });
    for (const [n, snapshot] of snapshots.entries()) {
      if (n % 10 !== 4) continue;
      await send({ action: 'patchSnapshot', ...snapshot, notes: NOTE });
    }
  });
  process.env.KESTROVE_DATA_DIR = data;

  driver = await Driver.start({ app, log: (line) => log.push(String(line)) });
  const size = await driver.request('GET', '/window/rect');
  log.push(`window ${size.width}x${size.height}\n`);
  await driver.click("//nav[@aria-label='Main navigation']//button[normalize-space()='All snapshots']", 'All snapshots');
  await driver.find(`${ROW}[@aria-posinset='1']//button[contains(@class,'timeline-card')]`, 'the history');

  // A card in the middle of the history, clicked.
  await driver.request('POST', '/timeouts', { script: 2 * PATIENCE_MS });
  const card = await driver.asyncScript(`
    window.scrollTo(0, document.documentElement.scrollHeight / 2);
    for (let n = 0; n < 2; n += 1) await new Promise((resolve) => requestAnimationFrame(resolve));
    const cards = [...document.querySelectorAll('.timeline > [role="listitem"] .timeline-card')];
    return cards.find((c) => c.getBoundingClientRect().top > 100 && c.getBoundingClientRect().bottom < window.innerHeight - 100);`);
  await driver.request('POST', `/element/${Object.values(card.ok)[0]}/click`, {});
  await driver.find("//aside[contains(@class,'snapshot-inspector')]", 'the snapshot details');
  const focused = () => driver.script('return document.activeElement.className;');
  if ((await focused()) !== 'timeline-card') throw new Error(`the focus is on ${await focused()}`);

  const bottom = () => driver.script('return document.documentElement.scrollHeight - window.innerHeight;');
  const scrollY = () => driver.script('return window.scrollY;');
  const rest = async (from, target) => {
    const reply = await driver.asyncScript(REST, from, target);
    if (reply.error !== undefined) throw new Error(reply.error);
    return reply.ok;
  };
  const key = (value) =>
    driver.request('POST', '/actions', {
      actions: [{ type: 'key', id: 'keyboard', actions: [{ type: 'keyDown', value }, { type: 'keyUp', value }] }],
    });
  const pointAt = () => {
    const window = execFileSync('xdotool', ['search', '--onlyvisible', '--name', '^Kestrove$'], { encoding: 'utf8' });
    execFileSync('xdotool', ['mousemove', '--window', window.trim().split('\n')[0], String(Math.round(size.width / 3)), String(Math.round(size.height / 2))]);
  };
  const wheelUp = (clicks) => execFileSync('xdotool', ['click', '--repeat', String(clicks), '--delay', '30', '4']);

  const misses = [];
  // The card focused and its details open, as the click left them; then
  // the focus elsewhere; then the details closed.
  for (const setup of ['focused', 'selected', 'nothing selected']) {
    if (setup === 'selected') await driver.script('document.activeElement.blur(); return true;');
    if (setup === 'nothing selected') {
      await driver.click("//button[@aria-label='Close snapshot details']", 'the details close button');
      await driver.script('document.activeElement.blur(); return true;');
    }
    for (let round = 0; round < ROUNDS; round += 1) {
      const from = await scrollY();
      await key('\uE010'); // End
      const { at: end, bottom: last } = await rest(from, await bottom());
      if (end < last - 1) misses.push(`${setup}: End stopped at ${end} of ${last}`);
      await key('\uE011'); // Home
      const { at } = await rest(end, 0);
      if (at > 0) misses.push(`${setup}: Home stopped at ${at}`);
    }
    if (setup === 'focused' && (await focused()) !== 'timeline-card') throw new Error(`the focus went to ${await focused()}`);
    // The wheel turned up from the bottom, over rows not drawn yet: one
    // click, then ten.
    await key('\uE010');
    const { at: end } = await rest(await scrollY(), await bottom());
    pointAt();
    wheelUp(1);
    const { at: one } = await rest(end, -1);
    wheelUp(10);
    const { at: ten } = await rest(one, -1);
    log.push(`${setup}: the wheel from ${end}: one click ${end - one} px, ten ${one - ten} px\n`);
    if (Math.abs(one - ten - 10 * (end - one)) > 1) misses.push(`${setup}: ten clicks of the wheel took ${one - ten} px, one ${end - one} px`);
  }
  if (misses.length > 0) throw new Error(`the page cut its scrolling short: ${misses.join('; ')}`);
  console.log(log.join(''));
  console.log('1 passed, 0 failed');
} catch (error) {
  await reportFailure(driver, error, log);
} finally {
  await driver?.stop();
}
