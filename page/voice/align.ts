// Captions from the transcript, stored for the page.
import { hooks } from '../frame/hooks';
import { S, type Caption } from '../frame/state';
import { setStatus } from '../frame/status';
import { fmtTime, num } from '../frame/util';
import { DEFAULT_MAX_CHARS, buildCaptions, readMaxChars } from './captions';
import { drawWave } from './wave';

export const NO_AUDIO = 'Choose the voiceover in step 1 first.';
export const NO_TRANSCRIPT = 'Transcribe the voiceover first (step 2).';

export function align(): Caption[] {
  if (!S.env || !S.duration) throw new Error(NO_AUDIO);
  const segs = S.transcript ?? [];
  if (segs.length === 0) throw new Error(NO_TRANSCRIPT);
  const caps = buildCaptions(segs, S.runs, readMaxChars(num('maxChars', DEFAULT_MAX_CHARS)), S.duration);
  S.captions = caps;
  S.layoutCache.clear();
  hooks.renderCaptionList?.();
  drawWave();
  const first = caps[0];
  const last = caps[caps.length - 1];
  setStatus(
    'alignStatus',
    `${caps.length} captions made from ${segs.length} recognised phrases. First caption at ${fmtTime(first.start)}, ` +
      `last ends at ${fmtTime(last.showEnd)}. Read through the list below and click any line to fix a word.`,
    'ok',
  );
  return caps;
}
