'use strict';
const { describe, it } = require('node:test');
const assert = require('node:assert/strict');
const { loadPage } = require('../support/module_page');

const plain = (v) => JSON.parse(JSON.stringify(v));

function page(options) {
  const p = loadPage(Object.assign({ upTo: 'vpn_state.js' }, options));
  return Object.assign(p, p.globals(['VpnState', 'VpnModes', 'ProtocolRegistry', 'NativeBridge', 'Store']));
}

describe('VpnModes', () => {
  it('setProxyPort and setTunMtu keep only their ranges, reading leading digits', () => {
    const { VpnModes, Store } = page();
    const ports = [['0', 1080], [65536, 1080], ['abc', 1080], ['8080x', 8080], [1, 1], ['65535', 65535]];
    for (const [input, stored] of ports) {
      VpnModes.setProxyPort(input);
      assert.equal(Store.get('mode_proxyPort'), stored, String(input));
    }
    const mtus = [['', 0, 1400], [575, 0, 1400], [1500, 1500, 1500], ['576', 576, 576], [1501, 0, 1400]];
    for (const [input, stored, effective] of mtus) {
      VpnModes.setTunMtu(input);
      assert.equal(Store.get('mode_tunMtu'), stored, String(input));
      assert.equal(VpnModes.effectiveTunMtu, effective, String(input));
    }
  });

  it('load turns false-like stored values into defaults and never starts in whitelist mode', () => {
    const { VpnModes } = page({ storage: { 'tv:mode_proxyPort': '0', 'tv:mode_gaming': 'true', 'tv:mode_tunMtu': '""' } });
    VpnModes.whitelist = true;
    VpnModes.load();
    assert.deepEqual([VpnModes.proxyPort, VpnModes.gaming, VpnModes.tunMtu, VpnModes.whitelist], [1080, true, 0, false]);
  });

  it('setters store booleans and touch only checkboxes whose state differs', () => {
    const p = page();
    const doc = p.window.document;
    for (const id of ['card-toggle-gaming', 'toggle-gaming-settings', 'card-toggle-proxy']) {
      const box = doc.createElement('input');
      box.type = 'checkbox';
      box.id = id;
      doc.body.appendChild(box);
    }
    doc.getElementById('toggle-gaming-settings').checked = true;
    const changes = [];
    const proto = p.window.HTMLInputElement.prototype;
    const desc = Object.getOwnPropertyDescriptor(proto, 'checked');
    Object.defineProperty(proto, 'checked', { get: desc.get, set(v) { changes.push(this.id); desc.set.call(this, v); } });
    p.VpnModes.setGaming('on');
    assert.equal(p.Store.get('mode_gaming'), true);
    assert.deepEqual(changes, ['card-toggle-gaming']);
    p.VpnModes.setWhitelist(1);
    assert.equal(p.VpnModes.whitelist, true);
    assert.equal(p.Store.get('whitelist'), null, 'whitelist mode is never stored');
  });
});

describe('ProtocolRegistry', () => {
  it('holds the three descriptors; an unknown id gives the first', () => {
    const { ProtocolRegistry } = page();
    assert.deepEqual(plain(ProtocolRegistry.all().map((d) => d.id)), ['auto', 'outline', 'zrk']);
    assert.equal(ProtocolRegistry.get('nope').id, 'auto');
    assert.equal(ProtocolRegistry.get('zrk').name, 'Белые списки (ZRK)');
    ProtocolRegistry.all().length = 0;
    assert.equal(ProtocolRegistry.all().length, 3, 'all() is a copy');
  });

  it('the whitelist builder fills both names of each field', () => {
    const zrk = page().ProtocolRegistry.get('zrk');
    assert.deepEqual(plain(zrk.buildArgs('kd', 'h1', { proxyPort: 1080, proxy: 0, gaming: true }, null)), {
      protocol: 'zrk', engine: 'kx', sub: 'kd', key_data: 'kd', hwid: '', device: '', server: 'h1',
      limitMb: 0, limit_mb: 0, socksPort: '1080', proxyPort: '1080', host: 'h1', proxy: false, mode: 'game'
    });
    const args = zrk.buildArgs(null, null, { proxyPort: 0 }, { key_data: 'sub', server: 'srv', hwid: 'hw', limit_mb: 300 });
    assert.deepEqual([args.sub, args.server, args.host, args.socksPort, args.limitMb, args.mode],
      ['sub', 'srv', 'srv', '10808', 300, 'default']);
  });
});

describe('VpnState and NativeBridge', () => {
  it('set re-renders the main card once; a plain field write does not', () => {
    const p = page();
    let renders = 0;
    p.window.App = { renderMainStatus: () => renders++ };
    p.window.eval('var App = window.App;');
    p.VpnState.set('connecting', { host: 'h' });
    assert.deepEqual([renders, p.VpnState.status, p.VpnState.host], [1, 'connecting', 'h']);
    p.VpnState.host = 'other';
    assert.equal(renders, 1);
  });

  it('in the browser get_traffic answers totals never below the current ones', async () => {
    const p = page();
    p.VpnState.bytesUp = 5000;
    p.VpnState.bytesDown = 9000;
    for (let i = 0; i < 20; i++) {
      const t = await p.NativeBridge.invoke('get_traffic');
      assert.ok(t.bytes_up >= 5000 && t.bytes_up < 205000 && t.bytes_down >= 9000 && t.bytes_down < 809000);
    }
    assert.deepEqual(plain(await p.NativeBridge.invoke('connect_vpn')), { ok: true });
    assert.equal(await p.NativeBridge.invoke('open_external', { url: 'x' }), null);
  });

  it('on the desktop it calls the shell with an empty object when no arguments are given', async () => {
    const seen = [];
    const p = page({ shell: { core: { invoke: (cmd, args) => { seen.push([cmd, args]); return Promise.resolve({ ok: 1 }); } } } });
    await p.NativeBridge.invoke('get_traffic');
    assert.deepEqual(plain(seen.filter((s) => s[0] === 'get_traffic')), [['get_traffic', {}]]);
  });
});
