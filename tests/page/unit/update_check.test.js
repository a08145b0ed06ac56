'use strict';
const { describe, it } = require('node:test');
const assert = require('node:assert/strict');
const { loadPage } = require('../support/module_page');
const { buildSettings } = require('../support/page_files');

const settings = buildSettings();

function page(options) {
  const p = loadPage(Object.assign({ upTo: 'update_check.js' }, options));
  return Object.assign(p, p.globals(['UpdateChecker', 'UPDATE_MANIFEST_URL', 'UPDATE_DOWNLOAD_URL', 'APP_VERSION']));
}

describe('UpdateChecker', () => {
  it('classify compares major, then minor, never the third part', () => {
    const { UpdateChecker, APP_VERSION } = page();
    assert.equal(APP_VERSION, settings.APP_VERSION);
    const cases = [
      ['4.0', 'force'], ['10.0', 'force'], ['4', 'force'], ['4.0-rc1', 'force'],
      ['3.1', 'optional'], ['3.12.0', 'optional'], ['3.1.0.7', 'optional'],
      ['3.0.9', 'none'], ['3.0', 'none'], ['2.9', 'none'], ['3', 'none'], ['beta', 'none'],
      ['', 'none'], ['v4.0', 'none'], ['3.x', 'none'], ['-4.0', 'none'], ['2.99', 'none']
    ];
    for (const [remote, kind] of cases) {
      assert.equal(UpdateChecker.classify(remote, '3.0.1'), kind, remote);
    }
    assert.equal(UpdateChecker.classify('0.1', 'beta'), 'optional', 'a non-numeric local version counts as 0.0');
    assert.equal(UpdateChecker.classify(4.1, '3.0.1'), 'force', 'a number from the manifest');
  });

  it('takes the page version, or 0.0.0 without one; the addresses come from the two sites', () => {
    const { UpdateChecker, UPDATE_MANIFEST_URL, UPDATE_DOWNLOAD_URL } = page();
    assert.deepEqual([UpdateChecker.current, UpdateChecker._optionalDismissed], [settings.APP_VERSION, false]);
    assert.deepEqual([UPDATE_MANIFEST_URL, UPDATE_DOWNLOAD_URL],
      [settings.SITE_ORIGIN + '/v/v.json', settings.LEGAL_SITE_ORIGIN + '/download']);
    // A window property that ignores writes stands for a version script that never ran.
    const bare = page({
      before: (w) => Object.defineProperty(w, 'APP_VERSION', { get: () => undefined, set() {}, configurable: false })
    });
    assert.equal(bare.UpdateChecker.current, '0.0.0');
    assert.equal(bare.UpdateChecker.classify('0.1', bare.UpdateChecker.current), 'optional');
  });
});
