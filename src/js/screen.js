// Main card, settings and theme. The card is built once from its template and
// redrawn from VpnState; the settings screen mirrors VpnModes; the theme is the
// root's data-theme plus the two colour metas.

// A copy of a <template>'s content; an empty fragment (and a console error) when it is missing.
function tmpl(id) {
  'use strict';
  var t = document.getElementById(id);
  if (!t || !t.content) {
    console.error('[tmpl] not found:', id);
    return document.createDocumentFragment();
  }
  return t.content.cloneNode(true);
}

function _setText(root, selector, text) {
  'use strict';
  var el = root && root.querySelector ? root.querySelector(selector) : null;
  if (el) el.textContent = text === undefined || text === null ? '' : String(text);
}

var ScreenModule = (function () {
  'use strict';

  var BANNER_BG = {
    connecting: 'linear-gradient(135deg,#312E81 0%,#4F46E5 55%,#818CF8 100%)',
    connected: 'linear-gradient(135deg,#064E3B 0%,#059669 60%,#34D399 100%)',
    other: 'linear-gradient(135deg,#053DC8 0%,#1A54E8 100%)'
  };
  var STATUS_TEXT = { connected: '● Подключено', connecting: '⟳ Подключение...', other: '○ Отключено' };
  var THEME_LABEL = { dark: 'Тёмная', light: 'Светлая', auto: 'Авто' };
  var DARK_QUERY = '(prefers-color-scheme: dark)';

  function byId(id) { return document.getElementById(id); }

  // Members are called through App once it exists, so a later module's member wins.
  function app() { return typeof App !== 'undefined' && App ? App : ScreenModule; }

  function callApp(name) {
    var a = app();
    if (a && typeof a[name] === 'function') a[name]();
  }

  function systemPrefersDark() {
    try {
      return !!(window.matchMedia && window.matchMedia(DARK_QUERY).matches);
    } catch (e) {
      return false;
    }
  }

  function storedTheme() {
    var t = Store.get('theme');
    return t === 'dark' || t === 'light' || t === 'auto' ? t : 'auto';
  }

  function setMeta(name, content) {
    var meta = document.querySelector('meta[name="' + name + '"]');
    if (meta) meta.setAttribute('content', content);
  }

  function setChecked(id, on) {
    var box = byId(id);
    if (box) box.checked = !!on;
  }

  function closeThemeDropdown() {
    var list = byId('dropdown-theme');
    var chevron = byId('chevron');
    if (list) list.classList.remove('open');
    if (chevron) chevron.classList.remove('open');
  }

  function drawPrimaryButton(btn, status) {
    if (!btn) return;
    var look;
    if (detectedDevice === 'web') {
      look = { cls: 'btn btn-secondary', text: 'Доступно только в приложении', action: null };
    } else if (status === 'connected') {
      look = { cls: 'btn btn-danger', text: 'Отключить', action: 'disconnect' };
    } else if (status === 'connecting') {
      look = { cls: 'btn btn-secondary', text: 'Отменить', action: 'disconnect' };
    } else {
      look = { cls: 'btn btn-primary', text: 'Подключить', action: 'connect' };
    }
    btn.className = look.cls;
    btn.textContent = look.text;
    btn.disabled = !look.action;
    // A property, not a listener: each render replaces the one handler.
    btn.onclick = look.action ? function () { callApp(look.action); } : null;
  }

  function drawBanners() {
    var social = byId('social-banner');
    var zrk = byId('zrk-banner');
    if (VpnModes.whitelist) {
      if (social) social.style.display = 'none';
      if (zrk) {
        // The colours follow the theme on screen: with "auto" that is already the
        // system's, and a fixed light choice must not get light-on-white text.
        var dark = document.documentElement.getAttribute('data-theme') === 'dark';
        var fg = dark ? '#ff7a7a' : '#c5221f';
        zrk.style.display = 'block';
        zrk.style.borderColor = fg;
        zrk.style.background = dark ? 'rgba(255,122,122,0.12)' : 'rgba(217,48,37,0.09)';
        var title = byId('zrk-banner-title');
        if (title) title.style.color = fg;
      }
    } else {
      if (zrk) zrk.style.display = 'none';
      if (social) social.style.display = '';
    }
  }

  return {
    renderMainStatus: function () {
      var status = VpnState.status;
      var host = VpnState.host;
      var container = byId('active-server-container');
      if (!container) return;

      var webBanner = byId('web-mode-banner');
      if (webBanner) webBanner.style.display = detectedDevice === 'web' ? 'block' : 'none';

      if (!Auth.isLoggedIn()) {
        container.style.display = 'none';
        return;
      }
      container.style.display = '';

      var card = container.querySelector('.server-card');
      if (!card) {
        container.appendChild(tmpl('tmpl-card-server'));
        card = container.querySelector('.server-card');
        app()._bindCardOnce(card);
      }
      if (!card) return;

      var known = status === 'connected' || status === 'connecting' ? status : 'other';
      card.setAttribute('data-state', String(status));
      card.classList.toggle('connected', status === 'connected');
      card.classList.toggle('connecting', status === 'connecting');

      var bg = card.querySelector('.tariff-banner-bg');
      if (bg) bg.style.background = BANNER_BG[known];

      var statusEl = card.querySelector('[data-slot="conn-status"]');
      if (statusEl) {
        statusEl.className = 'conn-status ' + status;
        statusEl.textContent = STATUS_TEXT[known];
      }
      var meta = '';
      if (status === 'connected') meta = host ? String(host) : '';
      else if (status === 'connecting') meta = 'Тест протоколов · 15 сек';
      _setText(card, '[data-slot="conn-meta"]', meta);

      var locked = status !== 'disconnected';
      var gaming = card.querySelector('#card-toggle-gaming');
      var proxy = card.querySelector('#card-toggle-proxy');
      if (gaming) {
        gaming.checked = !!VpnModes.gaming;
        gaming.disabled = locked;
      }
      if (proxy) {
        proxy.checked = !!VpnModes.useProxy;
        proxy.disabled = locked;
      }

      drawPrimaryButton(card.querySelector('[data-slot="primary-btn"]'), status);
      drawBanners();

      if (status === 'connected') app()._updateStatsUI();
    },

    _bindCardOnce: function (card) {
      if (!card || card.getAttribute('data-bound') === '1') return;
      card.setAttribute('data-bound', '1');
      var gaming = card.querySelector('#card-toggle-gaming');
      var proxy = card.querySelector('#card-toggle-proxy');
      if (gaming) {
        gaming.addEventListener('change', function () { VpnModes.setGaming(gaming.checked); });
      }
      if (proxy) {
        proxy.addEventListener('change', function () {
          VpnModes.setUseProxy(proxy.checked);
          // The key in hand was issued for the other exit; the next connect asks again.
          VpnState.keyData = null;
        });
      }
    },

    _updateStatsUI: function () {
      _setText(document, '#zrk-stat-up', '↑ ' + formatBytes(VpnState.bytesUp));
      _setText(document, '#zrk-stat-down', '↓ ' + formatBytes(VpnState.bytesDown));
    },

    _setupZrkScreen: function () {
      app()._updateStatsUI();
    },

    _syncSettingsToggles: function () {
      setChecked('toggle-gaming-settings', VpnModes.gaming);
      setChecked('toggle-proxy-settings', VpnModes.proxy);
      app()._toggleProxyPortRow(VpnModes.proxy);

      var mtu = byId('tun-mtu-input');
      if (mtu) {
        mtu.value = VpnModes.tunMtu > 0 ? String(VpnModes.tunMtu) : '';
        var auto = typeof VpnModes.defaultTunMtu === 'function' ? VpnModes.defaultTunMtu() : VpnModes.defaultTunMtu;
        mtu.placeholder = 'авто (' + auto + ')';
      }

      var theme = storedTheme();
      _setText(document, '#theme-label', THEME_LABEL[theme]);
      var items = document.querySelectorAll('#dropdown-theme .dropdown-item');
      for (var i = 0; i < items.length; i++) {
        items[i].classList.toggle('selected', items[i].getAttribute('data-value') === theme);
      }

      _setText(document, '#settings-platform-display', NativeState.deviceName);
      _setText(document, '#device-id-display', NativeState.UUID);
    },

    _toggleProxyPortRow: function (show) {
      var row = byId('proxy-port-row');
      if (row) row.style.display = show ? 'flex' : 'none';
      var input = byId('proxy-port-input');
      if (input) input.value = String(VpnModes.proxyPort);
    },

    _aplayTheme: function (mode) {
      var effective = mode === 'auto' ? app()._resolveSystemTheme() : mode;
      var dark = effective === 'dark';
      if (dark) document.documentElement.setAttribute('data-theme', 'dark');
      else document.documentElement.removeAttribute('data-theme');
      setMeta('theme-color', dark ? '#202629' : '#FEFEFE');
      setMeta('color-scheme', dark ? 'dark' : 'light');
      // The whitelist banner's colours are drawn per theme.
      if (VpnModes.whitelist) drawBanners();
    },

    _resolveSystemTheme: function () {
      return systemPrefersDark() ? 'dark' : 'light';
    },

    _toggleThemeDropdown: function () {
      var list = byId('dropdown-theme');
      var chevron = byId('chevron');
      if (!list) return;
      var open = !list.classList.contains('open');
      list.classList.toggle('open', open);
      if (chevron) chevron.classList.toggle('open', open);
    },

    // event is the click that chose the item; it must not reach the row and reopen the list.
    _selectTheme: function (item, event) {
      var ev = event || window.event;
      if (ev && typeof ev.stopPropagation === 'function') ev.stopPropagation();
      if (!item) return;
      var label = String(item.textContent || '').trim();
      var value = label === 'Светлая' ? 'light' : label === 'Тёмная' ? 'dark' : 'auto';
      var items = document.querySelectorAll('#dropdown-theme .dropdown-item');
      for (var i = 0; i < items.length; i++) items[i].classList.remove('selected');
      item.classList.add('selected');
      _setText(document, '#theme-label', label);
      closeThemeDropdown();
      Store.set('theme', value);
      app()._aplayTheme(value);
    }
  };
})();

// Wiring that the markup cannot do: the social links' addresses are settings,
// and the settings controls call the modes and the theme switch.
(function () {
  'use strict';
  function byId(id) { return document.getElementById(id); }
  function app() { return typeof App !== 'undefined' && App ? App : ScreenModule; }

  var settings = typeof BuildSettings !== 'undefined' ? BuildSettings : {};
  var social = { telegram: settings.TELEGRAM_URL, vk: settings.VK_URL };
  var links = document.querySelectorAll('a[data-social]');
  for (var i = 0; i < links.length; i++) {
    var url = social[links[i].getAttribute('data-social')];
    if (url) links[i].setAttribute('href', url);
  }

  function onChange(id, handler) {
    var el = byId(id);
    if (el) el.addEventListener('change', function () { handler(el); });
  }
  onChange('toggle-gaming-settings', function (el) { VpnModes.setGaming(el.checked); });
  onChange('toggle-proxy-settings', function (el) {
    VpnModes.setProxy(el.checked);
    app()._toggleProxyPortRow(el.checked);
  });
  onChange('proxy-port-input', function (el) { VpnModes.setProxyPort(el.value); });
  onChange('tun-mtu-input', function (el) { VpnModes.setTunMtu(el.value); });

  var row = byId('theme-row');
  if (row) row.addEventListener('click', function () { app()._toggleThemeDropdown(); });
  var items = document.querySelectorAll('#dropdown-theme .dropdown-item');
  for (var j = 0; j < items.length; j++) {
    items[j].addEventListener('click', function (event) { app()._selectTheme(this, event); });
  }

  // Any click outside the theme row closes its list; the markup starts it open,
  // and the click that leads to the settings screen lies outside the row.
  document.addEventListener('click', function (event) {
    var themeRow = byId('theme-row');
    if (themeRow && event.target && themeRow.contains(event.target)) return;
    var list = byId('dropdown-theme');
    var chevron = byId('chevron');
    if (list) list.classList.remove('open');
    if (chevron) chevron.classList.remove('open');
  });

  // A system switch between light and dark follows through only for "auto".
  var query = null;
  try {
    query = window.matchMedia ? window.matchMedia('(prefers-color-scheme: dark)') : null;
  } catch (e) {
    query = null;
  }
  if (query) {
    var follow = function () {
      var theme = Store.get('theme');
      if (theme === null || theme === 'auto') app()._aplayTheme('auto');
    };
    if (typeof query.addEventListener === 'function') query.addEventListener('change', follow);
    else if (typeof query.addListener === 'function') query.addListener(follow);
  }
})();
