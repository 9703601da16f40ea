import { reportProblem } from './report';
import { $, on } from './util';

export const ERR_LINES = 6;

export function errLine(message: string, at: Date = new Date()): string {
  return at.toLocaleTimeString() + ' \u2014 ' + message;
}

export function showError(message: string): void {
  const msg = String(message);
  const list = $('errList');
  if (list) {
    const li = document.createElement('li');
    li.textContent = errLine(msg);
    list.appendChild(li);
    while (list.children.length > ERR_LINES) list.firstElementChild?.remove();
  }
  const bar = $('errBar');
  if (bar) bar.hidden = false;
  reportProblem('page-error', msg, '');
}

export function dismissErrors(): void {
  const bar = $('errBar');
  if (bar) bar.hidden = true;
  const list = $('errList');
  if (list) list.replaceChildren();
}

/** The error bar text for an uncaught error, or null when it is to be ignored. */
export function uncaughtText(ev: { message?: string; lineno?: number }): string | null {
  const message = ev.message || '';
  if (message.includes('ResizeObserver loop')) return null;
  const line = ev.lineno && ev.lineno > 0 ? ' (line ' + ev.lineno + ')' : '';
  return (message || 'Unknown error') + line;
}

export function rejectionText(reason: unknown): string {
  const m = (reason as { message?: unknown } | null)?.message;
  return 'Unfinished task failed: ' + (typeof m === 'string' && m ? m : String(reason));
}

export function installErrorCapture(win: Window = window): void {
  win.addEventListener('error', (ev: ErrorEvent) => {
    const text = uncaughtText(ev);
    if (text !== null) showError(text);
  });
  win.addEventListener('unhandledrejection', (ev: PromiseRejectionEvent) => {
    showError(rejectionText(ev.reason));
  });
  on('errDismiss', 'click', dismissErrors);
}
