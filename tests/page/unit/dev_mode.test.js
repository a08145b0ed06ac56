'use strict';
// Developer mode on the page's own markup with the fake clock: the tap entry,
// the controls and the order of disconnect and leaving whitelist mode.
const { describe, it } = require('node:test');
const assert = require('node:assert/strict');
const { loadPage } = require('../support/module_page');

// App stands in for the connect module: its disconnect takes a moment, as the
// native stop does, and shows the toast the real one shows.
function page(storage = {}, { disconnectFails = false } = {}) {
  const stored = {};
  for (const [k, v] of Object.entries(storage)) stored['tv:' + k] = JSON.stringify(v);
  const p = loadPage({ markup: true, upTo: 'dev_mode.js', storage: stored });
  const g = p.globals(['DevMode', 'Store', 'VpnState', 'VpnModes', 'VpnModule']);
  const ops = [];
  p.window.App = {
    disconnect() {
      ops.push({ op: 'disconnect', debug: g.DevMode.isZrkDebug(), whitelist: g.VpnModes.whitelist });
      return new Promise((resolve, reject) => p.window.setTimeout(() => {
        if (disconnectFails) return reject(new Error('stop failed'));
        g.VpnState.status = 'disconnected';
        p.window.showToast('VPN отключён', 'info');
        return resolve();
      }, 300));
    },
    _exitWhitelistMode() {
      ops.push({ op: 'exit', debug: g.DevMode.isZrkDebug() });
      // The whitelist module's own rule decides what leaving does.
      return g.VpnModule._exitWhitelistMode();
    }
  };
  const doc = p.window.document;
  const toasts = () => [...doc.querySelectorAll('.tv-toast')].map((t) => [t.textContent, /tv-toast-(\w+)/.exec(t.className)[1]]);
  const byId = (id) => doc.getElementById(id);
  return Object.assign(p, g, { ops, toasts, byId });
}

async function run(p, promise) {
  let done = false;
  promise.then(() => { done = true; });
  for (let i = 0; i < 50 && !done; i++) await p.clock.tick(100);
  assert.equal(done, true, 'the operation ended');
}

describe('DevMode tap entry', () => {
  it('five taps within 5 s turn developer mode on; older taps fall out of the window', async () => {
    const cases = [
      ['evenly over 5 s', [0, 1250, 2500, 3750, 5000], 4],
      ['a pause before the fifth', [0, 1000, 2000, 3000, 5001, 5500], 5],
      ['four quick taps', [0, 100, 200, 300], -1],
      ['too slow throughout', [0, 5001, 10002, 15003, 20004, 25005], -1]
    ];
    for (const [label, times, turnsOnAt] of cases) {
      const p = page();
      const start = p.clock.now;
      const answers = [];
      for (const t of times) {
        await p.clock.tick(start + t - p.clock.now);
        answers.push(p.DevMode.registerTap());
      }
      assert.deepEqual(answers, times.map((_, i) => i === turnsOnAt), label);
      assert.equal(p.DevMode.enabled, turnsOnAt >= 0, label);
      assert.equal(p.Store.get('dev_mode'), turnsOnAt >= 0 ? true : null, label);
    }
  });

  it('clicks on the logs title unlock it once: toast, log line, settings item; later taps do nothing', async () => {
    const p = page();
    const title = p.byId('debug-title');
    for (let i = 0; i < 5; i++) {
      title.click();
      await p.clock.tick(200);
    }
    assert.equal(p.DevMode.enabled, true);
    assert.equal(p.byId('settings-dev-item').classList.contains('hidden'), false);
    assert.deepEqual(p.toasts(), [['Режим разработчика включён', 'success']]);
    assert.ok(p.console.warnings.some((w) => w[0] === '[dev] режим разработчика включён'));
    for (let i = 0; i < 5; i++) title.click();
    assert.equal(p.DevMode.registerTap(), false);
    assert.equal(p.toasts().length, 1);
    assert.deepEqual([...p.DevMode._taps], []);
  });
});

describe('DevMode state and controls', () => {
  it('load keeps developer mode, always drops the debug switch, and shows the item accordingly', () => {
    const cases = [[{ dev_mode: true, dev_force_zrk: true }, true], [{ dev_mode: false }, false], [{}, false]];
    for (const [storage, on] of cases) {
      const p = page(storage);
      p.DevMode.forceZrk = true;
      p.DevMode.load();
      assert.deepEqual([p.DevMode.enabled, p.DevMode.forceZrk, p.DevMode.isZrkDebug()], [on, false, false], JSON.stringify(storage));
      assert.equal(p.window.localStorage.getItem('tv:dev_force_zrk'), null);
      assert.equal(p.byId('settings-dev-item').classList.contains('hidden'), !on);
      assert.equal(p.byId('dev-zrk-status').textContent, 'Отладка ZRK выключена — штатная маршрутизация');
    }
  });

  it('the status line and the switch button follow the switch', () => {
    const p = page({ dev_mode: true });
    p.DevMode.load();
    const look = () => {
      const status = p.byId('dev-zrk-status');
      const toggle = p.byId('dev-zrk-toggle');
      return [status.textContent, status.style.color, toggle.textContent,
        toggle.classList.contains('btn-primary'), toggle.classList.contains('btn-secondary')];
    };
    assert.deepEqual(look(), ['Отладка ZRK выключена — штатная маршрутизация', 'var(--text-muted)', 'Включить отладку ZRK', true, false]);
    p.DevMode.setForceZrk(true);
    assert.deepEqual(look(), ['Отладка ZRK включена — прямой доступ к API заглушен, работа только через партнёра',
      'rgb(217, 119, 6)', 'Отключить отладку ZRK', false, true]);
    assert.equal(p.DevMode.isZrkDebug(), true);
    assert.ok(p.console.warnings.some((w) => w[0] === '[dev] ZRK-отладка ВКЛ: прямой доступ к API заглушен'));
  });

  it('the switch cannot be turned on while developer mode is off', async () => {
    const p = page();
    p.DevMode.setForceZrk(true);
    await run(p, p.DevMode.toggleZrk());
    assert.deepEqual([p.DevMode.forceZrk, p.DevMode.isZrkDebug(), p.ops, p.toasts()], [false, false, [], []]);
  });
});

describe('DevMode switching off and on', () => {
  it('turning the switch on disconnects after setting it, and reopens the whitelist offer', async () => {
    const p = page({ dev_mode: true });
    p.DevMode.load();
    p.VpnState._zrkOfferedThisSession = true;
    p.VpnState.status = 'connected';
    await run(p, p.DevMode.toggleZrk());
    assert.deepEqual(p.ops, [{ op: 'disconnect', debug: true, whitelist: false }]);
    assert.equal(p.VpnState._zrkOfferedThisSession, false);
    assert.deepEqual(p.toasts(), [['VPN отключён', 'info'], ['Отладка ZRK включена — нажми «Подключить»', 'success']]);
  });

  it('turning the switch off disconnects first, then leaves whitelist mode', async () => {
    const p = page({ dev_mode: true });
    p.DevMode.load();
    p.DevMode.setForceZrk(true);
    p.VpnModule._enterWhitelistMode();
    Object.assign(p.VpnState, { status: 'connected', _pendingZrkKey: { key_data: 'k' } });
    p.ops.length = 0;
    await run(p, p.DevMode.toggleZrk());
    assert.deepEqual(p.ops, [{ op: 'disconnect', debug: true, whitelist: true }, { op: 'exit', debug: false }]);
    assert.deepEqual([p.VpnModes.whitelist, p.VpnState.protocol, p.VpnState._pendingZrkKey], [false, 'auto', null]);
    assert.deepEqual(p.toasts().map((t) => t[0]), ['VPN отключён', 'Отладка ZRK выключена']);
  });

  it('a failing disconnect does not stop the switch from moving', async () => {
    const p = page({ dev_mode: true }, { disconnectFails: true });
    p.DevMode.load();
    await run(p, p.DevMode.toggleZrk());
    assert.equal(p.DevMode.isZrkDebug(), true);
    await run(p, p.DevMode.toggleZrk());
    assert.equal(p.DevMode.isZrkDebug(), false);
  });

  it('turning developer mode off stops a whitelist tunnel before leaving whitelist mode, never an ordinary one', async () => {
    const cases = [
      ['debug whitelist tunnel', { force: true, whitelist: true, status: 'connected' }, true],
      ['debug connect on its way', { force: true, whitelist: false, status: 'connecting' }, true],
      ['whitelist tunnel of a real failure', { force: false, whitelist: true, status: 'connected' }, true],
      ['whitelist mode, nothing running', { force: true, whitelist: true, status: 'disconnected' }, false],
      ['ordinary tunnel', { force: false, whitelist: false, status: 'connected' }, false]
    ];
    for (const [label, state, stops] of cases) {
      const p = page({ dev_mode: true });
      p.DevMode.load();
      p.DevMode.setForceZrk(state.force);
      if (state.whitelist) p.VpnModule._enterWhitelistMode();
      p.VpnState.status = state.status;
      p.ops.length = 0;
      p.window.navigateTo('screen-dev');
      await run(p, p.DevMode._disableAndLeave());
      const expected = (stops ? [{ op: 'disconnect', debug: state.force, whitelist: state.whitelist }] : [])
        .concat([{ op: 'exit', debug: false }]);
      assert.deepEqual(p.ops, expected, label);
      assert.deepEqual([p.DevMode.enabled, p.DevMode.forceZrk, p.Store.get('dev_mode'), p.VpnModes.whitelist],
        [false, false, false, false], label);
      assert.equal(p.VpnState.status, stops ? 'disconnected' : state.status, label);
      assert.deepEqual(p.toasts().map((t) => t[0]),
        (stops ? ['VPN отключён'] : []).concat(['Режим разработчика выключен']), label);
      assert.equal(p.byId('settings-dev-item').classList.contains('hidden'), true, label);
      assert.equal(p.byId('screen-servers').classList.contains('active'), true, label);
    }
  });
});
