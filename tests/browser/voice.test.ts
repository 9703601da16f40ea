import { readFileSync } from 'node:fs';
import { basename } from 'node:path';
import type { Page } from '@playwright/test';
import { test, expect } from './app';
import { PHRASES, voiceFixtures } from './voice-fixtures';

const fx = voiceFixtures();

interface Seen {
  pcmRate: number | undefined;
  frameSec: number;
  duration: number;
  pcmLen: number | null;
  envLen: number | null;
  rms: number | null;
  runs: { s: number; e: number }[];
}

// The page keeps its state on `window.kavelin` for the console.
async function seen(page: Page): Promise<Seen> {
  return page.evaluate(() => {
    const S = (window as unknown as { kavelin: { S: Record<string, any> } }).kavelin.S;
    let rms: number | null = null;
    if (S.pcm) {
      let sum = 0;
      for (const v of S.pcm as Float32Array) sum += v * v;
      rms = Math.sqrt(sum / S.pcm.length);
    }
    return {
      pcmRate: S.pcmRate,
      frameSec: S.frameSec,
      duration: S.duration,
      pcmLen: S.pcm ? S.pcm.length : null,
      envLen: S.env ? S.env.length : null,
      rms,
      runs: S.runs,
    };
  });
}

async function choose(page: Page, path: string) {
  await page.setInputFiles('#audioInput', path);
  await expect(page.locator('#audioInfo')).toContainText(`Loaded \u201C${basename(path)}\u201D`, { timeout: 20_000 });
}

const SUMMARY = /^Speech: 0:0\d of 0:07 in 3 phrases, separated by 2 pauses\.$/;

test.describe('voiceover loading', () => {
  for (const [kind, path] of [
    ['WAV', fx.wav],
    ['MP3', fx.mp3],
    ['M4A', fx.m4a],
    ['OGG', fx.ogg],
    ['stereo 44.1 kHz WAV', fx.stereo],
  ] as const) {
    test(`${kind}: 16 kHz mono, 20 ms frames, and the three spoken phrases`, async ({ page, app }) => {
      await page.goto(app.url);
      await choose(page, path);
      await expect(page.locator('#audioInfo')).toHaveClass(/\bok\b/);
      await expect(page.locator('#audioInfo')).toContainText('0:07 long. Next: press');
      await expect(page.locator('#vadStats')).toHaveText(SUMMARY);
      await expect(page.locator('#vadStats')).toHaveClass(/\bok\b/);
      const s = await seen(page);
      expect(s.pcmRate).toBe(16000);
      expect(s.frameSec).toBe(0.02);
      expect(s.duration).toBeGreaterThan(7.2);
      expect(s.duration).toBeLessThan(7.5);
      expect(Math.abs(s.pcmLen! - s.duration * 16000)).toBeLessThanOrEqual(2);
      expect(s.envLen).toBe(Math.ceil(s.pcmLen! / 320));
      // Phrases of about two seconds, with the 1.2 s breaks between them.
      expect(s.runs).toHaveLength(PHRASES.length);
      for (let k = 1; k < s.runs.length; k++) {
        expect(s.runs[k].s - s.runs[k - 1].e).toBeGreaterThan(0.9);
        expect(s.runs[k].s - s.runs[k - 1].e).toBeLessThan(1.4);
      }
    });
  }

  test('a stereo file is mixed to the average of its channels', async ({ page, app }) => {
    await page.goto(app.url);
    await choose(page, fx.wav);
    const mono = (await seen(page)).rms!;
    await choose(page, fx.stereo);
    const stereo = (await seen(page)).rms!;
    // The speech is on the left channel only.
    expect(stereo / mono).toBeGreaterThan(0.48);
    expect(stereo / mono).toBeLessThan(0.52);
  });

  test('a dropped file loads the same way', async ({ page, app }) => {
    await page.goto(app.url);
    const bytes = readFileSync(fx.mp3).toString('base64');
    const dt = await page.evaluateHandle((b64) => {
      const data = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
      const t = new DataTransfer();
      t.items.add(new File([data], 'dropped.mp3', { type: 'audio/mpeg' }));
      return t;
    }, bytes);
    await page.dispatchEvent('#audioDrop', 'drop', { dataTransfer: dt });
    await expect(page.locator('#audioInfo')).toContainText('Loaded \u201Cdropped.mp3\u201D', { timeout: 20_000 });
    await expect(page.locator('#vadStats')).toHaveText(SUMMARY);
  });

  test('the same file chosen twice loads twice', async ({ page, app }) => {
    await page.goto(app.url);
    await choose(page, fx.ogg);
    await page.evaluate(() => {
      const w = window as unknown as { kavelin: { S: { pcm: unknown } }; firstPcm: unknown };
      w.firstPcm = w.kavelin.S.pcm;
    });
    await page.setInputFiles('#audioInput', fx.ogg);
    await page.waitForFunction(() => {
      const w = window as unknown as { kavelin: { S: { pcm: unknown } }; firstPcm: unknown };
      return w.kavelin.S.pcm && w.kavelin.S.pcm !== w.firstPcm;
    });
    await expect(page.locator('#audioInfo')).toContainText('Loaded \u201Cvoice.ogg\u201D');
  });

  test('a file that is not audio says so and leaves nothing loaded', async ({ page, app }) => {
    await page.goto(app.url);
    await choose(page, fx.wav);
    await page.setInputFiles('#audioInput', fx.notAudio);
    await expect(page.locator('#audioInfo')).toHaveText(
      'The browser could not decode \u201Cnotes.txt\u201D. Save or export the voiceover as MP3 or WAV and try again.',
    );
    await expect(page.locator('#audioInfo')).toHaveClass(/\bbad\b/);
    const s = await seen(page);
    expect([s.pcmLen, s.envLen, s.duration, s.runs]).toEqual([null, null, 0, []]);
    await expect(page.locator('#vadStats')).toBeHidden();
  });
});

test.describe('speech runs on the page', () => {
  test('Re-analyze before any voiceover warns and changes nothing', async ({ page, app }) => {
    await page.goto(app.url);
    await page.click('#reanalyze');
    await expect(page.locator('#vadStats')).toHaveText('Load a voiceover first.');
    await expect(page.locator('#vadStats')).toHaveClass(/\bwarn\b/);
    expect((await seen(page)).runs).toEqual([]);
  });

  test('Re-analyze reads the pause gap and silence floor again', async ({ page, app }) => {
    await page.goto(app.url);
    await choose(page, fx.wav);
    await page.fill('#pauseGap', '2000');
    await expect(page.locator('#vadStats')).toHaveText(SUMMARY);
    await page.click('#reanalyze');
    await expect(page.locator('#vadStats')).toHaveText(/in 1 phrases, separated by 0 pauses\.$/);
    await page.fill('#pauseGap', '300');
    const speech = async () => (await seen(page)).runs.reduce((t, r) => t + r.e - r.s, 0);
    await page.click('#reanalyze');
    await expect(page.locator('#vadStats')).toHaveText(SUMMARY);
    const atDefault = await speech();
    await page.fill('#silenceFloor', '60');
    await page.click('#reanalyze');
    const runs = (await seen(page)).runs;
    expect(runs.length).toBeGreaterThan(0);
    expect(await speech()).toBeLessThan(atDefault * 0.8);
  });
});

// Pixel colours of the waveform, sampled in the page.
async function columns(page: Page, times: number[], row: 'mid' | 'top' | 'bottom') {
  return page.evaluate(
    ({ times, row }) => {
      const S = (window as unknown as { kavelin: { S: { duration: number } } }).kavelin.S;
      const cv = document.getElementById('wave') as HTMLCanvasElement;
      const ctx = cv.getContext('2d')!;
      const y = row === 'top' ? 1 : row === 'bottom' ? cv.height - 2 : Math.floor(cv.height / 2);
      return times.map((t) => {
        const x = Math.round((t / S.duration) * cv.width);
        const d = ctx.getImageData(x, y, 1, 1).data;
        return '#' + [d[0], d[1], d[2]].map((v) => v.toString(16).padStart(2, '0')).join('');
      });
    },
    { times, row },
  );
}

test.describe('waveform', () => {
  test('shows speech in colour, pauses in grey, then caption and scene ticks', async ({ page, app }, info) => {
    await page.goto(app.url);
    const wave = page.locator('#wave');
    await choose(page, fx.wav);
    const s = await seen(page);
    const box = await wave.boundingBox();
    const ratio = await page.evaluate(() => devicePixelRatio);
    expect(await wave.evaluate((c: HTMLCanvasElement) => [c.width, c.height])).toEqual([
      Math.max(200, Math.round(box!.width * ratio)),
      Math.round(110 * ratio),
    ]);
    const mids = s.runs.map((r) => (r.s + r.e) / 2);
    const gaps = s.runs.slice(1).map((r, k) => (s.runs[k].e + r.s) / 2);
    expect(await columns(page, mids, 'mid')).toEqual(mids.map(() => '#f2b33d'));
    for (const c of await columns(page, gaps, 'mid')) expect(c).not.toBe('#f2b33d');
    expect(await columns(page, gaps, 'top')).toEqual(gaps.map(() => '#0b0c0e'));
    await wave.screenshot({ path: info.outputPath('wave-speech.png') });

    // A transcript as the recogniser would give it: captions and scenes
    // follow, a scene per phrase at this length.
    await page.fill('#sceneLen', '2');
    await page.evaluate((phrases) => {
      const k = (window as unknown as { kavelin: { S: any; hooks: any } }).kavelin;
      k.S.transcript = k.S.runs.map((r: { s: number; e: number }, i: number) => ({ start: r.s, end: r.e, text: phrases[i] }));
      k.hooks.align();
      k.hooks.buildScenes();
    }, PHRASES);
    const [caps, scenes] = await page.evaluate(() => {
      const S = (window as unknown as { kavelin: { S: any } }).kavelin.S;
      return [S.captions.map((c: { start: number }) => c.start), S.scenes.map((c: { start: number }) => c.start)];
    });
    expect(caps.length).toBeGreaterThanOrEqual(PHRASES.length);
    expect(scenes).toHaveLength(PHRASES.length);
    for (const c of await columns(page, caps, 'top')) expect(c).not.toBe('#0b0c0e');
    // The first scene's tick sits under the playhead at 0.
    for (const c of await columns(page, scenes.slice(1), 'bottom')) expect(c).not.toBe('#0b0c0e');
    for (const c of await columns(page, gaps, 'bottom')) expect(c).toBe('#0b0c0e');
    await wave.screenshot({ path: info.outputPath('wave-ticks.png') });
    await info.attach('waveform', { path: info.outputPath('wave-ticks.png'), contentType: 'image/png' });
  });
});
