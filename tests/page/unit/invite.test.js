'use strict';
// The invite and referral texts built from service records, on the page's own
// scripts in jsdom (the browser test drives the screens against the mock service).
const { describe, it } = require('node:test');
const assert = require('node:assert/strict');
const { loadPage } = require('../support/module_page');

function page() {
  const p = loadPage({ markup: true, upTo: 'invite.js' });
  return Object.assign(p, p.globals(['ScreenModule', 'BuildSettings']));
}

describe('invite key activation text', () => {
  const { ScreenModule } = page();
  const cases = [
    [{ status: 'active', max_activations: 3, activations_used: 1 }, 'активаций: 1/3'],
    [{ status: 'active', max_activations: 3 }, 'активаций: 0/3'],
    [{ status: 'revoked', max_activations: 5, activations_used: 5 }, 'активаций: 5/5'],
    [{ status: 'active', max_activations: 1, activations_used: 1, device_name: 'ноутбук' }, '📱 ноутбук'],
    [{ status: 'active', max_activations: 0, activations_used: 1 }, '📱 активирован'],
    [{ status: 'revoked', activations_used: 1, device_name: '' }, '📱 активирован'],
    [{ status: 'active', max_activations: 1, activations_used: 0 }, 'не активирован'],
    [{ status: 'active' }, 'не активирован'],
    [{ status: 'revoked', max_activations: 1 }, '—'],
    [{ status: 'paused' }, '—'],
    [null, '—']
  ];
  for (const [key, text] of cases) {
    it(`${JSON.stringify(key)} → ${text}`, () => assert.equal(ScreenModule._inviteActivationText(key), text));
  }
});

describe('referral share message', () => {
  it('names the code and the second web site in the fixed wording', () => {
    const { ScreenModule, BuildSettings } = page();
    assert.ok(BuildSettings.LEGAL_SITE_ORIGIN);
    assert.equal(ScreenModule._referShareText('AB12'),
      'Привет! 👋 Я пользуюсь VPN Tenvar — у меня всё стабильно работает, делюсь с тобой своим промокодом, ' +
      'чтобы ты тоже попробовал.\n\nТвой промокод: AB12\nСкачать: ' + BuildSettings.LEGAL_SITE_ORIGIN +
      '\n\nАктивируй код в приложении сразу после регистрации — и пользуйся 🙂');
  });
});

describe('key list drawing', () => {
  it('a list that is not an array reads as no keys; a delete passes the id as a number', () => {
    const p = page();
    const doc = p.window.document;
    const revoked = [];
    p.ScreenModule.revokeInviteKey = (id) => revoked.push(id);
    for (const answer of [{}, null, 'x']) {
      p.ScreenModule._renderInviteKeysData(answer);
      assert.equal(doc.getElementById('invite-keys-list').textContent, 'Нет ключей. Создайте первый!');
    }
    p.ScreenModule._renderInviteKeysData([{ id: '12', code: 'a', status: 'active' }]);
    doc.querySelector('.invite-key-delete').click();
    assert.deepEqual(revoked, [12]);
  });
});
