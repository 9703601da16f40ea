// @vitest-environment happy-dom
import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { calmCheck } from '../../page/frame/calm';
import { dismissErrors, installErrorCapture, showError } from '../../page/frame/errors';
import { setProblemReporter } from '../../page/frame/report';
import { S } from '../../page/frame/state';
import { setStatus, setStatusHTML } from '../../page/frame/status';
import { checked, downloadBlob, num, on, val } from '../../page/frame/util';

const reports: [string, string, string][] = [];

beforeEach(() => {
  reports.length = 0;
  setProblemReporter((kind, title, detail) => void reports.push([kind, title, detail]));
  document.body.innerHTML = `
    <input id="n" value="12.5"><input id="bad" value="12px!"><input id="blank" value="">
    <select id="sel"><option value="a">A</option><option value="b" selected>B</option></select>
    <input id="on" type="checkbox" checked><input id="off" type="checkbox"><div id="plain"></div>
    <p id="st" class="status bad">old</p>
    <div id="errBar" hidden><ol id="errList"></ol><button id="errDismiss">Dismiss</button></div>`;
});

afterEach(() => {
  setProblemReporter(() => {});
  vi.restoreAllMocks();
  vi.useRealTimers();
});

describe('control readers', () => {
  test.each([
    ['n', 7, 12.5],
    ['bad', 7, 12],
    ['blank', 7, 7],
    ['plain', 7, 7],
    ['missing', 7, 7],
  ])('num(%s, %s) = %s', (id, def, out) => {
    expect(num(id, def)).toBe(out);
  });

  test('num falls back on text that is not a number', () => {
    (document.getElementById('n') as HTMLInputElement).value = 'abc';
    expect(num('n', 3)).toBe(3);
  });

  test.each([
    ['sel', 'b'],
    ['blank', ''],
    ['missing', 'dflt'],
  ])('val(%s) = %j', (id, out) => {
    expect(val(id, 'dflt')).toBe(out);
  });

  test.each([
    ['on', true],
    ['off', false],
    ['plain', false],
    ['missing', false],
  ])('checked(%s) = %s', (id, out) => {
    expect(checked(id)).toBe(out);
  });
});

describe('on', () => {
  test('adds the listener and returns the element', () => {
    const fn = vi.fn();
    const el = on('plain', 'click', fn);
    expect(el).toBe(document.getElementById('plain'));
    el!.click();
    expect(fn).toHaveBeenCalledTimes(1);
  });

  test('missing control warns and returns null', () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    expect(on('nope', 'click', () => {})).toBeNull();
    expect(warn).toHaveBeenCalledWith('Missing control: nope');
  });
});

describe('status lines', () => {
  test('kind replaces the old one and text shows', () => {
    setStatus('st', 'Captions ready.', 'ok');
    const el = document.getElementById('st')!;
    expect(el.textContent).toBe('Captions ready.');
    expect([...el.classList]).toEqual(['status', 'ok']);
    expect(el.hidden).toBe(false);
    setStatus('st', 'Plain again.');
    expect([...el.classList]).toEqual(['status']);
  });

  test('text is never read as markup', () => {
    setStatus('st', '<b>x</b>', 'warn');
    expect(document.getElementById('st')!.textContent).toBe('<b>x</b>');
    expect(document.getElementById('st')!.children).toHaveLength(0);
  });

  test('a bad status files a step-failed report with a short title', () => {
    const long = 'Transcription stopped: ' + 'x'.repeat(300);
    setStatus('st', long, 'bad');
    expect(reports).toEqual([['step-failed', long.slice(0, 200), 'Shown in: st']]);
  });

  test.each([
    ['empty bad text', () => setStatus('st', '', 'bad')],
    ['warn text', () => setStatus('st', 'Load a voiceover first.', 'warn')],
    ['missing element', () => setStatus('gone', 'Failed', 'bad')],
    ['markup status', () => setStatusHTML('st', '<b>Failed</b>', 'bad')],
  ])('%s files no report', (_name, act) => {
    act();
    expect(reports).toEqual([]);
  });

  test('empty text hides the line', () => {
    setStatus('st', '', 'bad');
    const el = document.getElementById('st')!;
    expect(el.hidden).toBe(true);
    expect(el.classList.contains('bad')).toBe(true);
    setStatusHTML('st', '<b>Done</b>', 'ok');
    expect(el.hidden).toBe(false);
    expect(el.querySelector('b')?.textContent).toBe('Done');
  });
});

describe('error bar', () => {
  const lines = () => [...document.querySelectorAll('#errList li')].map((li) => li.textContent ?? '');

  test('keeps the last six lines, shows the bar and reports each error', () => {
    for (let i = 1; i <= 7; i++) showError('problem ' + i);
    const shown = lines();
    expect(shown).toHaveLength(6);
    expect(shown[0]).toMatch(/ \u2014 problem 2$/);
    expect(shown[5]).toMatch(/ \u2014 problem 7$/);
    expect(document.getElementById('errBar')!.hidden).toBe(false);
    expect(reports.map((r) => r[0] + ':' + r[1])).toEqual(
      Array.from({ length: 7 }, (_, i) => 'page-error:problem ' + (i + 1)),
    );
  });

  test('dismiss hides the bar and empties the list', () => {
    installErrorCapture(window);
    showError('boom');
    document.getElementById('errDismiss')!.click();
    expect(document.getElementById('errBar')!.hidden).toBe(true);
    expect(lines()).toEqual([]);
    showError('again');
    expect(lines()).toHaveLength(1);
  });

  test('works without the bar in the page', () => {
    document.body.innerHTML = '';
    expect(() => showError('early')).not.toThrow();
    expect(() => dismissErrors()).not.toThrow();
    expect(reports).toHaveLength(1);
  });

  test('a failing reporter does not break the error bar', () => {
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    setProblemReporter(() => {
      throw new Error('offline');
    });
    expect(() => showError('first')).not.toThrow();
    expect(lines()).toHaveLength(1);
  });
});

describe('calm check', () => {
  afterEach(() => {
    S.busy = false;
    S.rendering = false;
    S.exporting = undefined;
  });

  test.each([
    ['idle', {}, false],
    ['busy', { busy: true }, true],
    ['rendering', { rendering: true }, true],
    ['exporting', { exporting: true }, true],
  ])('%s page → calm %s', (_name, fields, calm) => {
    document.body.classList.add(calm ? 'x' : 'calm');
    Object.assign(S, fields);
    calmCheck();
    expect(document.body.classList.contains('calm')).toBe(calm);
  });

  test('a hidden document is calm', () => {
    vi.spyOn(document, 'hidden', 'get').mockReturnValue(true);
    calmCheck();
    expect(document.body.classList.contains('calm')).toBe(true);
  });
});

describe('downloadBlob', () => {
  test('clicks a named link, removes it and revokes the address a minute later', () => {
    vi.useFakeTimers();
    const create = vi.spyOn(URL, 'createObjectURL').mockReturnValue('blob:test/1');
    const revoke = vi.spyOn(URL, 'revokeObjectURL').mockImplementation(() => {});
    const clicked: { href: string; download: string; inPage: boolean }[] = [];
    vi.spyOn(HTMLAnchorElement.prototype, 'click').mockImplementation(function (this: HTMLAnchorElement) {
      clicked.push({ href: this.href, download: this.download, inPage: document.body.contains(this) });
    });
    const blob = new Blob(['1\n00:00:00,000 --> 00:00:01,000\nHi\n']);
    downloadBlob(blob, 'kavelin-captions-20260105-0703.srt');
    expect(create).toHaveBeenCalledWith(blob);
    expect(clicked).toEqual([{ href: 'blob:test/1', download: 'kavelin-captions-20260105-0703.srt', inPage: true }]);
    expect(document.querySelectorAll('a')).toHaveLength(0);
    vi.advanceTimersByTime(59999);
    expect(revoke).not.toHaveBeenCalled();
    vi.advanceTimersByTime(1);
    expect(revoke).toHaveBeenCalledWith('blob:test/1');
  });
});
