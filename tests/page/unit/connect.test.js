'use strict';
// The connect logic on the page's own scripts in jsdom with the fake clock
// and the strict fake bridge: key parsing and host lists, key failures, and
// the generation rule between a cancelled attempt and the one after it.
const { describe, it } = require('node:test');
const assert = require('node:assert/strict');
const { connectPage, KEY, plain } = require('../support/connect_env');

describe('key parsing and host list', () => {
  it('splits key_data into auth key, primary host and port, and lists hosts once each', async () => {
    const { VpnModule } = await connectPage();
    const cases = [
      [{ key_data: 'K@h1:443', server_hosts: [' h2 ', 'h1', ''] }, { authKey: 'K', primary: 'h1', port: '443', hosts: ['h1', 'h2'] }],
      [{ key_data: 'K', server_host: 's1' }, { authKey: 'K', primary: 's1', port: '8888', hosts: ['s1'] }],
      [{ key_data: 'K@h1', server_host: 's1' }, { authKey: 'K', primary: 'h1', port: '8888', hosts: ['h1'] }],
      [{ key_data: 'K@h1:', server_hosts: [] }, { authKey: 'K', primary: 'h1', port: '8888', hosts: ['h1'] }],
      [{ key_data: 'K@:9000', server_host: 's1' }, { authKey: 'K', primary: 's1', port: '9000', hosts: ['s1'] }],
      [{ key_data: 'K@h1:443:x', server_hosts: 'h2' }, { authKey: 'K', primary: 'h1', port: '443', hosts: ['h1'] }],
      [{ key_data: 'K@x@h1:1', server_hosts: [5, null, 'h3', 'h3 '] }, { authKey: 'K', primary: 'x@h1', port: '1', hosts: ['x@h1', 'h3'] }],
      [{ key_data: 'K' }, { authKey: 'K', primary: '', port: '8888', hosts: [] }],
      [{ key_data: '', server_host: 's1' }, { authKey: '', primary: 's1', port: '8888', hosts: ['s1'] }]
    ];
    for (const [key, parsed] of cases) assert.deepEqual(plain(VpnModule._parseKey(key)), parsed, JSON.stringify(key));
    for (const keyData of [5, null, undefined, ['K@h1:1'], { a: 1 }]) {
      assert.equal(VpnModule._parseKey({ key_data: keyData, server_host: 's1' }), null, String(keyData));
    }
  });
});

describe('key failures', () => {
  it('end the connect with the toast and event, never a start, and leave nothing in flight', async () => {
    const cases = [
      ['key_data a number', { status: 200, body: { key_data: 42, server_host: 'h1' } }, 'Не удалось получить ключ VPN', 'key_data is not text'],
      ['no key_data', { status: 200, body: {} }, 'Не удалось получить ключ VPN', 'key_data is not text'],
      ['key_data a list', { status: 200, body: { key_data: ['K@h1:1'] } }, 'Не удалось получить ключ VPN', 'key_data is not text'],
      ['service error code', { status: 403, body: { error: 'no_subscription' } }, 'no_subscription', 'no_subscription'],
      ['unreadable body', { status: 200, body: '<html>' }, 'parse_error', 'parse_error']
    ];
    for (const [name, answer, toast, detail] of cases) {
      const p = await connectPage({ routes: { 'POST /api/client/key': answer } });
      await p.App.connect();
      assert.equal(p.VpnState.status, 'disconnected', name);
      assert.equal(p.VpnState._inflightOp, false, name);
      assert.equal(p.VpnState.keyData, null, name);
      assert.deepEqual(p.toasts, [[toast, 'error']], name);
      const failed = p.events.filter((e) => e[0] === 'vpn_connect_failed');
      assert.deepEqual(failed.map((e) => [e[1].reason, e[1].stage, e[1].detail]), [['getkey_error', 'getkey', detail]], name);
      assert.deepEqual(plain(p.calls().filter((c) => c.cmd === 'start_proxy_client')), [], name);
    }
  });

  it('a key without any host goes straight to the all-hosts report; silent shows no toast', async () => {
    for (const [silent, toasts] of [[false, [['Не удалось подключиться ни к одному серверу', 'error']]], [true, []]]) {
      const p = await connectPage({ routes: {
        'POST /api/client/key': { status: 200, body: { key_data: 'K', server_host: ' ', server_hosts: ['', 7] } },
        'POST /api/client/connection-failure': { status: 200, body: { reassigned: false } }
      } });
      await p.App.connect(silent);
      assert.deepEqual(plain(p.service.bodies('POST /api/client/connection-failure')), [{ device_uuid: 'dev-1',
        server_ip: '', server_port: 8888, reason: 'all_hosts_failed', detail: '', record: false, reassign: true, proxy: false }]);
      assert.deepEqual([p.VpnState.status, p.toasts], ['disconnected', toasts], String(silent));
      assert.deepEqual(p.events.map((e) => [e[0], e[1].reason]), [['vpn_connect_failed', 'all_servers_failed']]);
      assert.equal(p.calls().filter((c) => c.cmd === 'start_proxy_client').length, 0);
    }
  });

  it('an empty answer ends the connect without message or event', async () => {
    const p = await connectPage({ routes: { 'POST /api/client/key': { status: 200, body: 'null' } } });
    await p.App.connect();
    assert.deepEqual([p.VpnState.status, p.toasts, p.events.filter((e) => /^vpn_/.test(e[0]))], ['disconnected', [], []]);
  });
});

// The bridge as a process slot: a start fills it (refused while it holds a
// running client), a stop empties it; the status says running only for the
// hosts listed in `runs`.
function slotAnswers(runs) {
  const slot = { host: null, log: [] };
  return {
    slot,
    answers: {
      start_proxy_client: (a) => {
        if (slot.host) return { reject: 'proxy-client.exe уже запущен' };
        slot.host = a.settings.host;
        slot.log.push('start ' + a.settings.host);
        return { success: true };
      },
      stop_proxy_client: () => {
        slot.log.push('stop ' + (slot.host || '-'));
        slot.host = null;
        return { success: true, message: 'ok' };
      },
      get_proxy_status: () => (slot.host ? { exit_code: null, pid: 7, running: runs.includes(slot.host) } : { pid: null, running: false })
    }
  };
}

describe('generation rule', () => {
  it('a cancel and a new connect inside one poll: the old attempt stops nothing of the new one', async () => {
    const { slot, answers } = slotAnswers(['h2.test']);
    const keys = [KEY, { key_data: 'K2@h2.test:443', server_host: 'h2.test', server_hosts: [] }];
    const p = await connectPage({ answers, routes: { 'POST /api/client/key': (b, n) => ({ status: 200, body: keys[n] }) } });
    const first = p.App.connect();
    await p.clock.tick(1000);
    assert.deepEqual(slot.log, ['start h1.test'], 'the first attempt is polling');
    const oldGen = p.VpnState._inflightOp;
    assert.ok(oldGen > 0);
    await p.App.disconnect();
    const second = p.App.connect();
    await p.clock.tick(0);
    assert.deepEqual(slot.log, ['start h1.test', 'stop h1.test', 'start h2.test']);
    const newGen = p.VpnState._inflightOp;
    assert.ok(newGen > oldGen, 'the new connect holds the mark');
    // The old attempt wakes from its poll first and ends.
    await p.clock.tick(300);
    await first;
    assert.equal(p.VpnState._inflightOp, newGen, 'the ended attempt left the new mark alone');
    await p.clock.tick(500);
    await second;
    assert.deepEqual(slot.log, ['start h1.test', 'stop h1.test', 'start h2.test'], 'nothing stopped the new tunnel');
    assert.deepEqual([p.VpnState.status, p.VpnState.host, p.VpnState._inflightOp], ['connected', 'h2.test', false]);
    assert.deepEqual(p.service.bodies('POST /api/client/connection-failure'), [], 'the cancelled attempt reports nothing');
    assert.deepEqual(p.events.map((e) => [e[0], e[1].reason]).filter((e) => e[0] !== 'pageview'),
      [['vpn_disconnect', 'user'], ['vpn_connect', undefined]]);
  });

  it('a start that returns after the cancel is stopped by its own attempt', async () => {
    const { slot, answers } = slotAnswers(['h1.test']);
    let release;
    answers.generate_proxy_config = () => new Promise((resolve) => { release = () => resolve({ success: true }); });
    const p = await connectPage({ answers });
    const connecting = p.App.connect();
    await p.clock.tick(0);
    await p.App.disconnect();
    assert.deepEqual(slot.log, ['stop -'], 'the cancel found nothing to stop yet');
    release();
    await connecting;
    assert.deepEqual(slot.log, ['stop -', 'start h1.test', 'stop h1.test']);
    assert.deepEqual([p.VpnState.status, slot.host, p.VpnState._inflightOp], ['disconnected', null, false]);
  });

  it('a disconnect answered after a newer one took over changes nothing, whether its stop worked or not', async () => {
    for (const late of [{ success: true, message: 'ok' }, { reject: 'stop failed' }]) {
      const { slot, answers } = slotAnswers(['h1.test']);
      const stop = answers.stop_proxy_client;
      const p = await connectPage({ answers });
      const connecting = p.App.connect();
      await p.clock.tick(1000);
      await connecting;
      assert.equal(p.VpnState.status, 'connected');
      let release;
      p.window.__bridgeAnswers.stop_proxy_client = () => new Promise((resolve) => {
        release = () => resolve(late);
      });
      const first = p.App.disconnect();
      await p.clock.tick(0);
      assert.equal(typeof release, 'function', 'the first stop is out');
      p.window.__bridgeAnswers.stop_proxy_client = stop;
      await p.App.disconnect();
      const settled = [p.VpnState.status, p.VpnState._inflightOp, p.toasts.slice(), p.events.slice()];
      assert.deepEqual(settled.slice(0, 2), ['disconnected', false]);
      assert.deepEqual(settled[2].slice(-1), [['VPN отключён', 'info']]);
      assert.deepEqual(settled[3].filter((e) => e[0] === 'vpn_disconnect').length, 1);
      p.VpnState.set('connecting');
      release();
      await first;
      assert.deepEqual([p.VpnState.status, p.VpnState._inflightOp, p.toasts, p.events],
        ['connecting', false, settled[2], settled[3]], JSON.stringify(late));
      assert.deepEqual(slot.log, ['start h1.test', 'stop h1.test']);
    }
  });

  it('a connect pressed while a disconnect is stopping waits for it before asking for a key', async () => {
    const { answers } = slotAnswers(['h1.test']);
    const stop = answers.stop_proxy_client;
    const p = await connectPage({ answers });
    answers.stop_proxy_client = () => new Promise((resolve) => p.window.setTimeout(() => resolve(stop()), 1000));
    Object.assign(p.window.__bridgeAnswers, answers);
    const stopping = p.App.disconnect();
    const connecting = p.App.connect();
    await p.clock.tick(900);
    assert.equal(p.service.bodies('POST /api/client/key').length, 0);
    await p.clock.tick(200);
    await stopping;
    assert.equal(p.service.bodies('POST /api/client/key').length, 1);
    await p.clock.tick(1000);
    await connecting;
    assert.equal(p.VpnState.status, 'connected');
  });
});

describe('a client that ends at once', () => {
  it('reports its exit code with the last line it wrote, and only a text line', async () => {
    const line = 'proxy-client: CAP_NET_ADMIN is required for [vpn] mode = vpn (setcap cap_net_admin+ep proxy-client.exe)';
    const cases = [
      [line, 'proxy-client exited with code 6: ' + line],
      [undefined, 'proxy-client exited with code 6'],
      [{ text: line }, 'proxy-client exited with code 6'],
      ['', 'proxy-client exited with code 6']
    ];
    for (const [detail, expected] of cases) {
      const { slot, answers } = slotAnswers([]);
      answers.get_proxy_status = () => {
        if (!slot.host) return { pid: null, running: false };
        slot.host = null;
        return detail === undefined ? { exit_code: 6, pid: 7, running: false } : { detail, exit_code: 6, pid: 7, running: false };
      };
      const p = await connectPage({ answers, routes: { 'POST /api/client/connection-failure': { status: 200, body: { reassigned: false } } } });
      const connecting = p.App.connect();
      await p.clock.tick(5000);
      await connecting;
      const reports = p.service.bodies('POST /api/client/connection-failure');
      assert.ok(reports.length > 0, JSON.stringify(detail));
      assert.equal(reports[0].detail, expected, JSON.stringify(detail));
    }
  });
});
