import { builtinServer } from './builtin';
import { registerHooks } from './hooks';
import { S } from './state';
import { $ } from './util';

export const PING_TIMEOUT_MS = 2500;
export const BLOB_TIMEOUT_MS = 90000;

const ONLINE_KINDS = ['Netlify', 'Cloudflare'];

export const MODE_TEXT = {
  checking: 'Checking how this page was opened…',
  file:
    'Opened as a file — the render will fail with online footage. Close this tab and double-click “Start Kavelin.bat” instead. (AI footage needs the launcher.)',
  http:
    'Served over http, but the clip proxy did not answer — online footage may come out as still pictures. Close this tab and start from “Start Kavelin.bat”.',
};

export function serverText(kind: string, host: string): string {
  if (kind === 'App') return 'Kavelin app is running — everything works. (' + host + ')';
  if (ONLINE_KINDS.includes(kind)) return 'Online server connected — render will work. (' + kind + ', ' + host + ')';
  return 'Local server connected — render will work. (' + kind + ' server at ' + host + ')';
}

export function cleanServer(address: string | null | undefined): string {
  const a = String(address ?? '').trim().replace(/\/+$/, '');
  if (a !== '' && !/^https?:\/\//i.test(a)) return 'https://' + a;
  return a;
}

export function authBase(): string {
  return S.authBase || '';
}

/** True when reports and AI calls have an online server to go to. */
export function onlineServerKnown(): boolean {
  return authBase() !== '' || ONLINE_KINDS.includes(S.serverKind);
}

export function keyList(header: string | null): string[] {
  return (header ?? '')
    .split(',')
    .map((k) => k.trim())
    .filter((k) => k !== '');
}

// Callers reuse their options object, so neither it nor its headers may be
// changed by anything downstream.
export function tovikFetch(url: string, init: RequestInit = {}): Promise<Response> {
  const opts: RequestInit = { ...init, headers: new Headers(init.headers) };
  return fetch(url, opts);
}

export interface TovikAnswer {
  status: number;
  ok: boolean;
  text: string;
  j: unknown;
}

function parseJSON(text: string): unknown {
  try {
    return JSON.parse(text);
  } catch {
    return null;
  }
}

// The online server may wrap a slow answer in a 200 envelope that carries
// the real status and body.
export async function readTovik(answer: Response): Promise<TovikAnswer> {
  const body = await answer.text();
  const parsed = parseJSON(body);
  const env = parsed as { __tovik_status?: unknown; __tovik_body?: unknown } | null;
  if (env && typeof env === 'object' && env.__tovik_status) {
    const status = Number(env.__tovik_status);
    const inner = env.__tovik_body;
    const text = inner == null ? '' : typeof inner === 'string' ? inner : JSON.stringify(inner);
    return { status, ok: status >= 200 && status < 300, text, j: parseJSON(text) };
  }
  return { status: answer.status, ok: answer.ok, text: body, j: parsed };
}

export function tovikUrl(address: string): string {
  return address;
}

export async function fetchBlob(url: string, ms = BLOB_TIMEOUT_MS, headers: HeadersInit = {}): Promise<Blob> {
  const ctl = new AbortController();
  const timer = setTimeout(() => ctl.abort(), ms);
  try {
    const res = await tovikFetch(url, { cache: 'no-store', headers, signal: ctl.signal });
    if (!res.ok) throw new Error('HTTP ' + res.status);
    return await res.blob();
  } finally {
    clearTimeout(timer);
  }
}

type BarColour = 'green' | 'red' | 'orange';

function paintBar(colour: BarColour | null, text: string): void {
  const bar = $('modeBar');
  if (bar) {
    bar.classList.remove('green', 'red', 'orange');
    if (colour) bar.classList.add(colour);
  }
  const t = $('modeText');
  if (t) t.textContent = text;
}

interface PingResult {
  kind: string;
  keys: string[];
}

async function ping(): Promise<PingResult | null> {
  const ctl = new AbortController();
  const timer = setTimeout(() => ctl.abort(), PING_TIMEOUT_MS);
  try {
    const res = await fetch('/__tovik_ping?ts=' + Date.now(), { cache: 'no-store', signal: ctl.signal });
    const body = (await res.text()).trim();
    if (!res.ok || body !== 'ok') return null;
    return { kind: res.headers.get('X-Tovik-Server') || 'local', keys: keyList(res.headers.get('X-Tovik-Keys')) };
  } catch {
    return null;
  } finally {
    clearTimeout(timer);
  }
}

export async function detectMode(): Promise<void> {
  try {
    paintBar(null, MODE_TEXT.checking);
    if (location.protocol === 'file:') {
      Object.assign(S, { mode: 'file', serverOK: false, serverKind: '', serverKeys: [], authBase: '' });
      paintBar('red', MODE_TEXT.file);
      return;
    }
    const got = await ping();
    if (!got) {
      Object.assign(S, { mode: 'http', serverOK: false, serverKind: '', serverKeys: [], authBase: '' });
      paintBar('orange', MODE_TEXT.http);
      return;
    }
    S.serverOK = true;
    S.mode = 'server';
    S.serverKind = got.kind;
    S.serverKeys = got.keys;
    S.authBase = got.kind === 'App' ? cleanServer(builtinServer()) : '';
    paintBar('green', serverText(got.kind, location.host));
  } catch (e) {
    // Detection must settle whatever the page looks like.
    console.warn('Server detection failed', e);
  }
}

registerHooks({ detectMode });
