'use strict';
// Whitelist mode in Chromium on the bundled page, against the mock service,
// with the strict fake bridge and the partner channel carried to the mock:
// the offer, the whitelist connect and its settings, auto mode, the banner
// and the menu item, leaving on an ordinary key, and the start confirmation.
const { describe, it, before, after, beforeEach } = require('node:test');
const assert = require('node:assert/strict');
const https = require('node:https');
const { startBrowser } = require('../support/browser_page');
const { installFakeBridge } = require('../support/fake_bridge');

let env;
// 'forward' carries the request to the mock (marked X-Via: partner); 'none' is a failing native command.
const partner = { mode: 'forward' };

function partnerRequest(args) {
  if (partner.mode === 'none') return Promise.reject('proxy-client.exe не найден');
  const url = new URL(args.url);
  return new Promise((resolve) => {
    const req = https.request({ host: '127.0.0.1', port: env.mockPort, path: url.pathname + url.search,
      method: args.method, headers: Object.assign({}, args.headers, { 'X-Via': 'partner' }),
      rejectUnauthorized: false }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, body: Buffer.concat(chunks).toString('utf8') }));
    });
    req.on('error', () => resolve({ status: 0, body: '', error: 'network' }));
    req.end(args.body || undefined);
  });
}

// The process slot as the native side keeps it: a start fills it; a status
// query that finds the child ended answers its exit code once and empties it;
// a stop empties it. window.__exitCode makes the next started client end at
// once; a code other than 0 comes with the client's last line of standard
// error (window.__exitDetail) as the status answer's detail.
function nativeSlot() {
  const answers = window.__bridgeAnswers;
  let child = null;
  window.__exitCode = null;
  window.__exitDetail = '';
  answers.get_device_uuid = { uuid: '3b1e7a90-5c2d-4f6e-8a1b-9d0c2e4f6a81' };
  answers.get_device_name = { name: 'desk' };
  answers.get_traffic = { bytes_up: 2048, bytes_down: 3 * 1048576 };
  answers.set_analytics_ctx = { success: true };
  answers.start_proxy_client = () => {
    if (child) return { success: false, error: 'proxy-client.exe уже запущен' };
    child = { pid: 4242, exit: window.__exitCode, detail: window.__exitDetail };
    return { success: true, pid: 4242, message: 'proxy-client.exe успешно запущен' };
  };
  answers.stop_proxy_client = () => {
    const had = child !== null;
    child = null;
    return { success: true, message: had ? 'proxy-client.exe остановлен' : 'proxy-client.exe не запущен' };
  };
  answers.get_proxy_status = () => {
    if (!child) return { pid: null, running: false };
    if (child.exit !== null) {
      const ended = child;
      child = null;
      const answer = { exit_code: ended.exit, pid: ended.pid, running: false };
      if (ended.exit !== 0 && ended.detail) answer.detail = ended.detail;
      return answer;
    }
    return { exit_code: null, pid: child.pid, running: true };
  };
  window.__clientRunning = () => child !== null;
}

function initScript(storage) {
  return `(${installFakeBridge})();
    for (const [k, v] of ${JSON.stringify(Object.entries(storage))}) localStorage.setItem(k, v);
    (${nativeSlot})();`;
}

async function openPage(storage = {}) {
  const keys = Object.assign({ 'tv:auth_token': '"tok"' }, storage);
  const { page } = await env.open({ clock: true, init: { script: initScript(keys) }, partner: partnerRequest });
  await page.setViewportSize({ width: 400, height: 700 });
  await runUntil(page, () => typeof App !== 'undefined' && !!document.querySelector('[data-slot="primary-btn"]'));
  await page.evaluate(() => {
    window.__events = [];
    const track = TVAnalytics.track;
    TVAnalytics.track = (name, data) => { window.__events.push(name); return track(name, data); };
  });
  return page;
}

// Moves the page clock on until cond holds in the page.
async function runUntil(page, cond, arg, maxMs = 40000) {
  for (let t = 0; t <= maxMs; t += 100) {
    if (await page.evaluate(cond, arg)) return;
    await page.clock.runFor(100);
  }
  assert.fail('page never reached: ' + cond);
}

// "Подключить" when the key request gets no answer: it hangs until the page's
// own 20 s limit (a dropped socket would be retried by the browser).
async function connectWithoutService(page) {
  env.mock.fault('POST /api/client/key', 'hang');
  await page.click('[data-slot="primary-btn"]');
}

function view(page) {
  return page.evaluate(() => {
    const visible = (el) => !!el && getComputedStyle(el).display !== 'none' && el.getClientRects().length > 0;
    const sheet = document.getElementById('net-status-modal');
    return {
      status: VpnState.status,
      card: document.querySelector('[data-slot="conn-status"]').textContent,
      meta: document.querySelector('[data-slot="conn-meta"]').textContent,
      sheet: sheet.classList.contains('active') ? document.getElementById('net-status-title').textContent : null,
      confirm: visible(document.getElementById('net-status-confirm')),
      banner: visible(document.getElementById('zrk-banner')),
      social: visible(document.getElementById('social-banner')),
      menuItem: !document.getElementById('sb-zrk-btn').classList.contains('hidden'),
      toasts: Array.from(document.querySelectorAll('.tv-toast')).map((t) => t.textContent),
      events: window.__events.slice()
    };
  });
}

const zrkErrors = (page) => page.evaluate(() => interceptor.getByLevel('error').map((e) => e.message)
  .filter((m) => m.startsWith('[ZRK]')));

const bridgeCalls = (page, cmd) => page.evaluate((c) => window.__bridgeCalls.filter((x) => x.cmd === c).map((x) => x.args), cmd);

describe('whitelist mode in the browser', () => {
  before(async () => { env = await startBrowser(); });
  after(async () => { if (env) await env.stop(); });
  beforeEach(() => {
    env.mock.reset();
    partner.mode = 'forward';
  });

  it('no answer to the key: the offer; "Продолжить" connects with the [zrk] settings and mode "zrk"', async () => {
    const page = await openPage();
    await connectWithoutService(page);
    await runUntil(page, () => document.getElementById('net-status-modal').classList.contains('active'));
    let v = await view(page);
    assert.deepEqual([v.status, v.sheet, v.confirm], ['disconnected', 'Белые списки', true]);
    assert.equal((await bridgeCalls(page, 'start_proxy_client')).length, 0, 'nothing starts before the confirmation');
    const zrkKey = env.mock.calls('POST /api/zrk/key');
    assert.equal(zrkKey.length, 1);
    assert.equal(zrkKey[0].headers['x-via'], 'partner', 'the whitelist key goes through the partner channel');

    await page.click('#net-status-confirm');
    await runUntil(page, () => VpnState.status === 'connected');
    v = await view(page);
    assert.deepEqual([v.card, v.meta, v.sheet, v.banner, v.social, v.menuItem], ['● Подключено', 'LTE', null, true, false, true]);
    assert.ok(v.toasts.includes('Белые списки: подключено'), JSON.stringify(v.toasts));
    assert.equal(env.mock.calls('POST /api/zrk/key').length, 1, 'the fetched key is used');
    assert.deepEqual(await bridgeCalls(page, 'generate_proxy_config'), [{ config: { settings: {
      vpn_mode: 'vpn', local_port: '1080', zrk_enabled: 'true', zrk_sub: 'zrk-sub-text', zrk_hwid: 'hw-1',
      zrk_device: 'dev-1', zrk_server: '198.51.100.20', zrk_limit_mb: '500', zrk_socks_port: '1080' } } }]);
    assert.deepEqual(await bridgeCalls(page, 'start_proxy_client'), [{ settings: {
      host: '198.51.100.20', port: '1080', key: 'zrk-sub-text', proxy: false, proxyPort: '1080', mode: 'zrk' } }]);
    assert.ok((await bridgeCalls(page, 'get_proxy_status')).length >= 1, 'the start was confirmed');
    assert.deepEqual(v.events.filter((e) => e.startsWith('zrk_') || e.startsWith('vpn_')),
      ['zrk_enter', 'zrk_enter', 'vpn_connect']);
    assert.equal(await page.evaluate(() => Store.get('mode_zrkAuto')), true);

    // The menu item opens the traffic screen with the totals.
    await page.evaluate(() => openSidebar());
    await page.click('#sb-zrk-btn');
    await runUntil(page, () => document.getElementById('screen-zrk').classList.contains('active'), undefined, 1000);
    assert.equal(await page.evaluate(() => document.getElementById('sidebar').classList.contains('active')), false);
    // Traffic polling fills the totals.
    await runUntil(page, () => document.getElementById('zrk-stat-down').textContent === '↓ 3.00 МБ', undefined, 5000);
    assert.equal(await page.textContent('#zrk-stat-up'), '↑ 2.0 КБ');
  });

  it('auto mode: the first failure of a session asks; after "Отменить" the next connects at once', async () => {
    const page = await openPage({ 'tv:mode_zrkAuto': 'true' });
    await connectWithoutService(page);
    await runUntil(page, () => document.getElementById('net-status-modal').classList.contains('active'));
    await page.click('#net-status-dismiss');
    let v = await view(page);
    assert.deepEqual([v.status, v.sheet, v.menuItem], ['disconnected', null, false]);

    await connectWithoutService(page);
    await runUntil(page, () => VpnState.status === 'connected');
    v = await view(page);
    assert.deepEqual([v.sheet, v.meta, v.banner, v.menuItem], [null, 'LTE', true, true]);
    assert.equal(env.mock.calls('POST /api/zrk/key').length, 2);
    assert.equal((await bridgeCalls(page, 'start_proxy_client'))[0].settings.mode, 'zrk');
  });

  it('an ordinary key answer leaves whitelist mode before the ordinary start', async () => {
    const page = await openPage({ 'tv:mode_zrkAuto': 'true', 'tv:protocol': '"outline"' });
    await connectWithoutService(page);
    await runUntil(page, () => document.getElementById('net-status-modal').classList.contains('active'));
    await page.click('#net-status-confirm');
    await runUntil(page, () => VpnState.status === 'connected');
    await page.click('[data-slot="primary-btn"]');
    await runUntil(page, () => VpnState.status === 'disconnected');
    let v = await view(page);
    assert.deepEqual([v.banner, v.menuItem], [true, true], 'a disconnect keeps whitelist mode');

    await page.click('[data-slot="primary-btn"]');
    await runUntil(page, () => VpnState.status === 'connected');
    v = await view(page);
    assert.deepEqual([v.banner, v.social, v.menuItem, v.meta], [false, true, false, '198.51.100.7']);
    assert.equal(await page.evaluate(() => VpnState.protocol), 'outline');
    const starts = await bridgeCalls(page, 'start_proxy_client');
    assert.deepEqual(starts.map((s) => s.settings.mode), ['zrk', 'default']);
    assert.ok(v.events.includes('zrk_exit'));
  });

  it('a whitelist client that ends at once is a failed connect, not a success', async () => {
    const page = await openPage({ 'tv:mode_zrkAuto': 'true' });
    await page.evaluate(() => {
      window.__exitCode = 7;
      window.__exitDetail = 'proxy-client: sub: subscription has no usable server';
    });
    await connectWithoutService(page);
    await runUntil(page, () => document.getElementById('net-status-modal').classList.contains('active'));
    await page.click('#net-status-confirm');
    await runUntil(page, () => VpnState.status === 'disconnected' && !VpnState._inflightOp);
    const v = await view(page);
    assert.deepEqual([v.status, v.card], ['disconnected', '○ Отключено']);
    assert.ok(v.events.includes('vpn_connect_failed') && !v.events.includes('vpn_connect'), JSON.stringify(v.events));
    assert.ok(!v.toasts.includes('Белые списки: подключено'));
    // A failed start's text: what the client said.
    const detail = 'proxy-client exited with code 7: proxy-client: sub: subscription has no usable server';
    assert.ok(v.toasts.includes(detail) && !v.toasts.includes('Не удалось поднять ZRK-подключение'),
      JSON.stringify(v.toasts));
    assert.deepEqual(await zrkErrors(page), ['[ZRK] start failed: ' + detail]);
    assert.equal(await page.evaluate(() => window.__clientRunning()), false);
    assert.equal(await page.evaluate(() => Store.get('vpn_session')), null, 'no connection record');
    assert.deepEqual([v.banner, v.menuItem], [true, true], 'whitelist mode stays on');
  });

  it('no answer from the partner channel either: the sheet "Нет интернета"', async () => {
    const page = await openPage();
    partner.mode = 'none';
    env.mock.fault('POST /api/zrk/key', 'hang');
    await connectWithoutService(page);
    await runUntil(page, () => document.getElementById('net-status-modal').classList.contains('active'));
    const v = await view(page);
    assert.deepEqual([v.status, v.sheet, v.confirm, v.menuItem], ['disconnected', 'Нет интернета', false, false]);
    assert.equal(await page.textContent('#net-status-dismiss'), 'Понятно');
    assert.equal((await bridgeCalls(page, 'start_proxy_client')).length, 0);
    assert.deepEqual(await zrkErrors(page), ['[ZRK] whitelist key request failed: zrk_key_timeout']);
  });

  it('a whitelist key refused by the service: its code in the toast and in the log', async () => {
    const page = await openPage();
    env.mock.fault('POST /api/zrk/key', 'status', { status: 403, body: { error: 'zrk_forbidden' }, sticky: true });
    await connectWithoutService(page);
    await runUntil(page, () => VpnState.status === 'disconnected' && document.querySelector('.tv-toast') !== null);
    assert.deepEqual((await view(page)).toasts, ['zrk_forbidden']);
    assert.deepEqual(await zrkErrors(page), ['[ZRK] whitelist key request failed: zrk_forbidden']);
  });
  for (const reject of ['', {}]) {
    it(`a whitelist start refused with no text (${JSON.stringify(reject)}): the toast "Ошибка ZRK"`, async () => {
      const page = await openPage({ 'tv:mode_zrkAuto': 'true' });
      await page.evaluate((r) => { window.__bridgeAnswers.start_proxy_client = { reject: r }; }, reject);
      await connectWithoutService(page);
      await runUntil(page, () => document.getElementById('net-status-modal').classList.contains('active'));
      await page.click('#net-status-confirm');
      await runUntil(page, () => (window.__bridgeCalls || []).some((c) => c.cmd === 'start_proxy_client') &&
        VpnState.status === 'disconnected' && !VpnState._inflightOp);
      const v = await view(page);
      assert.deepEqual([v.status, v.toasts], ['disconnected', ['Ошибка ZRK']]);
      assert.ok(v.events.includes('vpn_connect_failed') && !v.events.includes('vpn_connect'), JSON.stringify(v.events));
      assert.deepEqual(await zrkErrors(page), ['[ZRK] start failed: native error']);
      assert.deepEqual([v.banner, v.menuItem], [true, true], 'whitelist mode stays on');
    });
  }
});
