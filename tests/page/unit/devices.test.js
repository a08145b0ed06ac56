'use strict';
// The devices screen's texts on the real markup and module in jsdom: the OS
// signs, the row texts and the over-limit warning rule.
const { describe, it } = require('node:test');
const assert = require('node:assert/strict');
const { loadPage } = require('../support/module_page');

// Noon UTC: the same calendar day in every time zone the tests may run in.
const NOON = Date.UTC(2026, 2, 5, 12) / 1000;

function page(storage = {}) {
  const { window } = loadPage({ markup: true, storage });
  return window;
}

describe('devices: pure texts', () => {
  const window = page();
  const S = window.ScreenModule;

  it('OS signs: the screen knows "web", the sheet does not', () => {
    const cases = [
      ['ios', '📱', '📱'], ['android', '📱', '📱'], ['windows', '🖥️', '🖥️'], ['macos', '💻', '💻'],
      ['linux', '🖥️', '🖥️'], ['web', '🖥️', '📱'], ['toaster', '📱', '📱'], [undefined, '📱', '📱'],
      ['constructor', '📱', '📱'], ['Windows', '📱', '📱']
    ];
    for (const [os, onScreen, inSheet] of cases) {
      assert.equal(S._deviceOsSign(os, true), onScreen, `screen ${os}`);
      assert.equal(S._deviceOsSign(os, false), inSheet, `sheet ${os}`);
    }
  });

  it('row texts on the screen and in the sheet', () => {
    const cur = 'uuid-cur';
    const cases = [
      [{ device_uuid: cur, name: 'мой', os: 'linux', last_seen: NOON }, true,
        'Текущее устройство', '🖥️ мой · сейчас', '🖥️ linux', 'Текущее'],
      [{ device_uuid: 'x', name: 'ноутбук', os: 'macos', last_seen: NOON }, false,
        'ноутбук', '💻 ноутбук · был: 05.03.2026', '💻 macos', 'Удалить'],
      [{ device_uuid: 'x', os: 'web' }, false, 'Устройство', '🖥️ web · был: —', '📱 web', 'Удалить'],
      [{ device_uuid: 'x', name: '', last_seen: 0 }, false, 'Устройство', '📱 — · был: —', '📱 —', 'Удалить'],
      // A record without an id is never taken for this device.
      [{ name: 'без id' }, false, 'без id', '📱 без id · был: —', '📱 —', 'Удалить']
    ];
    for (const [device, current, name, info, sheetInfo, button] of cases) {
      assert.deepEqual({ ...S._deviceRowTexts(device, cur, false) }, { current, name, info, button }, info);
      assert.equal(S._deviceRowTexts(device, cur, true).info, sheetInfo);
      assert.equal(S._deviceRowTexts(device, null, false).current, false, 'no current id, no current row');
    }
  });

  it('the warning shows only above the plan limit; 1 without a stored plan', () => {
    const family = { tariff: { name: 'Семейный', max_devices: 2 } };
    const cases = [
      [3, family, 'Превышен лимит (2) устройств для тарифа «Семейный». Удалите лишние.'],
      [2, family, ''],
      [2, null, 'Превышен лимит (1) устройств для тарифа «». Удалите лишние.'],
      [1, null, ''],
      [2, { tariff: 'Базовый' }, 'Превышен лимит (1) устройств для тарифа «». Удалите лишние.'],
      [2, { tariff: { name: 'Ноль', max_devices: 0 } }, 'Превышен лимит (1) устройств для тарифа «Ноль». Удалите лишние.'],
      [0, null, '']
    ];
    for (const [count, user, text] of cases) {
      assert.equal(S._deviceLimitWarning(count, user), text, `${count} ${JSON.stringify(user)}`);
    }
  });
});

describe('devices: rows and the list on the real markup', () => {
  it('a row: accent name and a disabled "Текущее" for this device, "Удалить" for another', () => {
    const window = page({ 'tv:device_uuid': '"uuid-cur"' });
    const S = window.ScreenModule;
    const mine = S._buildDeviceItem({ id: 1, device_uuid: 'uuid-cur', name: 'мой', os: 'linux' }, 'uuid-cur');
    const other = S._buildDeviceItem({ id: 2, device_uuid: 'x', name: '<b>x</b>', os: 'ios' }, 'uuid-cur');
    const look = (row) => {
      const btn = row.querySelector('[data-slot="btn"]');
      return [row.className, row.querySelector('.device-name').className, btn.className, btn.textContent, btn.disabled];
    };
    assert.deepEqual(look(mine), ['device-item', 'device-name current', 'btn btn-secondary', 'Текущее', true]);
    assert.deepEqual(look(other), ['device-item', 'device-name', 'btn btn-danger', 'Удалить', false]);
    assert.equal(other.querySelector('.device-name').textContent, '<b>x</b>');
    assert.equal(other.querySelector('b'), null, 'service text is never markup');
  });

  it('the list: one group in answer order, the empty message, the warning as a flex row', () => {
    const user = JSON.stringify({ tariff: { name: 'Семейный', max_devices: 2 } });
    const window = page({ 'tv:user': user });
    const S = window.ScreenModule;
    const list = window.document.getElementById('devices-list');
    const banner = window.document.getElementById('devices-error');
    const three = [1, 2, 3].map((id) => ({ id, device_uuid: 'u' + id, name: 'd' + id, os: 'windows' }));
    S._renderDevicesData(three);
    assert.deepEqual(Array.from(list.querySelectorAll('.settings-group > .device-item .device-name'), (e) => e.textContent),
      ['d1', 'd2', 'd3']);
    assert.equal(banner.style.display, 'flex');
    assert.equal(banner.querySelector('.error-text').textContent,
      'Превышен лимит (2) устройств для тарифа «Семейный». Удалите лишние.');
    S._renderDevicesData([]);
    assert.equal(banner.style.display, 'none');
    assert.equal(list.children.length, 1);
    assert.equal(list.firstElementChild.className, 'tv-screen-msg');
    assert.equal(list.textContent.trim(), 'Нет подключённых устройств');
  });
});

describe('devices: loads that overlap', () => {
  // Two loads with their answers held; the later load's answer comes first.
  async function overlapping(lateOutcome) {
    const window = page();
    const held = [];
    window.Auth.isLoggedIn = () => true;
    window.API.getCached = () => null;
    window.API.getDevices = () => new Promise((resolve, reject) => held.push({ resolve, reject }));
    const S = window.ScreenModule;
    const first = S.loadDevices();
    const second = S.loadDevices();
    await new Promise((r) => setImmediate(r));
    assert.equal(held.length, 2, 'both loads asked');
    held[1].resolve([{ id: 2, device_uuid: 'new', name: 'новый', os: 'linux' }]);
    await second;
    lateOutcome(held[0]);
    await first;
    return window.document.getElementById('devices-list');
  }

  it('an older answer arriving late draws nothing, whether it is a list or a failure', async () => {
    const cases = [
      ['list', (h) => h.resolve([{ id: 1, device_uuid: 'old', name: 'старый', os: 'ios' }])],
      ['failure', (h) => h.reject(new Error('timeout'))]
    ];
    for (const [name, lateOutcome] of cases) {
      const list = await overlapping(lateOutcome);
      assert.deepEqual(Array.from(list.querySelectorAll('.device-item .device-name'), (e) => e.textContent), ['новый'], name);
      assert.equal(list.querySelector('.tv-screen-msg'), null, name);
    }
  });
});
