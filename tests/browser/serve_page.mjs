// The web page of tarvexctl serve in headless Chromium (Debian's, never a
// downloaded one), over a store with an exchange of each kind: OK, a failed
// module, stale, down for four runs, a module vanished from the listing, one
// retired, a damaged version, one the inventory names but the store has never
// seen, and one the inventory no longer names.
//
// Every kind of page, on a desktop (1280 px) and a phone (390 px): no
// sideways scrolling of the page, no serious or critical finding of axe-core,
// no console error (a refusal by the Content-Security-Policy is one), no
// failed request but the refusals asked for. Then what an engineer does: the
// fleet worst first, a strip mark to its run, "changed" to its diff, the
// compare menus holding the versions in the address, a download byte for byte.
// Screenshots of every page go to the directory given.
//
//   node serve_page.mjs TARVEXCTL MAKE_WEB_STORE SCREENSHOT_DIR
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';
import { chromium } from 'playwright-core';

const [tarvexctl, makeStore, shots] = process.argv.slice(2);
const CHROMIUM = '/usr/bin/chromium';
const axeSource = fs.readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'),
                                  'utf8');

const VIEWPORTS = {
  desktop: { viewport: { width: 1280, height: 800 } },
  phone: { viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true },
};

// Starts serve on a free port; resolves with its URL once it says where it
// listens, rejects when it ends first or says nothing within the deadline.
function startServer(store, inventory) {
  const child = spawn(tarvexctl, ['serve', '--store', store, '--listen', '127.0.0.1:0', '--quiet',
                                  '--inventory', inventory],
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

// Watches a page for what no page may do; `allowed` are URLs whose refusal
// (status 4xx) or abort (a download) is asked for.
function watch(page, allowed) {
  const problems = [];
  page.on('console', (m) => {
    if (m.type() === 'error' && !allowed.has(m.location().url))
      problems.push(`console: ${m.text()}`);
  });
  page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
  page.on('requestfailed', (r) => {
    // What a page still fetches when it is left (its icon, say) the browser
    // abandons: net::ERR_ABORTED, its own doing. A server's failure is
    // another error, or a status below.
    const abandoned = r.failure()?.errorText === 'net::ERR_ABORTED' && r.resourceType() !== 'document';
    if (!allowed.has(r.url()) && !abandoned)
      problems.push(`failed: ${r.url()} ${r.failure()?.errorText}`);
  });
  page.on('response', (r) => {
    if (r.status() >= 400 && !allowed.has(r.url()))
      problems.push(`${r.status()}: ${r.url()}`);
  });
  return problems;
}

// The page's own width against the window's: a page that scrolls sideways
// is wider than the window; a box that scrolls on its own is not counted.
async function overflow(page) {
  return page.evaluate(() => {
    const width = document.documentElement.clientWidth;
    const wide = [];
    for (const e of document.querySelectorAll('body *')) {
      const r = e.getBoundingClientRect();
      let inBox = false;
      for (let p = e.parentElement; p && !inBox; p = p.parentElement)
        inBox = ['auto', 'scroll', 'hidden'].includes(getComputedStyle(p).overflowX);
      if (!inBox && r.right > width + 0.5 && r.width > 0)
        wide.push(`${e.tagName.toLowerCase()}.${e.className} right ${Math.round(r.right)}`);
    }
    return { page: document.documentElement.scrollWidth, width, wide: wide.slice(0, 5) };
  });
}

async function axeFindings(page) {
  await page.evaluate(axeSource);
  const result = await page.evaluate(() => window.axe.run(document, { resultTypes: ['violations'] }));
  return result.violations
    .filter((v) => v.impact === 'serious' || v.impact === 'critical')
    .map((v) => `${v.id} (${v.impact}): ${v.help}: ` +
                v.nodes.slice(0, 3).map((n) => n.target.join(' ')).join(', '));
}

test('serve\'s pages on a desktop and a phone, and what an engineer does with them', async (t) => {
  assert.ok(fs.existsSync(CHROMIUM), `${CHROMIUM} is wanted (apt install chromium)`);
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tarvex-browser-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const store = path.join(dir, 'store');
  execFileSync(makeStore, [store], { stdio: 'inherit', timeout: 60000 });
  // golf is named but was never backed up; kilo is in the store, no longer named.
  const inventory = path.join(dir, 'inventory');
  fs.writeFileSync(inventory, ['alpha', 'bravo', 'charlie', 'delta', 'foxtrot', 'golf']
    .map((name) => `${name} 127.0.0.1:10001\n`).join(''));

  const server = startServer(store, inventory);
  t.after(() => server.child.kill('SIGTERM'));
  const base = await server.ready;
  const runsOf = (name) => fs.readdirSync(path.join(store, name))
    .filter((f) => /^\d{8}T\d{6}Z$/.test(f)).sort();
  const alpha = runsOf('alpha');

  const browser = await chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    timeout: 60000,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking',
           '--disable-component-update', '--no-first-run', '--disable-quic', '--disable-sync'],
  });
  t.after(() => browser.close());

  // Every kind of page: [name, path, status].
  const pages = [
    ['fleet', '/', 200],
    ['software', '/software', 200],
    ['exchange', '/exchange/foxtrot', 200],
    ['exchange-down', '/exchange/delta', 200],
    ['exchange-never', '/exchange/golf', 200],
    ['module-damaged', '/exchange/foxtrot/module/2', 200],
    ['run', `/exchange/alpha/run/${alpha[2]}`, 200],
    ['diff', `/exchange/alpha/module/5/diff?a=${alpha[0]}&b=${alpha[2]}`, 200],
    ['error', '/exchange/zulu', 404],
  ];
  for (const [kind, options] of Object.entries(VIEWPORTS)) {
    await t.test(`every page at ${options.viewport.width} px`, async () => {
      fs.mkdirSync(path.join(shots, kind), { recursive: true });
      const context = await browser.newContext(options);
      const page = await context.newPage();
      page.setDefaultTimeout(20000);
      const allowed = new Set([`${base}/exchange/zulu`]);
      const problems = watch(page, allowed);
      for (const [name, where, status] of pages) {
        const response = await page.goto(`${base}${where}`);
        assert.equal(response.status(), status, where);
        assert.match(await page.locator('meta[name="viewport"]').getAttribute('content'),
                     /width=device-width/, where);
        assert.equal(await page.locator('header nav a[href="/"]').count() > 0, true, where);
        await page.screenshot({ path: path.join(shots, kind, `${name}.png`), fullPage: true });
        const o = await overflow(page);
        assert.ok(o.page <= o.width && o.wide.length === 0,
                  `${where} scrolls sideways at ${o.width} px: ${o.page} px, ${o.wide.join('; ')}`);
        assert.deepEqual(await axeFindings(page), [], where);
      }
      assert.deepEqual(problems, []);
      await context.close();
    });
  }

  await t.test('problems first, each run a link, "changed" to its diff, a download', async () => {
    const context = await browser.newContext({ ...VIEWPORTS.desktop, acceptDownloads: true });
    const page = await context.newPage();
    page.setDefaultTimeout(20000);
    const downloads = new Set();
    const problems = watch(page, downloads);
    await page.goto(`${base}/`);
    // Worst first, then by name.
    const order = await page.locator('tr.exchange').evaluateAll(
      (rows) => rows.map((r) => r.dataset.exchange));
    assert.deepEqual(order, ['charlie', 'delta', 'golf', 'bravo', 'foxtrot', 'alpha', 'kilo']);
    const problem = async (name) =>
      (await page.locator(`tr[data-exchange="${name}"] .problem-cell`).innerText()).trim();
    assert.match(await problem('delta'), /^Down since \d{8}T\d{6}Z \(.* ago\), 4 runs: connection refused/);
    assert.doesNotMatch(await problem('delta'), /module 0[12]: the listing failed/);
    assert.match(await problem('bravo'), /module 07: no reply within 10 s; failing since .*, 1 run/);
    assert.match(await problem('foxtrot'), /module 09: missing from the listing.*failing since .*, 2 runs/);
    assert.match(await problem('foxtrot'), /module 02: 1 older stored copy damaged/);
    assert.match(await problem('foxtrot'), /module 04 retired/);
    assert.match(await problem('golf'), /never backed up/);
    assert.match(await problem('kilo'), /not in the inventory/);
    assert.match(await page.locator('.asof').innerText(), /^Page as of \d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC$/);
    const status = page.locator('tr[data-exchange="bravo"] .status');
    assert.equal((await status.textContent()).trim(), 'WARNING');

    // The strip's newest mark of alpha is its latest run, reached from the keyboard.
    const mark = page.locator('tr[data-exchange="alpha"] .strip a').last();
    await mark.focus();
    await page.keyboard.press('Enter');
    await page.waitForURL(`**/exchange/alpha/run/${alpha[2]}`);
    await page.click('tr:has(a.module[href="/exchange/alpha/module/5"]) a.changed');
    await page.waitForURL('**/exchange/alpha/module/5/diff?**');
    assert.match(await page.locator('.diff-summary').innerText(), /bytes differ in \d+ range/);
    assert.match(await page.locator('table.fields tr.changed').first().innerText(),
                 /size.*300\s+420/s);
    assert.match(await page.locator('pre.dump').first().innerText(),
                 /^000000 - 2C 01 00 00 .*\|.*\|\n {7}\+ A4 01 00 00 .*\|.*\|$/m);

    // The menus hold the versions the address names, though the "from" run
    // is not the first run holding its version: Compare shows the same diff.
    await page.goto(`${base}/exchange/alpha/module/5/diff?a=${alpha[1]}&b=${alpha[2]}`);
    const before = await page.locator('.diff-summary').innerText();
    assert.notEqual(await page.locator('#diff-a').inputValue(), await page.locator('#diff-b').inputValue());
    await page.click('form.compare button[type="submit"]');
    await page.waitForLoadState();
    assert.equal(await page.locator('.diff-summary').innerText(), before);
    assert.doesNotMatch(before, /identical/);

    // A download is the stored image, byte for byte.
    await page.goto(`${base}/exchange/alpha/module/5`);
    const link = page.locator('tr.version a.download').first();
    const href = await link.getAttribute('href');
    const run = href.split('/')[4];
    downloads.add(new URL(href, base).href);
    const [download] = await Promise.all([page.waitForEvent('download'), link.click()]);
    const got = fs.readFileSync(await download.path());
    assert.ok(got.equals(fs.readFileSync(path.join(store, 'alpha', run, 'module-05.bin'))));
    assert.equal(download.suggestedFilename(), `alpha-${run}-module-05.bin`);

    // The damaged version is flagged on its module's page, and has no download.
    await page.goto(`${base}/exchange/foxtrot/module/2`);
    assert.match(await page.locator('.alert').innerText(), /Damaged copies/);
    const damaged = page.locator('tr.version.damaged');
    assert.equal(await damaged.count(), 1);
    assert.match(await damaged.innerText(), /every copy damaged/);
    assert.deepEqual(problems, []);
    await context.close();
  });
});
