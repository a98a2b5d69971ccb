import { afterEach, expect, test, vi } from 'vitest';
import { randomUUID } from './uuid.js';

const V4 = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;
const realCrypto = globalThis.crypto;

afterEach(() => vi.unstubAllGlobals());

test.each([
  ['with crypto.randomUUID', false],
  ['on an insecure page without it', true],
])('gives distinct version-4 UUID texts %s', (_name, insecure) => {
  if (insecure) vi.stubGlobal('crypto', { getRandomValues: (bytes) => realCrypto.getRandomValues(bytes) });
  const ids = new Set(Array.from({ length: 50 }, () => randomUUID()));
  expect(ids.size).toBe(50);
  for (const id of ids) expect(id).toMatch(V4);
});
