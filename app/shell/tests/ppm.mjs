// Reads a binary 8-bit PPM (P6) screenshot, as ImageMagick's
// `import -depth 8` writes them: its size and its pixels, three bytes each,
// row after row. Comments in the header are skipped.
import { readFileSync } from 'node:fs';

export function readPpm(path) {
  const data = readFileSync(path);
  const fields = [];
  let pos = 0;
  while (fields.length < 4) {
    while (/\s/.test(String.fromCharCode(data[pos]))) pos += 1;
    if (data[pos] === 0x23) {
      pos = data.indexOf(0x0a, pos);
      continue;
    }
    let end = pos;
    while (!/\s/.test(String.fromCharCode(data[end]))) end += 1;
    fields.push(data.subarray(pos, end).toString());
    pos = end;
  }
  if (fields[0] !== 'P6' || fields[3] !== '255') throw new Error(`${path}: not an 8-bit PPM`);
  return { width: Number(fields[1]), height: Number(fields[2]), pixels: data.subarray(pos + 1) };
}
