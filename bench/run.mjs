// Bundles a benchmark written against the page modules and runs it in Node.
// Usage: node bench/run.mjs [name]   (bench/<name>.ts, default "voice")
import { spawnSync } from 'node:child_process';
import { build } from 'esbuild';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const name = process.argv[2] || 'voice';
const dir = mkdtempSync(join(tmpdir(), 'kavelin-bench-'));
const out = join(dir, name + '.mjs');
try {
  await build({
    entryPoints: [resolve(here, name + '.ts')],
    bundle: true,
    format: 'esm',
    platform: 'node',
    target: 'node20',
    outfile: out,
    logLevel: 'warning',
  });
  // A clean heap before each timed run keeps one run's garbage out of the next.
  const run = spawnSync(process.execPath, ['--expose-gc', out], { stdio: 'inherit' });
  process.exitCode = run.status ?? 1;
} finally {
  rmSync(dir, { recursive: true, force: true });
}
