'use strict';
// Installed into the page before its scripts run: a shell global that decodes
// arguments as strictly as the native dispatcher (text must be a JSON string,
// `proxy` a boolean, records need every field), so type faults in the page
// surface here. Answers come from window.__bridgeAnswers (a value, {reject}, or a
// function of the arguments); zrk_api_request goes
// to the test's partner function. Every call is recorded in window.__bridgeCalls;
// window.__bridgeCommands names the commands it knows.
function installFakeBridge() {
  function kind(v) {
    if (v === null) return 'null';
    if (typeof v === 'boolean') return 'boolean `' + v + '`';
    if (typeof v === 'number') return (Number.isInteger(v) ? 'integer `' : 'floating point `') + v + '`';
    if (typeof v === 'string') return 'string ' + JSON.stringify(v);
    if (Array.isArray(v)) return 'sequence';
    return 'map';
  }
  const isMap = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
  const text = (v) => (typeof v === 'string' ? null : 'invalid type: ' + kind(v) + ', expected a string');
  const bool = (v) => (typeof v === 'boolean' ? null : 'invalid type: ' + kind(v) + ', expected a boolean');
  const textMap = (v) => {
    if (!isMap(v)) return 'invalid type: ' + kind(v) + ', expected a map';
    for (const k of Object.keys(v)) { const e = text(v[k]); if (e) return e; }
    return null;
  };
  const record = (name, fields) => (v) => {
    if (!isMap(v)) return 'invalid type: ' + kind(v) + ', expected ' + name;
    for (const k of Object.keys(fields).sort()) {
      if (!(k in v)) return 'missing field `' + k + '`';
      const e = fields[k](v[k]);
      if (e) return e;
    }
    return null;
  };
  const optional = (check) => (v) => (v === undefined || v === null ? null : check(v));
  const vpnSettings = record('struct VpnSettings',
    { host: text, port: text, key: text, proxy: bool, proxyPort: text, mode: text });
  const SIGNATURES = {
    generate_proxy_config: { config: record('struct ProxyConfig', { settings: textMap }) },
    start_proxy_client: { settings: vpnSettings },
    stop_proxy_client: {},
    get_proxy_status: {},
    zrk_api_request: { config: text, method: text, url: text, headers: optional(textMap), body: optional(text) },
    get_traffic: {},
    set_analytics_ctx: { appId: text, sid: text },
    get_device_uuid: {},
    get_device_name: {},
    open_external: { url: text }
  };
  const calls = [];
  window.__bridgeCalls = calls;
  window.__bridgeCommands = Object.keys(SIGNATURES);
  window.__bridgeAnswers = window.__bridgeAnswers || {};
  function invoke(cmd, args) {
    const a = args === undefined ? {} : JSON.parse(JSON.stringify(args));
    calls.push({ cmd, args: a });
    const signature = SIGNATURES[cmd];
    if (!signature) return Promise.reject('command ' + cmd + ' not found');
    for (const key of Object.keys(signature)) {
      const optionalKey = cmd === 'zrk_api_request' && (key === 'headers' || key === 'body');
      if (!(key in a)) {
        if (optionalKey) continue;
        return Promise.reject('command ' + cmd + ': argument `' + key + '`: missing required key');
      }
      const error = signature[key](a[key]);
      if (error) return Promise.reject('command ' + cmd + ': argument `' + key + '`: ' + error);
    }
    if (cmd === 'zrk_api_request') return window.__partnerRequest(a);
    const answer = window.__bridgeAnswers[cmd];
    // A function answers per call (for example per host); it may return {reject}.
    if (typeof answer === 'function') {
      return Promise.resolve().then(() => answer(a)).then((v) => (v && v.reject !== undefined ? Promise.reject(v.reject) : v));
    }
    if (answer && answer.reject !== undefined) return Promise.reject(answer.reject);
    return Promise.resolve(answer === undefined ? { success: true } : answer);
  }
  Object.defineProperty(window, '__TENVAR__', { value: Object.freeze({ core: Object.freeze({ invoke }) }) });
}

module.exports = { installFakeBridge };
