'use strict';
// The bundled page in Chromium against the mock service, with the strict fake
// bridge playing a process slot whose hosts behave as a test scripts them, and
// a spy on the page's analytics queue.
const { installFakeBridge } = require('./fake_bridge');

// Runs in the page before its first script. cfg.hosts: host -> behaviour per
// start of that host (the last one repeats): 'runs', 'never' (started, never
// reported running), 'exits' (ends at once with exit code 5 and, as the native
// side gives it, the client's last line of standard error as `detail`),
// 'refuse' (the start is refused). cfg.running: a host whose client an earlier page load
// left running. window.__slot.died ends the running client; __slot.broken
// makes every status query fail as the native check does.
function pageSetup(cfg) {
  for (const [k, v] of Object.entries(cfg.storage || {})) localStorage.setItem(k, v);
  const slot = { host: cfg.running || null, log: [], starts: {}, queries: {}, died: false, broken: false };
  window.__slot = slot;
  const behaviour = (host, n) => {
    const list = [].concat((cfg.hosts || {})[host] || 'runs');
    return list[Math.min(n, list.length - 1)];
  };
  const current = () => behaviour(slot.host, (slot.starts[slot.host] || 1) - 1);
  Object.assign(window.__bridgeAnswers, {
    get_device_uuid: { uuid: 'dev-1' },
    get_device_name: { name: 'desk' },
    get_traffic: { bytes_up: 1536, bytes_down: 4096 },
    start_proxy_client: (a) => {
      const host = a.settings.host;
      const n = slot.starts[host] || 0;
      slot.starts[host] = n + 1;
      slot.log.push('start ' + host);
      if (behaviour(host, n) === 'refuse') return { reject: 'proxy-client.exe не найден. Запустите copy-proxy.bat' };
      if (slot.host) return { reject: 'proxy-client.exe уже запущен' };
      slot.host = host;
      return { pid: 7, success: true };
    },
    stop_proxy_client: () => {
      slot.log.push('stop ' + (slot.host || '-'));
      const had = slot.host;
      slot.host = null;
      return { message: had ? 'proxy-client.exe успешно остановлен' : 'proxy-client.exe не был запущен', success: true };
    },
    get_proxy_status: () => {
      if (slot.broken) return { error: 'Access is denied. (os error 5)', pid: null, running: false };
      if (!slot.host) return { pid: null, running: false };
      slot.queries[slot.host] = (slot.queries[slot.host] || 0) + 1;
      const b = current();
      if (slot.died || b === 'exits') {
        slot.host = null;
        slot.died = false;
        if (b !== 'exits') return { exit_code: 0, pid: 7, running: false };
        return { detail: 'proxy-client: cannot listen on 127.0.0.1:1080: Address already in use (os error 98)',
          exit_code: 5, pid: 7, running: false };
      }
      return b === 'runs' ? { exit_code: null, pid: 7, running: true } : { pid: null, running: false };
    }
  });
  // The real queue, watched: analytics.js installs it once.
  window.__events = [];
  let queue;
  Object.defineProperty(window, 'TVAnalytics', {
    configurable: true,
    get: () => queue,
    set: (value) => {
      const track = value.track;
      value.track = (name, data) => {
        window.__events.push([name, JSON.parse(JSON.stringify(data || {}))]);
        return track(name, data);
      };
      queue = value;
    }
  });
  // Toasts as the page adds them to its body (there is no body yet at this point).
  window.__toasts = [];
  const seen = new MutationObserver((records) => {
    for (const r of records) {
      for (const n of r.addedNodes) {
        if (n.classList && n.classList.contains('tv-toast')) window.__toasts.push([n.textContent, n.className.replace(/^tv-toast tv-toast-/, '')]);
      }
    }
  });
  document.addEventListener('DOMContentLoaded', () => seen.observe(document.body, { childList: true }));
}

const realSleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Opens the page signed in, on a paused clock, and lets its start-up run.
async function openConnectPage(env, cfg = {}) {
  const storage = Object.assign({ 'tv:auth_token': '"tok"' }, cfg.storage);
  const script = `(${installFakeBridge})(); (${pageSetup})(${JSON.stringify(Object.assign({}, cfg, { storage }))});`;
  const { page, context } = await env.open({ clock: true, init: { script } });
  await page.setViewportSize({ width: 400, height: 700 });
  await advance(page, 300);
  // Signed in, the card is first drawn when the account answer reaches the
  // cache; that takes real time, which a busy machine stretches.
  await realUntil(page, () => !!document.querySelector('.server-card'), 15000);
  return { page, context };
}

// Moves the page clock in small steps and gives the real network time between them.
async function advance(page, ms, step = 100) {
  for (let done = 0; done < ms; done += step) {
    await page.clock.runFor(Math.min(step, ms - done));
    await realSleep(4);
  }
}

// Moves the clock until the page says `pred` (a function run in the page) is true.
async function advanceUntil(page, pred, limitMs = 60000, step = 100) {
  for (let t = 0; t <= limitMs; t += step) {
    if (await page.evaluate(pred)) return t;
    await advance(page, step, step);
  }
  throw new Error('the page never reached: ' + pred);
}

// Real time only (the page clock stands), for requests to reach the mock and come back.
async function realUntil(page, pred, limitMs = 5000) {
  for (const t0 = Date.now(); Date.now() - t0 < limitMs;) {
    if (await page.evaluate(pred)) return;
    await realSleep(10);
  }
  throw new Error('the page never reached: ' + pred);
}

function cardText(page) {
  return page.evaluate(() => {
    const c = document.querySelector('.server-card');
    const slot = (s) => c.querySelector(`[data-slot="${s}"]`).textContent;
    return [slot('conn-status'), slot('conn-meta'), slot('primary-btn')];
  });
}

module.exports = { openConnectPage, advance, advanceUntil, realUntil, realSleep, cardText };
