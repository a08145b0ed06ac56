'use strict';
// The devices screen and the device-limit sheet in Chromium, on the bundled
// page against the mock service: cached list first then the fresh one, the
// delete road, the over-limit warning, the limit sheet and what it keeps.
const { describe, it, before, after, beforeEach } = require('node:test');
const assert = require('node:assert/strict');
const { startBrowser } = require('../support/browser_page');
const { installFakeBridge } = require('../support/fake_bridge');

let env;
const CURRENT = 'u-cur';
const NOON = Date.UTC(2026, 2, 5, 12) / 1000;
const NO_SESSION = 'Нет активной сессии. Войдите с другого устройства и удалите это.';
const FAMILY = { login: 'ivan', tariff: { name: 'Семейный', max_devices: 2 } };
const MINE = { id: 1, device_uuid: CURRENT, name: 'этот', os: 'linux', last_seen: NOON };
const HOSTILE = '<img src=x onerror="window.__xss=1">';
const OTHERS = [
  { id: 5, device_uuid: 'u-5', name: HOSTILE, os: 'web' },
  { id: 6, device_uuid: 'u-6', name: 'планшет', os: 'android', last_seen: NOON }
];

function initScript(storage) {
  const entries = JSON.stringify(Object.entries(storage));
  return `(${installFakeBridge})();
    window.__bridgeAnswers.get_device_uuid = { uuid: ${JSON.stringify(CURRENT)} };
    for (const [k, v] of ${entries}) localStorage.setItem(k, v);`;
}

// signedIn stores a session; cached puts a devices answer into the response cache.
async function openPage({ signedIn = true, cached = null, user = FAMILY } = {}) {
  const storage = { 'tv:device_uuid': JSON.stringify(CURRENT) };
  if (signedIn) storage['tv:auth_token'] = '"tok"';
  if (cached) storage['tv:apicache:devices'] = JSON.stringify({ data: cached, exp: Date.now() + 864e5 });
  // The start-up stores the account answer as `user`: it carries the plan under test.
  if (signedIn) env.mock.fault('GET /api/client/me', 'status', { status: 200, body: Object.assign({ client_id: 7 }, user) });
  const { page, context } = await env.open({ clock: true, init: { script: initScript(storage) } });
  await page.setViewportSize({ width: 400, height: 700 });
  await page.waitForFunction(() => typeof App !== 'undefined' && NativeState.UUID !== null &&
    !document.documentElement.classList.contains('tv-loading'));
  // Until the account answer arrives there is no stored user at all.
  if (signedIn) await page.waitForFunction((u) => JSON.stringify((Store.get('user') || {}).tariff) === u, JSON.stringify(user.tariff));
  return { page, context };
}

const names = (page, root = '#devices-list') => page.$$eval(`${root} .device-name`, (els) => els.map((e) => e.textContent));
const toasts = (page) => page.$$eval('.tv-toast', (els) => els.map((e) => [e.className.split(' ')[1], e.textContent]));
const answerDevices = (list) => env.mock.fault('GET /api/client/devices', 'status', { status: 200, body: list });

describe('devices screen and device-limit sheet in the browser', () => {
  before(async () => { env = await startBrowser(); });
  after(async () => { if (env) await env.stop(); });
  beforeEach(() => env.mock.reset());

  it('draws the cached list at once, then the fresh answer; a fetch failure keeps it or says so', async () => {
    const stale = [MINE, OTHERS[1]];
    answerDevices([MINE]);
    let { page, context } = await openPage({ cached: stale });
    // Drawn in the same task as the navigation: before any answer can arrive.
    assert.deepEqual(await page.evaluate(() => {
      navigateTo('screen-devices');
      return Array.from(document.querySelectorAll('#devices-list .device-name'), (e) => e.textContent);
    }), ['Текущее устройство', 'планшет']);
    await page.waitForFunction(() => document.querySelectorAll('#devices-list .device-item').length === 1);
    // A later fresh answer (the start-up's prefetch) redraws the open screen through the cache event.
    answerDevices([MINE, ...OTHERS]);
    await page.evaluate(() => API.getDevices());
    assert.deepEqual(await names(page), ['Текущее устройство', HOSTILE, 'планшет']);
    await context.close();

    // No cache: the skeleton first; a failure then keeps nothing and says so.
    env.mock.fault('GET /api/client/devices', 'status', { status: 500, body: { error: 'boom' } });
    ({ page, context } = await openPage());
    assert.equal(await page.evaluate(() => {
      navigateTo('screen-devices');
      return document.querySelectorAll('#devices-list > .skeleton-card').length;
    }), 2);
    await page.waitForSelector('#devices-list .tv-screen-msg.error');
    assert.equal(await page.textContent('#devices-list'), 'Не удалось загрузить устройства');
    assert.equal(await page.isVisible('#devices-error'), false);
    await context.close();

    // A cache and a failure: the cached list stays.
    env.mock.fault('GET /api/client/devices', 'status', { status: 500, body: { error: 'boom' }, sticky: true });
    ({ page, context } = await openPage({ cached: stale }));
    await page.evaluate(() => { navigateTo('screen-devices'); return App.loadDevices(); });
    assert.deepEqual(await names(page), ['Текущее устройство', 'планшет']);
    await context.close();
  });

  it('a guest sees only the sign-in message', async () => {
    const { page, context } = await openPage({ signedIn: false });
    await page.evaluate(() => navigateTo('screen-devices'));
    assert.equal((await page.textContent('#devices-list')).trim(), 'Войдите в аккаунт чтобы видеть устройства');
    assert.equal(await page.isVisible('#devices-error'), false);
    assert.equal(env.mock.calls('GET /api/client/devices').length, 0);
    await context.close();
  });

  it('rows: this device cannot be deleted, service text shows literally, the warning sits above the list', async () => {
    answerDevices([MINE, ...OTHERS]);
    const { page, context } = await openPage();
    await page.evaluate(() => navigateTo('screen-devices'));
    await page.waitForFunction(() => document.querySelectorAll('#devices-list .device-item').length === 3);
    const rows = await page.$$eval('#devices-list .device-item', (els) => els.map((row) => {
      const btn = row.querySelector('button');
      return [row.querySelector('.device-name').textContent, row.querySelector('.device-info').textContent,
        btn.textContent, btn.disabled];
    }));
    assert.deepEqual(rows, [
      ['Текущее устройство', '🖥️ этот · сейчас', 'Текущее', true],
      [HOSTILE, `🖥️ ${HOSTILE} · был: —`, 'Удалить', false],
      ['планшет', '📱 планшет · был: 05.03.2026', 'Удалить', false]
    ]);
    assert.deepEqual(await page.evaluate(() => ({ imgs: document.querySelectorAll('#devices-list img').length, xss: typeof window.__xss })),
      { imgs: 0, xss: 'undefined' });
    const look = await page.evaluate(() => {
      const banner = document.getElementById('devices-error');
      const list = document.getElementById('devices-list');
      const name = document.querySelector('#devices-list .device-name.current');
      const probe = document.createElement('i');
      probe.style.color = 'var(--accent-text)';
      document.body.appendChild(probe);
      const accent = getComputedStyle(probe).color;
      probe.remove();
      return {
        display: getComputedStyle(banner).display,
        text: banner.querySelector('.error-text').textContent,
        above: banner.getBoundingClientRect().bottom <= list.getBoundingClientRect().top,
        accentName: getComputedStyle(name).color === accent
      };
    });
    assert.deepEqual(look, {
      display: 'flex', text: 'Превышен лимит (2) устройств для тарифа «Семейный». Удалите лишние.',
      above: true, accentName: true
    });
    await context.close();
  });

  it('delete: asks first, cancelling sends nothing; success reloads; failure shows the service text', async () => {
    answerDevices([MINE, ...OTHERS]);
    const { page, context } = await openPage();
    await page.evaluate(() => {
      window.__confirms = [];
      window.__answer = false;
      window.confirm = (m) => { window.__confirms.push(m); return window.__answer; };
      navigateTo('screen-devices');
    });
    await page.waitForFunction(() => document.querySelectorAll('#devices-list .device-item').length === 3);
    const deleteOf = (i) => page.locator('#devices-list .device-item').nth(i).locator('button');

    await deleteOf(2).click();
    assert.deepEqual(await page.evaluate(() => window.__confirms), ['Удалить устройство? Его VPN-ключ будет отозван.']);
    assert.equal(await deleteOf(2).isEnabled(), true);

    // Failures: the service's error as text, else the fallback; the list stays.
    await page.evaluate(() => { window.__answer = true; });
    for (const [body, text] of [[{ error: '<b>Сбой</b>' }, '<b>Сбой</b>'], [{}, 'Ошибка удаления']]) {
      env.mock.fault('DELETE /api/client/devices', 'status', { status: 500, body });
      await deleteOf(2).click();
      await page.waitForFunction((t) => Array.from(document.querySelectorAll('.tv-toast')).some((e) => e.textContent === t), text);
      assert.equal(await deleteOf(2).isEnabled(), true, 'usable again after a failure');
    }
    assert.equal(await page.$$eval('.tv-toast b', (els) => els.length), 0);
    assert.equal((await names(page)).length, 3);

    answerDevices([MINE, OTHERS[0]]);
    await deleteOf(2).click();
    await page.waitForFunction(() => document.querySelectorAll('#devices-list .device-item').length === 2);
    assert.deepEqual(env.mock.calls('DELETE /api/client/devices').map((c) => c.body), [{ id: 6 }, { id: 6 }, { id: 6 }],
      'the cancelled press sent nothing');
    assert.deepEqual((await toasts(page)).filter(([type]) => type === 'tv-toast-success'),
      [['tv-toast-success', 'Устройство удалено']]);
    await context.close();
  });

  it('the limit sheet for a guest: rows before "Отмена", every delete refused without a request', async () => {
    const { page, context } = await openPage({ signedIn: false });
    const fill = (list) => page.evaluate((l) => App._showDeviceLimitFlow(l, 2, 'ivan', 'pw'), list);
    await fill([MINE, ...OTHERS, { id: 9, device_uuid: 'u-9', name: 'старый' }]);
    await fill([MINE, ...OTHERS]);
    const sheet = await page.evaluate(() => {
      const modal = document.getElementById('device-limit-modal');
      return {
        active: modal.classList.contains('active'),
        banner: modal.querySelector('.error-text').textContent,
        order: Array.from(modal.querySelector('.modal').children, (e) => e.className.split(' ')[0]),
        rows: Array.from(modal.querySelectorAll('.device-item'), (row) => [row.querySelector('.device-name').textContent,
          row.querySelector('.device-info').textContent, row.querySelector('button').textContent,
          row.querySelector('button').disabled])
      };
    });
    assert.deepEqual(sheet, {
      active: true,
      banner: 'Достигнут лимит устройств (2 макс.). Удалите одно из подключённых, чтобы войти.',
      order: ['modal-handle', 'devices-alert', 'modal-title', 'device-item', 'device-item', 'device-item', 'btn'],
      rows: [
        ['Текущее устройство', '🖥️ linux', 'Текущее', true],
        [HOSTILE, '📱 web', 'Удалить', false],
        ['планшет', '📱 android', 'Удалить', false]
      ]
    });
    await page.evaluate(() => {
      window.__texts = [];
      const btn = document.querySelectorAll('#device-limit-modal .device-item button')[2];
      new MutationObserver(() => window.__texts.push([btn.textContent, btn.disabled]))
        .observe(btn, { childList: true, characterData: true, subtree: true });
    });
    await page.locator('#device-limit-modal .device-item button').nth(2).click();
    await page.waitForFunction((t) => Array.from(document.querySelectorAll('.tv-toast')).some((e) => e.textContent === t), NO_SESSION);
    assert.deepEqual(await page.evaluate(() => window.__texts), [['...', true], ['Удалить', false]]);
    assert.deepEqual(await toasts(page), [['tv-toast-error', NO_SESSION]]);
    assert.equal(env.mock.calls('DELETE /api/client/devices').length + env.mock.calls('POST /api/client/auth').length, 0);
    await page.click('#device-limit-cancel');
    await page.waitForFunction(() => !document.getElementById('device-limit-modal').classList.contains('active'));
    await context.close();
  });

  it('closing the sheet in any way drops the typed login and password', async () => {
    const { page, context } = await openPage();
    const cdp = await context.newCDPSession(page);
    await cdp.send('Emulation.setTouchEmulationEnabled', { enabled: true, maxTouchPoints: 1 });
    const fill = () => page.evaluate((l) => App._showDeviceLimitFlow(l, 2, 'ivan', 'pw-secret'), [MINE, OTHERS[1]]);
    const closed = () => page.waitForFunction(() => !document.getElementById('device-limit-modal').classList.contains('active'));
    const closers = {
      button: () => page.click('#device-limit-cancel'),
      backdrop: () => page.mouse.click(200, 10),
      handle: () => page.click('#device-limit-modal .modal-handle'),
      swipe: () => page.evaluate(() => {
        const target = document.querySelector('#device-limit-modal .modal-title');
        const box = target.getBoundingClientRect();
        const touch = (dy) => new Touch({ identifier: 1, target, clientX: box.left + 20, clientY: box.top + 5 + dy });
        const send = (type, list, changed) => target.dispatchEvent(new TouchEvent(type,
          { bubbles: true, touches: list, changedTouches: changed, targetTouches: list }));
        send('touchstart', [touch(0)], [touch(0)]);
        for (const dy of [10, 40, 80]) send('touchmove', [touch(dy)], [touch(dy)]);
        send('touchend', [], [touch(80)]);
      })
    };
    const other = page.locator('#device-limit-modal .device-item button').nth(1);
    for (const [how, close] of Object.entries(closers)) {
      await fill();
      await page.waitForFunction(() => getComputedStyle(document.querySelector('#device-limit-modal .modal')).transform
        .endsWith(', 0)'));
      await close();
      await closed();
      // Shown again without a refill: its rows no longer hold anything to sign in with.
      await page.evaluate(() => openModal('device-limit-modal'));
      await other.click();
      assert.deepEqual([await other.textContent(), await other.isEnabled()], ['Удалить', true], how);
      await page.evaluate(() => closeModal('device-limit-modal'));
      await closed();
    }
    // While it stays open the road runs: delete, close, sign in again with the typed pair.
    await fill();
    await other.click();
    await page.waitForFunction(() => Array.from(document.querySelectorAll('.tv-toast')).some((e) => e.textContent === 'Добро пожаловать!'));
    await closed();
    assert.deepEqual(env.mock.calls('DELETE /api/client/devices').map((c) => c.body), [{ id: 6 }], 'nothing sent after any close');
    assert.deepEqual(env.mock.calls('POST /api/client/auth').map((c) => [c.body.login, c.body.pass]), [['ivan', 'pw-secret']]);
    assert.deepEqual((await toasts(page)).map(([, t]) => t), ['Устройство удалено, выполняю вход...', 'Добро пожаловать!']);
    await context.close();
  });
});
