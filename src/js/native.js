// Host bridge: decides which host the page runs in, wraps its adapter in one
// promise facade (ininative) and learns the device identifier and name.
var DESKTOP_LABEL = 'desktop';

var detectedDevice = (function () {
  'use strict';
  if (window.__TENVAR__ || window.__TENVAR_IPC__) return DESKTOP_LABEL;
  if (window.Android) return 'android';
  return 'web';
})();

// The shell's invoke function, looked up afresh at every call.
function _findShellInvoke() {
  'use strict';
  var ns = window.__TENVAR__;
  var ipc = window.__TENVAR_IPC__;
  if (ns && ns.core && typeof ns.core.invoke === 'function') {
    return function (cmd, args) { return ns.core.invoke(cmd, args); };
  }
  if (ipc && typeof ipc.invoke === 'function') {
    return function (cmd, args) { return ipc.invoke(cmd, args); };
  }
  if (ns && ns.shell && typeof ns.shell.invoke === 'function') {
    var legacy = ns.shell.invoke;
    return function (cmd, args) { return legacy(cmd, args); };
  }
  if (ns && typeof ns.invoke === 'function') {
    var direct = ns.invoke;
    return function (cmd, args) { return direct(cmd, args); };
  }
  return null;
}

function getDeviceUUID() {
  'use strict';
  var stored = Store.get('device_uuid');
  if (stored) return stored;
  var bytes = new Uint8Array(16);
  window.crypto.getRandomValues(bytes);
  bytes[6] = (bytes[6] & 0x0f) | 0x40;
  bytes[8] = (bytes[8] & 0x3f) | 0x80;
  var hex = '';
  for (var i = 0; i < 16; i++) {
    if (i === 4 || i === 6 || i === 8 || i === 10) hex += '-';
    hex += (bytes[i] < 16 ? '0' : '') + bytes[i].toString(16);
  }
  Store.set('device_uuid', hex);
  return hex;
}

function persistDeviceUUID(uuid) {
  'use strict';
  if (typeof uuid !== 'string' || uuid === '') return;
  if (Store.get('device_uuid') !== uuid) Store.set('device_uuid', uuid);
}

function detectOS() {
  'use strict';
  var ua = String((window.navigator && window.navigator.userAgent) || '').toLowerCase();
  if (ua.indexOf('android') !== -1) return 'android';
  if (ua.indexOf('iphone') !== -1 || ua.indexOf('ipad') !== -1) return 'ios';
  if (ua.indexOf('win') !== -1) return 'windows';
  if (ua.indexOf('mac') !== -1) return 'macos';
  if (ua.indexOf('linux') !== -1) return 'linux';
  return 'unknown';
}

function _nonEmpty(value) {
  'use strict';
  return value !== undefined && value !== null && value !== '';
}

function convertToIniSettings(settings) {
  'use strict';
  var s = settings || {};
  var ips = Array.isArray(s.bypassIps) ? s.bypassIps : [];
  var domains = Array.isArray(s.bypassDomains) ? s.bypassDomains : [];
  return {
    local_port: _nonEmpty(s.proxyPort) ? String(s.proxyPort) : '1080',
    remote_host: _nonEmpty(s.host) ? String(s.host) : BuildSettings.DEFAULT_REMOTE_HOST,
    vpn_mode: s.proxy === true ? 'proxy' : 'vpn',
    key_auth: _nonEmpty(s.key) ? String(s.key) : BuildSettings.DEFAULT_CLIENT_AUTH_KEY,
    bypass: ips.length ? JSON.stringify(ips) : '',
    bypass_domains: domains.length ? JSON.stringify(domains) : '',
    dns_snoop: s.dnsSnoop === true ? 'true' : 'false',
    sni_bypass: s.sniBypass === true ? 'true' : 'false',
    totp_secret: '',
    key: BuildSettings.DEFAULT_INI_KEY,
    local_host: '127.0.0.1',
    remote_port: _nonEmpty(s.port) ? String(s.port) : '8888',
    connection: '60',
    read: '30',
    level: 'INFO',
    retry_timeout_ms: '200',
    time_enabled: 'true',
    time_url: BuildSettings.DEFAULT_TIME_URL,
    tun_name: 'tun0',
    tun_addr: '172.19.0.1/30',
    tun_mtu: _nonEmpty(s.tunMtu) && s.tunMtu !== 0 ? String(s.tunMtu) : '1400',
    tun_fd: '-1'
  };
}

function _zrkSocksPort(s) {
  'use strict';
  if (_nonEmpty(s.socksPort)) return String(s.socksPort);
  if (_nonEmpty(s.proxyPort)) return String(s.proxyPort);
  return '10808';
}

function _text(value) {
  'use strict';
  return _nonEmpty(value) ? String(value) : '';
}

function buildZrkIniSettings(settings) {
  'use strict';
  var s = settings || {};
  var port = _zrkSocksPort(s);
  var limit = parseInt(_nonEmpty(s.limitMb) ? s.limitMb : s.limit_mb, 10);
  return {
    vpn_mode: s.proxy === true ? 'proxy' : 'vpn',
    local_port: port,
    zrk_enabled: 'true',
    zrk_sub: _text(_nonEmpty(s.sub) ? s.sub : s.key_data),
    zrk_hwid: _text(s.hwid),
    zrk_device: _text(s.device),
    zrk_server: _text(_nonEmpty(s.server) ? s.server : s.host),
    zrk_limit_mb: String(isFinite(limit) ? limit : 0),
    zrk_socks_port: port
  };
}

function buildZrkProxySettings(settings) {
  'use strict';
  var s = settings || {};
  var port = _zrkSocksPort(s);
  return {
    host: _text(_nonEmpty(s.server) ? s.server : s.host),
    port: port,
    key: _text(_nonEmpty(s.sub) ? s.sub : s.key_data),
    proxy: !!s.proxy,
    proxyPort: port,
    mode: 'zrk'
  };
}

var desktopMethods = (function () {
  'use strict';
  function invoke(cmd, args) {
    var fn = _findShellInvoke();
    if (!fn) return Promise.reject(new Error('Tenvar shell invoke is not available'));
    return fn(cmd, args === undefined ? {} : args);
  }

  function expectSuccess(answer, fallback) {
    if (answer && typeof answer === 'object' && answer.success === true) return answer;
    var message = answer && typeof answer === 'object' && answer.error ? answer.error : fallback;
    throw new Error(message);
  }

  function connectVpn(settings) {
    var whitelist = !!settings && (settings.engine === 'kx' || settings.protocol === 'zrk');
    var ini = whitelist ? buildZrkIniSettings(settings) : convertToIniSettings(settings);
    var start = whitelist ? buildZrkProxySettings(settings) : settings;
    return invoke('generate_proxy_config', { config: { settings: ini } })
      .then(function (answer) {
        expectSuccess(answer, 'config error');
        return invoke('start_proxy_client', { settings: start });
      })
      .then(function (answer) {
        expectSuccess(answer, 'start_proxy_client failed');
        return true;
      });
  }

  function disconnectVpn() {
    return invoke('stop_proxy_client', {}).then(function (answer) {
      expectSuccess(answer, 'stop_proxy_client failed');
      return true;
    });
  }

  function getStatus() {
    return invoke('get_proxy_status', {}).then(function (answer) {
      return { running: !!answer && answer.running === true };
    }, function () {
      return { running: false };
    });
  }

  function getProxyStatus() {
    return invoke('get_proxy_status', {}).catch(function () { return { running: false }; });
  }

  function getUUID() {
    return invoke('get_device_uuid', {}).then(function (answer) {
      return answer && answer.uuid ? answer.uuid : null;
    }, function () {
      return getDeviceUUID();
    });
  }

  function getNameDevice() {
    return invoke('get_device_name', {}).then(function (answer) {
      return answer && answer.name ? answer.name : 'windows';
    }, function () {
      return detectOS();
    });
  }

  return {
    connectVpn: connectVpn, disconnectVpn: disconnectVpn, getStatus: getStatus,
    getProxyStatus: getProxyStatus, getUUID: getUUID, getNameDevice: getNameDevice
  };
})();
window.desktopMethods = desktopMethods;

var webMockMethods = {
  connectVpn: function () {
    'use strict';
    console.warn('[native/web] connectVpn mock');
    return Promise.resolve(true);
  },
  disconnectVpn: function () { 'use strict'; return Promise.resolve(true); },
  getUUID: function () { 'use strict'; return Promise.resolve(getDeviceUUID()); },
  getNameDevice: function () { 'use strict'; return Promise.resolve('web (' + detectOS() + ')'); },
  getStatus: function () {
    'use strict';
    var connected = typeof VpnState !== 'undefined' && VpnState.status === 'connected';
    return Promise.resolve({ running: connected });
  }
};

// The mobile host's bridge takes the settings as one JSON text. It never
// exists on this host and is kept only so the page stays one page.
var androidMethods = {
  connectVpn: function (settings) {
    'use strict';
    return Promise.resolve(window.Android.connectVpn(JSON.stringify(settings || {})));
  },
  disconnectVpn: function () { 'use strict'; return Promise.resolve(window.Android.disconnectVpn()); },
  getUUID: function () { 'use strict'; return Promise.resolve(window.Android.getUUID()); },
  getNameDevice: function () { 'use strict'; return Promise.resolve(window.Android.getNameDevice()); }
};

function classNativApiConnector(backend) {
  'use strict';
  function wrap(name, fallback) {
    return function () {
      if (typeof backend[name] !== 'function') return Promise.resolve(fallback);
      try {
        return Promise.resolve(backend[name].apply(backend, arguments));
      } catch (e) {
        return Promise.reject(e);
      }
    };
  }
  return {
    connectVpn: wrap('connectVpn'),
    disconnectVpn: wrap('disconnectVpn'),
    getUUID: wrap('getUUID', null),
    getNameDevice: wrap('getNameDevice', null),
    getStatus: wrap('getStatus', { running: false })
  };
}

var nativeBackend = detectedDevice === DESKTOP_LABEL ? desktopMethods
  : detectedDevice === 'android' ? androidMethods
    : webMockMethods;
var ininative = classNativApiConnector(nativeBackend);
var NativeState = { UUID: null, deviceName: '\u2026' };

(function startNative() {
  'use strict';
  var backendLabel = nativeBackend === webMockMethods ? 'web-mock'
    : nativeBackend === desktopMethods ? DESKTOP_LABEL : 'android';
  console.log('[native] device:', detectedDevice, '| os:', detectOS(), '| backend:', backendLabel);
  NativeState.UUID = null;
  NativeState.deviceName = '\u2026';

  ininative.getUUID().then(function (uuid) {
    if (typeof uuid === 'string' && uuid !== '') {
      persistDeviceUUID(uuid);
      NativeState.UUID = uuid;
    } else {
      NativeState.UUID = getDeviceUUID();
    }
  }, function () {
    NativeState.UUID = getDeviceUUID();
  });

  ininative.getNameDevice().then(function (name) {
    NativeState.deviceName = name ? String(name) : detectOS();
  }, function () {
    NativeState.deviceName = detectOS();
  });
})();
