import { afterEach, describe, expect, test, vi } from 'vitest';
import { clamp, esc, fmtBytes, fmtTime, stamp } from '../../page/frame/util';
import { APP_VERSION, PAGE_TITLE, VERSION, appVersionOf, titleOf } from '../../page/frame/version';

describe('fmtTime', () => {
  test.each([
    [3725.9, '1:02:05'],
    [59.99, '0:59'],
    [60, '1:00'],
    [3599.99, '59:59'],
    [3600, '1:00:00'],
    [36000 + 61, '10:01:01'],
    [0, '0:00'],
    [-3, '0:00'],
    [Number.NaN, '0:00'],
    [Number.POSITIVE_INFINITY, '0:00'],
  ])('%s s → %s', (secs, text) => {
    expect(fmtTime(secs)).toBe(text);
  });

  test('missing input counts as zero', () => {
    expect(fmtTime()).toBe('0:00');
    expect(fmtTime(null)).toBe('0:00');
  });
});

describe('fmtBytes', () => {
  test.each([
    [0, '1 KB'],
    [999, '1 KB'],
    [1499, '1 KB'],
    [1500, '2 KB'],
    [1e6, '1000 KB'],
    [1e6 + 1, '1.0 MB'],
    [1.5e6, '1.5 MB'],
    [1e9, '1000.0 MB'],
    [1.234e9, '1.23 GB'],
    [12.5e9, '12.50 GB'],
  ])('%s bytes → %s', (bytes, text) => {
    expect(fmtBytes(bytes)).toBe(text);
  });
});

describe('esc', () => {
  test('replaces all five special characters, ampersand first', () => {
    expect(esc(`<a href="x">Tom & 'Jerry'</a>`)).toBe(
      '&lt;a href=&quot;x&quot;&gt;Tom &amp; &#39;Jerry&#39;&lt;/a&gt;',
    );
    expect(esc('&lt;')).toBe('&amp;lt;');
  });

  test.each([
    [null, ''],
    [undefined, ''],
    [42, '42'],
  ])('%s becomes text', (input, text) => {
    expect(esc(input)).toBe(text);
  });
});

describe('clamp', () => {
  test.each([
    [5, 0, 10, 5],
    [-1, 0, 10, 0],
    [11, 0, 10, 10],
    [0, 0, 10, 0],
    [10, 0, 10, 10],
    [-150, -100, 100, -100],
  ])('clamp(%s, %s, %s) = %s', (v, a, b, out) => {
    expect(clamp(v, a, b)).toBe(out);
  });
});

describe('stamp', () => {
  afterEach(() => {
    vi.useRealTimers();
  });

  test.each([
    [new Date(2026, 0, 5, 7, 3, 59), '20260105-0703'],
    [new Date(2026, 11, 31, 23, 59), '20261231-2359'],
    [new Date(987, 8, 9, 0, 0), '09870909-0000'],
  ])('%s → %s', (date, text) => {
    vi.useFakeTimers();
    vi.setSystemTime(date);
    expect(stamp()).toBe(text);
  });
});

describe('version texts', () => {
  test('derived from the version', () => {
    expect(VERSION).toBe('v8.0 \u00b7 build 2026-10-04');
    expect(APP_VERSION).toBe('8.0');
    expect(PAGE_TITLE).toBe('Kavelin v8.0');
  });

  test.each([
    ['v8.0 · build 2026-10-04', '8.0'],
    ['release v12.3.4 beta', '12.3.4'],
    ['build 2026 v9', '9'],
    ['no version here', '0'],
    ['', '0'],
  ])('APP_VERSION of %j is %j', (version, app) => {
    expect(appVersionOf(version)).toBe(app);
  });

  test.each([
    ['v8.0 · build 2026-10-04', 'Kavelin v8.0'],
    ['v9', 'Kavelin v9'],
  ])('title of %j is %j', (version, title) => {
    expect(titleOf(version)).toBe(title);
  });
});
