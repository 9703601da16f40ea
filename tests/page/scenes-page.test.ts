// @vitest-environment happy-dom
import { afterEach, beforeEach, describe, expect, test } from 'vitest';
import { hooks, type Hooks } from '../../page/frame/hooks';
import { S, createState, type Caption } from '../../page/frame/state';
import { assignScenes, buildScenes, footageSrc, sceneWant, uniqueMode } from '../../page/scenes/page';

const PAGE = `
  <input id="sceneLen" value="6">
  <select id="footageSrc"><option value="ai">AI</option><option value="stock">Stock</option></select>
  <input id="uniqueClips" type="checkbox" checked>`;

const calls: string[] = [];
const note = (name: string) => () => void calls.push(name);
const setVal = (id: string, v: string) => ((document.getElementById(id) as HTMLInputElement).value = v);

function clearHooks() {
  for (const k of Object.keys(hooks) as (keyof Hooks)[]) delete hooks[k];
}

// Ten one-second sentences.
const CAPS: Caption[] = Array.from({ length: 10 }, (_, i) => ({
  text: `Line ${i}.`,
  words: [],
  start: i,
  end: i + 0.9,
  showEnd: i + 1,
}));

beforeEach(() => {
  document.body.innerHTML = PAGE;
  Object.assign(S, createState());
  calls.length = 0;
  clearHooks();
  Object.assign(hooks, {
    drawWave: note('drawWave'),
  });
});

afterEach(clearHooks);

describe('scene controls', () => {
  test.each([
    ['6', [0, 4]],
    ['0', [0, 1, 2, 3, 4, 5, 6, 7, 8, 9]],
    ['x', [0, 4]],
    ['900', [0]],
  ])('scene length typed %j cuts at %j', (typed, starts) => {
    S.captions = CAPS;
    S.duration = 10;
    setVal('sceneLen', typed);
    expect(buildScenes().map((s) => s.start)).toEqual(starts);
    expect(S.scenes.length).toBe(starts.length);
    expect(calls).toEqual(['drawWave']);
  });

  test('footage source, wanted kind and unique mode follow the controls', () => {
    expect([footageSrc(), sceneWant(), uniqueMode()]).toEqual(['ai', 'ai', true]);
    setVal('footageSrc', 'stock');
    (document.getElementById('uniqueClips') as HTMLInputElement).checked = false;
    expect([footageSrc(), sceneWant(), uniqueMode()]).toEqual(['stock', 'stock', false]);
    document.body.innerHTML = '';
    expect([footageSrc(), sceneWant(), uniqueMode()]).toEqual(['ai', 'ai', true]);
  });

  test('assignScenes reads unique mode: off lets a picture back after three scenes', () => {
    S.duration = 30;
    setVal('sceneLen', '6');
    buildScenes();
    S.pool = [1, 2, 3, 4].map((id) => ({ id, source: 'pollinations' }));
    assignScenes();
    expect(S.scenes.map((s) => s.itemId)).toEqual([1, 2, 3, 4, 1]);
    (document.getElementById('uniqueClips') as HTMLInputElement).checked = false;
    assignScenes();
    expect(S.scenes.map((s) => [s.itemId, s.repeat])).toEqual([
      [1, false],
      [2, false],
      [3, false],
      [4, false],
      [1, true],
    ]);
  });
});
