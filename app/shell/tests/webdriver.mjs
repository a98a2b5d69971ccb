// A small W3C WebDriver client for the end-to-end tests of the real
// application: starts WebKitWebDriver, opens a session that launches the
// application with its test-only `--automation` option, and offers the few
// element operations the tests use. Every wait is for a condition, bounded
// by a generous limit (KESTROVE_TEST_PATIENCE seconds, as in the shell
// tests): a loaded machine starts the application slowly, which is no fault.

import { spawn } from 'node:child_process';
import { readFileSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';

const ELEMENT = 'element-6066-11e4-a52e-4f735466cecf';

function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// Whether a process still runs (an ended child waiting to be reaped does not).
function running(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    return stat.slice(stat.lastIndexOf(')') + 2)[0] !== 'Z';
  } catch {
    return false;
  }
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

export const PATIENCE_MS = Number(process.env.KESTROVE_TEST_PATIENCE || 600) * 1000;

export class Driver {
  static async start({ app, args = ['--automation'], log = () => {} } = {}) {
    const port = await freePort();
    const child = spawn('WebKitWebDriver', [`--port=${port}`], { stdio: ['ignore', 'pipe', 'pipe'] });
    child.stdout.on('data', (data) => log(`driver: ${data}`));
    child.stderr.on('data', (data) => log(`driver: ${data}`));
    const driver = new Driver(`http://127.0.0.1:${port}`, child);
    await driver.until('the driver to listen', async () => {
      try {
        const status = await fetch(`${driver.base}/status`);
        return status.ok;
      } catch {
        return false;
      }
    });
    const session = await driver.request('POST', '/session', {
      capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary: app, args } } },
    });
    driver.session = session.sessionId;
    return driver;
  }

  constructor(base, process) {
    this.base = base;
    this.process = process;
    this.session = null;
  }

  async request(method, path, body) {
    const url = this.session && !path.startsWith('/session') ? `${this.base}/session/${this.session}${path}` : `${this.base}${path}`;
    const response = await fetch(url, {
      method,
      headers: { 'content-type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const reply = await response.json();
    if (!response.ok) {
      const { error, message } = reply.value ?? {};
      throw new Error(`${method} ${path}: ${error}: ${message}`);
    }
    return reply.value;
  }

  // Polls `check` until it gives a true value, which is returned.
  async until(what, check, timeout = PATIENCE_MS) {
    const end = Date.now() + timeout;
    let last;
    for (;;) {
      try {
        const value = await check();
        if (value) return value;
      } catch (error) {
        last = error;
      }
      if (Date.now() > end) throw new Error(`timed out waiting for ${what}${last ? `: ${last.message}` : ''}`);
      await sleep(200);
    }
  }

  script(body, ...args) {
    return this.request('POST', '/execute/sync', { script: body, args });
  }

  // The page's own script, awaited: `body` may use `await` and `arguments`.
  asyncScript(body, ...args) {
    return this.request('POST', '/execute/async', {
      script: `const done = arguments[arguments.length - 1];
        (async (...args) => { ${body} })(...Array.prototype.slice.call(arguments, 0, -1))
          .then((value) => done({ ok: value }), (error) => done({ error: String(error) }));`,
      args,
    });
  }

  async find(xpath, what = xpath) {
    return this.until(what, async () => {
      const found = await this.request('POST', '/elements', { using: 'xpath', value: xpath });
      return found.length > 0 ? found[0][ELEMENT] : null;
    });
  }

  async count(xpath) {
    const found = await this.request('POST', '/elements', { using: 'xpath', value: xpath });
    return found.length;
  }

  async click(xpath, what = xpath) {
    // Until the element is there and can take the click (enabled, not
    // covered by an opening dialog).
    return this.until(`${what} to take a click`, async () => {
      const element = await this.find(xpath, what);
      if (!(await this.request('GET', `/element/${element}/enabled`))) return false;
      await this.request('POST', `/element/${element}/click`, {});
      return true;
    });
  }

  async type(xpath, text, what = xpath) {
    const element = await this.find(xpath, what);
    await this.request('POST', `/element/${element}/clear`, {});
    await this.request('POST', `/element/${element}/value`, { text });
  }

  async text(xpath) {
    const element = await this.find(xpath);
    return this.request('GET', `/element/${element}/text`);
  }

  // The application's process ids (the driver's children).
  applicationPids() {
    const children = `/proc/${this.process.pid}/task/${this.process.pid}/children`;
    try {
      return readFileSync(children, 'utf8').trim().split(/\s+/).filter(Boolean).map(Number);
    } catch {
      return [];
    }
  }

  // Ends the application as the system would (SIGTERM: a normal quit), then
  // the driver. Ending the session instead would ask the page to close,
  // which the application's window does not do.
  async stop() {
    const pids = this.applicationPids();
    for (const pid of pids) {
      try {
        process.kill(pid, 'SIGTERM');
      } catch {
        // already gone
      }
    }
    await this.until('the application to end', () => pids.every((pid) => !running(pid))).catch(() => {});
    this.session = null;
    this.process.kill('SIGTERM');
  }
}

// Reports a failed run: the error, a screenshot of the window where
// KESTROVE_E2E_SHOT names a file for it, the application's log, and the
// closing count.
export async function reportFailure(driver, error, log) {
  console.error(error.stack ?? String(error));
  if (driver) {
    const shot = await driver.request('GET', '/screenshot').catch(() => null);
    if (shot && process.env.KESTROVE_E2E_SHOT) writeFileSync(process.env.KESTROVE_E2E_SHOT, Buffer.from(shot, 'base64'));
  }
  console.error(log.join(''));
  console.log('0 passed, 1 failed');
  process.exitCode = 1;
}

// XPath helpers by the texts a user sees.
export const byText = (tag, text) => `//${tag}[normalize-space()=${literal(text)}]`;
export const inDialog = (path) => `//*[@role='dialog']${path}`;
export function literal(text) {
  if (!text.includes("'")) return `'${text}'`;
  if (!text.includes('"')) return `"${text}"`;
  return `concat('${text.split("'").join(`', "'", '`)}')`;
}
