'use strict';
// The profile screen in Chromium on the bundled page against the mock service:
// each form's save states driven by real typing and clicks, the service's
// refusals and the transport's failures, the invite-key session view, and text
// from the service shown as text.
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { startBrowser } = require('../support/browser_page');
const { installFakeBridge } = require('../support/fake_bridge');

const PATCH = 'PATCH /api/client/profile';
const ME = 'GET /api/client/me';
let env;

function initScript(storage) {
  const entries = JSON.stringify(Object.entries(storage));
  return `(${installFakeBridge})();
    for (const [k, v] of ${entries}) localStorage.setItem(k, v);`;
}

// The partner channel has no engine here: every try fails as on a machine without it.
const noPartner = () => Promise.reject('proxy-client.exe не найден');

// A signed-in page whose start-up has finished, with the profile open.
async function openProfile({ storage = {}, me } = {}) {
  env.mock.reset();
  const keys = Object.assign({ 'tv:auth_token': '"tok-7"', 'tv:user': JSON.stringify({ login: 'ivan' }) }, storage);
  const { page, context } = await env.open({ clock: true, init: { script: initScript(keys) }, partner: noPartner });
  await page.setViewportSize({ width: 400, height: 700 });
  // The start-up's account and balance requests have both been answered and stored.
  await page.waitForFunction(() => localStorage.getItem('tv:balance') !== null, null, { timeout: 20000 });
  if (me) env.mock.fault(ME, 'status', { status: 200, body: me });
  await page.evaluate(() => App.openProfile());
  // Every change of the three buttons, in order, as the user would have seen them.
  await page.evaluate(() => {
    window.__states = { login: [], email: [], pass: [] };
    for (const key of Object.keys(window.__states)) {
      const btn = document.getElementById(`profile-${key}-btn`);
      const snap = () => {
        const state = [...btn.classList].find((c) => c.startsWith('is-'));
        const entry = `${state} ${btn.disabled ? 'off' : 'on'} ${btn.querySelector('.btn-save-label').textContent}`;
        const list = window.__states[key];
        if (list[list.length - 1] !== entry) list.push(entry);
      };
      new MutationObserver(snap).observe(btn, { attributes: true, childList: true, subtree: true, characterData: true });
    }
  });
  return { page, context };
}

const FORMS = {
  login: { inputs: ['#profile-new-login'], idle: 'Сохранить имя', saved: 'Имя сохранено', hint: 'Новое имя сохранено' },
  email: { inputs: ['#profile-new-email'], idle: 'Сохранить email', saved: 'Email сохранён', hint: 'Новый email сохранён' },
  pass: { inputs: ['#profile-new-pass', '#profile-confirm-pass'], idle: 'Сменить пароль', saved: 'Пароль изменён', hint: 'Новый пароль сохранён' }
};

async function fillForm(page, key, value) {
  for (const sel of FORMS[key].inputs) await page.fill(sel, value);
}

// Waits until the form's request has ended, whichever way.
async function settled(page, key) {
  await page.waitForFunction((k) => {
    const btn = document.getElementById(`profile-${k}-btn`);
    return btn.classList.contains('is-saved') || btn.classList.contains('is-dirty');
  }, key, { timeout: 30000 });
}

const states = (page, key) => page.evaluate((k) => window.__states[k], key);
const errorLine = (page, key) => page.evaluate((k) => {
  const el = document.getElementById(`profile-${k}-error`);
  return getComputedStyle(el).display === 'none' ? null : el.textContent;
}, key);

describe('profile screen in the browser', () => {
  before(async () => { env = await startBrowser(); });
  after(async () => { if (env) await env.stop(); });

  it('each form saves one field: disabled while it runs, then the saved look; a double click sends once', async () => {
    const { page, context } = await openProfile();
    assert.equal(await page.inputValue('#profile-new-login'), 'ivan', 'filled from the account answer');
    const cases = [['login', '  Иван  ', { login: 'Иван' }], ['email', 'new@example.org', { email: 'new@example.org' }],
      ['pass', ' secret ', { pass: ' secret ' }]];
    for (const [key, value, body] of cases) {
      const form = FORMS[key];
      await fillForm(page, key, value);
      await page.dblclick(`#profile-${key}-btn`);
      await settled(page, key);
      assert.deepEqual(await states(page, key),
        [`is-dirty on ${form.idle}`, 'is-saving off Сохраняю…', `is-saved off ${form.saved}`], key);
      assert.equal(await page.textContent(`#profile-${key}-hint`), form.hint, key);
      assert.equal(await page.locator(`#profile-${key}-btn .save-check`).isVisible(), true, key);
      const sent = env.mock.calls(PATCH);
      assert.deepEqual(sent.map((c) => c.body), [body], key);
      assert.equal(sent[0].headers['x-auth-token'], 'tok-7', key);
      env.mock.requests.length = 0;
    }
    assert.deepEqual([await page.inputValue('#profile-new-pass'), await page.inputValue('#profile-confirm-pass')], ['', '']);
    assert.deepEqual(await page.evaluate(() => {
      const u = Store.get('user');
      return [u.login, u.email, document.getElementById('profile-login-display').textContent];
    }), ['Иван', 'new@example.org', 'Иван']);
    await context.close();
  });

  it('a refusal or a failed request shows its text, keeps the typed value and gives the button back', async () => {
    const { page, context } = await openProfile();
    const cases = [
      ['login', ['status', { status: 409, body: { error: 'conflict' } }], 'Это имя уже используется'],
      ['email', ['status', { status: 409, body: { error: 'conflict' } }], 'Этот email уже используется'],
      ['pass', ['status', { status: 422, body: { error: 'Пароль слишком простой' } }], 'Пароль слишком простой'],
      ['login', ['status', { status: 500, body: {} }], 'Ошибка обновления'],
      ['pass', ['status', { status: 500, body: {} }], 'Ошибка обновления пароля'],
      ['email', ['html', {}], 'parse_error'],
      // Sticky: the browser itself retries once on a dropped connection.
      ['login', ['drop', { sticky: true }], 'network_error']
    ];
    for (const [key, [kind, extra], message] of cases) {
      const value = key === 'email' ? 'taken@example.org' : 'Занятое1';
      await page.evaluate((k) => { window.__states[k].length = 0; }, key);
      env.mock.fault(PATCH, kind, extra);
      await fillForm(page, key, value);
      await page.click(`#profile-${key}-btn`);
      await settled(page, key);
      const idle = FORMS[key].idle;
      assert.deepEqual(await states(page, key), [`is-dirty on ${idle}`, 'is-saving off Сохраняю…', `is-dirty on ${idle}`], message);
      assert.equal(await errorLine(page, key), message);
      assert.equal(await page.inputValue(FORMS[key].inputs[0]), value, message);
      // Typing again hides the message; a failed save is retried with one more click.
      await fillForm(page, key, value + 'x');
      assert.equal(await errorLine(page, key), null, message);
    }
    env.mock.reset();
    await page.evaluate(() => { window.__states.login.length = 0; });
    await page.click('#profile-login-btn');
    await settled(page, 'login');
    assert.equal((await states(page, 'login')).pop(), 'is-saved off Имя сохранено');
    await context.close();
  });

  it('a request that never answers ends at the time limit with the button usable again', async () => {
    const { page, context } = await openProfile();
    env.mock.fault(PATCH, 'hang');
    await fillForm(page, 'email', 'slow@example.org');
    await page.click('#profile-email-btn');
    await page.waitForFunction(() => document.getElementById('profile-email-btn').classList.contains('is-saving'));
    await page.fill('#profile-new-email', 'other@example.org');
    assert.equal(await page.isDisabled('#profile-email-btn'), true, 'typing while it runs does not enable the button');
    await page.clock.runFor(20000);
    await settled(page, 'email');
    assert.equal(await errorLine(page, 'email'), 'timeout');
    assert.deepEqual((await states(page, 'email')).slice(-2), ['is-saving off Сохраняю…', 'is-dirty on Сохранить email']);
    assert.equal(env.mock.calls(PATCH).length, 1);
    await context.close();
  });

  it('checks refuse before sending, and the style sheet draws every state', async () => {
    const { page, context } = await openProfile();
    await page.fill('#profile-new-pass', 'secret1');
    await page.fill('#profile-confirm-pass', 'secret2');
    await page.click('#profile-pass-btn');
    assert.equal(await errorLine(page, 'pass'), 'Пароли не совпадают');
    await page.fill('#profile-new-login', 'я');
    await page.click('#profile-login-btn');
    assert.equal(await errorLine(page, 'login'), 'Имя должно быть не короче 2 символов');
    assert.equal(env.mock.calls(PATCH).length, 0);

    const look = (state) => page.evaluate((s) => {
      App.setSaveState('email', s);
      const btn = document.getElementById('profile-email-btn');
      const cs = getComputedStyle(btn);
      const probe = document.createElement('div');
      document.body.appendChild(probe);
      const token = (name) => { probe.style.color = `var(${name})`; return getComputedStyle(probe).color; };
      const names = {};
      for (const t of ['--surface', '--accent', '--text-muted', '--green', '--green-bg']) names[token(t)] = t;
      names['rgb(255, 255, 255)'] = 'white';
      probe.remove();
      const hint = getComputedStyle(document.getElementById('profile-email-hint'));
      return {
        bg: names[cs.backgroundColor] || cs.backgroundColor,
        fg: names[cs.color] || cs.color,
        opacity: cs.opacity,
        ring: cs.boxShadow.includes('inset') && cs.boxShadow.includes('1.5px'),
        check: getComputedStyle(btn.querySelector('.save-check')).display !== 'none',
        hint: hint.display === 'none' ? null : names[hint.color] || hint.color
      };
    }, state);
    // Transitions are switched off so the computed colours are the end state.
    await page.addStyleTag({ content: '.btn-save, .save-hint { transition: none !important; }' });
    const expected = {
      idle: { bg: '--surface', fg: '--text-muted', opacity: '0.65', ring: false, check: false, hint: null },
      dirty: { bg: '--accent', fg: 'white', opacity: '1', ring: false, check: false, hint: '--text-muted' },
      saving: { bg: '--surface', fg: '--text-muted', opacity: '1', ring: false, check: false, hint: null },
      saved: { bg: '--green-bg', fg: '--green', opacity: '1', ring: true, check: true, hint: '--green' }
    };
    for (const theme of ['light', 'dark']) {
      await page.evaluate((t) => App._aplayTheme(t), theme);
      for (const [state, want] of Object.entries(expected)) assert.deepEqual(await look(state), want, `${theme} ${state}`);
    }
    await context.close();
  });

  it('registration and the profile count a password in characters alike', async () => {
    const { page, context } = await openProfile();
    // A request that is sent is refused by the service, so the page keeps its state.
    env.mock.fault('POST /api/client/register', 'status', { status: 409, body: { error: 'taken' }, sticky: true });
    env.mock.fault(PATCH, 'status', { status: 500, body: { error: 'busy' }, sticky: true });
    const SHORT = 'Пароль — минимум 6 символов';
    const cases = [
      ['12345', false], ['123456', true], [' 1234 ', true],
      // One character each, two UTF-16 units each.
      ['🔑🔑🔑', false], ['🔑🔑🔑🔑🔑', false], ['🔑🔑🔑🔑🔑🔑', true], ['ёжик🔑1', true]
    ];
    for (const [pass, sent] of cases) {
      env.mock.requests.length = 0;
      await page.evaluate((p) => {
        openAuth('register');
        document.getElementById('auth-email-input').value = 'a@b.ru';
        document.getElementById('auth-pass-input').value = p;
        return App.submitAuth();
      }, pass);
      const registration = await page.evaluate(() => document.getElementById('auth-error').textContent);
      await page.evaluate(() => closeModal('connect-modal'));
      await fillForm(page, 'pass', pass);
      await page.click('#profile-pass-btn');
      await settled(page, 'pass');
      const profile = await errorLine(page, 'pass');
      assert.deepEqual([registration === SHORT, env.mock.calls('POST /api/client/register').length],
        [!sent, sent ? 1 : 0], `registration ${JSON.stringify(pass)}`);
      assert.deepEqual([profile === SHORT, env.mock.calls(PATCH).length], [!sent, sent ? 1 : 0],
        `profile ${JSON.stringify(pass)}`);
    }
    await context.close();
  });

  it('an invite-key session shows the inviter and the key instead of the forms', async () => {
    const { page, context } = await openProfile({
      storage: { 'tv:is_key_session': 'true' },
      me: { is_key_session: true, inviter: { login: '', email: 'boss@example.org' }, invite_code: 'AB12-CD34-EF56-GH78' }
    });
    assert.deepEqual(await page.evaluate(() => ({
      title: document.getElementById('profile-screen-title').textContent,
      name: document.getElementById('profile-login-display').textContent,
      code: document.getElementById('profile-invite-code').textContent,
      forms: document.getElementById('profile-account-section').getClientRects().length > 0,
      banner: document.getElementById('profile-key-session-banner').getClientRects().length > 0,
      address: document.getElementById('profile-email-display').getClientRects().length > 0,
      logout: document.getElementById('profile-logout-label').textContent,
      flag: localStorage.getItem('tv:is_key_session')
    })), {
      title: 'Ключ-доступ', name: 'Вас пригласил boss@example.org', code: 'AB12-CD34-EF56-GH78', forms: false,
      banner: true, address: false, logout: 'Выйти из ключ-сессии', flag: 'true'
    });
    assert.equal(await page.evaluate(() => getComputedStyle(document.getElementById('profile-invite-code')).fontFamily.includes('JetBrains Mono')), true);
    // The sign-out entry hands over to the session's own sign-out.
    await page.evaluate(() => { window.__signOuts = 0; App.logout = () => { window.__signOuts++; }; });
    await page.click('#profile-logout-label');
    assert.equal(await page.evaluate(() => window.__signOuts), 1);
    await context.close();
  });

  it('markup in service data and in refusals is shown as text', async () => {
    const evil = '<img src=x onerror="window.__xss=1">';
    const { page, context } = await openProfile({ me: { login: evil, email: '<b>b</b>@example.org', is_key_session: false } });
    env.mock.fault(PATCH, 'status', { status: 400, body: { error: '<i onmouseover="window.__xss=2">нет</i>' } });
    await page.fill('#profile-new-email', 'c@example.org');
    await page.click('#profile-email-btn');
    await settled(page, 'email');
    const key = await openProfile({
      storage: { 'tv:is_key_session': 'true' },
      me: { is_key_session: true, inviter: { login: evil }, invite_code: '<svg onload="window.__xss=3">' }
    });
    for (const p of [page, key.page]) {
      assert.deepEqual(await p.evaluate(() => [document.querySelectorAll('#screen-profile img, #screen-profile b, #screen-profile i, #profile-invite-code svg').length,
        window.__xss === undefined]), [0, true]);
    }
    assert.deepEqual(await page.evaluate(() => ['profile-login-display', 'profile-email-display', 'profile-new-login', 'profile-email-error']
      .map((id) => { const el = document.getElementById(id); return el.tagName === 'INPUT' ? el.value : el.textContent; })),
    [evil, '<b>b</b>@example.org', evil, '<i onmouseover="window.__xss=2">нет</i>']);
    assert.deepEqual(await key.page.evaluate(() => [document.getElementById('profile-login-display').textContent,
      document.getElementById('profile-invite-code').textContent]), ['Вас пригласил ' + evil, '<svg onload="window.__xss=3">']);
    await key.context.close();
    await context.close();
  });
});
