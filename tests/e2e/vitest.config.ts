import { defineConfig } from 'vitest/config';

// The desktop shell end to end: real executable, Xvfb, Chromium. One file at
// a time, since the windows share one display.
export default defineConfig({
  test: {
    include: ['tests/e2e/**/*.test.ts'],
    environment: 'node',
    fileParallelism: false,
    testTimeout: 180_000,
    hookTimeout: 30_000,
  },
});
