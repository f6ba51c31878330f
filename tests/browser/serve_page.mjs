// The web page of tarvexctl serve in headless Chromium (Debian's, never a
// downloaded one): the fleet shows every exchange with its status; a click
// through an exchange and a module reaches the difference of two versions;
// a download holds the stored image's bytes; no console error, no failed
// request. Screenshots go to the directory given.
//
//   node serve_page.mjs TARVEXCTL MAKE_WEB_STORE SCREENSHOT_DIR
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';

const [tarvexctl, makeStore, shots] = process.argv.slice(2);
const CHROMIUM = '/usr/bin/chromium';

// Starts serve on a free port; resolves with its URL once it says where it
// listens, rejects when it ends first or says nothing within the deadline.
function startServer(store) {
  const child = spawn(tarvexctl, ['serve', '--store', store, '--listen', '127.0.0.1:0', '--quiet'],
                      { stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  let err = '';
  const ready = new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`serve said nothing in 30 s: ${out}${err}`)),
                             30000);
    child.stdout.on('data', (d) => {
      out += d;
      const m = out.match(/(http:\/\/127\.0\.0\.1:\d+)\//);
      if (m) {
        clearTimeout(timer);
        resolve(m[1]);
      }
    });
    child.stderr.on('data', (d) => { err += d; });
    child.on('exit', (code, signal) => {
      clearTimeout(timer);
      reject(new Error(`serve ended (${code ?? signal}): ${err}`));
    });
  });
  return { child, ready };
}

test('the fleet, a click through to a diff, and a download', async (t) => {
  assert.ok(fs.existsSync(CHROMIUM), `${CHROMIUM} is wanted (apt install chromium)`);
  fs.mkdirSync(shots, { recursive: true });
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tarvex-browser-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const store = path.join(dir, 'store');
  execFileSync(makeStore, [store], { stdio: 'inherit', timeout: 60000 });

  const server = startServer(store);
  t.after(() => server.child.kill('SIGTERM'));
  const base = await server.ready;

  const browser = await chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    timeout: 60000,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking',
           '--disable-component-update', '--no-first-run', '--disable-quic', '--disable-sync'],
  });
  t.after(() => browser.close());
  const context = await browser.newContext({ acceptDownloads: true,
                                             viewport: { width: 1280, height: 720 } });
  const page = await context.newPage();
  page.setDefaultTimeout(20000);
  const problems = [];
  page.on('console', (m) => { if (m.type() === 'error') problems.push(`console: ${m.text()}`); });
  page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
  // A link that turns into a download ends its navigation as "aborted": that
  // one, and only for the download's own URL, is no failure.
  const downloads = new Set();
  page.on('requestfailed', (r) => {
    const why = r.failure()?.errorText;
    if (!(why === 'net::ERR_ABORTED' && downloads.has(r.url())))
      problems.push(`failed: ${r.url()} ${why}`);
  });
  page.on('response', (r) => { if (r.status() >= 400) problems.push(`${r.status()}: ${r.url()}`); });

  // The fleet: every exchange with its status.
  await page.goto(`${base}/`);
  const expected = { alpha: 'OK', bravo: 'WARNING', charlie: 'CRITICAL', };
  for (const [name, status] of Object.entries(expected)) {
    const row = page.locator(`tr[data-exchange="${name}"]`);
    assert.equal((await row.locator('.status').textContent()).trim(), status, name);
  }
  assert.equal(await page.locator('tr.exchange').count(), Object.keys(expected).length);
  // The status colours come from the served style sheet.
  const colour = await page.locator('tr[data-exchange="charlie"] .status')
                           .evaluate((e) => getComputedStyle(e).backgroundColor);
  assert.equal(colour, 'rgb(198, 40, 40)');
  await page.screenshot({ path: path.join(shots, 'fleet.png'), fullPage: true });

  // Exchange, module, and the difference of its two versions.
  await page.click('a[href="/exchange/alpha"]');
  await page.waitForURL('**/exchange/alpha');
  assert.ok((await page.locator('h1').textContent()).includes('alpha'));
  await page.screenshot({ path: path.join(shots, 'exchange.png'), fullPage: true });
  await page.click('a.module[href="/exchange/alpha/module/5"]');
  await page.waitForURL('**/exchange/alpha/module/5');
  assert.equal(await page.locator('tr.version').count(), 2);
  await page.screenshot({ path: path.join(shots, 'module.png'), fullPage: true });

  // A download is the stored image, byte for byte.
  const link = page.locator('a.download').first();
  const href = await link.getAttribute('href');
  const run = href.split('/')[4];
  downloads.add(new URL(href, base).href);
  const [download] = await Promise.all([page.waitForEvent('download'), link.click()]);
  const got = fs.readFileSync(await download.path());
  const stored = fs.readFileSync(path.join(store, 'alpha', run, 'module-05.bin'));
  assert.ok(got.equals(stored), 'downloaded bytes equal the stored image');
  assert.equal(download.suggestedFilename(), `alpha-${run}-module-05.bin`);

  await page.click('form.diff button[type="submit"]');
  await page.waitForURL('**/exchange/alpha/module/5/diff?**');
  const diff = await page.locator('pre.diff').textContent();
  assert.match(diff, /header size: 300 -> 420/);
  assert.match(diff, /bytes differ in \d+ range/);
  await page.screenshot({ path: path.join(shots, 'diff.png'), fullPage: true });

  assert.deepEqual(problems, []);
});
