export function $<T extends HTMLElement = HTMLElement>(id: string): T | null {
  return document.getElementById(id) as T | null;
}

export function on<K extends keyof HTMLElementEventMap>(
  target: string | HTMLElement | null,
  event: K,
  handler: (ev: HTMLElementEventMap[K]) => unknown,
  options?: boolean | AddEventListenerOptions,
): HTMLElement | null;
export function on(
  target: string | HTMLElement | null,
  event: string,
  handler: (ev: Event) => unknown,
  options?: boolean | AddEventListenerOptions,
): HTMLElement | null;
export function on(
  target: string | HTMLElement | null,
  event: string,
  handler: (ev: Event) => unknown,
  options?: boolean | AddEventListenerOptions,
): HTMLElement | null {
  const el = typeof target === 'string' ? $(target) : target;
  if (!el) {
    console.warn('Missing control: ' + String(target));
    return null;
  }
  el.addEventListener(event, handler as EventListener, options);
  return el;
}

const ESC: Record<string, string> = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };

export function esc(text: unknown): string {
  return String(text ?? '').replace(/[&<>"']/g, (c) => ESC[c]);
}

const pad2 = (n: number): string => String(n).padStart(2, '0');

export function fmtTime(seconds?: number | null): string {
  const t = typeof seconds === 'number' && Number.isFinite(seconds) && seconds > 0 ? Math.floor(seconds) : 0;
  const h = Math.floor(t / 3600);
  const m = Math.floor((t % 3600) / 60);
  const s = t % 60;
  return h > 0 ? `${h}:${pad2(m)}:${pad2(s)}` : `${m}:${pad2(s)}`;
}

export function fmtBytes(bytes: number): string {
  const b = Number.isFinite(bytes) ? bytes : 0;
  if (b > 1e9) return (b / 1e9).toFixed(2) + ' GB';
  if (b > 1e6) return (b / 1e6).toFixed(1) + ' MB';
  return Math.max(1, Math.round(b / 1e3)) + ' KB';
}

function valueOf(id: string): string | null {
  const el = $(id) as (HTMLElement & { value?: unknown }) | null;
  if (!el || typeof el.value !== 'string') return null;
  return el.value;
}

export function num(id: string, def: number): number {
  const v = valueOf(id);
  if (v === null) return def;
  const n = parseFloat(v);
  return Number.isFinite(n) ? n : def;
}

export function val(id: string, def: string): string {
  const v = valueOf(id);
  return v === null ? def : v;
}

export function checked(id: string): boolean {
  const el = $(id) as (HTMLElement & { checked?: unknown }) | null;
  return !!el && el.checked === true;
}

export function clamp(v: number, a: number, b: number): number {
  return Math.min(b, Math.max(a, v));
}

export function sleep(ms: number): Promise<void> {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

// Reaching `localStorage` itself throws when storage is disabled, so every
// access stays inside the try.
export function lsGet(key: string): string | null {
  try {
    return globalThis.localStorage.getItem(key);
  } catch {
    return null;
  }
}

export function lsSet(key: string, value: string): boolean {
  try {
    globalThis.localStorage.setItem(key, String(value));
    return true;
  } catch {
    return false;
  }
}

export function lsDel(key: string): void {
  try {
    globalThis.localStorage.removeItem(key);
  } catch {
    /* nothing stored means nothing to remove */
  }
}

export function downloadBlob(blob: Blob, name: string): void {
  const url = URL.createObjectURL(blob);
  const a = document.createElement('a');
  a.href = url;
  a.download = name;
  a.style.display = 'none';
  document.body.appendChild(a);
  a.click();
  a.remove();
  // Revoking at once can cancel the download in some browsers.
  setTimeout(() => URL.revokeObjectURL(url), 60000);
}

export function stamp(d: Date = new Date()): string {
  return `${String(d.getFullYear()).padStart(4, '0')}${pad2(d.getMonth() + 1)}${pad2(d.getDate())}-${pad2(d.getHours())}${pad2(d.getMinutes())}`;
}

// Index of the last item starting at or before `t` in a list sorted by start,
// or -1. Captions and scenes are looked up this way on every frame.
export function lastStartingBy(items: readonly { start: number }[], t: number): number {
  let lo = 0;
  let hi = items.length - 1;
  let found = -1;
  while (lo <= hi) {
    const mid = (lo + hi) >> 1;
    if (items[mid].start <= t) {
      found = mid;
      lo = mid + 1;
    } else hi = mid - 1;
  }
  return found;
}
