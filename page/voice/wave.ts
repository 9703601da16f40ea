// The waveform strip under the voiceover step.
import { S } from '../frame/state';
import { $ } from '../frame/util';
import { waveColumns } from './analysis';

export const WAVE_CSS_HEIGHT = 110;
export const WAVE_BG = '#0b0c0e';
export const WAVE_SPEECH = '#f2b33d';
export const WAVE_PAUSE = '#3a3f47';
const HINT = 'The waveform appears here after you choose a voiceover.';

export function drawWave(): void {
  const cv = $<HTMLCanvasElement>('wave');
  if (!cv) return;
  const ratio = window.devicePixelRatio || 1;
  const w = Math.max(200, Math.round(cv.clientWidth * ratio));
  const h = Math.round(WAVE_CSS_HEIGHT * ratio);
  if (cv.width !== w) cv.width = w;
  if (cv.height !== h) cv.height = h;
  const ctx = cv.getContext('2d');
  if (!ctx) return;

  ctx.fillStyle = WAVE_BG;
  ctx.fillRect(0, 0, w, h);
  const dur = S.duration;
  if (!S.env || !(dur > 0)) {
    ctx.fillStyle = '#4a4f57';
    ctx.font = `${13 * ratio}px "IBM Plex Sans", sans-serif`;
    ctx.textBaseline = 'middle';
    ctx.fillText(HINT, 12 * ratio, h / 2);
    return;
  }

  // One path per colour keeps thousands of columns to two fills.
  const cols = waveColumns(S.env, S.runs, S.frameSec, w);
  const speech = new Path2D();
  const pause = new Path2D();
  for (let c = 0; c < w; c++) {
    const bh = Math.max(1, Math.sqrt(cols.peak[c]) * (h - 8));
    (cols.speech[c] ? speech : pause).rect(c, (h - bh) / 2, 1, bh);
  }
  ctx.fillStyle = WAVE_PAUSE;
  ctx.fill(pause);
  ctx.fillStyle = WAVE_SPEECH;
  ctx.fill(speech);

  const tick = Math.round(6 * ratio);
  ctx.fillStyle = 'rgba(255,255,255,0.35)';
  for (const c of S.captions) ctx.fillRect(Math.round((c.start / dur) * w), 0, 1, tick);
  ctx.fillStyle = 'rgba(106,169,255,0.8)';
  for (const sc of S.scenes) ctx.fillRect(Math.round((sc.start / dur) * w), h - tick, 1, tick);

  ctx.fillStyle = '#ffffff';
  ctx.fillRect(Math.round((S.scrubT / dur) * w), 0, Math.max(1, ratio), h);
}
