import { S } from './state';

export const CALM_EVERY_MS = 1500;

export function wantsCalm(busy: boolean, rendering: boolean, exporting: boolean, hidden: boolean): boolean {
  return busy || rendering || exporting || hidden;
}

export function calmCheck(): void {
  const calm = wantsCalm(S.busy, S.rendering, !!S.exporting, document.hidden);
  document.body.classList.toggle('calm', calm);
}

export function startCalmCheck(): void {
  document.addEventListener('visibilitychange', calmCheck);
  setInterval(calmCheck, CALM_EVERY_MS);
  calmCheck();
}
