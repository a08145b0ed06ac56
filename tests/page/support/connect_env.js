'use strict';
// The whole page in jsdom on the fake clock, with the strict fake bridge as
// its shell and a service double as its fetch: what the connect logic and the
// monitoring tests share.
const { loadPage } = require('./module_page');
const { installFakeBridge } = require('./fake_bridge');

const plain = (v) => JSON.parse(JSON.stringify(v));

const KEY = {
  key_data: 'K1@h1.test:443',
  server_host: 'h1.test',
  server_hosts: ['h2.test'],
  expires_at: '2030-01-01T00:00:00Z',
  use_proxy: false
};

// routes: "METHOD /path" -> answer {status, body}, a function (body, n) of one,
// 'network' (the request fails), or 'hang' (no answer ever). The paths asked
// are recorded with their bodies. Anything unrouted answers 404.
function serviceDouble(routes) {
  const requests = [];
  const fetch = (url, init = {}) => {
    const u = new URL(url);
    const key = `${init.method || 'GET'} ${u.pathname}`;
    let body = init.body;
    try { body = JSON.parse(body); } catch (e) { /* kept as sent */ }
    const n = requests.filter((r) => r.key === key).length;
    requests.push({ key, body });
    let route = routes[key];
    if (typeof route === 'function') route = route(body, n);
    if (route === 'hang') return new Promise(() => {});
    if (route === 'network') return Promise.reject(new TypeError('Failed to fetch'));
    const answer = route || { status: key.endsWith('/analytics.php') ? 200 : 404, body: {} };
    const text = typeof answer.body === 'string' ? answer.body : JSON.stringify(answer.body);
    return Promise.resolve({ status: answer.status, ok: answer.status >= 200 && answer.status < 300, text: () => Promise.resolve(text) });
  };
  return { fetch, requests, bodies: (key) => requests.filter((r) => r.key === key).map((r) => r.body) };
}

// A signed-in page after its start-up. answers: the bridge's answers by command
// (values or functions of the arguments). Status polling is stopped unless
// polling is set, so that only a test's own ticks sample.
async function connectPage({ routes = {}, answers = {}, storage = {}, polling = false } = {}) {
  const service = serviceDouble(Object.assign({ 'POST /api/client/key': { status: 200, body: KEY } }, routes));
  const p = loadPage({
    markup: true,
    fetch: service.fetch,
    storage: Object.assign({ 'tv:auth_token': '"tok"' }, storage),
    before(window) {
      // jsdom reports a hidden document; the application's window is shown.
      Object.defineProperty(window.document, 'hidden', { configurable: true, get: () => false });
      Object.defineProperty(window.document, 'visibilityState', { configurable: true, get: () => 'visible' });
      window.eval(`(${installFakeBridge})()`);
      Object.assign(window.__bridgeAnswers, {
        get_device_uuid: { uuid: 'dev-1' },
        get_device_name: { name: 'desk' },
        get_proxy_status: { pid: null, running: false }
      }, answers);
    }
  });
  const w = p.window;
  const toasts = [];
  const realToast = w.showToast;
  w.showToast = (message, type) => { toasts.push([message, type]); return realToast(message, type); };
  const events = [];
  const realTrack = w.TVAnalytics.track;
  w.TVAnalytics.track = (name, data) => { events.push([name, plain(data)]); return realTrack(name, data); };
  await p.clock.tick(0);
  if (!polling) w.App._stopStatusPolling();
  const calls = () => w.__bridgeCalls.filter((c) => !/^get_device_|^set_analytics_ctx$/.test(c.cmd));
  const g = p.globals(['App', 'VpnState', 'VpnModes', 'VpnModule', 'Store']);
  const card = () => {
    const c = w.document.querySelector('.server-card');
    return c && [c.querySelector('[data-slot="conn-status"]').textContent,
      c.querySelector('[data-slot="primary-btn"]').textContent];
  };
  return Object.assign(p, g, { service, toasts, events, calls, card, w });
}

module.exports = { connectPage, serviceDouble, KEY, plain };
