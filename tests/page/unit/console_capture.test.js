'use strict';
// The console capture and the logs list, on the real scripts in jsdom.
// A zone with a 45-minute offset shows whether the list's clock is local.
process.env.TZ = 'Asia/Kathmandu';
const { describe, it } = require('node:test');
const assert = require('node:assert/strict');
const { loadPage } = require('../support/module_page');

const START = Date.UTC(2024, 0, 1, 0, 0, 0, 7);

function page(options) {
  const p = loadPage(Object.assign({ upTo: 'console_capture.js' }, options));
  p.clock.now = START;
  const g = p.globals(['interceptor', 'ConsoleInterceptor']);
  return Object.assign(p, g, { con: p.window.console });
}

// The logs screen's markup, as the partial gives it.
function addScreen(window) {
  const doc = window.document;
  const screen = doc.createElement('div');
  screen.className = 'screen';
  screen.id = 'screen-debug';
  const list = doc.createElement('div');
  list.id = 'content-logs';
  screen.appendChild(list);
  doc.body.appendChild(screen);
  return { screen, list };
}

const levels = (p) => [...p.interceptor.logs].map((e) => e.level);
const messages = (p) => [...p.interceptor.logs].map((e) => e.message);
const rows = (list) => [...list.querySelectorAll('.log-entry')].map((r) =>
  [r.querySelector('.log-badge').textContent, r.querySelector('.log-time').textContent,
    r.querySelector('.log-message').textContent]);

describe('captured entries', () => {
  it('message texts: strings, objects, errors with and without stack, cycles and other values', () => {
    const p = page();
    const W = p.window;
    const withStack = new W.Error('boom');
    const noStack = new W.TypeError('bad type');
    noStack.stack = undefined;
    const named = new W.RangeError('');
    named.stack = '';
    // A stack that lists only frames, as some engines write it.
    const framesOnly = new W.Error('lost');
    framesOnly.stack = 'f@app.js:1:2\ng@app.js:3:4';
    const cycle = { name: 'c' };
    cycle.self = cycle;
    const bare = Object.create(null);
    bare.self = bare;
    const cases = [
      [['a', { b: 1 }, 3], 'a {"b":1} 3'],
      [[withStack], withStack.stack],
      [[noStack], 'TypeError: bad type'],
      [[named], 'RangeError: '],
      [[framesOnly], 'Error: lost\nf@app.js:1:2\ng@app.js:3:4'],
      [[new Error('from another realm')], null],
      [[cycle], '[object Object]'],
      [[bare], '[object Object]'],
      [[[1, 'x', null]], '[1,"x",null]'],
      [[null, undefined, true, 0, ''], 'null undefined true 0 '],
      [[{ big: BigInt(1) }], '[object Object]'],
      [[{ toJSON: () => undefined }], '[object Object]'],
      [[() => 1], '() => 1'],
      [[], '']
    ];
    for (const [args, expected] of cases) {
      p.con.log(...args);
      const message = p.interceptor.logs[p.interceptor.logs.length - 1].message;
      if (expected === null) assert.match(message, /^Error: from another realm\n\s+at /, 'foreign error');
      else assert.equal(message, expected, JSON.stringify(expected));
    }
    assert.equal(p.interceptor.logs.length, cases.length);
  });

  it('texts are built at the first read and then kept, and the entry keeps the call time', async () => {
    const p = page();
    let serialised = 0;
    const state = { n: 1, toJSON() { serialised++; return { n: this.n }; } };
    p.con.warn('state', state);
    await p.clock.tick(1234);
    p.con.error('later');
    const [first, second] = p.interceptor.logs;
    assert.equal(serialised, 0, 'nothing is built while logging');
    assert.deepEqual([first.level, first.ts, first.args[1]], ['warn', START, state], 'arguments by reference');
    state.n = 2;
    assert.equal(first.message, 'state {"n":2}');
    state.n = 3;
    assert.equal(first.message, 'state {"n":2}');
    assert.equal(serialised, 1);
    assert.deepEqual([first.timestamp, second.timestamp], ['2024-01-01T00:00:00.007Z', '2024-01-01T00:00:01.241Z']);
  });

  it('the ring keeps the last 500 entries: after 501 calls the first is gone', () => {
    const p = page();
    for (let i = 1; i <= 501; i++) p.con.log(i);
    const logs = p.interceptor.logs;
    assert.deepEqual([logs.length, logs[0].args[0], logs[499].args[0]], [500, 2, 501]);
    assert.equal(p.interceptor.MAX, 500);
  });

  it('each level reaches the console behind it with the same arguments; other functions are not captured', () => {
    const p = page();
    const obj = { k: 1 };
    p.con.log('l', obj);
    p.con.warn('w');
    p.con.error('e');
    p.con.info('i');
    p.con.debug('d');
    p.con.table([1]);
    p.con.trace('t');
    assert.deepEqual(levels(p), ['log', 'warn', 'error', 'info', 'debug']);
    assert.deepEqual([...p.interceptor.getByLevel('warn')].map((e) => e.message), ['w']);
    assert.equal(p.interceptor.getByLevel('trace').length, 0);
    assert.equal(p.console.logs[0][1], obj);
    assert.deepEqual([p.console.warnings, p.console.errors], [[['w']], [['e']]]);
  });

  it('stop puts the console back and captures nothing; start resumes, and a second start wraps nothing twice', () => {
    const p = page();
    const sink = p.window.console.log;
    p.interceptor.stop();
    p.con.log('not kept');
    assert.equal(p.interceptor.logs.length, 0);
    assert.deepEqual(p.console.logs, [['not kept']], 'the original console function is back');
    p.interceptor.start();
    p.interceptor.start();
    assert.notEqual(p.window.console.log, sink);
    p.con.log('kept');
    assert.deepEqual(messages(p), ['kept']);
    assert.equal(p.console.logs.length, 2);
  });

  it('a missing console and missing functions become do-nothing functions; nothing thrown reaches the caller', () => {
    const names = ['log', 'info', 'warn', 'error', 'debug', 'trace', 'dir', 'dirxml', 'table', 'group',
      'groupCollapsed', 'groupEnd', 'assert', 'count', 'countReset', 'time', 'timeEnd', 'timeLog',
      'profile', 'profileEnd', 'clear'];
    const gone = page({ before: (w) => { delete w.console; } });
    assert.deepEqual(names.filter((n) => typeof gone.window.console[n] !== 'function'), []);
    gone.window.console.debug('still captured');
    assert.deepEqual([...gone.interceptor.logs].map((e) => [e.level, e.message]), [['debug', 'still captured']]);

    const broken = page({
      before: (w) => {
        w.console.warn = () => { throw new Error('sink broken'); };
        w.console.group = 'not a function';
      }
    });
    broken.window.__tvDebugRender = () => { throw new Error('screen broken'); };
    assert.doesNotThrow(() => broken.window.console.warn('w'));
    assert.doesNotThrow(() => broken.window.console.group('g'));
    assert.doesNotThrow(() => broken.interceptor.clear());
    broken.window.console.error('after');
    assert.deepEqual(messages(broken), ['after']);
  });

  it('uncaught errors and unhandled rejections go into the ring only, with their texts', () => {
    const p = page();
    const W = p.window;
    const err = new W.Error('thrown');
    const errors = [
      [{ error: err, message: 'Uncaught Error: thrown', filename: 'a.js', lineno: 1, colno: 2 }, '[onerror] ' + err.stack],
      [{ message: 'Uncaught boom', filename: 'https://app.tenvar.test/js/app.js', lineno: 3, colno: 7 },
        '[onerror] Uncaught boom @ https://app.tenvar.test/js/app.js:3:7'],
      [{ error: 'a thrown text', message: 'Uncaught a thrown text' }, '[onerror] Uncaught a thrown text'],
      [{}, '[onerror] Script error']
    ];
    for (const [init] of errors) W.dispatchEvent(new W.ErrorEvent('error', init));
    // A failed image load reaches a capturing listener too and is no script error.
    const img = W.document.createElement('img');
    W.document.body.appendChild(img);
    img.dispatchEvent(new W.Event('error'));

    const noStack = new W.Error('quiet');
    noStack.stack = '';
    const cycle = {};
    cycle.me = cycle;
    const rejections = [
      [err, '[unhandledrejection] ' + err.stack],
      [noStack, '[unhandledrejection] Error: quiet'],
      [{ code: 7 }, '[unhandledrejection] {"code":7}'],
      [cycle, '[unhandledrejection] [object Object]'],
      ['text', '[unhandledrejection] text'],
      [undefined, '[unhandledrejection] undefined']
    ];
    for (const [reason] of rejections) {
      const event = new W.Event('unhandledrejection');
      event.reason = reason;
      W.dispatchEvent(event);
    }
    assert.deepEqual([...p.interceptor.logs].map((e) => [e.level, e.message]),
      errors.concat(rejections).map(([, text]) => ['error', text]));
    assert.deepEqual([p.console.logs, p.console.warnings, p.console.errors], [[], [], []], 'nothing to the console');
  });
});

describe('logs list', () => {
  it('draws badges, local times and messages as text; an unknown level looks like log; empty shows "Логов нет"', () => {
    const p = page();
    const { screen, list } = addScreen(p.window);
    screen.classList.add('active');
    p.interceptor.clear();
    p.window.__initDebugScreen();
    assert.deepEqual([...list.children].map((c) => [c.className, c.textContent]), [['log-empty', 'Логов нет']]);

    const levels = [['log', 'LOG', 'rgb(58, 58, 58)', 'rgb(160, 160, 160)'], ['info', 'INFO', 'rgb(59, 130, 246)', 'rgb(96, 165, 250)'],
      ['warn', 'WARN', 'rgb(234, 179, 8)', 'rgb(250, 204, 21)'], ['error', 'ERR', 'rgb(239, 68, 68)', 'rgb(248, 113, 113)'],
      ['debug', 'DBG', 'rgb(168, 85, 247)', 'rgb(192, 132, 252)'], ['trace', 'LOG', 'rgb(58, 58, 58)', 'rgb(160, 160, 160)']];
    for (const [level] of levels) p.interceptor.push(level, [level + ' <img src=x>']);
    p.window.__initDebugScreen();
    assert.deepEqual(rows(list), levels.map(([level, label]) => [label, '05:45:00.007', level + ' <img src=x>']));
    assert.equal(list.querySelector('img'), null, 'never markup');
    const entries = [...list.querySelectorAll('.log-entry')];
    assert.deepEqual(entries.map((r) => [r.style.borderLeftColor, r.querySelector('.log-message').style.color]),
      levels.map(([, , border, colour]) => [border, colour]));
    assert.equal(p.window.document.querySelectorAll('#debug-screen-style').length, 1);
    p.window.__initDebugScreen();
    assert.equal(p.window.document.querySelectorAll('#debug-screen-style').length, 1, 'rules are added once');
  });

  it('entrance delays grow by 12 ms up to 300 ms, and times keep two- and three-digit fields', async () => {
    const p = page();
    const { screen, list } = addScreen(p.window);
    screen.classList.add('active');
    p.interceptor.clear();
    p.clock.now = new Date(2024, 4, 6, 7, 8, 9, 45).getTime();
    for (let i = 0; i < 30; i++) p.interceptor.push('log', [i]);
    p.window.__initDebugScreen();
    const delays = [...list.querySelectorAll('.log-entry')].map((r) => r.style.animationDelay);
    assert.deepEqual([delays[0], delays[1], delays[25], delays[29]], ['0ms', '12ms', '300ms', '300ms']);
    assert.equal(rows(list)[0][1], '07:08:09.045');
  });

  it('a burst draws once, at the next frame, only while the screen is open; hidden entries appear on entry', async () => {
    const p = page();
    const { screen, list } = addScreen(p.window);
    p.interceptor.clear();
    const idle = p.clock.pending();
    p.con.log('before the first entry');
    assert.equal(p.clock.pending(), idle, 'no screen yet, nothing asked for');
    screen.classList.add('active');
    p.window.__initDebugScreen();
    assert.equal(rows(list).length, 1);
    for (let i = 0; i < 50; i++) p.con.log('burst', i);
    assert.equal(p.clock.pending(), idle + 1, 'one frame asked for');
    assert.equal(rows(list).length, 1, 'not drawn yet');
    await p.clock.tick(16);
    assert.equal(rows(list).length, 51);

    screen.classList.remove('active');
    p.con.log('while hidden');
    assert.equal(p.clock.pending(), idle);
    screen.classList.add('active');
    p.window.__initDebugScreen();
    assert.equal(rows(list)[51][2], 'while hidden');
    p.interceptor.clear();
    await p.clock.tick(16);
    assert.equal(list.textContent, 'Логов нет');
  });
});
