// The page's side of a library reply (not part of the tests): the injected
// bridge script run in Node with the page calls bridge_bench wrote, timing
// the page call that settles the whole reply (parse and freeze all of it)
// and the one that settles a change against it (parse and freeze the
// changed parts, take over the rest); the median of several runs.
//
//     build/app/shell/bridge_bench --page /tmp/bridge-page
//     node app/shell/bench/bridge_page_bench.js /tmp/bridge-page
const fs = require('node:fs');
const path = require('node:path');

const dir = process.argv[2];
const script = fs.readFileSync(path.join(dir, 'bridge.js'), 'utf8');
const whole = JSON.parse(fs.readFileSync(path.join(dir, 'whole.json'), 'utf8'));
const patch = JSON.parse(fs.readFileSync(path.join(dir, 'patch.json'), 'utf8'));
const callPage = (call) => new Function(...Object.keys(call.args), call.body)(...Object.values(call.args));
const median = (times) => times.sort((a, b) => a - b)[Math.floor(times.length / 2)];

(async () => {
  const wholeTimes = [];
  const patchTimes = [];
  let reused = 0;
  for (let run = 0; run < 7; run += 1) {
    globalThis.window = { webkit: { messageHandlers: { kestrove: { postMessage() {} } } } };
    (0, eval)(script);
    const b = window.kestroveBridge;
    const first = b.invoke('dispatch', { request: { action: 'library' } });
    let start = performance.now();
    callPage(whole);
    const held = await first;
    wholeTimes.push(performance.now() - start);
    const second = b.invoke('dispatch', { request: { action: 'library' } });
    start = performance.now();
    callPage(patch);
    const changed = await second;
    patchTimes.push(performance.now() - start);
    reused = changed.snapshots.filter((s) => held.snapshots.includes(s)).length;
  }
  console.log(`whole reply: ${(whole.args.value.length / 1e6).toFixed(1)} MB, ${median(wholeTimes).toFixed(1)} ms`);
  console.log(`one change:  ${patch.args.value.length} bytes, ${median(patchTimes).toFixed(2)} ms, ` +
              `${reused} snapshot objects taken over`);
})();
