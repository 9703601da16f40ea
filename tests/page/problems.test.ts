// @vitest-environment happy-dom
import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';

type Problems = typeof import('../../page/frame/problems');

let P: Problems;
let S: typeof import('../../page/frame/state').S;
let reportProblem: typeof import('../../page/frame/report').reportProblem;

const T0 = 1_700_000_000_000;

beforeEach(async () => {
  vi.resetModules();
  P = await import('../../page/frame/problems');
  S = (await import('../../page/frame/state')).S;
  reportProblem = (await import('../../page/frame/report')).reportProblem;
  P.installProblemReports();
  document.body.innerHTML = `
    <section class="step" id="stepScript"><header class="stepHead"><span class="stepNum">02</span><h2>Captions</h2></header>
      <input id="maxChars"></section>
    <input id="outside">`;
  vi.useFakeTimers();
  vi.setSystemTime(T0);
});

afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

const titles = () => P.PROBLEMS.map((r) => r.title);

// Distinct titles without digits, so digit folding cannot merge them.
const word = (i: number) => 'err ' + String.fromCharCode(97 + (i % 26)) + String.fromCharCode(97 + Math.floor(i / 26));

describe('filing a report', () => {
  test('builds the record', () => {
    S.serverKind = 'App';
    reportProblem('step-failed', '  Could   not\n\tload  ', 'Shown in: audioInfo');
    expect(P.PROBLEMS).toEqual([
      {
        kind: 'step-failed',
        title: 'Could not load',
        detail: 'Shown in: audioInfo',
        version: '8.0',
        where: 'PC app',
        ua: navigator.userAgent.slice(0, 200),
        at: T0,
      },
    ]);
    expect(P.queuedReports()).toEqual(P.PROBLEMS);
  });

  test('cuts title, detail and user agent', () => {
    vi.stubGlobal('navigator', { userAgent: 'U'.repeat(300) });
    reportProblem('page-error', 'x'.repeat(300), 'd'.repeat(2000));
    const [r] = P.PROBLEMS;
    expect([r.title.length, r.detail.length, r.ua.length]).toEqual([220, 1800, 200]);
  });

  test.each([
    ['Netlify', 'maxChars', 'website · Captions'],
    ['App', 'maxChars', 'PC app · Captions'],
    ['Cloudflare', 'outside', 'website'],
    ['', null, 'website'],
  ])('on a %j server with focus on %s the place reads %j', (kind, focus, where) => {
    S.serverKind = kind;
    if (focus) document.getElementById(focus)!.focus();
    reportProblem('page-error', 'boom', '');
    expect(P.PROBLEMS[0].where).toBe(where);
  });

  test.each(['', '  \n ', 'Script error', 'Script error.', 'Script error. (line 1)', 'ResizeObserver loop limit exceeded'])(
    'drops the title %j',
    (title) => {
      reportProblem('page-error', title, '');
      expect(P.PROBLEMS).toEqual([]);
      expect(P.queuedReports()).toEqual([]);
    },
  );

  test('keeps a title that only mentions a script error', () => {
    reportProblem('page-error', 'Unfinished task failed: Script error', '');
    expect(titles()).toEqual(['Unfinished task failed: Script error']);
  });

  test('never throws, even for odd input', () => {
    expect(() => reportProblem('page-error', null as unknown as string, undefined as unknown as string)).not.toThrow();
    expect(() => reportProblem('page-error', { toString: () => 'obj' } as unknown as string, '')).not.toThrow();
    expect(titles()).toEqual(['obj']);
  });
});

describe('de-duplication', () => {
  test('titles that differ only in numbers give one report within 15 minutes', () => {
    reportProblem('page-error', 'Frame 12 failed', '');
    reportProblem('page-error', 'Frame 13 failed', '');
    reportProblem('page-error', 'Frame 1300 failed', '');
    reportProblem('step-failed', 'Frame 14 failed', '');
    expect(P.PROBLEMS.map((r) => r.kind + ':' + r.title)).toEqual(['page-error:Frame 12 failed', 'step-failed:Frame 14 failed']);
  });

  test.each([
    [899_999, 1],
    [900_000, 2],
  ])('the same report %i ms later gives %i reports', (later, count) => {
    reportProblem('stock', 'No stock video found for 3 scenes', '');
    vi.setSystemTime(T0 + later);
    reportProblem('stock', 'No stock video found for 3 scenes', '');
    expect(P.PROBLEMS).toHaveLength(count);
  });

  test.each([
    [80, false],
    [81, true],
  ])('after %i different keys the first one again is filed: %s', (keys, filed) => {
    for (let i = 0; i < keys; i++) reportProblem('page-error', word(i), '');
    reportProblem('page-error', word(0), '');
    expect(titles().at(-1)).toBe(filed ? word(0) : word(keys - 1));
  });
});

describe('kept lists', () => {
  test('PROBLEMS keeps the last 40 and the queue the last 10', () => {
    for (let i = 0; i < 45; i++) reportProblem('page-error', word(i), '');
    expect(titles()).toEqual(Array.from({ length: 40 }, (_, i) => word(i + 5)));
    expect(P.queuedReports().map((r) => r.title)).toEqual(Array.from({ length: 10 }, (_, i) => word(i + 35)));
  });
});

describe('sending', () => {
  type Sent = { url: string; init: RequestInit };
  let sent: Sent[];
  let failOn: Set<string>;

  beforeEach(() => {
    sent = [];
    failOn = new Set();
    vi.stubGlobal('fetch', async (url: string, init: RequestInit) => {
      const title = JSON.parse(String(init.body)).title;
      if (failOn.has(title)) throw new TypeError('Failed to fetch');
      sent.push({ url, init });
      return new Response('', { status: title.includes('500') ? 500 : 204 });
    });
  });

  const sentTitles = () => sent.map((s) => JSON.parse(String(s.init.body)).title);

  test('nothing goes out without an online server; the queue waits', async () => {
    S.serverKind = 'App';
    reportProblem('page-error', 'a', '');
    await vi.advanceTimersByTimeAsync(2000);
    await P.flushReports();
    expect(sent).toEqual([]);
    expect(P.queuedReports()).toHaveLength(1);
  });

  test.each([
    ['Netlify', '', '/report'],
    ['Cloudflare', '', '/report'],
    ['App', 'https://tovik.example.com', 'https://tovik.example.com/report'],
  ])('a %s server with base %j gets the reports at %s, 1500 ms after filing', async (kind, base, url) => {
    S.serverKind = kind;
    S.authBase = base;
    reportProblem('page-error', 'a', '');
    reportProblem('page-error', 'b', '');
    await vi.advanceTimersByTimeAsync(1499);
    expect(sent).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(sent.map((s) => s.url)).toEqual([url, url]);
    expect(sentTitles()).toEqual(['a', 'b']);
    const init = sent[0].init;
    expect([init.method, init.cache, new Headers(init.headers).get('Content-Type')]).toEqual(['POST', 'no-store', 'application/json']);
    expect(JSON.parse(String(init.body))).toEqual(P.PROBLEMS[0]);
    expect(P.queuedReports()).toEqual([]);
  });

  test('any status counts as delivered', async () => {
    S.serverKind = 'Netlify';
    reportProblem('page-error', 'server said 500', '');
    await vi.advanceTimersByTimeAsync(1500);
    expect(sentTitles()).toEqual(['server said 500']);
    expect(P.queuedReports()).toEqual([]);
  });

  test('a failed send puts that record back, drops the rest of the batch and goes on the next flush', async () => {
    S.serverKind = 'Netlify';
    failOn.add('b');
    for (const t of ['a', 'b', 'c']) reportProblem('page-error', t, '');
    await vi.advanceTimersByTimeAsync(1500);
    expect(sentTitles()).toEqual(['a']);
    expect(P.queuedReports().map((r) => r.title)).toEqual(['b']);
    await vi.advanceTimersByTimeAsync(60_000);
    expect(sentTitles()).toEqual(['a']);

    failOn.clear();
    reportProblem('page-error', 'd', '');
    await vi.advanceTimersByTimeAsync(1500);
    expect(sentTitles()).toEqual(['a', 'b', 'd']);
  });

  test('two flushes at once send every record once', async () => {
    S.serverKind = 'Cloudflare';
    for (const t of ['a', 'b', 'c']) reportProblem('page-error', t, '');
    await Promise.all([P.flushReports(), P.flushReports()]);
    expect(sentTitles()).toEqual(['a', 'b', 'c']);
  });
});
