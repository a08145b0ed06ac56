'use strict';
const { describe, it } = require('node:test');
const assert = require('node:assert/strict');
const { loadPage } = require('../support/module_page');

// Values from the page's realm compared by content.
const plain = (v) => JSON.parse(JSON.stringify(v));
const pageKeys = (window) => Object.keys(window.localStorage).filter((k) => k.startsWith('tv:')).sort();

function page() {
  const p = loadPage({ upTo: 'store.js' });
  return Object.assign(p, p.globals(['Store', 'ApiCache', 'Auth']));
}

describe('Store', () => {
  it('reads stored JSON back and treats null, "null", "undefined" and broken text as absent', () => {
    const { Store, window } = page();
    const ls = window.localStorage;
    Store.set('flag', false);
    assert.equal(Store.get('flag'), false);
    Store.set('flag', null);
    assert.equal(ls.getItem('tv:flag'), null);
    for (const text of ['null', 'undefined']) {
      ls.setItem('tv:x', text);
      assert.equal(Store.get('x'), null);
    }
    ls.setItem('tv:broken', '{nope');
    assert.equal(Store.get('broken'), null);
    assert.equal(ls.getItem('tv:broken'), null, 'a broken entry heals itself');
  });

  it('keeps the old value and warns when the store refuses a write', () => {
    const p = page();
    p.Store.set('k', 'old');
    p.window.Storage.prototype.setItem = () => { throw new Error('QuotaExceededError'); };
    p.Store.set('k', 'new');
    assert.equal(p.Store.get('k'), 'old');
    assert.equal(p.console.warnings[0][0], '[Store] set failed:');
    assert.equal(p.console.warnings[0][1], 'k');
  });
});

describe('ApiCache', () => {
  it('expires 24 hours after the write, served exactly at the expiry, and fires tv:cache-update', async () => {
    const { ApiCache, window, clock } = page();
    const events = [];
    window.addEventListener('tv:cache-update', (e) => events.push(e.detail));
    ApiCache.write('me', { login: 'ivan' });
    const entry = JSON.parse(window.localStorage.getItem('tv:apicache:me'));
    assert.equal(entry.exp, clock.now + 86400000);
    assert.deepEqual(plain(events), [{ name: 'me', data: { login: 'ivan' } }]);
    await clock.tick(86400000);
    assert.deepEqual(plain(ApiCache.read('me')), { login: 'ivan' });
    await clock.tick(1);
    assert.equal(ApiCache.read('me'), null);
    assert.equal(window.localStorage.getItem('tv:apicache:me'), null);
  });

  it('reads missing, broken and non-object entries as absent; an entry without exp never expires', () => {
    const { ApiCache, window } = page();
    const ls = window.localStorage;
    for (const text of ['', 'oops', '"text"', '[1]']) {
      ls.setItem('tv:apicache:x', text);
      assert.equal(ApiCache.read('x'), null, JSON.stringify(text));
    }
    ls.setItem('tv:apicache:old', JSON.stringify({ data: 5 }));
    assert.equal(ApiCache.read('old'), 5);
  });

  it('empties the whole cache, and only the cache, when a write fails', () => {
    const { ApiCache, Store, window } = page();
    ApiCache.write('a', 1);
    ApiCache.write('b', 2);
    Store.set('device_uuid', 'u');
    const circular = {};
    circular.self = circular;
    ApiCache.write('c', circular);
    assert.equal(ApiCache.read('a'), null);
    assert.equal(ApiCache.read('b'), null);
    assert.equal(ApiCache.read('c'), null);
    assert.equal(Store.get('device_uuid'), 'u');
    assert.deepEqual(pageKeys(window), ['tv:device_uuid']);
  });
});

describe('Auth', () => {
  it('save stores the token and client id only when given and every other field unconditionally', () => {
    const { Auth, Store } = page();
    Auth.save({ token: 't1', client_id: 5, role: 'admin', tariff: 'X', balance: 0 });
    assert.equal(Auth.isLoggedIn(), true);
    Auth.save({ token: '', refid: 'R' });
    assert.equal(Store.get('auth_token'), 't1');
    assert.equal(Store.get('client_id'), 5);
    assert.equal(Store.get('role'), null, 'a field missing from the answer is deleted');
    assert.deepEqual(plain(Auth.get()), {
      client_id: 5, role: null, refid: 'R', referred_by: null, expires_at: null, tariff: null, balance: null
    });
    Auth.save({ client_id: null });
    assert.equal(Store.get('client_id'), null);
  });

  it('clear removes the session keys and the cache but keeps device, modes, theme and key-session flag', () => {
    const { Auth, Store, ApiCache, window } = page();
    Auth.save({ token: 't', client_id: 1, role: 'r', refid: 'f', referred_by: 'b', expires_at: 'e', tariff: 't', balance: 1 });
    for (const [k, v] of [['user', { a: 1 }], ['device_uuid', 'u'], ['mode_gaming', true], ['theme', 'dark'],
      ['is_key_session', true]]) Store.set(k, v);
    ApiCache.write('devices', []);
    Auth.clear();
    assert.equal(Auth.isLoggedIn(), false);
    assert.equal(Auth.get(), null);
    const left = pageKeys(window);
    assert.deepEqual(left, ['tv:device_uuid', 'tv:is_key_session', 'tv:mode_gaming', 'tv:theme']);
  });
});
