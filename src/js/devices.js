// Devices screen and the device-limit sheet: the account's devices with the
// delete of any but this one, the over-limit warning, and the sheet a sign-in
// refused for the device limit opens. Members of ScreenModule.
(function () {
  'use strict';

  var OS_SIGNS = { ios: '📱', android: '📱', windows: '🖥️', macos: '💻', linux: '🖥️' };
  var OTHER_SIGN = '📱';
  var NO_SESSION = 'Нет активной сессии. Войдите с другого устройства и удалите это.';

  // The sheet's typed login and password, held only while the sheet is open.
  var limitCreds = null;

  function byId(id) { return document.getElementById(id); }

  // The account's devices go with its session; a load still on its way is dropped.
  var restoreMarkup = AccountData.markupKeeper(['devices-list', 'devices-error']);
  AccountData.register('devices', restoreMarkup);

  function app() { return typeof App !== 'undefined' && App ? App : ScreenModule; }

  function callApp(name, args) {
    var a = app();
    return a && typeof a[name] === 'function' ? a[name].apply(a, args || []) : undefined;
  }

  function failureText(error, fallback) {
    return error && error.error ? String(error.error) : fallback;
  }

  function shortDate(seconds) {
    var n = Number(seconds);
    if (!n || !isFinite(n)) return '—';
    return new Date(n * 1000).toLocaleDateString('ru-RU', { day: '2-digit', month: '2-digit', year: 'numeric' });
  }

  function firstElement(fragment) {
    return fragment && fragment.firstElementChild ? fragment.firstElementChild : null;
  }

  function screenMsg(text, isError) {
    var block = firstElement(tmpl('tmpl-screen-msg')) || document.createElement('div');
    block.classList.add('tv-screen-msg');
    if (isError) block.classList.add('error');
    var slot = block.querySelector('[data-slot="msg"]') || block;
    slot.textContent = text;
    return block;
  }

  function replaceList(list, node) {
    list.textContent = '';
    list.appendChild(node);
  }

  function hideWarning() {
    var banner = byId('devices-error');
    if (banner) banner.style.display = 'none';
  }

  function dropLimitCreds() {
    if (!limitCreds) return;
    limitCreds.login = null;
    limitCreds.password = null;
    limitCreds.live = false;
    limitCreds = null;
  }

  // Every way the sheet closes (its button, the backdrop, the handle, a swipe)
  // ends in the overlay losing "active"; the typed credentials go with it.
  (function watchLimitSheet() {
    var overlay = byId('device-limit-modal');
    if (!overlay || typeof MutationObserver === 'undefined') return;
    new MutationObserver(function () {
      if (!overlay.classList.contains('active')) dropLimitCreds();
    }).observe(overlay, { attributes: true, attributeFilter: ['class'] });
  })();

  // The sign before a device's info line; the devices screen also knows "web".
  ScreenModule._deviceOsSign = function (os, withWeb) {
    var key = String(os === undefined || os === null ? '' : os);
    if (Object.prototype.hasOwnProperty.call(OS_SIGNS, key)) return OS_SIGNS[key];
    if (withWeb && key === 'web') return '🖥️';
    return OTHER_SIGN;
  };

  // The stored account's plan limit and name; 1 and "" without a record or plan.
  ScreenModule._devicePlan = function (user) {
    var tariff = user && typeof user === 'object' ? user.tariff : null;
    var plan = tariff && typeof tariff === 'object' ? tariff : {};
    var max = Number(plan.max_devices);
    return {
      limit: isFinite(max) && max > 0 ? max : 1,
      name: plan.name === undefined || plan.name === null ? '' : String(plan.name)
    };
  };

  // The warning over the list, or "" when the list fits the plan.
  ScreenModule._deviceLimitWarning = function (count, user) {
    var plan = ScreenModule._devicePlan(user);
    if (!(count > plan.limit)) return '';
    return 'Превышен лимит (' + plan.limit + ') устройств для тарифа «' + plan.name + '». Удалите лишние.';
  };

  // The texts of one row: on the devices screen, or in the limit sheet (inSheet).
  ScreenModule._deviceRowTexts = function (device, currentId, inSheet) {
    var d = device || {};
    var current = !!currentId && d.device_uuid === currentId;
    var name = current ? 'Текущее устройство' : (d.name ? String(d.name) : 'Устройство');
    var info;
    if (inSheet) {
      info = ScreenModule._deviceOsSign(d.os, false) + ' ' + (d.os ? String(d.os) : '—');
    } else {
      info = ScreenModule._deviceOsSign(d.os, true) + ' ' + (d.name ? String(d.name) : (d.os ? String(d.os) : '—')) +
        ' · ' + (current ? 'сейчас' : 'был: ' + shortDate(d.last_seen));
    }
    return { current: current, name: name, info: info, button: current ? 'Текущее' : 'Удалить' };
  };

  function buildRow(device, currentId, inSheet) {
    var texts = ScreenModule._deviceRowTexts(device, currentId, inSheet);
    var row = firstElement(tmpl('tmpl-device-item'));
    if (!row) return { row: document.createElement('div'), btn: null, texts: texts };
    var nameEl = row.querySelector('[data-slot="name"]');
    var infoEl = row.querySelector('[data-slot="info"]');
    var btn = row.querySelector('[data-slot="btn"]');
    if (nameEl) {
      nameEl.textContent = texts.name;
      nameEl.classList.toggle('current', texts.current);
    }
    if (infoEl) infoEl.textContent = texts.info;
    if (btn) {
      btn.className = texts.current ? 'btn btn-secondary' : 'btn btn-danger';
      btn.textContent = texts.button;
      btn.disabled = texts.current;
    }
    return { row: row, btn: btn, texts: texts };
  }

  ScreenModule._buildDeviceItem = function (device, currentId) {
    var built = buildRow(device, currentId, false);
    var btn = built.btn;
    if (btn && !built.texts.current) {
      var id = device.id;
      // Held off while its delete runs: a second press would send it twice.
      btn.onclick = function () {
        btn.disabled = true;
        Promise.resolve(callApp('removeDevice', [id])).then(function () { btn.disabled = false; });
      };
    }
    return built.row;
  };

  ScreenModule._renderDevicesData = function (devices) {
    var list = byId('devices-list');
    if (!list) return;
    var items = Array.isArray(devices) ? devices : [];
    // Before the host has answered, the stored id is the same one.
    var currentId = NativeState.UUID || Store.get('device_uuid');

    var banner = byId('devices-error');
    var warning = ScreenModule._deviceLimitWarning(items.length, Store.get('user'));
    if (banner) {
      var text = banner.querySelector('.error-text');
      if (text) text.textContent = warning;
      banner.style.display = warning ? 'flex' : 'none';
    }

    list.textContent = '';
    if (items.length === 0) {
      list.appendChild(screenMsg('Нет подключённых устройств', false));
      return;
    }
    var group = document.createElement('div');
    group.className = 'group settings-group';
    items.forEach(function (device) {
      group.appendChild(callApp('_buildDeviceItem', [device, currentId]));
    });
    list.appendChild(group);
  };

  ScreenModule.loadDevices = function () {
    var list = byId('devices-list');
    if (!list) return Promise.resolve();
    // Only the newest load may draw: an older answer arriving late must not.
    var asked = AccountData.ticket('devices');
    if (!Auth.isLoggedIn()) {
      replaceList(list, screenMsg('Войдите в аккаунт чтобы видеть устройства', false));
      hideWarning();
      return Promise.resolve();
    }
    var cached = API.getCached('devices');
    if (cached) callApp('_renderDevicesData', [cached]);
    else {
      list.textContent = '';
      list.appendChild(tmpl('tmpl-skeleton-cards'));
    }
    return Promise.resolve().then(function () { return API.getDevices(); }).then(function (fresh) {
      if (!asked.live()) return;
      if (!cached || JSON.stringify(fresh) !== JSON.stringify(cached)) callApp('_renderDevicesData', [fresh]);
    }, function () {
      if (!asked.live() || cached) return;
      replaceList(list, screenMsg('Не удалось загрузить устройства', true));
      hideWarning();
    });
  };

  ScreenModule.removeDevice = function (id) {
    if (!window.confirm('Удалить устройство? Его VPN-ключ будет отозван.')) return Promise.resolve();
    var asked = AccountData.ticket();
    return Promise.resolve().then(function () { return API.deleteDevice(id); }).then(function () {
      if (!asked.live()) return undefined;
      showToast('Устройство удалено', 'success');
      return callApp('loadDevices');
    }, function (error) {
      if (asked.live()) showToast(failureText(error, 'Ошибка удаления'), 'error');
    });
  };

  ScreenModule._showDeviceLimitFlow = function (devices, limit, login, password) {
    var currentId = getDeviceUUID();
    var modal = byId('device-limit-modal');
    if (!modal) return;
    var list = Array.isArray(devices) ? devices : [];

    var text = modal.querySelector('.error-text');
    if (text) {
      text.textContent = 'Достигнут лимит устройств (' + limit + ' макс.). Удалите одно из подключённых, чтобы войти.';
    }
    var old = modal.querySelectorAll('.device-item');
    for (var i = 0; i < old.length; i++) old[i].parentNode.removeChild(old[i]);

    dropLimitCreds();
    var creds = { login: login, password: password, live: true };
    limitCreds = creds;

    var cancel = byId('device-limit-cancel');
    list.forEach(function (device) {
      var built = buildRow(device, currentId, true);
      var btn = built.btn;
      if (btn && !built.texts.current) {
        btn.onclick = function () {
          // Closed since it was filled: the credentials are gone with it.
          if (!creds.live) return;
          btn.disabled = true;
          btn.textContent = '...';
          Promise.resolve().then(function () {
            return callApp('_deleteDeviceAndRetryLogin', [device.id, list, creds.login, creds.password]);
          }).catch(function (error) {
            btn.disabled = false;
            btn.textContent = 'Удалить';
            showToast(failureText(error, 'Ошибка'), 'error');
          });
        };
      }
      if (cancel && cancel.parentNode) cancel.parentNode.insertBefore(built.row, cancel);
      else (modal.querySelector('.modal') || modal).appendChild(built.row);
    });
    openModal('device-limit-modal');
  };

  // Without a stored session the service cannot be asked to delete anything:
  // a sign-in refused for the device limit stores none.
  ScreenModule._deleteDeviceAndRetryLogin = function (id, devices, login, password) {
    if (!Auth.isLoggedIn()) return Promise.reject({ status: 0, error: NO_SESSION });
    return Promise.resolve().then(function () { return API.deleteDevice(id); }).then(function () {
      closeModal('device-limit-modal');
      showToast('Устройство удалено, выполняю вход...', 'success');
      return API.auth(login, password);
    }).then(function (answer) {
      Auth.save(answer);
      Store.set('user', answer);
      callApp('_applyUserData', [answer]);
      showToast('Добро пожаловать!', 'success');
      return callApp('_initAuthed');
    });
  };
})();
