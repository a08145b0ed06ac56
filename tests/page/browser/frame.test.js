'use strict';
// The page frame in Chromium: screens and their entry hooks, sheets and the
// side menu by touch, external links through the host bridge, the about line.
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { startBrowser } = require('../support/browser_page');
const { installFakeBridge } = require('../support/fake_bridge');

let env;

// Signed in unless asked otherwise: a guest starts on the sign-in screen.
async function openPage({ signedIn = true } = {}) {
  const opened = await env.open({ init: { script: ([bridge, token]) => {
    (0, eval)('(' + bridge + ')')();
    if (token) localStorage.setItem('tv:auth_token', JSON.stringify(token));
  }, arg: [installFakeBridge.toString(), signedIn ? 'tok' : null] } });
  const { page, context } = opened;
  await page.waitForFunction(() => !document.documentElement.classList.contains('tv-loading'));
  const cdp = await context.newCDPSession(page);
  await cdp.send('Emulation.setTouchEmulationEnabled', { enabled: true, maxTouchPoints: 1 });
  // A real touch drag: start, moves in small steps, end, as the input pipeline delivers them.
  const drag = async (from, by) => {
    const point = (dx, dy) => [{ x: from.x + dx, y: from.y + dy }];
    await cdp.send('Input.dispatchTouchEvent', { type: 'touchStart', touchPoints: point(0, 0) });
    for (const step of by) await cdp.send('Input.dispatchTouchEvent', { type: 'touchMove', touchPoints: point(step[0], step[1]) });
    await cdp.send('Input.dispatchTouchEvent', { type: 'touchEnd', touchPoints: [] });
    await page.waitForTimeout(30);
  };
  // Chromium holds back moves inside its touch slop (about 15 px), so small
  // exact moves are dispatched as touch events of the page's own.
  const synthetic = (selector, moves) => page.evaluate(([sel, steps]) => {
    const target = document.querySelector(sel);
    const box = target.getBoundingClientRect();
    const x0 = box.left + box.width / 2;
    const y0 = box.top + box.height / 2;
    const touch = (dx, dy) => new Touch({ identifier: 1, target, clientX: x0 + dx, clientY: y0 + dy });
    const send = (type, list, changed) => target.dispatchEvent(new TouchEvent(type,
      { bubbles: true, touches: list, changedTouches: changed, targetTouches: list }));
    send('touchstart', [touch(0, 0)], [touch(0, 0)]);
    for (const [dx, dy] of steps) send('touchmove', [touch(dx, dy)], [touch(dx, dy)]);
    const [lx, ly] = steps[steps.length - 1];
    send('touchend', [], [touch(lx, ly)]);
  }, [selector, moves]);
  return { page, drag, synthetic };
}

const activeScreens = (page) => page.evaluate(() =>
  Array.from(document.querySelectorAll('.screen.active')).map((s) => s.id));
const isActive = (page, id) => page.evaluate((i) => document.getElementById(i).classList.contains('active'), id);

// Until the slide of a sheet or of the side menu (id) has ended: a touch or
// click that comes earlier lands where the panel was.
const settled = (page, id) => page.waitForFunction((i) => document.getElementById(i)
  .getAnimations({ subtree: true }).every((a) => a.playState !== 'running'), id);

async function centreOf(page, selector) {
  const box = await page.locator(selector).boundingBox();
  return { x: Math.round(box.x + box.width / 2), y: Math.round(box.y + box.height / 2) };
}

describe('page frame in the browser', () => {
  before(async () => { env = await startBrowser(); });
  after(async () => { if (env) await env.stop(); });

  it('starts on the main screen (a guest on the sign-in screen); navigation keeps one screen active and runs its entry hook', async () => {
    const guest = await openPage({ signedIn: false });
    await guest.page.waitForFunction(() => document.querySelectorAll('.screen.active').length === 1 &&
      !document.getElementById('screen-servers').classList.contains('active'));
    assert.deepEqual(await activeScreens(guest.page), ['screen-auth']);
    const { page } = await openPage();
    await page.waitForTimeout(200);
    assert.deepEqual(await activeScreens(page), ['screen-servers']);
    assert.equal(await page.title(), 'Tenvar');
    const ids = await page.evaluate(() => Array.from(document.querySelectorAll('.phone > .screen')).map((s) => s.id));
    assert.equal(ids.length, 15);
    const hooks = await page.evaluate(() => {
      const seen = [];
      ['loadDevices', '_syncSettingsToggles', '_setupInviteScreen', '_setupReferScreen', '_setupZrkScreen',
        '_setupBalanceScreen', '_setupPayoutScreen', '_setupPayoutHistory', '_setupDocsScreen'].forEach((name) => {
        App[name] = () => seen.push(name);
      });
      window.__initDebugScreen = () => seen.push('__initDebugScreen');
      const order = ['screen-devices', 'screen-settings', 'screen-invite', 'screen-refer', 'screen-zrk', 'screen-debug',
        'screen-balance', 'screen-payout', 'screen-payout-history', 'screen-docs', 'screen-about'];
      const active = order.map((id) => {
        navigateTo(id);
        return Array.from(document.querySelectorAll('.screen.active')).map((s) => s.id).join();
      });
      return { seen, active, order };
    });
    assert.deepEqual(hooks.active, hooks.order);
    assert.deepEqual(hooks.seen, ['loadDevices', '_syncSettingsToggles', '_setupInviteScreen', '_setupReferScreen',
      '_setupZrkScreen', '__initDebugScreen', '_setupBalanceScreen', '_setupPayoutScreen', '_setupPayoutHistory',
      '_setupDocsScreen']);
    await page.evaluate(() => navigateTo('screen-none'));
    assert.deepEqual(await activeScreens(page), []);
  });

  it('back buttons return to the main screen, or to the balance and payout screens where specified', async () => {
    const { page } = await openPage();
    const cases = [['screen-settings', 'screen-servers'], ['screen-about', 'screen-servers'],
      ['screen-payout', 'screen-balance'], ['screen-docs', 'screen-balance'], ['screen-payout-history', 'screen-payout']];
    for (const [from, to] of cases) {
      await page.evaluate((id) => navigateTo(id), from);
      await page.locator(`#${from} .header .btn-icon`).click();
      assert.deepEqual(await activeScreens(page), [to], from);
    }
  });

  it('every side-menu item navigates and closes the menu', async () => {
    const { page } = await openPage();
    const items = [['Баланс', 'screen-balance'], ['Устройства', 'screen-devices'], ['Настройки', 'screen-settings'],
      ['О приложении', 'screen-about'], ['Серверы', 'screen-servers']];
    for (const [label, screen] of items) {
      await page.evaluate(() => openSidebar());
      await settled(page, 'sidebar');
      await page.locator('.sidebar-item', { hasText: label }).click();
      assert.deepEqual(await activeScreens(page), [screen], label);
      assert.equal(await isActive(page, 'sidebar'), false, label);
    }
    await page.evaluate(() => openSidebar());
    await settled(page, 'sidebar');
    await page.mouse.click(380, 350);
    assert.equal(await isActive(page, 'sidebar'), false, 'a click on the backdrop closes it');
  });

  it('a sheet closes on a pull of 70 px, not 69, and never after a sideways start', async () => {
    const { page, drag, synthetic } = await openPage();
    const open = async () => {
      await page.evaluate(() => openModal('contacts-modal'));
      await settled(page, 'contacts-modal');
      return centreOf(page, '#contacts-modal .modal-title');
    };
    const cases = [
      ['69 px down', [[0, 20], [0, 50], [0, 69]], true],
      ['70 px down', [[0, 20], [0, 50], [0, 70]], false],
      ['11 px sideways first', [[11, 0], [11, 40], [11, 120]], true, synthetic],
      ['10 px sideways first', [[10, 0], [10, 40], [10, 120]], false, synthetic],
      ['closing depends on the distance alone', [[0, 3], [0, 70]], false, synthetic]
    ];
    for (const [name, moves, staysOpen, how] of cases) {
      const at = await open();
      if (how) await how('#contacts-modal .modal-title', moves);
      else await drag(at, moves);
      assert.equal(await isActive(page, 'contacts-modal'), staysOpen, name);
      assert.equal(await page.evaluate(() => document.querySelector('#contacts-modal .modal').style.transform), '', name);
      await page.evaluate(() => closeModal('contacts-modal'));
    }
  });

  it('a pull from the handle closes the sheet once: the click that follows does nothing', async () => {
    const { page, drag } = await openPage();
    await page.evaluate(() => {
      window.__closes = 0;
      const close = window.closeModal;
      window.closeModal = (id) => { window.__closes++; close(id); };
      openModal('contacts-modal');
    });
    await settled(page, 'contacts-modal');
    await drag(await centreOf(page, '#contacts-modal .modal-handle'), [[0, 30], [0, 80]]);
    await page.evaluate(() => document.querySelector('#contacts-modal .modal-handle').click());
    assert.equal(await page.evaluate(() => window.__closes), 1);
    // The next tap on the handle acts again.
    await page.evaluate(() => { openModal('contacts-modal'); document.querySelector('#contacts-modal .modal-handle').click(); });
    assert.equal(await page.evaluate(() => window.__closes), 2);
    assert.equal(await isActive(page, 'contacts-modal'), false);
  });

  it('a click outside a sheet closes it; a click inside does not', async () => {
    const { page } = await openPage();
    await page.evaluate(() => openModal('contacts-modal'));
    await settled(page, 'contacts-modal');
    await page.locator('#contacts-modal .modal-text').click();
    assert.equal(await isActive(page, 'contacts-modal'), true);
    await page.mouse.click(200, 60);
    assert.equal(await isActive(page, 'contacts-modal'), false);
  });

  it('the side menu closes on a swipe of 60 px to the left, not 59', async () => {
    const { page, drag } = await openPage();
    for (const [distance, open] of [[59, true], [60, false]]) {
      await page.evaluate(() => openSidebar());
      await settled(page, 'sidebar');
      await drag({ x: 200, y: 300 }, [[-10, 0], [-30, 2], [-distance, 2]]);
      assert.equal(await isActive(page, 'sidebar'), open, String(distance));
      await page.evaluate(() => closeSidebar());
    }
  });

  it('external links go to open_external with the href as written; others navigate', async () => {
    const { page } = await openPage();
    await page.evaluate(() => {
      const links = [['ext-class', 'docs/rel.html', 'external-link', null], ['ext-blank', 'page.html', '', '_blank'],
        ['ext-https', 'HTTPS://example.org/a', '', null], ['ext-mail', 'mailto:help@example.org', '', null],
        ['inner', '#inner', '', null]];
      for (const [id, href, cls, target] of links) {
        const a = document.createElement('a');
        a.id = id;
        a.href = href;
        if (cls) a.className = cls;
        if (target) a.target = target;
        a.innerHTML = '<span>' + id + '</span>';
        document.body.appendChild(a);
      }
    });
    for (const id of ['ext-class', 'ext-blank', 'ext-https', 'ext-mail', 'inner']) {
      await page.evaluate((i) => document.querySelector('#' + i + ' span').click(), id);
    }
    const opened = await page.evaluate(() => __bridgeCalls.filter((c) => c.cmd === 'open_external').map((c) => c.args));
    assert.deepEqual(opened, [{ url: 'docs/rel.html' }, { url: 'page.html' }, { url: 'HTTPS://example.org/a' },
      { url: 'mailto:help@example.org' }]);
    assert.match(page.url(), /#inner$/);
  });

  it('the about screen shows the version line and its links lead to the legal site', async () => {
    const { page } = await openPage();
    await page.evaluate(() => navigateTo('screen-about'));
    assert.equal(await page.locator('#screen-about .about-line').innerText(), 'v3.0.1 · Build 2026.7');
    assert.equal(await page.locator('#sidebar-version').textContent(), 'v3.0.1');
    await page.locator('#screen-about a.external-link', { hasText: 'Сбор данных' }).click();
    const legal = await page.evaluate(() => BuildSettings.LEGAL_SITE_ORIGIN);
    const opened = await page.evaluate(() => __bridgeCalls.filter((c) => c.cmd === 'open_external').map((c) => c.args.url));
    assert.deepEqual(opened, [legal + '/privacy.html#collect']);
    const hrefs = await page.evaluate(() => Array.from(document.querySelectorAll('#screen-about a.external-link'))
      .map((a) => a.getAttribute('href')));
    assert.deepEqual(hrefs, ['privacy.html', 'privacy.html#collect', 'terms.html', 'eula.html'].map((p) => legal + '/' + p));
  });

  it('a refused open_external falls back to a new window, with a warning', async () => {
    const { page } = await openPage();
    const popup = page.context().waitForEvent('page', { timeout: 30000 }).catch(() => null);
    await page.evaluate(() => {
      window.__bridgeAnswers.open_external = { reject: 'Не удалось открыть ссылку: denied' };
      window.__warned = [];
      const warn = console.warn;
      console.warn = (...args) => { window.__warned.push(args.map(String).join(' ')); warn.apply(console, args); };
      openExternal('https://example.org/fallback');
    });
    const opened = await popup;
    assert.ok(opened, 'a window was opened');
    // Other modules warn too (the update check, against the mock's 404): only this warning counts.
    assert.deepEqual(await page.evaluate(() => window.__warned.filter((w) => w.startsWith('open_external'))),
      ['open_external failed, falling back to window.open: Не удалось открыть ссылку: denied']);
  });
});
