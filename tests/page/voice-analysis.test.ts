import { describe, expect, test } from 'vitest';
import {
  analysisParams,
  envelope,
  findRuns,
  mixToMono,
  speechSummary,
  waveColumns,
} from '../../page/voice/analysis';

// An envelope of 0.02 s frames, silent except for the loud frames listed.
function env(n: number, loud: number[]): Float32Array {
  const e = new Float32Array(n);
  for (const i of loud) e[i] = 1;
  return e;
}
const range = (a: number, b: number) => Array.from({ length: b - a }, (_, k) => a + k);
const round = (runs: { s: number; e: number }[]) => runs.map((r) => [+r.s.toFixed(6), +r.e.toFixed(6)]);

describe('mono mix and envelope', () => {
  test('stereo becomes the average of both channels; mono is copied', () => {
    const left = Float32Array.from([1, 0.5, -1]);
    const right = Float32Array.from([0, -0.5, -1]);
    expect(Array.from(mixToMono([left, right]))).toEqual([0.5, 0, -1]);
    const one = mixToMono([left]);
    expect(Array.from(one)).toEqual([1, 0.5, -1]);
    one[0] = 9;
    expect(left[0]).toBe(1);
  });

  test('20 ms frames of RMS, normalised; the short last frame divides by its own count', () => {
    // 320 samples per frame at 16 kHz: 0.5, 0.25, then 60 samples of ±1.
    const pcm = new Float32Array(700);
    pcm.fill(0.5, 0, 320);
    pcm.fill(-0.25, 320, 640);
    for (let i = 640; i < 700; i++) pcm[i] = i % 2 ? 1 : -1;
    const { env: e, frameSec } = envelope(pcm, 16000);
    expect(frameSec).toBe(0.02);
    expect(Array.from(e)).toEqual([0.5, 0.25, 1]);
  });

  test.each([
    [16000, 0.02],
    [44100, 0.02],
    [22050, 441 / 22050],
    [10, 0.1],
  ])('frame length at %i Hz is %f s', (rate, sec) => {
    expect(envelope(new Float32Array(rate), rate).frameSec).toBeCloseTo(sec, 12);
  });

  test('silence stays zero instead of dividing by zero', () => {
    const { env: e } = envelope(new Float32Array(1000), 16000);
    expect(e.length).toBe(4);
    expect(Array.from(e)).toEqual([0, 0, 0, 0]);
  });
});

describe('speech runs', () => {
  const F = 0.02;
  test.each([
    ['one loud frame: 0.1 s with release, dropped', env(100, [50]), []],
    ['three loud frames: 0.14 s, kept', env(100, [50, 51, 52]), [[1, 1.14]]],
    // Loud frames 340 ms apart leave 260 ms after the release: one run.
    ['340 ms apart join', env(200, [...range(10, 20), ...range(37, 47)]), [[0.2, 1.02]]],
    ['360 ms apart join', env(200, [...range(10, 20), ...range(38, 48)]), [[0.2, 1.04]]],
    // A pause of exactly the gap (380 − 80 = 300 ms) is not shorter than it.
    ['380 ms apart stay two', env(200, [...range(10, 20), ...range(39, 49)]), [[0.2, 0.48], [0.78, 1.06]]],
    ['400 ms apart stay two', env(200, [...range(10, 20), ...range(40, 50)]), [[0.2, 0.48], [0.8, 1.08]]],
    // Two single frames too short alone, merged first and then long enough.
    ['short runs merge before the length check', env(100, [10, 16]), [[0.2, 0.42]]],
    ['a run still open at the end closes there', env(30, range(22, 30)), [[0.44, 0.6]]],
  ])('%s', (_name, e, want) => {
    expect(round(findRuns(e, F, 0.08, 0.3))).toEqual(want);
  });

  test('only values strictly above the floor are speech', () => {
    const e = new Float32Array(100).fill(0.08);
    expect(findRuns(e, F, 0.08, 0.3)).toEqual([]);
    e.fill(0.0801, 20, 30);
    expect(round(findRuns(e, F, 0.08, 0.3))).toEqual([[0.4, 0.68]]);
  });

  test('runs come out sorted and at least a gap apart', () => {
    const e = new Float32Array(3000);
    let seed = 7;
    for (let i = 0; i < e.length; i++) {
      seed = (seed * 1103515245 + 12345) % 2147483648;
      e[i] = seed / 2147483648;
    }
    const runs = findRuns(e, F, 0.7, 0.3);
    expect(runs.length).toBeGreaterThan(1);
    for (let k = 0; k < runs.length; k++) {
      expect(runs[k].e - runs[k].s).toBeGreaterThanOrEqual(0.12 - 1e-9);
      if (k > 0) expect(runs[k].s - runs[k - 1].e).toBeGreaterThanOrEqual(0.3 - 1e-9);
    }
  });

  test.each([
    [300, 8, 0.3, 0.08],
    [10, 95, 0.02, 0.9],
    [9000, 0.1, 5, 0.005],
    [Number.NaN, Number.NaN, 0.3, 0.08],
  ])('typed gap %s ms and floor %s %% read as %s s and %s', (gapMs, floorPct, gap, floor) => {
    const p = analysisParams(gapMs, floorPct);
    expect(p.gap).toBeCloseTo(gap, 12);
    expect(p.floor).toBeCloseTo(floor, 12);
  });
});

describe('speech summary', () => {
  test.each([
    [[], 10, 'bad', 'Speech: 0:00 of 0:10 in 0 phrases, separated by 0 pauses. No speech found \u2014 lower the silence floor.'],
    [[{ s: 0, e: 9.8 }], 10, 'warn', 'Speech: 0:09 of 0:10 in 1 phrases, separated by 0 pauses. Almost no pauses found \u2014 try raising the silence floor.'],
    [[{ s: 0, e: 1 }, { s: 5, e: 6 }], 10, 'warn', 'Speech: 0:02 of 0:10 in 2 phrases, separated by 1 pauses. Very little speech found \u2014 try lowering the silence floor.'],
    [[{ s: 0, e: 2 }, { s: 3, e: 6 }, { s: 7, e: 9 }], 10, 'ok', 'Speech: 0:07 of 0:10 in 3 phrases, separated by 2 pauses.'],
    [[{ s: 0, e: 1 }], 0, 'warn', 'Speech: 0:01 of 0:00 in 1 phrases, separated by 0 pauses. Very little speech found \u2014 try lowering the silence floor.'],
  ] as const)('%j over %s s is %s', (runs, dur, kind, text) => {
    expect(speechSummary(runs, dur)).toEqual({ kind, text });
  });
});

describe('waveform columns', () => {
  test('each column takes the loudest of its frames and is speech when a run holds its mid time', () => {
    const e = Float32Array.from([0.1, 0.4, 0.9, 0.2, 0, 0, 0.5, 0.3, 0, 0.2]);
    const cols = waveColumns(e, [{ s: 0.04, e: 0.1 }, { s: 0.12, e: 0.16 }], 0.02, 5);
    expect(Array.from(cols.peak)).toEqual([0.4, 0.9, 0, 0.5, 0.2].map(Math.fround));
    // Column mid times: 0.02, 0.06, 0.10, 0.14, 0.18.
    expect(Array.from(cols.speech)).toEqual([0, 1, 1, 1, 0]);
  });

  test('more columns than frames: every column still covers one frame', () => {
    const e = Float32Array.from([1, 0.5]);
    const cols = waveColumns(e, [{ s: 0, e: 0.02 }], 0.02, 4);
    expect(Array.from(cols.peak)).toEqual([1, 1, 0.5, 0.5]);
    expect(Array.from(cols.speech)).toEqual([1, 1, 0, 0]);
  });
});
