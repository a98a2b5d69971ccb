import { defineConfig } from 'vite';
import { fontAssets } from './scripts/font-assets.js';

export default defineConfig({
  base: './',
  plugins: [fontAssets()],
  oxc: { jsx: { runtime: 'automatic' } },
  build: { outDir: 'dist', emptyOutDir: true },
  test: {
    environment: 'jsdom',
    include: ['src/**/*.test.{js,jsx}'],
    setupFiles: ['src/test/setup.js'],
    passWithNoTests: true,
  },
});
