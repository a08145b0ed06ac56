// The table of service calls: method, path, body fields and options of each.
function _invalidate() {
  'use strict';
  if (typeof ApiCache === 'undefined' || !ApiCache) return;
  for (var i = 0; i < arguments.length; i++) ApiCache.del(arguments[i]);
}

function _deviceFields(extra) {
  'use strict';
  var out = { device_uuid: getDeviceUUID(), device_name: _getDeviceName(), device_os: detectOS() };
  if (extra) Object.keys(extra).forEach(function (key) { out[key] = extra[key]; });
  return out;
}

function _regToken() {
  'use strict';
  return window.ZRK_REG_TOKEN || BuildSettings.REGISTRATION_TOKEN;
}

var API = {
  register: function (email, pass) {
    'use strict';
    return _http('POST', '/api/client/register',
      { email: email, pass: pass, device_uuid: getDeviceUUID(), device_name: _getDeviceName(),
        device_os: detectOS(), referred_by: undefined },
      { headers: { 'X-ZRK-Token': _regToken() } });
  },
  resendVerification: function (email) {
    'use strict';
    return _http('POST', '/api/client/resend', { email: email });
  },
  requestPasswordReset: function (email) {
    'use strict';
    return _http('POST', '/api/client/password_reset/request', { email: email });
  },
  auth: function (login, pass) {
    'use strict';
    return _http('POST', '/api/client/auth',
      { login: login, pass: pass, mode: undefined, device_uuid: getDeviceUUID(),
        device_name: _getDeviceName(), device_os: detectOS(), referred_by: undefined })
      .then(function (answer) {
        Auth.save(answer);
        return answer;
      });
  },
  // The sign-out clears the local session itself; a late answer must not.
  logout: function () {
    'use strict';
    return _http('POST', '/api/client/logout');
  },
  inviteAuth: function (code) {
    'use strict';
    return _http('POST', '/api/client/invite_auth', _deviceFields({ code: code }))
      .then(function (answer) {
        var a = answer || {};
        Auth.begin(a.token);
        Store.set('auth_token', a.token);
        Store.set('is_key_session', true);
        Store.set('tariff', a.tariff);
        Store.del('expires_at');
        Store.del('client_id');
        Auth._androidSessionHook();
        return answer;
      });
  },
  inviteLogout: function () {
    'use strict';
    return _http('POST', '/api/client/invite_auth?action=logout')
      .catch(function () { return undefined; })
      .then(function (answer) {
        Auth._androidSessionHook();
        return answer;
      });
  },
  getMe: function () {
    'use strict';
    return _http('GET', '/api/client/me');
  },

  getKey: function (proxy) {
    'use strict';
    return _http('POST', '/api/client/key', _deviceFields({ proxy: !!proxy }), { noTunnel: true });
  },
  zrkKey: function (proxy, tunnelFirst) {
    'use strict';
    return _http('POST', '/api/zrk/key', _deviceFields({ proxy: !!proxy }), { tunnelFirst: !!tunnelFirst });
  },
  reportConnectionFailure: function (serverIp, serverPort, reason, detail, record, reassign, proxy) {
    'use strict';
    var port = parseInt(serverPort, 10);
    return _http('POST', '/api/client/connection-failure', {
      device_uuid: getDeviceUUID(),
      server_ip: serverIp ? String(serverIp) : '',
      server_port: isFinite(port) ? port : 0,
      reason: reason ? String(reason) : '',
      detail: detail ? String(detail) : '',
      record: record !== false,
      reassign: !!reassign,
      proxy: !!proxy
    });
  },
  heartbeat: function () {
    'use strict';
    return _http('POST', '/api/client/heartbeat', { device_uuid: getDeviceUUID() });
  },
  getProtocols: function () {
    'use strict';
    return _http('GET', '/api/client/protocols');
  },

  getDevices: function () {
    'use strict';
    return _http('GET', '/api/client/devices');
  },
  deleteDevice: function (id) {
    'use strict';
    return _http('DELETE', '/api/client/devices', { id: id }).then(function (answer) {
      _invalidate('devices');
      return answer;
    });
  },
  getInviteKeys: function () {
    'use strict';
    return _http('GET', '/api/client/invite_keys');
  },
  createInviteKey: function (record) {
    'use strict';
    var body = {};
    Object.keys(record || {}).forEach(function (key) { body[key] = record[key]; });
    if (!body.label) delete body.label;
    return _http('POST', '/api/client/invite_keys', body).then(function (answer) {
      _invalidate('invite_keys');
      return answer;
    });
  },
  revokeInviteKey: function (id) {
    'use strict';
    return _http('DELETE', '/api/client/invite_keys', { id: id }).then(function (answer) {
      _invalidate('invite_keys');
      return answer;
    });
  },
  getTariffs: function () {
    'use strict';
    return _http('GET', '/api/client/tariffs');
  },
  getBalance: function () {
    'use strict';
    return _http('GET', '/api/client/balance');
  },
  getPromo: function () {
    'use strict';
    return _http('GET', '/api/client/promo');
  },

  payoutSummary: function () {
    'use strict';
    return _http('GET', '/api/client/payout/summary');
  },
  payoutRequest: function (record) {
    'use strict';
    var r = record || {};
    return _http('POST', '/api/client/payout/request', {
      amount: r.amount, method: r.method, bank: r.bank, card_number: r.card_number,
      phone: r.phone, fio: r.fio, contact_phone: r.contact_phone
    });
  },
  payoutCancel: function (id) {
    'use strict';
    return _http('POST', '/api/client/payout/cancel', { id: id });
  },
  payoutHistory: function () {
    'use strict';
    return _http('GET', '/api/client/payout/history');
  },
  documents: function () {
    'use strict';
    return _http('GET', '/api/client/documents');
  },
  // Straight to the service: the form sets its own content type, and an
  // upload is neither retried nor carried through the partner channel. The
  // caller may end it with options.signal (its own time limit).
  uploadDocument: function (file, docKey, version, options) {
    'use strict';
    var form = new FormData();
    form.append('file', file);
    form.append('doc_key', docKey === undefined ? 'agreement' : docKey);
    form.append('version', version === undefined ? '' : version);
    var headers = {};
    var token = Store.get('auth_token');
    if (token !== null) headers['X-Auth-Token'] = String(token);
    return fetch(APP_CONFIG.BASE_URL + '/api/client/documents',
      { method: 'POST', credentials: 'include', headers: headers, body: form,
        signal: options && options.signal ? options.signal : undefined })
      .then(function (response) {
        return response.text().then(function (text) {
          var answer;
          try {
            answer = JSON.parse(String(text).trim());
          } catch (e) {
            answer = {};
          }
          if (response.status < 200 || response.status > 299) throw _answerError(response.status, answer);
          return answer;
        });
      });
  },

  getCached: function (name) {
    'use strict';
    return typeof ApiCache !== 'undefined' && ApiCache ? ApiCache.read(name) : null;
  }
};
