'use strict';
// The transport and endpoints in Chromium, against the mock service, with the
// fake shell carrying partner-channel requests.
const { describe, it, before, after, beforeEach } = require('node:test');
const assert = require('node:assert/strict');
const https = require('node:https');
const { startBrowser } = require('../support/browser_page');
const { installFakeBridge } = require('../support/fake_bridge');
const { timeOutHeldTries } = require('../support/held_tries');

let env;
let port;
// How the partner channel behaves: 'forward' to the mock, 'none' (the native
// command fails), or a fixed reply.
const partner = { mode: 'forward', seen: [] };

function partnerRequest(args) {
  partner.seen.push(args);
  if (partner.mode === 'none') return Promise.reject('proxy-client.exe не найден');
  if (typeof partner.mode === 'object') return Promise.resolve(partner.mode);
  const url = new URL(args.url);
  return new Promise((resolve) => {
    const req = https.request({ host: '127.0.0.1', port, path: url.pathname + url.search, method: args.method,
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
  const { page } = await env.open({ clock: true, init: { script: installFakeBridge }, partner: partnerRequest });
  // Stand-in for the whitelist module, which owns the bootstrap configuration.
  await page.evaluate(() => { window.VpnModule = { ZRK_FALLBACK_KEY: { key_data: BuildSettings.ZRK_BOOTSTRAP_CONFIG } }; });
  return page;
}

// Runs `call` in the page while the page clock moves on, so time limits fire.
async function settleCall(page, call, arg, runMs = 0) {
  await page.evaluate(([c, a]) => {
    window.__result = undefined;
    window.__done = false;
    // eslint-disable-next-line no-new-func
    Promise.resolve().then(() => new Function('arg', 'return (' + c + ')(arg)')(a))
      .then((v) => { window.__result = { ok: v }; }, (e) => { window.__result = { err: e }; })
      .finally(() => { window.__done = true; });
  }, [call.toString(), arg]);
  for (let i = 0; i < 200; i++) {
    if (await page.evaluate(() => window.__done)) break;
    if (runMs) await page.clock.runFor(runMs); else await page.waitForTimeout(10);
  }
  return page.evaluate(() => window.__result);
}

describe('service transport in the browser', () => {
  before(async () => {
    env = await startBrowser();
    port = env.mockPort;
  });
  after(async () => { if (env) await env.stop(); });
  beforeEach(() => {
    env.mock.reset();
    partner.mode = 'forward';
    partner.seen.length = 0;
  });

  it('a GET without an answer tries direct twice, then the partner channel once', async () => {
    const page = await openPage();
    env.mock.fault('GET /api/client/me', 'drop', { sticky: true });
    partner.mode = { status: 200, body: '{"login":"via-partner"}' };
    const r = await settleCall(page, () => API.getMe());
    assert.deepEqual(r, { ok: { login: 'via-partner' } });
    assert.equal(env.mock.calls('GET /api/client/me').length, 2);
    assert.equal(partner.seen.length, 1);
    assert.deepEqual(await page.evaluate(() => API.getCached('me')), { login: 'via-partner' });
  });

  it('no answer anywhere raises the direct error: network_error, or timeout after 20 s', async () => {
    const page = await openPage();
    partner.mode = 'none';
    env.mock.fault('POST /api/client/heartbeat', 'drop');
    assert.deepEqual(await settleCall(page, () => API.heartbeat()),
      { err: { status: 0, error: 'network_error', message: 'Нет соединения с сервером' } });
    assert.equal(partner.seen.length, 1, 'a POST goes once to each road');
    env.mock.fault('GET /api/client/devices', 'hang', { sticky: true });
    assert.deepEqual(await timeOutHeldTries(page, env.mock, 'GET /api/client/devices', 'API.getDevices()', 2, 20000),
      { err: { status: 0, error: 'timeout', message: 'Сервер не отвечает' } });
    assert.equal(env.mock.calls('GET /api/client/devices').length, 2);
  });

  it('the key request never uses the partner channel and sends proxy false by default', async () => {
    const page = await openPage();
    env.mock.fault('POST /api/client/key', 'drop');
    const r = await settleCall(page, () => API.getKey());
    assert.equal(r.err.message, 'Нет соединения с сервером');
    assert.equal(partner.seen.length, 0);
    assert.equal(env.mock.calls('POST /api/client/key')[0].body.proxy, false);
    const ok = await settleCall(page, () => API.getKey(true));
    assert.equal(ok.ok.server_host, '198.51.100.7');
  });

  it('whitelist mode goes tunnel, direct, tunnel; an error answer from the first try is final', async () => {
    const page = await openPage();
    await page.evaluate(() => VpnModes.setWhitelist(true));
    partner.mode = { status: 0, body: '', error: 'engine down' };
    env.mock.fault('POST /api/client/heartbeat', 'drop');
    await settleCall(page, () => API.heartbeat());
    assert.equal(partner.seen.length, 2);
    assert.equal(env.mock.calls('POST /api/client/heartbeat').length, 1);

    partner.mode = { status: 422, body: '{"error":"device_limit","max_devices":3}' };
    const r = await settleCall(page, () => API.getDevices());
    assert.deepEqual(r, { err: { status: 422, error: 'device_limit', max_devices: 3 } });
    assert.equal(env.mock.calls('GET /api/client/devices').length, 0);
  });

  it('parses a BOM body, reports HTML and broken partner bodies as parse errors', async () => {
    const page = await openPage();
    env.mock.fault('GET /api/client/promo', 'bom');
    assert.deepEqual(await settleCall(page, () => API.getPromo()), { ok: { code: 'PROMO7', redeemed_by_count: 2 } });
    env.mock.fault('GET /api/client/promo', 'html');
    assert.deepEqual(await settleCall(page, () => API.getPromo()),
      { err: { status: 502, error: 'parse_error', message: 'Неверный ответ сервера' } });
    await page.evaluate(() => VpnModes.setWhitelist(true));
    partner.mode = { status: 0, body: '' };
    assert.deepEqual(await settleCall(page, () => API.getPromo()),
      { err: { status: 0, error: 'parse_error', message: 'Неверный ответ сервера (партнёр)' } });
  });

  it('a 401 on an authenticated request ends the session, except on the sign-in paths', async () => {
    const page = await openPage();
    await page.evaluate(() => {
      window.__revoked = 0;
      window.App = { _onSessionRevoked: () => { window.__revoked++; } };
      Store.set('auth_token', 'tok');
    });
    const cases = [['GET /api/client/devices', () => API.getDevices(), 1],
      ['POST /api/client/auth', () => API.auth('a', 'b'), 0],
      ['POST /api/client/password_reset/request', () => API.requestPasswordReset('a@b'), 0]];
    for (const [key, call, revoked] of cases) {
      await page.evaluate(() => { window.__revoked = 0; });
      env.mock.fault(key, 'status', { status: 401, body: { error: 'unauthorized' } });
      const r = await settleCall(page, call);
      assert.deepEqual(r, { err: { status: 401, error: 'unauthorized' } }, key);
      assert.equal(await page.evaluate(() => window.__revoked), revoked, key);
    }
    assert.equal(env.mock.calls('GET /api/client/devices')[0].headers['x-auth-token'], 'tok');
  });

  it('error answers carry the service fields and keep the HTTP status', async () => {
    const page = await openPage();
    const table = [[403, { error: 'email_not_verified' }], [409, { error: 'taken', status: 'conflict' }],
      [422, { error: 'device_limit', devices: [{ id: 1 }], max_devices: 2 }]];
    for (const [status, body] of table) {
      env.mock.fault('POST /api/client/auth', 'status', { status, body });
      const r = await settleCall(page, () => API.auth('ivan', 'pw'));
      assert.deepEqual(r.err, Object.assign({}, body, { status }));
    }
    assert.equal(await page.evaluate(() => Auth.isLoggedIn()), false);
  });

  it('caches GET answers under their name, query or not, and invalidates after a change', async () => {
    const page = await openPage();
    await settleCall(page, () => _http('GET', '/api/client/me?fresh=1'));
    assert.equal((await page.evaluate(() => API.getCached('me'))).login, 'ivan');
    await settleCall(page, () => API.getDevices());
    env.mock.fault('DELETE /api/client/devices', 'status', { status: 500, body: { error: 'x' } });
    await settleCall(page, () => API.deleteDevice(1));
    assert.notEqual(await page.evaluate(() => API.getCached('devices')), null, 'a failed change keeps the cache');
    await settleCall(page, () => API.deleteDevice(1));
    assert.equal(await page.evaluate(() => API.getCached('devices')), null);
    assert.deepEqual(env.mock.calls('DELETE /api/client/devices')[1].body, { id: 1 });
  });

  it('sends the endpoint bodies and headers the service expects', async () => {
    const page = await openPage();
    await settleCall(page, () => API.reportConnectionFailure('1.2.3.4', '8888', 'timeout'));
    await settleCall(page, () => API.reportConnectionFailure());
    const [a, b] = env.mock.calls('POST /api/client/connection-failure').map((r) => r.body);
    assert.deepEqual([a.server_ip, a.server_port, a.reason, a.detail, a.record, a.reassign, a.proxy],
      ['1.2.3.4', 8888, 'timeout', '', true, false, false]);
    assert.equal(b.server_port, 0);
    env.mock.fault('POST /api/client/connection-failure', 'reassign');
    const re = await settleCall(page, () => API.reportConnectionFailure('1.2.3.4', 8888, 'x', '', true, true));
    assert.equal(re.ok.reassigned, true);

    await page.evaluate(() => Store.set('auth_token', 'old'));
    await settleCall(page, () => API.register('a@b.ru', 'pw'));
    const reg = env.mock.calls('POST /api/client/register')[0];
    assert.equal(reg.headers['x-zrk-token'], 'tvreg-example-token01');
    assert.equal(reg.headers['x-auth-token'], 'old');
    assert.equal('referred_by' in reg.body, false);
    assert.equal(reg.body.device_os, 'linux');

    await settleCall(page, () => API.createInviteKey({ tariff_id: 1, label: '', max_activations: 1 }));
    assert.deepEqual(env.mock.calls('POST /api/client/invite_keys')[0].body, { tariff_id: 1, max_activations: 1 });
  });

  it('inviteAuth stores the key session; a missing token stores none', async () => {
    const page = await openPage();
    env.mock.fault('POST /api/client/invite_auth', 'status', { status: 200, body: { tariff: 'Гостевой' } });
    await page.evaluate(() => { Store.set('client_id', 3); Store.set('expires_at', 'x'); });
    await settleCall(page, () => API.inviteAuth('CODE'));
    assert.deepEqual(await page.evaluate(() => [Store.get('auth_token'), Store.get('is_key_session'),
      Store.get('tariff'), Store.get('client_id'), Store.get('expires_at')]), [null, true, 'Гостевой', null, null]);
    env.mock.fault('POST /api/client/invite_auth', 'drop');
    partner.mode = 'none';
    assert.equal((await settleCall(page, () => API.inviteLogout())).err, undefined, 'a failed sign-out is ignored');
    assert.equal(env.mock.calls('POST /api/client/invite_auth').at(-1).query, '?action=logout');
  });

  it('partner requests carry text headers and pass the fake shell\'s strict decoding', async () => {
    const page = await openPage();
    await page.evaluate(() => { Store.set('auth_token', 12345); VpnModes.setWhitelist(true); });
    const r = await settleCall(page, () => API.getBalance());
    assert.equal(r.ok.slots_free, 2);
    const call = partner.seen[0];
    assert.equal(call.headers['X-Auth-Token'], '12345');
    assert.equal(call.url, env.apiOrigin + '/api/client/balance');
    assert.equal(call.config.length > 0, true);
    const partnerCalls = await page.evaluate(() => window.__bridgeCalls.filter((c) => c.cmd === 'zrk_api_request').length);
    assert.equal(partnerCalls, 1, 'the strict shell accepted the call');
  });

  it('uploads a document as a multipart form with only the token header', async () => {
    const page = await openPage();
    await page.evaluate(() => Store.set('auth_token', 'tok'));
    const r = await settleCall(page, () => API.uploadDocument(new File(['%PDF'], 'a.pdf', { type: 'application/pdf' })));
    assert.deepEqual(r, { ok: { ok: true } });
    const up = env.mock.calls('POST /api/client/documents')[0];
    assert.match(up.headers['content-type'], /^multipart\/form-data; boundary=/);
    const order = ['file', 'doc_key', 'version'].map((n) => up.body.indexOf(`name="${n}"`));
    assert.ok(order[0] >= 0 && order[0] < order[1] && order[1] < order[2], JSON.stringify(order));
    assert.match(up.body, /name="doc_key"\r\n\r\nagreement\r\n/);
    env.mock.fault('POST /api/client/documents', 'status', { status: 413, body: { error: 'file_too_large' } });
    const big = await settleCall(page, () => API.uploadDocument(new File(['x'], 'b.pdf')));
    assert.deepEqual(big, { err: { status: 413, error: 'file_too_large' } });
  });
});
