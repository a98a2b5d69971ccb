// Measures the text contrast of menu regions in a screenshot (an 8-bit
// PPM): each region is split into text lines and, within a line, into runs
// of text (a label, an accelerator), and each run's contrast is that of its
// strongest pixel against the colour painted behind it (the commonest colour
// around the run). Text whose contrast stays below 1.6 is not found at all,
// so each region also names how many runs it must hold at least.
//
//   node menu_contrast.mjs SHOT.ppm NAME X Y WIDTH HEIGHT MIN_RUNS [NAME ...]
//
// Prints every run; fails when a region holds too few runs or a run's
// contrast is below 4.5:1.
import { readPpm } from './ppm.mjs';

const MINIMUM = 4.5;
const INK = 1.6; // a pixel this far from its line's colour is text
const GAP = 10; // columns without text that end a run

const channel = (v) => {
  const c = v / 255;
  return c <= 0.04045 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
};
const luminance = (rgb) => 0.2126 * channel(rgb >> 16) + 0.7152 * channel((rgb >> 8) & 255) + 0.0722 * channel(rgb & 255);
const contrast = (a, b) => {
  const [x, y] = [luminance(a), luminance(b)];
  return (Math.max(x, y) + 0.05) / (Math.min(x, y) + 0.05);
};
const hex = (rgb) => `#${rgb.toString(16).padStart(6, '0')}`;

function mode(colours) {
  const counts = new Map();
  let best = colours[0];
  for (const c of colours) {
    const n = (counts.get(c) ?? 0) + 1;
    counts.set(c, n);
    if (n > counts.get(best)) best = c;
  }
  return best;
}

function runsOf(image, x0, y0, width, height) {
  const at = (x, y) => {
    const i = ((y0 + y) * image.width + x0 + x) * 3;
    return (image.pixels[i] << 16) | (image.pixels[i + 1] << 8) | image.pixels[i + 2];
  };
  const rows = [];
  for (let y = 0; y < height; y += 1) {
    const line = Array.from({ length: width }, (_, x) => at(x, y));
    const behind = mode(line);
    rows.push(line.map((c) => contrast(c, behind) >= INK));
  }
  const runs = [];
  let y = 0;
  while (y < height) {
    if (!rows[y].some(Boolean)) {
      y += 1;
      continue;
    }
    const top = y;
    while (y < height && rows[y].some(Boolean)) y += 1;
    const bottom = y;
    const columns = Array.from({ length: width }, (_, x) => rows.slice(top, bottom).some((r) => r[x]));
    let x = 0;
    while (x < width) {
      if (!columns[x]) {
        x += 1;
        continue;
      }
      const left = x;
      let last = x;
      while (x < width && x - last <= GAP) {
        if (columns[x]) last = x;
        x += 1;
      }
      runs.push({ left, right: last + 1, top, bottom });
      x = last + 1;
    }
  }
  return runs
    .filter((r) => r.bottom - r.top >= 4 && r.right - r.left >= 3)
    .map((r) => {
      const around = [];
      const inside = [];
      for (let yy = Math.max(0, r.top - 2); yy < Math.min(height, r.bottom + 2); yy += 1) {
        for (let xx = Math.max(0, r.left - 2); xx < Math.min(width, r.right + 2); xx += 1) {
          around.push(at(xx, yy));
          if (yy >= r.top && yy < r.bottom && xx >= r.left && xx < r.right) inside.push(at(xx, yy));
        }
      }
      const behind = mode(around);
      let text = behind;
      for (const c of inside) if (contrast(c, behind) > contrast(text, behind)) text = c;
      return { ...r, behind, text, ratio: contrast(text, behind) };
    });
}

const [shot, ...specs] = process.argv.slice(2);
const image = readPpm(shot);
let failed = false;
for (let i = 0; i + 6 < specs.length + 1; i += 6) {
  const [name, x, y, w, h, least] = [specs[i], ...specs.slice(i + 1, i + 6).map(Number)];
  const runs = runsOf(image, x, y, Math.min(w, image.width - x), Math.min(h, image.height - y));
  for (const r of runs) {
    const low = r.ratio < MINIMUM;
    failed ||= low;
    console.log(`${name}: text at ${x + r.left},${y + r.top} ${r.right - r.left}x${r.bottom - r.top}: ` +
      `${hex(r.text)} on ${hex(r.behind)} ${r.ratio.toFixed(2)}:1${low ? ' (below 4.5:1)' : ''}`);
  }
  if (runs.length < least) {
    failed = true;
    console.log(`${name}: ${runs.length} runs of readable text found, at least ${least} expected`);
  }
}
process.exit(failed ? 1 : 0);
