// The desktop shell as a user meets it: the real executable with "--run" in
// a virtual display, Debian's Chromium and a LocalAppData of its own.
import { describe, test, expect, beforeAll, afterAll, afterEach } from 'vitest';
import { spawn, execFileSync, type ChildProcess } from 'node:child_process';
import { mkdtempSync, mkdirSync, readFileSync, existsSync, readdirSync, writeFileSync, chmodSync, symlinkSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';

const EXE = process.env.KAVELIN_EXE || resolve('build/kavelin');
const TITLE = '^Kavelin v8\\.0$';
const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));

let xvfb: ChildProcess;
let display = '';
const running: ChildProcess[] = [];

beforeAll(async () => {
  xvfb = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1600x1000x24', '-nolisten', 'tcp'], {
    stdio: ['ignore', 'ignore', 'ignore', 'pipe'],
  });
  display = await new Promise<string>((done, fail) => {
    const timer = setTimeout(() => fail(new Error('Xvfb did not start')), 10_000);
    xvfb.stdio[3]!.on('data', (d) => {
      clearTimeout(timer);
      done(':' + String(d).trim());
    });
  });
});

afterEach(() => {
  for (const p of running.splice(0)) if (p.exitCode === null) p.kill('SIGKILL');
});

afterAll(() => {
  xvfb?.kill();
});

// Waits until `probe` gives a value, at most `ms` milliseconds.
async function until<T>(what: string, ms: number, probe: () => T | undefined | false | Promise<T | undefined | false>) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await probe();
    if (v) return v as T;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(250);
  }
}

interface Home {
  dir: string;
  local: string;
  data: string;
  env: NodeJS.ProcessEnv;
}

// A fresh LocalAppData and HOME; outside addresses go to a closed port.
function newHome(path = process.env.PATH): Home {
  const dir = mkdtempSync(join(tmpdir(), 'kavelin-e2e-'));
  const local = join(dir, 'local');
  mkdirSync(join(dir, 'home'), { recursive: true });
  const nowhere = 'http://127.0.0.1:9';
  return {
    dir,
    local,
    data: join(local, 'Kavelin'),
    env: {
      ...process.env,
      PATH: path,
      DISPLAY: display,
      LOCALAPPDATA: local,
      HOME: join(dir, 'home'),
      XDG_CONFIG_HOME: join(dir, 'home', '.config'),
      XDG_CACHE_HOME: join(dir, 'home', '.cache'),
      all_proxy: nowhere,
      http_proxy: nowhere,
      https_proxy: nowhere,
      no_proxy: '127.0.0.1,localhost',
    },
  };
}

function start(home: Home, args = ['--run']) {
  const p = spawn(EXE, args, { env: home.env, stdio: ['ignore', 'ignore', 'ignore'] });
  running.push(p);
  const exited = new Promise<number | null>((done) => p.on('exit', (code) => done(code)));
  return { proc: p, exited };
}

const readText = (path: string) => (existsSync(path) ? readFileSync(path, 'utf8') : '');
const logLines = (home: Home) =>
  readText(join(home.data, 'kavelin.log'))
    .split('\r\n')
    .filter(Boolean)
    .map((l) => {
      expect(l).toMatch(/^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d {2}/);
      return l.slice(21);
    });

function windows(title: string): string[] {
  try {
    return execFileSync('xdotool', ['search', '--name', title], { env: { ...process.env, DISPLAY: display } })
      .toString()
      .split('\n')
      .filter(Boolean);
  } catch {
    return []; // xdotool exits 1 when nothing matches
  }
}

// Processes whose command line holds `needle`, with their arguments.
function processes(needle: string): { pid: number; args: string[] }[] {
  const out = [];
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    let cmd = '';
    try {
      cmd = readFileSync(`/proc/${name}/cmdline`, 'utf8');
    } catch {
      continue;
    }
    if (cmd.includes(needle)) out.push({ pid: Number(name), args: cmd.split('\0').filter(Boolean) });
  }
  return out;
}

async function ping(port: number) {
  try {
    const r = await fetch(`http://127.0.0.1:${port}/__tovik_ping`, { signal: AbortSignal.timeout(3000) });
    return r.status === 200 && r.headers.get('X-Tovik-App') === 'KavelinApp' && (await r.text()) === 'ok';
  } catch {
    return false;
  }
}

const ARGS = (address: string, profile: string) => [
  `--app=${address}`,
  `--user-data-dir=${profile}`,
  '--no-first-run',
  '--no-default-browser-check',
  '--window-size=1440,920',
  '--start-maximized',
  '--ignore-gpu-blocklist',
  '--enable-gpu-rasterization',
  '--enable-zero-copy',
  '--autoplay-policy=no-user-gesture-required',
  '--disable-background-timer-throttling',
  '--disable-renderer-backgrounding',
  '--disable-backgrounding-occluded-windows',
];

const asRoot = process.getuid?.() === 0;

describe('desktop shell', () => {
  test('opens the app window, a second start reuses it, closing the window stops it', async () => {
    const home = newHome();
    const first = start(home);
    const portFile = join(home.data, 'port.txt');
    const port = await until('the port file', 20_000, () => Number(readText(portFile).trim()));
    expect(port).toBeGreaterThanOrEqual(8765);
    expect(port).toBeLessThanOrEqual(8799);
    const address = `http://127.0.0.1:${port}/`;
    expect(await ping(port)).toBe(true);

    // The window shows the page: its title is the page's.
    await until('the app window', 60_000, () => windows(TITLE).length === 1);
    const profile = join(home.data, 'browser');
    const browser = processes(`--user-data-dir=${profile}`).find((p) => p.args.some((a) => a.startsWith('--app=')));
    expect(browser).toBeDefined();
    const want = [...ARGS(address, profile), ...(asRoot ? ['--no-sandbox'] : [])];
    expect(browser!.args.slice(-want.length)).toEqual(want);
    expect(logLines(home)).toEqual([
      `server on ${address}`,
      ...(asRoot ? ['running as root: added --no-sandbox'] : []),
      'window opened with Chromium',
    ]);

    // A second start opens another window on the first copy and ends.
    const second = start(home);
    expect(await Promise.race([second.exited, sleep(30_000).then(() => 'still running')])).toBe(0);
    await until('a second window', 30_000, () => windows(TITLE).length === 2);
    expect(readText(portFile).trim()).toBe(String(port));
    expect(first.proc.exitCode).toBe(null);

    // Well past the first check the app still serves its windows.
    await sleep(4000);
    expect(first.proc.exitCode).toBe(null);
    expect(await ping(port)).toBe(true);

    // Closing the browser: the app follows 3 to 11 s after its last process.
    const killedAt = Date.now();
    process.kill(browser!.pid, 'SIGTERM');
    await until('the browser to end', 30_000, () => processes(`--user-data-dir=${profile}`).length === 0);
    const goneAt = Date.now();
    expect(await Promise.race([first.exited, sleep(20_000).then(() => 'still running')])).toBe(0);
    const stoppedAt = Date.now();
    expect(stoppedAt - killedAt).toBeGreaterThanOrEqual(3000);
    expect(stoppedAt - goneAt).toBeLessThanOrEqual(15_000);
    expect(existsSync(portFile)).toBe(false);
    expect(logLines(home).at(-1)).toBe('window closed, stopping');
    rmSync(home.dir, { recursive: true, force: true });
  });

  test('without a browser it hands the address on and serves until the message is answered', async () => {
    // A search path with the dialog tool and a stand-in default browser only.
    const bin = mkdtempSync(join(tmpdir(), 'kavelin-e2e-bin-'));
    symlinkSync('/usr/bin/zenity', join(bin, 'zenity'));
    const opened = join(bin, 'opened');
    writeFileSync(join(bin, 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$1" >> '${opened}'\n`);
    chmodSync(join(bin, 'xdg-open'), 0o755);
    const home = newHome(bin);
    const app = start(home);

    const portFile = join(home.data, 'port.txt');
    const port = await until('the port file', 20_000, () => Number(readText(portFile).trim()));
    const address = `http://127.0.0.1:${port}/`;
    await until('the default browser', 20_000, () => readText(opened) === address + '\n');
    const box = await until('the message box', 30_000, () => windows('^Kavelin$')[0]);
    expect(logLines(home)).toEqual([`server on ${address}`, 'browser: no Chrome or Edge']);

    // Long after a window watch would have ended, it still serves.
    await sleep(5000);
    expect(app.proc.exitCode).toBe(null);
    expect(await ping(port)).toBe(true);
    const page = await fetch(address);
    expect(page.status).toBe(200);
    expect(await page.text()).toContain('<title>Kavelin v8.0</title>');

    // OK stops it: the port file goes, then the server.
    execFileSync('xdotool', ['windowfocus', '--sync', box, 'key', 'Return'], { env: { ...process.env, DISPLAY: display } });
    expect(await Promise.race([app.exited, sleep(15_000).then(() => 'still running')])).toBe(0);
    expect(existsSync(portFile)).toBe(false);
    rmSync(home.dir, { recursive: true, force: true });
    rmSync(bin, { recursive: true, force: true });
  });
});
