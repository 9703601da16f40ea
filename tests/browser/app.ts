// Starts the real local server for a test file (build/kavelin-serve: the
// server without the shell, which would open an app window of its own) and
// routes every request that would leave this machine.
import { test as base, expect, type Page } from '@playwright/test';
import { spawn, type ChildProcess } from 'node:child_process';
import { resolve } from 'node:path';

export const SERVE = process.env.KAVELIN_SERVE || resolve('build/kavelin-serve');

export interface App {
  url: string;
  port: number;
  proc: ChildProcess;
}

export async function startApp(exe = SERVE, env: NodeJS.ProcessEnv = {}): Promise<App> {
  const proc = spawn(exe, [], { env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'pipe'] });
  const url = await new Promise<string>((done, fail) => {
    let out = '';
    const timer = setTimeout(() => fail(new Error('the app did not start: ' + out)), 15_000);
    proc.stdout!.on('data', (d) => {
      out += String(d);
      const m = /http:\/\/127\.0\.0\.1:(\d+)\//.exec(out);
      if (m) {
        clearTimeout(timer);
        done(m[0]);
      }
    });
    proc.stderr!.on('data', (d) => (out += String(d)));
    proc.on('exit', (code) => fail(new Error(`the app exited with ${code}: ${out}`)));
  });
  return { url, port: Number(new URL(url).port), proc };
}

// Web fonts and anything else outside answer locally: tests never reach out.
export async function offline(page: Page) {
  await page.route(
    (u) => !['127.0.0.1', 'localhost'].includes(u.hostname),
    (route) =>
      route.request().resourceType() === 'stylesheet'
        ? route.fulfill({ status: 200, contentType: 'text/css', body: '' })
        : route.abort(),
  );
}

export const test = base.extend<{ page: Page }, { app: App }>({
  app: [
    async ({}, use) => {
      const app = await startApp();
      await use(app);
      app.proc.kill();
    },
    { scope: 'worker' },
  ],
  page: async ({ page }, use) => {
    await offline(page);
    await use(page);
  },
});

export { expect };
