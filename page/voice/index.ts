import { hooks, registerHooks } from '../frame/hooks';
import { S } from '../frame/state';
import { setStatus } from '../frame/status';
import { $, on } from '../frame/util';
import { loadAudio, reanalyze } from './audio';
import { drawWave } from './wave';

function loadSafely(file: File | null | undefined): void {
  loadAudio(file).catch((e: unknown) => {
    const msg = e instanceof Error ? e.message : String(e);
    setStatus('audioInfo', 'Could not load the voiceover: ' + msg, 'bad');
  });
}

export function wireVoice(): void {
  on('audioInput', 'change', (ev) => {
    const input = ev.target as HTMLInputElement;
    const file = input.files?.[0];
    // Cleared so that choosing the same file again fires another change.
    input.value = '';
    loadSafely(file);
  });
  const drop = on('audioDrop', 'dragover', (ev) => ev.preventDefault());
  if (drop) {
    on(drop, 'drop', (ev) => {
      ev.preventDefault();
      loadSafely((ev as DragEvent).dataTransfer?.files?.[0]);
    });
  }
  on('reanalyze', 'click', reanalyze);
  on('maxChars', 'change', () => {
    if (S.transcript && S.transcript.length > 0) hooks.safeAlign?.(false);
  });
  on('wave', 'click', (ev) => {
    const cv = $('wave');
    if (!cv || !(S.duration > 0)) return;
    const box = cv.getBoundingClientRect();
    if (box.width <= 0) return;
    const f = Math.min(1, Math.max(0, ((ev as MouseEvent).clientX - box.left) / box.width));
    hooks.seekPreview?.(f * S.duration);
  });
  window.addEventListener('resize', drawWave);
}

registerHooks({ drawWave });

// The script runs at the end of the body; controls built during start-up
// exist by DOMContentLoaded.
if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', wireVoice, { once: true });
else wireVoice();

export * from './align';
export * from './analysis';
export * from './audio';
export * from './captions';
export * from './wave';
