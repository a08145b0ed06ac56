// Console capture: the last 500 console lines of the page, with uncaught
// errors and unhandled rejections, kept in memory for the logs screen. This
// host shows no developer console, so this ring is the page's only log.

// Every module may call any console function; a missing one must not throw.
(function ensureConsole() {
  'use strict';
  var NAMES = ['log', 'info', 'warn', 'error', 'debug', 'trace', 'dir', 'dirxml', 'table', 'group',
    'groupCollapsed', 'groupEnd', 'assert', 'count', 'countReset', 'time', 'timeEnd', 'timeLog',
    'profile', 'profileEnd', 'clear'];
  if (!window.console || typeof window.console !== 'object') window.console = {};
  for (var i = 0; i < NAMES.length; i++) {
    if (typeof window.console[NAMES[i]] !== 'function') window.console[NAMES[i]] = function () {};
  }
})();

function _tvIsError(value) {
  'use strict';
  return value instanceof Error || Object.prototype.toString.call(value) === '[object Error]';
}

// The stack text of an error. Some engines leave the "Name: message" line out
// of the stack and list only the frames; it is put back so the log says what
// went wrong, not only where.
function _tvErrorText(error) {
  'use strict';
  var stack = error.stack ? String(error.stack) : '';
  var name = String(error.name || 'Error');
  var message = error.message === undefined || error.message === null ? '' : String(error.message);
  var head = name + ': ' + message;
  if (!stack) return head;
  var headed = message ? stack.indexOf(message) !== -1 : stack.indexOf(name) === 0;
  return headed ? stack : head + '\n' + stack;
}

function _tvPlainText(value) {
  'use strict';
  try {
    return String(value);
  } catch (e) {
    // Objects without a prototype have no string conversion at all.
    return Object.prototype.toString.call(value);
  }
}

function _tvObjectText(value) {
  'use strict';
  try {
    var json = JSON.stringify(value);
    if (json !== undefined) return json;
  } catch (e) { /* cycles, BigInt: the plain conversion below */ }
  return _tvPlainText(value);
}

function _tvArgText(value) {
  'use strict';
  if (value !== null && typeof value === 'object') {
    return _tvIsError(value) ? _tvErrorText(value) : _tvObjectText(value);
  }
  return _tvPlainText(value);
}

// One captured line. The texts are built when first read (by the screen or a
// copy), not while the page is logging, and then kept.
function ConsoleEntry(level, args, ts) {
  'use strict';
  this.level = level;
  this.ts = ts;
  this.args = args;
  this._timestamp = null;
  this._message = null;
}

Object.defineProperty(ConsoleEntry.prototype, 'timestamp', {
  get: function () {
    'use strict';
    if (this._timestamp === null) this._timestamp = new Date(this.ts).toISOString();
    return this._timestamp;
  }
});

Object.defineProperty(ConsoleEntry.prototype, 'message', {
  get: function () {
    'use strict';
    if (this._message === null) {
      var parts = [];
      for (var i = 0; i < this.args.length; i++) parts.push(_tvArgText(this.args[i]));
      this._message = parts.join(' ');
    }
    return this._message;
  }
});

function _tvRefreshDebugScreen() {
  'use strict';
  if (typeof window.__tvDebugRender !== 'function') return;
  try {
    window.__tvDebugRender();
  } catch (e) { /* the screen's trouble is not the caller's */ }
}

function ConsoleInterceptor() {
  'use strict';
  this.logs = [];
  this._kept = {};
  this._original = {};
  this._started = false;
}

ConsoleInterceptor.MAX = 500;
ConsoleInterceptor.LEVELS = ['log', 'info', 'warn', 'error', 'debug'];
ConsoleInterceptor.prototype.MAX = ConsoleInterceptor.MAX;

ConsoleInterceptor.prototype.push = function (level, args) {
  'use strict';
  if (this.logs.length >= this.MAX) this.logs.splice(0, this.logs.length - this.MAX + 1);
  var entry = new ConsoleEntry(level, Array.prototype.slice.call(args || []), Date.now());
  this.logs.push(entry);
  _tvRefreshDebugScreen();
  return entry;
};

ConsoleInterceptor.prototype.start = function () {
  'use strict';
  // A second start would wrap the wrappers and log every line twice.
  if (this._started) return;
  this._started = true;
  var self = this;
  var target = window.console;
  ConsoleInterceptor.LEVELS.forEach(function (level) {
    var original = target[level];
    var kept = typeof original === 'function' ? original.bind(target) : function () {};
    self._original[level] = original;
    self._kept[level] = kept;
    target[level] = function () {
      try {
        self.push(level, arguments);
      } catch (e) { /* capture never breaks the caller */ }
      try {
        kept.apply(null, arguments);
      } catch (e) { /* nor does the console behind it */ }
    };
  });
};

ConsoleInterceptor.prototype.stop = function () {
  'use strict';
  if (!this._started) return;
  this._started = false;
  var target = window.console;
  var self = this;
  ConsoleInterceptor.LEVELS.forEach(function (level) {
    target[level] = self._original[level];
  });
};

ConsoleInterceptor.prototype.getByLevel = function (level) {
  'use strict';
  return this.logs.filter(function (entry) { return entry.level === level; });
};

ConsoleInterceptor.prototype.clear = function () {
  'use strict';
  this.logs = [];
  _tvRefreshDebugScreen();
};

var interceptor = new ConsoleInterceptor();
interceptor.start();
window.ConsoleInterceptor = ConsoleInterceptor;
window.interceptor = interceptor;

// Uncaught errors and unhandled rejections go into the ring only: the console
// has already reported them itself.
window.addEventListener('error', function (event) {
  'use strict';
  // Failed loads of images and scripts reach a capturing listener too; they
  // are not script errors.
  if (typeof ErrorEvent === 'function' && !(event instanceof ErrorEvent)) return;
  var error = event.error;
  var text;
  if (error && typeof error === 'object' && error.stack) {
    text = _tvErrorText(error);
  } else {
    text = event.message ? String(event.message) : 'Script error';
    if (event.filename) text += ' @ ' + event.filename + ':' + event.lineno + ':' + event.colno;
  }
  interceptor.push('error', ['[onerror] ' + text]);
}, true);

window.addEventListener('unhandledrejection', function (event) {
  'use strict';
  var reason = event.reason;
  var text;
  if (reason && typeof reason === 'object' && (reason.stack || _tvIsError(reason))) text = _tvErrorText(reason);
  else if (reason !== null && typeof reason === 'object') text = _tvObjectText(reason);
  else text = _tvPlainText(reason);
  interceptor.push('error', ['[unhandledrejection] ' + text]);
});
