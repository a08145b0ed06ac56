'use strict';
// The account entry's texts and its log filter, from the page's own scripts.
const { describe, it, before } = require('node:test');
const assert = require('node:assert/strict');
const { loadPage } = require('../support/module_page');

let A;

describe('account entry texts', () => {
  before(() => {
    const { globals } = loadPage({ markup: true, upTo: 'auth.js' });
    A = globals(['AuthModule']).AuthModule;
  });

  it('activation and reset letters name the address as typed', () => {
    assert.equal(A._registerSentText('a@b.ru'), 'Ссылка для активации отправлена на a@b.ru. Проверьте почту.');
    assert.equal(A._resetSentText('a@b.ru'),
      'Если такой email зарегистрирован, на a@b.ru отправлено письмо со ссылкой. Ссылка действует 10 минут.');
  });

  it('sign-in refusals by status; the reset offer only for 401 and 404', () => {
    const cases = [
      [{ status: 401, error: 'x' }, 'Неверный логин или пароль', true],
      [{ status: 403, error: 'banned' }, 'Аккаунт заблокирован', false],
      [{ status: 404 }, 'Аккаунт не найден', true],
      [{ status: 0, error: 'timeout' }, 'Нет соединения с сервером', false],
      [{ status: 500, error: 'Сбой' }, 'Сбой', false],
      [{ status: 502 }, 'Ошибка 502', false],
      [{}, 'Ошибка ', false],
      [undefined, 'Ошибка ', false]
    ];
    for (const [failure, text, forgot] of cases) {
      assert.deepEqual({ ...A._signInFailureText(failure) }, { text, forgot }, JSON.stringify(failure));
    }
  });

  it('registration, reset and invite-key refusals by status', () => {
    const cases = [
      ['_registerFailureText', { status: 409, error: 'x' }, 'Этот email уже зарегистрирован'],
      ['_registerFailureText', { status: 503 }, 'Не удалось отправить письмо, попробуйте позже'],
      ['_registerFailureText', { status: 0, error: 'network_error' }, 'network_error'],
      ['_registerFailureText', { status: 500 }, 'Ошибка регистрации'],
      ['_resetFailureText', { status: 400, error: 'x' }, 'Введите корректный email'],
      ['_resetFailureText', { status: 503 }, 'Не удалось отправить письмо, попробуйте позже'],
      ['_resetFailureText', { status: 0, error: 'timeout' }, 'Нет соединения с сервером'],
      ['_resetFailureText', { status: 429, error: 'Слишком часто' }, 'Слишком часто'],
      ['_resetFailureText', { status: 500 }, 'Ошибка 500'],
      ['_inviteFailureText', { status: 400, error: 'Плохой ключ' }, 'Плохой ключ'],
      ['_inviteFailureText', { status: 400 }, 'Неверный формат ключа'],
      ['_inviteFailureText', { status: 403, error: 'Истёк' }, 'Истёк'],
      ['_inviteFailureText', { status: 403 }, 'Ключ недействителен или уже использован'],
      ['_inviteFailureText', { status: 0, error: 'network_error' }, 'Нет соединения с сервером'],
      ['_inviteFailureText', { status: 500 }, 'Ошибка 500']
    ];
    for (const [fn, failure, text] of cases) assert.equal(A[fn](failure), text, `${fn} ${JSON.stringify(failure)}`);
  });

  it('the log copy leaves secrets out at every depth and leaves the original alone', () => {
    const failure = {
      status: 422, error: 'device_limit', token: 't-1', max_devices: 2,
      devices: [{ id: 1, name: 'pc', auth_token: 't-2' }],
      nested: { pass: 'p', card_number: '4111', key_data: 'k@h:1', code: 'AAAA-BBBB', note: 'ok' }
    };
    const before = JSON.stringify(failure);
    const safe = A._logSafe(failure);
    assert.deepEqual(JSON.parse(JSON.stringify(safe)), {
      status: 422, error: 'device_limit', max_devices: 2, devices: [{ id: 1, name: 'pc' }], nested: { note: 'ok' }
    });
    assert.equal(JSON.stringify(failure), before);
    const cyclic = { a: {} };
    cyclic.a.self = cyclic;
    assert.doesNotThrow(() => JSON.stringify(A._logSafe(cyclic)));
    assert.equal(A._logSafe(null), null);
    assert.equal(A._logSafe('text'), 'text');
  });
});
