'use strict';
// Opens the bundled page in Debian's Chromium. The page's own origin is
// served from memory; the service API host of the build settings is mapped
// to the TLS mock service on 127.0.0.1, so requests, preflights and
// credentials behave as they do against the real service.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { chromium } = require('playwright-core');
const { bundledPage } = require('./page_files');
const { createMockService } = require('../../fixtures/mock-service/server');

const PAGE_URL = 'https://app.tenvar.test/index.html';

function selfSignedCert(dir) {
  const key = path.join(dir, 'key.pem');
  const cert = path.join(dir, 'cert.pem');
  execFileSync('openssl', ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-keyout', key, '-out', cert,
    '-days', '1', '-subj', '/CN=mock-service'], { stdio: 'ignore' });
  return { key: fs.readFileSync(key), cert: fs.readFileSync(cert) };
}

async function startBrowser() {
  const html = bundledPage();
  const apiOrigin = /API_ORIGIN: '([^']+)'/.exec(html)[1];
  const apiHost = new URL(apiOrigin).host;
  // The main web site (update manifest, bypass lists) goes to the mock too.
  const siteHost = new URL(/SITE_ORIGIN: '([^']+)'/.exec(html)[1]).host;
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tenvar-page-'));
  const mock = createMockService({ tls: selfSignedCert(dir), allowOrigin: new URL(PAGE_URL).origin });
  const port = await mock.listen();
  // The page's own origin: a second local server, so no request interception
  // stands between the page and the mock (preflights stay the browser's own).
  const https = require('node:https');
  const tls = selfSignedCert(dir);
  const pageServer = https.createServer(tls, (req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    res.end(html);
  });
  await new Promise((resolve) => pageServer.listen(0, '127.0.0.1', resolve));
  const pageHost = new URL(PAGE_URL).host;
  const browser = await chromium.launch({
    executablePath: process.env.TENVAR_CHROMIUM || '/usr/bin/chromium',
    args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update',
      '--disable-sync', '--no-first-run',
      // The mock stands in for a public host; the loopback guard would refuse it.
      '--disable-features=LocalNetworkAccessChecks,BlockInsecurePrivateNetworkRequests,PrivateNetworkAccessSendPreflights',
      `--host-resolver-rules=MAP ${apiHost} 127.0.0.1:${port}, MAP ${siteHost} 127.0.0.1:${port}, ` +
        `MAP ${pageHost} 127.0.0.1:${pageServer.address().port}`],
    ignoreDefaultArgs: ['--enable-automation'],
    timeout: 30000
  });
  async function open(options = {}) {
    const context = await browser.newContext({ ignoreHTTPSErrors: true });
    const page = await context.newPage();
    if (options.clock) {
      // Time moves only when a test moves it.
      // Installed a little earlier than the start so that pausing at the start
      // is always a step forward, however long the two calls take.
      const start = options.clockStart || Date.now();
      await page.clock.install({ time: start - 10000 });
      await page.clock.pauseAt(start);
    }
    if (options.init) await page.addInitScript(options.init.script, options.init.arg);
    if (options.partner) await page.exposeFunction('__partnerRequest', options.partner);
    await page.goto(PAGE_URL);
    return { page, context };
  }
  async function stop() {
    await browser.close();
    await mock.close();
    pageServer.closeAllConnections();
    await new Promise((resolve) => pageServer.close(resolve));
    fs.rmSync(dir, { recursive: true, force: true });
  }
  return { browser, mock, mockPort: port, open, stop, apiOrigin };
}

module.exports = { startBrowser, PAGE_URL };
