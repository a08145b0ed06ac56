'use strict';
// The bypass lists on the fake clock, with a fetch double standing in for the
// service's main web site.
const { describe, it } = require('node:test');
const assert = require('node:assert/strict');
const { loadPage } = require('../support/module_page');

const plain = (v) => JSON.parse(JSON.stringify(v));
const MANIFEST = '/api/bypass/bypass_V.json';
const IPS = '/api/bypass/bypass_ips.json';
const DOMAINS = '/api/bypass/bypass_domains.json';

// routes: path -> list of answers, taken one per request (the last one stays).
// An answer is {status, body} (body: text, or a value sent as JSON), {network: true}
// (the request fails without an answer) or {hang: true} (no answer until aborted).
function site(routes) {
  const calls = [];
  let win;
  const fetch = (url, init) => {
    const path = new URL(url).pathname;
    calls.push({ url, path, init });
    const list = routes[path] || [{ status: 404, body: '' }];
    const answer = list.length > 1 ? list.shift() : list[0];
    if (answer.network) return Promise.reject(new win.TypeError('Failed to fetch'));
    if (answer.hang) {
      return new Promise((resolve, reject) => {
        init.signal.addEventListener('abort', () => reject(new win.DOMException('aborted', 'AbortError')));
      });
    }
    const text = typeof answer.body === 'string' ? answer.body : JSON.stringify(answer.body);
    return Promise.resolve({ status: answer.status || 200, text: () => Promise.resolve(text) });
  };
  return { calls, fetch, bind: (w) => { win = w; }, of: (path) => calls.filter((c) => c.path === path) };
}

function page(routes = {}, storage = {}) {
  const s = site(routes);
  const stored = {};
  for (const [k, v] of Object.entries(storage)) stored['tv:' + k] = JSON.stringify(v);
  const p = loadPage({ upTo: 'bypass.js', fetch: s.fetch, storage: stored, before: s.bind });
  const g = p.globals(['Bypass', 'Store', 'BuildSettings']);
  return Object.assign(p, g, { site: s });
}

// Runs a refresh to its end while the fake clock moves.
async function refresh(p, stepMs = 1000) {
  let result;
  p.Bypass.refresh().then((r) => { result = r; });
  for (let i = 0; i < 200 && result === undefined; i++) await p.clock.tick(stepMs);
  assert.notEqual(result, undefined, 'the refresh resolved');
  return plain(result);
}

const manifest = (fields) => [{ status: 200, body: Object.assign({ V: '2' }, fields) }];
const stored = (p) => plain(['bypass_version', 'bypass_ips', 'bypass_domains'].map((k) => p.Store.get(k)));
const OLD = { bypass_version: '1', bypass_ips: ['10.0.0.0/8'], bypass_domains: ['old.example'] };

describe('Bypass addresses', () => {
  it('resolves list names to the base URL or takes absolute addresses as given', () => {
    const p = page();
    const base = p.BuildSettings.SITE_ORIGIN + '/api/bypass';
    const cases = [
      [undefined, base + '/bypass_ips.json'],
      ['', base + '/bypass_ips.json'],
      ['custom.json', base + '/custom.json'],
      ['/lists/ips.json', base + '/lists/ips.json'],
      ['///ips.json', base + '/ips.json'],
      ['HTTPS://cdn.example.net/ips.json', 'HTTPS://cdn.example.net/ips.json'],
      ['http://cdn.example.net/a.json?x=1', 'http://cdn.example.net/a.json?x=1'],
      ['ftp://cdn.example.net/a.json', base + '/ftp://cdn.example.net/a.json']
    ];
    for (const [name, url] of cases) assert.equal(p.Bypass._listUrl(name, 'bypass_ips.json'), url, String(name));
  });

  it('asks for the manifest with a fresh _t each try and for the lists without one', async () => {
    const p = page({ [MANIFEST]: [{ network: true }, { status: 200, body: { V: '2' } }], [IPS]: [{ status: 200, body: [] }],
      [DOMAINS]: [{ status: 200, body: [] }] });
    const start = p.clock.now;
    p.Bypass.refresh();
    await p.clock.tick(0);
    await p.clock.tick(5);
    const [first, second] = p.site.of(MANIFEST);
    assert.equal(first.url, p.BuildSettings.SITE_ORIGIN + MANIFEST + '?_t=' + start);
    assert.match(second.url, /\?_t=\d+$/);
    assert.equal(first.init.cache, 'no-store');
    assert.deepEqual(p.site.calls.filter((c) => c.path !== MANIFEST).map((c) => c.url.includes('_t=')), [false, false]);
  });
});

describe('Bypass.refresh', () => {
  it('reads each switch as on only for true or a text reading "true" in any case', async () => {
    const cases = [[true, true], ['TRUE', true], ['True', true], ['true', true],
      ['yes', false], [1, false], ['false', false], [false, false], [null, false], [' true', false], [undefined, false]];
    for (const [value, on] of cases) {
      const p = page({ [MANIFEST]: manifest({ dnsbypass: value, Mobilednsbypass: value, SNIbypass: value, MobileSNIbypass: value }) },
        { bypass_version: '2', bypass_ips: [], bypass_domains: [] });
      await refresh(p);
      const got = [p.Bypass.getDnsBypass(), p.Bypass.getMobileDnsBypass(), p.Bypass.getSniBypass(), p.Bypass.getMobileSniBypass()];
      assert.deepEqual(got, [on, on, on, on], JSON.stringify(value));
      assert.equal(p.Store.get('bypass_snibypass'), on, 'stored as a boolean');
    }
  });

  it('a new version downloads both lists and records the version; the same version downloads none', async () => {
    const p = page({ [MANIFEST]: manifest({ ips: '/my_ips.json', SNIbypass: 'TRUE' }),
      '/api/bypass/my_ips.json': [{ status: 200, body: ['1.2.3.4', '10.0.0.0/8'] }],
      [DOMAINS]: [{ status: 200, body: '\uFEFF\n ["example.ru"] \n' }] }, OLD);
    assert.deepEqual(await refresh(p), { version: '2', updated: true, ipsCount: 2, domainsCount: 1 });
    assert.deepEqual(stored(p), ['2', ['1.2.3.4', '10.0.0.0/8'], ['example.ru']]);

    p.Store.set('bypass_snibypass', false);
    assert.deepEqual(await refresh(p), { version: '2', updated: false });
    assert.equal(p.site.of('/api/bypass/my_ips.json').length, 1, 'no second list download');
    assert.equal(p.Bypass.getSniBypass(), true, 'the switches are stored again');

    p.Store.del('bypass_domains');
    assert.equal((await refresh(p)).updated, true, 'a missing list is fetched again');
    assert.equal(p.site.of(DOMAINS).length, 2);
  });

  it('a list that fails keeps the stored one and leaves the version unrecorded until both arrive', async () => {
    const failures = [
      ['HTTP status', [{ status: 500, body: { error: 'x' } }], 1],
      ['not JSON', [{ status: 200, body: '<html>portal</html>' }], 1],
      ['not an array', [{ status: 200, body: { error: 'rate_limited' } }], 1],
      ['network twice', [{ network: true }, { network: true }], 2]
    ];
    for (const [label, answers, tries] of failures) {
      const p = page({ [MANIFEST]: manifest({}), [IPS]: answers.concat([{ status: 200, body: ['192.0.2.0/24'] }]),
        [DOMAINS]: [{ status: 200, body: ['new.example'] }] }, OLD);
      const first = await refresh(p);
      assert.deepEqual(first, { version: '1', updated: false, ipsCount: 1, domainsCount: 1 }, label);
      assert.deepEqual(stored(p), ['1', ['10.0.0.0/8'], ['new.example']], label);
      assert.equal(p.site.of(IPS).length, tries, label + ': tries');
      assert.ok(p.console.warnings.some((w) => w[0] === '[bypass] ips fetch failed (' + p.site.of(IPS)[0].url + '):'), label);
    }
    const p = page({ [MANIFEST]: manifest({}), [IPS]: [{ status: 503, body: '' }, { status: 200, body: ['192.0.2.0/24'] }],
      [DOMAINS]: [{ status: 200, body: ['new.example'] }] }, OLD);
    await refresh(p);
    assert.deepEqual(await refresh(p), { version: '2', updated: true, ipsCount: 1, domainsCount: 1 });
    assert.deepEqual(stored(p), ['2', ['192.0.2.0/24'], ['new.example']]);
  });

  it('a list that times out twice is given up after 40 s and nothing stored is lost', async () => {
    const p = page({ [MANIFEST]: manifest({}), [IPS]: [{ hang: true }], [DOMAINS]: [{ status: 200, body: ['a.example'] }] });
    let result;
    p.Bypass.refresh().then((r) => { result = plain(r); });
    await p.clock.tick(19999);
    assert.equal(p.site.of(IPS).length, 1);
    await p.clock.tick(1);
    assert.equal(p.site.of(IPS).length, 2, 'retried after the first abort');
    await p.clock.tick(19999);
    assert.equal(result, undefined);
    await p.clock.tick(1);
    assert.deepEqual(result, { version: '', updated: false, ipsCount: 0, domainsCount: 1 });
    assert.deepEqual(stored(p), [null, null, ['a.example']]);
    assert.deepEqual(plain(p.Bypass.getIps()), []);
  });

  it('an unreadable, empty or failed manifest changes nothing and never rejects', async () => {
    const cases = [
      ['empty body', [{ status: 200, body: ' \n' }], false],
      ['not JSON', [{ status: 200, body: '{"V":' }], true],
      ['HTTP 404', [{ status: 404, body: '' }], true],
      ['an array', [{ status: 200, body: ['x'] }], false],
      ['no answer', [{ network: true }], true]
    ];
    for (const [label, answers, warned] of cases) {
      const p = page({ [MANIFEST]: answers }, Object.assign({ bypass_dnsbypass: true }, OLD));
      assert.deepEqual(await refresh(p), { version: '1', updated: false }, label);
      assert.deepEqual(stored(p), ['1', ['10.0.0.0/8'], ['old.example']], label);
      assert.equal(p.Bypass.getDnsBypass(), true, label);
      assert.equal(p.site.calls.filter((c) => c.path !== MANIFEST).length, 0, label);
      assert.equal(p.console.warnings.some((w) => w[0] === '[bypass] refresh failed:'), warned, label);
    }
  });
});

describe('Bypass entries', () => {
  it('keeps well-formed addresses and ranges, never a catch-all range', () => {
    const { Bypass } = page();
    const cases = [
      ['1.2.3.4', true], ['10.0.0.0/8', true], ['192.168.1.0/32', true], ['0.0.0.0', true],
      ['2001:db8::/32', true], ['::1', true], ['::', true], ['fe80::1:2', true], ['::ffff:1.2.3.4', true],
      ['1:2:3:4:5:6:7:8', true], ['2001:DB8::/128', true],
      ['0.0.0.0/0', false], ['::/0', false], ['8.8.8.8/0', false], ['10.0.0.0/33', false], ['::/129', false],
      ['10.0.0.0/', false], ['10.0.0.0/08', false], ['10.0.0.0/8/8', false], ['256.1.1.1', false],
      ['01.2.3.4', false], ['1.2.3', false], ['1.2.3.4.5', false], ['1:2:3:4:5:6:7:8:9', false],
      ['1::2::3', false], ['::1:2:3:4:5:6:7:8', false], ['fe80::1%eth0', false], ['example.ru', false],
      ['1.2.3.4::', false], ['', false], ['*', false]
    ];
    for (const [entry, ok] of cases) assert.equal(Bypass._validIpEntry(entry), ok, entry);
  });

  it('keeps well-formed domains only', () => {
    const { Bypass } = page();
    const cases = [
      ['example.ru', true], ['Bank.Example.ORG', true], ['xn--80ak6aa92e.xn--p1ai', true], ['a-b.c_d.example', true],
      ['example.ru.', true], ['localhost', true], ['a'.repeat(63) + '.ru', true],
      ['*.example.ru', false], ['.example.ru', false], ['example..ru', false], ['-a.example', false],
      ['a-.example', false], ['exa mple.ru', false], ['пример.рф', false], ['a'.repeat(64) + '.ru', false],
      [('a'.repeat(60) + '.').repeat(5) + 'ru', false], ['.', false], ['', false], ['example.ru/path', false]
    ];
    for (const [entry, ok] of cases) assert.equal(Bypass._validDomainEntry(entry), ok, entry);
  });

  it('stores a downloaded list trimmed and without the entries the tunnel client would refuse', async () => {
    const p = page({ [MANIFEST]: manifest({}),
      [IPS]: [{ status: 200, body: [' 10.0.0.0/8 ', '0.0.0.0/0', '::/0', 42, null, 'junk', '2001:db8::1'] }],
      [DOMAINS]: [{ status: 200, body: ['example.ru', '*', {}, ' bank.example '] }] });
    assert.deepEqual(await refresh(p), { version: '2', updated: true, ipsCount: 2, domainsCount: 2 });
    assert.deepEqual(stored(p), ['2', ['10.0.0.0/8', '2001:db8::1'], ['example.ru', 'bank.example']]);
  });

  it('answers empty lists and off switches with nothing stored, and filters lists an older build stored', () => {
    const empty = page();
    assert.deepEqual(plain([empty.Bypass.getIps(), empty.Bypass.getDomains()]), [[], []]);
    assert.deepEqual([empty.Bypass.getDnsBypass(), empty.Bypass.getMobileDnsBypass(), empty.Bypass.getSniBypass(),
      empty.Bypass.getMobileSniBypass()], [false, false, false, false]);
    const old = page({}, { bypass_ips: ['0.0.0.0/0', '1.1.1.1'], bypass_domains: 'example.ru', bypass_dnsbypass: 'true' });
    assert.deepEqual(plain([old.Bypass.getIps(), old.Bypass.getDomains(), old.Bypass.getDnsBypass()]), [['1.1.1.1'], [], false]);
  });
});
