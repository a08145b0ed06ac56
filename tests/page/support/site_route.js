'use strict';
// The service's main web site (the update manifest) answered by the test
// itself: the harness maps only the service API to the mock, so without this
// the page would look for the real site. Every request to the site origin is
// routed before the page loads; `site` holds the knobs read at request time.
const { PAGE_URL } = require('./browser_page');
const { bundledPage } = require('./page_files');

const PAGE_ORIGIN = new URL(PAGE_URL).origin;

function siteOrigin() {
  return /SITE_ORIGIN: '([^']+)'/.exec(bundledPage())[1];
}

// site: status, body (text), delayMs (real time before the answer; Infinity
// never answers), fail (the connection breaks); requests records what came.
// The check that the page runs by itself after loading is answered 404 and
// awaited; options.site applies from then on.
async function openWithSite(env, options = {}) {
  const site = { status: 404, body: '', delayMs: 0, fail: false, requests: [] };
  const context = await env.browser.newContext({ ignoreHTTPSErrors: true, viewport: options.viewport });
  await context.route(siteOrigin() + '/**', async (route) => {
    const request = route.request();
    site.requests.push({ url: request.url(), method: request.method(), headers: await request.allHeaders() });
    if (site.delayMs === Infinity) return;
    if (site.delayMs) await new Promise((resolve) => setTimeout(resolve, site.delayMs));
    if (site.fail) {
      await route.abort('connectionreset').catch(() => {});
      return;
    }
    await route.fulfill({
      status: site.status,
      headers: { 'Content-Type': 'application/json', 'Access-Control-Allow-Origin': PAGE_ORIGIN },
      body: site.body
    }).catch(() => {});
  });
  const page = await context.newPage();
  if (options.clock) {
    const start = Date.now();
    await page.clock.install({ time: start - 10000 });
    await page.clock.pauseAt(start);
  }
  if (options.init) await page.addInitScript(options.init.script, options.init.arg);
  await page.goto(PAGE_URL);
  const loadCheckDone = () => page.evaluate(() => interceptor.logs.some((e) => /^\[update\]/.test(String(e.args[0]))));
  // The check waits for an idle moment (at most 2 s of page time).
  for (const t0 = Date.now(); Date.now() - t0 < 20000 && !(await loadCheckDone());) {
    if (options.clock) await page.clock.runFor(100); else await page.waitForTimeout(20);
  }
  if (!(await loadCheckDone())) throw new Error('the page ran no update check after loading');
  Object.assign(site, options.site);
  return { page, context, site };
}

module.exports = { openWithSite, siteOrigin, PAGE_ORIGIN };
