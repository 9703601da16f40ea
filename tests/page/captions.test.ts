import { describe, expect, test } from 'vitest';
import type { Caption, SpeechRun } from '../../page/frame/state';
import {
  NO_WORDS,
  buildCaptions,
  captionAt,
  chunkScript,
  finishCaptions,
  letters,
  mapFor,
  readMaxChars,
  splitText,
} from '../../page/voice/captions';

const LONG_WORD = 'Pneumonoultramicroscopicsilicovolc'; // 34 letters

describe('chunkScript', () => {
  test.each([
    [
      'When the night came, the wolves gathered and the village slept until dawn.',
      ['When the night came,', 'the wolves gathered', 'and the village slept', 'until dawn.'],
    ],
    // Balanced: 23 and 24 characters, not 27 and a 20-character rest.
    ['one two three four five six seven eight nine ten', ['one two three four five', 'six seven eight nine ten']],
    [`${LONG_WORD} is a long word indeed`, [LONG_WORD, 'is a long word indeed']],
    ['Hello there. How are you?', ['Hello there.', 'How are you?']],
    ['He said \u201Cstop.\u201D Then he left!', ['He said \u201Cstop.\u201D', 'Then he left!']],
    ['Wait\u2026 what?! (Really.) Yes', ['Wait\u2026', 'what?!', '(Really.)', 'Yes']],
    ['...and so it began', ['and so it began']],
    ['It ended. \u2026', ['It ended.']],
    ['\u2026', []],
    ['  \r\n \t ', []],
    ['first line\r\n\r\n\r\nsecond   line', ['first line', 'second line']],
    ['\u00C7a va? Tr\u00E8s bien. 1999.', ['\u00C7a va?', 'Tr\u00E8s bien.', '1999.']],
    [
      'We waited by the door \u2014 nobody came to the house that night',
      ['We waited by the door \u2014', 'nobody came to the house', 'that night'],
    ],
  ])('%j', (text, chunks) => {
    expect(chunkScript(text, 32)).toEqual(chunks);
  });

  test('every chunk fits unless it is one overlong word', () => {
    const text =
      'Because the river rose through the long wet spring, the farmers; who had waited: for years ' +
      'were finally ready although nobody believed them when they said so, and then they left before dawn ' +
      `${LONG_WORD}${LONG_WORD} was the word they used.`;
    for (const max of [8, 12, 20, 32, 45]) {
      const chunks = chunkScript(text, max);
      for (const c of chunks) if (c.includes(' ')) expect(c.length, c).toBeLessThanOrEqual(max);
      expect(chunks.join(' ').split(' ')).toEqual(text.split(' '));
    }
  });
});

describe('splitText levels', () => {
  test.each([
    // Level 1 words match whole words only and in any case.
    ['Sandra Andrews met Butler UNTIL the end of it all', 0, ['Sandra Andrews met Butler', 'UNTIL the end of it all']],
    // No break found at level 1 either: the balanced wrap.
    ['alpha bravo charlie delta echo foxtrot golf', 1, ['alpha bravo charlie delta', 'echo foxtrot golf']],
    ['short', 0, ['short']],
    ['   ', 0, []],
  ])('%j at level %i', (text, level, parts) => {
    expect(splitText(text, 26, level)).toEqual(parts);
  });
});

describe('letters', () => {
  test.each([
    ["don't,", 4],
    ['\u00C7a', 2],
    ['na\u00EFve', 5],
    ['1999.', 4],
    ['\u2014', 0],
    ['\u4F60\u597D', 2],
  ])('%j has %i', (w, n) => {
    expect(letters(w)).toBe(n);
  });
});

describe('speech time line', () => {
  const m = mapFor([
    { s: 0, e: 1 },
    { s: 2, e: 3 },
    { s: 5, e: 5.5 },
  ]);
  test.each([
    [0, false, 0],
    [0.5, false, 0.5],
    [1, false, 1],
    [1, true, 2],
    [1.5, true, 2.5],
    [2, false, 3],
    [2, true, 5],
    [2.25, false, 5.25],
    [2.5, true, 5.5],
    [-1, true, 0],
    [9, false, 5.5],
  ])('at(%f, %s) = %f', (st, next, t) => {
    expect(m.at(st, next)).toBeCloseTo(t, 9);
  });

  test('total is the summed length; a position a rounding error off a run end still moves on', () => {
    expect(m.total).toBeCloseTo(2.5, 12);
    const thirds = mapFor([
      { s: 0, e: 0.1 },
      { s: 0.5, e: 0.7 },
    ]);
    expect(thirds.at((1 / 3) * 0.30000000000000004, true)).toBeCloseTo(0.5, 12);
  });
});

const seg = (start: number, end: number, text: string) => ({ start, end, text });
const times = (caps: Caption[]) => caps.map((c) => c.words.map((w) => [w.w, +w.s.toFixed(6), +w.e.toFixed(6)]));

describe('building captions', () => {
  test('words take time inside the speech, never in the pause between runs', () => {
    const caps = buildCaptions([seg(0, 3, 'abcd efgh')], [{ s: 0, e: 1 }, { s: 2, e: 3 }], 32, 3);
    expect(times(caps)).toEqual([[['abcd', 0, 1], ['efgh', 2, 3]]]);
    expect([caps[0].start, caps[0].end]).toEqual([0, 3]);
  });

  test('weights are letters plus one, running on across the captions of a segment', () => {
    // "I," weighs 2, "understand." 11 and "Yes" 4: 17 in all over 1.7 s.
    const caps = buildCaptions([seg(10, 11.7, 'I, understand. Yes')], [], 32, 20);
    expect(times(caps)).toEqual([
      [
        ['I,', 10, 10.2],
        ['understand.', 10.2, 11.3],
      ],
      [['Yes', 11.3, 11.7]],
    ]);
  });

  test('runs are cut to the segment, slivers dropped, and the segment itself used when none is left', () => {
    const runs: SpeechRun[] = [
      { s: 0, e: 2.01 },
      { s: 2.5, e: 4 },
      { s: 6, e: 6.02 },
    ];
    const caps = buildCaptions([seg(2, 4, 'go on'), seg(5, 7, 'one two')], runs, 32, 8);
    expect(times(caps)).toEqual([
      [
        ['go', 2.5, 3.25],
        ['on', 3.25, 4],
      ],
      [
        ['one', 5, 6],
        ['two', 6, 7],
      ],
    ]);
  });

  test('captions are sorted and pushed past an overlap', () => {
    const caps = buildCaptions(
      [seg(5, 7, 'later on'), seg(0, 4, 'hello world'), seg(1, 2, 'hi')],
      [],
      32,
      10,
    );
    expect(caps.map((c) => c.text)).toEqual(['hello world', 'hi', 'later on']);
    const hi = caps[1];
    expect([hi.start, hi.end, hi.words[0].s, hi.words[0].e]).toEqual([4, 4.1, 4, 4]);
    for (let i = 1; i < caps.length; i++) expect(caps[i].start).toBeGreaterThanOrEqual(caps[i - 1].end);
  });

  test('overlapping words keep their order and their ends', () => {
    const caps = buildCaptions([seg(0, 2, 'hello world'), seg(1, 3, 'foo bar')], [], 32, 5);
    expect(times(caps)[1]).toEqual([
      ['foo', 2, 2],
      ['bar', 2, 3],
    ]);
    expect([caps[1].start, caps[1].end]).toEqual([2, 3]);
  });

  test.each([
    [[], 'no segments'],
    [[seg(0, 1, '\u2026'), seg(1, 2, '  ')], 'segments without words'],
  ])('throws "The transcript has no usable words." for %s', (segs) => {
    expect(() => buildCaptions(segs, [], 32, 5)).toThrow(NO_WORDS);
  });

  test.each([
    [32, 32],
    [4, 8],
    [500, 200],
    [Number.NaN, 32],
  ])('maxChars %s reads as %i', (typed, max) => {
    expect(readMaxChars(typed)).toBe(max);
  });
});

function cap(start: number, end: number, text: string): Caption {
  return { text, start, end, showEnd: 0, words: text.split(' ').map((w) => ({ w, d: '', s: start, e: end })) };
}

describe('time on screen', () => {
  test.each([
    ['0.6 s apart: stays until the next starts', 1.6, 1.6],
    ['exactly 1 s apart: half a second more', 2, 1.5],
    ['1.5 s apart: half a second more', 2.5, 1.5],
  ])('%s', (_n, nextStart, showEnd) => {
    const caps = finishCaptions([cap(0, 1, 'a'), cap(nextStart, nextStart + 1, 'b')], 60);
    expect(caps[0].showEnd).toBe(showEnd);
  });

  test.each([
    [13, 11],
    [10.4, 10.4],
    [0, 10],
  ])('last caption ending at 10 s in a %f s voiceover stays until %f', (duration, showEnd) => {
    expect(finishCaptions([cap(9, 10, 'end')], duration)[0].showEnd).toBe(showEnd);
  });

  test('only the last word loses trailing commas, semicolons and colons', () => {
    const [c] = finishCaptions([cap(0, 1, 'yes, and then,')], 2);
    expect(c.words.map((w) => w.d)).toEqual(['yes,', 'and', 'then']);
    const [d] = finishCaptions([cap(0, 1, 'so:;')], 2);
    expect(d.words[0].d).toBe('so');
    expect(d.words[0].w).toBe('so:;');
  });
});

describe('captionAt', () => {
  const caps = finishCaptions([cap(0.5, 1, 'a'), cap(1.2, 2, 'b'), cap(4, 5, 'c')], 5.5);
  test.each([
    [0, null],
    [0.5, 'a'],
    [1.19, 'a'],
    [1.2, 'b'],
    [2.49, 'b'],
    [2.5, null],
    [3.9, null],
    [4, 'c'],
    [5.49, 'c'],
    [5.5, null],
  ])('at %f s shows %s', (t, text) => {
    expect(captionAt(t, caps)?.text ?? null).toBe(text);
  });

  test('agrees with a scan over a long list', () => {
    const long: Caption[] = [];
    for (let i = 0; i < 500; i++) long.push(cap(i * 2 + (i % 3) * 0.3, i * 2 + 1 + (i % 5) * 0.1, 'w' + i));
    finishCaptions(long, 1001);
    for (let t = -1; t < 1003; t += 0.37) {
      const scan = long.filter((c) => c.start <= t).pop();
      const want = scan && t < scan.showEnd ? scan : null;
      expect(captionAt(t, long)).toBe(want);
    }
    expect(captionAt(1, [])).toBeNull();
  });
});
