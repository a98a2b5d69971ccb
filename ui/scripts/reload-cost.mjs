// Measures the page's work after a change of a big library, outside the
// browser: laying the changed reply over the library shown and summing the
// games again, for a favourite ticked and for a new snapshot, at --snapshots
// snapshots of --files files. The reply after the change holds the very
// records of the unchanged snapshots, as the application's bridge hands it.
// Not part of the test suite.
//
//   node scripts/reload-cost.mjs [--snapshots 40] [--files 10000] [--games 4] [--runs 5]
import { parseArgs } from 'node:util';
import { bigLibrary, bigSnapshot, nextReply } from '../src/test/bigLibrary.js';
import { gameSummaries } from '../src/lib/derive.js';
import { libraryLayer } from '../src/lib/share.js';

const { values: opts } = parseArgs({
  options: {
    snapshots: { type: 'string', default: '40' },
    files: { type: 'string', default: '10000' },
    games: { type: 'string', default: '4' },
    runs: { type: 'string', default: '5' },
  },
});
const [snapshots, files, games, runs] = [opts.snapshots, opts.files, opts.games, opts.runs].map(Number);

const lay = libraryLayer({ stepMs: 1e9 });
let shown = await lay(null, bigLibrary({ games, snapshots, files }));
gameSummaries(shown.snapshots);

async function step(reply) {
  const began = performance.now();
  shown = await lay(shown, reply);
  const laid = performance.now();
  gameSummaries(shown.snapshots);
  return { layMs: laid - began, sumMs: performance.now() - laid };
}

const figures = { favorite: [], added: [] };
let serial = snapshots;
for (let run = 0; run < runs; run += 1) {
  const target = shown.snapshots[run + 1];
  figures.favorite.push(await step(nextReply(shown, {
    replace: (s) => (s.id === target.id ? { ...s, favorite: !s.favorite } : undefined),
  })));
  serial += 1;
  figures.added.push(await step(nextReply(shown, { added: [bigSnapshot(serial, { games, files })] })));
}
const median = (xs) => xs.slice().sort((a, b) => a - b)[Math.floor(xs.length / 2)];
for (const [scene, list] of Object.entries(figures)) {
  console.log(scene, JSON.stringify({
    layMs: Math.round(median(list.map((x) => x.layMs)) * 10) / 10,
    sumMs: Math.round(median(list.map((x) => x.sumMs)) * 10) / 10,
  }));
}
