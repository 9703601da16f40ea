import { hooks, registerHooks } from '../frame/hooks';
import { S } from '../frame/state';
import { $, on } from '../frame/util';
import { align } from './align';
import { analyze, loadAudio } from './audio';
import { drawWave } from './wave';

// The classic page wires its own controls through the hooks; only the
// waveform's click is ours: it seeks the preview to the same fraction.
export function wireVoice(): void {
  on('wave', 'click', (ev) => {
    const cv = $('wave');
    if (!cv || !(S.duration > 0)) return;
    const box = cv.getBoundingClientRect();
    if (box.width <= 0) return;
    const f = Math.min(1, Math.max(0, (ev.clientX - box.left) / box.width));
    hooks.seekPreview?.(f * S.duration);
  });
}

registerHooks({ drawWave, loadAudio, analyze, align });

// For the console and the browser tests: the state, and what the parts
// offer each other.
Object.assign(window, { kavelin: { S, hooks } });

// The script runs at the end of the body; controls built during start-up
// exist by DOMContentLoaded.
if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', wireVoice, { once: true });
else wireVoice();

export * from './align';
export * from './analysis';
export * from './audio';
export * from './captions';
export * from './wave';
