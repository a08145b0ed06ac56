'use strict';
// The account entry in Chromium: the bundled page with the strict fake bridge
// against the mock service; every answer and refusal of sign-in, registration,
// resend, reset and invite-key sign-in, the sign-out order and the entry states.
const { describe, it, before, after, afterEach } = require('node:test');
const assert = require('node:assert/strict');
const { startBrowser } = require('../support/browser_page');
const { installFakeBridge } = require('../support/fake_bridge');

let env;
const MARKUP = '<img src=x onerror="window.__owned=1"><b>x</b>';

function initScript(storage) {
  return `(${installFakeBridge})();
    for (const [k, v] of ${JSON.stringify(Object.entries(storage))}) localStorage.setItem(k, v);`;
}

async function openPage(storage = {}) {
  const { page, context } = await env.open({ init: { script: initScript(storage) } });
  await page.setViewportSize({ width: 400, height: 700 });
  await page.waitForFunction(() => typeof App !== 'undefined' && document.querySelector('.screen.active'));
  return { page, context };
}

// What the user sees of the account sheets and where the session stands.
function look(page) {
  return page.evaluate(() => {
    const shown = (id) => { const el = document.getElementById(id); return !!el && !el.classList.contains('hidden'); };
    const toasts = Array.from(document.querySelectorAll('.tv-toast')).map((t) => [t.textContent, t.className.split(' ')[1]]);
    return {
      screen: document.querySelector('.screen.active').id,
      sheet: Array.from(document.querySelectorAll('.overlay.active')).map((o) => o.id).join(','),
      error: shown('auth-error') ? document.getElementById('auth-error').textContent : null,
      forgot: shown('auth-forgot-panel'),
      unverified: shown('auth-unverified-panel'),
      success: shown('auth-success-state') ? document.getElementById('auth-success-msg').textContent : null,
      token: localStorage.getItem('tv:auth_token'),
      user: localStorage.getItem('tv:user') !== null,
      keySession: localStorage.getItem('tv:is_key_session'),
      header: document.getElementById('header-auth-btn').title,
      toast: toasts.length ? toasts[toasts.length - 1] : null,
      owned: !!window.__owned || !!document.querySelector('.modal img, .modal b')
    };
  });
}

// Fills the sheet without focus scrolling and presses its button for real.
async function submit(page, { mode, login = '', email = '', pass = '' }) {
  await page.evaluate(([m, l, e, p]) => {
    document.querySelectorAll('.tv-toast').forEach((t) => t.remove());
    openAuth(m);
    document.getElementById('auth-login-input').value = l;
    document.getElementById('auth-email-input').value = e;
    document.getElementById('auth-pass-input').value = p;
  }, [mode, login, email, pass]);
  await page.click('#auth-submit-btn');
  await page.waitForFunction(() => !document.getElementById('auth-submit-btn').disabled);
}

const label = (page, id) => page.evaluate((i) => {
  const b = document.getElementById(i);
  return [b.textContent, b.disabled];
}, id);

describe('account entry in the browser', () => {
  before(async () => { env = await startBrowser(); });
  after(async () => { if (env) await env.stop(); });
  afterEach(() => env.mock.reset());

  it('guest and signed-in entry states; the header button follows the session', async () => {
    const guest = await openPage();
    assert.deepEqual(await guest.page.evaluate(() => [document.querySelector('.screen.active').id,
      document.getElementById('header-auth-btn').title, document.querySelector('#header-auth-btn path').getAttribute('d')]),
    ['screen-auth', 'Войти', 'M12 5v14M5 12h14']);
    await guest.page.click('#screen-auth >> text=Войти по инвайт-ключу');
    assert.equal((await look(guest.page)).sheet, 'invite-key-modal');
    await guest.context.close();

    const user = JSON.stringify({ login: MARKUP, email: 'ivan@example.org' });
    const { page, context } = await openPage({ 'tv:auth_token': '"t"', 'tv:user': user, 'tv:device_uuid': '"dev-1"' });
    await page.waitForSelector('#active-server-container .server-card');
    assert.deepEqual(await page.evaluate(() => [document.querySelector('.screen.active').id,
      document.getElementById('header-auth-btn').title, !!document.querySelector('#header-auth-btn circle'),
      document.getElementById('device-id-display').textContent]),
    ['screen-servers', 'Личный кабинет', true, 'dev-1']);
    // The profile's displays show service text as text.
    const shown = await page.evaluate((u) => {
      for (const id of ['profile-login-display', 'profile-email-display']) {
        if (!document.getElementById(id)) document.body.insertAdjacentHTML('beforeend', `<div id="${id}"></div>`);
      }
      App._applyUserData(JSON.parse(u));
      const a = [document.getElementById('profile-login-display').textContent, document.getElementById('profile-email-display').textContent];
      App._applyUserData({});
      return a.concat([document.getElementById('profile-login-display').textContent,
        document.getElementById('profile-email-display').textContent, !!document.querySelector('#profile-login-display *')]);
    }, user);
    assert.deepEqual(shown, [MARKUP, 'ivan@example.org', '—', '—', false]);
    await page.evaluate(() => { window.__opened = 0; App.openProfile = () => { window.__opened++; }; });
    await page.click('#header-auth-btn');
    assert.equal(await page.evaluate(() => window.__opened), 1);
    await context.close();
  });

  it('the sheet mode switches tabs, texts and fields, keeping the typed values', async () => {
    const { page, context } = await openPage();
    const mode = () => page.evaluate(() => {
      const s = (id) => document.getElementById(id);
      return [s('auth-tab-login').getAttribute('style'), s('auth-tab-reg').getAttribute('style'), s('auth-modal-title').textContent,
        s('auth-modal-sub').textContent, s('auth-login-group').classList.contains('hidden'),
        s('auth-email-group').classList.contains('hidden'), s('auth-submit-btn').textContent];
    });
    await page.click('#screen-auth >> text=Зарегистрироваться');
    await page.evaluate(() => { document.getElementById('auth-email-input').value = 'kept@x.ru'; });
    const reg = await mode();
    await page.click('#auth-tab-login');
    const login = await mode();
    await page.click('#auth-tab-reg');
    assert.deepEqual(reg, await mode(), 'no style piles up');
    assert.equal(reg[2], 'Создать аккаунт');
    assert.deepEqual(reg.slice(3), ['Введите email и придумайте пароль', true, false, 'Зарегистрироваться']);
    assert.deepEqual(login.slice(2), ['Вход в аккаунт', 'Введите email или логин и пароль', false, true, 'Войти']);
    // The chosen tab carries the accent pair, the other the muted one; nothing else is inline.
    const pair = (style) => (/^background: var\(--accent\); color: (#fff|rgb\(255, 255, 255\));$/.test(style) ? 'on'
      : /^background: transparent; color: var\(--text-muted, ?#8892a4\);$/.test(style) ? 'off' : style);
    assert.deepEqual([pair(reg[0]), pair(reg[1]), pair(login[0]), pair(login[1])], ['off', 'on', 'on', 'off']);
    assert.equal(await page.evaluate(() => document.getElementById('auth-email-input').value), 'kept@x.ru');
    await context.close();
  });

  it('registration: checks, each answer and each refusal', async () => {
    const { page, context } = await openPage();
    const calls = () => env.mock.calls('POST /api/client/register').length;
    for (const [pass, text] of [['12345', 'Пароль — минимум 6 символов'], ['', 'Введите email и пароль']]) {
      await submit(page, { mode: 'register', email: 'a@b.ru', pass });
      assert.equal((await look(page)).error, text);
    }
    await submit(page, { mode: 'register', email: '   ', pass: '123456' });
    assert.equal((await look(page)).error, 'Введите email и пароль');
    assert.equal(calls(), 0, 'nothing sent');

    const refusals = [
      [{ status: 409, body: { error: 'taken' } }, 'Этот email уже зарегистрирован'],
      [{ status: 503, body: {} }, 'Не удалось отправить письмо, попробуйте позже'],
      [{ status: 400, body: { error: MARKUP } }, MARKUP],
      [{ status: 500, body: {} }, 'Ошибка регистрации']
    ];
    for (const [answer, text] of refusals) {
      env.mock.fault('POST /api/client/register', 'status', answer);
      await submit(page, { mode: 'register', email: 'a@b.ru', pass: '123456' });
      const l = await look(page);
      assert.deepEqual([l.error, l.sheet, l.token, l.owned], [text, 'connect-modal', null, false], String(answer.status));
      assert.deepEqual(await label(page, 'auth-submit-btn'), ['Зарегистрироваться', false]);
    }
    env.mock.fault('POST /api/client/register', 'drop', { sticky: true });
    await submit(page, { mode: 'register', email: 'a@b.ru', pass: '123456' });
    assert.equal((await look(page)).error, 'network_error', 'no answer: the transport code');
    env.mock.reset();

    // A token without an account id: the letter went out, no session.
    env.mock.fault('POST /api/client/register', 'status', { status: 200, body: { token: 'tok-x', client_id: null } });
    await submit(page, { mode: 'register', email: '  <i>me</i>@b.ru ', pass: ' 1234 ' });
    let l = await look(page);
    assert.deepEqual([l.success, l.token, l.screen, l.owned],
      ['Ссылка для активации отправлена на <i>me</i>@b.ru. Проверьте почту.', null, 'screen-auth', false]);
    const sent = env.mock.calls('POST /api/client/register').pop();
    assert.deepEqual([sent.body.email, sent.body.pass, typeof sent.headers['x-zrk-token']], ['<i>me</i>@b.ru', ' 1234 ', 'string']);
    assert.equal(await page.evaluate(() => document.getElementById('auth-pass-input').value), ' 1234 ');

    // Active at once: signed in, busy while the request runs.
    env.mock.fault('POST /api/client/register', 'delay', { ms: 1500 });
    await page.evaluate(() => { openAuth('register'); document.getElementById('auth-pass-input').value = '123456'; });
    await page.click('#auth-submit-btn');
    assert.deepEqual(await label(page, 'auth-submit-btn'), ['Создаю...', true]);
    await page.waitForFunction(() => !document.getElementById('auth-submit-btn').disabled);
    l = await look(page);
    assert.deepEqual([l.screen, l.sheet, l.token, l.user, l.toast, l.header],
      ['screen-servers', '', '"tok-reg"', true, ['Добро пожаловать!', 'tv-toast-success'], 'Личный кабинет']);
    assert.equal(await page.evaluate(() => document.getElementById('auth-pass-input').value), '');
    await context.close();
  });

  it('sign-in: each answer and each refusal', async () => {
    const { page, context } = await openPage();
    await submit(page, { mode: 'login', login: '  ', pass: 'x' });
    assert.equal((await look(page)).error, 'Введите email/логин и пароль');
    assert.equal(env.mock.calls('POST /api/client/auth').length, 0);

    const none = { error: null, forgot: false, unverified: false };
    const refusals = [
      [401, { error: 'bad' }, { error: 'Неверный логин или пароль', forgot: true }],
      [403, { error: 'email_not_verified' }, { unverified: true }],
      [403, { error: 'blocked' }, { error: 'Аккаунт заблокирован' }],
      [404, { error: 'no' }, { error: 'Аккаунт не найден', forgot: true }],
      [500, { error: MARKUP }, { error: MARKUP }],
      [502, {}, { error: 'Ошибка 502' }]
    ];
    for (const [status, body, want] of refusals) {
      env.mock.fault('POST /api/client/auth', 'status', { status, body });
      await submit(page, { mode: 'login', login: 'ivan', pass: 'pw' });
      const l = await look(page);
      assert.deepEqual({ error: l.error, forgot: l.forgot, unverified: l.unverified }, Object.assign({}, none, want), `${status} ${body.error}`);
      assert.deepEqual([l.sheet, l.token, l.owned], ['connect-modal', null, false]);
      assert.deepEqual(await label(page, 'auth-submit-btn'), ['Войти', false]);
    }
    env.mock.fault('POST /api/client/auth', 'drop', { sticky: true });
    await submit(page, { mode: 'login', login: 'ivan', pass: 'pw' });
    assert.equal((await look(page)).error, 'Нет соединения с сервером');
    env.mock.reset();

    env.mock.fault('POST /api/client/auth', 'delay', { ms: 1500 });
    await page.evaluate(() => {
      openAuth('login');
      document.getElementById('auth-login-input').value = '  ivan  ';
      document.getElementById('auth-pass-input').value = ' pw ';
    });
    await page.click('#auth-submit-btn');
    assert.deepEqual(await label(page, 'auth-submit-btn'), ['Вход...', true]);
    await page.waitForFunction(() => !document.getElementById('auth-submit-btn').disabled);
    const l = await look(page);
    assert.deepEqual([l.screen, l.sheet, l.token, l.user, l.toast, l.header],
      ['screen-servers', '', '"tok-auth"', true, ['Добро пожаловать!', 'tv-toast-success'], 'Личный кабинет']);
    assert.ok(await page.evaluate(() => !!document.querySelector('#active-server-container .server-card')));
    const sent = env.mock.calls('POST /api/client/auth').pop().body;
    assert.deepEqual([sent.login, sent.pass], ['ivan', ' pw ']);
    await context.close();
  });

  it('an answer without an account id keeps no session; no log line carries a secret', async () => {
    const { page, context } = await openPage();
    for (const body of [{ token: 'SECRET-TOKEN-1', role: 'user' }, { token: 'SECRET-TOKEN-1', client_id: null }, {}]) {
      env.mock.fault('POST /api/client/auth', 'status', { status: 200, body });
      await submit(page, { mode: 'login', login: 'ivan', pass: 'SECRET-PASS' });
      const l = await look(page);
      assert.deepEqual([l.error, l.sheet, l.token, l.user, l.header],
        ['Ошибка сервера: неверный ответ', 'connect-modal', null, false, 'Войти'], JSON.stringify(body));
    }
    // The next start is a guest's.
    await page.reload();
    await page.waitForFunction(() => typeof App !== 'undefined' && document.querySelector('.screen.active'));
    assert.equal((await look(page)).screen, 'screen-auth');

    env.mock.fault('POST /api/client/auth', 'status', { status: 200, body: { token: 'SECRET-TOKEN-1', role: 'user' } });
    await submit(page, { mode: 'login', login: 'ivan', pass: 'SECRET-PASS' });
    env.mock.fault('POST /api/client/auth', 'status', { status: 401, body: {
      error: 'bad', token: 'SECRET-TOKEN-2', card_number: 'SECRET-CARD', key_data: 'SECRET-KEY@h:1',
      nested: { pass: 'SECRET-PASS-2', code: 'SECRET-CODE' } } });
    await submit(page, { mode: 'login', login: 'ivan', pass: 'SECRET-PASS' });
    const lines = await page.evaluate(() => window.interceptor.logs.map((e) => e.message));
    assert.ok(lines.some((m) => m.startsWith('[Auth] Unexpected response:') && m.includes('"role":"user"')), lines.join('\n'));
    assert.ok(lines.some((m) => m.startsWith('[Auth] login error:') && m.includes('"status":401')), lines.join('\n'));
    assert.deepEqual(lines.filter((m) => m.includes('SECRET')), []);
    await context.close();
  });

  it('a device-limit refusal hands over to the limit sheet with the list, the limit and the credentials', async () => {
    const { page, context } = await openPage();
    await page.evaluate(() => { window.__limit = []; App._showDeviceLimitFlow = (...a) => window.__limit.push(a); });
    const devices = [{ id: 3, device_uuid: 'u3', name: 'pc', os: 'windows' }];
    const cases = [
      [{ error: 'device_limit', devices, max_devices: 2 }, [devices, 2]],
      [{ error: 'device_limit' }, [[], 1]],
      [{ error: 'device_limit', devices: [], max_devices: 0 }, [[], 1]]
    ];
    for (const [body, [list, max]] of cases) {
      env.mock.fault('POST /api/client/auth', 'status', { status: 422, body });
      await submit(page, { mode: 'login', login: 'ivan', pass: 'pw' });
      const l = await look(page);
      assert.deepEqual([l.sheet, l.error, l.token], ['', null, null]);
      assert.deepEqual(await page.evaluate(() => window.__limit.pop()), [list, max, 'ivan', 'pw']);
    }
    await context.close();
  });

  it('resend goes to the typed login, as a user name too; both buttons wait for it', async () => {
    const { page, context } = await openPage();
    await page.evaluate(() => App.resendVerification());
    assert.equal(env.mock.calls('POST /api/client/resend').length, 0, 'no address yet: nothing');

    env.mock.fault('POST /api/client/auth', 'status', { status: 403, body: { error: 'email_not_verified' } });
    await submit(page, { mode: 'login', login: 'ivan', pass: 'pw' });
    env.mock.fault('POST /api/client/resend', 'delay', { ms: 1500 });
    await page.click('#auth-resend-btn');
    const buttons = () => page.evaluate(() => ['auth-resend-btn', 'auth-resend-success-btn'].map((id) => {
      const b = document.getElementById(id);
      return [b.textContent, getComputedStyle(b).pointerEvents];
    }));
    assert.deepEqual(await buttons(), [['Отправляю...', 'none'], ['Отправляю...', 'none']]);
    await page.waitForFunction(() => document.getElementById('auth-resend-btn').textContent !== 'Отправляю...');
    assert.deepEqual(await buttons(), [['Отправить письмо повторно', 'auto'], ['Отправить письмо повторно', 'auto']]);
    assert.deepEqual((await look(page)).toast, ['Письмо отправлено на ivan', 'tv-toast-success']);
    assert.deepEqual(env.mock.calls('POST /api/client/resend').map((c) => c.body), [{ email: 'ivan' }]);

    // After a registration the address is the registered one; a failure is a toast.
    env.mock.fault('POST /api/client/register', 'status', { status: 200, body: { ok: true } });
    await submit(page, { mode: 'register', email: 'new@b.ru', pass: '123456' });
    env.mock.fault('POST /api/client/resend', 'status', { status: 500, body: {} });
    await page.click('#auth-resend-success-btn');
    await page.waitForFunction(() => document.querySelector('.tv-toast'));
    assert.deepEqual((await look(page)).toast, ['Не удалось отправить письмо', 'tv-toast-error']);
    assert.deepEqual(env.mock.calls('POST /api/client/resend').pop().body, { email: 'new@b.ru' });
    await page.click('#auth-success-state >> text=Войти');
    assert.equal((await look(page)).success, null);
    await context.close();
  });

  it('password reset: the prefill, the check, the letter and each refusal', async () => {
    const { page, context } = await openPage();
    const reset = () => page.evaluate(() => {
      const shown = (id) => !document.getElementById(id).classList.contains('hidden');
      return { sheet: Array.from(document.querySelectorAll('.overlay.active')).map((o) => o.id).join(','),
        value: document.getElementById('reset-email-input').value,
        error: shown('reset-error') ? document.getElementById('reset-error').textContent : null,
        sent: shown('reset-success-state') ? document.getElementById('reset-success-msg').textContent : null };
    });
    for (const [login, prefill] of [['ivan@example.org', 'ivan@example.org'], ['ivan', '']]) {
      env.mock.fault('POST /api/client/auth', 'status', { status: 401, body: {} });
      await submit(page, { mode: 'login', login, pass: 'pw' });
      await page.click('#auth-forgot-btn');
      assert.deepEqual(await reset(), { sheet: 'reset-modal', value: prefill, error: null, sent: null });
      if (prefill) await page.click('#reset-form-state >> text=Отмена');
    }
    const press = async (value) => {
      await page.evaluate((v) => { document.getElementById('reset-email-input').value = v; }, value);
      await page.click('#reset-submit-btn');
      await page.waitForFunction(() => !document.getElementById('reset-submit-btn').disabled);
    };
    for (const value of ['', '  ', 'ivan']) {
      await press(value);
      assert.equal((await reset()).error, 'Введите корректный email');
    }
    assert.equal(env.mock.calls('POST /api/client/password_reset/request').length, 0);
    const refusals = [
      [{ status: 400, body: { error: 'x' } }, 'Введите корректный email'],
      [{ status: 503, body: {} }, 'Не удалось отправить письмо, попробуйте позже'],
      [{ status: 429, body: { error: MARKUP } }, MARKUP],
      [{ status: 500, body: {} }, 'Ошибка 500']
    ];
    for (const [answer, text] of refusals) {
      env.mock.fault('POST /api/client/password_reset/request', 'status', answer);
      await press('a@b.ru');
      assert.equal((await reset()).error, text);
      assert.deepEqual(await label(page, 'reset-submit-btn'), ['Отправить письмо', false]);
    }
    env.mock.fault('POST /api/client/password_reset/request', 'drop', { sticky: true });
    await press('a@b.ru');
    assert.equal((await reset()).error, 'Нет соединения с сервером');
    env.mock.reset();
    env.mock.fault('POST /api/client/password_reset/request', 'delay', { ms: 1500 });
    await page.evaluate(() => { document.getElementById('reset-email-input').value = ' a@b.ru '; });
    await page.click('#reset-submit-btn');
    assert.deepEqual(await label(page, 'reset-submit-btn'), ['Отправляю...', true]);
    await page.waitForFunction(() => !document.getElementById('reset-submit-btn').disabled);
    assert.deepEqual(await reset(), { sheet: 'reset-modal', value: 'a@b.ru', error: null,
      sent: 'Если такой email зарегистрирован, на a@b.ru отправлено письмо со ссылкой. Ссылка действует 10 минут.' });
    assert.deepEqual(env.mock.calls('POST /api/client/password_reset/request').pop().body, { email: 'a@b.ru' });
    assert.equal(await page.evaluate(() => !!document.querySelector('#reset-modal img, #reset-modal b')), false);
    await page.click('#reset-success-state >> text=Понятно');
    assert.equal((await reset()).sheet, '');
    await context.close();
  });

  it('invite key: capitals, each refusal, an answer without a token, and the key session', async () => {
    const { page, context } = await openPage();
    const press = async (value) => {
      await page.evaluate((v) => {
        document.querySelectorAll('.tv-toast').forEach((t) => t.remove());
        openInviteKeyAuth();
        document.getElementById('ik-auth-input').value = v;
      }, value);
      await page.click('#ik-auth-btn');
      await page.waitForFunction(() => !document.getElementById('ik-auth-btn').disabled);
      return page.evaluate(() => {
        const e = document.getElementById('ik-auth-error');
        return e.classList.contains('hidden') ? null : e.textContent;
      });
    };
    assert.equal(await press('   '), 'Введите ключ');
    assert.equal(env.mock.calls('POST /api/client/invite_auth').length, 0);
    const refusals = [
      [{ status: 400, body: { error: MARKUP } }, MARKUP],
      [{ status: 400, body: {} }, 'Неверный формат ключа'],
      [{ status: 403, body: { error: 'Ключ отозван' } }, 'Ключ отозван'],
      [{ status: 403, body: {} }, 'Ключ недействителен или уже использован'],
      [{ status: 500, body: {} }, 'Ошибка 500'],
      [{ status: 200, body: { tariff: 'Гостевой' } }, 'Ошибка сервера: неверный ответ']
    ];
    for (const [answer, text] of refusals) {
      env.mock.fault('POST /api/client/invite_auth', 'status', answer);
      assert.equal(await press('abcd-efgh'), text, JSON.stringify(answer));
      const l = await look(page);
      assert.deepEqual([l.sheet, l.screen, l.token, l.keySession, l.header, l.toast, l.owned],
        ['invite-key-modal', 'screen-auth', null, null, 'Войти', null, false], JSON.stringify(answer));
      assert.deepEqual(await label(page, 'ik-auth-btn'), ['Войти', false]);
    }
    env.mock.fault('POST /api/client/invite_auth', 'drop', { sticky: true });
    assert.equal(await press('abcd'), 'Нет соединения с сервером');
    env.mock.reset();

    // Typing turns the key into capitals; blanks around it are not sent.
    await page.evaluate(() => openInviteKeyAuth());
    await page.evaluate(() => Promise.all(document.getAnimations().map((a) => a.finished.catch(() => {}))));
    await page.type('#ik-auth-input', ' abcd-efgh-ijkl-mnop ');
    assert.equal(await page.inputValue('#ik-auth-input'), ' ABCD-EFGH-IJKL-MNOP ');
    env.mock.fault('POST /api/client/invite_auth', 'delay', { ms: 1500 });
    await page.click('#ik-auth-btn');
    assert.deepEqual(await label(page, 'ik-auth-btn'), ['Подключаю...', true]);
    await page.waitForFunction(() => !document.getElementById('ik-auth-btn').disabled);
    assert.equal(env.mock.calls('POST /api/client/invite_auth').pop().body.code, 'ABCD-EFGH-IJKL-MNOP');
    const l = await look(page);
    assert.deepEqual([l.sheet, l.screen, l.token, l.keySession, l.user, l.header, l.toast],
      ['', 'screen-servers', '"tok-invite"', 'true', false, 'Личный кабинет', ['Вход по ключу выполнен', 'tv-toast-success']]);
    assert.equal(await page.evaluate(() => localStorage.getItem('tv:tariff')), '"Гостевой"');
    await page.evaluate(() => { window.__opened = 0; App.openProfile = () => { window.__opened++; }; });
    await page.click('#header-auth-btn');
    assert.equal(await page.evaluate(() => window.__opened), 1);
    await context.close();
  });

  it('sign-out: polling stopped, tunnel stopped, service told with the old token, session cleared, polling again', async () => {
    for (const [storage, path, failing] of [
      [{}, '/api/client/logout', false],
      [{ 'tv:is_key_session': 'true' }, '/api/client/invite_auth', false],
      [{}, '/api/client/logout', true]
    ]) {
      env.mock.reset();
      const { page, context } = await openPage(Object.assign({
        'tv:auth_token': '"tok-old"', 'tv:user': '{"login":"ivan"}', 'tv:client_id': '7'
      }, storage));
      await page.waitForSelector('#active-server-container .server-card');
      if (failing) env.mock.fault('POST ' + path, 'status', { status: 500, body: {} });
      await page.evaluate((fail) => {
        const log = window.__order = [];
        for (const name of ['_stopHeartbeat', '_stopStatsPolling', '_stopStatusPolling', '_startStatusPolling']) {
          const real = App[name];
          App[name] = function () { log.push(name); return real.apply(this, arguments); };
        }
        window.__bridgeAnswers.stop_proxy_client = () => {
          log.push(['stop', VpnState._inflightOp, localStorage.getItem('tv:auth_token')]);
          return fail ? { reject: 'stop failed' } : { success: true };
        };
        VpnState.set('connected', { host: '198.51.100.7', keyData: 'k@198.51.100.7:1' });
        openSidebar();
      }, failing);
      await page.evaluate(() => App.logout());
      // The restart stops its own earlier timer first: only the order up to it counts.
      const order = await page.evaluate(() => window.__order.slice(0, 5));
      assert.deepEqual(order, ['_stopHeartbeat', '_stopStatsPolling', '_stopStatusPolling',
        ['stop', true, '"tok-old"'], '_startStatusPolling']);
      const after = await page.evaluate(() => ({
        keys: ['auth_token', 'user', 'is_key_session', 'client_id'].map((k) => localStorage.getItem('tv:' + k)),
        vpn: [VpnState.status, VpnState.keyData, VpnState.host, VpnState._inflightOp, VpnState._lastPollRunning, !!VpnState._statusTimer],
        sidebar: document.getElementById('sidebar').classList.contains('active')
      }));
      assert.deepEqual(after, { keys: [null, null, null, null], vpn: ['disconnected', null, null, false, false, true], sidebar: false });
      const l = await look(page);
      assert.deepEqual([l.screen, l.header, l.toast], ['screen-auth', 'Войти', ['Вы вышли из аккаунта', 'tv-toast-info']]);
      for (let i = 0; i < 200 && env.mock.calls('POST ' + path).length === 0; i++) await page.waitForTimeout(25);
      const told = env.mock.calls('POST ' + path);
      assert.equal(told.length, 1, path);
      assert.equal(told[0].headers['x-auth-token'], 'tok-old');
      if (path === '/api/client/invite_auth') assert.equal(told[0].query, '?action=logout');
      await context.close();
    }
  });
});
