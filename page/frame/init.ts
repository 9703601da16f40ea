import { hooks } from './hooks';
import { PAGE_TITLE, VERSION } from './version';
import { $, lsGet } from './util';

type Valued = HTMLElement & { value: string };

function restoreChoice(id: string, key: string, allowed: readonly string[]): void {
  const el = $<Valued>(id);
  const stored = lsGet(key);
  if (el && stored !== null && allowed.includes(stored)) el.value = stored;
}

function fillNiches(): void {
  const list = hooks.nicheOptions?.() ?? [];
  const select = $<HTMLSelectElement>('niche');
  if (select) {
    for (const n of list) {
      const opt = document.createElement('option');
      opt.value = n.id;
      opt.textContent = n.label;
      select.appendChild(opt);
    }
  }
  const stored = lsGet('kavelin.niche') ?? '';
  const known = stored !== '' && list.some((n) => n.id === stored);
  if (known && select) select.value = stored;
  hooks.applyNiche?.(known ? stored : '', true);
}

export function init(): void {
  const stampEl = $('verStamp');
  if (stampEl) stampEl.textContent = VERSION;
  document.title = PAGE_TITLE;

  const theme = lsGet('kavelin.theme');
  const themeEl = $<Valued>('theme');
  if (theme !== null && themeEl) themeEl.value = theme;

  hooks.initTemplates?.();
  hooks.initImgStyles?.();
  fillNiches();
  hooks.initAiKeys?.();
  hooks.initColour?.();
  hooks.initVolumes?.();

  restoreChoice('makeMode', 'kavelin.makeMode', ['record', 'fast']);
  restoreChoice('outRes', 'kavelin.outRes', ['720', '1080']);

  hooks.drawThumbnail?.();
  hooks.applyFrameSize?.();
  hooks.drawWave?.();
  hooks.updatePoolStatus?.();
  hooks.redrawPreview?.();

  hooks.ensureFonts?.().then(() => hooks.redrawPreview?.());
  void hooks.detectMode?.();

  try {
    hooks.edInit?.();
  } catch (e) {
    console.error('Studio start failed', e);
  }
}
