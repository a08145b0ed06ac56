// Connection monitoring: the native side pushes nothing, so the page asks.
// Status polling adopts a client found running and ends the connection when
// the client is gone, each only after two equal samples; traffic polling and
// the service heartbeat run while connected; the stored connection record is
// restored when a running client is adopted.
(function () {
  'use strict';

  var STATUS_POLL_MS = 2000;
  var STATS_POLL_MS = 2000;
  var HEARTBEAT_MS = 55 * 60 * 1000;

  function app() { return typeof App !== 'undefined' && App ? App : VpnModule; }

  function callApp(name, args) {
    var a = app();
    try {
      if (a && typeof a[name] === 'function') return a[name].apply(a, args || []);
    } catch (e) {
      console.error('[VPN] ' + name + ' failed:', e && e.message ? e.message : e);
    }
    return undefined;
  }

  // The traffic figures count the account's connection: they start again at zero.
  AccountData.register('traffic figures', function () {
    VpnState.bytesUp = 0;
    VpnState.bytesDown = 0;
    callApp('_updateStatsUI');
  });

  function pageHidden() {
    return document.hidden === true || document.visibilityState === 'hidden';
  }

  function durationSec() {
    var at = VpnState.connectedAt;
    return at ? Math.round((Date.now() - at) / 1000) : 0;
  }

  VpnModule._startStatusPolling = function () {
    app()._stopStatusPolling();
    VpnState._statusTimer = setInterval(function () {
      if (!pageHidden()) app()._statusPollTick();
    }, STATUS_POLL_MS);
    if (!VpnState._visListenerAdded) {
      VpnState._visListenerAdded = true;
      document.addEventListener('visibilitychange', function () {
        if (!pageHidden() && VpnState._statusTimer) app()._statusPollTick();
      });
    }
  };

  VpnModule._stopStatusPolling = function () {
    if (VpnState._statusTimer) clearInterval(VpnState._statusTimer);
    VpnState._statusTimer = null;
  };

  // One sample. The state changes only when two kept samples in a row agree
  // and disagree with the status; a tick that has nothing certain keeps nothing.
  VpnModule._statusPollTick = function () {
    if (VpnState._inflightOp) return Promise.resolve();
    var gen = VpnState._opGen || 0;
    return Promise.resolve().then(function () {
      return VpnModule._queryStatus();
    }).then(function (status) {
      if (!status || !status.sample) return;
      // An operation that began while the answer was on its way owns the state.
      if (VpnState._inflightOp || (VpnState._opGen || 0) !== gen) return;
      var current = VpnState.status;
      if (current === 'connecting') return;
      var running = status.running === true;
      var previous = VpnState._lastPollRunning;
      VpnState._lastPollRunning = running;
      if (running !== previous) return;
      if (running && current !== 'connected') app()._adoptFromPoll();
      else if (!running && current === 'connected') app()._autoDisconnect();
    }).catch(function (e) {
      console.error('[VPN] status tick failed:', e && e.message ? e.message : e);
    });
  };

  // A client that runs while the page thinks otherwise (started elsewhere, or
  // by an earlier page load).
  VpnModule._adoptFromPoll = function () {
    app()._restoreVpnSession();
    if (!VpnState.connectedAt) VpnState.connectedAt = Date.now();
    VpnState.set('connected');
    callApp('_startHeartbeat');
    callApp('_startStatsPolling');
    _vpnTrack('vpn_connect', {
      server: VpnState.host || '',
      mode: VpnModes.gaming ? 'game' : 'default',
      use_proxy: VpnState.useProxy === true,
      source: 'status_poll'
    });
  };

  // The client has ended by itself; the status query has already recorded that
  // end, so nothing is stopped and nothing is shown.
  VpnModule._autoDisconnect = function () {
    var duration = durationSec();
    var server = VpnState.host || '';
    console.warn('[VPN] авто-дисконнект: натив getStatus running=false после ' + duration +
      'с (движок остановился). proto=' + VpnState.protocol);
    callApp('_stopHeartbeat');
    callApp('_stopStatsPolling');
    VpnState.keyData = null;
    VpnState.connectedAt = null;
    try {
      Store.del('vpn_session');
    } catch (e) { /* the record goes with the next write */ }
    VpnState.set('disconnected');
    _vpnTrack('vpn_disconnect', { reason: 'auto', server: server, duration_sec: duration });
  };

  VpnModule._startStatsPolling = function () {
    app()._stopStatsPolling();
    var timer = setInterval(function () {
      if (pageHidden()) return;
      // A late answer of an earlier run must not stop a newer one.
      function stopOwn() {
        if (VpnState._statsTimer === timer) app()._stopStatsPolling();
      }
      Promise.resolve().then(function () {
        return NativeBridge.invoke('get_traffic', {});
      }).then(function (answer) {
        if (!answer || typeof answer !== 'object') {
          stopOwn();
          return;
        }
        if (VpnState._statsTimer !== timer) return;
        VpnState.bytesUp = Number(answer.bytes_up) || 0;
        VpnState.bytesDown = Number(answer.bytes_down) || 0;
        callApp('_updateStatsUI');
      }, stopOwn);
    }, STATS_POLL_MS);
    VpnState._statsTimer = timer;
  };

  VpnModule._stopStatsPolling = function () {
    if (VpnState._statsTimer) clearInterval(VpnState._statsTimer);
    VpnState._statsTimer = null;
  };

  VpnModule._startHeartbeat = function () {
    app()._stopHeartbeat();
    VpnState._heartbeatTimer = setInterval(function () {
      Promise.resolve().then(function () { return API.heartbeat(); }).catch(function () {});
    }, HEARTBEAT_MS);
  };

  VpnModule._stopHeartbeat = function () {
    if (VpnState._heartbeatTimer) clearInterval(VpnState._heartbeatTimer);
    VpnState._heartbeatTimer = null;
  };

  VpnModule._restoreVpnSession = function () {
    try {
      var record = Store.get('vpn_session');
      if (!record || typeof record !== 'object' || Array.isArray(record)) return false;
      ['host', 'protocol', 'zrk'].forEach(function (key) {
        if (record[key] !== undefined && record[key] !== null) VpnState[key] = record[key];
      });
      if (typeof record.connectedAt === 'number' && isFinite(record.connectedAt)) VpnState.connectedAt = record.connectedAt;
      if (record.whitelist === true) {
        VpnModes.setWhitelist(true);
        var item = document.getElementById('sb-zrk-btn');
        if (item) item.classList.remove('hidden');
      }
      return true;
    } catch (e) {
      return false;
    }
  };
})();
