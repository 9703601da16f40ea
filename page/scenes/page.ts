// Scene functions as the page calls them: they read the controls and the
// page state, then hand over to the pure code.
import { hooks } from '../frame/hooks';
import { S, type Scene } from '../frame/state';
import { $, clamp, num, val } from '../frame/util';
import { DEFAULT_SCENE_LEN, assignPool, cutScenes, type FootageKind } from './scenes';

export function sceneLen(): number {
  return clamp(num('sceneLen', DEFAULT_SCENE_LEN), 1, 60);
}

export function footageSrc(): string {
  return val('footageSrc', 'ai');
}

export function sceneWant(): FootageKind {
  return footageSrc() === 'stock' ? 'stock' : 'ai';
}

// Checked by default, so a page without the box behaves as if it were.
export function uniqueMode(): boolean {
  const el = $<HTMLInputElement>('uniqueClips');
  return el ? el.checked : true;
}

export function buildScenes(): Scene[] {
  S.scenes = cutScenes(S.captions, S.duration, sceneLen());
  hooks.drawWave?.();
  return S.scenes;
}

export function assignScenes(): void {
  assignPool(S.scenes, S.pool, uniqueMode(), sceneWant());
}
