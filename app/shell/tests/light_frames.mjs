// Reads the screenshots shot-1.ppm ... shot-N.ppm of the main window and
// fails when one of them shows light pixels (all channels at least 200)
// over more than a fifth of the content area, below the menu bar (60
// pixels are left out), sampled every fourth pixel each way.
//
//   node light_frames.mjs FOLDER N
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';

import { readPpm } from './ppm.mjs';

const [folder, count] = [process.argv[2], Number(process.argv[3])];
let checked = 0;
for (let n = 1; n <= count; n += 1) {
  const path = join(folder, `shot-${n}.ppm`);
  if (!existsSync(path) || readFileSync(path).length === 0) continue;
  const { width, height, pixels } = readPpm(path);
  let light = 0;
  let total = 0;
  for (let y = 60; y < height; y += 4) {
    for (let x = 0; x < width; x += 4) {
      const at = (y * width + x) * 3;
      total += 1;
      if (Math.min(pixels[at], pixels[at + 1], pixels[at + 2]) >= 200) light += 1;
    }
  }
  checked += 1;
  if (total > 0 && light / total > 0.2) {
    console.log(`frame ${n} of ${count}: ${Math.floor((100 * light) / total)}% of the content area is light`);
    process.exit(1);
  }
}
console.log(`${checked} frames checked`);
process.exit(checked > 0 ? 0 : 1);
