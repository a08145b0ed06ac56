'use strict';
// The fake shell's command list against the real dispatcher's table (asked of
// the command driver the build makes) and against the calls the page makes,
// so neither side gains or loses a command unnoticed.
const { describe, it } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const vm = require('node:vm');
const { execFileSync } = require('node:child_process');
const { SRC, buildDir } = require('../support/page_files');
const { installFakeBridge } = require('../support/fake_bridge');

// Commands the dispatcher serves that the page never calls, so the fake
// refuses them as unknown.
const NOT_CALLED_BY_PAGE = [
  'connect_vpn', 'disconnect_vpn', 'get_vpn_status', 'get_traffic_stats', 'get_logs', 'clear_logs',
  'get_available_servers', 'start_zrk_engine', 'share_native', 'ping_server'
];

function dispatcherCommands() {
  const driver = path.join(buildDir(), 'tests/tools', process.platform === 'win32' ? 'command_repl.exe' : 'command_repl');
  return execFileSync(driver, ['--list-commands'], { encoding: 'utf8', timeout: 30000 }).split('\n').filter(Boolean);
}

// The fake as the page gets it, in a context of its own.
function fakeBridge() {
  const window = {};
  vm.runInNewContext('(' + installFakeBridge.toString() + ')()', { window });
  return window;
}

function pageCalls() {
  const names = new Set();
  const dir = path.join(SRC, 'js');
  for (const file of fs.readdirSync(dir).filter((f) => f.endsWith('.js'))) {
    for (const m of fs.readFileSync(path.join(dir, file), 'utf8').matchAll(/\binvoke\(\s*'([a-z_]+)'/g)) names.add(m[1]);
  }
  return [...names].sort();
}

const sorted = (list) => [...list].sort();

describe('fake shell command list', () => {
  it('the dispatcher serves exactly the fake\'s commands and the ones the page never calls', () => {
    const table = dispatcherCommands();
    assert.equal(new Set(table).size, table.length, 'no name twice in the table');
    const fake = [...fakeBridge().__bridgeCommands];
    assert.deepEqual(fake.filter((c) => NOT_CALLED_BY_PAGE.includes(c)), []);
    assert.deepEqual(sorted(table), sorted([...fake, ...NOT_CALLED_BY_PAGE]));
  });

  it('the fake knows every command the page calls, and refuses the others as unknown', async () => {
    const window = fakeBridge();
    assert.deepEqual(sorted(window.__bridgeCommands), pageCalls());
    const invoke = window.__TENVAR__.core.invoke;
    for (const cmd of NOT_CALLED_BY_PAGE) {
      await assert.rejects(invoke(cmd, {}), (e) => e === 'command ' + cmd + ' not found', cmd);
    }
  });
});
