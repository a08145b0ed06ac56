'use strict';
// Moving a page's fake clock past a request time limit is only fair once the
// request has reached the mock; jumping earlier aborts a try that never left.

async function waitUntil(cond, ms = 10000) {
  const end = Date.now() + ms;
  while (!cond()) {
    if (Date.now() > end) throw new Error('condition not met in time');
    await new Promise((r) => setTimeout(r, 10));
  }
}

// Real time only: the page clock stands while the page is asked.
async function waitUntilInPage(page, pred, ms = 10000) {
  const end = Date.now() + ms;
  while (!(await page.evaluate(pred))) {
    if (Date.now() > end) throw new Error('the page never reached: ' + pred);
    await new Promise((r) => setTimeout(r, 10));
  }
}

// Starts `source` in the page, then for each of `tries` waits until the mock
// has held that many requests for `route` (and, when given, until `ready`, run
// in the page, holds: whatever else must have answered by then) and moves the
// clock by `limitMs`.
async function timeOutHeldTries(page, mock, route, source, tries, limitMs, ready) {
  await page.evaluate((s) => {
    window.__held = undefined;
    // eslint-disable-next-line no-new-func
    Promise.resolve().then(new Function('return (' + s + ')'))
      .then((v) => { window.__held = { ok: v }; }, (e) => { window.__held = { err: e }; });
  }, source);
  for (let held = 1; held <= tries; held++) {
    await waitUntil(() => mock.calls(route).length >= held);
    if (ready) await waitUntilInPage(page, ready);
    await page.clock.runFor(limitMs);
  }
  await page.waitForFunction(() => window.__held !== undefined);
  return page.evaluate(() => window.__held);
}

module.exports = { waitUntil, timeOutHeldTries };
