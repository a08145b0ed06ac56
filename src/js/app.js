// The page's start: App made from the screen modules, the start-up sequence,
// the hand-over of the analytics identifiers, the session-revocation handler
// and the document-wide listeners of the frame.
var App = (function () {
  'use strict';
  var app = {};
  // Later modules replace earlier members of the same name.
  var modules = [
    typeof AuthModule !== 'undefined' ? AuthModule : null,
    typeof VpnModule !== 'undefined' ? VpnModule : null,
    typeof ScreenModule !== 'undefined' ? ScreenModule : null,
    typeof PayoutModule !== 'undefined' ? PayoutModule : null
  ];
  modules.forEach(function (module) {
    if (!module) return;
    for (var key in module) {
      if (Object.prototype.hasOwnProperty.call(module, key)) app[key] = module[key];
    }
  });
  return app;
})();

// Calls App[name] when that member exists; the screens of later modules are optional.
function _tvApp(name) {
  'use strict';
  var args = Array.prototype.slice.call(arguments, 1);
  return _tvCall(App, name, args);
}

// Runs each step on its own: one step's failure must not stop the next.
function _tvEach(steps) {
  'use strict';
  steps.forEach(function (step) {
    try {
      step();
    } catch (e) { /* the next step still runs */ }
  });
}

App._pushAnalyticsCtx = function () {
  'use strict';
  try {
    var analytics = window.TVAnalytics;
    if (!analytics) return;
    var appId = analytics.appId;
    var sid = analytics.sessionId;
    if (!sid) return;
    var invoke = _findShellInvoke();
    if (!invoke) return;
    Promise.resolve(invoke('set_analytics_ctx', { appId: appId, sid: sid })).catch(function () {});
  } catch (e) { /* the page works without it */ }
};

App._initVersion = function () {
  'use strict';
  var version = typeof APP_VERSION !== 'undefined' ? APP_VERSION : '';
  if (!version) return;
  if (typeof UpdateChecker !== 'undefined' && UpdateChecker) UpdateChecker.current = version;
  ['sidebar-version', 'about-version'].forEach(function (id) {
    var el = document.getElementById(id);
    if (el) el.textContent = 'v' + version;
  });
  var build = typeof APP_BUILD !== 'undefined' ? APP_BUILD : '';
  var buildEl = document.getElementById('about-build');
  if (build && buildEl) buildEl.textContent = build;
};

App._sessionRevoking = false;

// An answer saved at start-up may lack fields the session already has (the
// balance answer carries no role or plan): those stay as stored.
App._saveSessionAnswer = function (answer) {
  'use strict';
  var merged = Auth.get() || {};
  for (var key in answer) {
    if (Object.prototype.hasOwnProperty.call(answer, key) && answer[key] !== undefined) merged[key] = answer[key];
  }
  Auth.save(merged);
};

App._onSessionRevoked = function () {
  'use strict';
  if (App._sessionRevoking || !Auth.isLoggedIn()) return;
  App._sessionRevoking = true;
  _tvEach([
    function () { _tvApp('_stopHeartbeat'); },
    // The tunnel is being stopped: its traffic has nothing more to tell, as at a sign-out.
    function () { _tvApp('_stopStatsPolling'); },
    function () {
      VpnState._lastPollRunning = null;
      Promise.resolve(ininative.disconnectVpn()).catch(function () {});
    },
    function () {
      Auth.clear();
      Store.del('user');
      Store.del('is_key_session');
    },
    function () { VpnState.set('disconnected', { keyData: null, host: null, expiresAt: null }); },
    function () {
      _tvApp('_updateHeaderBtn');
      closeSidebar();
      if (typeof App._initGuest === 'function') App._initGuest();
      else navigateTo('screen-auth');
    },
    function () { showToast('Это устройство удалено из аккаунта. Войдите снова.', 'error'); }
  ]);
  setTimeout(function () { App._sessionRevoking = false; }, 3000);
};
window.__tvOnSessionRevoked = App._onSessionRevoked;

App._initSignedIn = function () {
  'use strict';
  var cachedMe = ApiCache.read('me');
  if (cachedMe) {
    App._saveSessionAnswer(cachedMe);
    Store.set('user', cachedMe);
  }
  var cachedBalance = ApiCache.read('balance');
  if (cachedBalance) {
    App._saveSessionAnswer(cachedBalance);
    Store.set('balance', cachedBalance);
  }
  return Promise.resolve(_tvApp('_initAuthed')).then(function () {
    // Answers for a session that has ended by the time they come (a sign-out,
    // another account's sign-in) belong to no one here.
    var asked = AccountData.ticket();
    var me = API.getMe();
    var balance = API.getBalance();
    Promise.all([settled(me), settled(balance)]).then(function (results) {
      if (!asked.live() || !Auth.isLoggedIn()) return;
      var meResult = results[0];
      var balanceResult = results[1];
      if (revoked(meResult) || revoked(balanceResult)) {
        Auth.clear();
        Store.del('user');
        Store.del('is_key_session');
        _tvApp('_updateHeaderBtn');
        _tvApp('_initGuest');
        return;
      }
      if (meResult.ok && meResult.value) {
        App._saveSessionAnswer(meResult.value);
        Store.set('user', meResult.value);
        _tvApp('_applyUserData', meResult.value);
      }
      if (balanceResult.ok && balanceResult.value) {
        App._saveSessionAnswer(balanceResult.value);
        Store.set('balance', balanceResult.value);
      }
    });
  });

  function settled(promise) {
    return Promise.resolve(promise).then(function (value) {
      return { ok: true, value: value };
    }, function (error) {
      return { ok: false, error: error };
    });
  }
  function revoked(result) {
    return !result.ok && result.error && result.error.status === 401;
  }
};

// Adopts a tunnel that an earlier page load left running.
App._adoptRunningTunnel = function () {
  'use strict';
  _tvApp('_restoreVpnSession');
  VpnState._lastPollRunning = true;
  if (!VpnState.connectedAt) VpnState.connectedAt = Date.now();
  VpnState.set('connected');
  _tvApp('_startHeartbeat');
  _tvApp('_startStatsPolling');
};

App.init = function () {
  'use strict';
  App._pushAnalyticsCtx();
  App._initVersion();
  VpnModes.load();
  try {
    if (typeof DevMode !== 'undefined' && DevMode) DevMode.load();
  } catch (e) { /* developer mode stays off */ }
  var protocol = Store.get('protocol');
  if (protocol !== null && protocol !== 'zrk') VpnState.protocol = protocol;
  _tvApp('_aplayTheme', Store.get('theme') || 'auto');

  var probe = detectedDevice === 'web' ? Promise.resolve(null)
    : Promise.resolve().then(function () { return ininative.getStatus(); }).catch(function () { return null; });

  var loggedIn = Auth.isLoggedIn();
  console.log('[App.init] platform:', detectedDevice, '| loggedIn:', loggedIn);
  _tvApp('_updateHeaderBtn');

  var entry = loggedIn ? App._initSignedIn() : Promise.resolve(_tvApp('_initGuest'));
  return entry.then(function () { return probe; }).then(function (status) {
    if (status && status.running === true && VpnState.status !== 'connected') App._adoptRunningTunnel();
    _tvApp('_startStatusPolling');
  });
};

// The legal pages lie on the second web site, a build setting (the social
// links are filled in by the main screen's module).
(function fillLegalAddresses() {
  'use strict';
  var legal = document.querySelectorAll('[data-legal-page]');
  for (var i = 0; i < legal.length; i++) {
    legal[i].setAttribute('href', BuildSettings.LEGAL_SITE_ORIGIN + '/' + legal[i].getAttribute('data-legal-page'));
  }
})();

window.addEventListener('tv:cache-update', function (event) {
  'use strict';
  var detail = event.detail || {};
  function active(id) {
    var el = document.getElementById(id);
    return !!el && el.classList.contains('active');
  }
  if (detail.name === 'me' || detail.name === 'balance') _tvApp('renderMainStatus');
  else if (detail.name === 'devices' && active('screen-devices')) _tvApp('_renderDevicesData', detail.data);
  else if (detail.name === 'invite_keys' && active('screen-invite')) _tvApp('_renderInviteKeysData', detail.data);
});

// An idle moment: the idle callback with a deadline, a plain timer where the web view has none.
function _tvWhenIdle(task, deadline) {
  'use strict';
  function run() {
    try {
      task();
    } catch (e) { /* idle work is best effort */ }
  }
  if (typeof window.requestIdleCallback === 'function') window.requestIdleCallback(run, { timeout: deadline });
  else setTimeout(run, 800);
}

_tvOnLoad(function () {
  'use strict';
  App.init();
  _tvWhenIdle(function () {
    if (typeof UpdateChecker !== 'undefined' && UpdateChecker) {
      Promise.resolve(UpdateChecker.check()).catch(function () {});
    }
  }, 2000);
  _tvWhenIdle(function () {
    if (!Auth.isLoggedIn()) return;
    [API.getDevices, API.getTariffs, API.getInviteKeys].forEach(function (request) {
      Promise.resolve().then(request).catch(function () {});
    });
  }, 3000);
});
