'use strict';
// The page frame: formatters, the start-up sequence, the session revocation.
const { describe, it } = require('node:test');
const assert = require('node:assert/strict');
const { loadPage, fakeShell } = require('../support/module_page');

const plain = (v) => JSON.parse(JSON.stringify(v));

// A service double: answers by path with {status, body}; records the paths asked.
function service(routes) {
  const asked = [];
  const fetch = (url) => {
    const path = new URL(url).pathname;
    asked.push(path);
    const route = routes[path];
    if (!route) return Promise.reject(new TypeError('Failed to fetch'));
    return Promise.resolve({ status: route.status, text: () => Promise.resolve(JSON.stringify(route.body)) });
  };
  return { fetch, asked };
}

// The members start-up calls into other modules are replaced on App by
// recorders (before the start runs), so the order of the calls can be read back.
const RECORDED = ['_updateHeaderBtn', '_initAuthed', '_initGuest', '_applyUserData', '_restoreVpnSession',
  '_startHeartbeat', '_startStatsPolling', '_startStatusPolling', '_stopHeartbeat'];

function record(App, log, overrides) {
  for (const name of RECORDED) {
    App[name] = (...args) => { log.push(name); return overrides[name] ? overrides[name](...args) : undefined; };
  }
  App._aplayTheme = (mode) => log.push('_aplayTheme:' + mode);
}

function started(options = {}) {
  const log = [];
  const { shell, calls } = fakeShell(Object.assign({
    get_device_uuid: { uuid: '6f1c9a52-0d3e-5b7a-9c41-2e8d7f60b135' },
    get_device_name: { name: 'desk' },
    set_analytics_ctx: { success: true },
    get_proxy_status: { running: false, pid: null }
  }, options.answers));
  const p = loadPage({
    markup: true,
    shell,
    storage: options.storage,
    fetch: options.fetch,
    before: options.before
  });
  record(p.window.App, log, options.overrides || {});
  return Object.assign(p, { log, calls }, p.globals(['App', 'VpnState', 'Store', 'Auth', 'ApiCache', 'showToast']));
}

describe('formatters', () => {
  it('formatBytes picks the unit by powers of 1024', () => {
    const { window } = loadPage({ upTo: 'navigation.js' });
    const cases = [[0, '0 Б'], [undefined, '0 Б'], [1023, '1023 Б'], [1536, '1.5 КБ'], [1048575, '1024.0 КБ'],
      [1048576, '1.00 МБ'], [1073741824, '1.00 ГБ'], [5905580032, '5.50 ГБ']];
    for (const [input, text] of cases) assert.equal(window.formatBytes(input), text, String(input));
  });

  it('formatDays agrees the Russian word with the number', () => {
    const { window } = loadPage({ upTo: 'navigation.js' });
    const words = { 'день': [1, 21, 101, -1], 'дня': [2, 3, 4, 22, -3], 'дней': [0, 5, 11, 12, 14, 111, 25, 112] };
    for (const [word, numbers] of Object.entries(words)) {
      for (const n of numbers) assert.equal(window.formatDays(n), word, String(n));
    }
  });
});

describe('App.init', () => {
  it('signed in with a tunnel left running: the specified order, then the tunnel is adopted', async () => {
    const api = service({ '/api/client/me': { status: 200, body: { login: 'ann', role: 'user' } },
      '/api/client/balance': { status: 200, body: { balance: 12 } } });
    const p = started({ storage: { 'tv:auth_token': '"tok"', 'tv:theme': '"dark"' }, fetch: api.fetch,
      answers: { get_proxy_status: { running: true, pid: 77, exit_code: null } } });
    await p.clock.tick(0);
    await p.clock.tick(10);
    // The account answer is not waited for, so where its display lands is open.
    assert.deepEqual(p.log.filter((n) => n !== '_applyUserData'), ['_aplayTheme:dark', '_updateHeaderBtn',
      '_initAuthed', '_restoreVpnSession', '_startHeartbeat', '_startStatsPolling', '_startStatusPolling']);
    assert.ok(p.log.indexOf('_applyUserData') > p.log.indexOf('_initAuthed'));
    assert.deepEqual(p.calls.map((c) => c.cmd).filter((c) => c !== 'get_device_uuid' && c !== 'get_device_name'),
      ['set_analytics_ctx', 'get_proxy_status']);
    assert.equal(p.VpnState.status, 'connected');
    assert.equal(p.VpnState._lastPollRunning, true);
    assert.ok(p.VpnState.connectedAt > 0);
    assert.deepEqual(plain(p.Store.get('user')), { login: 'ann', role: 'user' });
    assert.deepEqual(plain(api.asked.sort()), ['/api/client/balance', '/api/client/me']);
  });

  it('a guest gets the guest view, no account requests, and a stopped tunnel is not adopted', async () => {
    const api = service({});
    const p = started({ fetch: api.fetch });
    await p.clock.tick(10);
    assert.deepEqual(p.log, ['_aplayTheme:auto', '_updateHeaderBtn', '_initGuest', '_startStatusPolling']);
    assert.deepEqual(api.asked, []);
    assert.equal(p.VpnState.status, 'disconnected');
  });

  it('hands the analytics identifiers to the native side', async () => {
    const p = started();
    await p.clock.tick(10);
    const ctx = p.calls.find((c) => c.cmd === 'set_analytics_ctx');
    const analytics = p.window.TVAnalytics;
    assert.deepEqual(ctx.args, { appId: analytics.appId, sid: analytics.sessionId });
    assert.ok(ctx.args.sid.length > 0);
  });

  it('restores a stored protocol except the whitelist engine', async () => {
    for (const [stored, expected] of [['"outline"', 'outline'], ['"zrk"', 'auto'], [undefined, 'auto']]) {
      const p = started({ storage: stored ? { 'tv:protocol': stored } : {} });
      await p.clock.tick(10);
      assert.equal(p.VpnState.protocol, expected, String(stored));
    }
  });

  it('a 401 on the account answer ends the session and shows the guest view', async () => {
    const api = service({ '/api/client/me': { status: 401, body: { error: 'unauthorized' } },
      '/api/client/balance': { status: 200, body: { balance: 3 } } });
    const p = started({ storage: { 'tv:auth_token': '"tok"', 'tv:user': '{"login":"ann"}', 'tv:is_key_session': 'true' },
      fetch: api.fetch });
    await p.clock.tick(10);
    assert.equal(p.Auth.isLoggedIn(), false);
    assert.equal(p.Store.get('user'), null);
    assert.equal(p.Store.get('is_key_session'), null);
    assert.ok(p.log.includes('_initGuest'));
    assert.ok(!p.log.includes('_applyUserData'));
  });

  it('saving the start-up answers keeps session fields they do not carry', async () => {
    const api = service({ '/api/client/me': { status: 200, body: { login: 'ann', role: 'admin' } },
      '/api/client/balance': { status: 200, body: { balance: 40 } } });
    const p = started({
      storage: { 'tv:auth_token': '"tok"', 'tv:role': '"user"', 'tv:expires_at': '"2027-01-01"', 'tv:tariff': '"pro"' },
      fetch: api.fetch,
      before: (window) => {
        window.localStorage.setItem('tv:apicache:balance', JSON.stringify({ data: { balance: 30 }, exp: Date.UTC(2030, 0, 1) }));
      }
    });
    await p.clock.tick(10);
    assert.deepEqual(plain([p.Store.get('role'), p.Store.get('expires_at'), p.Store.get('tariff'), p.Store.get('balance')]),
      ['admin', '2027-01-01', 'pro', { balance: 40 }]);
    assert.equal(p.Store.get('auth_token'), 'tok');
  });

  it('fills the version into the side menu and the about screen', async () => {
    const p = started();
    await p.clock.tick(10);
    const text = (id) => p.window.document.getElementById(id).textContent;
    assert.deepEqual([text('sidebar-version'), text('about-version'), text('about-build')],
      ['v' + p.window.APP_VERSION, 'v' + p.window.APP_VERSION, p.window.APP_BUILD]);
    assert.equal(p.window.UpdateChecker.current, p.window.APP_VERSION);
  });

  it('runs the idle tasks on an 800 ms timer where there is no idle callback', async () => {
    const api = service({});
    let checks = 0;
    const p = started({ storage: { 'tv:auth_token': '"tok"' }, fetch: api.fetch,
      before: (window) => { delete window.requestIdleCallback; } });
    p.window.UpdateChecker.check = () => { checks++; return Promise.resolve(false); };
    await p.clock.tick(799);
    assert.equal(checks, 0);
    assert.ok(!api.asked.includes('/api/client/devices'));
    await p.clock.tick(1);
    assert.equal(checks, 1);
    for (const path of ['/api/client/devices', '/api/client/tariffs', '/api/client/invite_keys']) {
      assert.ok(api.asked.includes(path), path);
    }
  });
});

describe('session revocation', () => {
  it('acts once within 3 seconds and not at all without a stored token', async () => {
    const p = started({ storage: { 'tv:auth_token': '"tok"', 'tv:user': '{"login":"ann"}' } });
    await p.clock.tick(10);
    p.log.length = 0;
    p.VpnState.status = 'connected';
    p.App._onSessionRevoked();
    p.Store.set('auth_token', 'again');
    p.App._onSessionRevoked();
    await p.clock.tick(10);
    const toasts = () => p.window.document.querySelectorAll('.tv-toast.tv-toast-error').length;
    assert.equal(toasts(), 1);
    assert.deepEqual(p.log.filter((n) => n === '_initGuest' || n === '_stopHeartbeat'), ['_stopHeartbeat', '_initGuest']);
    assert.equal(p.VpnState.status, 'disconnected');
    assert.deepEqual([p.VpnState.keyData, p.VpnState.host, p.VpnState.expiresAt], [null, null, null]);
    assert.ok(p.calls.some((c) => c.cmd === 'stop_proxy_client'));
    assert.equal(p.window.document.querySelector('.tv-toast').textContent,
      'Это устройство удалено из аккаунта. Войдите снова.');

    await p.clock.tick(3000);
    p.Store.del('auth_token');
    p.log.length = 0;
    p.App._onSessionRevoked();
    await p.clock.tick(4000);
    assert.deepEqual(p.log, []);
    assert.equal(p.window.__tvOnSessionRevoked, p.App._onSessionRevoked);
  });

  it('a failing step does not stop the later ones', async () => {
    const p = started({ storage: { 'tv:auth_token': '"tok"' },
      overrides: { _stopHeartbeat: () => { throw new Error('boom'); } } });
    await p.clock.tick(10);
    p.App._onSessionRevoked();
    assert.equal(p.Auth.isLoggedIn(), false);
    assert.ok(p.log.includes('_initGuest'));
  });
});

describe('showToast', () => {
  it('shows the text as text, comes in after 10 ms and is gone 3.8 s later', async () => {
    const p = started();
    await p.clock.tick(10);
    const toast = p.showToast('<b>x</b>', 'success');
    assert.equal(toast.className, 'tv-toast tv-toast-success');
    assert.equal(toast.textContent, '<b>x</b>');
    assert.equal(toast.children.length, 0);
    await p.clock.tick(10);
    assert.ok(toast.classList.contains('show'));
    await p.clock.tick(3490);
    assert.ok(!toast.classList.contains('show'));
    assert.ok(toast.isConnected);
    await p.clock.tick(300);
    assert.ok(!toast.isConnected);
    assert.equal(p.showToast('plain').className, 'tv-toast tv-toast-info');
  });
});
