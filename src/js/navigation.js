// The frame's globals: screen switching with the per-screen entry hooks, the
// side menu and sheets (with their touch gestures), the toast, the formatting
// helpers and the opening of addresses outside the page.

function _tvCall(owner, name, args) {
  'use strict';
  if (owner && typeof owner[name] === 'function') return owner[name].apply(owner, args || []);
  return undefined;
}

function _tvAppObject() {
  'use strict';
  return typeof App !== 'undefined' ? App : null;
}

// Entry hooks by screen; each runs only when its module has landed.
var _SCREEN_HOOKS = {
  'screen-devices': function () { 'use strict'; _tvCall(_tvAppObject(), 'loadDevices'); },
  'screen-settings': function () { 'use strict'; _tvCall(_tvAppObject(), '_syncSettingsToggles'); },
  'screen-invite': function () { 'use strict'; _tvCall(_tvAppObject(), '_setupInviteScreen'); },
  'screen-refer': function () { 'use strict'; _tvCall(_tvAppObject(), '_setupReferScreen'); },
  'screen-zrk': function () { 'use strict'; _tvCall(_tvAppObject(), '_setupZrkScreen'); },
  'screen-debug': function () { 'use strict'; _tvCall(window, '__initDebugScreen'); },
  'screen-balance': function () { 'use strict'; _tvCall(_tvAppObject(), '_setupBalanceScreen'); },
  'screen-payout': function () { 'use strict'; _tvCall(_tvAppObject(), '_setupPayoutScreen'); },
  'screen-payout-history': function () { 'use strict'; _tvCall(_tvAppObject(), '_setupPayoutHistory'); },
  'screen-docs': function () { 'use strict'; _tvCall(_tvAppObject(), '_setupDocsScreen'); }
};

function navigateTo(id) {
  'use strict';
  var screens = document.querySelectorAll('.screen');
  for (var i = 0; i < screens.length; i++) screens[i].classList.remove('active');
  var target = document.getElementById(id);
  if (target) target.classList.add('active');
  var hook = Object.prototype.hasOwnProperty.call(_SCREEN_HOOKS, id) ? _SCREEN_HOOKS[id] : null;
  if (hook) hook();
  _tvPlaceToasts();
  if ((id === 'screen-settings' || id === 'screen-dev') && typeof DevMode !== 'undefined') {
    _tvCall(DevMode, '_syncMenu');
  }
}

// There is no history: every back button that uses this returns to the main screen.
function goBack() {
  'use strict';
  navigateTo('screen-servers');
}

function _tvSetActive(id, on) {
  'use strict';
  var el = document.getElementById(id);
  if (el) el.classList.toggle('active', on);
}

function openSidebar() { 'use strict'; _tvSetActive('sidebar', true); }
function closeSidebar() { 'use strict'; _tvSetActive('sidebar', false); }
function openModal(id) { 'use strict'; _tvSetActive(id, true); _tvPlaceToasts(); }
function closeModal(id) { 'use strict'; _tvSetActive(id, false); _tvPlaceToasts(); }

// What a toast must not cover: the controls of the sheet in front, else of the
// active screen.
var _TOAST_CONTROLS = 'button, a[href], input, select, textarea, [onclick], [role="button"], label.switch';
var _TOAST_BOTTOM = 52;
var _TOAST_GAP = 8;
var _TOAST_EDGE = 8;

// The layer the user looks at: the front sheet (with how far its slide still
// has to go) or the active screen.
function _tvToastLayer() {
  'use strict';
  var overlays = document.querySelectorAll('.overlay.active');
  var overlay = overlays.length ? overlays[overlays.length - 1] : null;
  var modal = overlay ? overlay.querySelector('.modal') : null;
  if (modal) {
    // A sheet may still be sliding in: what counts is where it comes to rest.
    var restTop = overlay.getBoundingClientRect().bottom - modal.offsetHeight;
    return { root: modal, shift: modal.getBoundingClientRect().top - restTop, restTop: restTop };
  }
  return { root: document.querySelector('.screen.active'), shift: 0, restTop: null };
}

// The shown controls of the layer, where they are at rest, cut to the part of
// their scrolling area that shows.
function _tvToastObstacles(layer) {
  'use strict';
  var found = [];
  if (!layer.root) return found;
  var controls = layer.root.querySelectorAll(_TOAST_CONTROLS);
  for (var i = 0; i < controls.length; i++) {
    var el = controls[i];
    if (!el.getClientRects().length || getComputedStyle(el).visibility === 'hidden') continue;
    var r = el.getBoundingClientRect();
    if (r.width === 0 || r.height === 0) continue;
    var top = r.top - layer.shift;
    var bottom = r.bottom - layer.shift;
    var area = el.parentElement ? el.parentElement.closest('.content') : null;
    if (area && layer.root.contains(area)) {
      var a = area.getBoundingClientRect();
      top = Math.max(top, a.top - layer.shift);
      bottom = Math.min(bottom, a.bottom - layer.shift);
      if (bottom <= top) continue;
    }
    found.push({ left: r.left, right: r.right, top: top, bottom: bottom });
  }
  return found;
}

// The distance from the window's bottom edge at which the toast covers none of
// those controls: the usual spot when it is free, else the free spot nearest
// to it (over a sheet, first the room above the sheet). The usual spot when
// nothing is free.
function _tvToastBottom(toast) {
  'use strict';
  var height = document.documentElement.clientHeight;
  var box = toast.getBoundingClientRect();
  var h = box.height;
  var layer = _tvToastLayer();
  var obstacles = _tvToastObstacles(layer);
  function free(bottom) {
    var top = height - bottom - h;
    if (top < _TOAST_EDGE || bottom < _TOAST_EDGE) return false;
    for (var i = 0; i < obstacles.length; i++) {
      var o = obstacles[i];
      if (o.left < box.right && o.right > box.left && o.top < height - bottom + _TOAST_GAP / 2 &&
          o.bottom > top - _TOAST_GAP / 2) return false;
    }
    return true;
  }
  var candidates = [_TOAST_BOTTOM];
  obstacles.forEach(function (o) {
    candidates.push(height - o.top + _TOAST_GAP, height - o.bottom - _TOAST_GAP - h);
  });
  candidates.sort(function (a, b) { return Math.abs(a - _TOAST_BOTTOM) - Math.abs(b - _TOAST_BOTTOM); });
  if (layer.restTop !== null) candidates.unshift(height - layer.restTop + _TOAST_GAP);
  for (var i = 0; i < candidates.length; i++) {
    if (free(candidates[i])) return Math.round(candidates[i]);
  }
  return _TOAST_BOTTOM;
}

function _tvPlaceToast(toast) {
  'use strict';
  try {
    var bottom = _tvToastBottom(toast) + 'px';
    if (toast.style.bottom !== bottom) toast.style.bottom = bottom;
  } catch (e) { /* the usual spot */ }
}

// A screen or sheet that changes under a toast moves it out of the way of the new controls.
function _tvPlaceToasts() {
  'use strict';
  var toasts = document.querySelectorAll('.tv-toast');
  for (var i = 0; i < toasts.length; i++) _tvPlaceToast(toasts[i]);
}

// Content drawn under a toast after it was placed (the main card that a
// sign-in builds after its welcome) moves controls into its spot: while a
// toast shows, every change of the page places it again. The toasts' own
// changes are left out, or placing one would place it again.
var _tvToastWatch = (function () {
  'use strict';
  var observer = null;
  function outsideToasts(records) {
    for (var i = 0; i < records.length; i++) {
      var node = records[i].target;
      var el = node && node.nodeType === 1 ? node : node && node.parentElement;
      if (!el || !el.closest || !el.closest('.tv-toast')) return true;
    }
    return false;
  }
  function changed(records) {
    if (!document.querySelector('.tv-toast')) {
      stop();
      return;
    }
    if (outsideToasts(records)) _tvPlaceToasts();
  }
  function start() {
    if (observer || typeof MutationObserver === 'undefined') return;
    observer = new MutationObserver(changed);
    observer.observe(document.body, {
      childList: true, subtree: true, characterData: true, attributes: true,
      attributeFilter: ['class', 'style', 'hidden']
    });
    window.addEventListener('resize', _tvPlaceToasts);
  }
  function stop() {
    if (!observer) return;
    observer.disconnect();
    observer = null;
    window.removeEventListener('resize', _tvPlaceToasts);
  }
  return { start: start, stop: stop };
})();

function showToast(message, type) {
  'use strict';
  var toast = document.createElement('div');
  toast.className = 'tv-toast tv-toast-' + (type || 'info');
  toast.textContent = message === undefined || message === null ? '' : String(message);
  document.body.appendChild(toast);
  _tvPlaceToast(toast);
  _tvToastWatch.start();
  setTimeout(function () { toast.classList.add('show'); }, 10);
  setTimeout(function () {
    toast.classList.remove('show');
    setTimeout(function () {
      if (toast.parentNode) toast.parentNode.removeChild(toast);
      if (!document.querySelector('.tv-toast')) _tvToastWatch.stop();
    }, 300);
  }, 3500);
  return toast;
}

function formatBytes(bytes) {
  'use strict';
  var n = Number(bytes) || 0;
  if (n < 1024) return n + ' Б';
  if (n < 1048576) return (n / 1024).toFixed(1) + ' КБ';
  if (n < 1073741824) return (n / 1048576).toFixed(2) + ' МБ';
  return (n / 1073741824).toFixed(2) + ' ГБ';
}

function formatDays(n) {
  'use strict';
  var a = Math.abs(n);
  var hundreds = a % 100;
  var tens = a % 10;
  if (hundreds >= 11 && hundreds <= 14) return 'дней';
  if (tens === 1) return 'день';
  if (tens >= 2 && tens <= 4) return 'дня';
  return 'дней';
}

function _tvWindowOpen(url) {
  'use strict';
  try {
    window.open(url, '_blank', 'noopener,noreferrer');
  } catch (e) { /* nothing else can open it */ }
}

function openExternal(url) {
  'use strict';
  var shell = window.__TENVAR__ || window.__TENVAR_IPC__;
  if (shell && typeof NativeBridge !== 'undefined' && NativeBridge && typeof NativeBridge.invoke === 'function') {
    Promise.resolve()
      .then(function () { return NativeBridge.invoke('open_external', { url: url }); })
      .catch(function (e) {
        console.warn('open_external failed, falling back to window.open:', e);
        _tvWindowOpen(url);
      });
    return;
  }
  _tvWindowOpen(url);
}

function _tvIsExternalLink(a) {
  'use strict';
  var href = a.getAttribute('href') || '';
  if (a.classList.contains('external-link')) return true;
  if ((a.getAttribute('target') || '').toLowerCase() === '_blank') return true;
  return /^(https?:\/\/|mailto:)/i.test(href);
}

document.addEventListener('click', function (event) {
  'use strict';
  var target = event.target;
  var a = target && target.closest ? target.closest('a[href]') : null;
  if (!a || !_tvIsExternalLink(a)) return;
  event.preventDefault();
  openExternal(a.getAttribute('href'));
});

// Sheet and side-menu gestures: a sheet closes after a 70 px pull down, the
// side menu after 60 px to the left; a move mostly along the other axis aborts.
(function () {
  'use strict';
  var sheet = null;
  var side = null;

  function overlayOf(el) {
    return el && el.closest ? el.closest('.overlay') : null;
  }

  document.addEventListener('click', function (event) {
    var handle = event.target && event.target.closest ? event.target.closest('.modal-handle') : null;
    if (!handle) return;
    if (handle.__tvSwipeHandled) {
      handle.__tvSwipeHandled = false;
      return;
    }
    var overlay = overlayOf(handle);
    if (overlay && overlay.id) closeModal(overlay.id);
  });

  function restore(gesture) {
    if (!gesture || !gesture.el) return;
    gesture.el.style.transition = '';
    gesture.el.style.transform = '';
  }

  document.addEventListener('touchstart', function (event) {
    var t = event.touches[0];
    var target = event.target;
    if (!t || !target || !target.closest) return;
    var panel = target.closest('.sidebar');
    var sidebar = panel ? panel.closest('.sidebar-overlay') : null;
    if (sidebar && sidebar.classList.contains('active')) {
      side = { el: panel, x: t.clientX, y: t.clientY, dragging: false, aborted: false };
      return;
    }
    var modal = target.closest('.modal');
    var overlay = overlayOf(modal);
    if (!modal || !overlay || !overlay.classList.contains('active')) return;
    if (target.closest('input, textarea, select')) return;
    var handle = target.closest('.modal-handle');
    sheet = {
      el: modal, overlay: overlay, handle: handle, x: t.clientX, y: t.clientY,
      dragging: false, aborted: false
    };
  }, { passive: true });

  document.addEventListener('touchmove', function (event) {
    var t = event.touches[0];
    if (!t) return;
    if (sheet && !sheet.aborted) {
      var dy = t.clientY - sheet.y;
      var dx = t.clientX - sheet.x;
      if (!sheet.dragging) {
        if (Math.abs(dy) > 6 && Math.abs(dy) >= Math.abs(dx)) {
          sheet.dragging = true;
          sheet.el.style.transition = 'none';
        } else if (Math.abs(dx) > 10) {
          sheet.aborted = true;
        }
      }
      if (sheet.dragging && dy > 0) sheet.el.style.transform = 'translate3d(0,' + dy + 'px,0)';
    }
    if (side && !side.aborted) {
      var sx = t.clientX - side.x;
      var sy = t.clientY - side.y;
      if (!side.dragging) {
        if (Math.abs(sx) > 6 && Math.abs(sx) >= Math.abs(sy)) {
          side.dragging = true;
          side.el.style.transition = 'none';
        } else if (Math.abs(sy) > 10) {
          side.aborted = true;
        }
      }
      if (side.dragging && sx < 0) side.el.style.transform = 'translate3d(' + sx + 'px,0,0)';
    }
  }, { passive: true });

  document.addEventListener('touchend', function (event) {
    var t = event.changedTouches[0];
    if (sheet) {
      var s = sheet;
      sheet = null;
      restore(s);
      if (t && !s.aborted && t.clientY - s.y >= 70) {
        if (s.handle) s.handle.__tvSwipeHandled = true;
        if (s.overlay.id) closeModal(s.overlay.id);
      }
    }
    if (side) {
      var d = side;
      side = null;
      restore(d);
      if (t && !d.aborted && d.x - t.clientX >= 60) closeSidebar();
    }
  }, { passive: true });

  document.addEventListener('touchcancel', function () {
    restore(sheet);
    restore(side);
    sheet = null;
    side = null;
  }, { passive: true });
})();

// Runs `handler` once the document has loaded (at once when it already has).
function _tvOnLoad(handler) {
  'use strict';
  if (document.readyState === 'complete') setTimeout(handler, 0);
  else window.addEventListener('load', handler);
}

// The frame's own load step, ahead of the start-up: overlays close on a click
// outside their sheet, and the body is revealed.
_tvOnLoad(function () {
  'use strict';
  var overlays = document.querySelectorAll('.overlay');
  for (var i = 0; i < overlays.length; i++) {
    overlays[i].addEventListener('click', function (event) {
      if (event.target === event.currentTarget && event.currentTarget.id) closeModal(event.currentTarget.id);
    });
  }
  document.documentElement.classList.remove('tv-loading');
});
