// Page start for the modules that exist so far: the stored modes are read
// before anything looks at them, and a stored whitelist protocol is not
// resumed (only a running whitelist connection brings it back).
(function () {
  'use strict';
  VpnModes.load();
  var protocol = Store.get('protocol');
  if (typeof protocol === 'string' && protocol !== 'zrk') VpnState.protocol = protocol;
})();
