'use strict';
// The profile forms on the page's own markup in jsdom: the save-state machine,
// the checks before a request, what a save writes and shows, and the opening
// of the screen from the stored record and the account answer.
const { describe, it } = require('node:test');
const assert = require('node:assert/strict');
const { loadPage, settle } = require('../support/module_page');

const USER = { login: 'ivan', email: 'ivan@example.org', is_key_session: false };

// A service double whose answers the test gives one by one, so a request can be
// held open. Until `hold()` it is offline, so the page's own start-up requests fail.
function service() {
  const calls = [];
  const open = [];
  let holding = false;
  const fetch = (url, options) => new Promise((resolve, reject) => {
    calls.push({ method: options.method, path: new URL(url).pathname, body: options.body && JSON.parse(options.body) });
    if (holding) open.push({ resolve, reject }); else reject(new TypeError('Failed to fetch'));
  });
  const next = () => {
    assert.ok(open.length, 'a request is waiting');
    return open.shift();
  };
  return {
    fetch,
    calls,
    open,
    hold: () => { holding = true; },
    answer: async (status, body) => {
      next().resolve({ status, text: () => Promise.resolve(JSON.stringify(body)) });
      await settle();
    },
    fail: async () => {
      next().reject(new TypeError('Failed to fetch'));
      await settle();
    }
  };
}

async function profilePage({ user = USER, keySession } = {}) {
  const svc = service();
  const storage = { 'tv:auth_token': '"tok"' };
  if (user) storage['tv:user'] = JSON.stringify(user);
  if (keySession !== undefined) storage['tv:is_key_session'] = JSON.stringify(keySession);
  const p = loadPage({ markup: true, storage, fetch: svc.fetch });
  // The start-up asks for the account and balance once the page has loaded; both fail here.
  for (let i = 0; i < 50 && !svc.calls.some((c) => c.path === '/api/client/balance'); i++) await settle();
  assert.ok(svc.calls.some((c) => c.path === '/api/client/balance'), 'the start-up ran');
  await settle();
  svc.calls.length = 0;
  svc.hold();
  const g = p.globals(['App', 'Store', 'ApiCache', 'AuthModule', 'ScreenModule']);
  const doc = p.window.document;
  const $ = (id) => doc.getElementById(id);
  // jsdom runs no inline handlers: the markup's own handler text is run instead.
  const handler = (el, name) => p.window.eval(el.getAttribute(name));
  const type = (id, value) => {
    $(id).value = value;
    handler($(id), 'oninput');
  };
  const press = (id) => handler($(id), 'onclick');
  const button = (key) => {
    const btn = $(`profile-${key}-btn`);
    return {
      state: ['is-idle', 'is-dirty', 'is-saving', 'is-saved'].filter((c) => btn.classList.contains(c)).join(' '),
      disabled: btn.disabled,
      label: btn.querySelector('.btn-save-label').textContent
    };
  };
  const hint = (key) => {
    const el = $(`profile-${key}-hint`);
    return [el.textContent, ['dirty', 'saved'].filter((c) => el.classList.contains(c)).join(' ')];
  };
  const error = (key) => {
    const el = $(`profile-${key}-error`);
    return el.classList.contains('hidden') ? null : el.textContent;
  };
  // Values from the page's realm, as plain data.
  const stored = (key) => JSON.parse(JSON.stringify(g.Store.get(key)));
  const toasts = () => [...doc.querySelectorAll('.tv-toast')].map((t) => [t.textContent, t.className]);
  return Object.assign(p, g, { svc, doc, $, type, press, stored, button, hint, error, toasts });
}

// Opens the profile and answers its account request.
async function opened(options = {}, me = options.user || USER) {
  const p = await profilePage(options);
  const done = p.App.openProfile();
  await settle();
  // A read is tried twice before it fails.
  if (me instanceof Error) { await p.svc.fail(); await p.svc.fail(); } else await p.svc.answer(200, me);
  await p.clock.tick(0);
  await done;
  p.svc.calls.length = 0;
  return p;
}

describe('save states', () => {
  it('each state sets the classes, the enabled flag, the label and the hint', async () => {
    const p = await profilePage();
    const cases = [
      ['dirty', 'is-dirty', false, 'Сохранить имя', ['Имя изменено — нажмите «Сохранить»', 'dirty']],
      ['saving', 'is-saving', true, 'Сохраняю…', ['', '']],
      ['saved', 'is-saved', true, 'Имя сохранено', ['Новое имя сохранено', 'saved']],
      ['idle', 'is-idle', true, 'Сохранить имя', ['', '']]
    ];
    for (const [state, cls, disabled, label, hint] of cases) {
      p.App.setSaveState('login', state);
      assert.deepEqual(p.button('login'), { state: cls, disabled, label }, state);
      assert.deepEqual(p.hint('login'), hint, state);
    }
    const texts = {
      email: ['Сохранить email', 'Email сохранён', 'Email изменён — нажмите «Сохранить»', 'Новый email сохранён'],
      pass: ['Сменить пароль', 'Пароль изменён', 'Введён новый пароль — нажмите «Сменить»', 'Новый пароль сохранён']
    };
    for (const [key, [idle, saved, dirtyHint, savedHint]] of Object.entries(texts)) {
      p.App.setSaveState(key, 'dirty');
      assert.deepEqual([p.button(key).label, p.hint(key)[0]], [idle, dirtyHint], key);
      p.App.setSaveState(key, 'saved');
      assert.deepEqual([p.button(key).label, p.hint(key)[0]], [saved, savedHint], key);
    }
  });

  it('an unknown form does nothing; a button without its label span gets the label as its text', async () => {
    const p = await profilePage();
    const before = p.doc.getElementById('screen-profile').innerHTML;
    p.App.setSaveState('phone', 'dirty');
    assert.equal(p.doc.getElementById('screen-profile').innerHTML, before);
    p.$('profile-email-btn').innerHTML = 'старый текст';
    p.App.setSaveState('email', 'saving');
    assert.equal(p.$('profile-email-btn').textContent, 'Сохраняю…');
  });

  it('typing away from the opening value makes a form dirty, typing back makes it idle again', async () => {
    const p = await opened();
    assert.equal(p.$('profile-new-login').value, 'ivan');
    p.type('profile-new-login', 'ivan2');
    assert.deepEqual(p.button('login'), { state: 'is-dirty', disabled: false, label: 'Сохранить имя' });
    p.type('profile-new-login', 'ivan');
    assert.deepEqual(p.button('login'), { state: 'is-idle', disabled: true, label: 'Сохранить имя' });
    assert.deepEqual(p.hint('login'), ['', '']);
    for (const id of ['profile-new-pass', 'profile-confirm-pass']) {
      p.type(id, 'x');
      assert.equal(p.button('pass').state, 'is-dirty', id);
      p.type(id, '');
      assert.equal(p.button('pass').state, 'is-idle', id);
    }
    assert.deepEqual(p.button('email'), { state: 'is-idle', disabled: true, label: 'Сохранить email' }, 'forms are independent');
  });
});

describe('checks before a request', () => {
  it('a refused value shows its message, leaves the form dirty and sends nothing', async () => {
    const cases = [
      ['login', { 'profile-new-login': '' }, 'Имя должно быть не короче 2 символов'],
      ['login', { 'profile-new-login': '  я  ' }, 'Имя должно быть не короче 2 символов'],
      // One character outside the basic plane is still one character.
      ['login', { 'profile-new-login': '😀' }, 'Имя должно быть не короче 2 символов'],
      ['email', { 'profile-new-email': '' }, 'Введите корректный email'],
      ['email', { 'profile-new-email': 'ivan.example.org' }, 'Введите корректный email'],
      ['pass', { 'profile-new-pass': '12345', 'profile-confirm-pass': '12345' }, 'Пароль — минимум 6 символов'],
      ['pass', { 'profile-new-pass': 'secret1', 'profile-confirm-pass': 'secret2' }, 'Пароли не совпадают'],
      // Not trimmed: a blank at the end makes the two differ.
      ['pass', { 'profile-new-pass': 'secret1 ', 'profile-confirm-pass': 'secret1' }, 'Пароли не совпадают']
    ];
    const update = { login: 'updateLogin', email: 'updateEmail', pass: 'updatePassword' };
    for (const [key, values, message] of cases) {
      const p = await opened();
      for (const [id, v] of Object.entries(values)) p.type(id, v);
      await p.App[update[key]]();
      await settle();
      const label = p.button(key).label;
      assert.deepEqual([p.error(key), p.button(key)], [message, { state: 'is-dirty', disabled: false, label }], message);
      assert.equal(p.svc.calls.length, 0, `${key} ${JSON.stringify(values)} sends nothing`);
      p.type(Object.keys(values)[0], 'again');
      assert.equal(p.error(key), null, 'the next input hides the message');
    }
  });
});

describe('saving', () => {
  it('the name is sent trimmed, alone; the button is disabled through the request and shows the outcome', async () => {
    const p = await opened();
    p.Store.set('user', Object.assign({}, USER, { client_id: 7 }));
    p.ApiCache.write('me', USER);
    p.type('profile-new-login', '  Иван Петров ');
    const done = p.App.updateLogin();
    await settle();
    assert.deepEqual(p.svc.calls, [{ method: 'PATCH', path: '/api/client/profile', body: { login: 'Иван Петров' } }]);
    assert.deepEqual(p.button('login'), { state: 'is-saving', disabled: true, label: 'Сохраняю…' });
    // Typing while the request runs neither enables the button nor sends again.
    p.type('profile-new-login', 'ещё');
    await p.App.updateLogin();
    assert.deepEqual(p.button('login'), { state: 'is-saving', disabled: true, label: 'Сохраняю…' });
    assert.equal(p.svc.calls.length, 1);
    await p.svc.answer(200, { ok: true });
    await done;
    assert.deepEqual(p.button('login'), { state: 'is-saved', disabled: true, label: 'Имя сохранено' });
    assert.deepEqual(p.hint('login'), ['Новое имя сохранено', 'saved']);
    assert.deepEqual(p.stored('user'), Object.assign({}, USER, { client_id: 7, login: 'Иван Петров' }));
    assert.equal(p.ApiCache.read('me'), null, 'the cached account is dropped');
    assert.equal(p.$('profile-login-display').textContent, 'Иван Петров');
    assert.equal(p.$('profile-new-login').value, 'Иван Петров');
    assert.deepEqual(p.toasts(), [['Имя обновлено', 'tv-toast tv-toast-success']]);
    p.type('profile-new-login', 'Иван Петров!');
    assert.equal(p.button('login').state, 'is-dirty', 'saved lasts until the next input');
    p.type('profile-new-login', 'Иван Петров');
    assert.equal(p.button('login').state, 'is-idle', 'the saved value is the new baseline');
  });

  it('the address is sent alone and written into the address line without changing its visibility', async () => {
    const p = await opened({ user: { login: 'a@example.org', email: 'a@example.org' } });
    assert.equal(p.$('profile-email-display').classList.contains('hidden'), true);
    p.type('profile-new-email', ' b@example.org ');
    const done = p.App.updateEmail();
    await settle();
    assert.deepEqual(p.svc.calls.map((c) => c.body), [{ email: 'b@example.org' }]);
    await p.svc.answer(200, {});
    await done;
    assert.deepEqual(p.button('email'), { state: 'is-saved', disabled: true, label: 'Email сохранён' });
    assert.equal(p.$('profile-email-display').textContent, 'b@example.org');
    assert.equal(p.$('profile-email-display').classList.contains('hidden'), true);
    assert.equal(p.stored('user').email, 'b@example.org');
    assert.deepEqual(p.toasts(), [['Email обновлён', 'tv-toast tv-toast-success']]);
  });

  it('a new password is sent as typed; afterwards both fields are empty and hidden again', async () => {
    const p = await opened();
    p.type('profile-new-pass', ' pa ss ');
    p.type('profile-confirm-pass', ' pa ss ');
    p.App.togglePassword('profile-new-pass');
    const done = p.App.updatePassword();
    await settle();
    assert.deepEqual(p.svc.calls.map((c) => c.body), [{ pass: ' pa ss ' }]);
    await p.svc.answer(200, {});
    await done;
    assert.deepEqual([p.$('profile-new-pass').value, p.$('profile-confirm-pass').value], ['', '']);
    assert.equal(p.$('profile-new-pass').type, 'password');
    assert.deepEqual(p.button('pass'), { state: 'is-saved', disabled: true, label: 'Пароль изменён' });
    assert.deepEqual(p.hint('pass'), ['Новый пароль сохранён', 'saved']);
    assert.deepEqual(p.stored('user'), USER, 'the account record is not touched');
    p.type('profile-confirm-pass', 'x');
    assert.equal(p.button('pass').state, 'is-dirty');
  });

  it('a refused or failed request shows its text, keeps the values and leaves the form dirty', async () => {
    const cases = [
      ['login', 'Новое', [409, { error: 'conflict' }], 'Это имя уже используется'],
      ['email', 'new@example.org', [409, { error: 'conflict' }], 'Этот email уже используется'],
      ['pass', 'secret77', [409, { error: 'taken' }], 'taken'],
      ['login', 'Новое', [400, { error: 'Имя занято ботом' }], 'Имя занято ботом'],
      ['email', 'new@example.org', [500, {}], 'Ошибка обновления'],
      ['pass', 'secret77', [500, { message: 'x' }], 'Ошибка обновления пароля'],
      ['login', 'Новое', null, 'network_error']
    ];
    const inputs = { login: ['profile-new-login'], email: ['profile-new-email'], pass: ['profile-new-pass', 'profile-confirm-pass'] };
    const update = { login: 'updateLogin', email: 'updateEmail', pass: 'updatePassword' };
    for (const [key, value, answer, message] of cases) {
      const p = await opened();
      for (const id of inputs[key]) p.type(id, value);
      const done = p.App[update[key]]();
      await settle();
      if (answer) await p.svc.answer(...answer); else await p.svc.fail();
      await done;
      const label = { login: 'Сохранить имя', email: 'Сохранить email', pass: 'Сменить пароль' }[key];
      assert.deepEqual([p.error(key), p.button(key)], [message, { state: 'is-dirty', disabled: false, label }], message);
      assert.deepEqual(inputs[key].map((id) => p.$(id).value), inputs[key].map(() => value), message);
      assert.deepEqual(p.stored('user'), USER, message);
      assert.deepEqual(p.toasts(), [], message);
    }
  });

  it('a save that ends after a sign-out does not recreate the account record', async () => {
    const p = await opened();
    p.type('profile-new-login', 'Другой');
    const done = p.App.updateLogin();
    await settle();
    p.Store.del('auth_token');
    p.Store.del('user');
    await p.svc.answer(200, {});
    await done;
    assert.equal(p.stored('user'), null);
  });
});

describe('opening the profile', () => {
  const view = (p) => ({
    title: p.$('profile-screen-title').textContent,
    name: p.$('profile-login-display').textContent,
    address: p.$('profile-email-display').classList.contains('hidden') ? null : p.$('profile-email-display').textContent,
    forms: !p.$('profile-account-section').classList.contains('hidden'),
    banner: p.$('profile-key-session-banner').classList.contains('hidden') ? null : p.$('profile-invite-code').textContent,
    logout: p.$('profile-logout-label').textContent
  });
  const account = (name, address) => ({ title: 'Личный кабинет', name, address, forms: true, banner: null, logout: 'Выйти из аккаунта' });
  const keyed = (name, code) => ({ title: 'Ключ-доступ', name, address: null, forms: false, banner: code, logout: 'Выйти из ключ-сессии' });

  it('draws the account answer: name, a separate address, or the key session view', async () => {
    const cases = [
      [USER, account('ivan', 'ivan@example.org')],
      [{ login: 'a@example.org', email: 'a@example.org' }, account('a@example.org', null)],
      [{ login: '', email: 'b@example.org' }, account('b@example.org', 'b@example.org')],
      [{ login: 'solo', email: '' }, account('solo', null)],
      [{}, account('—', null)],
      [{ is_key_session: true, inviter: { login: 'boss', email: 'boss@x.org' }, invite_code: 'AB12-CD34' }, keyed('Вас пригласил boss', 'AB12-CD34')],
      [{ is_key_session: true, inviter: { email: 'boss@x.org' } }, keyed('Вас пригласил boss@x.org', '—')],
      [{ is_key_session: true, inviter: {} }, keyed('Вас пригласил неизвестно', '—')],
      [{ is_key_session: true, inviter: null, login: 'guest', email: 'g@x.org' }, keyed('Вас пригласил неизвестно', '—')]
    ];
    for (const [me, expected] of cases) {
      const p = await opened({ user: null }, me);
      assert.equal(p.doc.querySelector('.screen.active').id, 'screen-profile');
      assert.deepEqual(view(p), expected, JSON.stringify(me));
      assert.deepEqual(p.stored('user'), me);
      assert.equal(p.Store.get('is_key_session'), me.is_key_session === true);
      assert.equal(p.$('profile-new-login').value, me.is_key_session ? p.$('profile-new-login').value : (me.login || ''));
    }
  });

  it('a failed account request leaves the stored record on screen; the stored key flag still counts', async () => {
    const p = await opened({ user: { login: 'stored', email: 's@x.org' } }, new Error('offline'));
    assert.deepEqual(view(p), account('stored', 's@x.org'));
    assert.equal(p.$('profile-new-email').value, 's@x.org');
    const k = await opened({ user: { login: 'stored' }, keySession: true }, new Error('offline'));
    assert.deepEqual(view(k), keyed('Вас пригласил неизвестно', '—'));
  });

  it('shows the stored record at once and keeps what the user types while the answer is on its way', async () => {
    const p = await profilePage({ user: { login: 'old', email: 'old@x.org' } });
    const done = p.App.openProfile();
    assert.deepEqual(view(p), account('old', 'old@x.org'));
    p.type('profile-new-email', 'typed@x.org');
    await settle();
    await p.svc.answer(200, { login: 'fresh', email: 'fresh@x.org' });
    await done;
    assert.deepEqual(view(p), account('fresh', 'fresh@x.org'));
    assert.equal(p.$('profile-new-login').value, 'fresh', 'an untouched form follows the answer');
    assert.equal(p.$('profile-new-email').value, 'typed@x.org', 'a form being edited keeps the typed text');
    assert.equal(p.button('email').state, 'is-dirty');
  });

  it('an answer that arrives after a sign-out is not stored', async () => {
    const p = await profilePage({ user: null });
    const done = p.App.openProfile();
    await settle();
    p.Store.del('auth_token');
    await p.svc.answer(200, { login: 'late', is_key_session: true });
    await done;
    assert.equal(p.stored('user'), null);
    assert.equal(p.Store.get('is_key_session'), null);
  });

  it('opening resets every form: stored values, empty passwords hidden, no errors, all idle', async () => {
    const p = await opened();
    p.type('profile-new-login', 'x');
    await p.App.updateLogin();
    p.type('profile-new-pass', 'abc');
    p.App.togglePassword('profile-confirm-pass');
    const again = p.App.openProfile();
    await settle();
    assert.deepEqual([p.$('profile-new-login').value, p.$('profile-new-pass').value], ['ivan', '']);
    assert.equal(p.error('login'), null);
    assert.equal(p.$('profile-confirm-pass').type, 'password');
    for (const key of ['login', 'email', 'pass']) assert.equal(p.button(key).state, 'is-idle', key);
    await p.svc.answer(200, USER);
    await again;
  });
});

describe('eye buttons', () => {
  it('flip one field between hidden and shown; hidePasswords covers both', async () => {
    const p = await profilePage();
    const eye = (id) => {
      const e = p.$(id + '-eye');
      return [p.$(id).type, e.classList.contains('on'), e.getAttribute('title'), e.getAttribute('aria-label')];
    };
    const hidden = ['password', false, 'Показать пароль', 'Показать пароль'];
    const shown = ['text', true, 'Скрыть пароль', 'Скрыть пароль'];
    assert.deepEqual(eye('profile-new-pass'), hidden);
    p.press('profile-new-pass-eye');
    assert.deepEqual([eye('profile-new-pass'), eye('profile-confirm-pass')], [shown, hidden]);
    p.App.togglePassword('profile-confirm-pass');
    p.App.togglePassword('profile-new-pass');
    assert.deepEqual([eye('profile-new-pass'), eye('profile-confirm-pass')], [hidden, shown]);
    p.App.togglePassword('no-such-input');
    p.App.hidePasswords();
    assert.deepEqual([eye('profile-new-pass'), eye('profile-confirm-pass')], [hidden, hidden]);
  });
});
