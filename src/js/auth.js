// Account entry: the guest start screen, the sign-in and registration sheet,
// the activation resend, the password reset, the invite-key sign-in, the
// sign-out and the two entry states (signed in, guest).
var AuthModule = (function () {
  'use strict';

  // Module state lives here, not on the object: App holds copies of the members.
  var authModeValue = 'login';
  var pendingEmail = '';
  var resendBusy = false;

  var TAB_ON = 'background:var(--accent);color:#fff;';
  var TAB_OFF = 'background:transparent;color:var(--text-muted,#8892a4);';
  var RESEND_LABEL = 'Отправить письмо повторно';
  var ICON_PERSON = '<svg class="ico" viewBox="0 0 24 24" aria-hidden="true">' +
    '<circle cx="12" cy="8" r="4"/><path d="M4.5 20.5c0-4 3.4-6.5 7.5-6.5s7.5 2.5 7.5 6.5"/></svg>';
  var ICON_PLUS = '<svg class="ico" viewBox="0 0 24 24" aria-hidden="true"><path d="M12 5v14M5 12h14"/></svg>';

  // Field names whose values never go into a log line: the logs screen can copy them out.
  var SECRET_FIELD = /token|pass|secret|card|key|code/i;

  function byId(id) { return document.getElementById(id); }

  // Members are reached through App once it exists, so a later module's member wins.
  function app() { return typeof App !== 'undefined' && App ? App : AuthModule; }

  function call(name, args) {
    var a = app();
    if (a && typeof a[name] === 'function') return a[name].apply(a, args || []);
    return undefined;
  }

  function show(id, on) {
    var el = byId(id);
    if (el) el.classList.toggle('hidden', !on);
  }

  function setText(id, text) {
    var el = byId(id);
    if (el) el.textContent = text === undefined || text === null ? '' : String(text);
  }

  function showError(id, text) {
    setText(id, text);
    show(id, true);
  }

  function value(id) {
    var el = byId(id);
    return el ? String(el.value) : '';
  }

  function setBusy(id, busy, label) {
    var btn = byId(id);
    if (!btn) return;
    btn.disabled = busy;
    btn.textContent = label;
  }

  function has(object, key) {
    return !!object && typeof object === 'object' && object[key] !== undefined && object[key] !== null;
  }

  function statusOf(failure) {
    return failure && typeof failure === 'object' ? failure.status : undefined;
  }

  function errorOf(failure) {
    var e = failure && typeof failure === 'object' ? failure.error : undefined;
    return e === undefined || e === null || e === '' ? '' : String(e);
  }

  function statusWord(failure) {
    var s = statusOf(failure);
    return 'Ошибка ' + (s === undefined || s === null ? '' : String(s));
  }

  function setTab(tab, on) {
    if (!tab) return;
    tab.style.removeProperty('background');
    tab.style.removeProperty('background-color');
    tab.style.removeProperty('color');
    tab.style.cssText += on ? TAB_ON : TAB_OFF;
    tab.setAttribute('aria-selected', on ? 'true' : 'false');
  }

  function setResendButtons(busy) {
    ['auth-resend-btn', 'auth-resend-success-btn'].forEach(function (id) {
      var btn = byId(id);
      if (!btn) return;
      btn.textContent = busy ? 'Отправляю...' : RESEND_LABEL;
      btn.style.pointerEvents = busy ? 'none' : '';
      if (busy) btn.setAttribute('aria-disabled', 'true');
      else btn.removeAttribute('aria-disabled');
    });
  }

  // A session the page must not keep: clear it the way the sign-out does.
  function dropSession() {
    Auth.clear();
    Store.del('is_key_session');
    Store.del('user');
    call('_updateHeaderBtn');
  }

  // What was typed to open a session must not open it again for the next
  // person at this computer: emptied whenever a session begins or ends.
  var ENTRY_INPUTS = ['auth-login-input', 'auth-email-input', 'auth-pass-input', 'ik-auth-input'];
  function clearEntryForms() {
    ENTRY_INPUTS.forEach(function (id) {
      var el = byId(id);
      if (el) el.value = '';
    });
  }

  function logFailure(prefix, failure) {
    try {
      console.error(prefix, AuthModule._logSafe(failure));
    } catch (e) { /* logging never breaks the sign-in */ }
  }

  function welcome(answer) {
    Auth.save(answer);
    Store.set('user', answer);
    call('_applyUserData', [answer]);
    closeModal('connect-modal');
    var pass = byId('auth-pass-input');
    if (pass) pass.value = '';
    showToast('Добро пожаловать!', 'success');
    return call('_initAuthed');
  }

  function register(pass) {
    var email = value('auth-email-input').trim();
    if (!email || !pass) {
      showError('auth-error', 'Введите email и пароль');
      return Promise.resolve();
    }
    if (AuthModule._charCount(pass) < 6) {
      showError('auth-error', 'Пароль — минимум 6 символов');
      return Promise.resolve();
    }
    setBusy('auth-submit-btn', true, 'Создаю...');
    return Promise.resolve()
      .then(function () { return API.register(email, pass); })
      .then(function (answer) {
        if (has(answer, 'client_id') && answer.token) return welcome(answer);
        pendingEmail = email;
        call('_showRegisterSuccess', [email]);
        return undefined;
      }, function (failure) {
        showError('auth-error', AuthModule._registerFailureText(failure));
      })
      .catch(function (e) { console.error('[Auth] register:', e && e.message ? e.message : String(e)); })
      .then(function () { setBusy('auth-submit-btn', false, 'Зарегистрироваться'); });
  }

  function signIn(pass) {
    var login = value('auth-login-input').trim();
    if (!login || !pass) {
      showError('auth-error', 'Введите email/логин и пароль');
      return Promise.resolve();
    }
    setBusy('auth-submit-btn', true, 'Вход...');
    return Promise.resolve()
      .then(function () { return API.auth(login, pass); })
      .then(function (answer) {
        if (!has(answer, 'client_id')) {
          // The transport has stored whatever session the answer carried; an
          // answer the page cannot use must not sign the user in at the next start.
          dropSession();
          showError('auth-error', 'Ошибка сервера: неверный ответ');
          logFailure('[Auth] Unexpected response:', answer);
          return undefined;
        }
        return welcome(answer);
      }, function (failure) {
        logFailure('[Auth] login error:', failure);
        signInRefused(failure, login, pass);
      })
      .catch(function (e) { console.error('[Auth] sign-in:', e && e.message ? e.message : String(e)); })
      .then(function () { setBusy('auth-submit-btn', false, 'Войти'); });
  }

  function signInRefused(failure, login, pass) {
    var status = statusOf(failure);
    var error = errorOf(failure);
    var limitFlow = app()._showDeviceLimitFlow;
    if (status === 422 && error === 'device_limit' && typeof limitFlow === 'function') {
      closeModal('connect-modal');
      var devices = Array.isArray(failure.devices) ? failure.devices : [];
      limitFlow.call(app(), devices, failure.max_devices || 1, login, pass);
      return;
    }
    if (status === 403 && error === 'email_not_verified') {
      pendingEmail = login;
      show('auth-unverified-panel', true);
      return;
    }
    var refusal = AuthModule._signInFailureText(failure);
    if (refusal.forgot) {
      pendingEmail = login;
      show('auth-forgot-panel', true);
    }
    showError('auth-error', refusal.text);
  }

  return {
    openAuth: function (mode) {
      call('authMode', [mode || 'login']);
      openModal('connect-modal');
    },

    authMode: function (mode) {
      authModeValue = mode;
      var reg = mode === 'register';
      show('auth-form-state', true);
      show('auth-success-state', false);
      setTab(byId('auth-tab-login'), !reg);
      setTab(byId('auth-tab-reg'), reg);
      setText('auth-modal-title', reg ? 'Создать аккаунт' : 'Вход в аккаунт');
      setText('auth-modal-sub', reg ? 'Введите email и придумайте пароль' : 'Введите email или логин и пароль');
      show('auth-email-group', reg);
      show('auth-login-group', !reg);
      setText('auth-submit-btn', reg ? 'Зарегистрироваться' : 'Войти');
      show('auth-error', false);
      show('auth-unverified-panel', false);
    },

    headerAuthBtn: function () {
      if (!Auth.isLoggedIn()) {
        call('openAuth', ['login']);
        return;
      }
      if (typeof app().openProfile === 'function') app().openProfile();
      else navigateTo('screen-profile');
    },

    submitAuth: function () {
      // The password goes as typed: blanks around it are part of it.
      var pass = value('auth-pass-input');
      show('auth-error', false);
      show('auth-unverified-panel', false);
      show('auth-forgot-panel', false);
      return authModeValue === 'register' ? register(pass) : signIn(pass);
    },

    login: function () {
      return call('submitAuth');
    },

    resendVerification: function () {
      var email = pendingEmail;
      if (!email || resendBusy) return Promise.resolve();
      resendBusy = true;
      setResendButtons(true);
      return Promise.resolve()
        .then(function () { return API.resendVerification(email); })
        .then(function () {
          showToast('Письмо отправлено на ' + email, 'success');
        }, function () {
          showToast('Не удалось отправить письмо', 'error');
        })
        .then(function () {
          resendBusy = false;
          setResendButtons(false);
        });
    },

    openPasswordReset: function () {
      show('reset-form-state', true);
      show('reset-success-state', false);
      show('reset-error', false);
      var input = byId('reset-email-input');
      if (input) input.value = pendingEmail.indexOf('@') !== -1 ? pendingEmail : '';
      closeModal('connect-modal');
      openModal('reset-modal');
    },

    submitPasswordReset: function () {
      var email = value('reset-email-input').trim();
      show('reset-error', false);
      if (!email || email.indexOf('@') === -1) {
        showError('reset-error', 'Введите корректный email');
        return Promise.resolve();
      }
      setBusy('reset-submit-btn', true, 'Отправляю...');
      return Promise.resolve()
        .then(function () { return API.requestPasswordReset(email); })
        .then(function () {
          show('reset-form-state', false);
          show('reset-success-state', true);
          setText('reset-success-msg', AuthModule._resetSentText(email));
        }, function (failure) {
          showError('reset-error', AuthModule._resetFailureText(failure));
        })
        .then(function () { setBusy('reset-submit-btn', false, 'Отправить письмо'); });
    },

    openInviteKeyAuth: function () {
      openModal('invite-key-modal');
      show('ik-auth-error', false);
      var input = byId('ik-auth-input');
      if (input) input.value = '';
    },

    submitInviteKeyAuth: function () {
      var code = value('ik-auth-input').trim().toUpperCase();
      show('ik-auth-error', false);
      if (!code) {
        showError('ik-auth-error', 'Введите ключ');
        return Promise.resolve();
      }
      setBusy('ik-auth-btn', true, 'Подключаю...');
      return Promise.resolve()
        .then(function () { return API.inviteAuth(code); })
        .then(function (answer) {
          if (!answer || !answer.token) {
            // Without a token there is no session: undo the key-session marks
            // the call has already written.
            dropSession();
            showError('ik-auth-error', 'Ошибка сервера: неверный ответ');
            return undefined;
          }
          Store.set('tariff', answer.tariff);
          Store.set('is_key_session', true);
          closeModal('invite-key-modal');
          call('_updateHeaderBtn');
          showToast('Вход по ключу выполнен', 'success');
          return call('_initAuthed');
        }, function (failure) {
          showError('ik-auth-error', AuthModule._inviteFailureText(failure));
        })
        .catch(function (e) { console.error('[Auth] invite sign-in:', e && e.message ? e.message : String(e)); })
        .then(function () { setBusy('ik-auth-btn', false, 'Войти'); });
    },

    logout: function () {
      ['_stopHeartbeat', '_stopStatsPolling', '_stopStatusPolling'].forEach(function (name) {
        try {
          call(name);
        } catch (e) { /* the sign-out goes on */ }
      });
      VpnState._inflightOp = true;
      return Promise.resolve()
        .then(function () { return ininative.disconnectVpn(); })
        .catch(function () { /* a failed stop does not keep the user signed in */ })
        .then(function () {
          VpnState._inflightOp = false;
          VpnState._lastPollRunning = false;
          // Issued now, so it carries the token that the next lines remove; its
          // answer, whenever it comes, changes nothing here.
          try {
            var request = Store.get('is_key_session') ? API.inviteLogout() : API.logout();
            Promise.resolve(request).catch(function () {});
          } catch (e) { /* the local session is cleared regardless */ }
          Auth.clear();
          Store.del('is_key_session');
          Store.del('user');
          clearEntryForms();
          call('_updateHeaderBtn');
          VpnState.set('disconnected', { keyData: null, host: null, expiresAt: null });
          closeSidebar();
          navigateTo('screen-auth');
          showToast('Вы вышли из аккаунта', 'info');
          call('_startStatusPolling');
        });
    },

    // Every sign-in and immediate registration ends here, and so does a start with a session.
    _initAuthed: function () {
      clearEntryForms();
      navigateTo('screen-servers');
      var user = Store.get('user');
      if (user) call('_applyUserData', [user]);
      call('renderMainStatus');
      return Promise.resolve();
    },

    // A revoked session ends here.
    _initGuest: function () {
      clearEntryForms();
      call('_updateHeaderBtn');
      VpnState.set('disconnected');
      navigateTo('screen-auth');
    },

    _applyUserData: function (data) {
      var d = data && typeof data === 'object' ? data : {};
      setText('device-id-display', getDeviceUUID());
      setText('profile-login-display', d.login || d.email || '—');
      setText('profile-email-display', d.email || '—');
      call('_updateHeaderBtn');
    },

    _updateHeaderBtn: function () {
      var btn = byId('header-auth-btn');
      if (!btn) return;
      var signedIn = Auth.isLoggedIn();
      var label = signedIn ? 'Личный кабинет' : 'Войти';
      btn.title = label;
      btn.setAttribute('aria-label', label);
      btn.setAttribute('data-auth', signedIn ? 'in' : 'out');
      btn.innerHTML = signedIn ? ICON_PERSON : ICON_PLUS;
    },

    _showRegisterSuccess: function (email) {
      show('auth-form-state', false);
      show('auth-success-state', true);
      setText('auth-success-msg', AuthModule._registerSentText(email));
    },

    // Characters as the user counts them (a pair of surrogates is one): every
    // length rule of the account forms counts this way.
    _charCount: function (value) {
      return String(value).replace(/[\uD800-\uDBFF][\uDC00-\uDFFF]/g, '_').length;
    },

    // Texts, by the failure's status and error code.
    _registerSentText: function (email) {
      return 'Ссылка для активации отправлена на ' + email + '. Проверьте почту.';
    },

    _resetSentText: function (email) {
      return 'Если такой email зарегистрирован, на ' + email +
        ' отправлено письмо со ссылкой. Ссылка действует 10 минут.';
    },

    _registerFailureText: function (failure) {
      var status = statusOf(failure);
      if (status === 409) return 'Этот email уже зарегистрирован';
      if (status === 503) return 'Не удалось отправить письмо, попробуйте позже';
      return errorOf(failure) || 'Ошибка регистрации';
    },

    // {text, forgot}: forgot is set where the reset offer belongs beside the text.
    _signInFailureText: function (failure) {
      var status = statusOf(failure);
      if (status === 401) return { text: 'Неверный логин или пароль', forgot: true };
      if (status === 403) return { text: 'Аккаунт заблокирован', forgot: false };
      if (status === 404) return { text: 'Аккаунт не найден', forgot: true };
      if (status === 0) return { text: 'Нет соединения с сервером', forgot: false };
      return { text: errorOf(failure) || statusWord(failure), forgot: false };
    },

    _resetFailureText: function (failure) {
      var status = statusOf(failure);
      if (status === 400) return 'Введите корректный email';
      if (status === 503) return 'Не удалось отправить письмо, попробуйте позже';
      if (status === 0) return 'Нет соединения с сервером';
      return errorOf(failure) || statusWord(failure);
    },

    _inviteFailureText: function (failure) {
      var status = statusOf(failure);
      if (status === 400) return errorOf(failure) || 'Неверный формат ключа';
      if (status === 403) return errorOf(failure) || 'Ключ недействителен или уже использован';
      if (status === 0) return 'Нет соединения с сервером';
      return errorOf(failure) || statusWord(failure);
    },

    // A copy fit for the log: secret fields left out at every depth, errors as
    // their message, nothing deeper than a few levels.
    _logSafe: function (input) {
      function copy(v, depth) {
        if (v === null || typeof v !== 'object') return v;
        if (v instanceof Error) return { name: v.name, message: v.message };
        if (depth > 4) return '…';
        if (Array.isArray(v)) return v.map(function (item) { return copy(item, depth + 1); });
        var out = {};
        Object.keys(v).forEach(function (k) {
          if (!SECRET_FIELD.test(k)) out[k] = copy(v[k], depth + 1);
        });
        return out;
      }
      return copy(input, 0);
    }
  };
})();

// Globals for the markup's handlers; each goes through App so that the
// merged member is the one that runs.
function _authApp() {
  'use strict';
  return typeof App !== 'undefined' && App ? App : AuthModule;
}

function headerAuthBtn() {
  'use strict';
  return _authApp().headerAuthBtn();
}

function openAuth(mode) {
  'use strict';
  return _authApp().openAuth(mode);
}

function openInviteKeyAuth() {
  'use strict';
  return _authApp().openInviteKeyAuth();
}

// Invite keys are written in capitals whatever is typed; the caret stays put.
(function () {
  'use strict';
  var input = document.getElementById('ik-auth-input');
  if (!input) return;
  input.addEventListener('input', function () {
    var upper = input.value.toUpperCase();
    if (upper === input.value) return;
    var start = input.selectionStart;
    var end = input.selectionEnd;
    input.value = upper;
    try {
      input.setSelectionRange(start, end);
    } catch (e) { /* not every input type has a caret */ }
  });
})();
