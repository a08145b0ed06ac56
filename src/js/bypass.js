// The bypass lists: destinations the tunnel client reaches directly. The
// service announces a version and four switches in a small manifest on its
// main web site; the lists are downloaded when the version changes and kept
// in page storage for every ordinary host attempt.
var Bypass = (function () {
  'use strict';
  var TIMEOUT_MS = 20000;
  var MANIFEST = 'bypass_V.json';
  var DEFAULT_IPS = 'bypass_ips.json';
  var DEFAULT_DOMAINS = 'bypass_domains.json';

  function baseUrl() {
    return String(APP_CONFIG.BYPASS_BASE_URL || '').replace(/\/+$/, '');
  }

  // A fresh query value each time, so that no cache on the way answers.
  function withCacheBuster(url) {
    return url + (url.indexOf('?') >= 0 ? '&' : '?') + '_t=' + Date.now();
  }

  function listUrl(name, fallback) {
    var text = name === undefined || name === null ? '' : String(name);
    if (text === '') text = fallback;
    if (/^https?:\/\//i.test(text)) return text;
    return baseUrl() + '/' + text.replace(/^\/+/, '');
  }

  function isOn(value) {
    return value === true || (typeof value === 'string' && value.toLowerCase() === 'true');
  }

  // Dotted quad with no leading zeros, as the tunnel client's address parser reads it.
  function isIpv4(text) {
    var parts = text.split('.');
    if (parts.length !== 4) return false;
    for (var i = 0; i < 4; i++) {
      if (!/^(0|[1-9]\d{0,2})$/.test(parts[i]) || Number(parts[i]) > 255) return false;
    }
    return true;
  }

  function isIpv6(text) {
    if (!/^[0-9A-Fa-f:.]+$/.test(text) || text.indexOf(':') < 0) return false;
    var halves = text.split('::');
    if (halves.length > 2) return false;
    var groups = 0;
    for (var h = 0; h < halves.length; h++) {
      if (halves[h] === '') continue;
      var groupTexts = halves[h].split(':');
      for (var i = 0; i < groupTexts.length; i++) {
        var last = h === halves.length - 1 && i === groupTexts.length - 1;
        if (last && groupTexts[i].indexOf('.') >= 0) {
          if (!isIpv4(groupTexts[i])) return false;
          groups += 2;
        } else if (/^[0-9A-Fa-f]{1,4}$/.test(groupTexts[i])) {
          groups += 1;
        } else {
          return false;
        }
      }
    }
    return halves.length === 2 ? groups <= 7 : groups === 8;
  }

  // An address or a CIDR range. A zero-length prefix matches every address and
  // would send all traffic around the tunnel, so it is never a bypass entry.
  function validIpEntry(entry) {
    var parts = entry.split('/');
    if (parts.length > 2) return false;
    var v4 = isIpv4(parts[0]);
    if (!v4 && !isIpv6(parts[0])) return false;
    if (parts.length === 1) return true;
    if (!/^(0|[1-9]\d{0,2})$/.test(parts[1])) return false;
    var prefix = Number(parts[1]);
    return prefix >= 1 && prefix <= (v4 ? 32 : 128);
  }

  // Host-name labels (letters, digits, hyphen, underscore), one trailing dot allowed.
  function validDomainEntry(entry) {
    var name = entry.charAt(entry.length - 1) === '.' ? entry.slice(0, -1) : entry;
    if (name === '' || name.length > 253) return false;
    var labels = name.split('.');
    for (var i = 0; i < labels.length; i++) {
      if (!/^[A-Za-z0-9_]([A-Za-z0-9_-]{0,61}[A-Za-z0-9_])?$/.test(labels[i])) return false;
    }
    return true;
  }

  // The tunnel client refuses its whole configuration over one bad entry, so
  // only well-formed entries are kept.
  function clean(list, valid) {
    var out = [];
    if (!Array.isArray(list)) return out;
    for (var i = 0; i < list.length; i++) {
      if (typeof list[i] !== 'string') continue;
      var entry = list[i].trim();
      if (entry !== '' && valid(entry)) out.push(entry);
    }
    return out;
  }

  function failure(message, retryable) {
    var error = new Error(message);
    error.retryable = retryable;
    return error;
  }

  // One JSON download: 20 s for the whole answer, a second try only after an
  // abort or a network failure. Resolves null for an empty body.
  function download(url, cacheBuster, attempt) {
    var controller = new AbortController();
    var timer = setTimeout(function () { controller.abort(); }, TIMEOUT_MS);
    var target = cacheBuster ? withCacheBuster(url) : url;
    return Promise.resolve()
      .then(function () {
        return fetch(target, { method: 'GET', cache: 'no-store', signal: controller.signal });
      })
      .catch(function (e) {
        throw failure(controller.signal.aborted ? 'aborted after ' + TIMEOUT_MS + ' ms' : String((e && e.message) || e), true);
      })
      .then(function (response) {
        if (response.status < 200 || response.status > 299) throw failure('HTTP ' + response.status, false);
        return response.text().catch(function (e) {
          throw failure(controller.signal.aborted ? 'aborted after ' + TIMEOUT_MS + ' ms' : String((e && e.message) || e), true);
        });
      })
      .then(function (text) {
        clearTimeout(timer);
        var body = String(text);
        if (body.charCodeAt(0) === 0xfeff) body = body.slice(1);
        body = body.trim();
        if (body === '') return null;
        try {
          return JSON.parse(body);
        } catch (e) {
          throw failure('not JSON: ' + e.message, false);
        }
      }, function (error) {
        clearTimeout(timer);
        if (error.retryable && attempt === 1) return download(url, cacheBuster, 2);
        throw error;
      });
  }

  function storedVersion() {
    var version = Store.get('bypass_version');
    return version === null ? '' : String(version);
  }

  // A failed or malformed list leaves the stored one in place (null here).
  function fetchList(kind, url) {
    return download(url, false, 1).then(function (list) {
      if (!Array.isArray(list)) throw failure('not a JSON array', false);
      return list;
    }).catch(function (error) {
      console.warn('[bypass] ' + kind + ' fetch failed (' + url + '):', error && error.message);
      return null;
    });
  }

  function storeList(key, kind, list, valid) {
    var kept = clean(list, valid);
    if (kept.length !== list.length) {
      console.warn('[bypass] ' + kind + ': ' + (list.length - kept.length) + ' malformed entries dropped');
    }
    Store.set(key, kept);
  }

  function refresh() {
    return download(baseUrl() + '/' + MANIFEST, true, 1).then(function (manifest) {
      if (!manifest || typeof manifest !== 'object' || Array.isArray(manifest)) {
        return { version: storedVersion(), updated: false };
      }
      var remote = manifest.V === undefined || manifest.V === null ? '' : String(manifest.V);
      var local = storedVersion();
      Store.set('bypass_dnsbypass', isOn(manifest.dnsbypass));
      Store.set('bypass_mobilednsbypass', isOn(manifest.Mobilednsbypass));
      Store.set('bypass_snibypass', isOn(manifest.SNIbypass));
      Store.set('bypass_mobilesnibypass', isOn(manifest.MobileSNIbypass));
      if (remote === local && Array.isArray(Store.get('bypass_ips')) && Array.isArray(Store.get('bypass_domains'))) {
        return { version: local, updated: false };
      }
      return Promise.all([
        fetchList('ips', listUrl(manifest.ips, DEFAULT_IPS)),
        fetchList('domains', listUrl(manifest.domains, DEFAULT_DOMAINS))
      ]).then(function (lists) {
        if (lists[0]) storeList('bypass_ips', 'ips', lists[0], validIpEntry);
        if (lists[1]) storeList('bypass_domains', 'domains', lists[1], validDomainEntry);
        // The version is recorded only with both lists in hand; otherwise the
        // next refresh tries again.
        var complete = !!lists[0] && !!lists[1];
        if (complete) Store.set('bypass_version', remote);
        return {
          version: storedVersion(),
          updated: complete,
          ipsCount: getIps().length,
          domainsCount: getDomains().length
        };
      });
    }).catch(function (error) {
      console.warn('[bypass] refresh failed:', error && error.message);
      return { version: storedVersion(), updated: false };
    });
  }

  // Lists stored by an earlier build were never checked: they are read through the same filter.
  function getIps() {
    return clean(Store.get('bypass_ips'), validIpEntry);
  }

  function getDomains() {
    return clean(Store.get('bypass_domains'), validDomainEntry);
  }

  function flag(key) {
    return Store.get(key) === true;
  }

  return {
    refresh: refresh,
    getIps: getIps,
    getDomains: getDomains,
    getDnsBypass: function () { return flag('bypass_dnsbypass'); },
    getMobileDnsBypass: function () { return flag('bypass_mobilednsbypass'); },
    getSniBypass: function () { return flag('bypass_snibypass'); },
    getMobileSniBypass: function () { return flag('bypass_mobilesnibypass'); },
    _listUrl: listUrl,
    _validIpEntry: validIpEntry,
    _validDomainEntry: validDomainEntry
  };
})();
window.Bypass = Bypass;
