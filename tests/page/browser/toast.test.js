'use strict';
// Toasts in Chromium on the bundled page, in the 400 x 700 window: a long text
// wraps and shows whole within the window, and the toast covers none of the
// controls of the screen or sheet in front, wherever they sit.
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { startBrowser } = require('../support/browser_page');
const { installFakeBridge } = require('../support/fake_bridge');

let env;

async function openPage({ signedIn }) {
  const storage = signedIn ? { 'tv:auth_token': '"tok"' } : {};
  const script = `(${installFakeBridge})();
    for (const [k, v] of ${JSON.stringify(Object.entries(storage))}) localStorage.setItem(k, v);`;
  const { page, context } = await env.open({ clock: true, init: { script } });
  await page.setViewportSize({ width: 400, height: 700 });
  await page.waitForFunction(() => typeof App !== 'undefined' && document.querySelector('.screen.active'));
  // Everything at rest at once: what is measured is where things come to stand.
  await page.addStyleTag({ content: '*, *::before, *::after { transition: none !important; animation: none !important; }' });
  return { page, context };
}

// Runs `setup` in the page, shows the toast, lets its 10 ms pass and measures
// it against every control the user can reach in front: the open sheet's, else
// the active screen's (inside its scrolling area, where that shows).
async function measure(page, setup, message, type) {
  await page.evaluate(([s, m, t]) => {
    document.querySelectorAll('.tv-toast').forEach((n) => n.remove());
    // eslint-disable-next-line no-new-func
    new Function(s)();
    showToast(m, t);
  }, [setup, message, type]);
  await page.clock.runFor(20);
  return look(page);
}

// The toast that shows, measured as `measure` says.
function look(page) {
  return page.evaluate(() => {
    const toast = document.querySelector('.tv-toast.show');
    const box = toast.getBoundingClientRect();
    const range = document.createRange();
    range.selectNodeContents(toast);
    const text = range.getBoundingClientRect();
    const cs = getComputedStyle(toast);
    const lines = Math.round((toast.clientHeight - parseFloat(cs.paddingTop) - parseFloat(cs.paddingBottom)) /
      parseFloat(cs.lineHeight));
    const sheets = document.querySelectorAll('.overlay.active .modal');
    const front = sheets.length ? sheets[sheets.length - 1] : document.querySelector('.screen.active');
    const covered = [];
    // Whole device pixels: a box that reaches into a pixel row or column paints it.
    const px = (r) => ({ left: Math.floor(r.left), right: Math.ceil(r.right), top: Math.floor(r.top), bottom: Math.ceil(r.bottom) });
    const t = px(box);
    for (const el of front.querySelectorAll('button, a, input, select, textarea, label.switch, [onclick]')) {
      let r = el.getBoundingClientRect();
      if (!r.width || !r.height || getComputedStyle(el).visibility === 'hidden') continue;
      const area = el.parentElement.closest('.content');
      if (area) {
        const a = area.getBoundingClientRect();
        r = { left: r.left, right: r.right, top: Math.max(r.top, a.top), bottom: Math.min(r.bottom, a.bottom) };
        if (r.bottom <= r.top) continue;
      }
      r = px(r);
      if (r.left < t.right && r.right > t.left && r.top < t.bottom && r.bottom > t.top) {
        covered.push((el.textContent || el.getAttribute('aria-label') || el.id || el.tagName).trim().slice(0, 40));
      }
    }
    return {
      whole: toast.scrollWidth <= toast.clientWidth && toast.scrollHeight <= toast.clientHeight &&
        text.left >= box.left && text.right <= box.right && text.top >= box.top && text.bottom <= box.bottom,
      inside: box.left >= 0 && box.right <= innerWidth && box.top >= 0 && box.bottom <= innerHeight,
      lines,
      covered,
      bottom: Math.round(innerHeight - box.bottom),
      sheetTop: sheets.length ? Math.round(sheets[sheets.length - 1].getBoundingClientRect().top) : null,
      top: Math.round(box.top)
    };
  });
}

const LONG = 'Нет активной сессии. Войдите с другого устройства и удалите это.';
const REVOKED = 'Это устройство удалено из аккаунта. Войдите снова.';
const MAIL = 'Письмо отправлено на konstantin.konstantinopolsky-2026@example-mail.ru';

describe('toasts in the browser', () => {
  before(async () => { env = await startBrowser(); });
  after(async () => { if (env) await env.stop(); });

  it('a long text wraps and shows whole, clear of the controls of the screen or sheet beneath', async () => {
    const guest = await openPage({ signedIn: false });
    const signed = await openPage({ signedIn: true });
    await signed.page.waitForFunction(() => !!document.querySelector('.server-card'), null, { timeout: 20000 });
    // [page, where, message, type, lines at most, the usual spot kept, above the sheet]
    const cases = [
      [guest, "navigateTo('screen-auth')", LONG, 'error', 3, false, false],
      [guest, "navigateTo('screen-auth')", REVOKED, 'error', 3, false, false],
      [guest, "navigateTo('screen-auth'); openAuth('login')", MAIL, 'success', 3, false, true],
      [guest, "navigateTo('screen-auth'); openAuth('register')", 'Не удалось отправить письмо', 'error', 1, false, true],
      [guest, "navigateTo('screen-auth'); openInviteKeyAuth()", 'Вход по ключу выполнен', 'success', 1, false, true],
      [signed, "navigateTo('screen-servers')", 'Не удалось подключиться ни к одному серверу', 'error', 1, false, false],
      [signed, "navigateTo('screen-servers')", REVOKED, 'error', 3, false, false],
      [signed, "navigateTo('screen-debug')", 'Режим разработчика включён', 'success', 1, false, false],
      [signed, "navigateTo('screen-docs')", 'Файл слишком большой (до 12 МБ)', 'error', 1, true, false],
      [signed, "navigateTo('screen-invite'); openModal('show-invite-key-modal')", 'Ключ скопирован', 'success', 1, false, true]
    ];
    for (const [{ page }, where, message, type, most, usual, aboveSheet] of cases) {
      const v = await measure(page, "closeSidebar(); document.querySelectorAll('.overlay.active')" +
        ".forEach((o) => closeModal(o.id)); " + where, message, type);
      const label = `${where}: ${message}`;
      assert.deepEqual([v.whole, v.inside, v.covered], [true, true, []], label + ' ' + JSON.stringify(v));
      assert.ok(v.lines >= 1 && v.lines <= most, label + ' lines ' + v.lines);
      if (usual) assert.equal(v.bottom, 52, label + ': the usual spot when it is free');
      if (aboveSheet) assert.ok(v.top >= 8 && v.top < v.sheetTop && v.bottom > 700 - v.sheetTop, label + ' ' + JSON.stringify(v));
    }
    // The 462 px text takes two lines of the 400 px window, not one cut short.
    assert.equal((await measure(guest.page, "navigateTo('screen-auth')", LONG, 'error')).lines, 2);
    await guest.context.close();
    await signed.context.close();
  });

  it('a toast moves out of the way when the screen or sheet beneath changes while it shows', async () => {
    const { page, context } = await openPage({ signedIn: true });
    await page.waitForFunction(() => !!document.querySelector('.server-card'), null, { timeout: 20000 });
    const steps = [
      // A sign-in closes the sheet, toasts, then shows the main card.
      ["navigateTo('screen-auth'); openAuth('login'); closeModal('connect-modal')", "navigateTo('screen-servers')"],
      // A sheet opened over a toast.
      ["navigateTo('screen-auth')", "openAuth('register')"],
      // A sheet closed under it.
      ["navigateTo('screen-debug'); openModal('contacts-modal')", "closeModal('contacts-modal')"]
    ];
    for (const [before, after] of steps) {
      const v = await measure(page, "document.querySelectorAll('.overlay.active').forEach((o) => closeModal(o.id)); " +
        before, LONG, 'error');
      assert.deepEqual(v.covered, [], before);
      await page.evaluate(after);
      const moved = await look(page);
      assert.deepEqual([moved.whole, moved.inside, moved.covered], [true, true, []], `${before}, then ${after}`);
    }
    await context.close();
  });
  it('the welcome toasts cover nothing of the main card that the sign-in draws after them', async () => {
    // [how the sign-in is made, the toast it ends with]
    const entries = [
      [async (page) => {
        await page.evaluate(() => openAuth('login'));
        await page.fill('#auth-login-input', 'ivan');
        await page.fill('#auth-pass-input', 'secret');
        await page.click('#auth-submit-btn');
      }, 'Добро пожаловать!'],
      [async (page) => {
        await page.evaluate(() => openInviteKeyAuth());
        await page.fill('#ik-auth-input', 'ABCD-EFGH-IJKL-MNOP');
        await page.click('#ik-auth-btn');
      }, 'Вход по ключу выполнен']
    ];
    for (const [signIn, message] of entries) {
      const { page, context } = await openPage({ signedIn: false });
      await signIn(page);
      await page.waitForFunction(() => document.getElementById('screen-servers').classList.contains('active') &&
        !!document.querySelector('#screen-servers .server-card'), null, { timeout: 20000 });
      await page.clock.runFor(20);
      const v = await look(page);
      assert.equal(await page.textContent('.tv-toast.show'), message);
      assert.deepEqual([v.whole, v.inside, v.covered], [true, true, []], message + ' ' + JSON.stringify(v));
      await context.close();
    }
  });

  it('exact rectangles: the toast keeps its spot when it is clear, else shares no pixel with a control', async () => {
    const { page, context } = await openPage({ signedIn: true });
    // A short toast in the usual spot spans about 610..648 from the top, x 160..240.
    const probe = (rects) => "closeSidebar(); document.querySelectorAll('.overlay.active').forEach((o) => closeModal(o.id));" +
      "navigateTo('screen-docs'); document.querySelectorAll('.probe').forEach((n) => n.remove());" +
      `for (const [l, t, r, b, hidden] of ${JSON.stringify(rects)}) {` +
      "  const el = document.createElement('button'); el.className = 'probe'; el.textContent = 'probe';" +
      "  el.style.cssText = `position:fixed;margin:0;padding:0;border:0;min-height:0;left:${l}px;top:${t}px;" +
      "width:${r - l}px;height:${b - t}px;` + (hidden ? 'visibility:hidden;' : '');" +
      "  document.getElementById('screen-docs').appendChild(el); }";
    // [controls as [left, top, right, bottom, hidden], the usual spot kept]
    const cases = [
      [[], true],
      [[[20, 560, 380, 610.25]], false],       // less than a pixel into its top
      [[[20, 560, 380, 604]], true],           // 5 px clear above it
      [[[20, 647.75, 380, 690]], false],       // into its bottom edge
      [[[0, 590, 100, 670], [300, 590, 400, 670]], true], // beside it, clear to the left and right
      [[[20, 600, 380, 660, true]], true],     // not shown
      [[[20, 560, 380, 600], [20, 640, 380, 690]], false] // a gap too small for it
    ];
    for (const [rects, usual] of cases) {
      const v = await measure(page, probe(rects), 'Сохранено', 'success');
      const label = JSON.stringify(rects) + ' ' + JSON.stringify(v);
      const drawn = await page.evaluate(() => Array.from(document.querySelectorAll('.probe'), (el) => {
        const r = el.getBoundingClientRect();
        return [r.left, r.top, r.right, r.bottom];
      }));
      assert.deepEqual(drawn, rects.map((r) => r.slice(0, 4)), 'the probes stand where they were put');
      assert.deepEqual([v.inside, v.covered], [true, []], label);
      assert.ok(v.top >= 8 && v.bottom >= 8, label);
      assert.equal(v.bottom === 52, usual, label);
    }
    await page.evaluate(() => document.querySelectorAll('.probe').forEach((n) => n.remove()));
    await context.close();
  });

  it('a control drawn under a showing toast moves it; when the control goes, it returns to its spot', async () => {
    const { page, context } = await openPage({ signedIn: true });
    let v = await measure(page, "navigateTo('screen-docs')", 'Сохранено', 'success');
    assert.equal(v.bottom, 52);
    await page.evaluate(() => {
      const el = document.createElement('button');
      el.id = 'late-control';
      el.textContent = 'late';
      el.style.cssText = 'position:fixed;margin:0;left:20px;top:590px;width:360px;height:48px;';
      document.getElementById('screen-docs').appendChild(el);
    });
    v = await look(page);
    assert.deepEqual(v.covered, [], JSON.stringify(v));
    assert.notEqual(v.bottom, 52);
    await page.evaluate(() => document.getElementById('late-control').remove());
    assert.equal((await look(page)).bottom, 52, 'back in its spot once the control has gone');
    await context.close();
  });

  it('a toast over a sheet stands above it; after the sheet goes, in its spot above the bottom again', async () => {
    const { page, context } = await openPage({ signedIn: true });
    let v = await measure(page, "navigateTo('screen-docs'); openModal('contacts-modal')", 'Сохранено', 'success');
    assert.ok(v.sheetTop !== null && v.top < v.sheetTop, JSON.stringify(v));
    await page.evaluate(() => closeModal('contacts-modal'));
    v = await look(page);
    assert.deepEqual([v.bottom, v.covered], [52, []], JSON.stringify(v));
    await context.close();
  });
});
