// Opens the folder chooser as a user does, with a real click of the mouse
// on the Add game dialog's Browse button, and cancels it: the chooser
// window appears, Escape closes it, and the application still answers
// afterwards.
//
//   node chooser.mjs APP
//
// Run by criticals.sh, which starts it beside an X system tray with
// G_DEBUG=fatal-criticals (a critical line ends the application).
import { execFileSync } from 'node:child_process';
import { Driver, byText } from './webdriver.mjs';

const [app] = process.argv.slice(2);
const xdotool = (...args) => execFileSync('xdotool', args).toString().trim();
const chooserWindow = () => {
  try {
    return xdotool('search', '--onlyvisible', '--name', '^Choose game save folder$').split('\n')[0];
  } catch {
    return '';
  }
};

let driver;
let status = 0;
try {
  driver = await Driver.start({ app, log: (line) => process.stderr.write(String(line)) });
  await driver.until('the bridge', () => driver.script('return Boolean(window.kestroveBridge);'));
  await driver.click(`//*[contains(@class,'page-heading')]${byText('button', 'Add game')}`, 'Add game');
  const browse = "//button[@aria-label='Browse save folder']";
  await driver.find(browse, 'the Browse button');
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
  const window = await driver.until('the folder chooser', chooserWindow);
  xdotool('windowfocus', '--sync', window, 'key', 'Escape');
  await driver.until('the chooser window to go', () => chooserWindow() === '');
  if ((await driver.script('return 1 + 1;')) !== 2) throw new Error('the page stopped answering');
  console.log('the folder chooser opened and closed');
} catch (error) {
  console.error(`FAILED: ${error.message}`);
  status = 1;
} finally {
  if (driver) await driver.stop();
}
process.exit(status);
