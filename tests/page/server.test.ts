// @vitest-environment happy-dom
import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';

type Server = typeof import('../../page/frame/server');
type State = typeof import('../../page/frame/state');

let srv: Server;
let S: State['S'];

const g = globalThis as { BUILTIN_SERVER?: string; happyDOM?: { setURL(url: string): void } };
const setURL = (url: string) => (window as unknown as typeof g).happyDOM!.setURL(url);

beforeEach(async () => {
  vi.resetModules();
  srv = await import('../../page/frame/server');
  S = (await import('../../page/frame/state')).S;
  document.body.innerHTML = '<div id="modeBar" class="modeBar"><span id="modeText"></span></div>';
  setURL('http://127.0.0.1:8765/');
});

afterEach(() => {
  vi.unstubAllGlobals();
  vi.useRealTimers();
  delete g.BUILTIN_SERVER;
});

describe('cleanServer', () => {
  test.each([
    ['  tovik.example.com/// ', 'https://tovik.example.com'],
    ['https://tovik.example.com/', 'https://tovik.example.com'],
    ['http://127.0.0.1:9000//', 'http://127.0.0.1:9000'],
    ['HTTPS://Tovik.Example.com', 'HTTPS://Tovik.Example.com'],
    ['HtTp://a.b', 'HtTp://a.b'],
    ['tovik.example.com/api/', 'https://tovik.example.com/api'],
    ['', ''],
    ['   ', ''],
    ['///', ''],
  ])('%j -> %j', (input, out) => {
    expect(srv.cleanServer(input)).toBe(out);
  });
});

describe('readTovik', () => {
  const wrap = (status: unknown, body?: unknown) =>
    new Response(JSON.stringify(body === undefined ? { __tovik_status: status } : { __tovik_status: status, __tovik_body: body }), {
      status: 200,
    });

  test.each([
    ['plain JSON', new Response('{"a":1}', { status: 200 }), { status: 200, ok: true, text: '{"a":1}', j: { a: 1 } }],
    ['plain error text', new Response('bad gateway', { status: 502 }), { status: 502, ok: false, text: 'bad gateway', j: null }],
    ['wrapped 429 with JSON inside', wrap(429, '{"error":"slow down"}'), { status: 429, ok: false, text: '{"error":"slow down"}', j: { error: 'slow down' } }],
    ['wrapped body that is not JSON', wrap(502, '<html>upstream down</html>'), { status: 502, ok: false, text: '<html>upstream down</html>', j: null }],
    ['wrapped success', wrap('201', '[1,2]'), { status: 201, ok: true, text: '[1,2]', j: [1, 2] }],
    ['wrapped without a body', wrap(504), { status: 504, ok: false, text: '', j: null }],
    ['falsy status is no envelope', new Response('{"__tovik_status":0}', { status: 200 }), { status: 200, ok: true, text: '{"__tovik_status":0}', j: { __tovik_status: 0 } }],
  ])('%s', async (_name, res, out) => {
    expect(await srv.readTovik(res)).toEqual(out);
  });
});

describe('tovikFetch', () => {
  test('sends a copy of the options and of their headers', async () => {
    const fetchMock = vi.fn(async (_u: string, init: RequestInit) => {
      (init.headers as Headers).set('X-Changed', '1');
      init.method = 'PUT';
      return new Response('ok');
    });
    vi.stubGlobal('fetch', fetchMock);
    const headers = { 'X-Agnes-Key': 'k1' };
    const init: RequestInit = { method: 'POST', headers, body: 'x' };
    await srv.tovikFetch('https://tovik.example.com/agnes/v1', init);
    await srv.tovikFetch('https://tovik.example.com/agnes/v1', init);
    expect(init).toEqual({ method: 'POST', headers: { 'X-Agnes-Key': 'k1' }, body: 'x' });
    const sent = fetchMock.mock.calls[1][1];
    expect(sent.method).toBe('PUT');
    expect(new Headers(fetchMock.mock.calls[0][1].headers).get('X-Agnes-Key')).toBe('k1');
    expect(fetchMock.mock.calls[0][0]).toBe('https://tovik.example.com/agnes/v1');
  });
});

describe('fetchBlob', () => {
  test('returns the body and clears its timer', async () => {
    vi.useFakeTimers();
    const fetchMock = vi.fn(async () => new Response('picture bytes', { status: 200 }));
    vi.stubGlobal('fetch', fetchMock);
    const blob = await srv.fetchBlob('/clip?url=x', 5000, { 'X-Pexels-Key': 'p' });
    expect(await blob.text()).toBe('picture bytes');
    expect(vi.getTimerCount()).toBe(0);
    const init = (fetchMock.mock.calls[0] as unknown as [string, RequestInit])[1];
    expect(init.cache).toBe('no-store');
    expect(new Headers(init.headers).get('X-Pexels-Key')).toBe('p');
  });

  test('a failing status rejects with "HTTP " and the status', async () => {
    vi.useFakeTimers();
    vi.stubGlobal('fetch', async () => new Response('nope', { status: 404 }));
    await expect(srv.fetchBlob('/clip?url=x')).rejects.toThrow(/^HTTP 404$/);
    expect(vi.getTimerCount()).toBe(0);
  });

  test('a slow answer is aborted after the given time, 90 s by default', async () => {
    vi.useFakeTimers();
    vi.stubGlobal(
      'fetch',
      (_u: string, init: RequestInit) =>
        new Promise((_ok, fail) => init.signal!.addEventListener('abort', () => fail(new DOMException('aborted', 'AbortError')))),
    );
    const quick = srv.fetchBlob('/slow', 100);
    const quickDone = expect(quick).rejects.toMatchObject({ name: 'AbortError' });
    await vi.advanceTimersByTimeAsync(100);
    await quickDone;

    let settled = false;
    const slow = srv.fetchBlob('/slow');
    slow.catch(() => (settled = true));
    await vi.advanceTimersByTimeAsync(89_999);
    expect(settled).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    expect(settled).toBe(true);
  });
});

describe('detectMode', () => {
  const bar = () => document.getElementById('modeBar')!;
  const text = () => document.getElementById('modeText')!.textContent;
  const answer = (body: string, status = 200, headers: Record<string, string> = {}) =>
    vi.fn(async () => new Response(body, { status, headers }));

  test.each([
    ['App', {}, 'Kavelin app is running — everything works. (127.0.0.1:8765)'],
    ['Netlify', {}, 'Online server connected — render will work. (Netlify, 127.0.0.1:8765)'],
    ['Cloudflare', {}, 'Online server connected — render will work. (Cloudflare, 127.0.0.1:8765)'],
    ['Vercel', {}, 'Local server connected — render will work. (Vercel server at 127.0.0.1:8765)'],
  ])('a %s server', async (kind, _x, msg) => {
    vi.stubGlobal('fetch', answer('ok', 200, { 'X-Tovik-Server': kind }));
    await srv.detectMode();
    expect(text()).toBe(msg);
    expect([...bar().classList]).toEqual(['modeBar', 'green']);
    expect([S.mode, S.serverOK, S.serverKind]).toEqual(['server', true, kind]);
  });

  test('no server header means a plain local server; keys come from their header', async () => {
    vi.stubGlobal('fetch', answer('  ok\n', 200, { 'X-Tovik-Keys': ' agnes, ,pexels,,cfai ' }));
    await srv.detectMode();
    expect([S.serverKind, S.serverKeys]).toEqual(['local', ['agnes', 'pexels', 'cfai']]);
    expect(text()).toBe('Local server connected — render will work. (local server at 127.0.0.1:8765)');
  });

  test('asks the ping without cache and with the time in the address', async () => {
    vi.spyOn(Date, 'now').mockReturnValue(1234567);
    const fetchMock = answer('ok', 200, { 'X-Tovik-Server': 'App' });
    vi.stubGlobal('fetch', fetchMock);
    await srv.detectMode();
    const [url, init] = fetchMock.mock.calls[0] as unknown as [string, RequestInit];
    expect(url).toBe('/__tovik_ping?ts=1234567');
    expect(init.cache).toBe('no-store');
  });

  test.each([
    ['the body OK in capitals', answer('OK')],
    ['an error status', answer('ok', 500)],
    ['another body', answer('<html>hello</html>')],
    ['a network error', vi.fn(async () => Promise.reject(new TypeError('Failed to fetch')))],
  ])('%s ends in mode "http"', async (_name, fetchMock) => {
    S.serverKind = 'Netlify';
    S.authBase = 'https://old.example';
    vi.stubGlobal('fetch', fetchMock);
    bar().classList.add('green');
    await srv.detectMode();
    expect([S.mode, S.serverOK, S.serverKind, srv.authBase()]).toEqual(['http', false, '', '']);
    expect([...bar().classList]).toEqual(['modeBar', 'orange']);
    expect(text()).toBe(
      'Served over http, but the clip proxy did not answer — online footage may come out as still pictures. Close this tab and start from “Start Kavelin.bat”.',
    );
  });

  test('a ping slower than 2500 ms ends in mode "http"', async () => {
    vi.useFakeTimers();
    vi.stubGlobal(
      'fetch',
      (_u: string, init: RequestInit) =>
        new Promise((_ok, fail) => init.signal!.addEventListener('abort', () => fail(new DOMException('aborted', 'AbortError')))),
    );
    let done = false;
    void srv.detectMode().then(() => (done = true));
    await vi.advanceTimersByTimeAsync(2499);
    expect(done).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    expect(done).toBe(true);
    expect(S.mode).toBe('http');
  });

  test('a page opened as a file does not ping', async () => {
    setURL('file:///home/me/kavelin.html');
    const fetchMock = vi.fn();
    vi.stubGlobal('fetch', fetchMock);
    await srv.detectMode();
    expect(fetchMock).not.toHaveBeenCalled();
    expect([S.mode, S.serverOK]).toEqual(['file', false]);
    expect([...bar().classList]).toEqual(['modeBar', 'red']);
    expect(text()).toBe(
      'Opened as a file — the render will fail with online footage. Close this tab and double-click “Start Kavelin.bat” instead. (AI footage needs the launcher.)',
    );
  });

  test.each([
    ['App', ' tovik.example.com/ ', 'https://tovik.example.com'],
    ['App', '', ''],
    ['Netlify', 'https://tovik.example.com', ''],
  ])('on a %s server the built-in address %j gives authBase %j', async (kind, builtin, base) => {
    g.BUILTIN_SERVER = builtin;
    vi.stubGlobal('fetch', answer('ok', 200, { 'X-Tovik-Server': kind }));
    await srv.detectMode();
    expect(srv.authBase()).toBe(base);
  });

  test('never rejects, even without its elements', async () => {
    document.body.innerHTML = '';
    vi.stubGlobal('fetch', answer('ok'));
    await expect(srv.detectMode()).resolves.toBeUndefined();
    expect(S.mode).toBe('server');
  });
});
