'use strict';
// Loads the page's module scripts into a jsdom window with a controllable
// clock, a fetch double and, when asked, a fake shell.
const { JSDOM } = require('jsdom');
const { pageScripts, pageMarkup } = require('./page_files');

class FakeClock {
  constructor(start = Date.UTC(2024, 0, 1)) {
    this.now = start;
    this.timers = [];
    this.nextId = 1;
  }
  install(window) {
    const clock = this;
    const RealDate = window.Date;
    class ClockDate extends RealDate {
      constructor(...args) { if (args.length) super(...args); else super(clock.now); }
      static now() { return clock.now; }
    }
    window.Date = ClockDate;
    window.setTimeout = (fn, ms = 0) => this.add(fn, ms, false);
    window.setInterval = (fn, ms = 0) => this.add(fn, ms, true);
    window.clearTimeout = window.clearInterval = (id) => {
      this.timers = this.timers.filter((t) => t.id !== id);
    };
  }
  add(fn, ms, repeat) {
    const id = this.nextId++;
    this.timers.push({ id, fn, at: this.now + Math.max(0, ms), every: repeat ? ms : 0 });
    return id;
  }
  pending() { return this.timers.length; }
  // Advances time, firing due timers in order and letting promises settle between them.
  async tick(ms) {
    const end = this.now + ms;
    await settle();
    for (;;) {
      this.timers.sort((a, b) => a.at - b.at || a.id - b.id);
      const next = this.timers[0];
      if (!next || next.at > end) break;
      this.now = next.at;
      if (next.every) next.at += next.every; else this.timers.shift();
      next.fn();
      await settle();
    }
    this.now = end;
    await settle();
  }
}

// Lets every queued promise callback and I/O callback run.
async function settle() {
  for (let i = 0; i < 5; i++) await new Promise((resolve) => setImmediate(resolve));
}

// options: upTo (script name to stop after), markup (the page's own body instead
// of an empty one), shell (window.__TENVAR__ value),
// ipc (window.__TENVAR_IPC__), userAgent, storage ({key: text}), fetch, before(window).
function loadPage(options = {}) {
  const body = options.markup ? pageMarkup() : '<div id="app"></div>';
  const dom = new JSDOM('<!DOCTYPE html><html lang="ru" class="tv-loading"><body>' + body + '</body></html>', {
    url: 'https://app.tenvar.test/index.html',
    runScripts: 'outside-only'
  });
  const window = dom.window;
  const userAgent = options.userAgent || 'Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/605.1.15';
  Object.defineProperty(window.navigator, 'userAgent', { get: () => userAgent });
  const clock = new FakeClock();
  clock.install(window);
  const console = { logs: [], warnings: [], errors: [] };
  window.console.log = (...a) => console.logs.push(a);
  window.console.warn = (...a) => console.warnings.push(a);
  window.console.error = (...a) => console.errors.push(a);
  for (const [k, v] of Object.entries(options.storage || {})) window.localStorage.setItem(k, v);
  if (options.shell) window.__TENVAR__ = options.shell;
  if (options.ipc) window.__TENVAR_IPC__ = options.ipc;
  window.fetch = options.fetch || (() => Promise.reject(new window.TypeError('Failed to fetch')));
  if (!window.crypto || !window.crypto.getRandomValues) {
    window.crypto = require('node:crypto').webcrypto;
  }
  if (options.before) options.before(window);
  for (const script of pageScripts()) {
    window.eval(script.text + '\n//# sourceURL=' + script.name);
    if (script.name === options.upTo) break;
  }
  const globals = (names) => window.eval(`({${names.join(',')}})`);
  return { window, clock, console, globals, dom };
}

// A fake shell: answers by command name, records calls as the native side would see them.
function fakeShell(answers = {}) {
  const calls = [];
  const core = {
    invoke(cmd, args) {
      calls.push({ cmd, args: JSON.parse(JSON.stringify(args)), receiver: this });
      const answer = answers[cmd];
      if (answer === undefined) return Promise.reject(`command ${cmd} not found`);
      if (typeof answer === 'function') return Promise.resolve().then(() => answer(args));
      return Promise.resolve(answer);
    }
  };
  return { shell: { core }, core, calls };
}

module.exports = { loadPage, fakeShell, settle, FakeClock };
