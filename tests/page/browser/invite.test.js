'use strict';
// The invite keys and referral screens in Chromium, on the bundled page with
// the strict fake bridge, against the mock service: cached-first drawing and
// redraw, the create sheet and its refusals, copying, deleting, the referral
// code and its share fallbacks, and service text shown literally.
const { describe, it, before, after, beforeEach } = require('node:test');
const assert = require('node:assert/strict');
const { startBrowser, PAGE_URL } = require('../support/browser_page');
const { installFakeBridge } = require('../support/fake_bridge');

let env;

// Holds a request of the page (by "METHOD /path") before it leaves, until the
// test lets it go: the busy states can be looked at without racing the answer.
function installGates() {
  const gates = {};
  const realFetch = window.fetch;
  window.__hold = (key) => {
    let release;
    const promise = new Promise((resolve) => { release = resolve; });
    gates[key] = { promise, release, held: false };
  };
  window.__isHeld = (key) => !!gates[key] && gates[key].held;
  window.__release = (key) => { const g = gates[key]; delete gates[key]; g.release(); };
  window.fetch = function (url, options) {
    const key = ((options && options.method) || 'GET') + ' ' + new URL(String(url)).pathname;
    const gate = gates[key];
    if (!gate) return realFetch.call(window, url, options);
    gate.held = true;
    return gate.promise.then(() => realFetch.call(window, url, options));
  };
}

// `idle`: the page's idle prefetch (devices, tariffs, keys) may run; without
// it, a request the test holds is only ever the one the test makes.
function initScript(storage, idle = true) {
  const entries = JSON.stringify(Object.entries(storage));
  return `(${installFakeBridge})(); (${installGates})();
    ${idle ? '' : 'window.requestIdleCallback = undefined;'}
    for (const [k, v] of ${entries}) localStorage.setItem(k, v);`;
}

const cacheEntry = (data) => JSON.stringify({ data, exp: Date.now() + 86400000 });

async function openPage({ signedIn = true, storage = {}, idle = true } = {}) {
  const keys = Object.assign(signedIn ? { 'tv:auth_token': '"t"', 'tv:role': '"user"' } : {}, storage);
  const { page, context } = await env.open({ clock: true, init: { script: initScript(keys, idle) } });
  await page.setViewportSize({ width: 400, height: 700 });
  if (signedIn) {
    // The start-up's own account requests come first, so that faults queued
    // by a test reach the request the test makes.
    await waitFor(() => env.mock.calls('GET /api/client/balance').length > 0 &&
      env.mock.calls('GET /api/client/me').length > 0, 'the start-up requests');
  }
  page.on('pageerror', (e) => { page.__errors = (page.__errors || []).concat(String(e)); });
  return { page, context };
}

// Bounded by real time, generously: a loaded machine can hold the browser
// and the mock back for seconds.
async function waitFor(check, what) {
  const until = Date.now() + 30000;
  while (Date.now() < until) {
    if (await check()) return;
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
  assert.fail(`timed out waiting for ${what}`);
}

const visibleIds = (page, ids) => page.evaluate((list) => list.filter((id) => {
  const el = document.getElementById(id);
  return el && el.getClientRects().length > 0;
}), ids);

// The key list as the user reads it.
const listView = (page) => page.evaluate(() => {
  const list = document.getElementById('invite-keys-list');
  const rows = [...list.querySelectorAll('.invite-key-row')];
  if (!rows.length) return list.textContent.trim();
  return rows.map((row) => {
    const del = row.querySelector('.invite-key-delete');
    return {
      code: row.querySelector('.invite-key-code').textContent,
      meta: row.querySelector('.invite-key-meta').textContent,
      status: row.querySelector('.invite-key-status').textContent,
      del: del ? Number(del.getAttribute('data-key-id')) : null
    };
  });
});

const toasts = (page) => page.evaluate(() => [...document.querySelectorAll('.tv-toast')].map((t) => [t.textContent,
  t.className.replace('tv-toast tv-toast-', '').replace(' show', '')]));
const clearToasts = (page) => page.evaluate(() => document.querySelectorAll('.tv-toast').forEach((t) => t.remove()));

const sheetView = (page) => page.evaluate(() => {
  const $ = (id) => document.getElementById(id);
  return {
    open: $('create-invite-key-modal').classList.contains('active'),
    options: [...$('cik-tariff-select').options].map((o) => [o.value, o.textContent]),
    count: $('cik-max-act').value,
    max: $('cik-max-act').getAttribute('max'),
    hint: $('cik-act-hint').textContent,
    error: $('cik-error').classList.contains('hidden') ? null : $('cik-error').textContent,
    button: [$('cik-btn').textContent, $('cik-btn').disabled]
  };
});

const KEYS = [
  { id: 5, code: 'abcd-efgh-ijkl-mnop', label: '<img src=x onerror="window.__xss=1">Мама', tariff_name: 'Базовый',
    status: 'active', max_activations: 3, activations_used: 1 },
  { id: 6, code: 'QRST-UVWX-YZ12-3456', label: '', tariff_name: '<b>Про</b>', status: 'active',
    max_activations: 1, activations_used: 1, device_name: '<i>ноутбук</i>' },
  { id: 7, code: 'ZZZZ-0000-1111-2222', tariff_name: 'Базовый', status: 'active', max_activations: 0 },
  { id: 8, code: 'OLD0-OLD0-OLD0-OLD0', label: 'старый', tariff_name: 'Базовый', status: 'revoked',
    max_activations: 1, activations_used: 0 },
  { id: 9, code: 'USED-USED-USED-USED', tariff_name: 'Базовый', status: 'disabled', activations_used: 1 }
];

describe('invite keys and referral in the browser', () => {
  before(async () => { env = await startBrowser(); });
  after(async () => { if (env) await env.stop(); });
  beforeEach(() => env.mock.reset());

  it('each visit shows the one state that fits the session; a key session requests no list', async () => {
    const states = ['invite-guest-state', 'invite-keysession-state', 'invite-authed-state'];
    const cases = [
      { name: 'guest', signedIn: false, storage: {}, invite: 'invite-guest-state', refer: 'refer-guest-state', lists: 0 },
      { name: 'key session', signedIn: true, storage: { 'tv:is_key_session': 'true' },
        invite: 'invite-keysession-state', refer: 'refer-authed-state', lists: 0 },
      { name: 'account', signedIn: true, storage: {}, invite: 'invite-authed-state', refer: 'refer-authed-state', lists: 1 }
    ];
    for (const c of cases) {
      env.mock.reset();
      const { page, context } = await openPage({ signedIn: c.signedIn, storage: c.storage });
      await page.evaluate(() => App.openInviteScreen());
      assert.deepEqual(await visibleIds(page, states), [c.invite], c.name);
      await page.evaluate(() => App.openReferScreen());
      assert.deepEqual(await visibleIds(page, ['refer-guest-state', 'refer-authed-state']), [c.refer], c.name);
      assert.equal(env.mock.calls('GET /api/client/invite_keys').length, c.lists, c.name);
      if (!c.signedIn) {
        // "Войти" opens the sign-in sheet in its login mode and closes the side menu.
        await page.evaluate(() => {
          window.__auth = [];
          App.openAuth = (mode) => window.__auth.push(mode);
          openSidebar();
        });
        // The open side menu covers the screen; the button is pressed from the script.
        await page.evaluate(() => document.querySelector('#refer-guest-state .btn').click());
        assert.deepEqual(await page.evaluate(() => [window.__auth, document.getElementById('sidebar').classList.contains('active')]),
          [['login'], false]);
      }
      await context.close();
    }
  });

  it('the side menu items open both screens', async () => {
    const { page, context } = await openPage();
    await page.evaluate(() => openSidebar());
    await page.click('#sb-invite-btn');
    await waitFor(async () => (await visibleIds(page, ['invite-authed-state'])).length === 1, 'the invite screen');
    await page.evaluate(() => openSidebar());
    await page.click('#sb-refer-btn');
    await waitFor(async () => (await page.textContent('#refer-code')) === 'PROMO7', 'the referral code');
    await context.close();
  });

  it('draws the cached list at once, the fresh answer after it, and keeps the cache on failure', async () => {
    const cached = [KEYS[2]];
    const { page, context } = await openPage({ storage: { 'tv:apicache:invite_keys': cacheEntry(cached) } });
    await page.evaluate(() => window.__hold('GET /api/client/invite_keys'));
    await page.evaluate(() => App.openInviteScreen());
    await waitFor(() => page.evaluate(() => window.__isHeld('GET /api/client/invite_keys')), 'the held request');
    assert.deepEqual(await listView(page),
      [{ code: 'ZZZZ-0000-1111-2222', meta: 'Базовый · не активирован', status: 'Активен', del: 7 }]);
    env.mock.fault('GET /api/client/invite_keys', 'status', { status: 200, body: [KEYS[3]] });
    await page.evaluate(() => window.__release('GET /api/client/invite_keys'));
    await waitFor(async () => (await listView(page))[0].code === 'OLD0-OLD0-OLD0-OLD0', 'the fresh list');

    // A failed load keeps what the cache holds (now the fresh answer).
    env.mock.fault('GET /api/client/invite_keys', 'status', { status: 500, body: { error: 'boom' } });
    await page.evaluate(() => App.loadInviteKeys());
    assert.equal((await listView(page))[0].code, 'OLD0-OLD0-OLD0-OLD0');

    // A cache entry written while the screen is shown redraws it.
    await page.evaluate((keys) => ApiCache.write('invite_keys', keys), [KEYS[1]]);
    assert.equal((await listView(page))[0].code, 'QRST-UVWX-YZ12-3456');
    await context.close();
  });

  it('without a cached list: a loading line, then the answer, the empty line or the load error', async () => {
    const { page, context } = await openPage();
    const cases = [
      { answer: { status: 200, body: [] }, shown: 'Нет ключей. Создайте первый!' },
      { answer: { status: 503, body: { error: 'down' } }, shown: 'Ошибка загрузки ключей' },
      { answer: { status: 200, body: [KEYS[3]] }, shown: 'OLD0-OLD0-OLD0-OLD0' }
    ];
    for (const c of cases) {
      await page.evaluate(() => { ApiCache.del('invite_keys'); window.__hold('GET /api/client/invite_keys'); });
      await page.evaluate(() => App.openInviteScreen());
      await waitFor(() => page.evaluate(() => window.__isHeld('GET /api/client/invite_keys')), 'the held request');
      assert.equal(await listView(page), 'Загрузка...');
      env.mock.fault('GET /api/client/invite_keys', 'status', c.answer);
      await page.evaluate(() => window.__release('GET /api/client/invite_keys'));
      await waitFor(async () => JSON.stringify(await listView(page)).includes(c.shown), c.shown);
    }
    const look = await page.evaluate(() => {
      App._renderInviteKeysData([]);
      const line = document.querySelector('#invite-keys-list .invite-list-line');
      return getComputedStyle(line).textAlign;
    });
    assert.equal(look, 'center');
    await context.close();
  });

  it('draws each key as text: activations, status, delete only for active keys', async () => {
    const { page, context } = await openPage();
    env.mock.fault('GET /api/client/invite_keys', 'status', { status: 200, body: KEYS });
    await page.evaluate(() => App.openInviteScreen());
    await waitFor(async () => Array.isArray(await listView(page)), 'the rows');
    assert.deepEqual(await listView(page), [
      { code: 'ABCD-EFGH-IJKL-MNOP', meta: '<img src=x onerror="window.__xss=1">Мама · Базовый · активаций: 1/3',
        status: 'Активен', del: 5 },
      { code: 'QRST-UVWX-YZ12-3456', meta: '<b>Про</b> · 📱 <i>ноутбук</i>', status: 'Активен', del: 6 },
      { code: 'ZZZZ-0000-1111-2222', meta: 'Базовый · не активирован', status: 'Активен', del: 7 },
      { code: 'OLD0-OLD0-OLD0-OLD0', meta: 'старый · Базовый · —', status: 'Отозван', del: null },
      { code: 'USED-USED-USED-USED', meta: 'Базовый · 📱 активирован', status: 'Отозван', del: null }
    ]);
    const extra = await page.evaluate(() => ({
      elements: document.querySelectorAll('#invite-keys-list img, #invite-keys-list b, #invite-keys-list i').length,
      xss: window.__xss === 1,
      group: document.querySelectorAll('#invite-keys-list > .settings-group').length,
      colours: [...document.querySelectorAll('.invite-key-status')].map((s) => getComputedStyle(s).color)
    }));
    const green = await page.evaluate(() => {
      const p = document.createElement('div');
      p.style.color = 'var(--green)';
      document.body.appendChild(p);
      const c = getComputedStyle(p).color;
      p.remove();
      return c;
    });
    assert.deepEqual([extra.elements, extra.xss, extra.group], [0, false, 1]);
    assert.deepEqual(extra.colours.map((c) => c === green), [true, true, true, false, false]);
    await context.close();
  });

  it('the separators of a key row: after the label only with a label, after the plan always', async () => {
    const base = { code: 'K', status: 'active', max_activations: 1, activations_used: 0 };
    const rows = [
      [{ label: 'Мама', tariff_name: 'Базовый' }, 'Мама · Базовый · не активирован'],
      [{ label: '', tariff_name: 'Базовый' }, 'Базовый · не активирован'],
      [{ tariff_name: 'Базовый' }, 'Базовый · не активирован'],
      [{ label: 'Мама', tariff_name: '' }, 'Мама ·  · не активирован'],
      [{ label: 'Мама' }, 'Мама ·  · не активирован'],
      [{ tariff_name: null }, ' · не активирован'],
      [{ label: '', tariff_name: '' }, ' · не активирован']
    ];
    const { page, context } = await openPage();
    env.mock.fault('GET /api/client/invite_keys', 'status', { status: 200,
      body: rows.map(([fields], i) => Object.assign({ id: i + 1 }, base, fields)) });
    await page.evaluate(() => App.openInviteScreen());
    await waitFor(async () => Array.isArray(await listView(page)), 'the rows');
    assert.deepEqual((await listView(page)).map((r) => r.meta), rows.map((r) => r[1]));
    await context.close();
  });

  it('the create sheet offers the plan the account may use', async () => {
    const { page, context } = await openPage();
    const open = () => page.evaluate(() => App.openCreateInviteKey()).then(() => sheetView(page));
    const cases = [
      { name: 'current plan', role: 'user', faults: [],
        expect: { options: [['1', 'Базовый']], count: '1', max: '2', hint: '(свободно 2 из 3)', error: null, disabled: false } },
      { name: 'no free slot', role: 'user',
        faults: [['GET /api/client/balance', { status: 200, body: { selected_tariff: { id: 4, name: 'Семья', max_devices: 3 }, slots_free: 0 } }]],
        expect: { options: [['4', 'Семья']], count: '0', max: '0', hint: '(свободно 0 из 3)', error: null, disabled: false } },
      { name: 'free slots not a number', role: 'user',
        faults: [['GET /api/client/balance', { status: 200, body: { selected_tariff: { id: 4, name: 'Семья', max_devices: 3 }, slots_free: 'x' } }]],
        expect: { options: [['4', 'Семья']], count: '0', max: '0', hint: '(свободно 0 из 3)', error: null, disabled: false } },
      { name: 'no current plan', role: 'user',
        faults: [['GET /api/client/balance', { status: 200, body: { slots_free: 2 } }]],
        expect: { options: [['', 'Нет тарифов']], count: '1', max: null, hint: '', error: null, disabled: true } },
      { name: 'balance fails', role: 'user', faults: [['GET /api/client/balance', { status: 500, body: {} }]],
        expect: { options: [['', '—']], count: '1', max: null, hint: '', error: 'Не удалось загрузить тариф', disabled: true } },
      { name: 'admin', role: 'admin',
        faults: [['GET /api/client/tariffs', { status: 200, body: [{ id: 1, name: 'Базовый' }, { id: 2, name: '<b>Про</b>' }] }]],
        expect: { options: [['1', 'Базовый'], ['2', '<b>Про</b>']], count: '1', max: null, hint: '', error: null, disabled: false } },
      { name: 'admin, no plans', role: 'admin', faults: [['GET /api/client/tariffs', { status: 200, body: [] }]],
        expect: { options: [['', 'Нет тарифов']], count: '1', max: null, hint: '', error: null, disabled: true } },
      { name: 'admin, plans fail', role: 'admin', faults: [['GET /api/client/tariffs', { status: 500, body: {} }]],
        expect: { options: [['', '—']], count: '1', max: null, hint: '', error: 'Ошибка загрузки тарифов', disabled: true } }
    ];
    for (const c of cases) {
      await page.evaluate((role) => Store.set('role', role), c.role);
      for (const [key, answer] of c.faults) env.mock.fault(key, 'status', answer);
      // Leftovers of the previous case must be reset by the opening.
      await page.evaluate(() => {
        document.getElementById('cik-label').value = 'old';
        document.getElementById('cik-max-act').value = '7';
      });
      const view = await open();
      assert.equal(view.open, true, c.name);
      assert.deepEqual({ options: view.options, count: view.count, max: view.max, hint: view.hint, error: view.error,
        disabled: view.button[1] }, c.expect, c.name);
      assert.equal(await page.inputValue('#cik-label'), '', c.name);
    }
    // While the plan is loading the select offers nothing to send.
    await page.evaluate(() => { Store.set('role', 'user'); window.__hold('GET /api/client/balance'); App.openCreateInviteKey(); });
    assert.deepEqual((await sheetView(page)).options, [['', 'Загрузка...']]);
    await page.evaluate(() => App.submitCreateInviteKey());
    assert.equal((await sheetView(page)).error, 'Выберите тариф');
    assert.equal(env.mock.calls('POST /api/client/invite_keys').length, 0);
    await page.evaluate(() => window.__release('GET /api/client/balance'));
    await context.close();
  });

  it('creating a key: the body sent, the busy button, the new key shown and the list reloaded', async () => {
    const { page, context } = await openPage();
    await page.evaluate(() => App.openInviteScreen());
    await page.click('#invite-create-btn');
    await waitFor(async () => (await sheetView(page)).options[0][0] === '1', 'the plan');
    await page.fill('#cik-label', '  Для <b>мамы</b>  ');
    // Above the field's maximum (2 free slots): sent as typed, the service decides.
    await page.fill('#cik-max-act', '5');
    await page.evaluate(() => window.__hold('POST /api/client/invite_keys'));
    await page.click('#cik-btn');
    await waitFor(() => page.evaluate(() => window.__isHeld('POST /api/client/invite_keys')), 'the held create');
    assert.deepEqual((await sheetView(page)).button, ['Создаю...', true]);
    // A second submit while the first runs sends nothing.
    await page.evaluate(() => App.submitCreateInviteKey());
    const listsBefore = env.mock.calls('GET /api/client/invite_keys').length;
    env.mock.fault('POST /api/client/invite_keys', 'status', { status: 200, body: { code: 'k7q2-m9x4-p3r8-t6w1' } });
    await page.evaluate(() => window.__release('POST /api/client/invite_keys'));
    await waitFor(() => page.evaluate(() => document.getElementById('show-invite-key-modal').classList.contains('active')), 'the show sheet');
    assert.deepEqual(env.mock.calls('POST /api/client/invite_keys').map((c) => c.body),
      [{ tariff_id: 1, label: 'Для <b>мамы</b>', max_activations: 5 }]);
    assert.equal(await page.textContent('#new-invite-key-code'), 'K7Q2-M9X4-P3R8-T6W1');
    const view = await sheetView(page);
    assert.deepEqual([view.open, view.button, view.error], [false, ['Создать ключ', false], null]);
    await waitFor(() => env.mock.calls('GET /api/client/invite_keys').length > listsBefore, 'the list reload');

    // The activations as read from the field; an empty label is not sent at all.
    for (const [typed, sent] of [['0', 1], ['', 1], ['-3', 1], ['3', 3]]) {
      env.mock.reset();
      await page.evaluate(() => App.openCreateInviteKey());
      await page.fill('#cik-max-act', typed);
      await page.fill('#cik-label', '   ');
      await page.evaluate(() => App.submitCreateInviteKey());
      assert.deepEqual(env.mock.calls('POST /api/client/invite_keys').map((c) => c.body),
        [{ tariff_id: 1, max_activations: sent }], `typed "${typed}"`);
    }
    await context.close();
  });

  it('a refused create shows the service text or its own, and frees the button', async () => {
    const { page, context } = await openPage();
    const cases = [
      { answer: { status: 409, body: { error: 'limit_reached' } }, shown: 'limit_reached' },
      { answer: { status: 200, body: { error: 'quota <b>exceeded</b>' } }, shown: 'quota <b>exceeded</b>' },
      { answer: { status: 500, body: {} }, shown: 'Ошибка создания ключа' },
      { answer: { status: 200, body: {} }, shown: 'Ошибка создания ключа' }
    ];
    for (const c of cases) {
      await page.evaluate(() => App.openCreateInviteKey());
      env.mock.fault('POST /api/client/invite_keys', 'status', c.answer);
      await page.evaluate(() => App.submitCreateInviteKey());
      const view = await sheetView(page);
      assert.deepEqual([view.open, view.error, view.button], [true, c.shown, ['Создать ключ', false]], c.shown);
      assert.equal(await page.evaluate(() => document.querySelectorAll('#cik-error b').length), 0);
      assert.equal(await page.evaluate(() => document.getElementById('show-invite-key-modal').classList.contains('active')), false);
    }
    // Nothing was created, so there is nothing to copy.
    await page.evaluate(() => App.copyInviteKey());
    assert.deepEqual(await toasts(page), []);
    await context.close();
  });

  it('copies the new key to the clipboard, or shows it when the clipboard refuses or is absent', async () => {
    const { page, context } = await openPage();
    await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: new URL(PAGE_URL).origin });
    await page.evaluate(() => App.openCreateInviteKey());
    await page.evaluate(() => App.submitCreateInviteKey());
    await page.bringToFront();
    await page.click('#show-invite-key-modal .btn-primary');
    await waitFor(async () => (await toasts(page)).length === 1, 'the toast');
    assert.deepEqual(await toasts(page), [['Ключ скопирован', 'success']]);
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), 'NEWCODE');

    await clearToasts(page);
    await page.evaluate(() => { navigator.clipboard.writeText = () => Promise.reject(new DOMException('denied', 'NotAllowedError')); });
    await page.evaluate(() => App.copyInviteKey());
    assert.deepEqual(await toasts(page), [['NEWCODE', 'success']]);

    await clearToasts(page);
    await page.evaluate(() => Object.defineProperty(Navigator.prototype, 'clipboard', { get: () => undefined, configurable: true }));
    await page.evaluate(() => App.copyInviteKey());
    assert.deepEqual(await toasts(page), [['NEWCODE', 'success']]);
    await context.close();
  });

  it('deletes a key after the confirmation, with the button busy meanwhile', async () => {
    const { page, context } = await openPage();
    const dialogs = [];
    let answer = 'dismiss';
    page.on('dialog', (d) => { dialogs.push(d.message()); d[answer](); });
    env.mock.fault('GET /api/client/invite_keys', 'status', { status: 200, body: [KEYS[0], KEYS[3]] });
    await page.evaluate(() => App.openInviteScreen());
    await waitFor(async () => Array.isArray(await listView(page)), 'the rows');

    await page.click('.invite-key-delete');
    assert.deepEqual(dialogs, ['Удалить ключ? Устройство будет отключено от VPN.']);
    assert.equal(env.mock.calls('DELETE /api/client/invite_keys').length, 0);

    answer = 'accept';
    await page.evaluate(() => window.__hold('DELETE /api/client/invite_keys'));
    await page.click('.invite-key-delete');
    await waitFor(() => page.evaluate(() => window.__isHeld('DELETE /api/client/invite_keys')), 'the held delete');
    assert.equal(await page.evaluate(() => document.querySelector('.invite-key-delete').disabled), true);
    const listsBefore = env.mock.calls('GET /api/client/invite_keys').length;
    env.mock.fault('GET /api/client/invite_keys', 'status', { status: 200, body: [KEYS[3]] });
    await page.evaluate(() => window.__release('DELETE /api/client/invite_keys'));
    await waitFor(async () => (await toasts(page)).length === 1, 'the toast');
    assert.deepEqual(await toasts(page), [['Ключ удалён', 'success']]);
    assert.deepEqual(env.mock.calls('DELETE /api/client/invite_keys').map((c) => c.body), [{ id: 5 }]);
    await waitFor(() => env.mock.calls('GET /api/client/invite_keys').length > listsBefore, 'the list reload');
    await waitFor(async () => (await listView(page)).length === 1, 'the redrawn list');

    for (const [fault, shown] of [[{ status: 404, body: { error: 'not_found' } }, 'not_found'],
      [{ status: 500, body: {} }, 'Ошибка удаления ключа']]) {
      await clearToasts(page);
      await page.evaluate((keys) => App._renderInviteKeysData(keys), [KEYS[0]]);
      env.mock.fault('DELETE /api/client/invite_keys', 'status', fault);
      await page.evaluate(() => App.revokeInviteKey(5));
      assert.deepEqual(await toasts(page), [[shown, 'error']]);
      assert.equal(await page.evaluate(() => document.querySelector('.invite-key-delete').disabled), false, shown);
    }
    await context.close();
  });

  it('the referral code: cached first, then fresh; the count only when someone used it; dashes on failure', async () => {
    const { page, context } = await openPage({
      storage: { 'tv:apicache:promo': cacheEntry({ code: 'CACHED1', redeemed_by_count: 4 }) }
    });
    const view = () => page.evaluate(() => ({
      code: document.getElementById('refer-code').textContent,
      stats: document.getElementById('refer-stats').getClientRects().length > 0
        ? document.getElementById('refer-stats').textContent.replace(/\s+/g, ' ').trim() : null
    }));
    await page.evaluate(() => window.__hold('GET /api/client/promo'));
    await page.evaluate(() => App.openReferScreen());
    await waitFor(() => page.evaluate(() => window.__isHeld('GET /api/client/promo')), 'the held request');
    assert.deepEqual(await view(), { code: 'CACHED1', stats: 'Уже пригласили 4 чел.' });
    env.mock.fault('GET /api/client/promo', 'status', { status: 200, body: { code: '<b>Ф7</b>', redeemed_by_count: 0 } });
    await page.evaluate(() => window.__release('GET /api/client/promo'));
    await waitFor(async () => (await view()).code === '<b>Ф7</b>', 'the fresh code');
    assert.deepEqual(await view(), { code: '<b>Ф7</b>', stats: null });
    assert.equal(await page.evaluate(() => document.querySelectorAll('#refer-code b').length), 0);

    const cases = [
      { name: 'failure, cached', cache: true, answer: { status: 500, body: {} }, code: '<b>Ф7</b>' },
      { name: 'failure, nothing cached', cache: false, answer: { status: 500, body: {} }, code: '——————' },
      { name: 'no code', cache: false, answer: { status: 200, body: { redeemed_by_count: 2 } }, code: '——————',
        stats: 'Уже пригласили 2 чел.' }
    ];
    for (const c of cases) {
      if (!c.cache) await page.evaluate(() => ApiCache.del('promo'));
      env.mock.fault('GET /api/client/promo', 'status', c.answer);
      await page.evaluate(() => App._setupReferScreen());
      assert.deepEqual(await view(), { code: c.code, stats: c.stats || null }, c.name);
    }

    // An empty fresh record draws nothing: the cached one stays.
    for (const empty of [{}, [], null, '']) {
      await page.evaluate(() => ApiCache.write('promo', { code: 'K1', redeemed_by_count: 3 }));
      env.mock.fault('GET /api/client/promo', 'status', { status: 200, body: empty });
      await page.evaluate(() => App._setupReferScreen());
      assert.deepEqual(await view(), { code: 'K1', stats: 'Уже пригласили 3 чел.' }, JSON.stringify(empty));
    }
    await context.close();
  });

  it('sharing the code: the share function first, the clipboard when it is absent or refused', async () => {
    const { page, context } = await openPage();
    await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: new URL(PAGE_URL).origin });
    await page.bringToFront();
    await page.evaluate(() => App.openReferScreen());
    await waitFor(async () => (await page.textContent('#refer-code')) === 'PROMO7', 'the code');
    const site = await page.evaluate(() => BuildSettings.LEGAL_SITE_ORIGIN);
    const message = 'Привет! 👋 Я пользуюсь VPN Tenvar — у меня всё стабильно работает, делюсь с тобой своим ' +
      'промокодом, чтобы ты тоже попробовал.\n\nТвой промокод: PROMO7\nСкачать: ' + site +
      '\n\nАктивируй код в приложении сразу после регистрации — и пользуйся 🙂';
    // Records what reaches the share function and the clipboard; the clipboard still writes.
    await page.evaluate(() => {
      window.__shared = [];
      window.__written = [];
      const real = navigator.clipboard.writeText.bind(navigator.clipboard);
      navigator.clipboard.writeText = (t) => { window.__written.push(t); return window.__clipFails ? Promise.reject(new Error('no')) : real(t); };
    });
    const setShare = (mode) => page.evaluate((m) => {
      if (m === 'absent') delete Navigator.prototype.share;
      Object.defineProperty(navigator, 'share', { configurable: true, value: m === 'absent' ? undefined
        : (data) => { window.__shared.push(data); return m === 'ok' ? Promise.resolve() : Promise.reject(new DOMException('x', 'AbortError')); } });
    }, mode);
    const button = () => page.evaluate(() => document.getElementById('refer-share-btn').textContent);
    const reset = () => page.evaluate(() => { window.__shared = []; window.__written = []; });

    await setShare('absent');
    await page.click('#refer-share-btn');
    await waitFor(async () => (await button()) === '✓ Текст скопирован', 'the copied label');
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), message);
    await page.clock.runFor(1799);
    assert.equal(await button(), '✓ Текст скопирован');
    await page.clock.runFor(1);
    assert.equal(await button(), '🚀Поделиться');

    await reset();
    await setShare('ok');
    await page.evaluate(() => App.shareReferCode());
    assert.deepEqual(await page.evaluate(() => [window.__shared, window.__written]), [[{ text: message }], []]);

    await reset();
    await setShare('refused');
    await page.evaluate(() => App.shareReferCode());
    assert.deepEqual(await page.evaluate(() => [window.__shared.length, window.__written]), [1, [message]]);
    assert.equal(await button(), '✓ Текст скопирован');
    await page.clock.runFor(1800);

    // A failed clipboard write changes nothing on screen.
    await reset();
    await setShare('absent');
    await page.evaluate(() => { window.__clipFails = true; });
    await page.evaluate(() => App.shareReferCode());
    assert.deepEqual([await page.evaluate(() => window.__written.length), await button()], [1, '🚀Поделиться']);

    // Placeholders are not codes: nothing is shared or copied.
    await page.evaluate(() => { window.__clipFails = false; });
    for (const placeholder of ['········', '——————', '  ']) {
      await reset();
      await page.evaluate((p) => { document.getElementById('refer-code').textContent = p; return App.shareReferCode(); }, placeholder);
      assert.deepEqual(await page.evaluate(() => [window.__shared.length, window.__written.length]), [0, 0], placeholder);
    }
    assert.deepEqual(page.__errors || [], []);
    await context.close();
  });
  // A load overtaken by a newer one: the list shows the newer answer, whatever
  // the older one brings and whenever it comes.
  const OVERTAKEN = [
    // [the older load's late answer, what comes between]
    [{ status: 500, body: { error: 'boom' } }, 'a newer load in the same session'],
    [{ status: 200, body: [KEYS[3]] }, 'a sign-out and another account\'s sign-in']
  ];
  for (const [late, between] of OVERTAKEN) {
    it(`the key list keeps a newer load's answer over an older one (${late.status}) after ${between}`, async () => {
      // The idle prefetch would ask for the keys too, and be held instead.
      const { page, context } = await openPage({ idle: false });
      env.mock.fault('GET /api/client/invite_keys', 'hold', late);
      await page.evaluate(() => {
        const own = App.loadInviteKeys;
        App.loadInviteKeys = function () { window.__older = own.apply(this, arguments); return window.__older; };
        try { App.openInviteScreen(); } finally { App.loadInviteKeys = own; }
      });
      await waitFor(() => env.mock.heldCount('GET /api/client/invite_keys') === 1, 'the held request');
      env.mock.fault('GET /api/client/invite_keys', 'status', { status: 200, body: [KEYS[0]], sticky: true });
      if (late.status === 200) {
        await page.evaluate(() => App.logout());
        await page.evaluate(() => {
          openAuth('login');
          document.getElementById('auth-login-input').value = 'ivan';
          document.getElementById('auth-pass-input').value = 'secret-b';
        });
        await page.click('#auth-submit-btn');
        await page.waitForFunction(() => Store.get('auth_token') === 'tok-auth');
        await page.evaluate(() => App.openInviteScreen());
        await waitFor(async () => JSON.stringify(await listView(page)).includes('ABCD-EFGH-IJKL-MNOP'), 'the newer list');
      } else {
        await page.evaluate(() => App.loadInviteKeys());
      }
      const newer = await listView(page);
      assert.equal(newer[0].code, 'ABCD-EFGH-IJKL-MNOP');
      assert.equal(env.mock.release('GET /api/client/invite_keys'), 1);
      await page.evaluate(() => window.__older);
      assert.deepEqual(await listView(page), newer);
      await context.close();
    });
  }

  // The sheet opened again before the earlier opening's answer came: the newer
  // opening's plan stays, whatever the earlier one brings ([role, held
  // request, its late answer, what the newer opening shows]).
  const REOPENED = [
    ['user', 'GET /api/client/balance', { status: 200, body: { selected_tariff: { id: 4, name: 'Семья', max_devices: 5 }, slots_free: 4 } },
      { options: [['1', 'Базовый']], max: '2', hint: '(свободно 2 из 3)', error: null }],
    ['user', 'GET /api/client/balance', { status: 500, body: {} },
      { options: [['1', 'Базовый']], max: '2', hint: '(свободно 2 из 3)', error: null }],
    ['admin', 'GET /api/client/tariffs', { status: 200, body: [{ id: 9, name: 'Старый' }] },
      { options: [['1', 'Базовый']], max: null, hint: '', error: null }],
    ['admin', 'GET /api/client/tariffs', { status: 500, body: {} },
      { options: [['1', 'Базовый']], max: null, hint: '', error: null }]
  ];
  for (const [role, key, late, expect] of REOPENED) {
    it(`the create sheet opened again keeps its own plan over the earlier opening's late ${key} (${late.status}, ${role})`, async () => {
      // The idle prefetch would ask for the tariffs too, and be held instead.
      const { page, context } = await openPage({ storage: { 'tv:role': JSON.stringify(role) }, idle: false });
      // The start-up's answers store the role they bring: the test's comes after them.
      await page.waitForFunction(() => !!Store.get('balance'));
      await page.evaluate((r) => Store.set('role', r), role);
      env.mock.fault(key, 'hold', late);
      await page.evaluate(() => { window.__earlier = App.openCreateInviteKey(); });
      await waitFor(() => env.mock.heldCount(key) === 1, 'the held request');
      await page.evaluate(() => closeModal('create-invite-key-modal'));
      await page.evaluate(() => App.openCreateInviteKey());
      const pick = (v) => ({ options: v.options, max: v.max, hint: v.hint, error: v.error });
      assert.deepEqual(pick(await sheetView(page)), expect);
      assert.equal(env.mock.release(key), 1);
      await page.evaluate(() => window.__earlier);
      const view = await sheetView(page);
      assert.deepEqual(pick(view), expect);
      assert.equal(view.button[1], false, 'the button stays usable');
      await context.close();
    });
  }
});
