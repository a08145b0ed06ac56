// Developer mode: unlocked by five quick taps on the logs title, it shows the
// developer screen, whose ZRK debug switch makes the transport act as if only
// the partner channel worked, so whitelist mode can be tried on a normal network.
var DevMode = {
  enabled: false,
  forceZrk: false,
  TAPS_NEEDED: 5,
  TAP_WINDOW_MS: 5000,
  _taps: [],
  _toggling: false,

  isZrkDebug: function () {
    'use strict';
    return DevMode.enabled === true && DevMode.forceZrk === true;
  },

  load: function () {
    'use strict';
    DevMode.enabled = Store.get('dev_mode') === true;
    // The debug switch never survives a reload.
    Store.del('dev_force_zrk');
    DevMode.forceZrk = false;
    DevMode._syncMenu();
  },

  registerTap: function () {
    'use strict';
    if (DevMode.enabled) return false;
    var now = Date.now();
    DevMode._taps.push(now);
    DevMode._taps = DevMode._taps.filter(function (t) { return now - t <= DevMode.TAP_WINDOW_MS; });
    if (DevMode._taps.length < DevMode.TAPS_NEEDED) return false;
    DevMode._taps = [];
    DevMode.enable();
    return true;
  },

  enable: function () {
    'use strict';
    DevMode.enabled = true;
    Store.set('dev_mode', true);
    DevMode._syncMenu();
    showToast('Режим разработчика включён', 'success');
    console.warn('[dev] режим разработчика включён');
  },

  // A whitelist tunnel (or a connect on its way to one) is stopped before
  // whitelist mode is left: otherwise the page would count it as an ordinary
  // connection. An ordinary connection is left alone.
  disable: function () {
    'use strict';
    var whitelistBound = DevMode.forceZrk || VpnModes.whitelist || VpnState.protocol === 'zrk';
    var first = VpnState.status !== 'disconnected' && whitelistBound
      ? DevMode._disconnect()
      : Promise.resolve();
    return first.then(function () {
      DevMode.setForceZrk(false);
      DevMode.enabled = false;
      Store.set('dev_mode', false);
      DevMode._syncMenu();
      showToast('Режим разработчика выключен', 'info');
    });
  },

  setForceZrk: function (on) {
    'use strict';
    if (on && !DevMode.enabled) return;
    DevMode.forceZrk = !!on;
    if (DevMode.forceZrk) {
      console.warn('[dev] ZRK-отладка ВКЛ: прямой доступ к API заглушен');
    } else {
      console.warn('[dev] ZRK-отладка ВЫКЛ: штатная маршрутизация API');
      VpnState._pendingZrkKey = null;
      _tvCall(_tvAppObject(), '_exitWhitelistMode');
    }
    DevMode._syncMenu();
  },

  toggleZrk: function () {
    'use strict';
    if (DevMode._toggling) return Promise.resolve();
    if (!DevMode.forceZrk && !DevMode.enabled) return Promise.resolve();
    DevMode._toggling = true;
    var step;
    if (DevMode.forceZrk) {
      step = DevMode._disconnect().then(function () {
        DevMode.setForceZrk(false);
        showToast('Отладка ZRK выключена', 'info');
      });
    } else {
      DevMode.setForceZrk(true);
      VpnState._zrkOfferedThisSession = false;
      step = DevMode._disconnect().then(function () {
        showToast('Отладка ZRK включена — нажми «Подключить»', 'success');
      });
    }
    return step.then(function () { DevMode._toggling = false; }, function () { DevMode._toggling = false; });
  },

  // The handler of "Выключить режим разработчика".
  _disableAndLeave: function () {
    'use strict';
    var done = DevMode.disable();
    navigateTo('screen-servers');
    return done;
  },

  _disconnect: function () {
    'use strict';
    return Promise.resolve()
      .then(function () { return _tvCall(_tvAppObject(), 'disconnect'); })
      .catch(function () { /* the switch moves all the same */ });
  },

  _syncMenu: function () {
    'use strict';
    var on = DevMode.forceZrk === true;
    var item = document.getElementById('settings-dev-item');
    if (item) item.classList.toggle('hidden', !DevMode.enabled);
    var status = document.getElementById('dev-zrk-status');
    if (status) {
      status.textContent = on
        ? 'Отладка ZRK включена — прямой доступ к API заглушен, работа только через партнёра'
        : 'Отладка ZRK выключена — штатная маршрутизация';
      status.style.color = on ? '#d97706' : 'var(--text-muted)';
    }
    var toggle = document.getElementById('dev-zrk-toggle');
    if (toggle) {
      toggle.textContent = on ? 'Отключить отладку ZRK' : 'Включить отладку ZRK';
      toggle.classList.toggle('btn-primary', !on);
      toggle.classList.toggle('btn-secondary', on);
    }
  }
};
window.DevMode = DevMode;

// The logs title is the hidden entry.
(function bindTapEntry() {
  'use strict';
  var title = document.getElementById('debug-title');
  if (title) title.addEventListener('click', function () { DevMode.registerTap(); });
})();
