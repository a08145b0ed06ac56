'use strict';
// Whitelist mode on the page's own scripts in jsdom with a fake clock: the
// detection rules, the whitelist key, the generation rule of the offer and
// the confirmation that the started client runs.
const { describe, it } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { loadPage, fakeShell } = require('../support/module_page');
const { SRC } = require('../support/page_files');

const partial = (name) => fs.readFileSync(path.join(SRC, 'partials', name), 'utf8');
const MARKUP = partial('sidebar.html') + partial('screen-zrk.html') + partial('sheet-net-status.html');
const KEY = { key_data: 'zrk-sub', server: 'edge.partner.test', hwid: 'hw', device: 'dv', limit_mb: 300 };
const plain = (v) => JSON.parse(JSON.stringify(v));

// partner: what zrk_api_request answers (a value or a function); the direct road always fails.
// status: what get_proxy_status answers, in turn (the last one repeats).
function page({ partner = { status: 200, body: JSON.stringify(KEY) }, status = [{ running: true }],
  start = { success: true }, storage = {} } = {}) {
  const statuses = status.slice();
  const { shell, calls } = fakeShell({
    get_device_uuid: { uuid: 'u-1' },
    get_device_name: { name: 'desk' },
    zrk_api_request: partner,
    generate_proxy_config: { success: true },
    start_proxy_client: start,
    stop_proxy_client: { success: true },
    get_proxy_status: () => (statuses.length > 1 ? statuses.shift() : statuses[0])
  });
  const p = loadPage({
    upTo: 'whitelist.js',
    shell,
    storage,
    before(window) { window.document.body.innerHTML = MARKUP; }
  });
  const log = [];
  const events = [];
  const toasts = [];
  p.window.eval('var App = Object.assign({}, VpnModule);');
  const App = p.window.App;
  App._vpnTrack = (name, data) => events.push([name, plain(data)]);
  for (const name of ['_saveVpnSession', '_startHeartbeat', '_startStatsPolling', '_setupZrkScreen', 'renderMainStatus']) {
    App[name] = () => log.push(name);
  }
  p.window.showToast = (message, type) => toasts.push([message, type]);
  p.window.eval('VpnModes.load()');
  const g = p.globals(['VpnState', 'VpnModes', 'VpnModule', 'Store']);
  const $ = (id) => p.window.document.getElementById(id);
  const sheet = () => ({
    open: $('net-status-modal').classList.contains('active'),
    icon: $('net-status-icon').textContent,
    title: $('net-status-title').textContent,
    confirm: !$('net-status-confirm').classList.contains('hidden'),
    dismiss: $('net-status-dismiss').textContent
  });
  const cmds = (name) => calls.filter((c) => c.cmd === name);
  const names = () => events.map((e) => e[0]);
  return Object.assign(p, g, { App, calls, cmds, log, events, names, toasts, $, sheet });
}

// Runs a page operation while the fake clock moves in steps, until it settles.
async function run(p, promise, stepMs = 100, maxMs = 60000) {
  let done = false;
  promise.then(() => { done = true; }, () => { done = true; });
  for (let t = 0; !done && t <= maxMs; t += stepMs) await p.clock.tick(stepMs);
  assert.ok(done, 'the operation settled');
}

function detect(p, { silent = false } = {}) {
  const gen = p.window.eval('VpnState._opGen = (VpnState._opGen || 0) + 1');
  return run(p, p.App._detectZrkOrOffer(gen, silent));
}

describe('whitelist key', () => {
  it('an answer without a subscription text is an unreadable answer', () => {
    const p = page();
    const bad = [null, 'text', [], {}, { key_data: 5 }, { key_data: '   ' }, { server: 'x' }];
    for (const answer of bad) {
      assert.throws(() => p.App._checkZrkKey(answer), (e) => e.status === 200 && e.error === 'parse_error',
        JSON.stringify(answer));
    }
    assert.equal(p.App._checkZrkKey(KEY), KEY);
  });

  it('goes to the partner channel first with the bootstrap configuration and the foreign-exit flag', async () => {
    const p = page();
    p.VpnModes.setUseProxy(true);
    let answer;
    await run(p, p.App._requestZrkKey().then((a) => { answer = a; }));
    assert.deepEqual(plain(answer), KEY);
    const [call] = p.cmds('zrk_api_request');
    assert.equal(call.args.config, p.window.BuildSettings.ZRK_BOOTSTRAP_CONFIG);
    assert.ok(call.args.config.length > 0);
    assert.match(call.args.url, /\/api\/zrk\/key$/);
    assert.equal(JSON.parse(call.args.body).proxy, true);
  });

  it('a request with no answer within 20 s fails as zrk_key_timeout and leaves no timer', async () => {
    const p = page({ partner: () => new Promise(() => {}) });
    let error;
    const timers = p.clock.pending();
    const pending = p.App._requestZrkKey().catch((e) => { error = e; });
    await p.clock.tick(19999);
    assert.equal(error, undefined);
    await p.clock.tick(1);
    await pending;
    assert.deepEqual(plain(error), { status: 0, error: 'zrk_key_timeout' });
    assert.equal(p.clock.pending(), timers);
  });
});

describe('whitelist detection', () => {
  const noAnswer = () => Promise.reject('proxy-client.exe не найден');
  const cases = [
    { name: 'first failure of a session: the offer, nothing started',
      sheet: { open: true, icon: '🚧', title: 'Белые списки', confirm: true, dismiss: 'Отменить' }, starts: 0, toasts: [] },
    { name: 'offer made before in this session, auto mode on: connects without asking',
      offered: true, auto: true, sheet: { open: false }, starts: 1, toasts: [['Белые списки: подключено', 'success']] },
    { name: 'offer made before, auto mode off: the offer again', offered: true, auto: false,
      sheet: { open: true, confirm: true }, starts: 0, toasts: [] },
    { name: 'auto mode stored from an earlier session: the offer first', auto: true,
      sheet: { open: true, confirm: true }, starts: 0, toasts: [] },
    { name: 'no answer: the sheet "Нет интернета", also when silent', partner: noAnswer, silent: true,
      sheet: { open: true, icon: '📡', title: 'Нет интернета', confirm: false, dismiss: 'Понятно' }, starts: 0, toasts: [] },
    { name: 'an error answer: its code as toast', partner: { status: 403, body: '{"error":"zrk_forbidden"}' },
      sheet: { open: false }, starts: 0, toasts: [['zrk_forbidden', 'error']] },
    { name: 'an error answer without a code, silent: no toast', partner: { status: 500, body: '{}' }, silent: true,
      sheet: { open: false }, starts: 0, toasts: [] },
    { name: 'an answer without a key: the generic toast', partner: { status: 200, body: '{"server":"x"}' },
      sheet: { open: false }, starts: 0, toasts: [['parse_error', 'error']] }
  ];
  for (const c of cases) {
    it(c.name, async () => {
      const p = page(c.partner ? { partner: c.partner } : {});
      if (c.offered) p.VpnState._zrkOfferedThisSession = true;
      if (c.auto) p.VpnModes.setZrkAuto(true);
      await detect(p, { silent: c.silent });
      const s = p.sheet();
      for (const k of Object.keys(c.sheet)) assert.equal(s[k], c.sheet[k], k);
      assert.equal(p.cmds('start_proxy_client').length, c.starts);
      assert.deepEqual(p.toasts, c.toasts);
      assert.equal(p.VpnState.status, c.starts ? 'connected' : 'disconnected');
      if (!c.starts) assert.ok(!p.names().includes('vpn_connect_failed'), 'detection itself sends no event');
    });
  }

  it('a detection overtaken by a newer operation changes nothing', async () => {
    let answer;
    const p = page({ partner: () => new Promise((r) => { answer = r; }) });
    const gen = p.window.eval('VpnState._opGen = 4');
    const pending = p.App._detectZrkOrOffer(gen, false);
    await p.clock.tick(10);
    p.VpnState.set('disconnected');
    p.VpnState._opGen = 5;
    answer({ status: 200, body: JSON.stringify(KEY) });
    await run(p, pending);
    assert.equal(p.sheet().open, false);
    assert.equal(p.VpnState._pendingZrkKey, undefined);
    assert.equal(p.VpnState._zrkOfferedThisSession, undefined);
  });
});

describe('offer confirmation', () => {
  it('"Продолжить" uses the fetched key, stores auto mode and connects in whitelist mode', async () => {
    const p = page({ storage: { 'tv:protocol': '"outline"' } });
    p.VpnState.protocol = 'outline';
    await detect(p);
    p.App._confirmWhitelist();
    await p.clock.tick(1000);
    assert.equal(p.sheet().open, false);
    assert.equal(p.cmds('zrk_api_request').length, 1, 'no second key request');
    assert.equal(p.Store.get('mode_zrkAuto'), true);
    assert.equal(p.VpnState._opGen, 2, 'the confirmation took its own generation');
    assert.deepEqual([p.VpnState.status, p.VpnState.host, p.VpnState.keyData, p.VpnState.protocol],
      ['connected', 'LTE', 'zrk-sub', 'zrk']);
    assert.deepEqual(plain(p.VpnState.zrk), { limitMb: 300 });
    assert.equal(p.VpnModes.whitelist, true);
    assert.equal(p.$('sb-zrk-btn').classList.contains('hidden'), false);
    assert.deepEqual(p.names(), ['zrk_enter', 'zrk_enter', 'vpn_connect']);
    assert.deepEqual(p.events[2][1], { server: 'edge.partner.test', mode: 'whitelist', use_proxy: false, proto: 'zrk' });
    assert.deepEqual(p.log.filter((n) => n !== 'renderMainStatus'),
      ['_saveVpnSession', '_startHeartbeat', '_startStatsPolling', '_setupZrkScreen']);
    assert.equal(p.VpnState._inflightOp, false);
    const line = p.console.logs.find((a) => String(a[0]).startsWith('[ZRK] connect settings'));
    assert.equal(line[0], '[ZRK] connect settings: source=server | server=edge.partner.test | limitMb=300 | port=1080');

    // Leaving on an ordinary key answer restores the protocol of before.
    p.App._exitWhitelistMode();
    assert.deepEqual([p.VpnModes.whitelist, p.VpnState.protocol, p.VpnState.zrk, p.VpnState._pendingZrkKey],
      [false, 'outline', null, null]);
    assert.equal(p.$('sb-zrk-btn').classList.contains('hidden'), true);
    p.App._exitWhitelistMode();
    assert.deepEqual(p.names().slice(3), ['zrk_exit'], 'leaving twice sends one zrk_exit');
  });

  it('"Отменить" keeps the key pending; a later failure in the session connects without asking', async () => {
    const p = page();
    await detect(p);
    p.window.closeModal('net-status-modal');
    assert.equal(p.sheet().open, false);
    assert.deepEqual(plain(p.VpnState._pendingZrkKey), KEY);
    p.VpnModes.setZrkAuto(true);
    await detect(p, { silent: true });
    assert.equal(p.VpnState.status, 'connected');
    assert.deepEqual(p.toasts, [], 'silent');
  });

  it('a disconnect during the start stops the client the start left and changes nothing else', async () => {
    let started;
    const p = page({ start: () => new Promise((r) => { started = r; }) });
    await detect(p);
    p.App._confirmWhitelist();
    await p.clock.tick(10);
    // A disconnect takes the next generation and owns the state from here.
    p.VpnState._opGen++;
    p.VpnState.set('disconnected');
    started({ success: true });
    await p.clock.tick(1000);
    assert.equal(p.cmds('stop_proxy_client').length, 1);
    assert.equal(p.cmds('get_proxy_status').length, 0);
    assert.equal(p.VpnState.status, 'disconnected');
    assert.ok(!p.names().includes('vpn_connect') && !p.names().includes('vpn_connect_failed'));
    assert.deepEqual(p.toasts, []);
    assert.equal(p.VpnModes.whitelist, true, 'whitelist mode stays on');
  });

  it('a stale start never stops the client of a newer start, nor clears its in-flight mark', async () => {
    const resolvers = [];
    const p = page({ start: () => new Promise((r) => { resolvers.push(r); }) });
    p.VpnState._pendingZrkKey = KEY;
    p.App._confirmWhitelist();
    await p.clock.tick(10);
    p.App._confirmWhitelist();
    await p.clock.tick(10);
    assert.equal(resolvers.length, 2);
    assert.equal(p.VpnState._inflightOp, 2);
    resolvers[0]({ success: true });
    await p.clock.tick(10);
    assert.equal(p.cmds('stop_proxy_client').length, 0);
    assert.equal(p.VpnState._inflightOp, 2);
    resolvers[1]({ success: true });
    await p.clock.tick(1000);
    assert.equal(p.VpnState.status, 'connected');
    assert.equal(p.VpnState._inflightOp, false);
    assert.equal(p.names().filter((n) => n === 'vpn_connect').length, 1);
  });
});

describe('start confirmation', () => {
  const cases = [
    { name: 'running on the third sample', status: [{ running: false, pid: 7, exit_code: null },
      { error: 'query failed', pid: null, running: false }, { running: true, pid: 7, exit_code: null }],
    result: 'connected', polls: 3 },
    { name: 'an exit code fails at once with that code', status: [{ running: false, pid: 7, exit_code: 1 }],
      result: 'proxy-client exited with code 1', polls: 1 },
    { name: 'an exit code of 0 is an end too', status: [{ running: false, pid: null, exit_code: null },
      { running: false, pid: 7, exit_code: 0 }], result: 'proxy-client exited with code 0', polls: 2 },
    { name: 'never running: given up after 15 s', status: [{ running: false, pid: null }],
      result: 'running=true not confirmed in 15s' }
  ];
  for (const c of cases) {
    it(c.name, async () => {
      const p = page({ status: c.status });
      p.VpnState.set('connecting');
      p.VpnState._opGen = 3;
      let result;
      let took;
      const t0 = p.clock.now;
      await run(p, p.App._confirmZrkRunning(3).then((r) => { result = r; took = p.clock.now - t0; }));
      assert.equal(result, c.result);
      if (c.polls) assert.equal(p.cmds('get_proxy_status').length, c.polls);
      // The deadline is 15 s after the start; the last poll may end one interval past it.
      else assert.ok(took >= 15000 && took < 15400, String(took));
    });
  }

  it('a client that ends at once fails the whitelist connect before any success', async () => {
    const p = page({ status: [{ running: false, pid: 9, exit_code: 2 }] });
    p.VpnState._pendingZrkKey = KEY;
    p.App._confirmWhitelist();
    await p.clock.tick(2000);
    assert.equal(p.VpnState.status, 'disconnected');
    assert.equal(p.cmds('stop_proxy_client').length, 1, 'the ended client is cleared');
    assert.deepEqual(p.events.filter((e) => e[0] !== 'zrk_enter'), [['vpn_connect_failed',
      { reason: 'zrk_native_error', stage: 'handshake', proto: 'zrk', detail: 'proxy-client exited with code 2' }]]);
    assert.deepEqual(p.toasts, [['proxy-client exited with code 2', 'error']]);
    assert.ok(!p.log.includes('_saveVpnSession'));
    assert.equal(p.VpnState._inflightOp, false);
  });

  it('a refused start shows the native text; a cancel during the polls stops the client', async () => {
    const p = page({ start: { success: false, error: 'proxy-client.exe не найден. Запустите copy-proxy.bat' } });
    p.VpnState._pendingZrkKey = KEY;
    p.App._confirmWhitelist();
    await p.clock.tick(100);
    assert.deepEqual(p.toasts, [['proxy-client.exe не найден. Запустите copy-proxy.bat', 'error']]);
    assert.equal(p.events.at(-1)[1].reason, 'zrk_native_error');

    const q = page({ status: [{ running: false, pid: 3, exit_code: null }] });
    q.VpnState._pendingZrkKey = KEY;
    q.App._confirmWhitelist();
    await q.clock.tick(1000);
    q.VpnState._opGen++;
    q.VpnState.set('disconnected');
    await q.clock.tick(400);
    assert.equal(q.cmds('stop_proxy_client').length, 1);
    assert.deepEqual(q.toasts, []);
    assert.ok(!q.names().includes('vpn_connect_failed'));
  });
});

describe('leaving whitelist mode', () => {
  it('is suppressed while the ZRK debug switch is on', () => {
    const p = page();
    p.App._enterWhitelistMode();
    p.window.DevMode = { isZrkDebug: () => true };
    p.App._exitWhitelistMode();
    assert.equal(p.VpnModes.whitelist, true);
    assert.ok(p.console.warnings.some((a) => a[0] === '[dev] выход из режима ZRK подавлен: включена отладка ZRK'));
    p.window.DevMode = { isZrkDebug: () => false };
    p.App._exitWhitelistMode();
    assert.deepEqual([p.VpnModes.whitelist, p.VpnState.protocol], [false, 'auto']);
  });
});
