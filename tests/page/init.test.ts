// @vitest-environment happy-dom
import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { hooks, registerHooks, type Hooks } from '../../page/frame/hooks';
import { init } from '../../page/frame/init';

const PAGE = `
  <span id="verStamp">version —</span>
  <input id="theme" value="cinematic dark moody">
  <select id="niche"><option value="">— Choose your niche —</option></select>
  <select id="makeMode"><option value="fast" selected>fast</option><option value="record">record</option></select>
  <select id="outRes"><option value="1080" selected>1080</option><option value="720">720</option></select>`;

const value = (id: string) => (document.getElementById(id) as HTMLInputElement).value;

const realStorage = Object.getOwnPropertyDescriptor(globalThis, 'localStorage')!;

function clearHooks(): void {
  for (const k of Object.keys(hooks) as (keyof Hooks)[]) delete hooks[k];
}

beforeEach(() => {
  document.body.innerHTML = PAGE;
  localStorage.clear();
  clearHooks();
});

afterEach(() => {
  clearHooks();
  vi.restoreAllMocks();
  Object.defineProperty(globalThis, 'localStorage', realStorage);
});

describe('init', () => {
  test('shows the version and sets the title', () => {
    init();
    expect(document.getElementById('verStamp')!.textContent).toBe('v8.0 \u00b7 build 2026-10-04');
    expect(document.title).toBe('Kavelin v8.0');
  });

  test('runs without any subsystem registered, quietly', () => {
    const log = vi.spyOn(console, 'log');
    const warn = vi.spyOn(console, 'warn');
    const error = vi.spyOn(console, 'error');
    expect(() => init()).not.toThrow();
    expect([log, warn, error].map((s) => s.mock.calls.length)).toEqual([0, 0, 0]);
  });

  test('restores stored choices', () => {
    localStorage.setItem('kavelin.theme', 'bright whiteboard');
    localStorage.setItem('kavelin.makeMode', 'record');
    localStorage.setItem('kavelin.outRes', '720');
    init();
    expect([value('theme'), value('makeMode'), value('outRes')]).toEqual(['bright whiteboard', 'record', '720']);
  });

  test('stored empty theme is restored as empty', () => {
    localStorage.setItem('kavelin.theme', '');
    init();
    expect(value('theme')).toBe('');
  });

  test.each([
    ['unknown values', 'slow', '4k'],
    ['wrong letter case', 'Record', ' 720'],
  ])('ignores %s for make mode and size', (_name, mode, res) => {
    localStorage.setItem('kavelin.makeMode', mode);
    localStorage.setItem('kavelin.outRes', res);
    init();
    expect([value('makeMode'), value('outRes')]).toEqual(['fast', '1080']);
  });

  test('starts with storage disabled, keeping the defaults', () => {
    Object.defineProperty(globalThis, 'localStorage', {
      configurable: true,
      get() {
        throw new DOMException('Access is denied for this document.', 'SecurityError');
      },
    });
    expect(() => init()).not.toThrow();
    expect([value('theme'), value('makeMode'), value('outRes')]).toEqual(['cinematic dark moody', 'fast', '1080']);
  });

  test('calls the registered steps in start-up order', async () => {
    const calls: string[] = [];
    const step = (name: string) => () => void calls.push(name);
    let fontsReady!: () => void;
    registerHooks({
      edInit: step('edInit'),
      detectMode: () => (calls.push('detectMode'), new Promise(() => {})),
      ensureFonts: () => (calls.push('ensureFonts'), new Promise<void>((r) => (fontsReady = r))),
      redrawPreview: step('redrawPreview'),
      updatePoolStatus: step('updatePoolStatus'),
      drawWave: step('drawWave'),
      applyFrameSize: step('applyFrameSize'),
      drawThumbnail: step('drawThumbnail'),
      initVolumes: step('initVolumes'),
      initColour: step('initColour'),
      initAiKeys: step('initAiKeys'),
      applyNiche: (id, quiet) => void calls.push(`applyNiche(${id},${quiet})`),
      nicheOptions: () => (calls.push('nicheOptions'), []),
      initImgStyles: step('initImgStyles'),
      initTemplates: step('initTemplates'),
    });
    init();
    expect(calls).toEqual([
      'initTemplates', 'initImgStyles', 'nicheOptions', 'applyNiche(,true)',
      'initAiKeys', 'initColour', 'initVolumes',
      'drawThumbnail', 'applyFrameSize', 'drawWave', 'updatePoolStatus', 'redrawPreview',
      'ensureFonts', 'detectMode', 'edInit',
    ]);
    fontsReady();
    await Promise.resolve();
    await Promise.resolve();
    expect(calls.at(-1)).toBe('redrawPreview');
    expect(calls.filter((c) => c === 'redrawPreview')).toHaveLength(2);
  });

  test('a failing studio start is logged and does not stop the page', () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    registerHooks({
      edInit: () => {
        throw new Error('no stage');
      },
    });
    expect(() => init()).not.toThrow();
    expect(error).toHaveBeenCalledWith(expect.any(String), expect.objectContaining({ message: 'no stage' }));
  });
});

describe('niche list at start-up', () => {
  const NICHES = [
    { id: 'psychology', label: 'Psychology' },
    { id: 'finance', label: 'Finance' },
  ];

  test.each([
    ['a known niche is selected and applied', 'finance', 'finance', 'finance'],
    ['an unknown niche applies the empty one', 'cooking', '', ''],
    ['nothing stored applies the empty one', null, '', ''],
  ])('%s', (_name, stored, selected, applied) => {
    if (stored !== null) localStorage.setItem('kavelin.niche', stored);
    const applyNiche = vi.fn();
    registerHooks({ nicheOptions: () => NICHES, applyNiche });
    init();
    const select = document.getElementById('niche') as HTMLSelectElement;
    expect([...select.options].map((o) => [o.value, o.text])).toEqual([
      ['', '— Choose your niche —'],
      ['psychology', 'Psychology'],
      ['finance', 'Finance'],
    ]);
    expect(select.value).toBe(selected);
    expect(applyNiche.mock.calls).toEqual([[applied, true]]);
  });
});
