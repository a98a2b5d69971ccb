// End to end through the real window, its bridge and a real library: add a
// game over a save folder, take a named checkpoint, change the folder, and
// restore the checkpoint; the files on disk must be those of the
// checkpoint again, and what the restore replaced must wait in the recovery
// folder beside the save folder.
//
//   node e2e_restore.mjs APP SAVE_FOLDER
//
// Run by e2e.sh, which gives it a virtual display, a private session bus
// and fresh data and home folders.

import { createHash, randomBytes } from 'node:crypto';
import { mkdirSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { dirname, join, relative } from 'node:path';
import { Driver, reportFailure, byText, inDialog, literal } from './webdriver.mjs';

const [app, saves] = process.argv.slice(2);
const GAME = 'Hollow Lantern';
const LABEL = 'Before the bell tower';

// A save folder like a real game's: text, zeros and random bytes at and
// around 8 KiB multiples, a nested folder and many small files.
function writeSaves() {
  const put = (path, content) => {
    mkdirSync(dirname(join(saves, path)), { recursive: true });
    writeFileSync(join(saves, path), content);
  };
  put('slot1.sav', randomBytes(8192));
  put('slot2.sav', randomBytes(8193));
  put('slot3.sav', randomBytes(24575));
  put('world/zeros.dat', Buffer.alloc(16384));
  put('world/map.dat', Buffer.concat([Buffer.alloc(8191), randomBytes(8192)]));
  put('settings.ini', Array.from({ length: 300 }, (_, i) => `option_${i}=${i % 7}\n`).join(''));
  for (let i = 0; i < 60; i += 1) put(`profiles/p${String(i).padStart(2, '0')}.json`, `{"profile":${i},"name":"player ${i}"}\n`);
  put('empty.flag', Buffer.alloc(0));
}

function digests(root) {
  const found = new Map();
  const walk = (folder) => {
    for (const name of readdirSync(folder)) {
      const path = join(folder, name);
      if (statSync(path).isDirectory()) walk(path);
      else found.set(relative(root, path), createHash('sha256').update(readFileSync(path)).digest('hex'));
    }
  };
  walk(root);
  return found;
}

function sameFiles(actual, expected) {
  const problems = [];
  for (const [path, digest] of expected) {
    if (!actual.has(path)) problems.push(`${path} is missing`);
    else if (actual.get(path) !== digest) problems.push(`${path} differs`);
  }
  for (const path of actual.keys()) if (!expected.has(path)) problems.push(`${path} should not be there`);
  return problems;
}

const log = [];
let driver;
try {
  writeSaves();
  const checkpoint = digests(saves);

  driver = await Driver.start({ app, log: (line) => log.push(String(line)) });
  await driver.find("//*[contains(@class,'page-heading')]", 'the interface');

  // Add the game by typing its name and save folder.
  await driver.click(`//*[contains(@class,'page-heading')]${byText('button', 'Add game')}`, 'Add game');
  await driver.type(inDialog("//input[@placeholder='e.g. Baldur’s Gate 3']"), GAME, 'the name field');
  await driver.type(inDialog("//input[@placeholder='Choose the folder containing your saves']"), saves, 'the folder field');
  await driver.click(inDialog(byText('button', 'Protect this game')), 'Protect this game');
  const game = `//nav[@aria-label='Monitored games']${byText('button', GAME)}`;
  await driver.click(game, 'the added game');

  // A named checkpoint of it.
  await driver.click(`//*[contains(@class,'page-heading')]${byText('button', 'Create checkpoint')}`, 'Create checkpoint');
  await driver.type(inDialog("//input[@placeholder='Before I do something stupid']"), LABEL, 'the label field');
  await driver.click(inDialog(byText('button', 'Create checkpoint')), 'the dialog’s Create checkpoint');
  const card = `//*[contains(@class,'timeline-card')][contains(normalize-space(), ${literal(LABEL)})]`;
  await driver.find(card, 'the checkpoint in the timeline');

  // The game moves on: files change, one goes, one comes.
  writeFileSync(join(saves, 'slot1.sav'), randomBytes(8192));
  writeFileSync(join(saves, 'world/zeros.dat'), Buffer.alloc(16384, 1));
  rmSync(join(saves, 'profiles/p07.json'));
  writeFileSync(join(saves, 'slot4.sav'), randomBytes(40960));
  const moved = digests(saves);

  // Restore the checkpoint.
  await driver.click(card, 'the checkpoint');
  await driver.click(`//*[contains(@class,'snapshot-inspector')]${byText('button', 'Restore this save')}`, 'Restore this save');
  await driver.click(inDialog("//label[contains(normalize-space(),'I have closed the game')]//input"), 'I have closed the game');
  await driver.click(inDialog(byText('button', 'Restore save')), 'Restore save');
  await driver.until('the restore outcome', async () =>
    (await driver.count("//*[@id='modal-title'][normalize-space()='Save files restored and verified']")) === 1);

  const problems = sameFiles(digests(saves), checkpoint);
  const parent = dirname(saves);
  const recovery = readdirSync(parent).filter((name) => name.startsWith('.kestrove-recovery-'));
  if (recovery.length !== 1) problems.push(`expected one recovery folder beside the save folder, found ${recovery.length}`);
  else problems.push(...sameFiles(digests(join(parent, recovery[0])), moved).map((p) => `recovery: ${p}`));
  if (problems.length > 0) throw new Error(`the save folder after the restore:\n  ${problems.join('\n  ')}`);
  await driver.click(inDialog(byText('button', 'Done')), 'Done');
  console.log('1 passed, 0 failed');
} catch (error) {
  await reportFailure(driver, error, log);
} finally {
  await driver?.stop();
}
