import { describe, expect, test } from 'vitest';
import type { Caption, PoolItem, Scene } from '../../page/frame/state';
import {
  assignPool,
  cutScenes,
  hash01,
  poolItem,
  sceneAt,
  sceneOffset,
} from '../../page/scenes/scenes';
import { FALLBACKS, LEXICON, STOP, deriveTerm } from '../../page/scenes/terms';

function cap(start: number, showEnd: number, text: string): Caption {
  return { text, start, end: showEnd, showEnd, words: [] };
}

// Captions back to back: each [showEnd, text], starting where the last ended.
function chain(list: [number, string][], first = 0.3): Caption[] {
  let t = first;
  return list.map(([end, text]) => {
    const c = cap(t, end, text);
    t = end;
    return c;
  });
}

const starts = (scenes: Scene[]) => scenes.map((s) => +s.start.toFixed(6));

describe('cutting scenes', () => {
  // With L = 6 in a punctuated voiceover the first caption closes its scene
  // or not, depending on how it ends and how long the scene has run.
  test.each([
    ['sentence end at 3.6 s closes', 3.6, 'It was over.', true],
    ['sentence end at 3.5 s does not', 3.5, 'It was over.', false],
    ['sentence end inside closers closes', 3.6, '(He said \u201Cno.\u201D)', true],
    ['comma at 6.3 s closes', 6.3, 'and then,', true],
    ['comma at 6.2 s does not', 6.2, 'and then,', false],
    ['dash at 6.3 s closes', 6.3, 'and then \u2014', true],
    ['plain words at 9.6 s close', 9.6, 'and then', true],
    ['plain words at 9.5 s do not', 9.5, 'and then', false],
  ])('%s', (_n, end, text, closes) => {
    const caps = chain([
      [end, text],
      [end + 0.2, 'Yes.'],
      [end + 0.4, 'No.'],
    ]);
    const scenes = cutScenes(caps, 60, 6);
    expect(scenes[0].text).toBe(closes ? text : `${text} Yes.`);
  });

  test.each([
    ['one sentence mark', ['a b', 'c d.', 'e f', 'g h', 'i j', 'k l', 'm n', 'o p']],
    ['two marks among thirty captions (under 8 %)', Array.from({ length: 30 }, (_, i) => (i === 3 || i === 20 ? 'x y.' : 'x y'))],
  ])('%s: cut by length alone, at the first caption ending at or after L', (_n, texts) => {
    const caps = chain(texts.map((t, i) => [(i + 1) * 1.5, t] as [number, string]));
    const scenes = cutScenes(caps, texts.length * 1.5 + 0.5, 6);
    // Captions end at 1.5, 3, 4.5, 6 …: the first scene closes with the fourth.
    expect(scenes[0].text.split(' ').length).toBe(8);
    expect(scenes[1].start).toBe(6);
  });

  test.each([
    ['a 2 s rest joins the scene before', 2, [0]],
    ['a 2.4 s rest stays a scene', 2.4, [0, 4]],
  ])('%s', (_n, rest, want) => {
    const caps = chain([
      [2, 'One.'],
      [4, 'Two.'],
      [4 + rest - 0.2, 'three'],
    ]);
    const scenes = cutScenes(caps, 4 + rest, 6);
    expect(starts(scenes)).toEqual(want);
    expect(scenes[scenes.length - 1].end).toBe(4 + rest);
  });

  test('a lone open scene stays; without a voiceover length the last showEnd decides', () => {
    expect(cutScenes(chain([[1, 'Hi.']]), 0, 6).map((s) => [s.start, s.end])).toEqual([[0, 0.5]]);
    const caps = chain([
      [4, 'One.'],
      [5, 'Two.'],
      [6.2, 'three'],
    ]);
    // The rest after the scene closing at 4 runs to 6.2: 2.2 s, under 2.4.
    expect(starts(cutScenes(caps, 0, 6))).toEqual([0]);
  });

  test('scene records: first at 0, later at their first caption, ends tile, fields reset', () => {
    const caps = chain([
      [4, 'The money was gone.'],
      [8, 'Nobody knew where.'],
      [9, 'The end.'],
    ], 0.7);
    const scenes = cutScenes(caps, 12, 3);
    expect(scenes.map((s) => [s.i, s.start, s.end, s.text])).toEqual([
      [0, 0, 4, 'The money was gone.'],
      [1, 4, 8, 'Nobody knew where.'],
      [2, 8, 12, 'The end.'],
    ]);
    expect(scenes[0]).toMatchObject({
      term: 'money counting hands close up',
      itemId: null,
      locked: false,
      repeat: false,
      visual: null,
      tr: null,
      grade: null,
    });
  });

  test.each([
    [20, 6, [0, 6, 12, 18], 20],
    [18.005, 6, [0, 6, 12], 18.005],
    [0.3, 6, [0], 0.5],
    [0, 6, [], 0],
  ])('no captions, %f s voiceover, L %f: scenes at %j', (duration, len, want, lastEnd) => {
    const scenes = cutScenes([], duration, len);
    expect(starts(scenes)).toEqual(want);
    if (scenes.length) {
      expect(scenes[scenes.length - 1].end).toBe(lastEnd);
      expect(scenes.every((s, i) => s.text === '' && s.term === FALLBACKS[i])).toBe(true);
    }
  });
});

describe('search terms', () => {
  test.each([
    ['The money and the cash were lost', 'money counting hands close up'],
    ['Loneliness and fear', 'man sitting alone dark room'],
    ['Fear and loneliness', 'dark corridor flickering light'],
    ['Gardening tomatoes gardening', 'gardening tomatoes'],
    ['A shadowy figure', 'city at night rain'],
    ["The king's crown", 'golden crown'],
    ['The wealthiest families', 'money counting hands close up'],
    // "actually" and "actor" reach no row: row words must be longer than 4.
    ['Actually the actor', 'actually actor'],
    // Equal scores keep the order of first appearance.
    ['Banana cherry apple', 'banana cherry'],
    ['Cherry banana apple', 'cherry banana'],
    ["Don't you think they're wonderful", 'wonderful'],
    ['\u00C9l\u00E9gance fran\u00E7aise', 'fran\u00E7aise \u00E9l\u00E9gance'],
  ])('%j gives %j', (text, term) => {
    expect(deriveTerm(text, 0)).toBe(term);
  });

  test.each([
    ['', 0, FALLBACKS[0]],
    ['the and of it', 5, FALLBACKS[5]],
    ['...', 13, FALLBACKS[1]],
    ['', -1, FALLBACKS[11]],
  ])('%j with index %i falls back', (text, idx, term) => {
    expect(deriveTerm(text, idx)).toBe(term);
  });

  test('tables hold what the lists name', () => {
    expect(STOP.size).toBe(224);
    expect(['because', 'just', 'without', 'i', 'theyre'].every((w) => STOP.has(w))).toBe(true);
    expect(LEXICON.length).toBe(42);
    expect(LEXICON[0][1]).toBe('theater mask dark table');
    expect(LEXICON[41]).toEqual([['decision', 'choice', 'choose', 'choices', 'crossroads'], 'crossroads aerial']);
    expect(FALLBACKS.length).toBe(12);
  });
});

function scenes(n: number, term = 'sea'): Scene[] {
  return Array.from({ length: n }, (_, i) => ({
    i,
    start: i * 6,
    end: i * 6 + 6,
    text: '',
    term,
    itemId: null,
    locked: false,
    repeat: false,
    visual: null,
    vary: 0,
    tr: null,
    grade: null,
  }));
}
const pics = (n: number, extra: Partial<PoolItem> = {}): PoolItem[] =>
  Array.from({ length: n }, (_, k) => ({ id: k + 1, source: 'pollinations', term: 'sea', ...extra }));

describe('assigning footage', () => {
  test.each([
    [3, true, [1, 2, 3, 1, 2, 3]],
    [3, false, [1, 2, 3, 1, 2, 3]],
    [5, false, [1, 2, 3, 4, 5, 1]],
    [5, true, [1, 2, 3, 4, 5, 1]],
  ])('%i pictures, unique %s: %j', (n, unique, ids) => {
    const sc = scenes(6);
    assignPool(sc, pics(n), unique, 'ai');
    expect(sc.map((s) => s.itemId)).toEqual(ids);
    expect(sc.map((s) => s.repeat)).toEqual(ids.map((id, i) => ids.indexOf(id) < i));
  });

  test('a locked item counts as used at its scene', () => {
    const pool = pics(5);
    const locked = scenes(8);
    locked[0] = { ...locked[0], itemId: 5, locked: true };
    assignPool(locked, pool, false, 'ai');
    // Fresh items go first; item 5 comes back at scene 5 as the one used
    // longest ago among those allowed.
    expect(locked.map((s) => s.itemId)).toEqual([5, 1, 2, 3, 4, 5, 1, 2]);
    expect(locked[0].repeat).toBe(false);
    expect(locked[5].repeat).toBe(true);
  });

  test('locked scenes keep their item; a locked scene whose item is gone is unlocked and refilled', () => {
    const sc = scenes(4);
    sc[1] = { ...sc[1], itemId: 2, locked: true };
    sc[2] = { ...sc[2], itemId: 99, locked: true };
    assignPool(sc, pics(3), true, 'ai');
    expect(sc.map((s) => [s.itemId, s.locked])).toEqual([
      [1, false],
      [2, true],
      [3, false],
      [1, false],
    ]);
  });

  test('fitting kind and matching term come first, own files always fit', () => {
    const pool: PoolItem[] = [
      { id: 1, source: 'pollinations', term: 'sea' },
      { id: 2, source: 'pexels', term: 'desert' },
      { id: 3, source: 'local', term: 'sea' },
      { id: 4, source: 'pexels', term: 'sea' },
    ];
    const sc = scenes(4);
    assignPool(sc, pool, true, 'stock');
    expect(sc.map((s) => s.itemId)).toEqual([3, 4, 2, 1]);
    const ai = scenes(2, 'desert');
    assignPool(ai, pool, true, 'ai');
    expect(ai.map((s) => s.itemId)).toEqual([1, 3]);
  });

  test('an empty pool leaves scenes without footage and clears old repeat marks', () => {
    const sc = scenes(2);
    sc[0].repeat = true;
    assignPool(sc, [], true, 'ai');
    expect(sc.map((s) => [s.itemId, s.repeat])).toEqual([
      [null, false],
      [null, false],
    ]);
  });
});

describe('lookups and clip start', () => {
  const sc = scenes(3);
  test.each([
    [-0.1, -1],
    [0, 0],
    [5.99, 0],
    [6, 1],
    [17, 2],
    [500, 2],
  ])('sceneAt(%f) = %i', (t, i) => {
    expect(sceneAt(t, sc)).toBe(i);
  });

  test('sceneAt without scenes and poolItem by id', () => {
    expect(sceneAt(1, [])).toBe(-1);
    const pool = pics(2);
    expect(poolItem(2, pool)).toBe(pool[1]);
    expect(poolItem(7, pool)).toBeNull();
    expect(poolItem(null, pool)).toBeNull();
  });

  test.each([
    ['a 5 s clip for a 6 s scene plays from the preroll', 5, 0, 0.8],
    ['a clip too short for a preroll plays from 0', 0.9, 0, 0],
    ['unknown length plays from 0', undefined, 0, 0],
  ])('%s', (_n, duration, i, at) => {
    expect(sceneOffset(scenes(3)[i], { id: 1, duration })).toBe(at);
  });

  test('a 20 s clip starts somewhere in 0.8 … 13.2 s, stable per scene and different between scenes', () => {
    const item = { id: 1, duration: 20 };
    const offs = scenes(12).map((s) => sceneOffset(s, item));
    for (const o of offs) expect(o).toBeGreaterThanOrEqual(0.8), expect(o).toBeLessThanOrEqual(13.2);
    expect(new Set(offs.map((o) => o.toFixed(3))).size).toBeGreaterThan(8);
    expect(scenes(12).map((s) => sceneOffset(s, item))).toEqual(offs);
  });

  test('hash01 stays in 0 … 1 and spreads', () => {
    const xs = Array.from({ length: 2000 }, (_, i) => hash01(i - 1000));
    expect(xs.every((x) => x >= 0 && x < 1)).toBe(true);
    const mean = xs.reduce((a, b) => a + b, 0) / xs.length;
    expect(mean).toBeGreaterThan(0.45);
    expect(mean).toBeLessThan(0.55);
  });
});
