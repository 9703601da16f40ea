import { pathToFileURL } from 'node:url';
import type { Page } from '@playwright/test';
import { expect, startApp, test, type App } from './app';
import { exeWithAddress, PAGE_FILE, startOnline, type FakeOnline, type Report } from './online';

const GREEN = 'rgb(21, 92, 61)';
const RED = 'rgb(142, 28, 32)';
const ORANGE = 'rgb(138, 74, 15)';
const HTTP_TEXT =
  'Served over http, but the clip proxy did not answer — online footage may come out as still pictures. Close this tab and start from “Start Kavelin.bat”.';

async function expectBar(page: Page, colour: string, text: string) {
  await expect(page.locator('#modeText')).toHaveText(text, { timeout: 8000 });
  await expect(page.locator('#modeBar')).toHaveCSS('background-color', colour);
  await expect(page.locator('#modeBar')).toHaveCSS('color', 'rgb(255, 255, 255)');
}

// An uncaught error while the given control has the focus; the page files it.
async function failWhileIn(page: Page, id: string, message: string) {
  await page.focus('#' + id);
  await page.evaluate((m) => setTimeout(() => { throw new Error(m); }, 0), message);
  await expect(page.locator('#errList li').last()).toContainText(message);
}

test.describe('mode bar', () => {
  test('in the app', async ({ page, app }) => {
    await page.goto(app.url);
    await expectBar(page, GREEN, `Kavelin app is running — everything works. (127.0.0.1:${app.port})`);
  });

  test('opened as a file', async ({ page }) => {
    // The outside-request guard would stop the file itself.
    await page.route((u) => u.protocol === 'file:', (r) => r.continue());
    await page.goto(pathToFileURL(PAGE_FILE).href);
    await expectBar(
      page,
      RED,
      'Opened as a file — the render will fail with online footage. Close this tab and double-click “Start Kavelin.bat” instead. (AI footage needs the launcher.)',
    );
  });

  test.describe('served by an online server', () => {
    let online: FakeOnline;
    test.beforeEach(async () => {
      online = await startOnline();
    });
    test.afterEach(async () => {
      await online.close();
    });
    const host = () => new URL(online.url).host;

    const cases: [string, Partial<FakeOnline['config']>, string, (h: string) => string][] = [
      ['Netlify', { kind: 'Netlify' }, GREEN, (h) => `Online server connected — render will work. (Netlify, ${h})`],
      ['Cloudflare with keys', { kind: 'Cloudflare', keys: 'agnes,gemini,pexels,cfai' }, GREEN, (h) => `Online server connected — render will work. (Cloudflare, ${h})`],
      ['another kind', { kind: 'Render' }, GREEN, (h) => `Local server connected — render will work. (Render server at ${h})`],
      ['no kind at all', { kind: null }, GREEN, (h) => `Local server connected — render will work. (local server at ${h})`],
      ['a ping answered "ok" and a line break', { pingBody: 'ok\n' }, GREEN, (h) => `Online server connected — render will work. (Netlify, ${h})`],
      ['a ping answered "OK"', { pingBody: 'OK' }, ORANGE, () => HTTP_TEXT],
      ['a ping answered 503', { pingStatus: 503 }, ORANGE, () => HTTP_TEXT],
      ['a ping that takes 2600 ms', { pingDelayMs: 2600 }, ORANGE, () => HTTP_TEXT],
    ];
    for (const [name, config, colour, text] of cases) {
      test(name, async ({ page }) => {
        Object.assign(online.config, config);
        await page.goto(online.url);
        await expectBar(page, colour, text(host()));
      });
    }

    test('reports reach its "/report" with the right fields, once per kind of problem', async ({ page }) => {
      await page.goto(online.url);
      await expectBar(page, GREEN, `Online server connected — render will work. (Netlify, ${host()})`);
      const before = Date.now();
      await failWhileIn(page, 'maxChars', 'caption chunk 12 broke');
      await failWhileIn(page, 'maxChars', 'caption chunk 13 broke');
      // Errors of scripts from other origins only ever say "Script error.".
      await page.route('https://cdn.example.test/widget.js', (r) =>
        r.fulfill({ contentType: 'text/javascript', body: 'throw new Error("hidden detail")' }),
      );
      await page.evaluate(() => {
        const s = document.createElement('script');
        s.src = 'https://cdn.example.test/widget.js';
        document.head.appendChild(s);
      });
      await expect(page.locator('#errList li').last()).toContainText('Script error.');
      await failWhileIn(page, 'presWidth', 'presenter gone');
      await expect.poll(() => online.reports.length, { timeout: 8000 }).toBe(2);
      const ua = await page.evaluate(() => navigator.userAgent);
      const [first, second] = online.reports;
      expect(first).toEqual({
        kind: 'page-error',
        title: expect.stringMatching(/caption chunk 12 broke \(line \d+\)$/),
        detail: '',
        version: '8.0',
        where: 'website · Captions',
        ua: ua.slice(0, 200),
        at: expect.any(Number),
      } satisfies Record<keyof Report, unknown>);
      expect(first.at).toBeGreaterThanOrEqual(before);
      expect(second).toMatchObject({ title: expect.stringContaining('presenter gone'), where: 'website · Presenter' });
    });
  });
});

test.describe('problem reports from the app', () => {
  test('none are sent without an online server', async ({ page, app }) => {
    const reportRequests: string[] = [];
    page.on('request', (r) => {
      if (new URL(r.url()).pathname === '/report') reportRequests.push(r.url());
    });
    await page.goto(app.url);
    await expectBar(page, GREEN, `Kavelin app is running — everything works. (127.0.0.1:${app.port})`);
    await failWhileIn(page, 'pauseGap', 'analysis broke');
    // The send would start 1500 ms after filing.
    await page.waitForTimeout(2500);
    expect(reportRequests).toEqual([]);
  });

  test.describe('with an online-server address built in', () => {
    let online: FakeOnline;
    let app: App;
    let copy: ReturnType<typeof exeWithAddress>;
    test.beforeAll(async () => {
      online = await startOnline({ kind: 'Netlify' });
      copy = exeWithAddress(online.url + '/');
      app = await startApp(copy.exe);
    });
    test.afterAll(async () => {
      app?.proc.kill();
      await online?.close();
      copy?.remove();
    });

    test('go to that server across origins; a failed send goes again with the next report', async ({ page }) => {
      online.reports.length = 0;
      online.config.dropReports = 1;
      await page.goto(app.url);
      await expectBar(page, GREEN, `Kavelin app is running — everything works. (127.0.0.1:${app.port})`);

      await failWhileIn(page, 'theme', 'footage step broke');
      await expect.poll(() => online.reportPosts, { timeout: 8000 }).toBe(1);
      expect(online.reports).toEqual([]);

      await failWhileIn(page, 'thumbText', 'thumbnail broke');
      await expect.poll(() => online.reports.length, { timeout: 8000 }).toBe(2);
      expect(online.reports.map((r) => [r.title.replace(/ \(line \d+\)$/, ''), r.where])).toEqual([
        ['Uncaught Error: footage step broke', 'PC app · AI footage'],
        ['Uncaught Error: thumbnail broke', 'PC app · YouTube pack'],
      ]);
    });
  });
});
