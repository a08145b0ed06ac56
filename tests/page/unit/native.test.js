'use strict';
const { describe, it } = require('node:test');
const assert = require('node:assert/strict');
const { loadPage, fakeShell, settle } = require('../support/module_page');

const plain = (v) => JSON.parse(JSON.stringify(v));
const NAMES = ['convertToIniSettings', 'buildZrkIniSettings', 'buildZrkProxySettings', 'desktopMethods',
  'detectOS', 'detectedDevice', 'NativeState', 'Store', 'NativeBridge', 'BuildSettings', 'getDeviceUUID', 'ininative'];

function page(options) {
  const p = loadPage(Object.assign({ upTo: 'vpn_state.js' }, options));
  return Object.assign(p, p.globals(NAMES));
}

describe('convertToIniSettings', () => {
  it('gives the 22 keys in order, all text, with the built-in defaults for an empty record', () => {
    const { convertToIniSettings, BuildSettings: B } = page();
    const ini = plain(convertToIniSettings(undefined));
    assert.deepEqual(Object.entries(ini), [
      ['local_port', '1080'], ['remote_host', B.DEFAULT_REMOTE_HOST], ['vpn_mode', 'vpn'],
      ['key_auth', 'bluefrogpass47'], ['bypass', ''], ['bypass_domains', ''], ['dns_snoop', 'false'],
      ['sni_bypass', 'false'], ['totp_secret', ''],
      ['key', '5E3A9C07D14B8F62E0C7A35B91D46F08C2E95A7D3B60F14E8A27C5D09B3E6F71'],
      ['local_host', '127.0.0.1'], ['remote_port', '8888'], ['connection', '60'], ['read', '30'],
      ['level', 'INFO'], ['retry_timeout_ms', '200'], ['time_enabled', 'true'], ['time_url', B.DEFAULT_TIME_URL],
      ['tun_name', 'tun0'], ['tun_addr', '172.19.0.1/30'], ['tun_mtu', '1400'], ['tun_fd', '-1']
    ]);
  });

  it('takes the settings record where it has values', () => {
    const { convertToIniSettings } = page();
    const ini = convertToIniSettings({
      host: '198.51.100.7', port: '8443', key: 'k1', proxy: true, proxyPort: '2080',
      bypassIps: ['10.0.0.0/8'], bypassDomains: ['a.ru', 'b.ru'], dnsSnoop: true, sniBypass: true, tunMtu: 1280
    });
    assert.deepEqual(
      [ini.local_port, ini.remote_host, ini.vpn_mode, ini.key_auth, ini.bypass, ini.bypass_domains,
        ini.dns_snoop, ini.sni_bypass, ini.remote_port, ini.tun_mtu],
      ['2080', '198.51.100.7', 'proxy', 'k1', '["10.0.0.0/8"]', '["a.ru","b.ru"]', 'true', 'true', '8443', '1280']);
    assert.equal(convertToIniSettings({ proxy: 'yes', tunMtu: 0 }).vpn_mode, 'vpn', 'only true means proxy');
    assert.equal(convertToIniSettings({ tunMtu: 0 }).tun_mtu, '1400');
  });
});

describe('whitelist builders', () => {
  const cases = [
    { name: 'limit "abc" reads as 0', in: { limitMb: 'abc', sub: 's' }, ini: { zrk_limit_mb: '0', local_port: '10808' } },
    { name: 'socksPort 1080 is both ports', in: { socksPort: '1080' }, ini: { local_port: '1080', zrk_socks_port: '1080' } },
    { name: 'proxyPort when no socksPort', in: { proxyPort: '3000' }, ini: { local_port: '3000', zrk_socks_port: '3000' } },
    { name: 'limit_mb and key_data and host as fallbacks', in: { limit_mb: '250', key_data: 'kd', host: 'h' },
      ini: { zrk_limit_mb: '250', zrk_sub: 'kd', zrk_server: 'h' } }
  ];
  for (const c of cases) {
    it(`INI: ${c.name}`, () => {
      const ini = plain(page().buildZrkIniSettings(c.in));
      assert.deepEqual(Object.keys(ini), ['vpn_mode', 'local_port', 'zrk_enabled', 'zrk_sub', 'zrk_hwid',
        'zrk_device', 'zrk_server', 'zrk_limit_mb', 'zrk_socks_port']);
      assert.ok(Object.values(ini).every((v) => typeof v === 'string'));
      for (const [k, v] of Object.entries(c.ini)) assert.equal(ini[k], v, k);
    });
  }

  it('start settings: engine server, SOCKS port, subscription as key, proxy as a boolean, mode zrk', () => {
    const { buildZrkProxySettings } = page();
    assert.deepEqual(plain(buildZrkProxySettings({ server: 'srv', host: 'h', socksPort: '1080', sub: 's', proxy: 1 })),
      { host: 'srv', port: '1080', key: 's', proxy: true, proxyPort: '1080', mode: 'zrk' });
    assert.deepEqual(plain(buildZrkProxySettings({})),
      { host: '', port: '10808', key: '', proxy: false, proxyPort: '10808', mode: 'zrk' });
  });
});

describe('shell invoke lookup', () => {
  it('tries core, the IPC object, the older sub-object, then the namespace, with their receivers', async () => {
    const seen = [];
    const make = (label) => function (cmd) { seen.push([label, this]); return Promise.resolve({ uuid: label }); };
    const core = { invoke: make('core') };
    const ipc = { invoke: make('ipc') };
    const ns = { core, shell: { invoke: make('shell') }, invoke: make('ns') };
    const p = page({ shell: ns, ipc });
    await settle();
    const answers = [];
    for (const drop of [null, () => delete ns.core, () => delete ipc.invoke, () => delete ns.shell]) {
      if (drop) drop();
      seen.length = 0;
      answers.push(await p.desktopMethods.getUUID());
      const [label, receiver] = seen[0];
      const expected = { core, ipc, shell: undefined, ns: undefined }[label];
      assert.equal(receiver === expected || (expected === undefined && receiver !== ns && receiver !== ns.shell), true, label);
    }
    assert.deepEqual(answers, ['core', 'ipc', 'shell', 'ns']);
  });

  it('without a shell function every desktop call rejects and nothing is invoked', async () => {
    const p = page({ shell: {} });
    assert.equal(p.detectedDevice, 'desktop');
    await assert.rejects(p.desktopMethods.connectVpn({ host: 'h' }), /invoke is not available/);
    await assert.rejects(p.desktopMethods.disconnectVpn(), /invoke is not available/);
    assert.deepEqual(plain(await p.desktopMethods.getStatus()), { running: false });
    await settle();
    assert.match(p.NativeState.UUID, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    assert.equal(p.NativeState.deviceName, 'windows');
    // The generic call falls back to the browser mock rather than the shell.
    const traffic = await p.NativeBridge.invoke('get_traffic');
    assert.ok(traffic.bytes_up >= 0 && traffic.bytes_down >= 0);
    assert.equal(p.console.warnings.at(-1)[0], '[Native/web] mock:');
  });
});

describe('desktopMethods', () => {
  it('connectVpn writes the INI map, then starts with the settings record as received', async () => {
    const f = fakeShell({ generate_proxy_config: { success: true }, start_proxy_client: { success: true },
      get_device_uuid: { uuid: 'u' }, get_device_name: { name: 'pc' } });
    const p = page({ shell: f.shell });
    const settings = { host: 'h', port: '1', key: 'k', proxy: false, proxyPort: '1080', mode: 'default', bypassIps: [] };
    assert.equal(await p.desktopMethods.connectVpn(settings), true);
    const calls = f.calls.filter((c) => !c.cmd.startsWith('get_device'));
    assert.deepEqual(calls.map((c) => c.cmd), ['generate_proxy_config', 'start_proxy_client']);
    assert.equal(calls[0].args.config.settings.remote_host, 'h');
    assert.deepEqual(calls[1].args.settings, settings);
    assert.equal(calls[0].receiver, f.core);
  });

  it('whitelist settings go through the zrk builders', async () => {
    const f = fakeShell({ generate_proxy_config: { success: true }, start_proxy_client: { success: true } });
    const p = page({ shell: f.shell });
    await p.desktopMethods.connectVpn({ engine: 'kx', sub: 's', server: 'srv', socksPort: '1080' });
    const [gen, start] = f.calls.filter((c) => !c.cmd.startsWith('get_device'));
    assert.equal(gen.args.config.settings.zrk_enabled, 'true');
    assert.equal(start.args.settings.mode, 'zrk');
  });

  const failures = [
    { name: 'generate without success', answers: { generate_proxy_config: {} }, message: 'config error', started: false },
    { name: 'generate with error', answers: { generate_proxy_config: { success: false, error: 'disk' } }, message: 'disk', started: false },
    { name: 'start without success', answers: { generate_proxy_config: { success: true }, start_proxy_client: { success: false } },
      message: 'start_proxy_client failed', started: true },
    { name: 'start rejected', answers: { generate_proxy_config: { success: true },
      start_proxy_client: () => Promise.reject('Proxy client уже запущен') }, text: 'Proxy client уже запущен', started: true }
  ];
  for (const c of failures) {
    it(`connectVpn rejects: ${c.name}`, async () => {
      const f = fakeShell(c.answers);
      const p = page({ shell: f.shell });
      const outcome = await p.desktopMethods.connectVpn({}).then(() => 'resolved', (e) => e);
      if (c.text) assert.equal(outcome, c.text);
      else assert.equal(outcome.message, c.message);
      assert.equal(f.calls.some((x) => x.cmd === 'start_proxy_client'), c.started);
    });
  }

  it('status, device id and name map their answers and failures', async () => {
    const f = fakeShell({ get_proxy_status: { running: 'yes' }, get_device_uuid: { uuid: '' }, get_device_name: { name: '' } });
    const p = page({ shell: f.shell });
    assert.deepEqual(plain(await p.desktopMethods.getStatus()), { running: false });
    assert.equal(await p.desktopMethods.getUUID(), null);
    assert.equal(await p.desktopMethods.getNameDevice(), 'windows');
    await assert.rejects(p.desktopMethods.disconnectVpn(), (e) => e === 'command stop_proxy_client not found');
  });
});

describe('device identity', () => {
  it('the native identifier replaces a local one; an equal stored one is not rewritten', async () => {
    const f = fakeShell({ get_device_uuid: { uuid: 'native-id' }, get_device_name: { name: 'pc-1' } });
    const p = page({ shell: f.shell, storage: { 'tv:device_uuid': '"local-id"' } });
    await settle();
    assert.equal(p.NativeState.UUID, 'native-id');
    assert.equal(p.NativeState.deviceName, 'pc-1');
    assert.equal(p.Store.get('device_uuid'), 'native-id');

    let writes = 0;
    const q = page({ shell: f.shell, storage: { 'tv:device_uuid': '"native-id"' },
      before: (w) => { const set = w.Storage.prototype.setItem;
        w.Storage.prototype.setItem = function (k, v) { if (k === 'tv:device_uuid') writes++; return set.call(this, k, v); }; } });
    await settle();
    assert.equal(q.NativeState.UUID, 'native-id');
    assert.equal(writes, 0);
  });

  it('detectOS picks the first match in its order', () => {
    const table = [['Linux; Android 14', 'android'], ['iPhone OS', 'ios'], ['Windows NT 10.0', 'windows'],
      ['Macintosh; Intel Mac OS X', 'macos'], ['X11; Linux x86_64', 'linux'], ['Plan9', 'unknown']];
    for (const [ua, os] of table) assert.equal(page({ userAgent: ua }).detectOS(), os, ua);
  });

  it('the browser host uses the mock', async () => {
    const p = page();
    assert.equal(p.detectedDevice, 'web');
    await settle();
    assert.equal(p.NativeState.deviceName, 'web (windows)');
    assert.equal(p.NativeState.UUID, p.getDeviceUUID());
    assert.deepEqual(p.console.logs.find((l) => l[0] === '[native] device:'),
      ['[native] device:', 'web', '| os:', 'windows', '| backend:', 'web-mock']);
  });
});
