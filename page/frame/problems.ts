import { setProblemReporter } from './report';
import { authBase, onlineServerKnown, tovikFetch } from './server';
import { S } from './state';
import { APP_VERSION } from './version';

export interface ProblemReport {
  kind: string;
  title: string;
  detail: string;
  version: string;
  where: string;
  ua: string;
  at: number;
}

export const TITLE_MAX = 220;
export const DETAIL_MAX = 1800;
export const UA_MAX = 200;
export const PROBLEMS_MAX = 40;
export const QUEUE_MAX = 10;
export const DEDUP_MS = 900000;
export const DEDUP_KEYS_MAX = 80;
export const FLUSH_DELAY_MS = 1500;

/** The last reports, newest last, for the diagnostics. */
export const PROBLEMS: ProblemReport[] = [];
/** Time of the last report per de-duplication key. */
export const reportedAt = new Map<string, number>();
let reportQueue: ProblemReport[] = [];

export function queuedReports(): readonly ProblemReport[] {
  return reportQueue;
}

export function foldTitle(title: unknown): string {
  return String(title ?? '')
    .replace(/\s+/g, ' ')
    .trim()
    .slice(0, TITLE_MAX);
}

// Cross-origin scripts only ever say "Script error", and ResizeObserver
// loop notices are harmless: neither tells the owner anything.
export function droppedTitle(title: string): boolean {
  return title === '' || title.startsWith('Script error') || title.startsWith('ResizeObserver');
}

export function dedupKey(kind: string, title: string): string {
  return kind + '|' + title.replace(/\d+/g, '#');
}

/** The heading of the classic step that holds the focused element, or "". */
export function stepName(doc: Document = document): string {
  const step = doc.activeElement?.closest('.step');
  const head = step?.querySelector('h2');
  return head?.textContent?.replace(/\s+/g, ' ').trim() ?? '';
}

export function whereText(kind: string, step: string): string {
  return (kind === 'App' ? 'PC app' : 'website') + (step ? ' · ' + step : '');
}

export function fileProblem(kind: string, title: string, detail: string, now = Date.now()): void {
  try {
    const t = foldTitle(title);
    if (droppedTitle(t)) return;
    const key = dedupKey(String(kind), t);
    const last = reportedAt.get(key);
    if (last !== undefined && now - last < DEDUP_MS) return;
    reportedAt.set(key, now);
    if (reportedAt.size > DEDUP_KEYS_MAX) reportedAt.clear();
    const rec: ProblemReport = {
      kind: String(kind),
      title: t,
      detail: String(detail ?? '').slice(0, DETAIL_MAX),
      version: APP_VERSION,
      where: whereText(S.serverKind, stepName()),
      ua: String(globalThis.navigator?.userAgent ?? '').slice(0, UA_MAX),
      at: now,
    };
    PROBLEMS.push(rec);
    if (PROBLEMS.length > PROBLEMS_MAX) PROBLEMS.splice(0, PROBLEMS.length - PROBLEMS_MAX);
    reportQueue.push(rec);
    if (reportQueue.length > QUEUE_MAX) reportQueue.splice(0, reportQueue.length - QUEUE_MAX);
    setTimeout(() => void flushReports(), FLUSH_DELAY_MS);
  } catch (e) {
    console.warn('Problem report failed', e);
  }
}

// Each flush owns the queue it found, so two flushes never send one record
// twice. A network failure puts the failed record back and ends the batch.
export async function flushReports(): Promise<void> {
  if (reportQueue.length === 0 || !onlineServerKnown()) return;
  const batch = reportQueue;
  reportQueue = [];
  const url = authBase() + '/report';
  for (const rec of batch) {
    try {
      await tovikFetch(url, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        cache: 'no-store',
        body: JSON.stringify(rec),
      });
    } catch {
      reportQueue.unshift(rec);
      if (reportQueue.length > QUEUE_MAX) reportQueue.splice(0, reportQueue.length - QUEUE_MAX);
      return;
    }
  }
}

export function installProblemReports(): void {
  setProblemReporter(fileProblem);
}
