// Unmounts what each test rendered, so hooks and listeners never leak into
// the next test.
import { cleanup } from '@testing-library/react';
import { afterEach } from 'vitest';

afterEach(() => {
  cleanup();
});
