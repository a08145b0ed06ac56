// Logs screen: the captured console lines (console_capture.js) as a list,
// with copying to the clipboard. This script runs before the capture exists,
// so `interceptor` is looked up only when something is drawn or copied.

function _tvCapturedLogs() {
  'use strict';
  return typeof interceptor !== 'undefined' && interceptor && interceptor.logs ? interceptor.logs : [];
}

(function () {
  'use strict';
  var LEVEL_STYLES = {
    log: { bg: 'rgba(255,255,255,0.04)', border: '#3a3a3a', label: 'LOG', color: '#a0a0a0' },
    info: { bg: 'rgba(59,130,246,0.08)', border: '#3b82f6', label: 'INFO', color: '#60a5fa' },
    warn: { bg: 'rgba(234,179,8,0.08)', border: '#eab308', label: 'WARN', color: '#facc15' },
    error: { bg: 'rgba(239,68,68,0.08)', border: '#ef4444', label: 'ERR', color: '#f87171' },
    debug: { bg: 'rgba(168,85,247,0.08)', border: '#a855f7', label: 'DBG', color: '#c084fc' }
  };

  // The list's own rules, then the screen around it: the level colours are
  // made for a dark ground, so the list is a dark console panel in both themes.
  var STYLE = [
    '#content-logs{display:flex;flex-direction:column;gap:2px;padding:8px;overflow-y:auto;' +
      'font-family:var(--mono);font-size:11.5px}',
    '.log-entry{display:flex;gap:8px;padding:6px 8px;border-radius:6px;border-left:2.5px solid transparent;' +
      'line-height:1.5;animation:tv-log-in 0.15s ease both}',
    '@keyframes tv-log-in{from{opacity:0;transform:translateX(-4px)}to{opacity:1;transform:none}}',
    '.log-badge{font-size:9px;font-weight:700;letter-spacing:0.08em;padding:1px 5px;border-radius:3px;' +
      'background:rgba(255,255,255,0.06)}',
    '.log-time{font-size:10px;opacity:0.38;white-space:nowrap}',
    '.log-message{flex:1;min-width:0;overflow-wrap:anywhere;white-space:pre-wrap;opacity:0.88}',
    '.log-empty{text-align:center;padding:32px 16px;font-size:12px;opacity:0.3}',

    '#content-logs{flex:1;min-height:0;margin:12px 16px 0;border-radius:12px;background:#15191c;' +
      'color:#d4d7da;border:1px solid rgba(255,255,255,0.06)}',
    ':root[data-theme="dark"] #content-logs{background:#171b1e}',
    '.log-badge,.log-time{flex:none;align-self:flex-start}',
    '.log-badge{line-height:1.5;margin-top:1px}',
    '.log-time{line-height:1.65}',
    '.debug-actions{display:flex;gap:10px;padding:12px 16px 0;flex:none}',
    '.debug-actions .btn{flex:1;width:auto}'
  ].join('\n');

  var initialised = false;
  var pending = false;

  function isShown() {
    var screen = document.getElementById('screen-debug');
    return !!screen && screen.classList.contains('active');
  }

  function two(n) { return n < 10 ? '0' + n : String(n); }

  function localTime(ts) {
    var d = new Date(ts);
    var ms = d.getMilliseconds();
    return two(d.getHours()) + ':' + two(d.getMinutes()) + ':' + two(d.getSeconds()) + '.' +
      (ms < 10 ? '00' : ms < 100 ? '0' : '') + ms;
  }

  function part(className, text, color) {
    var el = document.createElement('span');
    el.className = className;
    el.textContent = text;
    if (color) el.style.color = color;
    return el;
  }

  function render() {
    var list = document.getElementById('content-logs');
    if (!list) return;
    var logs = _tvCapturedLogs();
    list.textContent = '';
    if (!logs.length) {
      var empty = document.createElement('div');
      empty.className = 'log-empty';
      empty.textContent = 'Логов нет';
      list.appendChild(empty);
      return;
    }
    var rows = document.createDocumentFragment();
    for (var i = 0; i < logs.length; i++) {
      var entry = logs[i];
      var look = Object.prototype.hasOwnProperty.call(LEVEL_STYLES, entry.level)
        ? LEVEL_STYLES[entry.level] : LEVEL_STYLES.log;
      var row = document.createElement('div');
      row.className = 'log-entry';
      row.style.background = look.bg;
      row.style.borderLeftColor = look.border;
      row.style.animationDelay = Math.min(i * 12, 300) + 'ms';
      row.appendChild(part('log-badge', look.label, look.color));
      row.appendChild(part('log-time', localTime(entry.ts)));
      row.appendChild(part('log-message', entry.message, look.color));
      rows.appendChild(row);
    }
    list.appendChild(rows);
    list.scrollTop = list.scrollHeight;
  }

  // Bursts of console output draw once per frame, and only while the screen
  // is open; the next entry to the screen draws whatever came meanwhile.
  function requestRender() {
    if (!isShown() || pending) return;
    pending = true;
    var run = function () {
      pending = false;
      if (!isShown()) return;
      try {
        render();
      } catch (e) { /* the next push tries again */ }
    };
    if (typeof window.requestAnimationFrame === 'function') window.requestAnimationFrame(run);
    else setTimeout(run, 16);
  }

  window.__initDebugScreen = function () {
    if (!initialised) {
      initialised = true;
      var style = document.createElement('style');
      style.id = 'debug-screen-style';
      style.textContent = STYLE;
      document.head.appendChild(style);
      window.__tvDebugRender = requestRender;
    }
    render();
  };
})();

// "Copy": every captured line, oldest first. The document's copy command is
// used because it also works where the asynchronous clipboard is refused.
function fallbackCopyText() {
  'use strict';
  var logs = _tvCapturedLogs();
  var text = '';
  for (var i = 0; i < logs.length; i++) {
    text += logs[i].level + ' ' + logs[i].timestamp + ' ' + logs[i].message + '\n\n';
  }
  var area = document.createElement('textarea');
  area.value = text;
  area.setAttribute('readonly', '');
  area.setAttribute('aria-hidden', 'true');
  area.style.cssText = 'position:fixed;top:0;left:0;width:1px;height:1px;padding:0;border:0;' +
    'opacity:0;pointer-events:none;';
  document.body.appendChild(area);
  try {
    area.focus();
    area.select();
    area.setSelectionRange(0, 99999);
    if (!document.execCommand('copy')) throw new Error('the copy command was refused');
  } catch (e) {
    console.error('clipboard copy failed:', e);
  } finally {
    if (area.parentNode) area.parentNode.removeChild(area);
  }
}
