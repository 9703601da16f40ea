// Loudness envelope and speech runs. No DOM here: the page and the
// benchmarks feed it plain arrays.
import type { SpeechRun } from '../frame/state';
import type { StatusKind } from '../frame/status';
import { clamp, fmtTime } from '../frame/util';

export const FRAME_SEC = 0.02;
export const RELEASE_SEC = 0.08;
export const MIN_RUN_SEC = 0.12;
export const DEFAULT_GAP_MS = 300;
export const DEFAULT_FLOOR_PCT = 8;

// Frame times are multiples of 0.02, so sums like 15 × 0.02 land a hair off
// the typed gap; compare with this much slack.
const EPS = 1e-9;

export function mixToMono(channels: readonly Float32Array[]): Float32Array {
  if (channels.length === 0) return new Float32Array(0);
  if (channels.length === 1) return channels[0].slice();
  const len = channels[0].length;
  const out = new Float32Array(len);
  const k = 1 / channels.length;
  for (const ch of channels) {
    for (let i = 0; i < len; i++) out[i] += ch[i] * k;
  }
  return out;
}

export interface Envelope {
  env: Float32Array;
  frameSec: number;
}

export function envelope(pcm: Float32Array, rate: number): Envelope {
  const frame = Math.max(1, Math.round(rate * FRAME_SEC));
  const n = Math.ceil(pcm.length / frame);
  const env = new Float32Array(n);
  let peak = 0;
  for (let f = 0, i = 0; f < n; f++) {
    const end = Math.min(pcm.length, i + frame);
    const count = end - i;
    let sum = 0;
    for (; i < end; i++) sum += pcm[i] * pcm[i];
    const v = Math.sqrt(sum / count);
    env[f] = v;
    if (v > peak) peak = v;
  }
  if (peak > 0) {
    const k = 1 / peak;
    for (let f = 0; f < n; f++) env[f] *= k;
  }
  return { env, frameSec: frame / rate };
}

export interface AnalysisParams {
  floor: number;
  gap: number;
}

// Typed control values (NaN when unreadable) to the floor as a fraction of
// the loudest frame and the pause gap in seconds.
export function analysisParams(gapMs: number, floorPct: number): AnalysisParams {
  const g = Number.isFinite(gapMs) ? gapMs : DEFAULT_GAP_MS;
  const f = Number.isFinite(floorPct) ? floorPct : DEFAULT_FLOOR_PCT;
  return { floor: clamp(f, 0.5, 90) / 100, gap: clamp(g, 20, 5000) / 1000 };
}

export function findRuns(env: Float32Array, frameSec: number, floor: number, gap: number): SpeechRun[] {
  const hang = Math.round(RELEASE_SEC / frameSec);
  const raw: SpeechRun[] = [];
  let counter = 0;
  let open = -1;
  for (let i = 0; i < env.length; i++) {
    let speech: boolean;
    if (env[i] > floor) {
      counter = hang;
      speech = true;
    } else if (counter > 0) {
      counter--;
      speech = true;
    } else {
      speech = false;
    }
    if (speech && open < 0) open = i;
    else if (!speech && open >= 0) {
      raw.push({ s: open * frameSec, e: i * frameSec });
      open = -1;
    }
  }
  if (open >= 0) raw.push({ s: open * frameSec, e: env.length * frameSec });

  const merged: SpeechRun[] = [];
  for (const r of raw) {
    const last = merged[merged.length - 1];
    if (last && r.s - last.e < gap - EPS) last.e = r.e;
    else merged.push({ s: r.s, e: r.e });
  }
  return merged.filter((r) => r.e - r.s >= MIN_RUN_SEC - EPS);
}

export interface Summary {
  text: string;
  kind: StatusKind;
}

export function speechSummary(runs: readonly SpeechRun[], duration: number): Summary {
  let speech = 0;
  for (const r of runs) speech += r.e - r.s;
  const share = duration > 0 ? speech / duration : 0;
  let kind: StatusKind = 'ok';
  let note = '';
  if (runs.length === 0) {
    kind = 'bad';
    note = ' No speech found \u2014 lower the silence floor.';
  } else if (share > 0.97) {
    kind = 'warn';
    note = ' Almost no pauses found \u2014 try raising the silence floor.';
  } else if (share < 0.3) {
    kind = 'warn';
    note = ' Very little speech found \u2014 try lowering the silence floor.';
  }
  const n = runs.length;
  const text =
    `Speech: ${fmtTime(speech)} of ${fmtTime(duration)} in ${n} phrases, ` +
    `separated by ${Math.max(0, n - 1)} pauses.` +
    note;
  return { text, kind };
}

export interface WaveColumns {
  peak: Float32Array;
  speech: Uint8Array;
}

// One column per device pixel: the loudest frame it covers, and whether a
// run holds its mid time. Runs are sorted, so one index walks them.
export function waveColumns(env: Float32Array, runs: readonly SpeechRun[], frameSec: number, w: number): WaveColumns {
  const n = env.length;
  const peak = new Float32Array(w);
  const speech = new Uint8Array(w);
  let k = 0;
  for (let c = 0; c < w; c++) {
    const a = Math.floor((c / w) * n);
    const b = Math.max(a + 1, Math.floor(((c + 1) / w) * n));
    let m = 0;
    for (let f = a; f < b && f < n; f++) if (env[f] > m) m = env[f];
    peak[c] = m;
    const mid = ((a + b) / 2) * frameSec;
    while (k < runs.length && runs[k].e < mid) k++;
    speech[c] = k < runs.length && runs[k].s <= mid && mid <= runs[k].e ? 1 : 0;
  }
  return { peak, speech };
}
