// Caption chunks and word timing. Pure: the page wrapper in align.ts reads
// the controls and stores the result.
import type { Caption, SpeechRun, TranscriptSegment, Word } from '../frame/state';
import { S } from '../frame/state';
import { clamp, lastStartingBy } from '../frame/util';

export const DEFAULT_MAX_CHARS = 32;

export function readMaxChars(value: number): number {
  return clamp(Number.isFinite(value) ? value : DEFAULT_MAX_CHARS, 8, 200);
}

const HAS_LETTER = /[\p{L}\p{N}]/u;

// Called for every word of an alignment: ASCII is counted by code, and only
// other characters go through the Unicode class.
export function letters(word: string): number {
  let n = 0;
  for (let i = 0; i < word.length; i++) {
    const c = word.charCodeAt(i);
    if (c < 128) {
      const l = c | 32;
      if ((c >= 48 && c <= 57) || (l >= 97 && l <= 122)) n++;
      continue;
    }
    const cp = word.codePointAt(i)!;
    if (cp > 0xffff) i++;
    if (HAS_LETTER.test(String.fromCodePoint(cp))) n++;
  }
  return n;
}

// A stretch without end marks, then the marks and any closing quotes or
// brackets; or the stretch up to the end of the line.
const SENTENCE = /[^.!?\u2026]+(?:[.!?\u2026]+["'\u201D\u2019)\]]*|$)/g;

export function chunkScript(script: string, max: number): string[] {
  const clean = String(script ?? '')
    .replace(/\r/g, '')
    .replace(/[ \t]+/g, ' ')
    .replace(/\n{2,}/g, '\n')
    .trim();
  if (!clean) return [];
  const out: string[] = [];
  for (const line of clean.split('\n')) {
    const found = line.match(SENTENCE);
    const sentences = found ? found.map((s) => s.trim()).filter(Boolean) : [line.trim()];
    for (const s of sentences) out.push(...splitText(s, max, 0));
  }
  return out.filter((c) => HAS_LETTER.test(c));
}

const CLAUSE_BREAK = /(?<=[,;:\u2013\u2014])\s+|\s+(?=[\u2013\u2014]\s)/u;
const CONJUNCTIONS = [
  'and', 'but', 'or', 'so', 'because', 'yet', 'while', 'when', 'which', 'that', 'then',
  'until', 'unless', 'although', 'though', 'where', 'if', 'as', 'before', 'after', 'since',
];
const CONJ_BREAK = new RegExp(`\\s+(?=(?:${CONJUNCTIONS.join('|')})(?![\\p{L}\\p{N}]))`, 'iu');

export function splitText(text: string, max: number, level: number): string[] {
  const t = text.trim();
  if (!t) return [];
  if (t.length <= max) return [t];
  if (level >= 2) return hardWrap(t, max);

  const parts = t
    .split(level === 0 ? CLAUSE_BREAK : CONJ_BREAK)
    .map((p) => p.trim())
    .filter(Boolean);
  if (parts.length <= 1) return splitText(t, max, level + 1);

  const merged: string[] = [];
  let cur = '';
  for (const p of parts) {
    if (!cur) cur = p;
    else if (cur.length + 1 + p.length <= max) cur += ' ' + p;
    else {
      merged.push(cur);
      cur = p;
    }
  }
  if (cur) merged.push(cur);

  const out: string[] = [];
  for (const m of merged) {
    if (m.length > max) out.push(...splitText(m, max, level + 1));
    else out.push(m);
  }
  return out;
}

// Pieces of similar length, so a long line never leaves a one-word orphan.
function hardWrap(text: string, max: number): string[] {
  const words = text.split(/\s+/).filter(Boolean);
  const count = Math.ceil(text.length / max);
  const target = text.length / count;
  const out: string[] = [];
  let cur = '';
  for (const word of words) {
    if (!cur) {
      cur = word;
      continue;
    }
    const cand = cur + ' ' + word;
    const balanced =
      cur.length >= 0.9 * target &&
      out.length < count - 1 &&
      Math.abs(cand.length - target) > Math.abs(cur.length - target);
    if (cand.length > max || balanced) {
      out.push(cur);
      cur = word;
    } else {
      cur = cand;
    }
  }
  if (cur) out.push(cur);
  return out;
}

export interface SpeechMap {
  runs: readonly SpeechRun[];
  total: number;
  at: (st: number, preferNext: boolean) => number;
}

// Word positions computed as fractions of the total land a rounding error
// off a run's cumulative end; within this they count as on it.
const ON_EDGE = 1e-9;

export function mapFor(runs: readonly SpeechRun[]): SpeechMap {
  const n = runs.length;
  const cum = new Float64Array(n + 1);
  for (let k = 0; k < n; k++) cum[k + 1] = cum[k] + (runs[k].e - runs[k].s);
  const total = cum[n];
  const at = (st: number, preferNext: boolean): number => {
    const x = clamp(st, 0, total);
    let lo = 0;
    let hi = n - 1;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (cum[mid + 1] >= x - ON_EDGE) hi = mid;
      else lo = mid + 1;
    }
    let k = lo;
    if (preferNext && k + 1 < n && Math.abs(cum[k + 1] - x) <= ON_EDGE) k++;
    return runs[k].s + Math.max(0, x - cum[k]);
  };
  return { runs, total, at };
}

function segmentRuns(seg: TranscriptSegment, runs: readonly SpeechRun[]): SpeechRun[] {
  const out: SpeechRun[] = [];
  for (const r of runs) {
    if (r.e > seg.start && r.s < seg.end) {
      const s = Math.max(r.s, seg.start);
      const e = Math.min(r.e, seg.end);
      if (e - s > 0.02) out.push({ s, e });
    }
  }
  if (out.length === 0) out.push({ s: seg.start, e: Math.max(seg.start, seg.end) });
  return out;
}

export const NO_WORDS = 'The transcript has no usable words.';

// Captions from transcript segments, each word timed inside the speech of
// its segment by its share of letters. Throws before returning anything
// partial.
export function buildCaptions(
  segments: readonly TranscriptSegment[],
  runs: readonly SpeechRun[],
  max: number,
  duration: number,
): Caption[] {
  const caps: Caption[] = [];
  for (const seg of segments) {
    const pieces = chunkScript(seg.text, max);
    if (pieces.length === 0) continue;
    const segCaps: Caption[] = pieces.map((text) => ({
      text,
      words: text
        .split(/\s+/)
        .filter(Boolean)
        .map((w): Word => ({ w, d: w, s: 0, e: 0 })),
      start: 0,
      end: 0,
      showEnd: 0,
    }));
    const map = mapFor(segmentRuns(seg, runs));
    const weight: number[] = [];
    let W = 0;
    for (const c of segCaps) for (const w of c.words) W += weight[weight.push(letters(w.w) + 1) - 1];
    let acc = 0;
    let k = 0;
    for (const c of segCaps) {
      for (const w of c.words) {
        w.s = map.at((acc / W) * map.total, true);
        acc += weight[k++];
        w.e = Math.max(w.s, map.at((acc / W) * map.total, false));
      }
      c.start = c.words[0].s;
      c.end = c.words[c.words.length - 1].e;
    }
    caps.push(...segCaps);
  }
  if (caps.length === 0) throw new Error(NO_WORDS);

  caps.sort((a, b) => a.start - b.start);
  for (let i = 1; i < caps.length; i++) {
    const prevEnd = caps[i - 1].end;
    const c = caps[i];
    if (c.start < prevEnd) {
      c.start = prevEnd;
      for (const w of c.words) {
        w.s = Math.max(w.s, prevEnd);
        w.e = Math.max(w.e, w.s);
      }
      c.end = Math.max(c.end, c.start + 0.1);
    }
  }
  return finishCaptions(caps, duration);
}

export function finishCaptions(caps: Caption[], duration: number = S.duration): Caption[] {
  for (let i = 0; i < caps.length; i++) {
    const c = caps[i];
    const next = caps[i + 1];
    if (next) c.showEnd = next.start - c.end < 1.0 ? next.start : c.end + 0.5;
    else c.showEnd = Math.min(Math.max(duration, c.end), c.end + 1.0);
    const n = c.words.length;
    c.words.forEach((w, k) => {
      w.d = k === n - 1 ? w.w.replace(/[,;:]+$/, '') : w.w;
    });
  }
  return caps;
}

export function captionAt(t: number, caps: readonly Caption[] = S.captions): Caption | null {
  const found = lastStartingBy(caps, t);
  return found >= 0 && t < caps[found].showEnd ? caps[found] : null;
}
