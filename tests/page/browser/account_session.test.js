'use strict';
// What one account leaves behind when its session ends, in Chromium on the
// bundled page against the mock service: after a sign-out, a revocation or
// another account's sign-in, no screen shows the account before, and a load
// that fails shows the screen's own empty or error state; traffic polling
// ends with the session. The shell is the strict fake bridge with a tunnel
// that runs until it is stopped.
const { describe, it, before, after, beforeEach } = require('node:test');
const assert = require('node:assert/strict');
const { startBrowser } = require('../support/browser_page');
const { installFakeBridge } = require('../support/fake_bridge');
const { waitUntil } = require('../support/held_tries');

let env;
const NB = '\u00a0';
const DAY = Date.UTC(2026, 2, 5, 12) / 1000;

// Account A, the one whose data must not outlive its session.
const A = {
  me: { client_id: 70, login: 'anna', email: 'anna@example.org', is_key_session: false, tariff: { name: 'Семья', max_devices: 5 } },
  summary: {
    real_credits: 4321, bonus_credits: 99, docs_status: 'uploaded', docs_required: true, available: 4000,
    min_amount: 150, monthly_used: 1, monthly_limit: 3, can_request: true,
    profile: { fio: 'Анна Петрова', contact_phone: '+7 900 111-22-33', last_bank: 'Анна-Банк', last_method: 'sbp' }
  },
  history: [{ id: 3, amount: 1500, method: 'sbp', destination: '+7 900 111-22-33', requested_at: DAY, status: 'pending' }],
  documents: [{ file_name: 'anna-passport.pdf', status: 'uploaded', uploaded_at: DAY }],
  devices: [{ id: 9, device_uuid: 'u-anna', name: 'ноутбук Анны', os: 'linux', last_seen: DAY }],
  keys: [{ id: 4, code: 'ANNA-0000-0000-0001', label: 'мама', tariff_name: 'Семья', status: 'active', max_activations: 1 }],
  promo: { code: 'ANNA77', redeemed_by_count: 5 },
  created: { code: 'ANNA-NEW1-NEW1-NEW1' }
};

// The tunnel runs until stop_proxy_client; get_traffic reads the totals file,
// which outlives the client, as the native command does.
function initScript(storage) {
  return `(${installFakeBridge})();
    window.__tunnel = true;
    Object.assign(window.__bridgeAnswers, {
      get_proxy_status: () => ({ running: window.__tunnel, pid: window.__tunnel ? 4242 : null, exit_code: null }),
      stop_proxy_client: () => { window.__tunnel = false; return { success: true, message: 'остановлен' }; },
      get_traffic: { bytes_up: 5000, bytes_down: 7340032 }
    });
    for (const [k, v] of ${JSON.stringify(Object.entries(storage))}) localStorage.setItem(k, v);`;
}

async function openPage(storage) {
  const { page, context } = await env.open({ clock: true, init: { script: initScript(storage) } });
  await page.setViewportSize({ width: 400, height: 700 });
  await page.waitForFunction(() => typeof App !== 'undefined' && VpnState._statusTimer !== null);
  return { page, context };
}

const sticky = (key, body, status = 200) => env.mock.fault(key, 'status', { status, body, sticky: true });
const ACCOUNT_GETS = ['GET /api/client/me', 'GET /api/client/balance', 'GET /api/client/payout/summary',
  'GET /api/client/payout/history', 'GET /api/client/documents', 'GET /api/client/devices',
  'GET /api/client/invite_keys', 'GET /api/client/promo'];

function answerAsA() {
  sticky('GET /api/client/me', A.me);
  sticky('GET /api/client/payout/summary', A.summary);
  sticky('GET /api/client/payout/history', A.history);
  sticky('GET /api/client/documents', A.documents);
  sticky('GET /api/client/devices', A.devices);
  sticky('GET /api/client/invite_keys', A.keys);
  sticky('GET /api/client/promo', A.promo);
  sticky('POST /api/client/invite_keys', A.created);
}

// The side menu slides in on a transition; the page clock is held, so it is let run.
async function openMenuItem(page, label) {
  await page.click('#screen-servers .header [aria-label="Меню"]');
  await page.clock.runFor(400);
  await page.locator('.sidebar-item', { hasText: label }).click();
}

const text = (page, sel) => page.evaluate((s) => document.querySelector(s).textContent.trim(), sel);
const go = (page, id) => page.evaluate((i) => navigateTo(i), id);
const until = (page, fn, arg) => page.waitForFunction(fn, arg, { timeout: 10000 });
const calls = (page, cmd) => page.evaluate((c) => __bridgeCalls.filter((x) => x.cmd === c).length, cmd);

// Every screen shows account A; the traffic figures count A's connection.
async function showAccountA(page) {
  await page.clock.runFor(2000);
  await until(page, () => document.getElementById('zrk-stat-down').textContent === '↓ 7.00 МБ');
  await go(page, 'screen-balance');
  await until(page, () => document.getElementById('bal-docs-status').textContent === 'На проверке');
  await go(page, 'screen-payout');
  await until(page, () => document.getElementById('po-fio').value === 'Анна Петрова');
  await go(page, 'screen-payout-history');
  await until(page, () => document.getElementById('poh-rows').textContent.includes('1\u00a0500 ₽'));
  await go(page, 'screen-docs');
  await until(page, () => document.getElementById('docs-list').textContent.includes('anna-passport.pdf'));
  await go(page, 'screen-devices');
  await until(page, () => document.getElementById('devices-list').textContent.includes('ноутбук Анны'));
  await go(page, 'screen-invite');
  await until(page, () => document.getElementById('invite-keys-list').textContent.includes('ANNA-0000-0000-0001'));
  await page.click('#invite-create-btn');
  await until(page, () => document.getElementById('cik-tariff-select').value !== '');
  await page.click('#cik-btn');
  await until(page, () => document.getElementById('new-invite-key-code').textContent === 'ANNA-NEW1-NEW1-NEW1');
  await page.evaluate(() => closeModal('show-invite-key-modal'));
  await go(page, 'screen-refer');
  await until(page, () => document.getElementById('refer-stat-count').textContent === '5');
  await page.evaluate(() => App.openProfile());
  await until(page, () => document.getElementById('profile-login-display').textContent === 'anna' &&
    document.getElementById('profile-new-email').value === 'anna@example.org');
}

// Signs in through the sheet as the mock's own account ("ivan").
async function signInAsB(page) {
  await page.evaluate(() => {
    openAuth('login');
    document.getElementById('auth-login-input').value = 'ivan';
    document.getElementById('auth-pass-input').value = 'secret-b';
  });
  await page.click('#auth-submit-btn');
  await until(page, () => Store.get('auth_token') === 'tok-auth' && document.getElementById('screen-servers').classList.contains('active'));
}

// Shows a screen and waits until the load its entry runs (the App member
// `load`) has settled.
function visit(page, id, load) {
  return page.evaluate(([screen, name]) => {
    const own = App[name];
    const running = [];
    App[name] = function () {
      const result = own.apply(this, arguments);
      running.push(result);
      return result;
    };
    try {
      navigateTo(screen);
    } finally {
      App[name] = own;
    }
    if (running.length !== 1) throw new Error(name + ' ran ' + running.length + ' times');
    return Promise.resolve(running[0]).then(() => undefined);
  }, [id, load]);
}

// What each screen shows when every account request fails.
async function screensAfter(page) {
  const seen = {};
  const value = (ids) => page.evaluate((list) => list.map((i) => document.getElementById(i).value), ids);
  seen.figures = [await text(page, '#zrk-stat-up'), await text(page, '#zrk-stat-down')];
  await visit(page, 'screen-balance', '_setupBalanceScreen');
  seen.balance = [await text(page, '#bal-real'), await text(page, '#bal-bonus'), await text(page, '#bal-docs-status')];
  await visit(page, 'screen-payout', '_setupPayoutScreen');
  seen.payout = [await text(page, '#po-available'), await text(page, '#po-limits')]
    .concat(await value(['po-fio', 'po-contact', 'po-bank', 'po-method']));
  await visit(page, 'screen-payout-history', '_setupPayoutHistory');
  seen.history = await text(page, '#poh-rows');
  await visit(page, 'screen-docs', '_setupDocsScreen');
  seen.docs = await text(page, '#docs-list');
  await visit(page, 'screen-devices', 'loadDevices');
  seen.devices = await text(page, '#devices-list');
  await visit(page, 'screen-invite', 'loadInviteKeys');
  seen.keys = await text(page, '#invite-keys-list');
  seen.newKey = await text(page, '#new-invite-key-code');
  seen.copied = await page.evaluate(() => {
    document.querySelectorAll('.tv-toast').forEach((t) => t.remove());
    return Promise.resolve(App.copyInviteKey()).then(() => Array.from(document.querySelectorAll('.tv-toast'), (t) => t.textContent));
  });
  await visit(page, 'screen-refer', '_setupReferScreen');
  seen.refer = [await text(page, '#refer-code'), await page.isVisible('#refer-stats')];
  await page.evaluate(() => App.openProfile());
  seen.profile = await page.evaluate(() => [document.getElementById('profile-login-display').textContent]
    .concat(['profile-new-login', 'profile-new-email'].map((i) => document.getElementById(i).value)));
  return seen;
}

describe('an account\'s data ends with its session', () => {
  before(async () => { env = await startBrowser(); });
  after(async () => { if (env) await env.stop(); });
  beforeEach(() => env.mock.reset());

  const ENDINGS = [
    ['a sign-out', async (page) => {
      await page.evaluate(() => goBack());
      await page.click('#header-auth-btn');
      await page.click('#screen-profile .profile-logout');
      await until(page, () => document.getElementById('screen-auth').classList.contains('active'));
    }],
    ['a revocation', async (page) => {
      env.mock.reset();
      env.mock.fault('GET /api/client/devices', 'status', { status: 401, body: { error: 'unauthorized' } });
      await go(page, 'screen-devices');
      await until(page, () => document.getElementById('screen-auth').classList.contains('active'));
    }],
    ['another account\'s sign-in', null]
  ];

  for (const [ending, end] of ENDINGS) {
    it(`after ${ending}, failed loads show each screen's own state, never the account before`, async () => {
      answerAsA();
      const { page, context } = await openPage({ 'tv:auth_token': '"tok-A"', 'tv:device_uuid': '"u-cur"' });
      await until(page, () => VpnState.status === 'connected');
      await showAccountA(page);
      if (end) await end(page);
      env.mock.reset();
      for (const key of ACCOUNT_GETS) sticky(key, { error: 'boom' }, 500);
      await signInAsB(page);
      const seen = await screensAfter(page);
      assert.deepEqual(seen, {
        figures: ['↑ 0 Б', '↓ 0 Б'],
        balance: ['—', '—', '—'],
        payout: ['—', '', '', '', '', 'sbp'],
        history: 'Заявок пока нет',
        docs: 'Пока ничего не загружено',
        devices: 'Не удалось загрузить устройства',
        keys: 'Ошибка загрузки ключей',
        newKey: '',
        copied: [],
        refer: ['——————', false],
        // B's own record from the sign-in answer, nothing of A's.
        profile: ['ivan', 'ivan', 'ivan@example.org']
      });
      await context.close();
    });
  }

  it('a document uploaded by one account, a sign-out, an invite key: "Баланс" shows nothing of the first', async () => {
    sticky('GET /api/client/me', A.me);
    sticky('GET /api/client/payout/summary', Object.assign({}, A.summary, { docs_status: 'none' }));
    const { page, context } = await openPage({});
    await page.locator('#screen-auth').getByRole('button', { name: 'Войти', exact: true }).click();
    await page.fill('#auth-login-input', 'anna');
    await page.fill('#auth-pass-input', 'secret-a');
    await page.click('#auth-submit-btn');
    await until(page, () => document.getElementById('screen-servers').classList.contains('active'));
    await openMenuItem(page, 'Баланс');
    await until(page, () => document.getElementById('bal-docs-status').textContent === 'Не отправлены — нужны для выплаты');
    await page.click('#bal-docs-row');
    env.mock.reset();
    sticky('GET /api/client/payout/summary', A.summary);
    sticky('GET /api/client/documents', A.documents);
    await page.setInputFiles('#doc-file', { name: 'anna-passport.pdf', mimeType: 'application/pdf', buffer: Buffer.from('%PDF-1.4') });
    await until(page, () => document.getElementById('docs-list').textContent.includes('anna-passport.pdf'));
    await page.click('#screen-docs .header .btn-icon');
    await until(page, () => document.getElementById('bal-docs-status').textContent === 'На проверке');

    await page.evaluate(() => goBack());
    await page.click('#header-auth-btn');
    await page.click('#screen-profile .profile-logout');
    await until(page, () => document.getElementById('screen-auth').classList.contains('active'));
    env.mock.reset();
    for (const key of ACCOUNT_GETS) sticky(key, { error: 'boom' }, 500);
    await page.click('#screen-auth >> text=Войти по инвайт-ключу');
    await page.fill('#ik-auth-input', 'anna-0000-0000-0001');
    await page.click('#ik-auth-btn');
    await until(page, () => document.getElementById('screen-servers').classList.contains('active'));
    await page.evaluate(() => {
      // The balance screen's load, as the menu item starts it.
      const own = App._setupBalanceScreen;
      App._setupBalanceScreen = function () { window.__balanceLoad = own.apply(this, arguments); return window.__balanceLoad; };
    });
    await openMenuItem(page, 'Баланс');
    await page.evaluate(() => window.__balanceLoad);
    assert.deepEqual([await text(page, '#bal-real'), await text(page, '#bal-bonus'), await text(page, '#bal-docs-status')],
      ['—', '—', '—']);
    await page.click('#bal-docs-row');
    await until(page, () => document.querySelector('#docs-list .docs-empty, #docs-list .doc-card') !== null);
    assert.equal(await text(page, '#docs-list'), 'Пока ничего не загружено');
    await context.close();
  });

  it('answers asked for by the account before, arriving after the next one has signed in, are neither shown nor cached', async () => {
    // Held on their way until B has signed in: the mock's own summary and
    // device list stand for A's.
    const LATE = ['GET /api/client/payout/summary', 'GET /api/client/devices'];
    for (const key of LATE) env.mock.fault(key, 'hold');
    const { page, context } = await openPage({ 'tv:auth_token': '"tok-A"' });
    const lateSummary = visit(page, 'screen-balance', '_setupBalanceScreen');
    const lateDevices = visit(page, 'screen-devices', 'loadDevices');
    await waitUntil(() => LATE.every((key) => env.mock.heldCount(key) === 1));
    await page.evaluate(() => App.logout());
    for (const key of ACCOUNT_GETS) sticky(key, { error: 'boom' }, 500);
    await signInAsB(page);
    for (const key of LATE) assert.equal(env.mock.release(key), 1);
    await Promise.all([lateSummary, lateDevices]);
    assert.deepEqual(await page.evaluate(() => [App._summary, ApiCache.read('devices'),
      document.getElementById('bal-docs-status').textContent]), [null, null, '—']);
    await visit(page, 'screen-devices', 'loadDevices');
    assert.equal(await text(page, '#devices-list'), 'Не удалось загрузить устройства');
    await visit(page, 'screen-balance', '_setupBalanceScreen');
    assert.deepEqual([await text(page, '#bal-real'), await text(page, '#bal-docs-status')], ['—', '—']);
    await context.close();
  });

  for (const [ending, end] of ENDINGS.slice(0, 2)) {
    it(`after ${ending} get_traffic is no longer asked`, async () => {
      const { page, context } = await openPage({ 'tv:auth_token': '"tok-A"' });
      await until(page, () => VpnState.status === 'connected');
      await page.clock.runFor(4000);
      assert.ok(await calls(page, 'get_traffic') >= 2, 'polled while connected');
      await end(page);
      assert.equal(await page.evaluate(() => window.__tunnel), false, 'the tunnel was stopped');
      const before = await calls(page, 'get_traffic');
      const polls = await calls(page, 'get_proxy_status');
      await page.clock.runFor(10000);
      // The status polling goes on (so the clock did move the page's timers).
      assert.ok(await calls(page, 'get_proxy_status') >= polls + 4, 'status polled meanwhile');
      assert.equal(await calls(page, 'get_traffic'), before);
      await context.close();
    });
  }
  // What the four entry inputs hold: sign-in login and password, registration
  // e-mail, invite key.
  const entryInputs = (page) => page.evaluate(() =>
    ['auth-login-input', 'auth-pass-input', 'auth-email-input', 'ik-auth-input'].map((i) => document.getElementById(i).value));
  const typeEverywhere = (page) => page.evaluate(() => {
    document.getElementById('auth-login-input').value = 'anna';
    document.getElementById('auth-pass-input').value = 'secret-a';
    document.getElementById('auth-email-input').value = 'anna@example.org';
    document.getElementById('ik-auth-input').value = 'ANNA-0000-0000-0001';
  });
  const SIGN_INS = [
    ['a sign-in', async (page) => {
      await page.evaluate(() => openAuth('login'));
      await typeEverywhere(page);
      await page.click('#auth-submit-btn');
    }],
    ['a registration', async (page) => {
      await page.evaluate(() => openAuth('register'));
      await typeEverywhere(page);
      await page.click('#auth-submit-btn');
    }],
    ['an invite key', async (page) => {
      await page.evaluate(() => openInviteKeyAuth());
      await typeEverywhere(page);
      await page.click('#ik-auth-btn');
    }]
  ];
  for (const [begin, signIn] of SIGN_INS) {
    for (const [ending, end] of ENDINGS.slice(0, 2)) {
      it(`after ${begin} and after ${ending} the entry forms hold nothing typed`, async () => {
        const { page, context } = await openPage({});
        await signIn(page);
        await until(page, () => Auth.isLoggedIn() && document.getElementById('screen-servers').classList.contains('active'));
        assert.deepEqual(await entryInputs(page), ['', '', '', ''], 'emptied by the sign-in');
        // Whatever the inputs hold meanwhile goes with the session.
        await typeEverywhere(page);
        await end(page);
        assert.equal(await page.evaluate(() => Auth.isLoggedIn()), false);
        assert.deepEqual(await entryInputs(page), ['', '', '', ''], 'emptied by the end of the session');
        await page.locator('#screen-auth').getByRole('button', { name: 'Войти', exact: true }).click();
        assert.deepEqual([await page.inputValue('#auth-login-input'), await page.inputValue('#auth-pass-input')], ['', '']);
        await context.close();
      });
    }
  }
  // The start-up's own requests for the account and the balance, answered for
  // A only after A's session has ended ([what ends it, A's answers]).
  const LATE_START = [
    ['a sign-out', false, { me: [200, A.me], balance: [200, { balance: 999, tariff: 'Семья', role: 'admin' }] }],
    ['another account\'s sign-in', true, { me: [200, A.me], balance: [200, { balance: 999, tariff: 'Семья', role: 'admin' }] }],
    ['another account\'s sign-in, A refused', true, { me: [401, { error: 'unauthorized' }], balance: [401, { error: 'unauthorized' }] }]
  ];
  for (const [ending, next, late] of LATE_START) {
    it(`start-up answers for the account before that come after ${ending} are neither stored nor drawn`, async () => {
      env.mock.fault('GET /api/client/me', 'hold', { status: late.me[0], body: late.me[1] });
      env.mock.fault('GET /api/client/balance', 'hold', { status: late.balance[0], body: late.balance[1] });
      // Which answers the page has read: its handling of one ends within the task that read it.
      const script = initScript({ 'tv:auth_token': '"tok-A"' }) + `
        window.__read = [];
        const text = Response.prototype.text;
        Response.prototype.text = function () {
          const path = new URL(this.url).pathname;
          return text.call(this).then((t) => { window.__read.push(path); return t; });
        };`;
      const { page, context } = await env.open({ clock: true, init: { script } });
      await page.setViewportSize({ width: 400, height: 700 });
      await waitUntil(() => env.mock.heldCount('GET /api/client/me') === 1 && env.mock.heldCount('GET /api/client/balance') === 1);
      await until(page, () => typeof App !== 'undefined' && document.getElementById('screen-servers').classList.contains('active'));
      await page.evaluate(() => App.logout());
      if (next) await signInAsB(page);
      assert.equal(env.mock.release('GET /api/client/me'), 1);
      assert.equal(env.mock.release('GET /api/client/balance'), 1);
      await until(page, () => window.__read.includes('/api/client/me') && window.__read.includes('/api/client/balance'));
      const seen = await page.evaluate(() => ({
        signedIn: Auth.isLoggedIn(),
        user: Store.get('user') && Store.get('user').login,
        keys: ['client_id', 'balance', 'tariff', 'role'].map((k) => Store.get(k)),
        cached: [ApiCache.read('me'), ApiCache.read('balance')],
        login: document.getElementById('profile-login-display').textContent,
        screen: document.querySelector('.screen.active').id
      }));
      assert.deepEqual(seen, next
        // B's own record from the sign-in answer, nothing of A's.
        ? { signedIn: true, user: 'ivan', keys: [7, 120, 'Базовый', 'user'], cached: [null, null], login: 'ivan', screen: 'screen-servers' }
        : { signedIn: false, user: null, keys: [null, null, null, null], cached: [null, null], login: '—', screen: 'screen-auth' });
      await context.close();
    });
  }
});

// What A started (a sheet's load, a key's creation, a removal, a payout),
// answered for A only after B has signed in: nothing of it shows in B's
// session. [what, held request, A's answer, start in A (returns its promise),
// B's own doing meanwhile, what B then sees].
const sheetView = (page) => page.evaluate(() => ({
  plans: Array.from(document.getElementById('cik-tariff-select').options, (o) => o.textContent),
  hint: document.getElementById('cik-act-hint').textContent,
  max: document.getElementById('cik-max-act').getAttribute('max'),
  error: document.getElementById('cik-error').textContent
}));
const toasts = (page) => page.evaluate(() => Array.from(document.querySelectorAll('.tv-toast'), (t) => t.textContent));
const LATE_ACTIONS = [
  ['the create-key sheet\'s plan', 'GET /api/client/balance',
    { selected_tariff: { id: 77, name: 'Семья', max_devices: 5 }, slots_free: 4 },
    () => App.openCreateInviteKey(),
    (page) => page.evaluate(() => App.openCreateInviteKey()),
    async (page) => assert.deepEqual(await sheetView(page), { plans: ['Базовый'], hint: '(свободно 2 из 3)', max: '2', error: '' })],
  ['the create-key sheet\'s refusal', 'GET /api/client/balance', { error: 'boom' },
    () => App.openCreateInviteKey(),
    (page) => page.evaluate(() => App.openCreateInviteKey()),
    async (page) => assert.deepEqual(await sheetView(page), { plans: ['Базовый'], hint: '(свободно 2 из 3)', max: '2', error: '' })],
  ['a key\'s creation', 'POST /api/client/invite_keys', A.created,
    () => App.openCreateInviteKey().then(() => App.submitCreateInviteKey()),
    null,
    async (page) => {
      assert.equal(await page.isVisible('#show-invite-key-modal'), false);
      assert.equal(await text(page, '#new-invite-key-code'), '');
      await page.evaluate(() => App.copyInviteKey());
      assert.deepEqual(await toasts(page), []);
    }],
  ['a key\'s revocation', 'DELETE /api/client/invite_keys', { ok: true },
    () => { window.confirm = () => true; return App.revokeInviteKey(4); },
    null, async (page) => assert.deepEqual(await toasts(page), [])],
  ['a device\'s removal', 'DELETE /api/client/devices', { ok: true },
    () => { window.confirm = () => true; return App.removeDevice(9); },
    null, async (page) => assert.deepEqual(await toasts(page), [])],
  ['a payout request', 'POST /api/client/payout/request', { docs_pending: true },
    () => App.payoutSummary(true).then(() => {
      const set = (id, v) => { document.getElementById(id).value = v; };
      document.getElementById('po-agree').checked = true;
      set('po-fio', 'Анна Петрова');
      set('po-contact', '+7 900 111-22-33');
      set('po-amount', '500');
      set('po-bank', 'Анна-Банк');
      return App.payoutSubmit();
    }),
    null,
    async (page) => {
      assert.deepEqual(await toasts(page), []);
      assert.equal(await page.isVisible('#net-status-modal'), false);
      assert.equal(await page.evaluate(() => document.querySelector('.screen.active').id), 'screen-servers');
    }],
  ['a payout\'s cancel', 'POST /api/client/payout/cancel', { ok: true },
    () => App.payoutCancel(3), null, async (page) => assert.deepEqual(await toasts(page), [])],
  ['a document\'s upload', 'POST /api/client/documents', { ok: true },
    () => {
      const input = document.getElementById('doc-file');
      const files = new DataTransfer();
      files.items.add(new File(['%PDF-1.4'], 'anna-passport.pdf', { type: 'application/pdf' }));
      input.files = files.files;
      return App.docsUpload(input);
    },
    null, async (page) => assert.deepEqual(await toasts(page), [])]
];

describe('what the account before started ends with its session', () => {
  before(async () => { env = await startBrowser(); });
  after(async () => { if (env) await env.stop(); });
  beforeEach(() => env.mock.reset());

  for (const [what, key, lateBody, start, meanwhile, check] of LATE_ACTIONS) {
    it(`${what}, answered after the next account has signed in, shows nothing of the account before`, async () => {
      sticky('GET /api/client/payout/summary', A.summary);
      const { page, context } = await openPage({ 'tv:auth_token': '"tok-A"', 'tv:device_uuid': '"u-cur"' });
      // The start-up's own balance request is answered as usual; A's next one of `key` is held.
      await waitUntil(() => env.mock.calls('GET /api/client/balance').length > 0);
      env.mock.fault(key, 'hold', { status: lateBody.error ? 500 : 200, body: lateBody });
      await page.evaluate(`window.__late = Promise.resolve((${start})()); undefined`);
      await waitUntil(() => env.mock.heldCount(key) === 1);
      await page.evaluate(() => App.logout());
      await signInAsB(page);
      if (meanwhile) await meanwhile(page);
      await page.evaluate(() => document.querySelectorAll('.tv-toast').forEach((t) => t.remove()));
      assert.equal(env.mock.release(key), 1);
      await page.evaluate(() => window.__late);
      await check(page);
      await context.close();
    });
  }
});
