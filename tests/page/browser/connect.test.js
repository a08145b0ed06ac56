'use strict';
// Connect, failover, disconnect and monitoring in Chromium: the bundled page
// against the mock service, the strict fake bridge scripted per host, the
// card driven by real clicks, the page clock moved by the test.
const { describe, it, before, after, beforeEach } = require('node:test');
const assert = require('node:assert/strict');
const { startBrowser } = require('../support/browser_page');
const { openConnectPage, advance, advanceUntil, realUntil, cardText } = require('../support/connect_browser');

const FAILURE = 'POST /api/client/connection-failure';
const REFUSED = 'proxy-client.exe не найден. Запустите copy-proxy.bat';
const NOT_CONFIRMED = 'running=true not confirmed in 15s';
const EXITED = 'proxy-client exited with code 5: proxy-client: cannot listen on 127.0.0.1:1080: Address already in use (os error 98)';

let env;

const state = (page) => page.evaluate(() => ({
  status: VpnState.status, inflight: VpnState._inflightOp, slot: window.__slot.log, toasts: window.__toasts,
  events: window.__events.filter((e) => e[0] !== 'pageview')
}));
const press = (page) => page.click('.server-card [data-slot="primary-btn"]');
const reports = () => env.mock.calls(FAILURE).map((r) => r.body);
const perHost = (ip, port, detail) => ({ device_uuid: 'dev-1', server_ip: ip, server_port: port, reason: 'connect_failed',
  detail, record: true, reassign: false, proxy: false });
const allHosts = (ip, port, detail) => ({ device_uuid: 'dev-1', server_ip: ip, server_port: port, reason: 'all_hosts_failed',
  detail, record: false, reassign: true, proxy: false });

describe('connect, failover and monitoring in the browser', () => {
  before(async () => { env = await startBrowser(); });
  after(async () => { if (env) await env.stop(); });
  beforeEach(() => env.mock.reset());

  it('three keys whose hosts all fail: every report, then the failure; the fourth key is never used', async () => {
    env.mock.fault(FAILURE, 'status', { status: 200, body: {} });
    env.mock.fault(FAILURE, 'status', { status: 200, body: {} });
    env.mock.fault(FAILURE, 'status', { status: 200, body: {} });
    env.mock.fault(FAILURE, 'reassign');
    env.mock.fault(FAILURE, 'status', { status: 200, body: {} });
    env.mock.fault(FAILURE, 'status', { status: 200, body: { reassigned: true, key_data: 'auth-key-3@198.51.100.40:443',
      server_host: '198.51.100.40', server_hosts: ['198.51.100.40', ' 198.51.100.41 '] } });
    env.mock.fault(FAILURE, 'status', { status: 200, body: {} });
    env.mock.fault(FAILURE, 'status', { status: 200, body: {} });
    env.mock.fault(FAILURE, 'status', { status: 200, body: { reassigned: true, key_data: 'auth-key-4@198.51.100.50:1', server_host: '198.51.100.50' } });
    const { page, context } = await openConnectPage(env, { hosts: {
      '198.51.100.7': 'refuse', '198.51.100.8': 'exits', '198.51.100.9': 'refuse', '198.51.100.30': 'exits',
      '198.51.100.40': 'refuse', '198.51.100.41': 'exits' } });
    await press(page);
    await advanceUntil(page, () => VpnState.status !== 'connecting', 20000);
    assert.deepEqual(reports(), [
      perHost('198.51.100.7', 8443, REFUSED), perHost('198.51.100.8', 8443, EXITED), perHost('198.51.100.9', 8443, REFUSED),
      allHosts('198.51.100.7', 8443, REFUSED),
      perHost('198.51.100.30', 8443, EXITED), allHosts('198.51.100.30', 8443, EXITED),
      perHost('198.51.100.40', 443, REFUSED), perHost('198.51.100.41', 443, EXITED), allHosts('198.51.100.40', 443, EXITED)
    ]);
    const s = await state(page);
    assert.deepEqual(s.slot.filter((l) => l.startsWith('start')), ['start 198.51.100.7', 'start 198.51.100.8',
      'start 198.51.100.9', 'start 198.51.100.30', 'start 198.51.100.40', 'start 198.51.100.41']);
    const queries = await page.evaluate(() => window.__slot.queries);
    assert.deepEqual([queries['198.51.100.8'], queries['198.51.100.30'], queries['198.51.100.41']], [1, 1, 1],
      'a client that ends at once costs one status query, not 15 s');
    const keys = await page.evaluate(() => window.__bridgeCalls.filter((c) => c.cmd === 'start_proxy_client')
      .map((c) => [c.args.settings.key, c.args.settings.port, c.args.settings.proxyPort, c.args.settings.proxy]));
    assert.deepEqual(keys.map((k) => k[0]), ['auth-key-1', 'auth-key-1', 'auth-key-1', 'auth-key-2', 'auth-key-3', 'auth-key-3']);
    assert.deepEqual(keys[5].slice(1), ['443', '1080', false]);
    assert.deepEqual([s.status, s.inflight, s.toasts], ['disconnected', false, [['Не удалось подключиться ни к одному серверу', 'error']]]);
    assert.deepEqual(s.events, [['vpn_connect_failed', { platform: 'desktop', protocol: 'auto', reason: 'all_servers_failed',
      stage: 'handshake', detail: EXITED, server: '198.51.100.40', proto: 'auto' }]]);
    assert.deepEqual(await cardText(page), ['○ Отключено', '', 'Подключить']);
    assert.equal(await page.evaluate(() => VpnState.keyData), null);
    await context.close();
  });

  it('the logs screen says why: each failed host with its detail, the key failure, the disconnect error', async () => {
    // The logs screen as the user reads it, oldest first.
    const logs = async (page) => {
      await page.evaluate(() => navigateTo('screen-debug'));
      await advance(page, 100);
      return page.evaluate(() => [...document.querySelectorAll('#content-logs .log-entry')].map((e) =>
        [e.querySelector('.log-badge').textContent, e.querySelector('.log-message').textContent])
        .filter(([, m]) => /^\[(VPN|ZRK)\]/.test(m)));
    };
    const { page, context } = await openConnectPage(env, { hosts: { '198.51.100.7': 'refuse', '198.51.100.8': 'exits',
      '198.51.100.9': 'never' } });
    await press(page);
    await advanceUntil(page, () => VpnState.status !== 'connecting', 20000);
    assert.deepEqual(await logs(page), [
      ['WARN', '[VPN] host 198.51.100.7:8443 failed: ' + REFUSED],
      ['WARN', '[VPN] host 198.51.100.8:8443 failed: ' + EXITED],
      ['WARN', '[VPN] host 198.51.100.9:8443 failed: ' + NOT_CONFIRMED],
      ['ERR', '[VPN] no server could be connected; last failure: ' + NOT_CONFIRMED]
    ]);
    assert.deepEqual((await state(page)).toasts, [['Не удалось подключиться ни к одному серверу', 'error']]);

    await page.evaluate(() => { interceptor.clear(); window.__toasts.length = 0; navigateTo('screen-servers'); });
    env.mock.fault('POST /api/client/key', 'status', { status: 403, body: { error: 'subscription_expired' } });
    await press(page);
    await advanceUntil(page, () => VpnState.status === 'disconnected' && window.__toasts.length > 0);
    assert.deepEqual(await logs(page), [['ERR', '[VPN] getKey error: subscription_expired']]);
    assert.deepEqual((await state(page)).toasts, [['subscription_expired', 'error']]);

    await page.evaluate(() => {
      interceptor.clear();
      window.__toasts.length = 0;
      window.__bridgeAnswers.stop_proxy_client = { reject: 'Не удалось завершить proxy-client.exe: Operation not permitted (os error 1)' };
    });
    await page.evaluate(() => App.disconnect());
    await advance(page, 100);
    assert.deepEqual(await logs(page),
      [['ERR', '[VPN] disconnect failed: Не удалось завершить proxy-client.exe: Operation not permitted (os error 1)']]);
    assert.deepEqual((await state(page)).toasts, [['Ошибка при отключении VPN', 'error']]);
    await context.close();
  });

  it('a host never reported running is given up at 15 s; the next host connects; the card, toasts and events follow', async () => {
    const { page, context } = await openConnectPage(env, { hosts: { '198.51.100.7': 'never' } });
    assert.deepEqual(await cardText(page), ['○ Отключено', '', 'Подключить']);
    await press(page);
    await realUntil(page, () => window.__slot.log.length === 1);
    assert.deepEqual(await cardText(page), ['⟳ Подключение...', 'Тест протоколов · 15 сек', 'Отменить']);
    await advance(page, 14800);
    assert.deepEqual([reports(), await page.evaluate(() => VpnState.status)], [[], 'connecting']);
    await advanceUntil(page, () => VpnState.status === 'connected', 3000);
    assert.deepEqual(reports(), [perHost('198.51.100.7', 8443, NOT_CONFIRMED)]);
    const queries = (await page.evaluate(() => window.__slot.queries))['198.51.100.7'];
    assert.ok(queries >= 37 && queries <= 38, `status asked ${queries} times in 15 s`);
    const s = await state(page);
    assert.deepEqual(s.slot, ['start 198.51.100.7', 'stop 198.51.100.7', 'start 198.51.100.8']);
    assert.deepEqual(await cardText(page), ['● Подключено', '198.51.100.8', 'Отключить']);
    assert.deepEqual(s.toasts, [['VPN подключён', 'success']]);
    assert.deepEqual(s.events, [['vpn_connect', { platform: 'desktop', protocol: 'auto', server: '198.51.100.8', mode: 'default', use_proxy: false }]]);
    const record = await page.evaluate(() => JSON.parse(localStorage.getItem('tv:vpn_session')));
    assert.deepEqual(Object.keys(record), ['host', 'protocol', 'whitelist', 'zrk', 'connectedAt']);
    assert.deepEqual([record.host, record.protocol, record.whitelist, record.zrk], ['198.51.100.8', 'auto', false, null]);

    await advance(page, 65000, 1000);
    await press(page);
    await realUntil(page, () => VpnState.status === 'disconnected');
    const after = await state(page);
    assert.deepEqual(after.toasts.slice(1), [['VPN отключён', 'info']]);
    assert.deepEqual(after.events.slice(1), [['vpn_disconnect', { platform: 'desktop', protocol: 'auto', reason: 'user',
      server: '198.51.100.8', duration_sec: 65 }]]);
    assert.deepEqual([await cardText(page), after.slot.slice(-1)[0]], [['○ Отключено', '', 'Подключить'], 'stop 198.51.100.8']);
    assert.equal(await page.evaluate(() => localStorage.getItem('tv:vpn_session')), null);
    await context.close();
  });

  it('cancel during the polls, then a new connect inside the same poll: the old attempt stops nothing of the new one', async () => {
    const { page, context } = await openConnectPage(env, { hosts: { '198.51.100.7': ['never', 'runs'] } });
    await press(page);
    await realUntil(page, () => window.__slot.log.length === 1);
    await advance(page, 1000);
    assert.equal(await page.evaluate(() => VpnState.status), 'connecting');
    await press(page);
    await realUntil(page, () => VpnState.status === 'disconnected');
    assert.deepEqual((await state(page)).toasts, [['VPN отключён', 'info']]);
    // The old attempt is still asleep in its poll when the new one starts its client.
    await press(page);
    await realUntil(page, () => window.__slot.log.length === 3);
    await advanceUntil(page, () => VpnState.status === 'connected', 2000);
    await advance(page, 2000);
    const s = await state(page);
    assert.deepEqual(s.slot, ['start 198.51.100.7', 'stop 198.51.100.7', 'start 198.51.100.7']);
    assert.deepEqual([s.status, s.inflight, reports()], ['connected', false, []]);
    assert.deepEqual(s.events.map((e) => [e[0], e[1].reason || e[1].server]), [['vpn_disconnect', 'user'], ['vpn_connect', '198.51.100.7']]);
    assert.deepEqual(s.toasts, [['VPN отключён', 'info'], ['VPN подключён', 'success']]);
    await context.close();
  });

  it('monitoring: error answers are no samples; a death is seen on two ticks and disconnects without a message', async () => {
    const { page, context } = await openConnectPage(env);
    await press(page);
    await advanceUntil(page, () => VpnState.status === 'connected', 3000);
    await page.evaluate(() => { window.__slot.broken = true; window.__bridgeCalls.length = 0; });
    await advance(page, 8000);
    const asked = await page.evaluate(() => window.__bridgeCalls.filter((c) => c.cmd === 'get_proxy_status').length);
    assert.equal(asked, 4);
    assert.deepEqual(await cardText(page), ['● Подключено', '198.51.100.7', 'Отключить'], 'failing status queries end nothing');
    await page.evaluate(() => { window.__slot.broken = false; window.__slot.died = true; });
    await advance(page, 2000);
    assert.deepEqual(await cardText(page), ['● Подключено', '198.51.100.7', 'Отключить'], 'one sample is not enough');
    await advance(page, 2000);
    assert.deepEqual(await cardText(page), ['○ Отключено', '', 'Подключить']);
    const s = await state(page);
    assert.deepEqual(s.toasts, [['VPN подключён', 'success']], 'no message');
    const [name, data] = s.events.slice(-1)[0];
    assert.deepEqual([name, data.reason, data.server], ['vpn_disconnect', 'auto', '198.51.100.7']);
    assert.ok(data.duration_sec >= 10 && data.duration_sec <= 12, `connected for ${data.duration_sec} s`);
    assert.equal(s.slot.filter((l) => l.startsWith('stop')).length, 0, 'nothing is stopped');
    const traffic = await page.evaluate(() => window.__bridgeCalls.filter((c) => c.cmd === 'get_traffic').length);
    await advance(page, 6000);
    assert.equal(await page.evaluate(() => window.__bridgeCalls.filter((c) => c.cmd === 'get_traffic').length), traffic,
      'traffic polling ended with the connection');
    await context.close();
  });

  it('a client left running by an earlier load is adopted at start, with its record and without an event', async () => {
    const record = { host: '198.51.100.9', protocol: 'auto', whitelist: false, zrk: null, connectedAt: Date.now() - 30000 };
    const { page, context } = await openConnectPage(env, { running: '198.51.100.9', storage: { 'tv:vpn_session': JSON.stringify(record) } });
    await advance(page, 100);
    assert.deepEqual(await cardText(page), ['● Подключено', '198.51.100.9', 'Отключить']);
    await advance(page, 4000);
    const s = await state(page);
    assert.deepEqual([s.status, s.events, s.toasts], ['connected', [], []]);
    assert.ok(await page.evaluate(() => window.__bridgeCalls.some((c) => c.cmd === 'get_traffic')), 'traffic polling runs');
    await press(page);
    await realUntil(page, () => VpnState.status === 'disconnected');
    assert.deepEqual((await state(page)).slot, ['stop 198.51.100.9']);
    await context.close();
  });
});
