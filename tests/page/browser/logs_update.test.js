'use strict';
// The logs screen with its console capture, and the update check with its two
// screens, on the bundled page in Chromium. The manifest's site is answered by
// the test (support/site_route.js); native calls go to the fake shell.
const { describe, it, before, after, afterEach } = require('node:test');
const assert = require('node:assert/strict');
const { startBrowser } = require('../support/browser_page');
const { installFakeBridge } = require('../support/fake_bridge');
const { openWithSite } = require('../support/site_route');
const { buildSettings } = require('../support/page_files');

// Versions are chosen around the build's own, so any version setting works.
const settings = buildSettings();
const CURRENT = settings.APP_VERSION;
const [MAJOR, MINOR] = CURRENT.split('.').map(Number);
const MANIFEST_URL = settings.SITE_ORIGIN + '/v/v.json';
const DOWNLOAD_URL = settings.LEGAL_SITE_ORIGIN + '/download';

const VIEWPORT = { width: 400, height: 700 };
const manifest = (v) => ({ status: 200, body: JSON.stringify({ v }) });
let env;
const contexts = [];

async function open(options = {}) {
  const opened = await openWithSite(env, Object.assign({ viewport: VIEWPORT }, options));
  contexts.push(opened.context);
  return opened;
}

const ring = (page, level) => page.evaluate((l) => interceptor.getByLevel(l).map((e) => e.message), level);
const shownScreens = (page) => page.evaluate(() => [
  !!document.getElementById('update-screen'), document.querySelectorAll('#update-optional').length,
  !!document.querySelector('.phone')]);
const bridgeCalls = (page, cmd) => page.evaluate((c) => window.__bridgeCalls.filter((x) => x.cmd === c), cmd);
// What the user reads, one line per block.
const text = async (page, selector) => (await page.locator(selector).innerText()).replace(/\n+/g, '\n');
// Two frames: whatever the list asked for has been drawn.
const frames = (page) => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));

before(async () => { env = await startBrowser(); });
after(async () => { if (env) await env.stop(); });
afterEach(async () => { while (contexts.length) await contexts.pop().close(); });

describe('update check in the browser', () => {
  it('failures warn and leave the page as it is; a manifest without a version is silent', async () => {
    const { page, site } = await open();
    const before = site.requests.length;
    const cases = [
      [{ status: 404, body: 'not here' }, ['[update] http 404']],
      [{ status: 503, body: '{"v":"9.0"}' }, ['[update] http 503']],
      [{ status: 200, body: '{"v": 4.0' }, [/^\[update\] check failed: SyntaxError/]],
      [{ status: 200, body: '', fail: true }, [/^\[update\] check failed: TypeError/]],
      [{ status: 200, body: '{}' }, []],
      [{ status: 200, body: 'null' }, []],
      [{ status: 200, body: '{"v":""}' }, []],
      [{ status: 200, body: '{"version":"9.0"}' }, []]
    ];
    for (const [answer, warnings] of cases) {
      Object.assign(site, { fail: false }, answer);
      await page.evaluate(() => interceptor.clear());
      assert.equal(await page.evaluate(() => UpdateChecker.check()), false, answer.body);
      const seen = await ring(page, 'warn');
      assert.equal(seen.length, warnings.length, JSON.stringify(seen));
      warnings.forEach((w, i) => (typeof w === 'string' ? assert.equal(seen[i], w) : assert.match(seen[i], w)));
      assert.deepEqual(await ring(page, 'log'), [], 'no version line');
      assert.deepEqual(await shownScreens(page), [false, 0, true]);
    }
    assert.equal(site.requests.length - before, cases.length);
    assert.deepEqual(site.requests.map((r) => [r.method, r.url]).slice(-1), [['GET', MANIFEST_URL]]);
  });

  it('no answer head within 4 s aborts the request; an answer in time is used and not aborted later', async () => {
    const { page, site } = await open({ clock: true, site: { delayMs: Infinity } });
    const sent = site.requests.length;
    await page.evaluate(() => {
      interceptor.clear();
      window.__check = UpdateChecker.check();
    });
    await page.clock.runFor(3999);
    for (const t0 = Date.now(); site.requests.length === sent && Date.now() - t0 < 10000;) await page.waitForTimeout(10);
    assert.equal(site.requests.length, sent + 1, 'the request is out and unanswered');
    assert.deepEqual(await ring(page, 'warn'), []);
    await page.clock.runFor(1);
    assert.equal(await page.evaluate(() => window.__check), false);
    assert.match((await ring(page, 'warn')).join('|'), /^\[update\] check failed: AbortError/);

    const notNewer = `${MAJOR}.${MINOR}.9`;
    Object.assign(site, manifest(notNewer), { delayMs: 200 });
    await page.evaluate(() => {
      interceptor.clear();
      window.__check = UpdateChecker.check();
    });
    await page.clock.runFor(3900);
    assert.equal(await page.evaluate(() => window.__check), false);
    await page.clock.runFor(10000);
    assert.deepEqual([await ring(page, 'log'), await ring(page, 'warn')],
      [[`[update] current=${CURRENT} remote=${notNewer}`], []]);
  });

  it('versions that are not newer by major or minor show nothing; every check bypasses the cache', async () => {
    const { page, site } = await open();
    await page.evaluate(() => {
      const realFetch = window.fetch;
      window.__fetchModes = [];
      window.fetch = (url, options) => {
        window.__fetchModes.push([url, options && options.cache]);
        return realFetch(url, options);
      };
    });
    for (const v of [`${MAJOR}.${MINOR}.9`, `${MAJOR - 1}.9`, `${MAJOR}`, 'beta', `${MAJOR}.${MINOR}`, MAJOR - 1]) {
      Object.assign(site, manifest(v));
      await page.evaluate(() => interceptor.clear());
      assert.equal(await page.evaluate(() => UpdateChecker.check()), false, String(v));
      assert.deepEqual(await ring(page, 'log'), [`[update] current=${CURRENT} remote=` + v]);
      assert.deepEqual(await shownScreens(page), [false, 0, true], String(v));
    }
    assert.deepEqual(await page.evaluate(() => window.__fetchModes),
      Array(6).fill([MANIFEST_URL, 'no-store']));
  });

  it('a new major version stops the tunnel first, then replaces the whole page with the blocking screen', async () => {
    const remote = `${MAJOR + 1}.0<img src=x onerror="window.__injected=1">`;
    const { page } = await open({ site: manifest(remote), init: { script: installFakeBridge } });
    await page.evaluate(() => {
      window.__order = [];
      const mark = (what) => window.__order.push([what, !!document.querySelector('.phone'), VpnState.status]);
      window.App = window.App || {};
      App._stopStatusPolling = () => mark('status polling');
      App._stopStatsPolling = () => mark('traffic polling');
      App._stopHeartbeat = () => mark('heartbeat');
      VpnState.set('connected', { keyData: 'ss://key', host: '198.51.100.7', connectedAt: Date.now() });
      VpnState._opGen = 4;
      App.renderMainStatus = () => mark('render');
      const stop = ininative.disconnectVpn;
      ininative.disconnectVpn = function () {
        mark('stop');
        return stop.apply(this, arguments);
      };
      interceptor.clear();
    });
    assert.equal(await page.evaluate(() => UpdateChecker.check()), true);
    assert.deepEqual(await page.evaluate(() => window.__order), [
      ['status polling', true, 'connected'], ['traffic polling', true, 'connected'], ['heartbeat', true, 'connected'],
      ['stop', true, 'connected'], ['render', true, 'disconnected']]);
    assert.equal((await bridgeCalls(page, 'stop_proxy_client')).length, 1);
    assert.deepEqual(await page.evaluate(() => [VpnState.status, VpnState.keyData, VpnState.host, VpnState._opGen]),
      ['disconnected', null, null, 5]);

    assert.deepEqual(await page.evaluate(() => [...document.body.children].map((c) => c.id)), ['update-screen']);
    assert.equal(await text(page, '#update-screen'),
      'Tenvar\nДоступно обновление\nВышла новая версия v' + remote + '.\n' +
      'Чтобы продолжить, обновите приложение на сайте.\nТекущая версия: v' + CURRENT + '\nПерейти на сайт');
    assert.deepEqual(await page.evaluate(() => [document.querySelectorAll('img').length, window.__injected]), [0, undefined]);
    assert.deepEqual(await ring(page, 'log'), [`[update] current=${CURRENT} remote=` + remote]);
    const box = await page.locator('#update-screen').boundingBox();
    assert.deepEqual(box, { x: 0, y: 0, width: 400, height: 700 });

    await page.click('#update-download-btn');
    await page.waitForFunction(() => window.__bridgeCalls.some((c) => c.cmd === 'open_external'));
    assert.deepEqual((await bridgeCalls(page, 'open_external')).map((c) => c.args),
      [{ url: DOWNLOAD_URL }]);
  });

  it('the blocking screen comes even when the stop is refused; a page already disconnected is not set again', async () => {
    const { page } = await open({ site: manifest(`${MAJOR + 2}.2.1`), init: { script: installFakeBridge } });
    await page.evaluate(() => {
      window.__bridgeAnswers.stop_proxy_client = { reject: 'nothing to stop' };
      window.__renders = 0;
      window.App = window.App || {};
      App.renderMainStatus = () => { window.__renders++; };
      interceptor.clear();
    });
    assert.equal(await page.evaluate(() => UpdateChecker.check()), true);
    // Unhandled rejections are reported once the current task has ended.
    await page.evaluate(() => new Promise((r) => setTimeout(() => setTimeout(r, 0), 0)));
    assert.equal((await bridgeCalls(page, 'stop_proxy_client')).length, 1, 'the stop is asked for whatever the page thinks');
    assert.deepEqual(await page.evaluate(() => [VpnState.status, window.__renders]), ['disconnected', 0]);
    assert.deepEqual(await ring(page, 'error'), [], 'the refused stop is no unhandled rejection');
    assert.deepEqual(await shownScreens(page), [true, 0, false]);
  });

  it('the notice: ×, Позже and the backdrop dismiss it for this page load; its own clicks do not', async () => {
    const { page, site } = await open({ site: manifest(`${MAJOR}.${MINOR + 1}`), init: { script: installFakeBridge } });
    const dismissers = [
      ['×', () => page.click('#update-optional [aria-label="Закрыть"]')],
      ['Позже', () => page.click('#update-opt-later')],
      ['backdrop', () => page.mouse.click(8, 8)]
    ];
    for (const [name, dismiss] of dismissers) {
      await page.evaluate(() => { UpdateChecker._optionalDismissed = false; });
      assert.equal(await page.evaluate(() => UpdateChecker.check()), false);
      assert.deepEqual(await shownScreens(page), [false, 1, true], name);
      await dismiss();
      assert.deepEqual(await shownScreens(page), [false, 0, true], name);
      const before = site.requests.length;
      assert.equal(await page.evaluate(() => UpdateChecker.check()), false);
      assert.equal(site.requests.length, before + 1);
      assert.deepEqual(await shownScreens(page), [false, 0, true], name + ': a second check shows nothing');
    }

    await page.evaluate(() => { UpdateChecker._optionalDismissed = false; });
    site.body = JSON.stringify({ v: `${MAJOR}.${MINOR + 7}.<b>x</b>` });
    await page.evaluate(() => UpdateChecker.check());
    await page.evaluate(() => UpdateChecker.check());
    assert.deepEqual(await shownScreens(page), [false, 1, true], 'one notice at a time');
    assert.equal(await text(page, '#update-optional'),
      '×\nTenvar\nДоступно обновление\nВышла новая версия v' + `${MAJOR}.${MINOR + 7}.<b>x</b>` + '.\nПодробности и обновление — на сайте.\n' +
      'Перейти на сайт\nПозже');
    await page.click('#update-optional-title');
    await page.click('#update-opt-download');
    await page.waitForFunction(() => window.__bridgeCalls.some((c) => c.cmd === 'open_external'));
    assert.deepEqual((await bridgeCalls(page, 'open_external')).map((c) => c.args),
      [{ url: DOWNLOAD_URL }]);
    assert.deepEqual(await shownScreens(page), [false, 1, true], 'the download leaves the notice open');
    assert.equal(await page.evaluate(() => UpdateChecker._optionalDismissed), false);
  });
});

describe('console capture and logs screen in the browser', () => {
  it('an uncaught error and unhandled rejections become error entries, in the ring only', async () => {
    const { page } = await open();
    const consoleLines = [];
    page.on('console', (m) => consoleLines.push(m.text()));
    await page.evaluate(() => {
      interceptor.clear();
      setTimeout(() => { throw new Error('nobody catches this'); }, 0);
      Promise.reject(new Error('nobody handles this'));
      Promise.reject({ code: 7 });
      const img = document.createElement('img');
      window.__imgFailed = new Promise((r) => img.addEventListener('error', r));
      img.src = 'data:image/png;base64,broken';
      document.body.appendChild(img);
    });
    await page.waitForFunction(() => interceptor.logs.length >= 3);
    await page.evaluate(() => window.__imgFailed);
    const entries = await page.evaluate(() => interceptor.logs.map((e) => [e.level, e.message]));
    assert.equal(entries.length, 3, JSON.stringify(entries));
    const byStart = (prefix) => entries.filter(([, m]) => m.startsWith(prefix));
    assert.match(byStart('[onerror] ')[0][1], /^\[onerror\] Error: nobody catches this\n\s+at /);
    assert.match(byStart('[unhandledrejection] Error')[0][1], /^\[unhandledrejection\] Error: nobody handles this\n\s+at /);
    assert.deepEqual(byStart('[unhandledrejection] {')[0], ['error', '[unhandledrejection] {"code":7}']);
    assert.ok(entries.every(([level]) => level === 'error'));
    assert.deepEqual(consoleLines.filter((l) => /\[(onerror|unhandledrejection)\]/.test(l)), []);
  });

  it('the screen lists every level with its badge and colour, scrolled to the end; Clear empties it at once', async () => {
    const { page } = await open();
    await page.evaluate(() => {
      interceptor.clear();
      navigateTo('screen-debug');
    });
    assert.equal(await page.textContent('#content-logs'), 'Логов нет');
    await page.evaluate(() => {
      console.log('plain', { a: 1 });
      console.info('info line');
      console.warn('warn line');
      console.error('error line');
      console.debug('debug <b>not bold</b>');
    });
    await frames(page);
    const rows = await page.$$eval('#content-logs .log-entry', (list) => list.map((r) => [
      r.querySelector('.log-badge').textContent, r.querySelector('.log-time').textContent,
      r.querySelector('.log-message').textContent, getComputedStyle(r).borderLeftColor,
      getComputedStyle(r.querySelector('.log-message')).color]));
    assert.deepEqual(rows.map(([badge, , message, border, colour]) => [badge, message, border, colour]), [
      ['LOG', 'plain {"a":1}', 'rgb(58, 58, 58)', 'rgb(160, 160, 160)'],
      ['INFO', 'info line', 'rgb(59, 130, 246)', 'rgb(96, 165, 250)'],
      ['WARN', 'warn line', 'rgb(234, 179, 8)', 'rgb(250, 204, 21)'],
      ['ERR', 'error line', 'rgb(239, 68, 68)', 'rgb(248, 113, 113)'],
      ['DBG', 'debug <b>not bold</b>', 'rgb(168, 85, 247)', 'rgb(192, 132, 252)']]);
    assert.ok(rows.every(([, time]) => /^\d\d:\d\d:\d\d\.\d{3}$/.test(time)));
    assert.equal(await page.locator('#content-logs b').count(), 0);

    await page.evaluate(() => { for (let i = 0; i < 200; i++) console.log('filler line', i); });
    await frames(page);
    const scroll = await page.$eval('#content-logs', (l) => [l.scrollHeight > l.clientHeight,
      Math.abs(l.scrollHeight - l.clientHeight - l.scrollTop) <= 1]);
    assert.deepEqual(scroll, [true, true], 'a long list scrolls, and shows its end');
    const buttons = await page.$$eval('.debug-actions .btn', (list) => list.map((b) => [b.textContent,
      Math.round(b.getBoundingClientRect().width)]));
    assert.deepEqual(buttons.map(([t]) => t), ['Copy', 'Clear']);
    assert.equal(buttons[0][1], buttons[1][1], 'two equal buttons');

    await page.click('#debug-clear-btn');
    await frames(page);
    assert.equal(await page.textContent('#content-logs'), 'Логов нет');
    assert.equal(await page.evaluate(() => interceptor.logs.length), 0);
  });

  it('Copy selects the first 99,999 characters of every line for the copy command; a refused copy is logged', async () => {
    const { page } = await open();
    // What the copy command is given: the selected part of the text area, while it is in the page.
    // The spy answers for the command: whether a headless browser grants the real
    // clipboard depends on focus, which a busy machine does not guarantee.
    await page.evaluate(() => {
      window.__copies = [];
      window.__refuse = false;
      document.execCommand = (command) => {
        const area = document.activeElement;
        window.__copies.push([command, area.tagName, area.isConnected,
          area.value.slice(area.selectionStart, area.selectionEnd), area.value.length]);
        return !window.__refuse;
      };
    });
    const pushed = await page.evaluate(() => {
      interceptor.clear();
      navigateTo('screen-debug');
      for (let i = 0; i < 499; i++) console.warn('line ' + i + ' ' + 'w'.repeat(200));
      console.log('first line\nsecond line', { n: 1 });
      return interceptor.logs.map((e) => [e.level, e.ts]);
    });
    const messages = Array.from({ length: 499 }, (_, i) => 'line ' + i + ' ' + 'w'.repeat(200))
      .concat(['first line\nsecond line {"n":1}']);
    const full = pushed.map(([level, ts], i) => level + ' ' + new Date(ts).toISOString() + ' ' + messages[i] + '\n\n').join('');
    assert.ok(full.length > 99999);
    await page.click('#debug-copy-btn');
    const [copy] = await page.evaluate(() => window.__copies);
    assert.deepEqual(copy.slice(0, 3), ['copy', 'TEXTAREA', true]);
    assert.equal(copy[4], full.length, 'the text area holds every line');
    assert.equal(copy[3], full.slice(0, 99999));
    assert.equal(await page.locator('textarea').count(), 0, 'the text area is gone');
    assert.deepEqual(await ring(page, 'error'), []);

    await page.evaluate(() => { window.__refuse = true; });
    await page.click('#debug-copy-btn');
    assert.match((await ring(page, 'error')).join('|'), /^clipboard copy failed: Error/);
    assert.equal(await page.locator('textarea').count(), 0);
    await frames(page);
    assert.match(await page.locator('#content-logs .log-entry').last().innerText(), /ERR[\s\S]*clipboard copy failed:/);
  });
});
