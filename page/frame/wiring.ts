// The classic page's generic wiring. Every line calls the owner's function
// through the hooks registry, so a control whose owner is not loaded does
// nothing instead of failing.
import { hooks } from './hooks';
import { S } from './state';
import { setStatus } from './status';
import { $, lsSet, on, val } from './util';

type Valued = HTMLElement & { value: string };

function message(e: unknown): string {
  const m = (e as { message?: unknown } | null)?.message;
  return typeof m === 'string' && m ? m : String(e);
}

function redraw(): void {
  hooks.redrawPreview?.();
}

function clearAndRedraw(): void {
  S.layoutCache.clear();
  redraw();
}

function hasFiles(e: DragEvent): boolean {
  return !!e.dataTransfer && Array.from(e.dataTransfer.types).includes('Files');
}

/** Marks the zone "over" while files are dragged across it and hands on the first dropped file. */
export function dropZone(zone: HTMLElement | null, onFile: (file: File) => void): void {
  if (!zone) return;
  const enter = (e: DragEvent): void => {
    if (!hasFiles(e)) return;
    e.preventDefault();
    if (e.dataTransfer) e.dataTransfer.dropEffect = 'copy';
    zone.classList.add('over');
  };
  zone.addEventListener('dragenter', enter);
  zone.addEventListener('dragover', enter);
  zone.addEventListener('dragleave', (e: DragEvent) => {
    // Moving onto a child fires a leave on the zone itself.
    if (!(e.relatedTarget instanceof Node && zone.contains(e.relatedTarget))) zone.classList.remove('over');
  });
  zone.addEventListener('drop', (e: DragEvent) => {
    e.preventDefault();
    zone.classList.remove('over');
    const file = e.dataTransfer?.files?.[0];
    if (file) onFile(file);
  });
}

// A file dropped beside a zone would make the browser open it and throw the
// whole session away.
function guardStrayDrops(): void {
  const outside = (e: DragEvent): boolean =>
    hasFiles(e) && !(e.target instanceof Element && e.target.closest('.drop'));
  window.addEventListener('dragover', (e) => {
    if (!outside(e)) return;
    e.preventDefault();
    if (e.dataTransfer) e.dataTransfer.dropEffect = 'none';
  });
  window.addEventListener('drop', (e) => {
    if (outside(e)) e.preventDefault();
  });
}

/** The file field's change: hand on the file and empty the field so the same file can be chosen again. */
function fileField(id: string, onFile: (file: File) => void): void {
  on(id, 'change', (e) => {
    const input = e.target as HTMLInputElement;
    const file = input.files?.[0];
    input.value = '';
    if (file) onFile(file);
  });
}

export async function chooseVoiceover(file: File): Promise<void> {
  const load = hooks.loadAudio;
  if (!load) return;
  try {
    await load(file);
  } catch (e) {
    setStatus('audioInfo', 'Could not load the voiceover: ' + message(e), 'bad');
  }
}

function choosePresenter(file: File): void {
  void hooks.loadPresenter?.(file);
}

export async function transcribeClick(): Promise<void> {
  const run = hooks.transcribeAndAlign;
  if (!run || S.busy || S.rendering) return;
  S.busy = true;
  try {
    await run();
    // Refreshed first: the refresh rewrites the same line.
    hooks.updatePoolStatus?.();
    if (S.pool.length > 0) setStatus('poolStatus', 'Scenes rebuilt and footage re-assigned.', 'ok');
    else setStatus('poolStatus', 'Scenes are ready. Now press “Make AI footage for all scenes” in step 5.');
  } catch (e) {
    setStatus('alignStatus', 'Transcription stopped: ' + message(e), 'bad');
  } finally {
    S.busy = false;
  }
}

export function reanalyzeClick(): void {
  if (!S.env) {
    setStatus('vadStats', 'Load a voiceover first.', 'warn');
    return;
  }
  hooks.analyze?.();
  if (S.transcript?.length) hooks.safeAlign?.(false);
}

function refreshScenes(): void {
  hooks.renderShotList?.();
  hooks.updatePoolStatus?.();
  redraw();
}

export const LOOK_IDS = [
  'ovSize', 'ovPos', 'ovX', 'dimPct', 'kenburns', 'crossfade', 'grade', 'noiseType', 'noiseAmt', 'retro',
  'vignette', 'presSide', 'presWidth', 'presBase', 'presGap', 'presTrim', 'presShow', 'presSoften',
  'presShadow', 'presPush',
] as const;

function setValue(id: string, v: string): void {
  const el = $<Valued>(id);
  if (el) el.value = v;
}

export function wireWorkspace(): void {
  dropZone($('audioDrop'), (f) => void chooseVoiceover(f));
  fileField('audioInput', (f) => void chooseVoiceover(f));
  dropZone($('presDrop'), choosePresenter);
  fileField('presInput', choosePresenter);
  guardStrayDrops();

  on('reanalyze', 'click', reanalyzeClick);
  on('alignBtn', 'click', () => void transcribeClick());
  on('maxChars', 'change', () => {
    if (S.transcript?.length) hooks.safeAlign?.(false);
  });

  on('niche', 'change', () => hooks.applyNiche?.(val('niche', ''), false));
  on('imgStyle', 'change', () => hooks.imgStyleChanged?.());
  on('theme', 'input', () => lsSet('kavelin.theme', val('theme', '')));

  on('aiMotion', 'change', () => {
    const wants = hooks.wantsMotion;
    const queue = hooks.queueDepth;
    if (wants && queue) for (const item of S.pool) if (wants(item)) queue(item);
    hooks.renderPoolGrid?.();
    redraw();
  });
  on('motionAmt', 'change', redraw);
  on('atmos', 'change', redraw);

  on('template', 'change', () => {
    hooks.syncTemplateControls?.();
    clearAndRedraw();
  });
  on('ovFill', 'input', () => {
    S.colorOverride.fill = true;
    redraw();
  });
  on('ovActive', 'input', () => {
    S.colorOverride.active = true;
    redraw();
  });
  on('resetTpl', 'click', () => {
    for (const id of ['ovSize', 'ovPos', 'ovX']) setValue(id, '0');
    hooks.syncTemplateControls?.();
    clearAndRedraw();
  });
  for (const id of LOOK_IDS) {
    on(id, 'input', clearAndRedraw);
    on(id, 'change', clearAndRedraw);
  }

  on('aspect', 'change', () => {
    hooks.applyFrameSize?.();
    // Stock answers depend on the frame's orientation.
    S.searchCache.clear();
    redraw();
  });
  on('sceneLen', 'change', () => {
    if (S.captions.length === 0) return;
    hooks.buildScenes?.();
    if (S.pool.length > 0) hooks.assignScenes?.();
    refreshScenes();
  });
  on('uniqueClips', 'change', () => {
    if (S.scenes.length === 0 || S.pool.length === 0) return;
    hooks.assignScenes?.();
    refreshScenes();
  });

  for (const id of ['exportSrt', 'exportSrt2']) on(id, 'click', () => hooks.exportSrt?.());
  for (const id of ['exportJson', 'exportJson2']) on(id, 'click', () => hooks.exportJson?.());

  let waveQueued = false;
  window.addEventListener('resize', () => {
    if (waveQueued) return;
    waveQueued = true;
    requestAnimationFrame(() => {
      waveQueued = false;
      hooks.drawWave?.();
    });
  });
  on('audioEl', 'ended', () => hooks.stopPreview?.());

  on('makeMode', 'change', () => lsSet('kavelin.makeMode', val('makeMode', 'fast')));
  on('outRes', 'change', () => {
    lsSet('kavelin.outRes', val('outRes', '1080'));
    hooks.applyFrameSize?.();
    redraw();
  });

  // Buttons of parts that are not loaded stay out of sight.
  const gallery = hooks.openGallery;
  for (const b of document.querySelectorAll<HTMLElement>('[data-gal]')) {
    if (!gallery) b.hidden = true;
    else b.addEventListener('click', () => gallery(b.dataset.gal || ''));
  }
  const studio = $('edOpenBtn');
  if (studio) {
    studio.hidden = !hooks.edOpen;
    on(studio, 'click', () => hooks.edOpen?.());
  }
}
