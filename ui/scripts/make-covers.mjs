// Draws the six abstract cover images in public/covers/ (600 x 900 JPEG,
// named by Steam app id): each game's colour, a few seeded shapes and its
// name. Rerun after changing the known games table:
//   node scripts/make-covers.mjs
// Needs Debian's chromium; the output is committed.
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { knownGames } from '../src/lib/games.js';
import { fontFiles } from './font-assets.js';

const outDir = fileURLToPath(new URL('../public/covers/', import.meta.url));
const font = readFileSync(fontFiles['manrope-extrabold.ttf']).toString('base64');
const textFont = readFileSync(fontFiles['manrope-semibold.ttf']).toString('base64');

function draw({ name, genre, color, steamAppId }) {
  const W = 600;
  const H = 900;
  const canvas = document.createElement('canvas');
  canvas.width = W;
  canvas.height = H;
  const g = canvas.getContext('2d');
  // Deterministic pseudo-random numbers seeded by the app id.
  let seed = Number(steamAppId) % 2147483647;
  const rand = () => (seed = (seed * 48271) % 2147483647) / 2147483647;
  const rgb = [1, 3, 5].map((i) => parseInt(color.slice(i, i + 2), 16));
  const mix = (t, a = 1) => `rgba(${rgb.map((c) => Math.round(c * t)).join(',')},${a})`;

  const sky = g.createLinearGradient(0, 0, W * 0.4, H);
  sky.addColorStop(0, mix(0.62));
  sky.addColorStop(0.55, mix(0.28));
  sky.addColorStop(1, mix(0.08));
  g.fillStyle = sky;
  g.fillRect(0, 0, W, H);

  // A large sun or moon with rings.
  const cx = W * (0.3 + rand() * 0.4);
  const cy = H * (0.3 + rand() * 0.15);
  const r = 120 + rand() * 70;
  const glow = g.createRadialGradient(cx, cy, r * 0.2, cx, cy, r * 2.4);
  glow.addColorStop(0, mix(1.15, 0.55));
  glow.addColorStop(1, mix(1, 0));
  g.fillStyle = glow;
  g.fillRect(0, 0, W, H);
  g.fillStyle = mix(1.05, 0.9);
  g.beginPath();
  g.arc(cx, cy, r, 0, Math.PI * 2);
  g.fill();
  g.lineWidth = 3;
  for (let i = 1; i <= 4; i += 1) {
    g.strokeStyle = mix(1.2, 0.32 / i);
    g.beginPath();
    g.arc(cx, cy, r + i * 34, 0, Math.PI * 2);
    g.stroke();
  }

  // Layered ridges across the lower half.
  for (let layer = 0; layer < 4; layer += 1) {
    const base = H * (0.5 + layer * 0.09);
    g.fillStyle = mix(0.5 - layer * 0.1, 0.96);
    g.beginPath();
    g.moveTo(0, H);
    g.lineTo(0, base);
    const steps = 5 + Math.floor(rand() * 4);
    for (let i = 1; i <= steps; i += 1) {
      g.lineTo((W * i) / steps, base - 30 - rand() * (110 - layer * 18));
    }
    g.lineTo(W, H);
    g.closePath();
    g.fill();
  }

  // Diagonal light bands.
  g.save();
  g.globalCompositeOperation = 'screen';
  for (let i = 0; i < 3; i += 1) {
    g.fillStyle = mix(1, 0.06 + rand() * 0.06);
    g.beginPath();
    const x = rand() * W;
    g.moveTo(x, 0);
    g.lineTo(x + 60 + rand() * 80, 0);
    g.lineTo(x - 220, H);
    g.lineTo(x - 300, H);
    g.closePath();
    g.fill();
  }
  g.restore();

  // Shade for the title.
  const shade = g.createLinearGradient(0, H * 0.62, 0, H);
  shade.addColorStop(0, 'rgba(8,10,8,0)');
  shade.addColorStop(1, 'rgba(8,10,8,0.82)');
  g.fillStyle = shade;
  g.fillRect(0, 0, W, H);

  g.fillStyle = '#f4f2e7';
  g.letterSpacing = '-1px';
  let size = 76;
  g.font = `800 ${size}px CoverTitle`;
  const words = name.split(' ');
  let lines = [name];
  if (g.measureText(name).width > W - 88) {
    const half = Math.ceil(words.length / 2);
    lines = [words.slice(0, half).join(' '), words.slice(half).join(' ')];
  }
  while (Math.max(...lines.map((l) => g.measureText(l).width)) > W - 88) {
    size -= 2;
    g.font = `800 ${size}px CoverTitle`;
  }
  const lineHeight = size * 1.02;
  const firstBaseline = H - 70 - (lines.length - 1) * lineHeight;
  lines.forEach((line, i) => g.fillText(line, 44, firstBaseline + i * lineHeight));

  // Genre caption with a short rule above the title.
  const genreBaseline = firstBaseline - size * 0.78 - 26;
  g.fillStyle = mix(1.25, 0.95);
  g.fillRect(44, genreBaseline - 40, 56, 4);
  g.font = '600 20px CoverText';
  g.letterSpacing = '5px';
  g.fillText(genre, 44, genreBaseline);
  return canvas.toDataURL('image/jpeg', 0.9);
}

const browser = await chromium.launch({
  executablePath: process.env.CHROMIUM ?? '/usr/bin/chromium',
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync'],
});
try {
  const page = await browser.newPage();
  await page.setContent(`<style>
    @font-face { font-family: CoverTitle; font-weight: 800; src: url(data:font/ttf;base64,${font}); }
    @font-face { font-family: CoverText; font-weight: 600; src: url(data:font/ttf;base64,${textFont}); }
  </style>`);
  await page.evaluate(() => Promise.all([document.fonts.load('800 40px CoverTitle'), document.fonts.load('600 20px CoverText')]));
  mkdirSync(outDir, { recursive: true });
  for (const game of knownGames) {
    const url = await page.evaluate(draw, game);
    const file = `${outDir}${game.steamAppId}.jpg`;
    writeFileSync(file, Buffer.from(url.slice(url.indexOf(',') + 1), 'base64'));
    console.log(file);
  }
} finally {
  await browser.close();
}
