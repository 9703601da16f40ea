// @vitest-environment happy-dom
import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { hooks, type Hooks } from '../../page/frame/hooks';
import { setProblemReporter } from '../../page/frame/report';
import { S, createState, type TranscriptSegment } from '../../page/frame/state';
import { NO_AUDIO, NO_TRANSCRIPT, align } from '../../page/voice/align';
import { analyze, loadAudio } from '../../page/voice/audio';
import { NO_WORDS } from '../../page/voice/captions';
import { wireVoice } from '../../page/voice/index';

const PAGE = `
  <label id="audioDrop"><input id="audioInput" type="file"></label>
  <p id="audioInfo"></p><p id="vadStats"></p><p id="alignStatus"></p>
  <input id="pauseGap" value="300"><input id="silenceFloor" value="8"><input id="maxChars" value="32">
  <button id="reanalyze">Re-analyze</button><audio id="audioEl"></audio><canvas id="wave"></canvas>`;

const text = (id: string) => document.getElementById(id)!.textContent;
const kind = (id: string) => ['ok', 'warn', 'bad'].find((k) => document.getElementById(id)!.classList.contains(k));
const setVal = (id: string, v: string) => ((document.getElementById(id) as HTMLInputElement).value = v);

// Speech: 0.5 s tone, 0.5 s silence, 0.5 s tone, 0.5 s silence, as two channels.
function fakeBuffer(rate = 16000, channels = 2) {
  const n = rate * 2;
  const data = Array.from({ length: channels }, (_, c) => {
    const a = new Float32Array(n);
    for (let i = 0; i < n; i++) {
      const t = i / rate;
      if ((t >= 0 && t < 0.5) || (t >= 1 && t < 1.5)) a[i] = (c === 0 ? 0.6 : 0.2) * Math.sin(i / 3);
    }
    return a;
  });
  return { sampleRate: rate, length: n, duration: n / rate, numberOfChannels: channels, getChannelData: (c: number) => data[c] };
}

let decode: (data: ArrayBuffer) => Promise<unknown>;
const ctxArgs: number[][] = [];
const calls: string[] = [];

function clearHooks() {
  for (const k of Object.keys(hooks) as (keyof Hooks)[]) delete hooks[k];
}

beforeEach(() => {
  document.body.innerHTML = PAGE;
  Object.assign(S, createState());
  setProblemReporter(() => {});
  calls.length = 0;
  ctxArgs.length = 0;
  decode = async () => fakeBuffer();
  vi.stubGlobal(
    'OfflineAudioContext',
    class {
      constructor(...args: number[]) {
        ctxArgs.push(args);
      }
      decodeAudioData(data: ArrayBuffer) {
        return decode(data);
      }
    },
  );
  let urls = 0;
  vi.spyOn(URL, 'createObjectURL').mockImplementation(() => `blob:v${++urls}`);
  vi.spyOn(URL, 'revokeObjectURL').mockImplementation((u) => void calls.push('revoke ' + u));
  clearHooks();
  const note = (name: string) => () => void calls.push(name);
  Object.assign(hooks, {
    stopPreview: note('stopPreview'),
    renderCaptionList: note('renderCaptionList'),
    renderShotList: note('renderShotList'),
    updateScrub: note('updateScrub'),
    redrawPreview: note('redrawPreview'),
    safeAlign: (quiet: boolean) => void calls.push('safeAlign ' + quiet),
  });
});

afterEach(() => {
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
  clearHooks();
  setProblemReporter(() => {});
});

const file = (name = 'voice.mp3') => new File([new Uint8Array(2048)], name, { type: 'audio/mpeg' });

describe('loading a voiceover', () => {
  test('decodes at 16 kHz, mixes to mono, builds the envelope and runs, and reports', async () => {
    S.transcript = [{ start: 0, end: 1, text: 'old' }];
    S.transcriptKey = 'old';
    S.captions = [{ text: 'old', words: [], start: 0, end: 1, showEnd: 1 }];
    S.scenes = [{ i: 0, start: 0, end: 1, text: '', term: '', itemId: 3, locked: true, repeat: false, visual: null, vary: 0, tr: null, grade: null }];
    S.layoutCache.set('k', 1);
    await loadAudio(file());

    expect(ctxArgs).toEqual([[1, 16000, 16000]]);
    expect(S.pcmRate).toBe(16000);
    expect(S.pcm![0]).toBe(0);
    expect(S.pcm![3]).toBeCloseTo(0.4 * Math.sin(1), 6);
    expect(S.env!.length).toBe(100);
    expect(S.frameSec).toBe(0.02);
    expect(S.duration).toBe(2);
    expect(S.runs.map((r) => [+r.s.toFixed(3), +r.e.toFixed(3)])).toEqual([
      [0, 0.58],
      [1, 1.58],
    ]);
    expect([S.transcript, S.transcriptKey, S.captions, S.scenes, S.layoutCache.size]).toEqual([null, '', [], [], 0]);
    expect(S.audioURL).toBe('blob:v1');
    expect((document.getElementById('audioEl') as HTMLAudioElement).src).toBe('blob:v1');
    expect(text('audioInfo')).toBe(
      'Loaded \u201Cvoice.mp3\u201D \u2014 0:02 long. Next: press \u201CMake video \u2014 one click\u201D in step 7 (or \u201CTranscribe voiceover\u201D in step 2 to do it step by step).',
    );
    expect(kind('audioInfo')).toBe('ok');
    expect(text('vadStats')).toBe('Speech: 0:01 of 0:02 in 2 phrases, separated by 1 pauses.');
    expect(calls).toEqual(['stopPreview', 'renderCaptionList', 'renderShotList', 'updateScrub', 'redrawPreview']);
  });

  test('a second file replaces the first and frees its URL', async () => {
    await loadAudio(file('a.wav'));
    await loadAudio(file('b.wav'));
    expect(calls).toContain('revoke blob:v1');
    expect(S.audioURL).toBe('blob:v2');
    expect(S.audioFile!.name).toBe('b.wav');
  });

  test('a file that cannot be decoded leaves the cleared state and says so', async () => {
    await loadAudio(file());
    expect(text('vadStats')).not.toBe('');
    S.transcript = [{ start: 0, end: 1, text: 'x' }];
    decode = async () => {
      throw new DOMException('Unable to decode audio data', 'EncodingError');
    };
    await loadAudio(file('notes.txt'));
    expect([S.env, S.pcm, S.runs, S.duration, S.captions, S.transcript]).toEqual([null, null, [], 0, [], null]);
    expect(text('vadStats')).toBe('');
    expect(text('audioInfo')).toBe(
      'The browser could not decode \u201Cnotes.txt\u201D. Save or export the voiceover as MP3 or WAV and try again.',
    );
    expect(kind('audioInfo')).toBe('bad');
  });

  test('a file that cannot be read says so', async () => {
    const f = file();
    vi.spyOn(f, 'arrayBuffer').mockRejectedValue(new DOMException('gone', 'NotReadableError'));
    await loadAudio(f);
    expect(S.env).toBeNull();
    expect(text('audioInfo')).toBe('Could not read that file from disk. Try copying it to your Desktop and choosing it again.');
    expect(kind('audioInfo')).toBe('bad');
  });

  test('nothing changes without a file or during a render', async () => {
    await loadAudio(file('kept.mp3'));
    const env = S.env;
    await loadAudio(null);
    S.rendering = true;
    await loadAudio(file('other.mp3'));
    expect(S.env).toBe(env);
    expect(S.audioFile!.name).toBe('kept.mp3');
    expect(text('audioInfo')).toBe('A render is running. Wait for it to finish before changing the voiceover.');
    expect(kind('audioInfo')).toBe('warn');
  });

  test('a slow earlier load does not overwrite a newer one', async () => {
    let release!: (b: unknown) => void;
    decode = () => new Promise((r) => (release = r));
    const first = loadAudio(file('slow.mp3'));
    await vi.waitFor(() => expect(ctxArgs.length).toBe(1));
    const slowRelease = release;
    decode = async () => fakeBuffer(16000, 1);
    await loadAudio(file('fast.mp3'));
    slowRelease(fakeBuffer(16000, 2));
    await first;
    expect(S.audioFile!.name).toBe('fast.mp3');
    expect(S.pcm![3]).toBeCloseTo(0.6 * Math.sin(1), 6);
    expect(text('audioInfo')).toContain('\u201Cfast.mp3\u201D');
  });
});

describe('the speech-run search on the page', () => {
  test('reads the typed gap and floor through their clamps', async () => {
    await loadAudio(file());
    setVal('pauseGap', '500');
    analyze();
    expect(S.runs.map((r) => [+r.s.toFixed(3), +r.e.toFixed(3)])).toEqual([[0, 1.58]]);
    // Read as 90 %: the steady tone stays speech (100 % would find nothing).
    setVal('silenceFloor', '100');
    analyze();
    expect(S.runs.length).toBe(1);
    setVal('silenceFloor', 'loud');
    setVal('pauseGap', '');
    analyze();
    expect(S.runs.length).toBe(2);
  });

  test('an all-silent file gives a flat envelope and the no-speech note', async () => {
    decode = async () => ({ ...fakeBuffer(), getChannelData: () => new Float32Array(32000) });
    await loadAudio(file());
    expect(Array.from(S.env!).every((v) => v === 0)).toBe(true);
    expect(S.runs).toEqual([]);
    expect(text('vadStats')).toBe(
      'Speech: 0:00 of 0:02 in 0 phrases, separated by 0 pauses. No speech found \u2014 lower the silence floor.',
    );
    expect(kind('vadStats')).toBe('bad');
  });
});

describe('waveform click', () => {
  test.each([
    [150, 1],
    [0, 0],
    [400, 2],
  ])('at x %i seeks the 2 s voiceover to %f s', async (x, t) => {
    wireVoice();
    const seeks: number[] = [];
    hooks.seekPreview = (at) => void seeks.push(at);
    const cv = document.getElementById('wave')!;
    vi.spyOn(cv, 'getBoundingClientRect').mockReturnValue({ left: 100, width: 100, top: 0, height: 110 } as DOMRect);
    cv.dispatchEvent(new MouseEvent('click', { clientX: x }));
    expect(seeks).toEqual([]);
    await loadAudio(file());
    cv.dispatchEvent(new MouseEvent('click', { clientX: x }));
    expect(seeks).toEqual([t]);
  });
});

describe('align', () => {
  const transcript: TranscriptSegment[] = [
    { start: 0, end: 0.6, text: 'Hello there, my friend.' },
    { start: 1, end: 1.6, text: 'The night was long and quiet.' },
  ];

  test.each([
    ['no voiceover', false, transcript, NO_AUDIO],
    ['no transcript', true, null, NO_TRANSCRIPT],
    ['an empty transcript', true, [], NO_TRANSCRIPT],
    ['a transcript without words', true, [{ start: 0, end: 1, text: '\u2026' }], NO_WORDS],
  ])('with %s it throws and keeps the old captions', async (_n, audio, tr, msg) => {
    if (audio) await loadAudio(file());
    const old = [{ text: 'old', words: [], start: 0, end: 1, showEnd: 1 }];
    S.captions = old;
    S.transcript = tr;
    expect(() => align()).toThrow(msg);
    expect(S.captions).toBe(old);
  });

  test('builds captions inside the runs, clears the layout cache and reports', async () => {
    await loadAudio(file());
    S.transcript = transcript;
    S.layoutCache.set('k', 1);
    const caps = align();
    expect(S.captions).toBe(caps);
    expect(caps.map((c) => c.text)).toEqual(['Hello there, my friend.', 'The night was long and quiet.']);
    expect(caps[1].start).toBeCloseTo(1, 6);
    expect(S.layoutCache.size).toBe(0);
    expect(text('alignStatus')).toBe(
      '2 captions made from 2 recognised phrases. First caption at 0:00, last ends at 0:02. Read through the list below and click any line to fix a word.',
    );
    expect(kind('alignStatus')).toBe('ok');
    setVal('maxChars', '12');
    expect(align().map((c) => c.text)).toEqual(['Hello there,', 'my friend.', 'The night', 'was long', 'and quiet.']);
    setVal('maxChars', '8');
    const at8 = align().map((c) => c.text);
    setVal('maxChars', '3');
    expect(align().map((c) => c.text)).toEqual(at8);
  });
});
