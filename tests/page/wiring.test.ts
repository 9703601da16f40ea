// @vitest-environment happy-dom
import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import type { Hooks } from '../../page/frame/hooks';

type Frame = {
  hooks: Partial<Hooks>;
  S: typeof import('../../page/frame/state').S;
  wire: typeof import('../../page/frame/wiring');
  reports: [string, string, string][];
};

// Node's types are not part of the build; the one call used is typed here.
const fs: { readFileSync(p: string, enc: 'utf8'): string } = await import(/* @vite-ignore */ 'node:' + 'fs');
const here = (import.meta as unknown as { dirname: string }).dirname;
const TEMPLATE = fs.readFileSync(here + '/../../page/frame/index.html', 'utf8');
const BODY = TEMPLATE.slice(TEMPLATE.indexOf('<body>') + 6, TEMPLATE.indexOf('</body>'));

let F: Frame;

async function load(register: Partial<Hooks> = {}): Promise<Frame> {
  vi.resetModules();
  const { hooks, registerHooks } = await import('../../page/frame/hooks');
  const { S } = await import('../../page/frame/state');
  const { setProblemReporter } = await import('../../page/frame/report');
  const wire = await import('../../page/frame/wiring');
  const reports: [string, string, string][] = [];
  setProblemReporter((k, t, d) => void reports.push([k, t, d]));
  registerHooks(register);
  document.body.innerHTML = BODY;
  wire.wireWorkspace();
  return { hooks, S, wire, reports };
}

const el = <T extends HTMLElement = HTMLInputElement>(id: string) => document.getElementById(id) as T;
const fire = (id: string, type: string) => el(id).dispatchEvent(new Event(type, { bubbles: true }));
const statusOf = (id: string) => [el(id).textContent, [...el(id).classList].filter((c) => c !== 'status')];

function dragEvent(type: string, files: File[]): Event {
  const ev = new Event(type, { bubbles: true, cancelable: true });
  Object.defineProperty(ev, 'dataTransfer', { value: { types: ['Files'], files, dropEffect: 'none' } });
  return ev;
}

function fileChange(id: string, file: File): void {
  const input = el(id);
  Object.defineProperty(input, 'files', { value: [file], configurable: true });
  fire(id, 'change');
}

const mp3 = (name = 'voice.mp3') => new File(['ID3'], name, { type: 'audio/mpeg' });

beforeEach(() => {
  localStorage.clear();
});

afterEach(() => {
  vi.restoreAllMocks();
});

describe('choosing files', () => {
  test('a dropped voiceover marks the zone while over it and loads only the first file', async () => {
    const loadAudio = vi.fn(async () => {});
    F = await load({ loadAudio });
    const zone = el('audioDrop');
    const a = mp3('a.mp3');
    zone.dispatchEvent(dragEvent('dragenter', [a]));
    expect(zone.classList.contains('over')).toBe(true);
    zone.dispatchEvent(dragEvent('dragleave', [a]));
    expect(zone.classList.contains('over')).toBe(false);
    zone.dispatchEvent(dragEvent('dragover', [a]));
    const drop = dragEvent('drop', [a, mp3('b.mp3')]);
    zone.dispatchEvent(drop);
    expect(drop.defaultPrevented).toBe(true);
    expect(zone.classList.contains('over')).toBe(false);
    expect(loadAudio.mock.calls).toEqual([[a]]);
  });

  test('the file field hands on its file and empties itself, so the same file loads again', async () => {
    const loadAudio = vi.fn(async () => {});
    F = await load({ loadAudio });
    const setValue = vi.spyOn(el('audioInput'), 'value', 'set');
    const f = mp3();
    fileChange('audioInput', f);
    fileChange('audioInput', f);
    expect(loadAudio.mock.calls).toEqual([[f], [f]]);
    expect(setValue).toHaveBeenCalledWith('');
  });

  test('a failing load says so in the voiceover step', async () => {
    F = await load({ loadAudio: async () => Promise.reject(new Error('bad header')) });
    fileChange('audioInput', mp3());
    await vi.waitFor(() => expect(statusOf('audioInfo')).toEqual(['Could not load the voiceover: bad header', ['bad']]));
    expect(F.reports[0].slice(0, 2)).toEqual(['step-failed', 'Could not load the voiceover: bad header']);
  });

  test('a picture dropped on the presenter zone goes to the presenter', async () => {
    const loadPresenter = vi.fn(async () => {});
    F = await load({ loadPresenter });
    const png = new File(['x'], 'me.png', { type: 'image/png' });
    el('presDrop').dispatchEvent(dragEvent('drop', [png]));
    fileChange('presInput', png);
    expect(loadPresenter.mock.calls).toEqual([[png], [png]]);
  });

  test('without their owners the zones and fields do nothing and throw nothing', async () => {
    F = await load();
    expect(() => {
      el('audioDrop').dispatchEvent(dragEvent('drop', [mp3()]));
      fileChange('audioInput', mp3());
      el('presDrop').dispatchEvent(dragEvent('drop', [mp3()]));
    }).not.toThrow();
    expect(el('audioInfo').textContent).toBe('');
  });
});

describe('transcribe button', () => {
  test.each([
    ['no footage', 0, 'Scenes are ready. Now press “Make AI footage for all scenes” in step 5.', []],
    ['footage', 2, 'Scenes rebuilt and footage re-assigned.', ['ok']],
  ])('after a run with %s the footage step says what to do', async (_n, items, text, kind) => {
    const updatePoolStatus = vi.fn(() => F.S && (el('poolStatus').textContent = 'No footage yet.'));
    let busyDuring = false;
    F = await load({
      transcribeAndAlign: async () => {
        busyDuring = F.S.busy;
      },
      updatePoolStatus,
    });
    for (let i = 0; i < items; i++) F.S.pool.push({ id: i + 1 });
    await F.wire.transcribeClick();
    expect(busyDuring).toBe(true);
    expect(F.S.busy).toBe(false);
    expect(updatePoolStatus).toHaveBeenCalled();
    expect(statusOf('poolStatus')).toEqual([text, kind]);
  });

  test('a failure shows in the captions step and clears the busy mark', async () => {
    F = await load({ transcribeAndAlign: async () => Promise.reject(new Error('model download failed')) });
    await F.wire.transcribeClick();
    expect(statusOf('alignStatus')).toEqual(['Transcription stopped: model download failed', ['bad']]);
    expect(F.S.busy).toBe(false);
  });

  test.each([
    ['busy', { busy: true, rendering: false }],
    ['rendering', { busy: false, rendering: true }],
  ])('is ignored while %s', async (_n, state) => {
    const run = vi.fn(async () => {});
    F = await load({ transcribeAndAlign: run });
    Object.assign(F.S, state);
    el<HTMLButtonElement>('alignBtn').click();
    await Promise.resolve();
    expect(run).not.toHaveBeenCalled();
    expect([F.S.busy, F.S.rendering]).toEqual([state.busy, state.rendering]);
  });
});

describe('re-analyze', () => {
  test('without a voiceover it asks for one', async () => {
    const analyze = vi.fn();
    F = await load({ analyze });
    el<HTMLButtonElement>('reanalyze').click();
    expect(statusOf('vadStats')).toEqual(['Load a voiceover first.', ['warn']]);
    expect(analyze).not.toHaveBeenCalled();
  });

  test.each([
    ['without a transcript', null, [[]], []],
    ['with a transcript', [{ start: 0, end: 1, text: 'hi' }], [[]], [[false]]],
  ])('%s it analyses again and re-makes captions only when there are some', async (_n, transcript, analyzeCalls, alignCalls) => {
    const analyze = vi.fn();
    const safeAlign = vi.fn();
    F = await load({ analyze, safeAlign });
    F.S.env = new Float32Array(10);
    F.S.transcript = transcript;
    el<HTMLButtonElement>('reanalyze').click();
    expect(analyze.mock.calls).toEqual(analyzeCalls);
    expect(safeAlign.mock.calls).toEqual(alignCalls);
  });
});

describe('controls that change the picture', () => {
  const calls: string[] = [];
  const spyHooks = (): Partial<Hooks> => {
    const names = [
      'redrawPreview', 'applyFrameSize', 'buildScenes', 'assignScenes', 'renderShotList', 'updatePoolStatus',
      'syncTemplateControls', 'renderPoolGrid', 'safeAlign', 'exportSrt', 'exportJson', 'stopPreview', 'imgStyleChanged',
    ] as const;
    return Object.fromEntries(names.map((n) => [n, () => void calls.push(n)]));
  };

  beforeEach(async () => {
    calls.length = 0;
    F = await load(spyHooks());
    F.S.layoutCache.set('k', 1);
    F.S.searchCache.set('stk:landscape:sea', []);
  });

  test.each([
    ['ovSize', 'input', ['redrawPreview']],
    ['presWidth', 'change', ['redrawPreview']],
    ['kenburns', 'change', ['redrawPreview']],
    ['template', 'change', ['syncTemplateControls', 'redrawPreview']],
    ['atmos', 'change', ['redrawPreview']],
    ['motionAmt', 'change', ['redrawPreview']],
    ['aspect', 'change', ['applyFrameSize', 'redrawPreview']],
    ['outRes', 'change', ['applyFrameSize', 'redrawPreview']],
    ['imgStyle', 'change', ['imgStyleChanged']],
    ['audioEl', 'ended', ['stopPreview']],
    ['exportSrt2', 'click', ['exportSrt']],
    ['exportJson', 'click', ['exportJson']],
  ])('%s %s calls %j', (id, type, expected) => {
    fire(id, type);
    expect(calls).toEqual(expected);
  });

  test.each([
    ['ovX', 'input', 0, 1],
    ['template', 'change', 0, 1],
    ['aspect', 'change', 1, 0],
    ['atmos', 'change', 1, 1],
  ])('%s %s leaves %i caption layouts and %i stock answers', (id, type, layouts, stock) => {
    fire(id, type);
    expect([F.S.layoutCache.size, F.S.searchCache.size]).toEqual([layouts, stock]);
  });

  test('reset to template zeroes size, position and shift', () => {
    for (const id of ['ovSize', 'ovPos', 'ovX']) el(id).value = '12';
    el<HTMLButtonElement>('resetTpl').click();
    expect(['ovSize', 'ovPos', 'ovX'].map((id) => el(id).value)).toEqual(['0', '0', '0']);
    expect(calls).toEqual(['syncTemplateControls', 'redrawPreview']);
    expect(F.S.layoutCache.size).toBe(0);
  });

  test('own caption colours are marked as chosen', () => {
    fire('ovActive', 'input');
    expect(F.S.colorOverride).toEqual({ fill: false, active: true });
    fire('ovFill', 'input');
    expect(F.S.colorOverride).toEqual({ fill: true, active: true });
  });

  test.each([
    ['sceneLen', 0, 0, 0, []],
    ['sceneLen', 3, 0, 0, ['buildScenes', 'renderShotList', 'updatePoolStatus', 'redrawPreview']],
    ['sceneLen', 3, 0, 2, ['buildScenes', 'assignScenes', 'renderShotList', 'updatePoolStatus', 'redrawPreview']],
    ['uniqueClips', 3, 3, 0, []],
    ['uniqueClips', 3, 0, 2, []],
    ['uniqueClips', 3, 3, 2, ['assignScenes', 'renderShotList', 'updatePoolStatus', 'redrawPreview']],
  ])('%s with %i captions, %i scenes and %i pool items calls %j', (id, caps, scenes, items, expected) => {
    F.S.captions = Array.from({ length: caps }, () => ({ text: '', words: [], start: 0, end: 1, showEnd: 1 }));
    F.S.scenes = Array.from({ length: scenes }, (_, i) => ({ i, start: 0, end: 1, text: '', term: '', itemId: null, locked: false }));
    F.S.pool = Array.from({ length: items }, (_, i) => ({ id: i + 1 }));
    fire(id, 'change');
    expect(calls).toEqual(expected);
  });

  test('max characters re-makes the captions only when a transcript exists', () => {
    fire('maxChars', 'change');
    expect(calls).toEqual([]);
    F.S.transcript = [{ start: 0, end: 1, text: 'hi' }];
    fire('maxChars', 'change');
    expect(calls).toEqual(['safeAlign']);
  });
});

describe('stored choices', () => {
  test.each([
    ['theme', 'input', 'warm watercolor', 'kavelin.theme'],
    ['makeMode', 'change', 'record', 'kavelin.makeMode'],
    ['outRes', 'change', '720', 'kavelin.outRes'],
  ])('%s is stored on %s', async (id, type, v, key) => {
    F = await load();
    el(id).value = v;
    fire(id, type);
    expect(localStorage.getItem(key)).toBe(v);
  });
});

describe('buttons of parts that are not loaded', () => {
  test('gallery and studio buttons stay hidden without their owners', async () => {
    F = await load();
    const gal = [...document.querySelectorAll<HTMLElement>('[data-gal]')];
    expect(gal.map((b) => b.dataset.gal)).toEqual(['niche', 'grade', 'retro', 'atmos', 'noiseType', 'template', 'imgStyle']);
    expect(gal.every((b) => b.hidden)).toBe(true);
    expect(el('edOpenBtn').hidden).toBe(true);
  });

  test('with their owners they show and open the right thing', async () => {
    const openGallery = vi.fn();
    const edOpen = vi.fn();
    F = await load({ openGallery, edOpen });
    const retro = document.querySelector<HTMLElement>('[data-gal="retro"]')!;
    expect(retro.hidden).toBe(false);
    retro.click();
    el<HTMLButtonElement>('edOpenBtn').click();
    expect(openGallery.mock.calls).toEqual([['retro']]);
    expect(edOpen).toHaveBeenCalledTimes(1);
  });

  test('every other button of the page can be pressed without an error', async () => {
    F = await load();
    const warn = vi.spyOn(console, 'warn');
    for (const b of document.querySelectorAll<HTMLButtonElement>('.steps button')) expect(() => b.click()).not.toThrow();
    expect(warn).not.toHaveBeenCalled();
  });
});
