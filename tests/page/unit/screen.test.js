'use strict';
// The main card, the settings screen and the theme switch, on the page's own
// partials in jsdom (the browser test covers the bundled page's styles).
const { describe, it } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { loadPage, fakeShell } = require('../support/module_page');
const { SRC } = require('../support/page_files');

const partial = (name) => fs.readFileSync(path.join(SRC, 'partials', name), 'utf8');
const MARKUP = partial('screen-servers.html') + partial('screen-settings.html') +
  '<div class="screen" id="screen-zrk"><span id="zrk-stat-up">↑ 0 Б</span><span id="zrk-stat-down">↓ 0 Б</span></div>' +
  partial('templates.html');

// A colour-scheme query the test can flip, as the web view's matchMedia would report it.
function schemeQuery(dark) {
  const listeners = [];
  return {
    matches: dark,
    addEventListener: (type, fn) => { if (type === 'change') listeners.push(fn); },
    flip(to) { this.matches = to; listeners.forEach((fn) => fn({ matches: to })); }
  };
}

function page({ signedIn = true, desktop = true, dark = false, storage = {} } = {}) {
  const query = schemeQuery(dark);
  const store = Object.assign({}, storage);
  if (signedIn) store['tv:auth_token'] = '"t"';
  const p = loadPage({
    upTo: 'screen.js',
    storage: store,
    shell: desktop ? fakeShell().shell : undefined,
    before(window) {
      window.document.head.innerHTML = '<meta name="theme-color" content="#FEFEFE"><meta name="color-scheme" content="light">';
      window.document.body.innerHTML = MARKUP;
      window.matchMedia = (q) => {
        assert.equal(q, '(prefers-color-scheme: dark)');
        return query;
      };
    }
  });
  const calls = [];
  p.window.eval('var App = Object.assign({}, ScreenModule);');
  p.window.App.connect = () => calls.push('connect');
  p.window.App.disconnect = () => calls.push('disconnect');
  const g = p.globals(['App', 'VpnState', 'VpnModes', 'Store', 'NativeState', 'ScreenModule', 'tmpl', '_setText']);
  const doc = p.window.document;
  const $ = (sel) => doc.querySelector(sel);
  const change = (sel, apply) => {
    const el = $(sel);
    apply(el);
    el.dispatchEvent(new p.window.Event('change', { bubbles: true }));
  };
  const click = (el) => el.dispatchEvent(new p.window.MouseEvent('click', { bubbles: true }));
  return Object.assign(p, g, { query, calls, doc, $, change, click });
}

function cardView(p) {
  const card = p.$('#active-server-container .server-card');
  const btn = card.querySelector('[data-slot="primary-btn"]');
  return {
    state: card.getAttribute('data-state'),
    classes: ['connected', 'connecting'].filter((c) => card.classList.contains(c)).join(' '),
    banner: card.querySelector('.tariff-banner-bg').style.background,
    status: card.querySelector('[data-slot="conn-status"]').textContent,
    statusClass: card.querySelector('[data-slot="conn-status"]').className,
    meta: card.querySelector('[data-slot="conn-meta"]').textContent,
    locked: [p.$('#card-toggle-gaming').disabled, p.$('#card-toggle-proxy').disabled],
    btn: [btn.className, btn.textContent, btn.disabled]
  };
}

const BLUE = 'linear-gradient(135deg,#053DC8 0%,#1A54E8 100%)';
const INDIGO = 'linear-gradient(135deg,#312E81 0%,#4F46E5 55%,#818CF8 100%)';
const GREEN = 'linear-gradient(135deg,#064E3B 0%,#059669 60%,#34D399 100%)';

describe('main card', () => {
  it('draws every status from VpnState, an unknown one as disconnected with locked switches', () => {
    const cases = [
      ['disconnected', null, { state: 'disconnected', classes: '', banner: BLUE, status: '○ Отключено',
        statusClass: 'conn-status disconnected', meta: '', locked: [false, false],
        btn: ['btn btn-primary', 'Подключить', false] }, 'connect'],
      ['connecting', '198.51.100.4', { state: 'connecting', classes: 'connecting', banner: INDIGO,
        status: '⟳ Подключение...', statusClass: 'conn-status connecting', meta: 'Тест протоколов · 15 сек',
        locked: [true, true], btn: ['btn btn-secondary', 'Отменить', false] }, 'disconnect'],
      ['connected', '198.51.100.4', { state: 'connected', classes: 'connected', banner: GREEN,
        status: '● Подключено', statusClass: 'conn-status connected', meta: '198.51.100.4',
        locked: [true, true], btn: ['btn btn-danger', 'Отключить', false] }, 'disconnect'],
      ['connected', null, { meta: '' }, 'disconnect'],
      ['paused', 'h', { state: 'paused', classes: '', banner: BLUE, status: '○ Отключено',
        statusClass: 'conn-status paused', meta: '', locked: [true, true],
        btn: ['btn btn-primary', 'Подключить', false] }, 'connect']
    ];
    const p = page();
    for (const [status, host, expected, action] of cases) {
      p.VpnState.set(status, { host });
      const view = cardView(p);
      for (const key of Object.keys(expected)) assert.deepEqual(view[key], expected[key], `${status}/${host}: ${key}`);
      p.calls.length = 0;
      p.click(p.$('[data-slot="primary-btn"]'));
      assert.deepEqual(p.calls, action ? [action] : [], `${status}: button action`);
    }
    assert.equal(p.doc.querySelectorAll('.server-card').length, 1, 'one card, made once');
  });

  it('a switch back to disconnected unlocks the switches; one click handler at a time', () => {
    const p = page();
    for (const s of ['disconnected', 'connecting', 'connected', 'disconnected', 'connecting', 'disconnected']) {
      p.VpnState.set(s);
    }
    assert.deepEqual(cardView(p).locked, [false, false]);
    p.click(p.$('[data-slot="primary-btn"]'));
    assert.deepEqual(p.calls, ['connect']);
  });

  it('the switches show the modes; each is bound once however often the card is drawn', () => {
    const p = page();
    p.VpnModes.gaming = true;
    p.VpnModes.useProxy = false;
    p.VpnState.set('disconnected');
    p.VpnState.set('disconnected');
    p.App._bindCardOnce(p.$('.server-card'));
    assert.deepEqual([p.$('#card-toggle-gaming').checked, p.$('#card-toggle-proxy').checked], [true, false]);
    assert.equal(p.$('.server-card').getAttribute('data-bound'), '1');
    let stores = 0;
    const set = p.VpnModes.setGaming;
    p.VpnModes.setGaming = function (v) { stores++; return set.call(this, v); };
    p.change('#card-toggle-gaming', (el) => { el.checked = false; });
    assert.deepEqual([stores, p.Store.get('mode_gaming')], [1, false]);
  });

  it('the foreign-exit switch stores the choice and drops the key in hand; gaming keeps it', () => {
    const p = page();
    p.VpnState.set('disconnected', { keyData: 'ss://old' });
    p.change('#card-toggle-gaming', (el) => { el.checked = true; });
    assert.equal(p.VpnState.keyData, 'ss://old');
    p.change('#card-toggle-proxy', (el) => { el.checked = true; });
    assert.deepEqual([p.VpnModes.useProxy, p.Store.get('mode_useProxy'), p.VpnState.keyData], [true, true, null]);
  });

  it('without a session the container is hidden and the card is left as it was', () => {
    const guest = page({ signedIn: false });
    guest.VpnState.set('connected', { host: 'h' });
    assert.equal(guest.$('#active-server-container').style.display, 'none');
    assert.equal(guest.doc.querySelectorAll('.server-card').length, 0, 'no card is made for a guest');

    const p = page();
    p.VpnState.set('connected', { host: '198.51.100.4' });
    const before = cardView(p);
    p.Store.del('auth_token');
    p.VpnModes.setWhitelist(true);
    p.VpnState.set('disconnected', { host: null });
    assert.equal(p.$('#active-server-container').style.display, 'none');
    assert.deepEqual(cardView(p), before);
    assert.deepEqual([p.$('#social-banner').style.display, p.$('#zrk-banner').style.display], ['', 'none']);
    p.Store.set('auth_token', 't');
    p.VpnState.set('disconnected');
    assert.equal(p.$('#active-server-container').style.display, '');
    assert.equal(p.doc.querySelectorAll('.server-card').length, 1, 'the next session reuses the card');
  });

  it('on the plain-browser host the button only says so; the browser banner shows there alone', () => {
    const web = page({ desktop: false });
    web.VpnState.set('connected', { host: 'h' });
    assert.deepEqual(cardView(web).btn, ['btn btn-secondary', 'Доступно только в приложении', true]);
    assert.equal(web.$('[data-slot="primary-btn"]').onclick, null);
    assert.equal(web.$('#web-mode-banner').style.display, 'block');

    const desk = page({ signedIn: false });
    desk.VpnState.set('disconnected');
    assert.equal(desk.$('#web-mode-banner').style.display, 'none');
  });

  it('missing connect and disconnect operations make the button do nothing', () => {
    const p = page();
    delete p.App.connect;
    delete p.App.disconnect;
    for (const s of ['disconnected', 'connected']) {
      p.VpnState.set(s);
      assert.doesNotThrow(() => p.$('[data-slot="primary-btn"]').onclick());
    }
  });

  it('whitelist mode swaps the social banner for the whitelist one, coloured by the theme', () => {
    const cases = [
      // [data-theme, system dark, foreground, background]
      [null, false, 'rgb(197, 34, 31)', 'rgba(217, 48, 37, 0.09)'],
      ['dark', false, 'rgb(255, 122, 122)', 'rgba(255, 122, 122, 0.12)'],
      // A fixed light choice on a dark system keeps the light colours (dark ones are unreadable on white).
      [null, true, 'rgb(197, 34, 31)', 'rgba(217, 48, 37, 0.09)']
    ];
    for (const [theme, systemDark, fg, bg] of cases) {
      const p = page({ dark: systemDark });
      if (theme) p.doc.documentElement.setAttribute('data-theme', theme);
      p.VpnModes.setWhitelist(true);
      p.VpnState.set('connected', { host: 'LTE' });
      const zrk = p.$('#zrk-banner');
      assert.deepEqual([p.$('#social-banner').style.display, zrk.style.display], ['none', 'block'], String(theme));
      assert.deepEqual([zrk.style.borderColor, zrk.style.background, p.$('#zrk-banner-title').style.color],
        [fg, bg, fg], `${theme}/${systemDark}`);
      assert.equal(p.$('#zrk-banner-title').textContent, '⚠️ Белые списки');
      p.VpnModes.setWhitelist(false);
      p.VpnState.set('disconnected');
      assert.deepEqual([p.$('#social-banner').style.display, zrk.style.display], ['', 'none']);
    }
  });

  it('a theme switch redraws the whitelist banner in the new colours', () => {
    const p = page();
    p.VpnModes.setWhitelist(true);
    p.VpnState.set('connected', { host: 'LTE' });
    assert.equal(p.$('#zrk-banner-title').style.color, 'rgb(197, 34, 31)');
    p.App._aplayTheme('dark');
    assert.equal(p.$('#zrk-banner-title').style.color, 'rgb(255, 122, 122)');
    p.App._aplayTheme('light');
    assert.equal(p.$('#zrk-banner').style.borderColor, 'rgb(197, 34, 31)');
  });

  it('a connected render and the traffic screen refresh the traffic figures', () => {
    const p = page();
    p.VpnState.bytesUp = 1536;
    p.VpnState.bytesDown = 1048576;
    p.VpnState.set('connecting');
    assert.equal(p.$('#zrk-stat-up').textContent, '↑ 0 Б', 'only a connected render refreshes');
    p.VpnState.set('connected', { host: 'LTE' });
    assert.deepEqual([p.$('#zrk-stat-up').textContent, p.$('#zrk-stat-down').textContent], ['↑ 1.5 КБ', '↓ 1.00 МБ']);
    p.VpnState.bytesUp = 0;
    p.App._setupZrkScreen();
    assert.equal(p.$('#zrk-stat-up').textContent, '↑ 0 Б');
  });

  it('the social links point at the configured addresses', () => {
    const p = page();
    const B = p.globals(['BuildSettings']).BuildSettings;
    const hrefs = [...p.doc.querySelectorAll('#social-banner a')].map((a) => [a.textContent, a.getAttribute('href'),
      a.classList.contains('external-link')]);
    assert.deepEqual(hrefs, [['Telegram', B.TELEGRAM_URL, true], ['ВКонтакте', B.VK_URL, true]]);
    assert.ok(B.TELEGRAM_URL && B.VK_URL);
  });
});

describe('templates and text helpers', () => {
  it('tmpl copies a template and reports a missing one; _setText writes text, never markup', () => {
    const p = page();
    const copy = p.tmpl('tmpl-card-server');
    assert.equal(copy.querySelector('.server-card').getAttribute('data-state'), 'disconnected');
    assert.notEqual(copy.querySelector('.server-card'), p.$('#tmpl-card-server').content.querySelector('.server-card'));
    const none = p.tmpl('tmpl-nope');
    assert.deepEqual([none.nodeType, none.childNodes.length], [11, 0]);
    assert.deepEqual(p.console.errors, [['[tmpl] not found:', 'tmpl-nope']]);
    const root = p.doc.createElement('div');
    root.innerHTML = '<b class="x"></b>';
    p._setText(root, '.x', '<i>h</i>');
    p._setText(root, '.missing', 'ignored');
    assert.equal(root.innerHTML, '<b class="x">&lt;i&gt;h&lt;/i&gt;</b>');
  });
});

describe('settings screen', () => {
  it('fills the screen from the modes, the stored theme and the device', () => {
    const p = page({ storage: { 'tv:theme': '"dark"' } });
    Object.assign(p.VpnModes, { gaming: true, proxy: true, proxyPort: 8080, tunMtu: 0 });
    Object.assign(p.NativeState, { UUID: 'uuid-1', deviceName: '<b>PC</b>' });
    p.App._syncSettingsToggles();
    const mtu = p.$('#tun-mtu-input');
    assert.deepEqual(
      [p.$('#toggle-gaming-settings').checked, p.$('#toggle-proxy-settings').checked,
        p.$('#proxy-port-row').style.display, p.$('#proxy-port-input').value, mtu.value, mtu.placeholder],
      [true, true, 'flex', '8080', '', 'авто (1400)']);
    assert.equal(p.$('#theme-label').textContent, 'Тёмная');
    assert.deepEqual([...p.doc.querySelectorAll('#dropdown-theme .selected')].map((i) => i.dataset.value), ['dark']);
    assert.deepEqual([p.$('#device-id-display').textContent, p.$('#settings-platform-display').textContent,
      p.$('#settings-platform-display').children.length], ['uuid-1', '<b>PC</b>', 0]);

    Object.assign(p.VpnModes, { gaming: false, proxy: false, tunMtu: 1300 });
    p.Store.del('theme');
    p.App._syncSettingsToggles();
    assert.deepEqual([p.$('#toggle-gaming-settings').checked, p.$('#proxy-port-row').style.display, mtu.value,
      p.$('#theme-label').textContent], [false, 'none', '1300', 'Авто']);
    assert.deepEqual([...p.doc.querySelectorAll('#dropdown-theme .selected')].map((i) => i.dataset.value), ['auto']);
  });

  it('each control writes its mode; a bad number is replaced inside the modes, the field keeps the text', () => {
    const p = page();
    p.change('#toggle-gaming-settings', (el) => { el.checked = true; });
    p.change('#toggle-proxy-settings', (el) => { el.checked = true; });
    assert.deepEqual([p.Store.get('mode_gaming'), p.Store.get('mode_proxy'), p.$('#proxy-port-row').style.display],
      [true, true, 'flex']);
    const numbers = [['#proxy-port-input', '2080', 'mode_proxyPort', 2080], ['#proxy-port-input', 'abc', 'mode_proxyPort', 1080],
      ['#tun-mtu-input', '1280', 'mode_tunMtu', 1280], ['#tun-mtu-input', '575', 'mode_tunMtu', 0],
      ['#tun-mtu-input', '', 'mode_tunMtu', 0]];
    for (const [sel, text, key, stored] of numbers) {
      p.change(sel, (el) => { el.value = text; });
      assert.equal(p.Store.get(key), stored, `${sel} ${text}`);
    }
    assert.equal(p.$('#tun-mtu-input').value, '');
    p.change('#toggle-proxy-settings', (el) => { el.checked = false; });
    assert.deepEqual([p.Store.get('mode_proxy'), p.$('#proxy-port-row').style.display], [false, 'none']);
  });
});

describe('theme', () => {
  const state = (p) => [p.doc.documentElement.getAttribute('data-theme'),
    p.$('meta[name="theme-color"]').getAttribute('content'), p.$('meta[name="color-scheme"]').getAttribute('content')];
  const DARK = ['dark', '#202629', 'dark'];
  const LIGHT = [null, '#FEFEFE', 'light'];

  it('_aplayTheme sets the root and both metas; "auto" follows the system', () => {
    const cases = [['dark', false, DARK], ['light', true, LIGHT], ['auto', true, DARK], ['auto', false, LIGHT],
      [undefined, true, LIGHT]];
    for (const [mode, systemDark, expected] of cases) {
      const p = page({ dark: systemDark });
      if (mode === 'light') p.App._aplayTheme('dark');
      p.App._aplayTheme(mode);
      assert.deepEqual(state(p), expected, `${mode}/${systemDark}`);
    }
    const p = page();
    p.window.matchMedia = undefined;
    assert.equal(p.App._resolveSystemTheme(), 'light');
  });

  it('the list opens and closes with its chevron; a click outside the row closes it', () => {
    const p = page();
    const open = () => [p.$('#dropdown-theme').classList.contains('open'), p.$('#chevron').classList.contains('open')];
    assert.deepEqual(open(), [true, true], 'open in the markup');
    p.click(p.$('.section-label'));
    assert.deepEqual(open(), [false, false]);
    p.click(p.$('#theme-row .row-title'));
    assert.deepEqual(open(), [true, true]);
    p.click(p.$('#theme-row'));
    assert.deepEqual(open(), [false, false]);
    p.App._toggleThemeDropdown();
    p.click(p.$('#screen-servers'));
    assert.deepEqual(open(), [false, false]);
  });

  it('choosing an item stores the value, applies it and closes the list without reopening it', () => {
    const p = page({ dark: true });
    const item = (label) => [...p.doc.querySelectorAll('.dropdown-item')].find((i) => i.textContent === label);
    const cases = [['Тёмная', 'dark', DARK], ['Светлая', 'light', LIGHT], ['Авто', 'auto', DARK]];
    for (const [label, value, expected] of cases) {
      p.App._toggleThemeDropdown();
      if (!p.$('#dropdown-theme').classList.contains('open')) p.App._toggleThemeDropdown();
      let rowClicks = 0;
      const count = () => rowClicks++;
      p.$('#theme-row').addEventListener('click', count);
      p.click(item(label));
      p.$('#theme-row').removeEventListener('click', count);
      assert.equal(rowClicks, 0, 'the click stops at the item');
      assert.deepEqual([p.Store.get('theme'), p.$('#theme-label').textContent, state(p)], [value, label, expected], label);
      assert.deepEqual([p.$('#dropdown-theme').classList.contains('open'), p.$('#chevron').classList.contains('open')],
        [false, false]);
      assert.deepEqual([...p.doc.querySelectorAll('.dropdown-item.selected')].map((i) => i.textContent), [label]);
    }
  });

  it('a system switch re-applies "auto" or no stored theme, and leaves a fixed choice alone', () => {
    const cases = [[null, DARK, LIGHT], ['"auto"', DARK, LIGHT], ['"light"', LIGHT, LIGHT], ['"dark"', DARK, DARK]];
    for (const [stored, afterDark, afterLight] of cases) {
      const p = page({ storage: stored ? { 'tv:theme': stored } : {} });
      p.App._aplayTheme(p.Store.get('theme') || 'auto');
      p.query.flip(true);
      assert.deepEqual(state(p), afterDark, `${stored} to dark`);
      p.query.flip(false);
      assert.deepEqual(state(p), afterLight, `${stored} to light`);
    }
  });
});
