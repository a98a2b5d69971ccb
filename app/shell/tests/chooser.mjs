// First the save dialog of the diagnostics report, three times, each
// answered at once with its proposed name (Return), or with a folder typed
// before it: the report lands in the home folder, not in the folder the
// application was started from; then in the folder typed the second time;
// then, proposed again, in that same folder.
//
// Then it opens the folder chooser as a user does, with a real click of
// the mouse on the Add game dialog's Browse button, twice. The first time
// the folder is typed at once, as a quick typist or a paste does
// ("~/saves/hades/slots/", then Return): the chooser moves the keyboard
// focus to its location entry at the first key, and the keys after it reach
// the chooser before that entry has slid into view; the folder field then
// shows exactly that folder. The second time Escape cancels it. Each time
// the chooser window appears and goes, and the application still answers
// afterwards.
//
// Last, the save dialog of a game's history archive, for a game named
// "AC/DC Live", twice: answered at once, the archive lands in the home
// folder as "AC_DC Live-history.kestrove"; answered with "live set" typed,
// as "live set.kestrove". The recent-files list (recently-used.xbel in the
// test's own data folder) then names both archives, and not "live set",
// which the dialog put there and which no file has.
//
//   node chooser.mjs APP
//
// The folder $HOME/reports exists, and the application's working folder is
// another one. The save folder $HOME/saves/hades exists, with the folder
// "slots" and no folder inside that one: the entry's list of completions, which shows
// the folders inside the typed one once the chooser has read it, has
// nothing to show at the end, and Return chooses the folder instead of
// meeting that list.
//
// Run by criticals.sh, which starts it beside an X system tray with
// G_DEBUG=fatal-criticals (a critical line ends the application).
import { execFileSync } from 'node:child_process';
import { existsSync, readFileSync, readdirSync, rmSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { Driver, byText } from './webdriver.mjs';

const [app] = process.argv.slice(2);
const xdotool = (...args) => execFileSync('xdotool', args).toString().trim();

// Clicks the Browse button with the mouse and waits for the chooser window.
async function openChooser(browse) {
  // Where the button is on the screen: the web view fills the window below
  // the menu bar.
  // The dialog moves in: the button's place is taken once it stays put.
  const place = () => driver.script(`const r = document.evaluate(arguments[0], document, null, 9, null)
      .singleNodeValue.getBoundingClientRect();
    return { x: r.left + r.width / 2, y: r.top + r.height / 2, below: window.innerHeight };`, browse);
  let spot = await place();
  await driver.until('the Browse button to stay put', async () => {
    const now = await place();
    const still = now.x === spot.x && now.y === spot.y;
    spot = now;
    return still;
  });
  const main = xdotool('search', '--onlyvisible', '--name', '^Kestrove$').split('\n')[0];
  const geometry = Object.fromEntries(xdotool('getwindowgeometry', '--shell', main).split('\n').map((l) => l.split('=')));
  const top = Number(geometry.HEIGHT) - spot.below;
  xdotool('mousemove', '--window', main, '--sync', String(Math.round(spot.x)), String(Math.round(top + spot.y)));
  xdotool('click', '1');
  return driver.until('the folder chooser', chooserWindow);
}

const visibleWindow = (name) => {
  try {
    return xdotool('search', '--onlyvisible', '--name', name).split('\n')[0];
  } catch {
    return '';
  }
};
const chooserWindow = () => visibleWindow('^Choose game save folder$');

// Exports the diagnostics report through the save dialog, answered by
// `calls` (xdotool's arguments, one call each, made once the dialog has the
// focus: its `type` takes every argument after it), and checks that the
// report was written at `expected`. Every place it could land is emptied
// first, so that no overwrite question comes up.
async function exportDiagnostics(calls, expected) {
  const name = 'kestrove-diagnostics.json';
  const places = [`${process.env.HOME}/${name}`, `${process.env.HOME}/reports/${name}`, `${process.cwd()}/${name}`];
  for (const place of places) rmSync(place, { force: true });
  const row = "//*[contains(@class,'settings-row')][.//strong[normalize-space()='Export diagnostics']]";
  await driver.click(`${row}${byText('button', 'Export')}`, 'the diagnostics Export button');
  const window = await driver.until('the save dialog', () => visibleWindow('^Save$'));
  xdotool('windowfocus', '--sync', window);
  for (const call of calls) xdotool(...call);
  await driver.until('the save dialog to go', () => visibleWindow('^Save$') === '');
  const written = await driver.until('the diagnostics report', () => places.find((place) => existsSync(place)));
  if (written !== expected) throw new Error(`the diagnostics report was written at ${written}, not ${expected}`);
  console.log(`the diagnostics report was written at ${written}`);
}

// Exports the selected game's history through the save dialog, answered
// by `calls` as above, and checks that the archive was written at
// `expected` and nowhere else in the home folder.
async function exportArchive(calls, expected) {
  const archives = () => readdirSync(process.env.HOME).filter((name) => name.includes('.kestrove'));
  const before = archives();
  await driver.click("//button[@aria-label='Export game history']", 'the Export game history button');
  const window = await driver.until('the save dialog', () => visibleWindow('^Save$'));
  xdotool('windowfocus', '--sync', window);
  for (const call of calls) xdotool(...call);
  await driver.until('the save dialog to go', () => visibleWindow('^Save$') === '');
  const added = await driver.until('the archive', () => {
    const now = archives().filter((name) => !before.includes(name));
    return now.length > 0 ? now : null;
  });
  if (added.length !== 1 || `${process.env.HOME}/${added[0]}` !== expected || !existsSync(expected)) {
    throw new Error(`the archive was written as ${JSON.stringify(added)}, not ${expected}`);
  }
  console.log(`the archive was written at ${expected}`);
}

// The paths of the local files the recent-files list names, as the
// toolkit last wrote it.
function recentFiles() {
  let text;
  try {
    text = readFileSync(`${process.env.XDG_DATA_HOME}/recently-used.xbel`, 'utf8');
  } catch {
    return [];
  }
  return [...text.matchAll(/<bookmark\b[^>]*\bhref="([^"]*)"/g)]
    .map(([, href]) => href.replaceAll('&amp;', '&').replaceAll('&apos;', "'").replaceAll('&quot;', '"'))
    .filter((href) => href.startsWith('file://'))
    .map((href) => fileURLToPath(href));
}

// Waits until the recent-files list names every path of `named` and none
// of `unnamed`.
async function recentListShows(named, unnamed) {
  let last = [];
  try {
    await driver.until('the recent-files list', () => {
      last = recentFiles();
      return named.every((path) => last.includes(path)) && !unnamed.some((path) => last.includes(path));
    });
  } catch (error) {
    throw new Error(`the recent-files list names ${JSON.stringify(last)}, not ${JSON.stringify(named)} without ${JSON.stringify(unnamed)} (${error.message})`);
  }
  console.log(`the recent-files list names ${JSON.stringify(named)}`);
}

let driver;
let status = 0;
try {
  driver = await Driver.start({ app, log: (line) => process.stderr.write(String(line)) });
  await driver.until('the bridge', () => driver.script('return Boolean(window.kestroveBridge);'));

  await driver.click("//button[contains(@class,'sidebar-settings')]", 'Settings');
  await driver.click(`//nav[@aria-label='Settings sections']${byText('button', 'Advanced')}`, 'Advanced');
  const home = process.env.HOME;
  const accept = ['key', 'Return'];
  await exportDiagnostics([accept], `${home}/kestrove-diagnostics.json`);
  const typed = ['type', '--delay', '0', 'reports/kestrove-diagnostics.json'];
  await exportDiagnostics([['key', 'ctrl+a'], typed, accept], `${home}/reports/kestrove-diagnostics.json`);
  await exportDiagnostics([accept], `${home}/reports/kestrove-diagnostics.json`);
  await driver.click("//button[@aria-label='Kestrove home']", 'the library');

  await driver.click(`//*[contains(@class,'page-heading')]${byText('button', 'Add game')}`, 'Add game');
  const browse = "//button[@aria-label='Browse save folder']";
  await driver.find(browse, 'the Browse button');
  const field = "//input[@placeholder='Choose the folder containing your saves']";
  const folder = `${process.env.HOME}/saves/hades/slots`;

  let window = await openChooser(browse);
  xdotool('windowfocus', '--sync', window);
  xdotool('type', '--delay', '0', '~/saves/hades/slots/');
  xdotool('key', 'Return');
  await driver.until('the chooser window to go', () => chooserWindow() === '');
  // The answer reaches the page after the window goes; a wrong folder is
  // as final as the right one, and so is an application that ended.
  const chosen = await driver.until('the chosen folder in the folder field', async () => {
    try {
      const value = await driver.script('return document.evaluate(arguments[0], document, null, 9, null).singleNodeValue.value;', field);
      return value === '' ? null : { value };
    } catch (error) {
      return { error };
    }
  });
  if (chosen.error) throw chosen.error;
  if (chosen.value !== folder) throw new Error(`the folder field shows "${chosen.value}", not the typed "${folder}"`);
  // The folder's check then fills the dialog, which grows and moves the
  // button; the next chooser starts in that folder.
  await driver.find("//*[@role='status'][contains(., 'save files found')]", 'the checked folder');

  window = await openChooser(browse);
  xdotool('windowfocus', '--sync', window, 'key', 'Escape');
  await driver.until('the chooser window to go', () => chooserWindow() === '');
  if ((await driver.script('return 1 + 1;')) !== 2) throw new Error('the page stopped answering');
  console.log('the folder chooser took a typed folder, then closed on Escape');

  // The archive's save dialog, for a game whose name holds a "/": the name
  // it proposes is the whole game name in one file name, and a name typed
  // without the archive's extension gets it.
  await driver.asyncScript(`return window.kestroveBridge.invoke('dispatch', { request: {
    action: 'addGame', name: 'AC/DC Live', path: arguments[0], steamAppId: null } });`, `${home}/saves/hades`);
  // The page shows the new game once it reloads.
  await driver.script('setTimeout(() => location.reload(), 0);');
  await driver.click(`//nav[@aria-label='Monitored games']${byText('button', 'AC/DC Live')}`, 'the game AC/DC Live');
  await exportArchive([accept], `${home}/AC_DC Live-history.kestrove`);
  await exportArchive([['key', 'ctrl+a'], ['type', '--delay', '0', 'live set'], accept], `${home}/live set.kestrove`);
  await recentListShows([`${home}/AC_DC Live-history.kestrove`, `${home}/live set.kestrove`], [`${home}/live set`]);
} catch (error) {
  console.error(`FAILED: ${error.message}`);
  status = 1;
} finally {
  if (driver) await driver.stop();
}
process.exit(status);
