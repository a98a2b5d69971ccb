import { defineConfig } from 'vite';
import { fontAssets } from './scripts/font-assets.js';

export default defineConfig({
  base: './',
  plugins: [fontAssets()],
  oxc: { jsx: { runtime: 'automatic' } },
  // One script: web-vitals, which the demonstration's analytics start only
  // on first use, stays inside it rather than in a chunk of its own. With
  // no chunk to preload, the page carries no module-preload polyfill (the
  // web view and the browsers it runs in know module preload anyway).
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    modulePreload: { polyfill: false },
    rolldownOptions: { output: { codeSplitting: false } },
  },
  test: {
    environment: 'jsdom',
    include: ['src/**/*.test.{js,jsx}'],
    setupFiles: ['src/test/setup.js'],
    passWithNoTests: true,
    // A ceiling for a hung test, not a speed check: dialog tests that type and
    // click through a whole flow take several seconds on a busy two-core machine.
    testTimeout: 20000,
  },
});
