import { reportProblem } from './report';
import { $ } from './util';

export type StatusKind = 'ok' | 'bad' | 'warn' | '';

function paint(el: HTMLElement, empty: boolean, kind?: StatusKind): void {
  el.classList.remove('ok', 'bad', 'warn');
  if (kind) el.classList.add(kind);
  el.hidden = empty;
}

export function setStatus(id: string, text: string, kind?: StatusKind): void {
  const el = $(id);
  if (!el) return;
  const t = text == null ? '' : String(text);
  el.textContent = t;
  paint(el, t === '', kind);
  if (kind === 'bad' && t !== '') reportProblem('step-failed', t.slice(0, 200), 'Shown in: ' + id);
}

export function setStatusHTML(id: string, html: string, kind?: StatusKind): void {
  const el = $(id);
  if (!el) return;
  const h = html == null ? '' : String(html);
  el.innerHTML = h;
  paint(el, h === '', kind);
}
