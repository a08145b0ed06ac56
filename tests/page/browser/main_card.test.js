'use strict';
// The main card, the settings screen and the theme in Chromium, on the bundled
// page with the strict fake bridge: what the style sheets draw for each state,
// the motion switch-off, and the theme choice driven by real clicks.
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { startBrowser } = require('../support/browser_page');
const { installFakeBridge } = require('../support/fake_bridge');

let env;

// The bridge plus the stored keys, in place before the page's first script.
function initScript(storage) {
  const entries = JSON.stringify(Object.entries(storage));
  return `(${installFakeBridge})();
    for (const [k, v] of ${entries}) localStorage.setItem(k, v);`;
}

async function openPage({ signedIn = true, storage = {} } = {}) {
  const keys = Object.assign(signedIn ? { 'tv:auth_token': '"t"' } : {}, storage);
  const { page, context } = await env.open({ clock: true, init: { script: initScript(keys) } });
  await page.setViewportSize({ width: 400, height: 700 });
  await page.evaluate(() => {
    // The start-up may not have built App yet; the module is reached the same way either way.
    if (typeof App === 'undefined' || !App) window.App = Object.assign({}, ScreenModule);
    window.__ops = [];
    App.connect = () => window.__ops.push('connect');
    App.disconnect = () => window.__ops.push('disconnect');
  });
  return { page, context };
}

// What the style sheets make of the card once its transitions have ended.
function cardLook(page) {
  return page.evaluate(async () => {
    await Promise.all(document.getAnimations().filter((a) => a instanceof CSSTransition).map((a) => a.finished));
    const probe = document.createElement('div');
    document.body.appendChild(probe);
    const token = (name) => { probe.style.color = `var(${name})`; return getComputedStyle(probe).color; };
    const tokens = {};
    for (const t of ['--border2', '--accent', '--yellow', '--text', '--green']) tokens[token(t)] = t;
    probe.remove();
    const card = document.querySelector('.server-card');
    const cs = (sel) => getComputedStyle(card.querySelector(sel));
    const anim = (s) => (s.display === 'none' ? 'hidden' : s.animationName);
    return {
      border: tokens[getComputedStyle(card).borderTopColor] || getComputedStyle(card).borderTopColor,
      card: getComputedStyle(card).animationName,
      spin: anim(cs('.conn-ring-spin')),
      pulse: anim(cs('.conn-ring-pulse')),
      status: [tokens[cs('.conn-status').color] || cs('.conn-status').color, cs('.conn-status').opacity],
      banner: Math.round(card.querySelector('.tariff-banner').getBoundingClientRect().height)
    };
  });
}

// Switches the emulated system scheme and waits until the page has seen the change
// (a listener added after the page's own one has run, so the page's has too).
async function emulateScheme(page, colorScheme) {
  const seen = await page.evaluate(() => {
    if (!window.__schemeChanges) {
      window.__schemeChanges = 0;
      matchMedia('(prefers-color-scheme: dark)').addEventListener('change', () => { window.__schemeChanges++; });
    }
    return window.__schemeChanges;
  });
  await page.emulateMedia({ colorScheme });
  for (let i = 0; i < 100 && await page.evaluate(() => window.__schemeChanges) === seen; i++) {
    await page.waitForTimeout(20);
  }
  assert.equal(await page.evaluate(() => window.__schemeChanges), seen + 1, `the page saw the switch to ${colorScheme}`);
}

const setStatus = (page, status, extras) => page.evaluate(([s, e]) => VpnState.set(s, e), [status, extras || {}]);

describe('main card and settings in the browser', () => {
  before(async () => { env = await startBrowser(); });
  after(async () => { if (env) await env.stop(); });

  it('the style sheet draws each state; the button acts by state with one handler', async () => {
    const { page, context } = await openPage();
    const cases = [
      ['disconnected', { border: '--border2', card: 'none', spin: 'hidden', pulse: 'hidden', status: ['--text', '0.7'] }, 'connect'],
      ['connecting', { border: '--yellow', card: 'tv-card-pulse', spin: 'tv-ring-spin', pulse: 'hidden', status: ['--yellow', '1'] }, 'disconnect'],
      ['connected', { border: '--accent', card: 'none', spin: 'hidden', pulse: 'tv-ring-pulse', status: ['--green', '1'] }, 'disconnect'],
      ['paused', { border: '--border2', card: 'none', spin: 'hidden', pulse: 'hidden', status: ['--text', '0.7'] }, 'connect']
    ];
    for (const theme of ['light', 'dark']) {
      await page.evaluate((t) => App._aplayTheme(t), theme);
      for (const [status, look, action] of cases) {
        await setStatus(page, status, { host: '198.51.100.4' });
        assert.deepEqual(await cardLook(page), Object.assign({ banner: 90 }, look), `${theme} ${status}`);
        await page.evaluate(() => { window.__ops.length = 0; });
        await page.click('[data-slot="primary-btn"]');
        assert.deepEqual(await page.evaluate(() => window.__ops), [action], `${theme} ${status}`);
      }
    }
    await context.close();
  });

  it('reduced motion and a hidden screen switch the animations off', async () => {
    const { page, context } = await openPage();
    const running = async () => {
      await setStatus(page, 'connecting');
      const a = await cardLook(page);
      await setStatus(page, 'connected');
      const b = await cardLook(page);
      return [a.card, a.spin, b.pulse];
    };
    assert.deepEqual(await running(), ['tv-card-pulse', 'tv-ring-spin', 'tv-ring-pulse']);
    await page.evaluate(() => navigateTo('screen-settings'));
    assert.deepEqual(await running(), ['none', 'none', 'none'], 'not on a hidden screen');
    await page.evaluate(() => navigateTo('screen-servers'));
    await page.emulateMedia({ reducedMotion: 'reduce' });
    assert.deepEqual(await running(), ['none', 'none', 'none'], 'not with reduced motion');
    await page.emulateMedia({ reducedMotion: 'no-preference' });
    assert.deepEqual(await running(), ['tv-card-pulse', 'tv-ring-spin', 'tv-ring-pulse']);
    await context.close();
  });

  it('the card switches write the modes; the foreign exit drops the key; both lock while connecting', async () => {
    const { page, context } = await openPage();
    await setStatus(page, 'disconnected', { keyData: 'ss://old' });
    const modes = () => page.evaluate(() => [VpnModes.gaming, VpnModes.useProxy, localStorage.getItem('tv:mode_useProxy'),
      VpnState.keyData]);
    await page.click('.server-card label.switch:has(#card-toggle-gaming)');
    assert.deepEqual(await modes(), [true, false, null, 'ss://old']);
    await page.click('.server-card label.switch:has(#card-toggle-proxy)');
    assert.deepEqual(await modes(), [true, true, 'true', null]);
    await setStatus(page, 'connecting', { keyData: 'ss://new' });
    // Forced: a real click on the label of a disabled box, which the browser ignores.
    await page.click('.server-card label.switch:has(#card-toggle-proxy)', { force: true });
    assert.deepEqual(await modes(), [true, true, 'true', 'ss://new'], 'a locked switch changes nothing');
    await context.close();
  });

  it('the social link opens outside the page at the configured address', async () => {
    const { page, context } = await openPage();
    await page.click('#social-banner >> text=Telegram');
    const calls = await page.evaluate(() => window.__bridgeCalls.filter((c) => c.cmd === 'open_external'));
    const url = await page.evaluate(() => BuildSettings.TELEGRAM_URL);
    assert.deepEqual(calls, [{ cmd: 'open_external', args: { url } }]);
    assert.equal(new URL(page.url()).pathname, '/index.html', 'the page itself stays');
    await context.close();
  });

  it('the settings screen shows the stored modes and writes what is typed', async () => {
    const { page, context } = await openPage({ storage: { 'tv:mode_proxy': 'true', 'tv:mode_proxyPort': '2080' } });
    await page.evaluate(() => { VpnModes.load(); openSidebar(); });
    await page.click('.sidebar-item >> text=Настройки');
    await page.evaluate(() => closeSidebar());
    const mtu = page.locator('#tun-mtu-input');
    assert.deepEqual([await page.locator('#proxy-port-row').isVisible(), await page.inputValue('#proxy-port-input'),
      await mtu.inputValue(), await mtu.getAttribute('placeholder')], [true, '2080', '', 'авто (1400)']);
    await mtu.fill('1280');
    await mtu.press('Tab');
    await page.locator('#proxy-port-input').fill('70000');
    await page.locator('#proxy-port-input').press('Tab');
    await page.click('label.switch:has(#toggle-proxy-settings)');
    assert.deepEqual(await page.evaluate(() => ['mode_tunMtu', 'mode_proxyPort', 'mode_proxy']
      .map((k) => localStorage.getItem('tv:' + k))), ['1280', '1080', 'false']);
    assert.equal(await page.locator('#proxy-port-row').isVisible(), false);
    await context.close();
  });

  it('the theme choice follows clicks and the system colour scheme only while on "Авто"', async () => {
    const { page, context } = await openPage();
    await emulateScheme(page, 'dark');
    await page.evaluate(() => App._aplayTheme(Store.get('theme') || 'auto'));
    const look = () => page.evaluate(() => [document.documentElement.getAttribute('data-theme'),
      document.querySelector('meta[name="theme-color"]').content, document.querySelector('meta[name="color-scheme"]').content,
      getComputedStyle(document.body).backgroundColor, localStorage.getItem('tv:theme')]);
    const DARK = ['dark', '#202629', 'dark', 'rgb(32, 38, 41)'];
    const LIGHT = [null, '#FEFEFE', 'light', 'rgb(254, 254, 254)'];
    assert.deepEqual(await look(), [...DARK, null], 'no stored theme follows the system');

    await page.evaluate(() => openSidebar());
    await page.click('.sidebar-item >> text=Настройки');
    await page.evaluate(() => closeSidebar());
    const list = page.locator('#dropdown-theme');
    assert.equal(await list.isVisible(), false, 'the click that led here closed the list');
    assert.equal(await page.textContent('#theme-label'), 'Авто');

    const choose = async (label) => {
      await page.click('#theme-row');
      assert.equal(await list.isVisible(), true);
      await page.click(`#dropdown-theme .dropdown-item >> text=${label}`);
      assert.equal(await list.isVisible(), false, `${label} closes the list`);
      assert.equal(await page.textContent('#theme-label'), label);
    };
    await choose('Светлая');
    assert.deepEqual(await look(), [...LIGHT, '"light"']);
    await emulateScheme(page, 'light');
    await emulateScheme(page, 'dark');
    assert.deepEqual(await look(), [...LIGHT, '"light"'], 'a fixed choice is left alone');

    await choose('Тёмная');
    await emulateScheme(page, 'light');
    assert.deepEqual(await look(), [...DARK, '"dark"']);

    await choose('Авто');
    assert.deepEqual(await look(), [...LIGHT, '"auto"']);
    await emulateScheme(page, 'dark');
    assert.deepEqual(await look(), [...DARK, '"auto"']);
    await emulateScheme(page, 'light');
    assert.deepEqual(await look(), [...LIGHT, '"auto"']);

    await page.click('#theme-row');
    await page.click('#settings-platform-display');
    assert.equal(await list.isVisible(), false, 'a click outside the row closes the list');
    await context.close();
  });
});
