import { mkdirSync } from 'node:fs';
import { expect, test } from './app';

const SECTIONS = [
  ['stepAudio', '01', 'Voiceover'],
  ['stepScript', '02', 'Captions'],
  ['stepLook', '03', 'Look'],
  ['stepPresenter', '04', 'Presenter'],
  ['stepFootage', '05', 'AI footage'],
  ['stepShots', '06', 'Shot list'],
  ['stepRender', '07', 'Preview & render'],
  ['stepYT', '08', 'YouTube pack'],
  ['stepDiag', '09', 'Diagnostics & keys'],
];

// What a control is and how it starts. `value` is the value (or "on"/"off"
// for a tick box); `range` is [min, max, step]; `options` the values in order.
type Control = { section: string; tag: string; type?: string; value?: string; range?: [string, string, string]; options?: string[] };
const C = (section: string, tag: string, more: Omit<Control, 'section' | 'tag'> = {}): Control => ({ section, tag, ...more });
const num = (section: string, value: string, min: string, max: string, step = '1') =>
  C(section, 'INPUT', { type: 'number', value, range: [min, max, step] });
const tick = (section: string) => C(section, 'INPUT', { type: 'checkbox', value: 'on' });
const slider = (section: string, value: string, min: string, max: string, step = '1') =>
  C(section, 'INPUT', { type: 'range', value, range: [min, max, step] });
const pick = (section: string, value: string, options: string[]) => C(section, 'SELECT', { value, options });
const button = (section: string) => C(section, 'BUTTON');
const line = (section: string) => C(section, 'P');

const CONTROLS: Record<string, Control> = {
  niche: pick('stepAudio', '', ['']),
  nicheDesc: line('stepAudio'),
  audioDrop: C('stepAudio', 'LABEL'),
  audioInput: C('stepAudio', 'INPUT', { type: 'file', value: '' }),
  audioInfo: line('stepAudio'),
  voiceVol: slider('stepAudio', '100', '0', '250', '5'),
  monVol: slider('stepAudio', '100', '0', '100', '5'),
  wave: C('stepAudio', 'CANVAS'),
  pauseGap: num('stepAudio', '300', '60', '2000', '10'),
  silenceFloor: num('stepAudio', '8', '1', '60'),
  reanalyze: button('stepAudio'),
  vadStats: line('stepAudio'),
  audioEl: C('stepAudio', 'AUDIO'),

  lang: pick('stepScript', 'english', ['english', 'urdu', 'hindi', 'arabic', 'spanish', 'french', 'german', 'portuguese', 'turkish', 'auto']),
  asrSize: pick('stepScript', 'base', ['tiny', 'base', 'small']),
  maxChars: num('stepScript', '32', '8', '90'),
  asrDevice: pick('stepScript', 'auto', ['auto', 'cpu']),
  alignBtn: button('stepScript'),
  asrFill: C('stepScript', 'SPAN'),
  asrLeft: C('stepScript', 'SPAN'),
  asrRight: C('stepScript', 'SPAN'),
  alignStatus: line('stepScript'),
  exportSrt: button('stepScript'),
  capList: C('stepScript', 'OL'),

  aspect: pick('stepLook', '16:9', ['16:9', '9:16', '1:1']),
  sceneLen: num('stepLook', '6', '2', '30', '0.5'),
  fps: pick('stepLook', '30', ['30', '24', '60']),
  dimPct: num('stepLook', '25', '0', '85'),
  kenburns: tick('stepLook'),
  crossfade: tick('stepLook'),
  vignette: tick('stepLook'),
  grade: pick('stepLook', 'none', ['none', 'warm', 'teal', 'moody', 'bw', 'sepia', 'faded', 'punchy']),
  noiseType: pick('stepLook', 'off', ['off', 'grain', 'black', 'static']),
  noiseAmt: num('stepLook', '40', '0', '100', '5'),
  atmos: pick('stepLook', 'off', ['off', 'fog', 'dust', 'rain', 'embers', 'rays', 'snow']),
  retro: pick('stepLook', 'off', ['off', 'vhs', 'film', 'crt', 'glitch']),
  ccBright: slider('stepLook', '100', '50', '150'),
  ccContrast: slider('stepLook', '100', '50', '160'),
  ccSat: slider('stepLook', '100', '0', '200'),
  ccWarm: slider('stepLook', '0', '-100', '100'),
  ccReset: button('stepLook'),
  template: C('stepLook', 'SELECT'),
  ovSize: num('stepLook', '0', '0', '30', '0.5'),
  ovPos: num('stepLook', '0', '0', '98'),
  ovX: num('stepLook', '0', '-45', '45'),
  ovFill: C('stepLook', 'INPUT', { type: 'color', value: '#ffffff' }),
  ovActive: C('stepLook', 'INPUT', { type: 'color', value: '#ffd400' }),
  resetTpl: button('stepLook'),

  presDrop: C('stepPresenter', 'LABEL'),
  presInput: C('stepPresenter', 'INPUT', { type: 'file', value: '' }),
  presName: line('stepPresenter'),
  presThumb: C('stepPresenter', 'DIV'),
  presSide: pick('stepPresenter', 'right', ['right', 'left']),
  presWidth: num('stepPresenter', '36', '10', '80'),
  presBase: num('stepPresenter', '100', '30', '140'),
  presGap: num('stepPresenter', '0', '0', '30', '0.5'),
  presClear: button('stepPresenter'),
  presShow: tick('stepPresenter'),
  presSoften: tick('stepPresenter'),
  presShadow: tick('stepPresenter'),
  presTrim: tick('stepPresenter'),
  presPush: tick('stepPresenter'),

  footageSrc: pick('stepFootage', 'ai', ['ai', 'stock']),
  agnesVideoN: num('stepFootage', '8', '0', '300'),
  agnesVideoModel: pick('stepFootage', 'agnes-video-v2.0', ['agnes-video-v2.0', 'agnes-video-2.5-flash']),
  agnesWait: num('stepFootage', '40', '3', '300'),
  agnesTest: button('stepFootage'),
  imgStyle: C('stepFootage', 'SELECT'),
  aiImgProvider: pick('stepFootage', 'agnes', ['agnes', 'pollinations']),
  motionAmt: pick('stepFootage', '0.032', ['0.018', '0.032', '0.05']),
  aiTest: button('stepFootage'),
  theme: C('stepFootage', 'INPUT', { type: 'text', value: 'cinematic dark moody' }),
  aiCap: num('stepFootage', '300', '1', '1000'),
  aiMotion: tick('stepFootage'),
  uniqueClips: tick('stepFootage'),
  fetchBtn: button('stepFootage'),
  clearPool: button('stepFootage'),
  agnesStatus: line('stepFootage'),
  aiStatus: line('stepFootage'),
  poolStatus: line('stepFootage'),
  poolWarn: line('stepFootage'),
  poolGrid: C('stepFootage', 'DIV'),

  shotCount: C('stepShots', 'SPAN'),
  exportJson: button('stepShots'),
  shotBody: C('stepShots', 'TBODY'),

  previewBox: C('stepRender', 'DIV'),
  preview: C('stepRender', 'CANVAS'),
  scrub: slider('stepRender', '0', '0', '1000'),
  playBtn: button('stepRender'),
  timeLbl: C('stepRender', 'SPAN'),
  renderRange: pick('stepRender', 'full', ['full', '60', '15']),
  bitrate: pick('stepRender', '6000', ['4000', '6000', '10000', '16000']),
  outRes: pick('stepRender', '1080', ['1080', '720']),
  makeMode: pick('stepRender', 'fast', ['fast', 'record']),
  renderBtn: button('stepRender'),
  stopBtn: button('stepRender'),
  oneClick: button('stepRender'),
  renderStatus: line('stepRender'),
  progFill: C('stepRender', 'SPAN'),
  elapsedLbl: C('stepRender', 'SPAN'),
  remainLbl: C('stepRender', 'SPAN'),
  tabNote: C('stepRender', 'P'),
  tabNoteTxt: C('stepRender', 'SPAN'),
  doneBox: C('stepRender', 'DIV'),
  dlName: C('stepRender', 'STRONG'),
  dlSize: C('stepRender', 'SPAN'),
  dlLink: C('stepRender', 'A'),
  exportSrt2: button('stepRender'),
  exportJson2: button('stepRender'),

  ytBtn: button('stepYT'),
  thumbBtn: button('stepYT'),
  ytSave: button('stepYT'),
  ytStatus: line('stepYT'),
  ytTitle: C('stepYT', 'INPUT', { type: 'text', value: '' }),
  ytTitles: C('stepYT', 'DIV'),
  ytDesc: C('stepYT', 'TEXTAREA', { value: '' }),
  ytTags: C('stepYT', 'TEXTAREA', { value: '' }),
  copyTitle: button('stepYT'),
  copyDesc: button('stepYT'),
  copyTags: button('stepYT'),
  thumbCanvas: C('stepYT', 'CANVAS'),
  thumbText: C('stepYT', 'INPUT', { type: 'text', value: '' }),
  thumbRedraw: button('stepYT'),
  thumbSave: button('stepYT'),

  runChecks: button('stepDiag'),
  copyReport: button('stepDiag'),
  sendReport: button('stepDiag'),
  resetGpu: button('stepDiag'),
  diagOut: C('stepDiag', 'PRE'),
  keysBox: C('stepDiag', 'DETAILS'),
  agnesKey: C('stepDiag', 'INPUT', { type: 'password', value: '' }),
  geminiKey: C('stepDiag', 'INPUT', { type: 'password', value: '' }),
  saveAiKeys: button('stepDiag'),
  forgetAiKeys: button('stepDiag'),
  aiKeyStatus: line('stepDiag'),
};

test.describe('classic page', () => {
  test.beforeEach(async ({ page, app }) => {
    await page.goto(app.url);
    await expect(page.locator('#modeBar')).toHaveClass(/green/, { timeout: 8000 });
  });

  test('nine numbered sections in order', async ({ page }) => {
    const found = await page.$$eval('main > section.step', (els) =>
      els.map((s) => [s.id, s.querySelector('.stepNum')!.textContent, s.querySelector('h2')!.textContent]),
    );
    expect(found).toEqual(SECTIONS);
  });

  test('every control is in its section with its default', async ({ page }) => {
    const seen = await page.evaluate((ids) => {
      const out: Record<string, unknown> = {};
      for (const id of ids) {
        const el = document.getElementById(id) as (HTMLInputElement & HTMLSelectElement) | null;
        if (!el) {
          out[id] = null;
          continue;
        }
        const r: Record<string, unknown> = { section: el.closest('section.step')?.id, tag: el.tagName };
        if (el.tagName === 'INPUT') r.type = el.type;
        if (el.type === 'checkbox') r.value = el.checked ? 'on' : 'off';
        else if ('value' in el && ['INPUT', 'SELECT', 'TEXTAREA'].includes(el.tagName)) r.value = el.value;
        if (el.type === 'number' || el.type === 'range') r.range = [el.min, el.max, el.step];
        if (el.tagName === 'SELECT' && el.options.length) r.options = [...el.options].map((o) => o.value);
        out[id] = r;
      }
      return out;
    }, Object.keys(CONTROLS));
    // Lists that their owners fill start empty.
    for (const id of ['template', 'imgStyle']) delete (seen[id] as Record<string, unknown>).value;
    expect(seen).toEqual(CONTROLS);
  });

  test('fixed sizes, limits and first states', async ({ page }) => {
    const got = await page.evaluate(() => {
      const c = (id: string) => document.getElementById(id) as HTMLCanvasElement;
      const i = (id: string) => document.getElementById(id) as HTMLInputElement;
      return {
        preview: [c('preview').width, c('preview').height],
        wave: [c('wave').width, c('wave').height, c('wave').getBoundingClientRect().height],
        thumb: [c('thumbCanvas').width, c('thumbCanvas').height],
        maxLength: [i('ytTitle').maxLength, i('thumbText').maxLength],
        accept: [i('audioInput').accept, i('presInput').accept],
        autocomplete: [i('agnesKey').autocomplete, i('geminiKey').autocomplete],
        stopDisabled: (document.getElementById('stopBtn') as HTMLButtonElement).disabled,
        hidden: ['audioEl', 'tabNote', 'doneBox', 'capList'].map((id) => document.getElementById(id)!.hidden),
        niche: document.querySelector<HTMLSelectElement>('#niche')!.options[0].text,
        noImage: document.getElementById('presThumb')!.textContent,
        mode: document.getElementById('modeText')!.textContent,
      };
    });
    expect(got).toEqual({
      preview: [1920, 1080],
      wave: [1200, 110, 110],
      thumb: [1280, 720],
      maxLength: [100, 60],
      accept: ['audio/*,.mp3,.wav,.m4a,.aac,.ogg', 'image/*'],
      autocomplete: ['off', 'off'],
      stopDisabled: true,
      hidden: [true, true, true, true],
      niche: '— Choose your niche —',
      noImage: 'No image yet',
      mode: expect.stringMatching(/^Kavelin app is running — everything works\. \(127\.0\.0\.1:\d+\)$/),
    });
    await expect(page.locator('#keysBox > summary')).toHaveText('API keys');
    await expect(page.locator('#oneClick')).toHaveText('Make video — one click');
  });

  test('a screen reader finds a name for every control', async ({ page }) => {
    await page.click('#keysBox > summary');
    const controls = page.locator('main :is(input, select, textarea, button):visible');
    const n = await controls.count();
    expect(n).toBeGreaterThan(80);
    for (let i = 0; i < n; i++) await expect(controls.nth(i)).toHaveAccessibleName(/\S/);
  });

  test('keyboard focus shows a ring', async ({ page }) => {
    for (const [from, to, ringOn] of [
      ['maxChars', 'asrDevice', 'asrDevice'],
      ['niche', 'audioInput', 'audioDrop'],
      ['ccReset', 'template', 'template'],
    ]) {
      await page.focus('#' + from);
      await page.keyboard.press('Tab');
      await expect(page.locator('#' + to)).toBeFocused();
      expect(await page.$eval('#' + ringOn, (el) => getComputedStyle(el).boxShadow)).not.toBe('none');
    }
  });

  test('drop zones light up under a dragged file; a file dropped beside them leaves the page alone', async ({ page }) => {
    const errors: string[] = [];
    page.on('pageerror', (e) => errors.push(String(e)));
    const dt = await page.evaluateHandle(() => {
      const d = new DataTransfer();
      d.items.add(new File(['RIFF'], 'voice.wav', { type: 'audio/wav' }));
      d.items.add(new File(['RIFF'], 'second.wav', { type: 'audio/wav' }));
      return d;
    });
    for (const zone of ['#audioDrop', '#presDrop']) {
      await page.dispatchEvent(zone, 'dragenter', { dataTransfer: dt });
      await expect(page.locator(zone)).toHaveClass(/\bover\b/);
      await page.dispatchEvent(zone, 'drop', { dataTransfer: dt });
      await expect(page.locator(zone)).not.toHaveClass(/\bover\b/);
    }
    const url = page.url();
    const prevented = await page.evaluate((d) => {
      const ev = new DragEvent('drop', { dataTransfer: d, bubbles: true, cancelable: true });
      document.querySelector('.pageHead')!.dispatchEvent(ev);
      return ev.defaultPrevented;
    }, dt);
    expect(prevented).toBe(true);
    expect(page.url()).toBe(url);
    expect(errors).toEqual([]);
  });

  test('choosing the same file twice leaves the field empty each time, without errors', async ({ page }) => {
    const errors: string[] = [];
    page.on('pageerror', (e) => errors.push(String(e)));
    const file = { name: 'voice.mp3', mimeType: 'audio/mpeg', buffer: Buffer.from('ID3') };
    for (let i = 0; i < 2; i++) {
      await page.setInputFiles('#audioInput', file);
      await expect(page.locator('#audioInput')).toHaveValue('');
    }
    await expect(page.locator('#errBar')).toBeHidden();
    expect(errors).toEqual([]);
  });

  test('stored choices come back after a reload, the rest starts at its default', async ({ page }) => {
    await page.selectOption('#makeMode', 'record');
    await page.selectOption('#outRes', '720');
    await page.fill('#theme', 'warm watercolor health explainer');
    await page.selectOption('#aspect', '9:16');
    await page.fill('#maxChars', '50');
    await page.reload();
    await expect(page.locator('#makeMode')).toHaveValue('record');
    await expect(page.locator('#outRes')).toHaveValue('720');
    await expect(page.locator('#theme')).toHaveValue('warm watercolor health explainer');
    await expect(page.locator('#aspect')).toHaveValue('16:9');
    await expect(page.locator('#maxChars')).toHaveValue('32');
  });

  test('grids fall to two columns below 820 px and to one below 520 px', async ({ page }) => {
    for (const [width, cols] of [
      [1440, 4],
      [820, 4],
      [819, 2],
      [520, 2],
      [519, 1],
    ]) {
      await page.setViewportSize({ width, height: 920 });
      const got = await page.$eval('#stepScript .grid.g4', (el) => getComputedStyle(el).gridTemplateColumns.split(' ').length);
      expect([width, got]).toEqual([width, cols]);
    }
  });

  for (const width of [1440, 820, 520]) {
    test(`fits a ${width} px window; screenshot kept`, async ({ page }) => {
      await page.setViewportSize({ width, height: 920 });
      await expect(page.locator('#modeBar')).toHaveCSS('background-color', 'rgb(21, 92, 61)', { timeout: 8000 });
      const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
      expect(overflow).toBeLessThanOrEqual(0);
      const offside = await page.$$eval('main :is(input, select, textarea, button, canvas)', (els) =>
        els
          .filter((el) => (el as HTMLElement).offsetParent !== null)
          .filter((el) => {
            const r = el.getBoundingClientRect();
            return r.left < 0 || r.right > window.innerWidth;
          })
          .map((el) => el.id || el.tagName),
      );
      expect(offside).toEqual([]);
      mkdirSync('tests/artifacts/screens', { recursive: true });
      await page.screenshot({ path: `tests/artifacts/screens/classic-${width}.png`, fullPage: true, animations: 'disabled' });
      await page.screenshot({ path: `tests/artifacts/screens/classic-${width}-top.png`, animations: 'disabled' });
    });
  }
});
