'use strict';
// The page's analytics queue in Chromium, against the mock service.
const { describe, it, before, after, beforeEach } = require('node:test');
const assert = require('node:assert/strict');
const { startBrowser } = require('../support/browser_page');

const ENDPOINT = 'POST /Analitica/api/analytics.php';
const QUEUE = 'tv_q_a61c0b4e29d8f375';
let env;
// The page clock starts now (whole seconds), so the cookie's expiry lies ahead.
const START = Math.floor(Date.now() / 1000) * 1000;

const batches = () => env.mock.calls(ENDPOINT).map((r) => r.body);
const stored = (page) => page.evaluate((k) => JSON.parse(localStorage.getItem(k) || '[]').length, QUEUE);

// Waits for what the step needs, however loaded the machine; a condition that
// never comes fails here rather than in a later, less telling assertion.
async function waitFor(page, check, what = 'the expected state') {
  const deadline = Date.now() + 30000;
  while (!(await check())) {
    if (Date.now() > deadline) assert.fail('timed out waiting for ' + what);
    await page.waitForTimeout(20);
  }
}

describe('analytics queue in the browser', () => {
  before(async () => { env = await startBrowser(); });
  after(async () => { if (env) await env.stop(); });
  beforeEach(() => env.mock.reset());

  it('a first start makes a session id and sends the pageview 15 s later in one envelope', async () => {
    const { page } = await env.open({ clock: true, clockStart: START });
    const sid = await page.evaluate(() => TVAnalytics.sessionId);
    assert.match(sid, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    assert.deepEqual(await page.evaluate(() => [localStorage.getItem('tv_sid_a61c0b4e29d8f375'), document.cookie]),
      [sid, 'tv_sid_a61c0b4e29d8f375=' + sid]);
    await page.clock.runFor(14999);
    await page.waitForTimeout(100);
    assert.equal(batches().length, 0);
    await page.clock.runFor(1);
    await waitFor(page, () => batches().length === 1);
    const [body] = batches();
    assert.deepEqual(Object.keys(body), ['app_id', 'session_id', 'events']);
    assert.equal(body.session_id, sid);
    assert.deepEqual(body.events.map((e) => [e.event, Object.keys(e).join(','), e.t]),
      [['pageview', 'event,url,data,t', START / 1000]]);
    assert.equal(env.mock.calls(ENDPOINT)[0].headers.cookie, undefined, 'no credentials');
    await waitFor(page, async () => (await stored(page)) === 0, 'the sent batch to leave the stored queue');
  });

  it('the eighth event sends at once; events queued during a send stay queued', async () => {
    const { page } = await env.open({ clock: true, clockStart: START });
    env.mock.fault(ENDPOINT, 'delay', { ms: 500 });
    await page.evaluate(() => { for (let i = 1; i <= 7; i++) TVAnalytics.track('e' + i, { i }); });
    await page.evaluate(() => TVAnalytics.track('late'));
    await waitFor(page, () => batches().length === 1);
    assert.equal(batches()[0].events.length, 8);
    await waitFor(page, async () => (await stored(page)) === 1, 'the sent batch to leave the stored queue');
    assert.deepEqual(await page.evaluate((k) => JSON.parse(localStorage.getItem(k)).map((e) => e.event), QUEUE),
      ['late']);
    await page.clock.runFor(15000);
    await waitFor(page, () => batches().length === 2);
    assert.deepEqual(batches()[1].events.map((e) => e.event), ['late']);
  });

  it('a 503 keeps the batch, and the next attempt sends it with the new events', async () => {
    const { page } = await env.open({ clock: true, clockStart: START });
    env.mock.fault(ENDPOINT, 'status', { status: 503 });
    await page.clock.runFor(15000);
    await waitFor(page, () => batches().length === 1);
    await page.evaluate(() => TVAnalytics.track('after'));
    await page.clock.runFor(15000);
    await waitFor(page, () => batches().length === 2);
    assert.deepEqual(batches()[1].events.map((e) => e.event), ['pageview', 'after']);
    await waitFor(page, async () => (await stored(page)) === 0, 'the sent batch to leave the stored queue');
  });

  it('the queue holds at most 100 events, dropping the oldest', async () => {
    const { page } = await env.open({ clock: true, clockStart: START });
    await page.evaluate(() => Object.defineProperty(navigator, 'onLine', { get: () => false, configurable: true }));
    await page.evaluate(() => { for (let i = 1; i <= 100; i++) TVAnalytics.track('n' + i); });
    const q = await page.evaluate((k) => JSON.parse(localStorage.getItem(k)).map((e) => e.event), QUEUE);
    assert.deepEqual([q.length, q[0], q[99]], [100, 'n1', 'n100']);
    assert.equal(batches().length, 0, 'nothing is sent while offline');
    await page.evaluate(() => {
      Object.defineProperty(navigator, 'onLine', { get: () => true, configurable: true });
      window.dispatchEvent(new Event('online'));
    });
    await waitFor(page, () => batches().length === 1);
    assert.equal(batches()[0].events.length, 100);
  });

  it('hiding the page hands the queue to the beacon and empties it', async () => {
    const { page } = await env.open({ clock: true, clockStart: START });
    await page.evaluate(() => {
      TVAnalytics.track('before_hide');
      Object.defineProperty(document, 'visibilityState', { get: () => 'hidden', configurable: true });
      document.dispatchEvent(new Event('visibilitychange'));
    });
    assert.equal(await stored(page), 0);
    await waitFor(page, () => batches().length === 1);
    assert.deepEqual(batches()[0].events.map((e) => e.event), ['pageview', 'before_hide']);
  });

  it('a stored queue of broken JSON starts empty, and a kept session id survives reloads', async () => {
    const { page } = await env.open({ clock: true, clockStart: START });
    const sid = await page.evaluate(() => TVAnalytics.sessionId);
    await page.evaluate((k) => localStorage.setItem(k, '[{broken'), QUEUE);
    await page.reload();
    assert.equal(await page.evaluate(() => TVAnalytics.sessionId), sid);
    assert.equal(await stored(page), 1, 'only the new pageview');
  });
});
