// Voiceover analysis, caption timing and lookup on an hour of synthetic
// narration. Run through bench/run.mjs, which bundles this file.
import type { Caption, TranscriptSegment } from '../page/frame/state';
import { envelope, findRuns } from '../page/voice/analysis';
import { buildCaptions, captionAt } from '../page/voice/captions';

const RATE = 16000;
const MINUTES = 60;
const REPEAT = 7;

// Deterministic noise so every run measures the same voiceover.
function lcg(seed: number) {
  let s = seed >>> 0;
  return () => ((s = (Math.imul(s, 1664525) + 1013904223) >>> 0) / 4294967296);
}

function voiceover(): Float32Array {
  const rnd = lcg(42);
  const pcm = new Float32Array(RATE * 60 * MINUTES);
  let i = 0;
  while (i < pcm.length) {
    const speech = Math.floor(RATE * (1.5 + rnd() * 4));
    for (let k = 0; k < speech && i < pcm.length; k++, i++) {
      const syllable = 0.5 + 0.5 * Math.sin((k / RATE) * 2 * Math.PI * 4);
      pcm[i] = (rnd() * 2 - 1) * 0.5 * syllable;
    }
    const pause = Math.floor(RATE * (0.25 + rnd() * 0.9));
    for (let k = 0; k < pause && i < pcm.length; k++, i++) pcm[i] = (rnd() * 2 - 1) * 0.004;
  }
  return pcm;
}

const WORDS = 'the night came slowly over a quiet village, and nobody knew why. people waited; then morning broke'.split(' ');

function transcript(words: number, duration: number): TranscriptSegment[] {
  const segs: TranscriptSegment[] = [];
  const per = 14;
  const n = Math.ceil(words / per);
  const len = duration / n;
  for (let k = 0, w = 0; k < n; k++) {
    const text: string[] = [];
    for (let j = 0; j < per && w < words; j++, w++) text.push(WORDS[w % WORDS.length]);
    segs.push({ start: k * len, end: (k + 1) * len, text: text.join(' ') });
  }
  return segs;
}

const gc = (globalThis as { gc?: () => void }).gc ?? (() => {});

function time<T>(fn: () => T): [number, T] {
  gc();
  const t0 = performance.now();
  const out = fn();
  return [performance.now() - t0, out];
}

function median(xs: number[]): number {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.floor(s.length / 2)];
}

// The first run pays for compiling the code; the goal is held against the
// median of all runs, and the first is shown beside it.
function report(name: string, ms: number[], goalMs: number, extra = ''): boolean {
  const m = median(ms);
  const ok = m < goalMs;
  const fig = `median ${m.toFixed(1)} ms (first ${ms[0].toFixed(1)}, best ${Math.min(...ms).toFixed(1)})`;
  console.log(`${ok ? 'ok  ' : 'SLOW'} ${name.padEnd(32)} ${fig.padEnd(46)} goal < ${goalMs} ms${extra}`);
  return ok;
}

const pcm = voiceover();
const duration = pcm.length / RATE;

const envMs: number[] = [];
let runs = findRuns(new Float32Array(0), 0.02, 0.08, 0.3);
for (let r = 0; r < REPEAT; r++) {
  const [ms, out] = time(() => {
    const { env, frameSec } = envelope(pcm, RATE);
    return findRuns(env, frameSec, 0.08, 0.3);
  });
  envMs.push(ms);
  runs = out;
}

const segs = transcript(10000, duration);
const alignMs: number[] = [];
let caps: Caption[] = [];
for (let r = 0; r < REPEAT; r++) {
  caps = [];
  const [ms, out] = time(() => buildCaptions(segs, runs, 32, duration));
  alignMs.push(ms);
  caps = out;
}

const rnd = lcg(7);
const ts = new Float64Array(1_000_000);
for (let k = 0; k < ts.length; k++) ts[k] = rnd() * duration;
const lookMs: number[] = [];
let shown = 0;
for (let r = 0; r < REPEAT; r++) {
  const [ms, hits] = time(() => {
    let h = 0;
    for (let k = 0; k < ts.length; k++) if (captionAt(ts[k], caps)) h++;
    return h;
  });
  lookMs.push(ms);
  shown = hits;
}

const words = caps.reduce((n, c) => n + c.words.length, 0);
console.log(`${MINUTES}-minute voiceover: ${runs.length} speech runs; ${words} words in ${caps.length} captions; ${shown} of 1000000 lookups hit a caption`);
const ok = [
  report(`envelope + speech runs, ${MINUTES} min`, envMs, 1000, `  (${Math.round((duration * 1000) / median(envMs))}\u00D7 real time; goal over 3600\u00D7)`),
  report('align, 10,000 words', alignMs, 100),
  report('captionAt, 1,000,000 calls', lookMs, 200),
].every(Boolean);
if (!ok) process.exitCode = 1;
