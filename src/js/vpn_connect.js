// Connect with host failover and disconnect: a key from the service, its hosts
// tried one after another (config, start, confirm the process runs), every
// failed host reported, replacement keys asked for, and the connection events
// of the whole page. Operations are ordered by VpnState._opGen: the newest owns
// the state, an older one ends quietly at its next wait.

// One connection event for the page's analytics queue, with the host label and
// the protocol in front of the event's own fields.
function _vpnTrack(name, data) {
  'use strict';
  try {
    var queue = window.TVAnalytics;
    if (!queue || typeof queue.track !== 'function') return;
    var record = {
      platform: typeof detectedDevice !== 'undefined' && detectedDevice ? detectedDevice : 'unknown',
      protocol: VpnState.protocol || 'auto'
    };
    if (data) {
      for (var key in data) {
        if (Object.prototype.hasOwnProperty.call(data, key)) record[key] = data[key];
      }
    }
    queue.track(name, record);
  } catch (e) { /* analytics never breaks a connect */ }
}

var VpnModule = (function () {
  'use strict';

  var INFLIGHT_WAIT_STEP_MS = 100;
  var INFLIGHT_WAIT_STEPS = 60;
  var BYPASS_FIRST_WAIT_MS = 6000;
  var MAX_KEY_ASSIGNMENTS = 3;
  var DEFAULT_PORT = '8888';
  var CONFIRM_POLL_MS = 400;
  var CONFIRM_DEADLINE_MS = 15000;

  var START_FALSE = 'native connectVpn returned false';
  var NOT_CONFIRMED = 'running=true not confirmed in 15s';
  // The end of the connect without any further change (cancel or a newer operation).
  var ABANDONED = { abandoned: true };

  var module = {};

  // Members are reached through App once it exists, so a later module's member wins.
  function app() { return typeof App !== 'undefined' && App ? App : module; }

  // Steps after a connect has reached its outcome: one failing must not undo it.
  function callApp(name, args) {
    var a = app();
    try {
      if (a && typeof a[name] === 'function') return a[name].apply(a, args || []);
    } catch (e) {
      console.error('[VPN] ' + name + ' failed:', e && e.message ? e.message : e);
    }
    return undefined;
  }

  function noop() {}

  function wait(ms) {
    return new Promise(function (resolve) { setTimeout(resolve, ms); });
  }

  function nextGen() {
    VpnState._opGen = (VpnState._opGen || 0) + 1;
    return VpnState._opGen;
  }

  function stale(gen) { return (VpnState._opGen || 0) > gen; }

  function cancelled(gen) { return stale(gen) || VpnState.status !== 'connecting'; }

  // The in-flight mark holds its owner's generation, so an operation that has
  // been replaced never clears the mark of the one that replaced it.
  function markInflight(gen) { VpnState._inflightOp = gen; }
  function clearInflight(gen) {
    if (VpnState._inflightOp === gen) VpnState._inflightOp = false;
  }

  // A stop ends whatever the slot holds: an abandoned attempt stops the client
  // only while no newer operation has started one.
  function stopOwnClient(gen) {
    if (VpnState._tunnelGen !== undefined && VpnState._tunnelGen !== gen) return Promise.resolve();
    return Promise.resolve().then(function () { return ininative.disconnectVpn(); }).then(noop, noop);
  }

  function mode() { return VpnModes.gaming ? 'game' : 'default'; }

  function durationSec() {
    var at = VpnState.connectedAt;
    return at ? Math.round((Date.now() - at) / 1000) : 0;
  }

  function failureText(error) {
    if (typeof error === 'string') return error;
    if (error && typeof error.message === 'string' && error.message) return error.message;
    if (error && typeof error.error === 'string' && error.error) return error.error;
    return 'native error';
  }

  function text(value) { return typeof value === 'string' ? value : ''; }

  // The primary host, then the key's further hosts; trimmed, without empty
  // entries or repeats, in order. Entries that are not text are no hosts.
  function buildHostList(primary, further) {
    var source = [primary].concat(Array.isArray(further) && further.length ? further : [primary]);
    var hosts = [];
    for (var i = 0; i < source.length; i++) {
      if (typeof source[i] !== 'string') continue;
      var host = source[i].trim();
      if (host !== '' && hosts.indexOf(host) < 0) hosts.push(host);
    }
    return hosts;
  }

  // key_data is "auth@host:port"; without "@" it is all auth key and the
  // endpoint is server_host. Answers null when key_data is not text.
  function parseKey(answer) {
    if (!answer || typeof answer !== 'object' || typeof answer.key_data !== 'string') return null;
    var keyData = answer.key_data;
    var serverHost = text(answer.server_host);
    var at = keyData.indexOf('@');
    var authKey = at < 0 ? keyData : keyData.slice(0, at);
    var fields = (at < 0 ? serverHost : keyData.slice(at + 1)).split(':');
    var primary = fields[0].trim() || serverHost.trim();
    var port = fields.length > 1 && fields[1] !== '' ? fields[1] : DEFAULT_PORT;
    return { authKey: authKey, primary: primary, port: port, hosts: buildHostList(primary, answer.server_hosts) };
  }

  // The native status as a sample: an error answer or a failed query says
  // nothing about the process, so it is no sample at all. An exit code means
  // the process has ended (the query reports each end once).
  function queryStatus() {
    var none = { sample: false, running: false, exitCode: null };
    if (detectedDevice !== DESKTOP_LABEL) {
      return Promise.resolve().then(function () { return ininative.getStatus(); }).then(function (s) {
        return { sample: true, running: !!s && s.running === true, exitCode: null };
      }, function () { return none; });
    }
    return Promise.resolve().then(function () {
      return NativeBridge.invoke('get_proxy_status', {});
    }).then(function (answer) {
      if (!answer || typeof answer !== 'object') return none;
      if (answer.error !== undefined && answer.error !== null) return none;
      return {
        sample: true,
        running: answer.running === true,
        exitCode: typeof answer.exit_code === 'number' ? answer.exit_code : null,
        // The client's own last word on standard error, when it ended.
        detail: typeof answer.detail === 'string' ? answer.detail.slice(0, 300) : ''
      };
    }, function () { return none; });
  }

  // Polls the status until it reports the client running, for at most the
  // deadline; an ended client will not come up, so it fails at once. Answers
  // "connected", "cancelled" or the failure detail.
  function confirmRunning(gen) {
    var deadline = Date.now() + CONFIRM_DEADLINE_MS;
    function poll() {
      if (Date.now() >= deadline) return Promise.resolve(NOT_CONFIRMED);
      return wait(CONFIRM_POLL_MS).then(function () {
        if (cancelled(gen)) return 'cancelled';
        return queryStatus().then(function (status) {
          if (cancelled(gen)) return 'cancelled';
          if (status.running) return 'connected';
          if (status.exitCode !== null) {
            return 'proxy-client exited with code ' + status.exitCode +
              (status.detail ? ': ' + status.detail : '');
          }
          return poll();
        });
      });
    }
    return poll();
  }

  function bypassValue(name, fallback) {
    try {
      if (typeof Bypass !== 'undefined' && Bypass && typeof Bypass[name] === 'function') return Bypass[name]();
    } catch (e) { /* no lists */ }
    return fallback;
  }

  function attemptSettings(host, port, authKey) {
    var mobile = detectedDevice === 'android';
    return {
      host: String(host),
      port: String(port),
      key: String(authKey),
      proxy: VpnModes.proxy === true,
      proxyPort: String(VpnModes.proxyPort),
      mode: mode(),
      bypassIps: bypassValue('getIps', []),
      bypassDomains: bypassValue('getDomains', []),
      dnsSnoop: bypassValue(mobile ? 'getMobileDnsBypass' : 'getDnsBypass', false) === true,
      sniBypass: bypassValue(mobile ? 'getMobileSniBypass' : 'getSniBypass', false) === true,
      tunMtu: VpnModes.effectiveTunMtu
    };
  }

  function startBypassRefresh() {
    if (typeof Bypass === 'undefined' || !Bypass || typeof Bypass.refresh !== 'function') return Promise.resolve();
    return Promise.resolve().then(function () { return Bypass.refresh(); }).then(noop, noop);
  }

  // With no list stored yet the first connect gives the refresh a moment.
  function waitForBypass(refresh) {
    var ips = bypassValue('getIps', []);
    var domains = bypassValue('getDomains', []);
    if (typeof Bypass === 'undefined' || (ips && ips.length) || (domains && domains.length)) return Promise.resolve();
    var timer = null;
    var limit = new Promise(function (resolve) { timer = setTimeout(resolve, BYPASS_FIRST_WAIT_MS); });
    return Promise.race([refresh, limit]).then(function () { clearTimeout(timer); });
  }

  function waitForInflight() {
    var steps = 0;
    function step() {
      if (!VpnState._inflightOp || steps >= INFLIGHT_WAIT_STEPS) return Promise.resolve();
      steps++;
      return wait(INFLIGHT_WAIT_STEP_MS).then(step);
    }
    return step();
  }

  function keyFailure(error, silent) {
    var e = error || {};
    var code = typeof e.error === 'string' ? e.error : '';
    console.error('[VPN] getKey error:', code || e.message || '');
    VpnState.keyData = null;
    VpnState.set('disconnected');
    _vpnTrack('vpn_connect_failed', {
      reason: 'getkey_error',
      stage: 'getkey',
      detail: code || text(e.message),
      code: e.status || e.code || '',
      server: VpnState.host || '',
      proto: VpnState.protocol || 'auto'
    });
    if (!silent) showToast(code || 'Не удалось получить ключ VPN', 'error');
  }

  function succeed(host, key, silent) {
    VpnState.set('connected', { host: host, _lastPollRunning: true, connectedAt: Date.now() });
    callApp('_saveVpnSession');
    callApp('_startHeartbeat');
    callApp('_startStatsPolling');
    _vpnTrack('vpn_connect', { server: host, mode: mode(), use_proxy: key.use_proxy === true });
    if (!silent) showToast('VPN подключён', 'success');
  }

  function allFailed(detail, silent) {
    console.error('[VPN] no server could be connected; last failure: ' + (detail || '(no host to try)'));
    VpnState.keyData = null;
    VpnState.set('disconnected');
    _vpnTrack('vpn_connect_failed', {
      reason: 'all_servers_failed',
      stage: 'handshake',
      detail: detail,
      server: VpnState.host || '',
      proto: VpnState.protocol || 'auto'
    });
    if (!silent) showToast('Не удалось подключиться ни к одному серверу', 'error');
  }

  // Hosts of one key in order until one is confirmed; answers {host} or
  // ABANDONED, or {failed} with the last detail.
  function tryHosts(gen, parsed) {
    var last = '';
    function next(i) {
      if (i >= parsed.hosts.length) return Promise.resolve({ failed: true, detail: last });
      if (cancelled(gen)) return Promise.resolve(ABANDONED);
      var host = parsed.hosts[i];
      return Promise.resolve().then(function () {
        return app()._tryEndpoint(host, parsed.port, parsed.authKey, gen);
      }).then(function (result) {
        if (result === 'cancelled') return ABANDONED;
        if (result === 'connected') return cancelled(gen) ? stopOwnClient(gen).then(function () { return ABANDONED; }) : { host: host };
        last = String(result);
        // The logs screen is the one place the user can read why a host failed.
        console.warn('[VPN] host ' + host + ':' + parsed.port + ' failed: ' + last);
        return Promise.resolve().then(function () {
          return API.reportConnectionFailure(host, parsed.port, 'connect_failed', last, true, false, false);
        }).then(noop, noop).then(function () {
          // The failed host's client may still be there: it is ours to stop either way.
          return stopOwnClient(gen);
        }).then(function () {
          return cancelled(gen) ? ABANDONED : next(i + 1);
        });
      });
    }
    return next(0);
  }

  function assign(gen, key, n, silent) {
    VpnState.keyData = key.key_data;
    VpnState.host = typeof key.server_host === 'string' ? key.server_host : null;
    VpnState.expiresAt = key.expires_at === undefined ? null : key.expires_at;
    VpnState.useProxy = key.use_proxy === true;
    var parsed = parseKey(key);
    return tryHosts(gen, parsed).then(function (outcome) {
      if (outcome === ABANDONED) return undefined;
      if (outcome.host) return succeed(outcome.host, key, silent);
      return Promise.resolve().then(function () {
        return API.reportConnectionFailure(parsed.primary, parsed.port, 'all_hosts_failed', outcome.detail,
          false, true, VpnModes.useProxy);
      }).then(function (reply) { return reply; }, function () { return null; }).then(function (reply) {
        if (cancelled(gen)) return undefined;
        if (n < MAX_KEY_ASSIGNMENTS && replacesKey(reply)) return assign(gen, reply, n + 1, silent);
        return allFailed(outcome.detail, silent);
      });
    });
  }

  function replacesKey(reply) {
    return !!reply && typeof reply === 'object' && !!reply.reassigned &&
      typeof reply.key_data === 'string' && reply.key_data !== '';
  }

  module._parseKey = parseKey;
  module._queryStatus = queryStatus;
  module._confirmRunning = confirmRunning;
  module._markInflight = markInflight;
  module._clearInflight = clearInflight;
  module._stopOwnClient = stopOwnClient;
  module._vpnTrack = function (name, data) { _vpnTrack(name, data); };

  module.connect = function (silent) {
    var quiet = silent === true;
    if (VpnState.status === 'connected') return Promise.resolve();
    return waitForInflight().then(function () {
      if (VpnState.status === 'connected') return undefined;
      var gen = nextGen();
      VpnState.set('connecting');
      var refresh = startBypassRefresh();
      return Promise.resolve().then(function () {
        return API.getKey(VpnModes.useProxy);
      }).then(function (answer) {
        return { answer: answer };
      }, function (error) {
        return { error: error || {} };
      }).then(function (outcome) {
        if (stale(gen)) return undefined;
        if (outcome.error) {
          if (outcome.error.status === 0) {
            if (typeof app()._detectZrkOrOffer === 'function') return app()._detectZrkOrOffer(gen, quiet);
            VpnState.set('disconnected');
            return undefined;
          }
          return keyFailure(outcome.error, quiet);
        }
        var answer = outcome.answer;
        if (!answer) {
          VpnState.set('disconnected');
          return undefined;
        }
        // Without text to split there is nothing to try: a key failure, not a stuck connect.
        if (!parseKey(answer)) return keyFailure({ message: 'key_data is not text' }, quiet);
        if (VpnModes.whitelist || VpnState.protocol === 'zrk') callApp('_exitWhitelistMode');
        VpnState.set('connecting');
        markInflight(gen);
        return waitForBypass(refresh).then(function () {
          if (cancelled(gen)) return undefined;
          return assign(gen, answer, 1, quiet);
        }).then(function () {
          clearInflight(gen);
        }, function (e) {
          clearInflight(gen);
          throw e;
        });
      }).catch(function (e) {
        // A fault of the page itself must not leave the card connecting.
        console.error('[VPN] connect failed:', e && e.message ? e.message : e);
        if (!stale(gen) && VpnState.status === 'connecting') {
          VpnState.keyData = null;
          VpnState.set('disconnected');
        }
      });
    });
  };

  module._tryEndpoint = function (host, port, authKey, gen) {
    var settings = attemptSettings(host, port, authKey);
    function abandon() { return stopOwnClient(gen).then(function () { return 'cancelled'; }); }
    function confirm() {
      return confirmRunning(gen).then(function (result) { return result === 'cancelled' ? abandon() : result; });
    }
    VpnState._tunnelGen = gen;
    return Promise.resolve().then(function () {
      return ininative.connectVpn(settings);
    }).then(function (ok) {
      if (cancelled(gen)) return abandon();
      if (!ok) return START_FALSE;
      if (detectedDevice === 'web') return 'connected';
      return confirm();
    }, function (error) {
      if (cancelled(gen)) return abandon();
      return failureText(error);
    }).catch(function (error) {
      return failureText(error);
    });
  };

  module.disconnect = function () {
    var gen = nextGen();
    markInflight(gen);
    var duration = durationSec();
    var server = VpnState.host || '';
    return Promise.resolve().then(function () {
      return ininative.disconnectVpn();
    }).then(function () {
      if (stale(gen)) return;
      callApp('_stopHeartbeat');
      callApp('_stopStatsPolling');
      try {
        Store.del('vpn_session');
      } catch (e) { /* the record goes with the next write */ }
      VpnState.set('disconnected', { keyData: null, _lastPollRunning: false, connectedAt: null });
      _vpnTrack('vpn_disconnect', { reason: 'user', server: server, duration_sec: duration });
      showToast('VPN отключён', 'info');
    }, function (error) {
      if (stale(gen)) return;
      var e = error || {};
      var message = typeof e === 'string' ? e : text(e.message) || text(e.error);
      console.error('[VPN] disconnect failed: ' + (message || 'native error'));
      _vpnTrack('vpn_disconnect_error', { server: server, error: message });
      showToast('Ошибка при отключении VPN', 'error');
    }).then(function () {
      clearInflight(gen);
    });
  };

  module._saveVpnSession = function () {
    try {
      Store.set('vpn_session', {
        host: VpnState.host || null,
        protocol: VpnState.protocol || 'auto',
        whitelist: VpnModes.whitelist === true,
        zrk: VpnState.zrk || null,
        connectedAt: VpnState.connectedAt || Date.now()
      });
    } catch (e) { /* the connection stands without its record */ }
  };

  return module;
})();
