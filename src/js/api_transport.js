// The one road of the page's service requests: direct with a time limit and
// one retry for reads, the partner channel (zrk_api_request) as fallback or
// first in whitelist mode, one error object shape, revocation on 401, cache.
var APP_CONFIG = Object.freeze({
  BASE_URL: BuildSettings.API_ORIGIN,
  BYPASS_BASE_URL: BuildSettings.SITE_ORIGIN + '/api/bypass'
});

var _HTTP_TIMEOUT_MS = 20000;
var _HTTP_RETRIES = 1;
// A 401 on these is an answer about the request, not a revoked session. The
// sign-out is one too: its late 401 must not end a session opened since.
var _AUTH_PATHS = [
  '/api/client/auth', '/api/client/register', '/api/client/invite_auth',
  '/api/client/password_reset', '/api/client/resend', '/api/client/logout'
];

var _HTTP_ERRORS = {
  timeout: { status: 0, error: 'timeout', message: 'Сервер не отвечает' },
  network: { status: 0, error: 'network_error', message: 'Нет соединения с сервером' },
  parse: { error: 'parse_error', message: 'Неверный ответ сервера' },
  partnerParse: { error: 'parse_error', message: 'Неверный ответ сервера (партнёр)' },
  debugDirect: { status: 0, error: 'network_error', message: 'Отладка ZRK: прямой доступ к API заглушен' },
  debugChannel: { status: 0, error: 'zrk_channel_unavailable', message: 'Отладка ZRK: партнёрский канал недоступен' }
};

function _httpError(kind, status) {
  'use strict';
  var template = _HTTP_ERRORS[kind];
  var out = { status: status === undefined ? template.status : status };
  out.error = template.error;
  out.message = template.message;
  return out;
}

function _pathOnly(path) {
  'use strict';
  return String(path).split('?')[0];
}

// The service's error fields travel along; the HTTP status stays the status,
// so callers can map it even when the body has a field of that name.
function _answerError(status, answer) {
  'use strict';
  var out = { status: status };
  if (answer && typeof answer === 'object' && !Array.isArray(answer)) {
    for (var key in answer) {
      if (Object.prototype.hasOwnProperty.call(answer, key) && key !== 'status') out[key] = answer[key];
    }
  }
  return out;
}

// One byte-order mark and surrounding blanks are tolerated. A success with no
// body at all is an empty answer, not a broken one.
function _parseBody(text, status) {
  'use strict';
  var body = String(text === undefined || text === null ? '' : text);
  if (body.charCodeAt(0) === 0xfeff) body = body.slice(1);
  body = body.trim();
  if (body === '' && status >= 200 && status <= 299) return {};
  return JSON.parse(body);
}

// sentToken: the session token the request carried (null without one). An
// answer for a session that has ended since is not the current session's.
function _cacheAnswer(method, path, answer, sentToken) {
  'use strict';
  var name = _CACHE_NAMES[method + ' ' + _pathOnly(path)];
  if (!name || typeof ApiCache === 'undefined' || !ApiCache) return;
  var current = Store.get('auth_token');
  if ((current === null ? null : String(current)) !== sentToken) return;
  ApiCache.write(name, answer);
}

// sentToken as for the cache: a refusal of a session that has ended since
// says nothing of the current one.
function _maybeSessionRevoked(status, path, sentToken) {
  'use strict';
  if (status !== 401 || sentToken === null) return;
  var current = Store.get('auth_token');
  if ((current === null ? null : String(current)) !== sentToken) return;
  var bare = _pathOnly(path);
  for (var i = 0; i < _AUTH_PATHS.length; i++) {
    if (bare.indexOf(_AUTH_PATHS[i]) === 0) return;
  }
  try {
    App._onSessionRevoked();
  } catch (e) { /* the request's own rejection still follows */ }
}

function _getDeviceName(override) {
  'use strict';
  if (override) return override;
  var name = typeof NativeState !== 'undefined' && NativeState ? NativeState.deviceName : '';
  if (name && name !== '\u2026') return name;
  var platform = window.navigator && window.navigator.platform;
  return platform || 'Unknown';
}

function _zrkBootstrapConfig() {
  'use strict';
  if (window.ZRK_BOOTSTRAP_CONFIG) return window.ZRK_BOOTSTRAP_CONFIG;
  try {
    return VpnModule.ZRK_FALLBACK_KEY.key_data || '';
  } catch (e) {
    return '';
  }
}

function _zrkApiNative(method, url, headers, body) {
  'use strict';
  var config = _zrkBootstrapConfig();
  if (!config) return Promise.resolve(undefined);
  if (typeof NativeBridge === 'undefined' || !NativeBridge || typeof NativeBridge.invoke !== 'function') {
    return Promise.resolve(undefined);
  }
  var textHeaders = {};
  if (headers) {
    Object.keys(headers).forEach(function (name) { textHeaders[name] = String(headers[name]); });
  }
  return NativeBridge.invoke('zrk_api_request', {
    config: config, method: method, url: url, headers: textHeaders, body: body || ''
  }).catch(function () { return undefined; });
}

function _httpViaTunnel(method, path, request) {
  'use strict';
  var headers = (request && request.headers) || {};
  var hadToken = Object.prototype.hasOwnProperty.call(headers, 'X-Auth-Token');
  return Promise.resolve()
    .then(function () {
      return _zrkApiNative(method, APP_CONFIG.BASE_URL + path, headers, request && request.body);
    })
    .then(function (reply) {
      if (!reply || typeof reply !== 'object') return undefined;
      if (reply.error && !(reply.status > 0)) return undefined;
      var status = reply.status || 0;
      var answer;
      try {
        answer = _parseBody(reply.body || '', status);
      } catch (e) {
        throw _httpError('partnerParse', status);
      }
      if (status < 200 || status > 299) {
        _maybeSessionRevoked(status, path, hadToken ? String(headers['X-Auth-Token']) : null);
        throw _answerError(status, answer);
      }
      _cacheAnswer(method, path, answer, hadToken ? String(headers['X-Auth-Token']) : null);
      return answer;
    })
    .catch(function (e) {
      if (e && typeof e === 'object' && 'status' in e && e.error !== 'network_error') throw e;
      return undefined;
    });
}

function _isZrkDebug() {
  'use strict';
  try {
    return typeof DevMode !== 'undefined' && !!DevMode && typeof DevMode.isZrkDebug === 'function' &&
      DevMode.isZrkDebug() === true;
  } catch (e) {
    return false;
  }
}

function _directAttempt(url, request) {
  'use strict';
  var controller = new AbortController();
  var timer = setTimeout(function () { controller.abort(); }, _HTTP_TIMEOUT_MS);
  var options = {
    method: request.method, credentials: 'include', cache: 'no-store',
    headers: request.headers, signal: controller.signal
  };
  if (request.body !== undefined) options.body = request.body;
  return fetch(url, options).then(function (response) {
    clearTimeout(timer);
    return response;
  }, function (e) {
    clearTimeout(timer);
    throw _httpError(controller.signal.aborted ? 'timeout' : 'network');
  });
}

function _http(method, path, body, options) {
  'use strict';
  var opts = options || {};
  var token = Store.get('auth_token');
  var headers = { 'Content-Type': 'application/json' };
  if (token !== null) headers['X-Auth-Token'] = String(token);
  if (opts.headers) {
    Object.keys(opts.headers).forEach(function (name) { headers[name] = opts.headers[name]; });
  }
  var request = { method: method, headers: headers, body: body ? JSON.stringify(body) : undefined };
  var hadToken = token !== null;

  if (_isZrkDebug()) {
    if (opts.noTunnel) return Promise.reject(_httpError('debugDirect'));
    return _httpViaTunnel(method, path, request).then(function (answer) {
      if (answer === undefined) throw _httpError('debugChannel');
      return answer;
    });
  }

  var first = (opts.tunnelFirst || VpnModes.whitelist) && !opts.noTunnel
    ? _httpViaTunnel(method, path, request)
    : Promise.resolve(undefined);

  return first.then(function (answer) {
    if (answer !== undefined) return answer;
    return direct();
  });

  function direct() {
    var attempts = method === 'GET' ? 1 + _HTTP_RETRIES : 1;
    var lastError = null;
    var url = APP_CONFIG.BASE_URL + path;

    function attempt(n) {
      return _directAttempt(url, request).then(handle, function (error) {
        lastError = error;
        if (n + 1 < attempts) return attempt(n + 1);
        if (opts.noTunnel) throw lastError;
        return _httpViaTunnel(method, path, request).then(function (answer) {
          if (answer === undefined) throw lastError;
          return answer;
        });
      });
    }
    return attempt(0);
  }

  function handle(response) {
    return response.text().then(function (text) {
      var answer;
      try {
        answer = _parseBody(text, response.status);
      } catch (e) {
        console.error('[API] JSON parse error:', path, e);
        throw _httpError('parse', response.status);
      }
      if (response.status < 200 || response.status > 299) {
        _maybeSessionRevoked(response.status, path, hadToken ? String(token) : null);
        throw _answerError(response.status, answer);
      }
      _cacheAnswer(method, path, answer, hadToken ? String(token) : null);
      return answer;
    }, function () {
      // The body broke off after the headers: no usable answer.
      throw _httpError('network');
    });
  }
}
