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
    for (const el of front.querySelectorAll('button, a, input, select, textarea, label.switch, [onclick]')) {
      let r = el.getBoundingClientRect();
      if (!r.width || !r.height || getComputedStyle(el).visibility === 'hidden') continue;
      const area = el.parentElement.closest('.content');
      if (area) {
        const a = area.getBoundingClientRect();
        r = { left: r.left, right: r.right, top: Math.max(r.top, a.top), bottom: Math.min(r.bottom, a.bottom) };
        if (r.bottom <= r.top) continue;
      }
      if (r.left < box.right && r.right > box.left && r.top < box.bottom && r.bottom > box.top) {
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
});
