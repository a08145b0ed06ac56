// Profile screen: the account's name and address, three edit forms whose save
// buttons walk idle -> dirty -> saving -> saved, and the sign-out entry. The
// form operations belong to AuthModule, openProfile to ScreenModule.
if (typeof AuthModule === 'undefined') window.AuthModule = {};
if (typeof ScreenModule === 'undefined') window.ScreenModule = {};

(function () {
  'use strict';

  var FORMS = {
    login: {
      button: 'profile-login-btn', hint: 'profile-login-hint', error: 'profile-login-error',
      inputs: ['profile-new-login'],
      idle: 'Сохранить имя', saving: 'Сохраняю…', saved: 'Имя сохранено',
      dirtyHint: 'Имя изменено — нажмите «Сохранить»', savedHint: 'Новое имя сохранено'
    },
    email: {
      button: 'profile-email-btn', hint: 'profile-email-hint', error: 'profile-email-error',
      inputs: ['profile-new-email'],
      idle: 'Сохранить email', saving: 'Сохраняю…', saved: 'Email сохранён',
      dirtyHint: 'Email изменён — нажмите «Сохранить»', savedHint: 'Новый email сохранён'
    },
    pass: {
      button: 'profile-pass-btn', hint: 'profile-pass-hint', error: 'profile-pass-error',
      inputs: ['profile-new-pass', 'profile-confirm-pass'],
      idle: 'Сменить пароль', saving: 'Сохраняю…', saved: 'Пароль изменён',
      dirtyHint: 'Введён новый пароль — нажмите «Сменить»', savedHint: 'Новый пароль сохранён'
    }
  };
  var STATES = ['is-idle', 'is-dirty', 'is-saving', 'is-saved'];
  var PASS_INPUTS = ['profile-new-pass', 'profile-confirm-pass'];

  // Mutated in place, never replaced: App holds the same object.
  var baseline = { login: '', email: '', pass: '' };
  // Forms whose request runs: their button stays disabled whatever is typed meanwhile.
  var busy = { login: false, email: false, pass: false };
  // Bumped by every successful save: an account answer asked for before it is older than the stored record.
  var saves = 0;

  function byId(id) { return document.getElementById(id); }

  function has(key) { return Object.prototype.hasOwnProperty.call(FORMS, key); }

  function show(el, on) {
    if (el) el.classList.toggle('hidden', !on);
  }

  function setText(id, text) {
    var el = byId(id);
    if (el) el.textContent = text === undefined || text === null ? '' : String(text);
  }

  function text(v) {
    return v === undefined || v === null ? '' : String(v);
  }

  function charCount(v) { return AuthModule._charCount(v); }

  function storedUser() {
    var user = Store.get('user');
    return user && typeof user === 'object' && !Array.isArray(user) ? user : {};
  }

  function formValue(key) {
    return FORMS[key].inputs.map(function (id) {
      var input = byId(id);
      return input ? input.value : '';
    }).join(' ');
  }

  function hideError(key) {
    show(byId(FORMS[key].error), false);
  }

  function showError(key, message) {
    var el = byId(FORMS[key].error);
    if (!el) return;
    el.textContent = message;
    show(el, true);
  }

  function setSaveState(key, state) {
    if (!has(key)) return;
    var form = FORMS[key];
    var btn = byId(form.button);
    if (btn) {
      STATES.forEach(function (cls) { btn.classList.remove(cls); });
      btn.classList.add('is-' + state);
      btn.disabled = state !== 'dirty';
      var label = state === 'saving' ? form.saving : state === 'saved' ? form.saved : form.idle;
      var span = btn.querySelector('.btn-save-label');
      if (span) span.textContent = label;
      else btn.textContent = label;
    }
    var hint = byId(form.hint);
    if (hint) {
      hint.classList.remove('dirty', 'saved');
      if (state === 'dirty') {
        hint.textContent = form.dirtyHint;
        hint.classList.add('dirty');
      } else if (state === 'saved') {
        hint.textContent = form.savedHint;
        hint.classList.add('saved');
      } else {
        hint.textContent = '';
      }
    }
  }

  function markDirty(key) {
    if (!has(key)) return;
    hideError(key);
    // The running request decides the state when it ends.
    if (busy[key]) return;
    setSaveState(key, formValue(key) !== baseline[key] ? 'dirty' : 'idle');
  }

  function setEye(id, shown) {
    var eye = byId(id + '-eye');
    if (!eye) return;
    var label = shown ? 'Скрыть пароль' : 'Показать пароль';
    eye.classList.toggle('on', shown);
    eye.setAttribute('title', label);
    eye.setAttribute('aria-label', label);
  }

  function togglePassword(id) {
    var input = byId(id);
    if (!input) return;
    var shown = input.type === 'password';
    input.type = shown ? 'text' : 'password';
    setEye(id, shown);
  }

  function hidePasswords() {
    PASS_INPUTS.forEach(function (id) {
      var input = byId(id);
      if (input) input.type = 'password';
      setEye(id, false);
    });
  }

  function setInput(id, value) {
    var input = byId(id);
    if (input) input.value = value;
  }

  // A form whose request runs keeps its state; the request's end sets it.
  function resetForm(key, user) {
    if (busy[key]) return;
    if (key === 'login') setInput('profile-new-login', text(user.login));
    else if (key === 'email') setInput('profile-new-email', text(user.email));
    else PASS_INPUTS.forEach(function (id) { setInput(id, ''); });
    hideError(key);
    baseline[key] = formValue(key);
    setSaveState(key, 'idle');
  }

  function resetProfileForms() {
    var user = storedUser();
    Object.keys(FORMS).forEach(function (key) { resetForm(key, user); });
    hidePasswords();
  }

  // The account's name, address and typed values go with its session.
  var restoreMarkup = AccountData.markupKeeper(['profile-screen-title', 'profile-login-display',
    'profile-email-display', 'profile-key-session-banner', 'profile-logout-label'].concat(
    FORMS.login.inputs, FORMS.email.inputs, PASS_INPUTS));
  AccountData.register('profile', function () {
    restoreMarkup();
    show(byId('profile-account-section'), true);
    Object.keys(FORMS).forEach(function (key) {
      busy[key] = false;
      hideError(key);
      baseline[key] = formValue(key);
      setSaveState(key, 'idle');
    });
    hidePasswords();
  });

  function untouched(key) {
    return !busy[key] && formValue(key) === baseline[key];
  }

  function drawProfile(record) {
    var keySession = !!(record.is_key_session || Store.get('is_key_session'));
    var name = byId('profile-login-display');
    var address = byId('profile-email-display');
    show(byId('profile-account-section'), !keySession);
    show(byId('profile-key-session-banner'), keySession);
    setText('profile-logout-label', keySession ? 'Выйти из ключ-сессии' : 'Выйти из аккаунта');
    setText('profile-screen-title', keySession ? 'Ключ-доступ' : 'Личный кабинет');
    if (keySession) {
      var inviter = record.inviter && typeof record.inviter === 'object' ? record.inviter : {};
      if (name) name.textContent = 'Вас пригласил ' + (text(inviter.login) || text(inviter.email) || 'неизвестно');
      if (address) address.textContent = '';
      show(address, false);
      setText('profile-invite-code', text(record.invite_code) || '—');
      return;
    }
    var login = text(record.login);
    var email = text(record.email);
    if (name) name.textContent = login || email || '—';
    var separate = email !== '' && email !== login;
    if (address) address.textContent = separate ? email : '';
    show(address, separate);
  }

  function sameSession(token) {
    return token !== null && Store.get('auth_token') === token;
  }

  function openProfile() {
    navigateTo('screen-profile');
    var asked = AccountData.ticket('profile');
    var since = saves;
    // The stored record is drawn at once, so no earlier account's data waits on the network.
    var stored = storedUser();
    resetProfileForms();
    drawProfile(stored);
    return Promise.resolve()
      .then(function () { return API.getMe(); })
      .then(function (me) {
        // A late answer for an ended session, or one older than a save made meanwhile, is dropped.
        if (!me || typeof me !== 'object' || Array.isArray(me)) return;
        if (!asked.live() || since !== saves) return;
        Store.set('user', me);
        Store.set('is_key_session', me.is_key_session === true);
        Object.keys(FORMS).forEach(function (key) {
          if (untouched(key)) resetForm(key, me);
        });
        drawProfile(me);
      }, function () { /* the stored record stays on screen */ });
  }

  function failureText(failure, fallback, conflict) {
    var f = failure || {};
    if (conflict && f.status === 409) return conflict;
    return text(f.error) || fallback;
  }

  // One PATCH with one field; the outcome's screen work is the caller's.
  function save(key, body, saved, failed) {
    var token = Store.get('auth_token');
    var asked = AccountData.ticket();
    busy[key] = true;
    setSaveState(key, 'saving');
    return Promise.resolve()
      .then(function () { return _http('PATCH', '/api/client/profile', body); })
      .then(function () {
        saves++;
        // The session has ended meanwhile: its forms are gone, nothing to show.
        if (!asked.live()) return;
        busy[key] = false;
        saved(sameSession(token));
      }, function (failure) {
        if (!asked.live()) return;
        busy[key] = false;
        showError(key, failed(failure));
        setSaveState(key, 'dirty');
      });
  }

  function saveAccountField(key, field, value, display, toast) {
    return save(key, body(field, value), function (current) {
      // After a sign-out the record is not recreated for the ended session.
      if (current) {
        var user = storedUser();
        user[field] = value;
        Store.set('user', user);
      }
      if (typeof ApiCache !== 'undefined' && ApiCache) ApiCache.del('me');
      setText(display, value);
      setInput(FORMS[key].inputs[0], value);
      baseline[key] = formValue(key);
      setSaveState(key, 'saved');
      showToast(toast, 'success');
    }, function (failure) {
      return key === 'login'
        ? failureText(failure, 'Ошибка обновления', 'Это имя уже используется')
        : failureText(failure, 'Ошибка обновления', 'Этот email уже используется');
    });
  }

  function body(field, value) {
    var out = {};
    out[field] = value;
    return out;
  }

  function updateLogin() {
    if (busy.login) return Promise.resolve();
    var input = byId('profile-new-login');
    var value = input ? input.value.trim() : '';
    hideError('login');
    if (charCount(value) < 2) {
      showError('login', 'Имя должно быть не короче 2 символов');
      setSaveState('login', 'dirty');
      return Promise.resolve();
    }
    return saveAccountField('login', 'login', value, 'profile-login-display', 'Имя обновлено');
  }

  function updateEmail() {
    if (busy.email) return Promise.resolve();
    var input = byId('profile-new-email');
    var value = input ? input.value.trim() : '';
    hideError('email');
    if (value === '' || value.indexOf('@') === -1) {
      showError('email', 'Введите корректный email');
      setSaveState('email', 'dirty');
      return Promise.resolve();
    }
    return saveAccountField('email', 'email', value, 'profile-email-display', 'Email обновлён');
  }

  function updatePassword() {
    if (busy.pass) return Promise.resolve();
    var fresh = byId('profile-new-pass');
    var confirm = byId('profile-confirm-pass');
    var pass = fresh ? fresh.value : '';
    var again = confirm ? confirm.value : '';
    hideError('pass');
    var refusal = charCount(pass) < 6 ? 'Пароль — минимум 6 символов'
      : pass !== again ? 'Пароли не совпадают' : '';
    if (refusal) {
      showError('pass', refusal);
      setSaveState('pass', 'dirty');
      return Promise.resolve();
    }
    return save('pass', { pass: pass }, function () {
      PASS_INPUTS.forEach(function (id) { setInput(id, ''); });
      hidePasswords();
      baseline.pass = formValue('pass');
      setSaveState('pass', 'saved');
      showToast('Пароль обновлён', 'success');
    }, function (failure) {
      return failureText(failure, 'Ошибка обновления пароля', '');
    });
  }

  AuthModule._saveForms = FORMS;
  AuthModule._saveBaseline = baseline;
  AuthModule.setSaveState = setSaveState;
  AuthModule.markDirty = markDirty;
  AuthModule.resetProfileForms = resetProfileForms;
  AuthModule.togglePassword = togglePassword;
  AuthModule.hidePasswords = hidePasswords;
  AuthModule.updateLogin = updateLogin;
  AuthModule.updateEmail = updateEmail;
  AuthModule.updatePassword = updatePassword;

  ScreenModule.openProfile = openProfile;
})();
