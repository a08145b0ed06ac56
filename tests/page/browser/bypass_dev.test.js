'use strict';
// The bypass lists and developer mode on the bundled page in Chromium: the
// lists come from the mock's main web site routes, the partner channel goes
// through the strict fake shell to the mock, and the controls are clicked.
const { describe, it, before, after, beforeEach, afterEach } = require('node:test');
const assert = require('node:assert/strict');
const https = require('node:https');
const { startBrowser } = require('../support/browser_page');
const { installFakeBridge } = require('../support/fake_bridge');
const { timeOutHeldTries } = require('../support/held_tries');
const { BYPASS } = require('../../fixtures/mock-service/server');

const MANIFEST = 'GET /api/bypass/bypass_V.json';
const IPS = 'GET /api/bypass/bypass_ips.json';
const DOMAINS = 'GET /api/bypass/bypass_domains.json';

let env;
const contexts = [];
// The partner channel: 'forward' carries the request to the mock marked as
// such, 'none' is a channel that gives no answer.
const partner = { mode: 'forward', seen: [] };

function partnerRequest(args) {
  partner.seen.push(args);
  if (partner.mode === 'none') return Promise.reject('proxy-client.exe не найден');
  const url = new URL(args.url);
  return new Promise((resolve) => {
    const req = https.request({ host: '127.0.0.1', port: env.mockPort, path: url.pathname + url.search, method: args.method,
      headers: Object.assign({}, args.headers, { 'X-Via': 'partner' }), rejectUnauthorized: false }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, body: Buffer.concat(chunks).toString('utf8') }));
    });
    req.on('error', () => resolve({ status: 0, body: '', error: 'network' }));
    req.end(args.body || undefined);
  });
}

async function openPage() {
  const { page, context } = await env.open({ clock: true, init: { script: installFakeBridge }, partner: partnerRequest });
  contexts.push(context);
  await page.setViewportSize({ width: 400, height: 700 });
  return page;
}

// Runs an expression of the page to its end while the page clock moves on.
async function call(page, source, runMs = 0) {
  await page.evaluate((s) => {
    window.__done = false;
    // eslint-disable-next-line no-new-func
    Promise.resolve().then(new Function('return (' + s + ')'))
      .then((v) => { window.__result = { ok: v }; }, (e) => { window.__result = { err: e }; })
      .finally(() => { window.__done = true; });
  }, source);
  for (let i = 0; i < 400 && !(await page.evaluate(() => window.__done)); i++) {
    if (runMs) await page.clock.runFor(runMs); else await page.waitForTimeout(10);
  }
  return page.evaluate(() => window.__result);
}

const stored = (page) => page.evaluate(() => ['bypass_version', 'bypass_ips', 'bypass_domains', 'bypass_dnsbypass',
  'bypass_mobilednsbypass', 'bypass_snibypass', 'bypass_mobilesnibypass'].map((k) => Store.get(k)));
const warnings = (page) => page.evaluate(() => interceptor.getByLevel('warn').map((e) => e.message));
const toasts = (page) => page.evaluate(() => [...document.querySelectorAll('.tv-toast')].map((t) => t.textContent));
const active = (page) => page.evaluate(() => document.querySelector('.screen.active').id);
// Moves the page clock until the predicate holds in the page.
async function until(page, predicate, label) {
  for (let i = 0; i < 300 && !(await page.evaluate(predicate)); i++) await page.clock.runFor(100);
  assert.equal(await page.evaluate(predicate), true, label);
}
const newVersion = (v) => ({ status: 200, body: Object.assign({}, BYPASS.manifest, { V: v }) });

before(async () => { env = await startBrowser(); });
after(async () => { if (env) await env.stop(); });
beforeEach(() => {
  env.mock.reset();
  partner.mode = 'forward';
  partner.seen.length = 0;
});
afterEach(async () => { while (contexts.length) await contexts.pop().close(); });

describe('bypass lists against the service web site', () => {
  it('downloads the lists of a new version once, with the switches, the cache-buster only on the manifest', async () => {
    const page = await openPage();
    assert.deepEqual(await call(page, 'Bypass.refresh()'),
      { ok: { version: BYPASS.manifest.V, updated: true, ipsCount: BYPASS.ips.length, domainsCount: BYPASS.domains.length } });
    assert.deepEqual(await stored(page), [BYPASS.manifest.V, BYPASS.ips, BYPASS.domains, true, false, true, false]);
    assert.match(env.mock.calls(MANIFEST)[0].query, /^\?_t=\d+$/);
    assert.deepEqual([...env.mock.calls(IPS), ...env.mock.calls(DOMAINS)].map((c) => c.query), ['', '']);

    assert.deepEqual(await call(page, 'Bypass.refresh()'), { ok: { version: BYPASS.manifest.V, updated: false } });
    assert.equal(env.mock.calls(IPS).length, 1, 'the same version downloads no list');
    assert.deepEqual(await page.evaluate(() => [Bypass.getIps(), Bypass.getDomains(), Bypass.getSniBypass()]),
      [BYPASS.ips, BYPASS.domains, true]);
  });

  it('a failed list keeps the stored one and the old version; the next refresh completes it', async () => {
    const page = await openPage();
    await call(page, 'Bypass.refresh()');
    const v1 = BYPASS.manifest.V;

    env.mock.fault(MANIFEST, 'status', Object.assign({ sticky: true }, newVersion('v2')));
    env.mock.fault(IPS, 'status', { status: 500, body: { error: 'upstream' } });
    env.mock.fault(DOMAINS, 'status', { status: 200, body: ['fresh.example', '*.bad', 'ok.example.'] });
    assert.deepEqual(await call(page, 'Bypass.refresh()'),
      { ok: { version: v1, updated: false, ipsCount: BYPASS.ips.length, domainsCount: 2 } });
    assert.deepEqual((await stored(page)).slice(0, 3), [v1, BYPASS.ips, ['fresh.example', 'ok.example.']]);
    assert.ok((await warnings(page)).some((w) => w.startsWith('[bypass] ips fetch failed (') && w.includes('HTTP 500')),
      JSON.stringify(await warnings(page)));

    // A connection that breaks is tried twice by the page (the browser's own
    // retries stay out of the count); a list with a catch-all range keeps only its sound entries.
    const tries = [];
    page.on('request', (r) => { if (new URL(r.url()).pathname === '/api/bypass/bypass_ips.json') tries.push(r.url()); });
    env.mock.fault(IPS, 'drop', { sticky: true });
    assert.deepEqual((await call(page, 'Bypass.refresh()')).ok, { version: v1, updated: false, ipsCount: BYPASS.ips.length, domainsCount: 3 });
    assert.equal(tries.length, 2);
    env.mock.reset();
    env.mock.fault(MANIFEST, 'status', Object.assign({ sticky: true }, newVersion('v2')));
    env.mock.fault(IPS, 'status', { status: 200, body: ['0.0.0.0/0', '198.51.100.0/24', '::/0'] });
    assert.deepEqual(await call(page, 'Bypass.refresh()'), { ok: { version: 'v2', updated: true, ipsCount: 1, domainsCount: 3 } });
    assert.deepEqual((await stored(page)).slice(0, 3), ['v2', ['198.51.100.0/24'], BYPASS.domains]);
  });

  it('a list that never answers is given up after two tries of 20 s; a bad manifest changes nothing', async () => {
    const page = await openPage();
    env.mock.fault(IPS, 'hang', { sticky: true });
    // The other list answers late, as on a busy machine: the clock may pass the
    // limit only once the page has read it.
    env.mock.fault(DOMAINS, 'delay', { ms: 400, sticky: true });
    await page.evaluate(() => {
      const read = Response.prototype.text;
      window.__bodiesRead = [];
      Response.prototype.text = function () {
        const url = this.url;
        return read.call(this).then((body) => { window.__bodiesRead.push(new URL(url).pathname); return body; });
      };
    });
    const r = await timeOutHeldTries(page, env.mock, IPS, 'Bypass.refresh()', 2, 20000,
      () => window.__bodiesRead.includes('/api/bypass/bypass_domains.json'));
    assert.deepEqual(r, { ok: { version: '', updated: false, ipsCount: 0, domainsCount: BYPASS.domains.length } });
    assert.equal(env.mock.calls(IPS).length, 2);
    assert.deepEqual(await page.evaluate(() => [Store.get('bypass_ips'), Store.get('bypass_version')]), [null, null]);

    env.mock.reset();
    await page.evaluate(() => Store.set('bypass_version', 'v0'));
    for (const [kind, warned] of [['empty', false], ['html', true], ['drop', true]]) {
      env.mock.fault(MANIFEST, kind, { sticky: kind === 'drop' });
      await page.evaluate(() => interceptor.clear());
      assert.deepEqual(await call(page, 'Bypass.refresh()'), { ok: { version: 'v0', updated: false } }, kind);
      assert.equal((await warnings(page)).some((w) => w.startsWith('[bypass] refresh failed:')), warned, kind);
      env.mock.reset();
    }
    env.mock.fault(MANIFEST, 'bom');
    assert.equal((await call(page, 'Bypass.refresh()')).ok.updated, true, 'a manifest with a byte-order mark reads');
  });
});

describe('developer mode in the browser', () => {
  it('five clicks on the logs title unlock the settings item and the developer screen', async () => {
    const page = await openPage();
    await page.evaluate(() => navigateTo('screen-settings'));
    assert.equal(await page.locator('#settings-dev-item').isVisible(), false);
    await page.evaluate(() => navigateTo('screen-debug'));
    for (let i = 0; i < 5; i++) await page.click('#debug-title');
    assert.deepEqual(await toasts(page), ['Режим разработчика включён']);
    await page.evaluate(() => navigateTo('screen-settings'));
    await page.click('#settings-dev-item');
    assert.equal(await active(page), 'screen-dev');
    assert.equal(await page.locator('#dev-zrk-status').innerText(), 'Отладка ZRK выключена — штатная маршрутизация');
    assert.equal(await page.locator('#dev-zrk-toggle').innerText(), 'Включить отладку ZRK');
  });

  it('the switch routes the key request nowhere and every other request through the partner channel only', async () => {
    const page = await openPage();
    await page.evaluate(() => { Store.set('dev_mode', true); DevMode.load(); navigateTo('screen-dev'); });
    await page.click('#dev-zrk-toggle');
    await call(page, 'new Promise((r) => setTimeout(r, 0))', 100);
    assert.equal(await page.locator('#dev-zrk-toggle').innerText(), 'Отключить отладку ZRK');
    assert.equal(await page.locator('#dev-zrk-status').evaluate((e) => getComputedStyle(e).color), 'rgb(217, 119, 6)');
    assert.equal((await toasts(page)).at(-1), 'Отладка ZRK включена — нажми «Подключить»');

    env.mock.reset();
    assert.deepEqual(await call(page, 'API.getKey()'),
      { err: { status: 0, error: 'network_error', message: 'Отладка ZRK: прямой доступ к API заглушен' } });
    assert.equal(env.mock.calls('POST /api/client/key').length, 0);
    assert.equal((await call(page, 'API.getMe()')).ok.login, 'ivan');
    assert.deepEqual(env.mock.calls('GET /api/client/me').map((c) => c.headers['x-via']), ['partner']);
    partner.mode = 'none';
    assert.deepEqual(await call(page, 'API.getMe()'),
      { err: { status: 0, error: 'zrk_channel_unavailable', message: 'Отладка ZRK: партнёрский канал недоступен' } });
    assert.equal(env.mock.calls('GET /api/client/me').length, 1, 'never the direct road');
    assert.equal(partner.seen.filter((a) => a.url.endsWith('/api/client/key')).length, 0);

    partner.mode = 'forward';
    await page.click('#dev-zrk-toggle');
    await call(page, 'new Promise((r) => setTimeout(r, 0))', 100);
    assert.equal(await page.locator('#dev-zrk-toggle').innerText(), 'Включить отладку ZRK');
    partner.seen.length = 0;
    assert.equal((await call(page, 'API.getKey()')).ok.server_host, '198.51.100.7');
    assert.equal((await call(page, 'API.getMe()')).ok.login, 'ivan');
    assert.equal(partner.seen.length, 0, 'direct again');
  });

  it('with the switch on, "Подключить" goes the whitelist way; leaving developer mode stops that tunnel first', async () => {
    // The tunnel client runs from its start until its stop; the stop notes the mode it found.
    const script = `window.__bridgeAnswers = {
        start_proxy_client: () => { window.__running = true; return { success: true, message: 'started' }; },
        stop_proxy_client: () => { window.__stopSaw = VpnModes.whitelist; window.__running = false; return { success: true, message: 'stopped' }; },
        get_proxy_status: () => (window.__running ? { exit_code: null, pid: 7, running: true } : { pid: null, running: false })
      };
      (${installFakeBridge})();
      localStorage.setItem('tv:auth_token', '"t"');
      localStorage.setItem('tv:dev_mode', 'true');`;
    const { page, context } = await env.open({ clock: true, init: { script }, partner: partnerRequest });
    contexts.push(context);
    await page.setViewportSize({ width: 400, height: 700 });
    await until(page, () => typeof App !== 'undefined' && typeof App.connect === 'function', 'the page started');
    await page.evaluate(() => navigateTo('screen-dev'));
    await page.click('#dev-zrk-toggle');
    await until(page, () => DevMode.isZrkDebug() && !DevMode._toggling, 'the switch is on');
    await page.evaluate(() => navigateTo('screen-servers'));
    env.mock.reset();
    await page.click('[data-slot="primary-btn"]');
    await until(page, () => document.getElementById('net-status-modal').classList.contains('active'), 'the offer opened');
    assert.equal(await page.locator('#net-status-title').innerText(), 'Белые списки');
    assert.equal(env.mock.calls('POST /api/client/key').length, 0, 'the key request never left the page');
    assert.deepEqual(env.mock.calls('POST /api/zrk/key').map((c) => c.headers['x-via']), ['partner']);

    await page.click('#net-status-confirm');
    await until(page, () => VpnState.status === 'connected', 'the whitelist tunnel is up');
    assert.deepEqual(await page.evaluate(() => [VpnModes.whitelist, VpnState.protocol]), [true, 'zrk']);

    await page.evaluate(() => { document.querySelectorAll('.tv-toast').forEach((t) => t.remove()); navigateTo('screen-settings'); });
    await page.click('#settings-dev-item');
    await page.click('#dev-disable-btn');
    await until(page, () => DevMode.enabled === false, 'developer mode is off');
    assert.deepEqual(await page.evaluate(() => [window.__stopSaw, window.__running, VpnState.status, VpnModes.whitelist,
      VpnState.protocol]), [true, false, 'disconnected', false, 'auto']);
    assert.deepEqual(await toasts(page), ['VPN отключён', 'Режим разработчика выключен']);
  });

  it('after a reload developer mode stays and the switch is off; the way out returns to the main screen', async () => {
    const page = await openPage();
    await page.evaluate(() => { Store.set('dev_mode', true); Store.set('dev_force_zrk', true); });
    await page.reload();
    await page.waitForFunction(() => document.readyState === 'complete');
    await page.evaluate(() => navigateTo('screen-settings'));
    assert.equal(await page.locator('#settings-dev-item').isVisible(), true);
    assert.deepEqual(await page.evaluate(() => [DevMode.enabled, DevMode.isZrkDebug(), localStorage.getItem('tv:dev_force_zrk')]),
      [true, false, null]);
    await page.click('#settings-dev-item');
    await page.click('#dev-disable-btn');
    await call(page, 'new Promise((r) => setTimeout(r, 0))', 100);
    assert.equal(await active(page), 'screen-servers');
    assert.equal((await toasts(page)).at(-1), 'Режим разработчика выключен');
    await page.evaluate(() => navigateTo('screen-settings'));
    assert.equal(await page.locator('#settings-dev-item').isVisible(), false);
    assert.equal(await page.evaluate(() => Store.get('dev_mode')), false);
  });
});
