// Loading the voiceover and finding its speech runs.
import { hooks } from '../frame/hooks';
import { S } from '../frame/state';
import { setStatus } from '../frame/status';
import { $, fmtBytes, fmtTime, num } from '../frame/util';
import {
  DEFAULT_FLOOR_PCT,
  DEFAULT_GAP_MS,
  analysisParams,
  envelope,
  findRuns,
  mixToMono,
  speechSummary,
} from './analysis';
import { drawWave } from './wave';

export const PCM_RATE = 16000;
export const NO_VOICEOVER = 'Load a voiceover first.';

// The decoder resamples to the context's rate, which is the rate the speech
// model wants; the context's own length does not limit what it decodes.
export async function decodeToPcm(data: ArrayBuffer): Promise<AudioBuffer> {
  const ctx = new OfflineAudioContext(1, PCM_RATE, PCM_RATE);
  return await ctx.decodeAudioData(data);
}

// Bumped by every load; a slower earlier load must not write over a newer one.
let loadSeq = 0;

export async function loadAudio(file: File | null | undefined): Promise<void> {
  if (!file) return;
  if (S.rendering) {
    setStatus('audioInfo', 'A render is running. Wait for it to finish before changing the voiceover.', 'warn');
    return;
  }
  const seq = ++loadSeq;
  hooks.stopPreview?.();
  S.audioFile = file;
  if (S.audioURL) URL.revokeObjectURL(S.audioURL);
  S.audioURL = URL.createObjectURL(file);
  const el = $<HTMLAudioElement>('audioEl');
  if (el) {
    el.src = S.audioURL;
    el.load();
  }
  setStatus('audioInfo', `Reading \u201C${file.name}\u201D (${fmtBytes(file.size)})\u2026 long files can take up to a minute.`);

  S.env = null;
  S.runs = [];
  S.duration = 0;
  S.pcm = null;
  S.transcript = null;
  S.transcriptKey = '';
  S.captions = [];
  S.layoutCache.clear();
  hooks.renderCaptionList?.();
  setStatus('alignStatus', '');
  // The old summary would describe a voiceover that is no longer loaded.
  setStatus('vadStats', '');
  drawWave();

  let data: ArrayBuffer;
  try {
    data = await file.arrayBuffer();
  } catch {
    if (seq === loadSeq) {
      setStatus(
        'audioInfo',
        'Could not read that file from disk. Try copying it to your Desktop and choosing it again.',
        'bad',
      );
    }
    return;
  }
  if (seq !== loadSeq) return;

  let buf: AudioBuffer;
  try {
    buf = await decodeToPcm(data);
  } catch {
    if (seq === loadSeq) {
      setStatus(
        'audioInfo',
        `The browser could not decode \u201C${file.name}\u201D. Save or export the voiceover as MP3 or WAV and try again.`,
        'bad',
      );
    }
    return;
  }
  if (seq !== loadSeq) return;

  const channels: Float32Array[] = [];
  for (let c = 0; c < buf.numberOfChannels; c++) channels.push(buf.getChannelData(c));
  S.pcm = mixToMono(channels);
  S.pcmRate = buf.sampleRate;
  const { env, frameSec } = envelope(S.pcm, buf.sampleRate);
  S.env = env;
  S.frameSec = frameSec;
  S.duration = buf.duration;

  setStatus(
    'audioInfo',
    `Loaded \u201C${file.name}\u201D \u2014 ${fmtTime(S.duration)} long. Next: press \u201CMake video \u2014 one click\u201D in step 7 (or \u201CTranscribe voiceover\u201D in step 2 to do it step by step).`,
    'ok',
  );
  S.scenes = [];
  hooks.renderShotList?.();
  analyze();
  hooks.updateScrub?.();
  hooks.redrawPreview?.();
}

export function analyze(): void {
  if (!S.env) {
    setStatus('vadStats', NO_VOICEOVER, 'warn');
    return;
  }
  const { floor, gap } = analysisParams(num('pauseGap', DEFAULT_GAP_MS), num('silenceFloor', DEFAULT_FLOOR_PCT));
  S.runs = findRuns(S.env, S.frameSec, floor, gap);
  const sum = speechSummary(S.runs, S.duration);
  setStatus('vadStats', sum.text, sum.kind);
  drawWave();
}
