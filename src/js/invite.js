// Invite keys and the referral code: the two sharing screens and the key
// sheets, as members of ScreenModule. Everything the service sends is set as
// text; a key's id travels as a number.
(function () {
  'use strict';

  var REFER_PLACEHOLDER = '\u00b7\u00b7\u00b7\u00b7\u00b7\u00b7\u00b7\u00b7';
  var REFER_FAILED = '\u2014\u2014\u2014\u2014\u2014\u2014';
  var COPIED_MS = 1800;

  var lastCreatedKey = '';
  var creating = false;
  var sharing = false;

  function byId(id) { return document.getElementById(id); }

  // The keys, the key just created and the referral record belong to the session.
  var restoreMarkup = AccountData.markupKeeper(['invite-keys-list', 'new-invite-key-code', 'refer-code', 'refer-stats']);
  AccountData.register('invite keys and referral', function () {
    lastCreatedKey = '';
    closeModal('create-invite-key-modal');
    closeModal('show-invite-key-modal');
    restoreMarkup();
  });
  function app() { return typeof App !== 'undefined' && App ? App : ScreenModule; }
  function text(value) { return value === undefined || value === null ? '' : String(value); }
  function show(el, on) { if (el) el.classList.toggle('hidden', !on); }

  function showOnly(ids, visible) {
    ids.forEach(function (id) { show(byId(id), id === visible); });
  }

  function listLine(list, message, cls) {
    list.textContent = '';
    var line = document.createElement('div');
    line.className = 'invite-list-line ' + cls;
    line.textContent = message;
    list.appendChild(line);
  }

  function failureText(error, fallback) {
    return error && error.error ? String(error.error) : fallback;
  }

  function option(select, value, label) {
    var el = document.createElement('option');
    el.value = text(value);
    el.textContent = text(label);
    select.appendChild(el);
  }

  function clipboardWriter() {
    var clip = window.navigator && window.navigator.clipboard;
    return clip && typeof clip.writeText === 'function' ? clip : null;
  }

  // What the row's second line says about the key's activations.
  ScreenModule._inviteActivationText = function (key) {
    var k = key || {};
    var max = Number(k.max_activations) || 1;
    var used = Number(k.activations_used) || 0;
    if (max > 1) return 'активаций: ' + used + '/' + max;
    if (used !== 0) return '📱 ' + (k.device_name ? String(k.device_name) : 'активирован');
    return k.status === 'active' ? 'не активирован' : '—';
  };

  // The ready-made message that shares a referral code.
  ScreenModule._referShareText = function (code) {
    return 'Привет! 👋 Я пользуюсь VPN Tenvar — у меня всё стабильно работает, ' +
      'делюсь с тобой своим промокодом, чтобы ты тоже попробовал' + '.' + '\n\n' +
      'Твой промокод: ' + code + '\n' +
      'Скачать: ' + BuildSettings.LEGAL_SITE_ORIGIN + '\n\n' +
      'Активируй код в приложении сразу после регистрации — и пользуйся 🙂';
  };

  ScreenModule.openInviteScreen = function () {
    navigateTo('screen-invite');
  };

  ScreenModule._setupInviteScreen = function () {
    var states = ['invite-guest-state', 'invite-keysession-state', 'invite-authed-state'];
    if (!Auth.isLoggedIn()) {
      showOnly(states, 'invite-guest-state');
      return;
    }
    if (Store.get('is_key_session')) {
      showOnly(states, 'invite-keysession-state');
      return;
    }
    showOnly(states, 'invite-authed-state');
    app().loadInviteKeys();
  };

  ScreenModule.loadInviteKeys = function () {
    var list = byId('invite-keys-list');
    if (!list) return Promise.resolve();
    var cached = API.getCached('invite_keys');
    var cachedText = cached ? JSON.stringify(cached) : null;
    // Only the newest load of the list may draw.
    var asked = AccountData.ticket('invite keys');
    if (cached) app()._renderInviteKeysData(cached);
    else listLine(list, 'Загрузка...', 'muted');
    return Promise.resolve().then(function () { return API.getInviteKeys(); }).then(function (keys) {
      if (!asked.live()) return;
      if (!cached || JSON.stringify(keys) !== cachedText) app()._renderInviteKeysData(keys);
    }, function () {
      if (asked.live() && !cached) listLine(list, 'Ошибка загрузки ключей', 'error');
    });
  };

  ScreenModule._renderInviteKeysData = function (keys) {
    var list = byId('invite-keys-list');
    if (!list) return;
    var items = Array.isArray(keys) ? keys : [];
    list.textContent = '';
    if (!items.length) {
      listLine(list, 'Нет ключей. Создайте первый!', 'muted centered');
      return;
    }
    var group = document.createElement('div');
    group.className = 'group settings-group';
    items.forEach(function (key) {
      var k = key || {};
      var row = tmpl('tmpl-invite-key-row');
      var active = k.status === 'active';
      _setText(row, '[data-slot="code"]', text(k.code).toUpperCase());
      _setText(row, '[data-slot="label"]', k.label ? String(k.label) + ' · ' : '');
      _setText(row, '[data-slot="meta"]', text(k.tariff_name) + ' · ' + app()._inviteActivationText(k));
      var rowEl = row.querySelector('.invite-key-row');
      if (rowEl && !active) rowEl.classList.add('is-revoked');
      var status = row.querySelector('[data-slot="status"]');
      if (status) {
        status.textContent = active ? 'Активен' : 'Отозван';
        status.classList.add(active ? 'is-active' : 'is-revoked');
      }
      var del = row.querySelector('[data-slot="delete"]');
      if (del) {
        if (active) {
          var id = Number(k.id);
          del.setAttribute('data-key-id', String(id));
          del.addEventListener('click', function () { app().revokeInviteKey(id); });
        } else {
          del.parentNode.removeChild(del);
        }
      }
      group.appendChild(row);
    });
    list.appendChild(group);
  };

  ScreenModule.openCreateInviteKey = function () {
    var error = byId('cik-error');
    var label = byId('cik-label');
    var count = byId('cik-max-act');
    var hint = byId('cik-act-hint');
    var btn = byId('cik-btn');
    var select = byId('cik-tariff-select');
    if (error) {
      error.textContent = '';
      show(error, false);
    }
    if (label) label.value = '';
    if (count) {
      count.removeAttribute('max');
      count.value = '1';
    }
    if (hint) hint.textContent = '';
    if (btn) btn.disabled = creating;
    if (select) {
      select.textContent = '';
      option(select, '', 'Загрузка...');
    }
    openModal('create-invite-key-modal');

    // Only this opening's answers fill the sheet: not an earlier opening's, nor an ended session's.
    var asked = AccountData.ticket('create-key sheet');
    return Promise.resolve().then(function () { return API.getBalance(); }).then(function (balance) {
      if (!asked.live()) return undefined;
      if (Store.get('role') === 'admin') {
        return Promise.resolve().then(function () { return API.getTariffs(); }).then(function (tariffs) {
          if (!select || !asked.live()) return;
          select.textContent = '';
          var plans = Array.isArray(tariffs) ? tariffs : [];
          if (!plans.length) {
            option(select, '', 'Нет тарифов');
            if (btn) btn.disabled = true;
            return;
          }
          plans.forEach(function (plan) { option(select, plan && plan.id, plan && plan.name); });
        }, function () {
          if (asked.live()) app()._cikShowError('Ошибка загрузки тарифов', select, btn);
        });
      }
      var b = balance || {};
      var plan = b.selected_tariff;
      if (!select) return undefined;
      select.textContent = '';
      // Without a current plan there is nothing a key could carry.
      if (!plan || typeof plan !== 'object' || plan.id === undefined || plan.id === null) {
        option(select, '', 'Нет тарифов');
        if (btn) btn.disabled = true;
        return undefined;
      }
      option(select, plan.id, plan.name);
      var free = typeof b.slots_free === 'number' && isFinite(b.slots_free) ? b.slots_free : 0;
      if (count) {
        count.max = String(free);
        if ((parseInt(count.value, 10) || 0) > free) count.value = String(free);
      }
      var max = typeof plan.max_devices === 'number' ? plan.max_devices : '—';
      if (hint) hint.textContent = '(свободно ' + free + ' из ' + max + ')';
      return undefined;
    }, function () {
      if (asked.live()) app()._cikShowError('Не удалось загрузить тариф', select, btn);
    });
  };

  ScreenModule._cikShowError = function (message, select, button) {
    var error = byId('cik-error');
    if (error) {
      error.textContent = text(message);
      show(error, true);
    }
    if (select) {
      select.textContent = '';
      option(select, '', '—');
    }
    if (button) button.disabled = true;
  };

  ScreenModule.submitCreateInviteKey = function () {
    var select = byId('cik-tariff-select');
    var labelInput = byId('cik-label');
    var count = byId('cik-max-act');
    var error = byId('cik-error');
    var btn = byId('cik-btn');
    if (creating) return Promise.resolve();
    var tariffId = parseInt(select ? select.value : '', 10);
    var label = labelInput ? String(labelInput.value).trim() : '';
    show(error, false);
    if (!isFinite(tariffId)) {
      if (error) {
        error.textContent = 'Выберите тариф';
        show(error, true);
      }
      return Promise.resolve();
    }
    creating = true;
    if (btn) {
      btn.disabled = true;
      btn.textContent = 'Создаю...';
    }
    var activations = parseInt(count ? count.value : '', 10) || 1;
    if (activations < 1) activations = 1;
    var record = { tariff_id: tariffId, label: label, max_activations: activations };
    if (!label) delete record.label;

    var asked = AccountData.ticket();
    return Promise.resolve().then(function () { return API.createInviteKey(record); }).then(function (answer) {
      // The key of an ended session is not shown to the next one.
      if (!asked.live()) return;
      var a = answer || {};
      if (a.error) throw a;
      // A success that names no key leaves nothing to show or copy.
      if (a.code === undefined || a.code === null || a.code === '') throw {};
      lastCreatedKey = String(a.code);
      _setText(document, '#new-invite-key-code', lastCreatedKey.toUpperCase());
      closeModal('create-invite-key-modal');
      openModal('show-invite-key-modal');
      app().loadInviteKeys();
    }).catch(function (e) {
      if (error && asked.live()) {
        error.textContent = failureText(e, 'Ошибка создания ключа');
        show(error, true);
      }
    }).then(function () {
      creating = false;
      if (btn) {
        btn.disabled = false;
        btn.textContent = 'Создать ключ';
      }
    });
  };

  ScreenModule.copyInviteKey = function () {
    var code = lastCreatedKey;
    if (!code) return Promise.resolve();
    var clip = clipboardWriter();
    if (!clip) {
      showToast(code, 'success');
      return Promise.resolve();
    }
    return Promise.resolve().then(function () { return clip.writeText(code); }).then(function () {
      showToast('Ключ скопирован', 'success');
    }, function () {
      showToast(code, 'success');
    });
  };

  ScreenModule.revokeInviteKey = function (id) {
    if (!window.confirm('Удалить ключ? Устройство будет отключено от VPN.')) return Promise.resolve();
    var buttons = document.querySelectorAll('[data-key-id="' + Number(id) + '"]');
    var setBusy = function (on) {
      for (var i = 0; i < buttons.length; i++) buttons[i].disabled = on;
    };
    setBusy(true);
    var asked = AccountData.ticket();
    return Promise.resolve().then(function () { return API.revokeInviteKey(id); }).then(function () {
      if (!asked.live()) return;
      showToast('Ключ удалён', 'success');
      app().loadInviteKeys();
    }, function (e) {
      if (!asked.live()) return;
      setBusy(false);
      showToast(failureText(e, 'Ошибка удаления ключа'), 'error');
    });
  };

  ScreenModule.openReferScreen = function () {
    navigateTo('screen-refer');
  };

  ScreenModule._setupReferScreen = function () {
    var states = ['refer-guest-state', 'refer-authed-state'];
    if (!Auth.isLoggedIn()) {
      showOnly(states, 'refer-guest-state');
      return Promise.resolve();
    }
    showOnly(states, 'refer-authed-state');
    // A code left from an earlier visit (perhaps another account's) never stands in for this one.
    _setText(document, '#refer-code', REFER_PLACEHOLDER);
    show(byId('refer-stats'), false);
    var cached = API.getCached('promo');
    var asked = AccountData.ticket('referral');
    if (cached) app()._renderReferData(cached);
    return Promise.resolve().then(function () { return API.getPromo(); }).then(function (promo) {
      if (asked.live()) app()._renderReferData(promo);
    }, function () {
      if (asked.live() && !cached) _setText(document, '#refer-code', REFER_FAILED);
    });
  };

  ScreenModule._renderReferData = function (promo) {
    if (!promo || typeof promo !== 'object' || Array.isArray(promo) || !Object.keys(promo).length) return;
    _setText(document, '#refer-code', promo.code ? String(promo.code) : REFER_FAILED);
    var stats = byId('refer-stats');
    var count = Number(promo.redeemed_by_count);
    if (count > 0) {
      _setText(document, '#refer-stat-count', String(promo.redeemed_by_count));
      show(stats, true);
    } else {
      show(stats, false);
    }
  };

  ScreenModule.shareReferCode = function () {
    var codeEl = byId('refer-code');
    var code = codeEl ? String(codeEl.textContent || '').trim() : '';
    if (!code || code === REFER_PLACEHOLDER || code === REFER_FAILED || sharing) return Promise.resolve();
    var message = app()._referShareText(code);
    var nav = window.navigator || {};
    sharing = true;

    var shared = typeof nav.share === 'function'
      ? Promise.resolve().then(function () { return nav.share({ text: message }); }).then(
        function () { return true; }, function () { return false; })
      : Promise.resolve(false);

    return shared.then(function (done) {
      if (done) return undefined;
      var clip = clipboardWriter();
      if (!clip) return undefined;
      return Promise.resolve().then(function () { return clip.writeText(message); }).then(function () {
        markCopied(byId('refer-share-btn'));
      }, function () { /* nothing to show */ });
    }).then(function () {
      sharing = false;
    });
  };

  // The button says the text is copied, then shows what it said before; a
  // press meanwhile keeps the original to come back to.
  function markCopied(btn) {
    if (!btn) return;
    if (!btn.__tvOriginal) {
      btn.__tvOriginal = Array.prototype.map.call(btn.childNodes, function (node) { return node.cloneNode(true); });
    }
    if (btn.__tvCopiedTimer) clearTimeout(btn.__tvCopiedTimer);
    btn.textContent = '✓ Текст скопирован';
    btn.__tvCopiedTimer = setTimeout(function () {
      btn.textContent = '';
      btn.__tvOriginal.forEach(function (node) { btn.appendChild(node); });
      btn.__tvOriginal = null;
      btn.__tvCopiedTimer = null;
    }, COPIED_MS);
  }
})();
