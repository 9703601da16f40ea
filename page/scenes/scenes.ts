// Scenes: cutting the captioned voiceover, giving each scene footage from
// the pool, and where in a clip a scene plays. Pure; the control-reading
// wrappers live in page.ts.
import type { Caption, PoolItem, Scene } from '../frame/state';
import { S } from '../frame/state';
import { lastStartingBy } from '../frame/util';
import { PREROLL } from '../frame/version';
import { deriveTerm } from './terms';

// Scenes made here carry every field; optional so that records built
// elsewhere (the studio, tests) need only the shared ones.
declare module '../frame/state' {
  interface Scene {
    repeat?: boolean;
    visual?: string | null;
    vary?: number;
    tr?: string | null;
    grade?: string | null;
  }
  interface PoolItem {
    source?: string;
    term?: string;
    duration?: number;
  }
}

export type FootageKind = 'ai' | 'stock';

export const DEFAULT_SCENE_LEN = 6;
export const REUSE_GAP = 3;

const CLOSERS = `["'\u201D\u2019)\\]]*`;
const SENTENCE_END = new RegExp(`[.!?\u2026\u0964\u061F]${CLOSERS}$`, 'u');
const CLAUSE_END = new RegExp(`[,;:\u2014\u2013-]${CLOSERS}$`, 'u');

// Thresholds like 1.05 × 6 come out a hair above 6.3 in floating point; a
// scene that has run exactly that long must still count.
const EPS = 1e-9;

export const endsSentence = (text: string): boolean => SENTENCE_END.test(text.trim());
export const endsClause = (text: string): boolean => CLAUSE_END.test(text.trim());

function newScene(i: number, start: number, end: number, text: string): Scene {
  return {
    i,
    start,
    end,
    text,
    term: deriveTerm(text, i),
    itemId: null,
    locked: false,
    repeat: false,
    visual: null,
    vary: 0,
    tr: null,
    grade: null,
  };
}

export function cutScenes(caps: readonly Caption[], duration: number, len: number): Scene[] {
  const groups: { start: number; caps: Caption[] }[] = [];
  if (caps.length > 0) {
    let sentences = 0;
    for (const c of caps) if (endsSentence(c.text)) sentences++;
    const punctuated = sentences >= Math.max(2, 0.08 * caps.length);

    let open: { start: number; caps: Caption[] } | null = null;
    for (const c of caps) {
      if (!open) open = { start: groups.length === 0 ? 0 : c.start, caps: [] };
      open.caps.push(c);
      const span = c.showEnd - open.start + EPS;
      const close = punctuated
        ? (span >= 0.6 * len && endsSentence(c.text)) || (span >= 1.05 * len && endsClause(c.text)) || span >= 1.6 * len
        : span >= len;
      if (close) {
        groups.push(open);
        open = null;
      }
    }
    if (open) {
      const until = duration > 0 ? duration : caps[caps.length - 1].showEnd;
      const prev = groups[groups.length - 1];
      if (prev && until - open.start + EPS < 0.4 * len) prev.caps.push(...open.caps);
      else groups.push(open);
    }
  } else if (duration > 0) {
    for (let k = 0; k * len < duration - 0.01; k++) groups.push({ start: k * len, caps: [] });
  }

  return groups.map((g, i) => {
    const next = groups[i + 1];
    const end = next ? next.start : Math.max(duration, g.start + 0.5);
    return newScene(i, g.start, end, g.caps.map((c) => c.text).join(' '));
  });
}

export function kindOf(item: PoolItem): FootageKind {
  return item.source === 'pexels' ? 'stock' : 'ai';
}

// Gives every unlocked scene a pool item, in place. Locked scenes keep
// theirs; repeats are avoided for three scenes, or for good in unique mode.
export function assignPool(scenes: Scene[], pool: readonly PoolItem[], unique: boolean, want: FootageKind): void {
  const uses = new Map<number, number>();
  const last = new Map<number, number>();
  const ids = new Set(pool.map((p) => p.id));
  const use = (id: number, i: number) => {
    uses.set(id, (uses.get(id) ?? 0) + 1);
    last.set(id, i);
  };

  scenes.forEach((sc, i) => {
    sc.repeat = false;
    if (!sc.locked) return;
    if (sc.itemId !== null && ids.has(sc.itemId)) use(sc.itemId, i);
    else sc.locked = false;
  });

  const lastOf = (p: PoolItem) => last.get(p.id) ?? -1;
  const byUse = (a: PoolItem, b: PoolItem) => (uses.get(a.id) ?? 0) - (uses.get(b.id) ?? 0) || lastOf(a) - lastOf(b);
  const byLast = (a: PoolItem, b: PoolItem) => lastOf(a) - lastOf(b);

  scenes.forEach((sc, i) => {
    if (sc.locked) return;
    const allowed = pool.filter((p) => (unique ? !uses.has(p.id) : !uses.has(p.id) || i - lastOf(p) > REUSE_GAP));
    const fits = allowed.filter((p) => p.source === 'local' || kindOf(p) === want);
    const onTerm = (list: PoolItem[]) => list.filter((p) => p.term === sc.term);
    const lists = [onTerm(fits), fits, onTerm(allowed), allowed].map((l) => l.sort(byUse));
    const pick = lists.find((l) => l.length > 0)?.[0] ?? [...pool].sort(byLast)[0] ?? null;
    if (!pick) {
      sc.itemId = null;
      return;
    }
    sc.itemId = pick.id;
    sc.repeat = uses.has(pick.id);
    use(pick.id, i);
  });
}

export function sceneAt(t: number, scenes: readonly Scene[] = S.scenes): number {
  return lastStartingBy(scenes, t);
}

export function poolItem(id: number | null | undefined, pool: readonly PoolItem[] = S.pool): PoolItem | null {
  if (id === null || id === undefined) return null;
  return pool.find((p) => p.id === id) ?? null;
}

export function hash01(i: number): number {
  const x = Math.sin(i * 12.9898 + 78.233) * 43758.5453;
  return x - Math.floor(x);
}

// Never the clip's first moments, and a different but stable part for each
// scene that shows the same clip.
export function sceneOffset(sc: Scene, item: PoolItem | null): number {
  const d = item && Number.isFinite(item.duration) ? (item.duration as number) : 0;
  if (d <= PREROLL + 0.1) return 0;
  const slack = d - (sc.end - sc.start) - 2 * PREROLL;
  return PREROLL + (slack > 0 ? hash01(sc.i + 1) * slack : 0);
}
