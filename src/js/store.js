// Page storage: Store (JSON values under "tv:"), ApiCache (24-hour answer
// cache under "tv:apicache:") and Auth (the signed-in session's keys).
var Store = (function () {
  'use strict';
  var PREFIX = 'tv:';

  function get(key) {
    var raw;
    try {
      raw = window.localStorage.getItem(PREFIX + key);
    } catch (e) {
      return null;
    }
    if (raw === null || raw === undefined || raw === 'undefined' || raw === 'null') return null;
    try {
      return JSON.parse(raw);
    } catch (e) {
      // A broken entry heals itself: it reads as absent once and is gone.
      del(key);
      return null;
    }
  }

  function set(key, value) {
    if (value === undefined || value === null) {
      del(key);
      return;
    }
    try {
      window.localStorage.setItem(PREFIX + key, JSON.stringify(value));
    } catch (e) {
      console.warn('[Store] set failed:', key, e);
    }
  }

  function del(key) {
    try {
      window.localStorage.removeItem(PREFIX + key);
    } catch (e) { /* nothing to heal */ }
  }

  return { get: get, set: set, del: del };
})();

var ApiCache = (function () {
  'use strict';
  var PREFIX = 'tv:apicache:';
  var TTL_MS = 86400000;

  function read(name) {
    try {
      var raw = window.localStorage.getItem(PREFIX + name);
      if (!raw) return null;
      var entry = JSON.parse(raw);
      if (!entry || typeof entry !== 'object' || Array.isArray(entry)) return null;
      if (entry.exp && Date.now() > entry.exp) {
        del(name);
        return null;
      }
      return entry.data === undefined ? null : entry.data;
    } catch (e) {
      return null;
    }
  }

  function write(name, data) {
    try {
      window.localStorage.setItem(PREFIX + name, JSON.stringify({ data: data, exp: Date.now() + TTL_MS }));
    } catch (e) {
      // A full store sheds the whole cache rather than any Store key.
      clear();
      return;
    }
    try {
      window.dispatchEvent(new CustomEvent('tv:cache-update', { detail: { name: name, data: data } }));
    } catch (e) { /* a listener's failure is not the cache's */ }
  }

  function del(name) {
    try {
      window.localStorage.removeItem(PREFIX + name);
    } catch (e) { /* ignored */ }
  }

  function clear() {
    try {
      var storage = window.localStorage;
      for (var i = storage.length - 1; i >= 0; i--) {
        var key = storage.key(i);
        if (key && key.indexOf(PREFIX) === 0) storage.removeItem(key);
      }
    } catch (e) { /* ignored */ }
  }

  return { read: read, write: write, del: del, clear: clear };
})();
window.ApiCache = ApiCache;

// What the modules hold of the signed-in account (summaries, lists, form
// fields, figures) lives only as long as its session: each module registers
// how to drop its part, and Auth drops them all when the session ends
// (sign-out, revocation) or another one begins. The epoch tells a late answer
// that the session it was asked for has gone.
var AccountData = (function () {
  'use strict';
  var resets = [];
  var epoch = 0;
  var newest = {};

  // Taken as a request starts; the answer may be stored or drawn only while
  // live() holds: its session (epoch and token) still lasts and, for a named
  // load, no newer load of that name (another opening of the same screen or
  // sheet) has begun.
  function ticket(name) {
    var at = epoch;
    var token = Store.get('auth_token');
    var gen = name ? (newest[name] = (newest[name] || 0) + 1) : 0;
    return {
      live: function () {
        return at === epoch && Store.get('auth_token') === token && (!name || newest[name] === gen);
      }
    };
  }

  function register(name, reset) {
    resets.push({ name: name, reset: reset });
  }

  function drop() {
    epoch++;
    resets.forEach(function (entry) {
      try {
        entry.reset();
      } catch (e) {
        console.error('[account] ' + entry.name + ' reset failed:', e && e.message ? e.message : e);
      }
    });
  }

  // Puts elements back as the markup has them: text and list elements get their
  // markup content back, form controls their markup value; attributes (class,
  // style, disabled, min, max) in both. The markup is read when this is called,
  // so a module calls it as it loads, before anything has been drawn.
  function markupKeeper(ids) {
    var kept = ids.map(function (id) {
      var el = document.getElementById(id);
      if (!el) return null;
      var attrs = {};
      for (var i = 0; i < el.attributes.length; i++) attrs[el.attributes[i].name] = el.attributes[i].value;
      var control = /^(INPUT|SELECT|TEXTAREA)$/.test(el.tagName);
      return { el: el, attrs: attrs, control: control, html: control ? null : el.innerHTML };
    }).filter(Boolean);
    return function restore() {
      kept.forEach(function (k) {
        var el = k.el;
        for (var i = el.attributes.length - 1; i >= 0; i--) {
          var name = el.attributes[i].name;
          if (!Object.prototype.hasOwnProperty.call(k.attrs, name)) el.removeAttribute(name);
        }
        Object.keys(k.attrs).forEach(function (name) {
          if (el.getAttribute(name) !== k.attrs[name]) el.setAttribute(name, k.attrs[name]);
        });
        if (!k.control) {
          el.innerHTML = k.html;
        } else if (el.tagName === 'SELECT') {
          var any = false;
          for (var j = 0; j < el.options.length; j++) {
            el.options[j].selected = el.options[j].defaultSelected;
            any = any || el.options[j].defaultSelected;
          }
          if (!any && el.options.length) el.selectedIndex = 0;
        } else if (el.type === 'checkbox' || el.type === 'radio') {
          el.checked = el.defaultChecked;
        } else if (el.type !== 'file') {
          el.value = el.defaultValue;
        } else {
          el.value = '';
        }
      });
    };
  }

  return { register: register, drop: drop, markupKeeper: markupKeeper, ticket: ticket };
})();

var Auth = (function () {
  'use strict';
  var FIELDS = ['role', 'refid', 'referred_by', 'expires_at', 'tariff', 'balance'];

  // The mobile host keeps a copy of the session; this host has none.
  function androidSessionHook() {
    try {
      if (window.Android && typeof window.Android.onSessionChanged === 'function') {
        window.Android.onSessionChanged();
      }
    } catch (e) { /* ignored */ }
  }

  // A token other than the stored one is another session, perhaps another
  // account: nothing of the one before may show in it.
  function begin(token) {
    if (!token || Store.get('auth_token') === token) return;
    ApiCache.clear();
    Store.del('user');
    Store.del('is_key_session');
    AccountData.drop();
  }

  function save(data) {
    data = data || {};
    begin(data.token);
    if (data.token) Store.set('auth_token', data.token);
    if (data.client_id !== undefined) Store.set('client_id', data.client_id);
    FIELDS.forEach(function (field) { Store.set(field, data[field]); });
    androidSessionHook();
  }

  function isLoggedIn() {
    return Store.get('auth_token') !== null;
  }

  function get() {
    if (!isLoggedIn()) return null;
    var out = { client_id: Store.get('client_id') };
    FIELDS.forEach(function (field) { out[field] = Store.get(field); });
    return out;
  }

  function updateSubscription(expiresAt, tariff) {
    if (expiresAt !== undefined) Store.set('expires_at', expiresAt);
    if (tariff !== undefined) Store.set('tariff', tariff);
  }

  function clear() {
    ['auth_token', 'client_id'].concat(FIELDS, ['user']).forEach(function (key) { Store.del(key); });
    ApiCache.clear();
    AccountData.drop();
    androidSessionHook();
  }

  return {
    save: save, begin: begin, isLoggedIn: isLoggedIn, get: get, updateSubscription: updateSubscription, clear: clear,
    _androidSessionHook: androidSessionHook
  };
})();

// Which successful answers the transport caches, by method and bare path.
var _CACHE_NAMES = Object.freeze({
  'GET /api/client/me': 'me',
  'GET /api/client/balance': 'balance',
  'GET /api/client/devices': 'devices',
  'GET /api/client/tariffs': 'tariffs',
  'GET /api/client/protocols': 'protocols',
  'GET /api/client/invite_keys': 'invite_keys',
  'GET /api/client/promo': 'promo'
});
