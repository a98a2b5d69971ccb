// End to end through the real window: the page is reloaded while many of
// its calls are still on their way (library calls naming the library it
// holds, which come back as changes against it, and checkpoints). The
// reloaded page's calls start at id 1 again, as the old page's did, and
// they take the ids of the old page's calls; the reloaded page must still
// get every reply of its own and none of the old page's, hold the library
// as it is and show no error. (Its replies come back in the order asked, so
// an old reply meeting a new call of its id is rare here; the bridge's own
// tests play that meeting out.)
//
//   node e2e_reload.mjs APP SAVE_FOLDER
//
// Run by e2e.sh, which gives it a virtual display, a private session bus
// and fresh data and home folders.

import { randomBytes } from 'node:crypto';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { Driver, reportFailure, byText } from './webdriver.mjs';

const [app, saves] = process.argv.slice(2);
const GAME = 'Hollow Lantern';
const IN_FLIGHT = 400;

const log = [];
let driver;
try {
  mkdirSync(join(saves, 'world'), { recursive: true });
  writeFileSync(join(saves, 'slot1.sav'), randomBytes(8192));
  writeFileSync(join(saves, 'world/zeros.dat'), Buffer.alloc(16384));
  writeFileSync(join(saves, 'settings.ini'), Array.from({ length: 300 }, (_, i) => `option_${i}=${i % 7}\n`).join(''));

  driver = await Driver.start({ app, log: (line) => log.push(String(line)) });
  await driver.find("//*[contains(@class,'page-heading')]", 'the interface');
  const dispatch = async (request) => {
    const reply = await driver.asyncScript(
      "return window.kestroveBridge.invoke('dispatch', { request: args[0] });", request);
    if (reply.error !== undefined) throw new Error(`${request.action}: ${reply.error}`);
    return reply.ok;
  };
  const game = await dispatch({ action: 'addGame', name: GAME, path: saves, steamAppId: null });

  // A fresh page, whose call ids start low, as the reloaded page's will.
  await driver.script('location.reload(); return true;');
  await driver.until('the first reload', async () =>
    (await driver.script('return performance.getEntriesByType("navigation")[0].type;')) === 'reload');
  await driver.find(`//nav[@aria-label='Monitored games']${byText('button', GAME)}`, 'the game');
  await driver.script('window.first = true; return true;');
  await dispatch({ action: 'library' });
  // The library changes after the page took it: the library calls below
  // name the library the page holds and are answered with what changed.
  writeFileSync(join(saves, 'slot2.sav'), randomBytes(8193));
  await dispatch({ action: 'capture', gameId: game.id, kind: 'manual', label: 'Before the bell tower' });

  // Calls on their way, then the reload at once.
  await driver.script(`
    const bridge = window.kestroveBridge;
    for (let i = 0; i < ${IN_FLIGHT}; i += 1) {
      const request = i % 8 === 7
        ? { action: 'capture', gameId: arguments[0], kind: 'manual', label: '' }
        : { action: 'library' };
      bridge.invoke('dispatch', { request }).catch(() => {});
    }
    setTimeout(() => location.reload(), 0);
    return true;`, game.id);

  // The reloaded page holds the library and works; the checkpoints asked
  // for by the page before it are all taken.
  await driver.until('the reloaded page', async () => (await driver.script('return window.first;')) !== true);
  await driver.find(`//nav[@aria-label='Monitored games']${byText('button', GAME)}`, 'the game in the reloaded page');
  const snapshots = 2 + Math.floor(IN_FLIGHT / 8);
  await driver.until('every checkpoint', async () => (await dispatch({ action: 'library' })).snapshots.length === snapshots);
  for (let round = 0; round < 20; round += 1) {
    const library = await dispatch({ action: 'library' });
    const ids = library.snapshots.map((snapshot) => snapshot.id);
    const times = library.snapshots.map((snapshot) => snapshot.createdAt);
    if (ids.length !== snapshots || new Set(ids).size !== snapshots || times.some((time, i) => i > 0 && time > times[i - 1])) {
      throw new Error(`round ${round}: the reloaded page holds snapshots ${JSON.stringify(ids)}`);
    }
  }
  const banners = await driver.script(
    "return Array.from(document.querySelectorAll('.error-banner')).map((banner) => banner.textContent);");
  if (banners.length > 0) throw new Error(`the reloaded page shows ${JSON.stringify(banners)}`);
  console.log('1 passed, 0 failed');
} catch (error) {
  await reportFailure(driver, error, log);
} finally {
  await driver?.stop();
}
