'use strict';
// Connection monitoring on the page's own scripts in jsdom with the fake
// clock and the strict fake bridge: the two-sample rule of status polling,
// what an automatic disconnect does, the hidden page, traffic and heartbeat.
const { describe, it } = require('node:test');
const assert = require('node:assert/strict');
const { connectPage, plain } = require('../support/connect_env');

const RUNNING = { exit_code: null, pid: 7, running: true };
const ENDED = { exit_code: 3, pid: 7, running: false };
const EMPTY = { pid: null, running: false };
const BROKEN = { error: 'Access is denied. (os error 5)', pid: null, running: false };
const REFUSED = { reject: 'command get_proxy_status: internal fault' };

// A page whose status query answers the given samples in turn, one per 2 s tick.
// The start-up's own status probe answers the empty slot.
async function polled(samples, state, storage, whitelist = false) {
  const queue = samples.slice();
  const p = await connectPage({ polling: true, storage });
  p.w.__bridgeAnswers.get_proxy_status = () => queue.shift() || EMPTY;
  if (whitelist) p.VpnModes.setWhitelist(true);
  p.VpnState.set(state.status, state);
  p.w.__bridgeCalls.length = 0;
  const seen = [];
  for (let i = 0; i < samples.length; i++) {
    await p.clock.tick(2000);
    seen.push(p.VpnState.status);
  }
  return Object.assign(p, { seen });
}

describe('status polling: two equal samples', () => {
  it('changes the state only when two kept samples agree and disagree with it', async () => {
    const connected = { status: 'connected', _lastPollRunning: true, host: 'h1.test', connectedAt: Date.UTC(2024, 0, 1) - 65000 };
    const idle = { status: 'disconnected', _lastPollRunning: null };
    const cases = [
      ['death seen on two ticks', connected, [EMPTY, EMPTY], ['connected', 'disconnected']],
      ['an exit report then the empty slot', connected, [ENDED, EMPTY], ['connected', 'disconnected']],
      ['one false sample between true ones', connected, [EMPTY, RUNNING, EMPTY, RUNNING], ['connected', 'connected', 'connected', 'connected']],
      ['error answers are no samples', connected, [BROKEN, BROKEN, REFUSED, REFUSED], ['connected', 'connected', 'connected', 'connected']],
      ['an error answer between two false ones', connected, [EMPTY, BROKEN, EMPTY], ['connected', 'connected', 'disconnected']],
      ['the first sample after a load never acts', idle, [EMPTY, EMPTY], ['disconnected', 'disconnected']],
      ['a client started elsewhere is adopted', idle, [RUNNING, RUNNING], ['disconnected', 'connected']],
      ['connecting keeps no sample', { status: 'connecting', _lastPollRunning: true }, [EMPTY, EMPTY], ['connecting', 'connecting']]
    ];
    for (const [name, state, samples, seen] of cases) {
      const p = await polled(samples, state);
      assert.deepEqual(p.seen, seen, name);
      assert.equal(p.w.__bridgeCalls.filter((c) => c.cmd === 'get_proxy_status').length, samples.length, name);
    }
  });

  it('keeps the previous sample through error answers and connecting ticks', async () => {
    const cases = [
      [{ status: 'connected', _lastPollRunning: true }, [BROKEN, REFUSED], true],
      [{ status: 'connecting', _lastPollRunning: false }, [RUNNING], false],
      [{ status: 'disconnected', _lastPollRunning: null }, [EMPTY], false]
    ];
    for (const [state, samples, last] of cases) {
      const p = await polled(samples, state);
      assert.equal(p.VpnState._lastPollRunning, last, JSON.stringify(samples));
    }
  });

  it('does not ask while an operation is in flight', async () => {
    const p = await connectPage({ polling: true });
    p.VpnState._inflightOp = 5;
    p.w.__bridgeCalls.length = 0;
    await p.clock.tick(6000);
    assert.deepEqual(plain(p.w.__bridgeCalls), []);
  });

  it('the automatic disconnect: log line, record gone, event, no message, nothing stopped, whitelist mode kept', async () => {
    const record = { host: 'LTE', protocol: 'zrk', whitelist: true, zrk: { limitMb: 5 }, connectedAt: 1 };
    const state = { status: 'connected', _lastPollRunning: true, host: 'LTE', protocol: 'zrk', keyData: 'sub',
      connectedAt: Date.UTC(2024, 0, 1) - 65400 };
    const p = await polled([EMPTY, EMPTY], state, { 'tv:vpn_session': JSON.stringify(record) }, true);
    assert.deepEqual(p.seen, ['connected', 'disconnected']);
    assert.deepEqual([p.VpnState.keyData, p.VpnState.connectedAt, p.Store.get('vpn_session'), p.VpnModes.whitelist],
      [null, null, null, true]);
    assert.deepEqual(p.events.filter((e) => e[0] === 'vpn_disconnect').map((e) => e[1]),
      [{ platform: 'desktop', protocol: 'zrk', reason: 'auto', server: 'LTE', duration_sec: 69 }]);
    assert.ok(p.console.warnings.some((w) => w[0] === '[VPN] авто-дисконнект: натив getStatus running=false после 69с (движок остановился). proto=zrk'));
    assert.deepEqual(p.toasts, []);
    assert.deepEqual(p.w.__bridgeCalls.filter((c) => /stop|disconnect/.test(c.cmd)).length, 0, 'nothing stopped');
    assert.deepEqual([p.VpnState._statsTimer, p.VpnState._heartbeatTimer], [null, null]);
  });

  it('adoption restores the record and sends the event once, with its source', async () => {
    const record = { host: 'h9.test', protocol: 'outline', whitelist: false, zrk: null, connectedAt: 1234 };
    const p = await polled([RUNNING, RUNNING, RUNNING], { status: 'disconnected', _lastPollRunning: null },
      { 'tv:vpn_session': JSON.stringify(record) });
    assert.deepEqual(p.seen, ['disconnected', 'connected', 'connected']);
    assert.deepEqual([p.VpnState.host, p.VpnState.protocol, p.VpnState.connectedAt], ['h9.test', 'outline', 1234]);
    assert.deepEqual(p.events.filter((e) => e[0] === 'vpn_connect').map((e) => e[1]), [
      { platform: 'desktop', protocol: 'outline', server: 'h9.test', mode: 'default', use_proxy: false, source: 'status_poll' }]);
    assert.ok(p.VpnState._statsTimer && p.VpnState._heartbeatTimer, 'traffic polling and heartbeat run');
  });
});

describe('hidden page', () => {
  it('skips ticks while hidden; becoming visible samples at once', async () => {
    const p = await connectPage({ polling: true });
    p.VpnState.set('connected', { _lastPollRunning: true });
    let hidden = true;
    Object.defineProperty(p.w.document, 'hidden', { configurable: true, get: () => hidden });
    Object.defineProperty(p.w.document, 'visibilityState', { configurable: true, get: () => (hidden ? 'hidden' : 'visible') });
    p.w.__bridgeCalls.length = 0;
    await p.clock.tick(10000);
    assert.deepEqual(plain(p.w.__bridgeCalls), [], 'no sample while hidden');
    hidden = false;
    p.w.document.dispatchEvent(new p.w.Event('visibilitychange'));
    await p.clock.tick(0);
    assert.deepEqual([p.VpnState.status, p.VpnState._lastPollRunning], ['connected', false], 'the immediate tick keeps the sample');
    await p.clock.tick(2000);
    assert.equal(p.VpnState.status, 'disconnected', 'the next tick acts');
  });
});

describe('traffic polling and heartbeat', () => {
  it('traffic fills the figures every 2 s and stops for good at a failure', async () => {
    const answers = [{ bytes_up: 2048, bytes_down: 5 }, null];
    const p = await connectPage({ answers: { get_traffic: () => answers.shift() } });
    p.App._startStatsPolling();
    await p.clock.tick(2000);
    assert.deepEqual([p.VpnState.bytesUp, p.VpnState.bytesDown], [2048, 5]);
    assert.equal(p.w.document.getElementById('zrk-stat-up').textContent, '↑ 2.0 КБ');
    await p.clock.tick(2000);
    assert.equal(p.VpnState._statsTimer, null);
    await p.clock.tick(10000);
    assert.equal(p.w.__bridgeCalls.filter((c) => c.cmd === 'get_traffic').length, 2);
    assert.deepEqual([p.VpnState.bytesUp, p.VpnState.bytesDown], [2048, 5], 'the figures keep their last values');
  });

  it('the heartbeat goes every 55 minutes and survives a failure', async () => {
    const p = await connectPage({ routes: { 'POST /api/client/heartbeat': (b, n) => (n === 0 ? 'network' : { status: 200, body: {} }) } });
    p.App._startHeartbeat();
    await p.clock.tick(55 * 60000 - 1);
    assert.equal(p.service.bodies('POST /api/client/heartbeat').length, 0);
    await p.clock.tick(1 + 55 * 60000);
    assert.deepEqual(plain(p.service.bodies('POST /api/client/heartbeat')), [{ device_uuid: 'dev-1' }, { device_uuid: 'dev-1' }]);
    p.App._stopHeartbeat();
    await p.clock.tick(60 * 60000);
    assert.equal(p.service.bodies('POST /api/client/heartbeat').length, 2);
  });
});

describe('restore of the connection record', () => {
  it('applies what the record holds; whitelist mode comes back without an event', async () => {
    const cases = [
      [{ host: 'LTE', protocol: 'zrk', whitelist: true, zrk: { limitMb: 3 }, connectedAt: 99 }, true,
        { host: 'LTE', protocol: 'zrk', zrk: { limitMb: 3 }, connectedAt: 99, whitelist: true, menu: true }],
      [{ host: null, protocol: 'auto', whitelist: false, zrk: null, connectedAt: 'soon' }, true,
        { host: 'keep', protocol: 'auto', zrk: null, connectedAt: 7, whitelist: false, menu: false }],
      [null, false, { host: 'keep', protocol: 'auto', zrk: null, connectedAt: 7, whitelist: false, menu: false }]
    ];
    for (const [record, found, state] of cases) {
      const p = await connectPage({ storage: record ? { 'tv:vpn_session': JSON.stringify(record) } : {} });
      Object.assign(p.VpnState, { host: 'keep', connectedAt: 7 });
      assert.equal(p.App._restoreVpnSession(), found);
      const menu = !p.w.document.getElementById('sb-zrk-btn').classList.contains('hidden');
      assert.deepEqual(plain({ host: p.VpnState.host, protocol: p.VpnState.protocol, zrk: p.VpnState.zrk,
        connectedAt: p.VpnState.connectedAt, whitelist: p.VpnModes.whitelist, menu }), state, JSON.stringify(record));
      assert.deepEqual(p.events.filter((e) => e[0] === 'zrk_enter'), []);
    }
  });
});
