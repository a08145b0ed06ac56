// Whitelist mode: when the service gives no answer at all, a whitelist key is
// fetched through the partner channel, offered in the network sheet, and the
// tunnel client is started with the [zrk] settings once the process is seen
// running. Members join VpnModule (js/vpn_connect.js), so they reach App
// through the merge.

(function () {
  'use strict';

  var ZRK_KEY_TIMEOUT_MS = 20000;
  var ZRK_HOST_LABEL = 'LTE';
  var SHEET_ID = 'net-status-modal';

  // The partner channel's bootstrap configuration; it never starts a VPN connection.
  if (!VpnModule.ZRK_FALLBACK_KEY) {
    VpnModule.ZRK_FALLBACK_KEY = { key_data: String(BuildSettings.ZRK_BOOTSTRAP_CONFIG || '') };
  }

  function byId(id) { return document.getElementById(id); }

  // Members are reached through App once it exists, so the module that owns one wins.
  function app() { return typeof App !== 'undefined' && App ? App : VpnModule; }

  // A whitelist key fetched in one session must not start the next one's tunnel.
  AccountData.register('whitelist key', function () { VpnState._pendingZrkKey = null; });

  function callApp(name, args) {
    var a = app();
    try {
      if (a && typeof a[name] === 'function') return a[name].apply(a, args || []);
    } catch (e) {
      console.error('[ZRK] ' + name + ' failed:', e && e.message ? e.message : e);
    }
    return undefined;
  }

  function track(name, data) { callApp('_vpnTrack', [name, data || {}]); }

  function toast(silent, message, type) {
    if (!silent) showToast(message, type);
  }

  function stale(gen) { return (VpnState._opGen || 0) > gen; }

  function nextGen() {
    VpnState._opGen = (VpnState._opGen || 0) + 1;
    return VpnState._opGen;
  }

  function setBootstrap() {
    window.ZRK_BOOTSTRAP_CONFIG = VpnModule.ZRK_FALLBACK_KEY.key_data;
  }

  function showMenuItem(on) {
    var item = byId('sb-zrk-btn');
    if (item) item.classList.toggle('hidden', !on);
  }

  function isNoAnswer(error) {
    return !!error && (error.status === 0 || error.error === 'zrk_key_timeout');
  }

  function errorCode(error) {
    return error && typeof error.error === 'string' ? error.error : '';
  }

  function failureText(error) {
    if (typeof error === 'string') return error;
    if (error && typeof error.error === 'string' && error.error) return error.error;
    if (error && typeof error.message === 'string') return error.message;
    return '';
  }

  // The in-flight mark, the own-client stop and the confirmation are the
  // connect core's: one rule for ordinary and whitelist connects.
  function markInflight(gen) { VpnModule._markInflight(gen); }
  function clearInflight(gen) { VpnModule._clearInflight(gen); }
  function stopOwnClient(gen) { return VpnModule._stopOwnClient(gen); }

  // An answer without a subscription text would start the client with nothing
  // to connect to: it counts as an unreadable answer.
  VpnModule._checkZrkKey = function (answer) {
    if (answer && typeof answer === 'object' && typeof answer.key_data === 'string' && answer.key_data.trim() !== '') {
      return answer;
    }
    throw { status: 200, error: 'parse_error', message: 'Неверный ответ сервера' };
  };

  // The whitelist key, partner channel first, raced against its own limit.
  VpnModule._requestZrkKey = function () {
    var timer = null;
    var limit = new Promise(function (resolve, reject) {
      timer = setTimeout(function () {
        reject({ status: 0, error: 'zrk_key_timeout' });
      }, ZRK_KEY_TIMEOUT_MS);
    });
    var request = Promise.resolve().then(function () {
      return API.zrkKey(VpnModes.useProxy, true);
    }).then(function (answer) {
      return app()._checkZrkKey(answer);
    });
    return Promise.race([request, limit]).then(function (answer) {
      clearTimeout(timer);
      return answer;
    }, function (error) {
      clearTimeout(timer);
      throw error;
    });
  };

  // Waits until the native status reports the client running, as an ordinary
  // connect does. Answers "connected", "cancelled" or the failure detail.
  VpnModule._confirmZrkRunning = function (gen) {
    if (detectedDevice === 'web') return Promise.resolve('connected');
    return VpnModule._confirmRunning(gen);
  };

  VpnModule._showNetStatus = function (icon, title, message) {
    var iconEl = byId('net-status-icon');
    var titleEl = byId('net-status-title');
    var msgEl = byId('net-status-msg');
    var confirm = byId('net-status-confirm');
    var dismiss = byId('net-status-dismiss');
    if (iconEl) iconEl.textContent = icon;
    if (titleEl) titleEl.textContent = title;
    if (msgEl) msgEl.textContent = message;
    if (confirm) confirm.classList.add('hidden');
    if (dismiss) dismiss.textContent = 'Понятно';
    openModal(SHEET_ID);
  };

  VpnModule._showWhitelistOffer = function () {
    app()._showNetStatus('🚧', 'Белые списки',
      'У вас включены белые списки. ВПН работает в ограниченном режиме через наших партнёров.');
    var confirm = byId('net-status-confirm');
    var dismiss = byId('net-status-dismiss');
    if (confirm) confirm.classList.remove('hidden');
    if (dismiss) dismiss.textContent = 'Отменить';
  };

  VpnModule._enterWhitelistMode = function () {
    if (VpnState.protocol !== 'zrk') VpnState._preWhitelistProtocol = VpnState.protocol;
    VpnModes.setWhitelist(true);
    VpnState.protocol = 'zrk';
    showMenuItem(true);
    track('zrk_enter');
  };

  function zrkDebugOn() {
    try {
      if (typeof DevMode === 'undefined' || !DevMode) return false;
      var flag = DevMode.isZrkDebug;
      return typeof flag === 'function' ? flag.call(DevMode) === true : flag === true;
    } catch (e) {
      return false;
    }
  }

  VpnModule._exitWhitelistMode = function () {
    if (zrkDebugOn()) {
      console.warn('[dev] выход из режима ZRK подавлен: включена отладка ZRK');
      return;
    }
    if (!VpnModes.whitelist && VpnState.protocol !== 'zrk') return;
    VpnModes.setWhitelist(false);
    VpnState._pendingZrkKey = null;
    VpnState.protocol = VpnState._preWhitelistProtocol || 'auto';
    VpnState.zrk = null;
    showMenuItem(false);
    track('zrk_exit');
  };

  // Called by the connect when its key request got no answer; gen is that connect's.
  VpnModule._detectZrkOrOffer = function (gen, silent) {
    setBootstrap();
    VpnState.set('connecting');
    return app()._requestZrkKey().then(function (key) {
      if (stale(gen)) return undefined;
      VpnState._pendingZrkKey = key;
      if (VpnState._zrkOfferedThisSession && VpnModes.zrkAuto) {
        return app()._connectWhitelist(gen, silent, key);
      }
      VpnState._zrkOfferedThisSession = true;
      app()._showWhitelistOffer();
      VpnState.set('disconnected');
      return undefined;
    }, function (error) {
      if (stale(gen)) return;
      VpnState.set('disconnected');
      console.error('[ZRK] whitelist key request failed: ' + (errorCode(error) || 'network'));
      if (isNoAnswer(error)) {
        app()._showNetStatus('📡', 'Нет интернета', 'Упс, у вас кажется не подключён интернет!');
      } else {
        toast(silent, errorCode(error) || 'Не удалось получить ZRK-ключ', 'error');
      }
    });
  };

  // "Продолжить" in the offer sheet.
  VpnModule._confirmWhitelist = function () {
    closeModal(SHEET_ID);
    VpnModes.setZrkAuto(true);
    VpnState._zrkOfferedThisSession = true;
    var gen = nextGen();
    app()._enterWhitelistMode();
    Promise.resolve(app()._connectWhitelist(gen, false, VpnState._pendingZrkKey || null)).catch(function () {});
  };

  VpnModule._connectWhitelist = function (gen, silent, prefetched) {
    app()._enterWhitelistMode();
    setBootstrap();
    if (stale(gen)) return Promise.resolve();
    VpnState.set('connecting');
    var keyStep = prefetched ? Promise.resolve(prefetched) : app()._requestZrkKey();
    return keyStep.then(function (key) {
      return startWith(gen, silent, key);
    }, function (error) {
      if (stale(gen)) return;
      VpnState.set('disconnected');
      var noAnswer = isNoAnswer(error);
      if (noAnswer) {
        console.error('[ZRK] партнёрский канал не отдал ключ (' + (errorCode(error) || 'network') +
          ') — на резервный ключ VPN НЕ поднимаем (резерв только для API).');
      } else {
        console.error('[ZRK] whitelist key request failed: ' + (errorCode(error) || 'network'));
      }
      track('vpn_connect_failed', {
        reason: noAnswer ? 'zrk_key_unreachable' : 'zrk_getkey_error',
        stage: 'zrk_getkey',
        detail: errorCode(error) || 'network',
        proto: 'zrk'
      });
      toast(silent, errorCode(error) || 'Не удалось получить ZRK-ключ', 'error');
    });
  };

  function startWith(gen, silent, key) {
    if (stale(gen)) return undefined;
    var limitMb = Number(key.limit_mb) || 0;
    VpnState.zrk = { limitMb: limitMb };
    var settings = ProtocolRegistry.get('zrk').buildArgs(key.key_data, key.server, VpnModes, key);
    console.log('[ZRK] connect settings: source=server | server=' + (settings.server || '') +
      ' | limitMb=' + settings.limitMb + ' | port=' + settings.socksPort);
    markInflight(gen);
    VpnState._tunnelGen = gen;

    function fail(reason, detail, message) {
      console.error('[ZRK] start failed: ' +
        (detail === undefined ? 'native connectVpn returned false' : detail || 'native error'));
      VpnState.set('disconnected');
      var data = { reason: reason, stage: 'handshake', proto: 'zrk' };
      if (detail !== undefined) data.detail = detail;
      track('vpn_connect_failed', data);
      toast(silent, message, 'error');
    }

    return Promise.resolve().then(function () {
      return ininative.connectVpn(settings);
    }).then(function (ok) {
      if (stale(gen)) return stopOwnClient(gen);
      if (ok === false) {
        fail('zrk_native_false', undefined, 'Не удалось поднять ZRK-подключение');
        return undefined;
      }
      return app()._confirmZrkRunning(gen).then(function (result) {
        if (result === 'cancelled' || stale(gen)) return stopOwnClient(gen);
        if (result !== 'connected') {
          // The client never came up (or ended at once): it must not linger.
          return stopOwnClient(gen).then(function () {
            if (stale(gen)) return;
            fail('zrk_native_error', result, result || 'Ошибка ZRK');
          });
        }
        VpnState.host = ZRK_HOST_LABEL;
        VpnState.keyData = key.key_data;
        VpnState._lastPollRunning = true;
        VpnState.connectedAt = Date.now();
        VpnState.set('connected');
        callApp('_saveVpnSession');
        callApp('_startHeartbeat');
        callApp('_startStatsPolling');
        callApp('_setupZrkScreen');
        track('vpn_connect', {
          server: typeof key.server === 'string' ? key.server : '',
          mode: 'whitelist',
          use_proxy: false,
          proto: 'zrk'
        });
        toast(silent, 'Белые списки: подключено', 'success');
        return undefined;
      });
    }, function (error) {
      if (stale(gen)) return stopOwnClient(gen);
      var text = failureText(error);
      fail('zrk_native_error', text, text || 'Ошибка ZRK');
      return undefined;
    }).then(function () {
      clearInflight(gen);
    }, function (e) {
      clearInflight(gen);
      throw e;
    });
  }
})();
