import { defineConfig } from 'vitest/config';

// Browser tests of the built page (run `vite build` first; `npm run test:e2e`
// does both).
export default defineConfig({
  test: {
    environment: 'node',
    include: ['e2e/**/*.test.js'],
    testTimeout: 60000,
    hookTimeout: 60000,
  },
});
