// What the connect logic shares: the connection state of this page session,
// the user's stored modes, the protocol list and a generic native call.
var VpnState = {
  status: 'disconnected',
  keyData: null,
  host: null,
  expiresAt: null,
  protocol: 'auto',
  bytesUp: 0,
  bytesDown: 0,
  _heartbeatTimer: null,
  _statsTimer: null,
  _statusTimer: null,
  _inflightOp: false,
  _lastPollRunning: null,
  zrk: null,

  set: function (newStatus, extras) {
    'use strict';
    this.status = newStatus;
    if (extras) {
      for (var key in extras) {
        if (Object.prototype.hasOwnProperty.call(extras, key)) this[key] = extras[key];
      }
    }
    if (typeof App !== 'undefined' && App && typeof App.renderMainStatus === 'function') {
      App.renderMainStatus();
    }
  }
};

var VpnModes = (function () {
  'use strict';

  function leadingInteger(value) {
    var match = /^\s*([+-]?\d+)/.exec(String(value === undefined || value === null ? '' : value));
    return match ? parseInt(match[1], 10) : NaN;
  }

  function port(value) {
    var n = leadingInteger(value);
    return n >= 1 && n <= 65535 ? n : 1080;
  }

  function mtu(value) {
    var n = leadingInteger(value);
    return n >= 576 && n <= 1500 ? n : 0;
  }

  function check(id, on) {
    var box = typeof document !== 'undefined' ? document.getElementById(id) : null;
    if (box && box.checked !== on) box.checked = on;
  }

  var modes = {
    gaming: false,
    proxy: false,
    proxyPort: 1080,
    useProxy: false,
    tunMtu: 0,
    whitelist: false,
    zrkAuto: false,
    defaultTunMtu: detectedDevice === 'android' ? 1280 : 1400,

    load: function () {
      function stored(key, fallback) {
        var value = Store.get(key);
        return value ? value : fallback;
      }
      this.gaming = !!stored('mode_gaming', false);
      this.proxy = !!stored('mode_proxy', false);
      this.proxyPort = port(stored('mode_proxyPort', 1080));
      this.useProxy = !!stored('mode_useProxy', false);
      this.tunMtu = mtu(stored('mode_tunMtu', 0));
      this.zrkAuto = !!stored('mode_zrkAuto', false);
      this.whitelist = false;
    },

    setGaming: function (value) {
      this.gaming = !!value;
      Store.set('mode_gaming', this.gaming);
      check('card-toggle-gaming', this.gaming);
      check('toggle-gaming-settings', this.gaming);
    },
    setProxy: function (value) {
      this.proxy = !!value;
      Store.set('mode_proxy', this.proxy);
      check('toggle-proxy-settings', this.proxy);
    },
    setUseProxy: function (value) {
      this.useProxy = !!value;
      Store.set('mode_useProxy', this.useProxy);
      check('card-toggle-proxy', this.useProxy);
    },
    setWhitelist: function (value) {
      this.whitelist = !!value;
    },
    setZrkAuto: function (value) {
      this.zrkAuto = !!value;
      Store.set('mode_zrkAuto', this.zrkAuto);
    },
    setProxyPort: function (value) {
      this.proxyPort = port(value);
      Store.set('mode_proxyPort', this.proxyPort);
    },
    setTunMtu: function (value) {
      this.tunMtu = mtu(value);
      Store.set('mode_tunMtu', this.tunMtu);
    }
  };
  Object.defineProperty(modes, 'effectiveTunMtu', {
    get: function () { return this.tunMtu > 0 ? this.tunMtu : this.defaultTunMtu; },
    enumerable: true
  });
  return modes;
})();

var ProtocolRegistry = (function () {
  'use strict';
  var list = [];
  return {
    register: function (descriptor) { list.push(descriptor); },
    get: function (id) {
      for (var i = 0; i < list.length; i++) if (list[i].id === id) return list[i];
      return list.length ? list[0] : null;
    },
    all: function () { return list.slice(); }
  };
})();

ProtocolRegistry.register({
  id: 'auto', name: 'Автоматический', sub: 'VLESS + Tenvar (рекомендуется)', icon: '\u26A1'
});
ProtocolRegistry.register({
  id: 'outline', name: 'Outline', sub: 'Shadowsocks / V2Ray v1.0', icon: '\uD83D\uDEE1\uFE0F'
});
ProtocolRegistry.register({
  id: 'zrk', name: 'Белые списки (ZRK)', sub: 'Партнёрский VLESS + REALITY (Xray)', icon: '\uD83D\uDEA7',
  buildArgs: function (keyData, host, modes, zrkKey) {
    'use strict';
    var key = zrkKey || {};
    var m = modes || {};
    var sub = key.key_data || keyData || '';
    var socksPort = m.proxyPort ? String(m.proxyPort) : '10808';
    var limit = key.limit_mb || 0;
    return {
      protocol: 'zrk',
      engine: 'kx',
      sub: sub,
      key_data: sub,
      hwid: key.hwid || '',
      device: key.device || '',
      server: key.server || host || '',
      limitMb: limit,
      limit_mb: limit,
      socksPort: socksPort,
      proxyPort: socksPort,
      host: host || key.server || '',
      proxy: !!m.proxy,
      mode: m.gaming ? 'game' : 'default'
    };
  }
});

var NativeBridge = {
  invoke: function (cmd, args) {
    'use strict';
    var payload = args === undefined || args === null ? {} : args;
    if (detectedDevice === DESKTOP_LABEL) {
      var fn = _findShellInvoke();
      if (fn) {
        try {
          return Promise.resolve(fn(cmd, payload));
        } catch (e) {
          return Promise.reject(e);
        }
      }
    } else if (detectedDevice === 'android' && window.Android && typeof window.Android[cmd] === 'function') {
      return new Promise(function (resolve) {
        var answer = window.Android[cmd](JSON.stringify(payload));
        resolve(typeof answer === 'string' ? JSON.parse(answer) : answer);
      });
    }
    console.warn('[Native/web] mock:', cmd);
    if (cmd === 'connect_vpn' || cmd === 'disconnect_vpn') return Promise.resolve({ ok: true });
    if (cmd === 'get_traffic') {
      return Promise.resolve({
        bytes_up: VpnState.bytesUp + Math.floor(Math.random() * 200000),
        bytes_down: VpnState.bytesDown + Math.floor(Math.random() * 800000)
      });
    }
    return Promise.resolve(null);
  }
};
