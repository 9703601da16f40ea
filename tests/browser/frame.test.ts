import { test, expect } from './app';

test.describe('page frame', () => {
  test('loads with its title and version stamp, cross-origin isolated, without console errors', async ({ page, app }) => {
    const problems: string[] = [];
    page.on('console', (m) => m.type() === 'error' && problems.push(m.text()));
    page.on('pageerror', (e) => problems.push(String(e)));
    await page.goto(app.url);
    await expect(page).toHaveTitle('Kavelin v8.0');
    await expect(page.locator('#verStamp')).toHaveText('v8.0 · build 2026-10-04');
    expect(await page.evaluate(() => crossOriginIsolated)).toBe(true);
    await expect(page.locator('link[rel~="icon"]')).toHaveAttribute('href', '/favicon.ico');
    await page.waitForTimeout(300);
    expect(problems).toEqual([]);
  });

  test('error bar keeps the last six lines and empties on dismiss', async ({ page, app }) => {
    const sent: string[] = [];
    page.on('request', (r) => {
      // Page, icon and the start-up ping are expected; nothing else may go to the app.
      if (!/\/(|favicon\.ico|__tovik_ping)$/.test(new URL(r.url()).pathname)) sent.push(r.url());
    });
    await page.goto(app.url);
    await expect(page.locator('#errBar')).toBeHidden();
    await page.evaluate(() => {
      for (let i = 1; i <= 7; i++) setTimeout(() => { throw new Error('boom ' + i); }, 0);
    });
    const lines = page.locator('#errList > *');
    await expect(lines).toHaveCount(6);
    await expect(lines.first()).toContainText('boom 2');
    await expect(lines.last()).toContainText('boom 7');
    await expect(page.locator('#errBar')).toBeVisible();
    await page.evaluate(() => {
      void Promise.reject(new Error('late'));
    });
    await expect(lines.last()).toContainText('Unfinished task failed: late');
    await page.click('#errDismiss');
    await expect(page.locator('#errBar')).toBeHidden();
    await expect(lines).toHaveCount(0);
    expect(sent.filter((u) => new URL(u).hostname === '127.0.0.1')).toEqual([]);
  });

  test('starts with storage disabled', async ({ page, app }) => {
    const problems: string[] = [];
    page.on('pageerror', (e) => problems.push(String(e)));
    await page.addInitScript(() => {
      Object.defineProperty(window, 'localStorage', {
        get() {
          throw new DOMException('storage is disabled', 'SecurityError');
        },
      });
    });
    await page.goto(app.url);
    await expect(page.locator('#verStamp')).toHaveText('v8.0 · build 2026-10-04');
    await expect(page.locator('#errBar')).toBeHidden();
    expect(problems).toEqual([]);
  });

  test('serves the icon the page links to', async ({ page, app }) => {
    const res = await page.request.get(app.url + 'favicon.ico');
    expect(res.status()).toBe(200);
    expect(res.headers()['content-type']).toBe('image/x-icon');
    expect((await res.body()).subarray(0, 4)).toEqual(Buffer.from([0, 0, 1, 0]));
  });
});
