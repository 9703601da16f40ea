// A stand-in for the maker's online server on loopback: serves the built
// page, answers the ping as told and records the problem reports it gets.
import { createServer, type IncomingMessage, type ServerResponse } from 'node:http';
import { copyFileSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { execFileSync } from 'node:child_process';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import type { AddressInfo } from 'node:net';
import { SERVE } from './app';
import type { ProblemReport } from '../../page/frame/problems';

export const PAGE_FILE = join(dirname(SERVE), 'page', 'kavelin.html');

// What the page posts to "/report".
export type Report = ProblemReport;

export interface OnlineConfig {
  kind: string | null;
  keys: string | null;
  pingBody: string;
  pingStatus: number;
  pingDelayMs: number;
  /** How many of the next report posts die without an answer. */
  dropReports: number;
}

export interface FakeOnline {
  url: string;
  config: OnlineConfig;
  reports: Report[];
  /** Report posts that reached the server, including dropped ones. */
  reportPosts: number;
  close(): Promise<void>;
}

function cors(req: IncomingMessage, res: ServerResponse): void {
  res.setHeader('Access-Control-Allow-Origin', req.headers.origin || '*');
  res.setHeader('Access-Control-Allow-Headers', 'Content-Type, X-Agnes-Key, X-Pexels-Key');
  res.setHeader('Access-Control-Allow-Methods', 'GET, POST, OPTIONS');
}

export async function startOnline(config: Partial<OnlineConfig> = {}): Promise<FakeOnline> {
  const page = readFileSync(PAGE_FILE);
  const state: FakeOnline = {
    url: '',
    config: { kind: 'Netlify', keys: null, pingBody: 'ok', pingStatus: 200, pingDelayMs: 0, dropReports: 0, ...config },
    reports: [],
    reportPosts: 0,
    close: async () => {},
  };
  const server = createServer((req, res) => {
    const c = state.config;
    const path = new URL(req.url || '/', 'http://x').pathname;
    cors(req, res);
    res.setHeader('Cache-Control', 'no-store');
    // The browser silently retries a request that dies on a reused
    // connection; fresh connections keep a dropped report dropped.
    res.setHeader('Connection', 'close');
    if (c.kind !== null) res.setHeader('X-Tovik-Server', c.kind);
    if (c.keys !== null) res.setHeader('X-Tovik-Keys', c.keys);
    if (req.method === 'OPTIONS') {
      res.writeHead(204).end();
      return;
    }
    if (path === '/__tovik_ping') {
      setTimeout(() => res.writeHead(c.pingStatus, { 'Content-Type': 'text/plain' }).end(c.pingBody), c.pingDelayMs);
      return;
    }
    if (path === '/report' && req.method === 'POST') {
      state.reportPosts++;
      if (c.dropReports > 0) {
        c.dropReports--;
        req.socket.destroy();
        return;
      }
      let body = '';
      req.on('data', (d) => (body += d));
      req.on('end', () => {
        state.reports.push(JSON.parse(body));
        res.writeHead(204).end();
      });
      return;
    }
    if (path === '/' || path === '/index.html') {
      res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' }).end(page);
      return;
    }
    res.writeHead(404, { 'Content-Type': 'text/plain' }).end('Not found');
  });
  await new Promise<void>((ok) => server.listen(0, '127.0.0.1', ok));
  state.url = `http://127.0.0.1:${(server.address() as AddressInfo).port}`;
  state.close = () =>
    new Promise<void>((ok) => {
      server.closeAllConnections();
      server.close(() => ok());
    });
  return state;
}

/** A copy of the executable with `address` as its online server. */
export function exeWithAddress(address: string): { exe: string; remove(): void } {
  const dir = mkdtempSync(join(tmpdir(), 'kavelin-exe-'));
  const exe = join(dir, 'kavelin');
  copyFileSync(SERVE, exe);
  execFileSync(process.execPath, [resolve('tools/set-server-address.mjs'), '--allow-http', exe, address]);
  return { exe, remove: () => rmSync(dir, { recursive: true, force: true }) };
}
