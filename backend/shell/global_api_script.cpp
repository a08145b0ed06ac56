#include "shell/global_api_script.hpp"

namespace tenvar::shell {

std::string global_api_script() {
  // Arguments travel as JSON text: a posted value that cannot be cloned would
  // leave the promise pending forever. Results come back as JSON text too, and
  // an error rejects with its plain message.
  return R"JS((function () {
  'use strict';
  var channel = window.webkit && window.webkit.messageHandlers &&
      window.webkit.messageHandlers.tenvarIpc;
  var nextId = 1;
  var ipc = Object.freeze({
    post: function (text) { return channel.postMessage(text); }
  });
  function invoke(cmd, args) {
    if (!channel) return Promise.reject('command bridge unavailable');
    var text;
    try {
      text = JSON.stringify({ id: nextId++, cmd: String(cmd), args: args === undefined ? {} : args });
    } catch (e) {
      return Promise.reject(String(e && e.message || e));
    }
    return ipc.post(text).then(function (reply) {
      return JSON.parse(reply);
    }, function (error) {
      throw (error && typeof error.message === 'string') ? error.message : String(error);
    });
  }
  Object.defineProperty(window, '__TENVAR_IPC__', { value: ipc });
  Object.defineProperty(window, '__TENVAR__', {
    value: Object.freeze({ core: Object.freeze({ invoke: invoke }) })
  });
})();
)JS";
}

}  // namespace tenvar::shell
