import { defineConfig } from 'vitest/config';

export default defineConfig({
  test: {
    include: ['tests/page/**/*.test.ts', 'tests/tools/**/*.test.mjs'],
    environment: 'node',
  },
});
