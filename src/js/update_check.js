// Update check: once per page load the page compares its version with the one
// the service publishes. A newer major version blocks the page, a newer minor
// one shows a notice; both lead to the download page in the system browser.
var UPDATE_MANIFEST_URL = BuildSettings.SITE_ORIGIN + '/v/v.json';
var UPDATE_DOWNLOAD_URL = BuildSettings.LEGAL_SITE_ORIGIN + '/download';
var UPDATE_CHECK_TIMEOUT_MS = 4000;

var UpdateChecker = (function () {
  'use strict';
  var HEXAGON = '<svg viewBox="0 0 24 24" aria-hidden="true">' +
    '<path fill="#fff" d="M12 2.5 20.23 7.25v9.5L12 21.5 3.77 16.75v-9.5z"/></svg>';

  function el(tag, className, text) {
    var node = document.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined) node.textContent = text;
    return node;
  }

  // Major and minor as whole numbers; anything else counts as 0.
  function majorMinor(version) {
    var parts = String(version === undefined || version === null ? '' : version).split('.');
    var out = [];
    for (var i = 0; i < 2; i++) out.push(parseInt(parts[i], 10) || 0);
    return out;
  }

  function brandMark(size) {
    var box = el('div', 'update-brand');
    var mark = el('div', 'update-brand-mark');
    mark.style.width = size + 'px';
    mark.style.height = size + 'px';
    mark.style.borderRadius = Math.round(0.28 * size) + 'px';
    // A constant drawing of our own, never text from outside.
    mark.innerHTML = HEXAGON;
    var icon = mark.firstChild;
    icon.setAttribute('width', String(Math.round(0.5 * size)));
    icon.setAttribute('height', String(Math.round(0.5 * size)));
    var word = el('div', 'update-brand-word', 'Tenvar');
    word.style.fontSize = Math.max(15, Math.round(0.3 * size)) + 'px';
    box.appendChild(mark);
    box.appendChild(word);
    return box;
  }

  // "Вышла новая версия v<remote>." and a line break; the version is text.
  function newVersionLine(className, remote, after) {
    var line = el('p', className);
    line.appendChild(document.createTextNode('Вышла новая версия '));
    line.appendChild(el('b', 'update-version', 'v' + remote));
    line.appendChild(document.createTextNode('.'));
    line.appendChild(document.createElement('br'));
    line.appendChild(document.createTextNode(after));
    return line;
  }

  function attempt(fn) {
    try {
      return fn();
    } catch (e) {
      return undefined;
    }
  }

  function appMethod(name) {
    var app = typeof App !== 'undefined' ? App : null;
    if (app && typeof app[name] === 'function') attempt(function () { app[name](); });
  }

  // The blocking screen leaves no control to disconnect with, so the tunnel
  // client is stopped before it takes over, and nothing behind it may bring
  // the connection state back. The stop is a disconnect: it takes the next
  // generation, so a connect still in flight stops what it started.
  function stopTunnel() {
    appMethod('_stopStatusPolling');
    appMethod('_stopStatsPolling');
    appMethod('_stopHeartbeat');
    if (typeof VpnState !== 'undefined' && VpnState) {
      VpnState._opGen = (VpnState._opGen || 0) + 1;
      VpnState._lastPollRunning = false;
    }
    if (typeof ininative !== 'undefined' && ininative && typeof ininative.disconnectVpn === 'function') {
      // Asked for now, not waited for: the screen blocks whatever the answer.
      var stopped = attempt(function () { return ininative.disconnectVpn(); });
      if (stopped && typeof stopped.then === 'function') stopped.then(null, function () {});
    }
    if (typeof VpnState !== 'undefined' && VpnState &&
        (VpnState.status === 'connected' || VpnState.status === 'connecting')) {
      attempt(function () {
        VpnState.set('disconnected', { keyData: null, host: null, expiresAt: null, connectedAt: null });
      });
    }
  }

  var checker = {
    current: typeof APP_VERSION !== 'undefined' && APP_VERSION ? String(APP_VERSION) : '0.0.0',
    _optionalDismissed: false,

    classify: function (remote, local) {
      var r = majorMinor(remote);
      var l = majorMinor(local);
      if (r[0] > l[0]) return 'force';
      if (r[0] === l[0] && r[1] > l[1]) return 'optional';
      return 'none';
    },

    check: function () {
      var self = this;
      var controller = typeof AbortController === 'function' ? new AbortController() : null;
      // Only the answer's head is waited for; the body is read without a limit.
      var timer = setTimeout(function () {
        if (controller) controller.abort();
      }, UPDATE_CHECK_TIMEOUT_MS);
      var options = { cache: 'no-store' };
      if (controller) options.signal = controller.signal;
      return Promise.resolve()
        .then(function () { return fetch(UPDATE_MANIFEST_URL, options); })
        .then(function (response) {
          clearTimeout(timer);
          if (response.status < 200 || response.status > 299) {
            console.warn('[update] http', response.status);
            return null;
          }
          return response.json().then(function (manifest) {
            return { manifest: manifest };
          });
        }, function (e) {
          clearTimeout(timer);
          throw e;
        })
        .then(function (answer) {
          if (!answer) return false;
          var manifest = answer.manifest;
          var v = manifest !== null && typeof manifest === 'object' ? manifest.v : undefined;
          if (v === undefined || v === null || v === '') return false;
          var remote = String(v);
          console.log('[update] current=' + self.current + ' remote=' + remote);
          var kind = self.classify(remote, self.current);
          if (kind === 'force') {
            self.showForceUpdate(remote);
            return true;
          }
          if (kind === 'optional') self.showOptionalUpdate(remote);
          return false;
        }, function (e) {
          console.warn('[update] check failed:', e);
          return false;
        });
    },

    download: function () {
      if (typeof openExternal === 'function') {
        openExternal(UPDATE_DOWNLOAD_URL);
        return;
      }
      attempt(function () { window.open(UPDATE_DOWNLOAD_URL, '_blank', 'noopener,noreferrer'); });
    },

    showForceUpdate: function (remote) {
      var self = this;
      stopTunnel();
      var screen = el('div');
      screen.id = 'update-screen';
      screen.setAttribute('role', 'alertdialog');
      screen.setAttribute('aria-labelledby', 'update-screen-title');
      screen.appendChild(brandMark(72));
      var title = el('h1', 'update-title', 'Доступно обновление');
      title.id = 'update-screen-title';
      screen.appendChild(title);
      screen.appendChild(newVersionLine('update-text', remote, 'Чтобы продолжить, обновите приложение на сайте.'));
      screen.appendChild(el('p', 'update-current', 'Текущая версия: v' + self.current));
      var button = el('button', 'update-download', 'Перейти на сайт');
      button.type = 'button';
      button.id = 'update-download-btn';
      button.addEventListener('click', function () { self.download(); });
      screen.appendChild(button);
      document.body.textContent = '';
      document.body.appendChild(screen);
    },

    showOptionalUpdate: function (remote) {
      var self = this;
      if (self._optionalDismissed || document.getElementById('update-optional')) return;
      var overlay = el('div');
      overlay.id = 'update-optional';
      var card = el('div', 'update-card');
      card.setAttribute('role', 'dialog');
      card.setAttribute('aria-modal', 'true');
      card.setAttribute('aria-labelledby', 'update-optional-title');

      function dismiss() {
        self._optionalDismissed = true;
        if (overlay.parentNode) overlay.parentNode.removeChild(overlay);
      }

      var close = el('button', 'update-close', '\u00D7');
      close.type = 'button';
      close.setAttribute('aria-label', 'Закрыть');
      close.addEventListener('click', dismiss);
      card.appendChild(close);
      card.appendChild(brandMark(52));
      var title = el('h2', 'update-card-title', 'Доступно обновление');
      title.id = 'update-optional-title';
      card.appendChild(title);
      card.appendChild(newVersionLine('update-card-text', remote, 'Подробности и обновление \u2014 на сайте.'));
      var download = el('button', 'btn btn-primary', 'Перейти на сайт');
      download.type = 'button';
      download.id = 'update-opt-download';
      download.addEventListener('click', function () { self.download(); });
      card.appendChild(download);
      var later = el('button', 'btn btn-link update-later', 'Позже');
      later.type = 'button';
      later.id = 'update-opt-later';
      later.addEventListener('click', dismiss);
      card.appendChild(later);
      overlay.appendChild(card);
      overlay.addEventListener('click', function (event) {
        if (event.target === overlay) dismiss();
      });
      document.body.appendChild(overlay);
    }
  };
  return checker;
})();
