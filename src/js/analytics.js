// The page's own analytics: a queue in local storage, sent in batches to the
// analytics endpoint in the same envelope as the native side.
(function () {
  'use strict';
  if (window.TVAnalytics) return;

  var APP_ID = BuildSettings.DEFAULT_ANALYTICS_APP_ID;
  var ENDPOINT = BuildSettings.API_ORIGIN + '/Analitica/api/analytics.php';
  var FLUSH_MS = 15000;
  var THRESHOLD = 8;
  var CAP = 100;
  var SID_KEY = 'tv_sid_' + APP_ID;
  var QUEUE_KEY = 'tv_q_' + APP_ID;

  function storageGet(key) {
    try { return window.localStorage.getItem(key); } catch (e) { return null; }
  }
  function storageSet(key, value) {
    try { window.localStorage.setItem(key, value); } catch (e) { /* memory only */ }
  }
  function storageDel(key) {
    try { window.localStorage.removeItem(key); } catch (e) { /* memory only */ }
  }
  function cookieGet(name) {
    try {
      var parts = document.cookie ? document.cookie.split('; ') : [];
      for (var i = 0; i < parts.length; i++) {
        var eq = parts[i].indexOf('=');
        if (parts[i].slice(0, eq) === name) return decodeURIComponent(parts[i].slice(eq + 1));
      }
    } catch (e) { /* no cookie */ }
    return null;
  }
  function cookieSet(name, value) {
    try {
      var expires = new Date(Date.now() + 365 * 86400000).toUTCString();
      document.cookie = name + '=' + encodeURIComponent(value) + '; expires=' + expires +
        '; path=/; SameSite=Lax';
    } catch (e) { /* no cookie */ }
  }

  function randomId() {
    return 'xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx'.replace(/[xy]/g, function (c) {
      var r = Math.floor(Math.random() * 16);
      return (c === 'x' ? r : (r & 0x3) | 0x8).toString(16);
    });
  }

  var sessionId = storageGet(SID_KEY) || cookieGet(SID_KEY) || randomId();
  storageSet(SID_KEY, sessionId);
  cookieSet(SID_KEY, sessionId);

  var queue = [];
  try {
    var stored = JSON.parse(storageGet(QUEUE_KEY) || '[]');
    if (Array.isArray(stored)) queue = stored.slice(-CAP);
  } catch (e) {
    queue = [];
  }
  var timer = null;
  var sending = false;

  function persist() {
    if (queue.length) storageSet(QUEUE_KEY, JSON.stringify(queue));
    else storageDel(QUEUE_KEY);
  }

  function schedule() {
    if (timer !== null || sending) return;
    timer = setTimeout(function () {
      timer = null;
      flush(false);
    }, FLUSH_MS);
  }

  function cancelTimer() {
    if (timer !== null) {
      clearTimeout(timer);
      timer = null;
    }
  }

  function track(event, data) {
    if (queue.length >= CAP) queue.shift();
    queue.push({
      event: event || 'pageview',
      url: String(window.location.href),
      data: data || {},
      t: Math.floor(Date.now() / 1000)
    });
    persist();
    if (queue.length >= THRESHOLD) flush(false);
    else schedule();
  }

  function failed() {
    sending = false;
    persist();
    schedule();
  }

  function flush(beaconAllowed) {
    if (sending || queue.length === 0) return;
    if (window.navigator && window.navigator.onLine === false) {
      persist();
      return;
    }
    var batch = queue.slice();
    var body = JSON.stringify({ app_id: APP_ID, session_id: sessionId, events: batch });

    if (beaconAllowed && window.navigator && typeof window.navigator.sendBeacon === 'function') {
      var accepted = false;
      try {
        accepted = window.navigator.sendBeacon(ENDPOINT, new Blob([body], { type: 'application/json' }));
      } catch (e) {
        accepted = false;
      }
      if (accepted) {
        queue = [];
        persist();
        return;
      }
    }

    sending = true;
    try {
      fetch(ENDPOINT, {
        method: 'POST', headers: { 'Content-Type': 'application/json' }, body: body,
        keepalive: true, credentials: 'omit'
      }).then(function (response) {
        if (!response || response.status < 200 || response.status > 299) {
          failed();
          return;
        }
        sending = false;
        queue.splice(0, batch.length);
        persist();
        // Events queued during the send wait no longer than the usual interval.
        if (queue.length >= THRESHOLD) flush(false);
        else if (queue.length) schedule();
      }, failed);
    } catch (e) {
      failed();
    }
  }

  document.addEventListener('visibilitychange', function () {
    if (document.visibilityState === 'hidden') {
      cancelTimer();
      flush(true);
    } else if (queue.length) {
      schedule();
    }
  });
  window.addEventListener('pagehide', function () { flush(true); });
  window.addEventListener('beforeunload', function () { flush(true); });
  window.addEventListener('online', function () { if (queue.length) flush(false); });

  window.TVAnalytics = { appId: APP_ID, sessionId: sessionId, track: track, flush: flush };
  track('pageview');
})();
