'use strict';
// Balance, payouts and documents in Chromium on the bundled page against the
// mock service: what each screen shows, the payout form's checks in order,
// request and cancel, the documents list and the multipart upload with its
// failures and its time limit.
const { describe, it, before, after, beforeEach } = require('node:test');
const assert = require('node:assert/strict');
const { startBrowser } = require('../support/browser_page');
const { installFakeBridge } = require('../support/fake_bridge');

let env;
const NB = '\u00a0';
const NASTY = '<img src=x onerror="window.__xss=1">&amp;';

const SUMMARY = {
  real_credits: 12345.5, bonus_credits: 320, docs_status: 'uploaded', docs_required: true, available: 1000,
  min_amount: 150, monthly_used: 1, monthly_limit: 3, can_request: true,
  profile: { fio: '', contact_phone: '', last_bank: '', last_method: '' }
};

async function openPage({ storage = {}, clock = false } = {}) {
  const keys = Object.assign({ 'tv:auth_token': '"t"' }, storage);
  const script = `(${installFakeBridge})();
    for (const [k, v] of ${JSON.stringify(Object.entries(keys))}) localStorage.setItem(k, v);`;
  const { page, context } = await env.open({ clock, init: { script } });
  await page.setViewportSize({ width: 400, height: 700 });
  const logs = [];
  page.on('console', (m) => logs.push(m.text()));
  await page.waitForFunction(() => typeof App !== 'undefined' && typeof App._setupBalanceScreen === 'function');
  return { page, context, logs };
}

const answer = (key, body, status = 200) => env.mock.fault(key, 'status', { status, body });
const go = (page, id) => page.evaluate((i) => navigateTo(i), id);
const text = (page, sel) => page.locator(sel).evaluate((el) => el.textContent);
const toasts = (page) => page.evaluate(() => Array.from(document.querySelectorAll('.tv-toast')).map((t) => t.textContent));

async function waitToast(page, want, type) {
  await page.waitForFunction(([w, t]) => Array.from(document.querySelectorAll('.tv-toast'))
    .some((el) => el.textContent === w && (!t || el.classList.contains('tv-toast-' + t))), [want, type]);
}

async function clearToasts(page) {
  await page.evaluate(() => document.querySelectorAll('.tv-toast').forEach((t) => t.remove()));
}

async function waitCalls(key, n) {
  for (let i = 0; i < 500 && env.mock.calls(key).length < n; i++) await new Promise((r) => setTimeout(r, 20));
  assert.equal(env.mock.calls(key).length, n, `${key} arrived ${n} times`);
}

// The mock keeps a multipart body as text: its parts by name, in order.
function multipart(call) {
  const boundary = /boundary=(.+)$/.exec(call.headers['content-type'])[1];
  return call.body.split('--' + boundary).slice(1, -1).map((chunk) => {
    const [head, ...rest] = chunk.replace(/^\r\n/, '').split('\r\n\r\n');
    return {
      name: /name="([^"]*)"/.exec(head)[1],
      filename: (/filename="([^"]*)"/.exec(head) || [])[1],
      type: (/Content-Type: (.+)/i.exec(head) || [])[1],
      value: rest.join('\r\n\r\n').replace(/\r\n$/, '')
    };
  });
}

describe('payouts and documents in the browser', () => {
  before(async () => { env = await startBrowser(); });
  after(async () => { if (env) await env.stop(); });
  beforeEach(() => env.mock.reset());

  it('balance: the stored balance at once, kept when the summary fails (logged without echoed secrets), then the summary', async () => {
    answer('GET /api/client/payout/summary',
      { error: 'boom', card_number: '4111111111111111', token: 'secret-tok' }, 500);
    // The start-up's balance request fails, so the stored record stays as it is.
    answer('GET /api/client/balance', {}, 503);
    const { page, context, logs } = await openPage({ storage: { 'tv:balance': '{"real_credits":77,"bonus_credits":5}' } });
    await waitCalls('GET /api/client/balance', 1);
    await go(page, 'screen-balance');
    await page.waitForFunction(() => interceptor.logs.some((e) => e.message.indexOf('[payout] summary:') === 0));
    const ring = await page.evaluate(() => interceptor.logs.map((e) => e.message).join('\n'));
    assert.match(ring, /\[payout\] summary:.*boom/, 'the failed summary is logged with its code');
    for (const secret of ['4111111111111111', 'secret-tok']) {
      assert.ok(!logs.some((l) => l.includes(secret)), `no log line holds ${secret}`);
      assert.ok(!ring.includes(secret), `the logs ring holds no ${secret}`);
    }
    assert.deepEqual([await text(page, '#bal-real'), await text(page, '#bal-bonus'), await text(page, '#bal-docs-status')],
      ['77', '5', '—']);

    // The payout screen and the balance screen each read the summary afresh.
    answer('GET /api/client/payout/summary', SUMMARY);
    answer('GET /api/client/payout/summary', Object.assign({}, SUMMARY, { docs_status: 'none' }));
    await page.click('#bal-payout-btn');
    await page.click('#screen-payout .btn-icon');
    await page.waitForFunction(() => document.getElementById('bal-docs-status').textContent !== '—');
    assert.deepEqual([await text(page, '#bal-real'), await text(page, '#bal-bonus'), await text(page, '#bal-docs-status')],
      [`12${NB}345,5`, '320', 'Не отправлены — нужны для выплаты']);
    await page.click('#bal-docs-row');
    assert.ok(await page.locator('#screen-docs.active').count());
    await context.close();
  });

  it('payout form: the summary fills it; the checks run in order and send nothing; then one request', async () => {
    const { page, context, logs } = await openPage();
    // The mock's own summary allows no request this month.
    await go(page, 'screen-payout');
    await page.waitForFunction(() => document.getElementById('po-submit').disabled);
    assert.equal(await text(page, '#po-submit'), 'Лимит заявок в этом месяце исчерпан');

    answer('GET /api/client/payout/summary', Object.assign({}, SUMMARY,
      { profile: { fio: '', contact_phone: '', last_bank: 'Т-Банк', last_method: 'card' } }));
    await go(page, 'screen-payout');
    await page.waitForFunction(() => !document.getElementById('po-submit').disabled);
    assert.equal(await text(page, '#po-submit'), 'Запросить вывод');
    assert.equal(await text(page, '#po-available'), `1${NB}000`);
    assert.equal(await text(page, '#po-limits'), 'Минимум 150 ₽. Заявок в этом месяце: 1 из 3.');
    assert.equal(await page.inputValue('#po-bank'), 'Т-Банк');
    assert.equal(await page.inputValue('#po-method'), 'card');
    assert.ok(await page.locator('#po-sbp-block').isHidden());
    assert.ok(await page.locator('#po-card-block').isVisible());
    await page.selectOption('#po-method', 'sbp');
    assert.ok(await page.locator('#po-sbp-block').isVisible());
    assert.ok(await page.locator('#po-card-block').isHidden());
    await page.fill('#po-bank', '');
    await page.locator('#po-amount').pressSequentially('5000');
    assert.equal(await page.inputValue('#po-amount'), '1000', 'typing is clamped to the available amount');
    await page.fill('#po-amount', '');

    // The legal link opens the payouts page outside and leaves the box unticked.
    await page.click('#po-legal-link');
    await page.waitForFunction(() => (window.__bridgeCalls || []).some((c) => c.cmd === 'open_external'));
    const opened = await page.evaluate(() => window.__bridgeCalls.filter((c) => c.cmd === 'open_external').map((c) => c.args.url));
    assert.deepEqual(opened, [await page.evaluate(() => App.LEGAL_BASE + 'payouts')]);
    assert.match(opened[0], /^https:\/\/[^/]+\/docs\/payouts$/);
    assert.equal(await page.isChecked('#po-agree'), false);

    const steps = [
      [null, 'Нужно согласие с порядком вывода'],
      [() => page.check('#po-agree'), 'Заполните ФИО и телефон'],
      [async () => { await page.fill('#po-fio', '  Петров Пётр  '); await page.fill('#po-contact', '+7 912 345-67-89'); },
        'Минимальная сумма — 150 ₽'],
      [() => page.fill('#po-amount', '149'), 'Минимальная сумма — 150 ₽'],
      [() => page.fill('#po-amount', '200'), 'Укажите банк'],
      [async () => { await page.selectOption('#po-method', 'card'); await page.fill('#po-card', '1234-5678-901'); },
        'Проверьте номер карты']
    ];
    for (const [act, want] of steps) {
      if (act) await act();
      await clearToasts(page);
      await page.click('#po-submit');
      await waitToast(page, want, 'error');
    }
    assert.equal(env.mock.calls('POST /api/client/payout/request').length, 0, 'no check sent a request');

    // Both flags at once: only the verification notice.
    answer('POST /api/client/payout/request', { docs_pending: true, ref_check_ok: false });
    answer('GET /api/client/payout/history', []);
    await page.fill('#po-card', '4111 1111 1111');
    await clearToasts(page);
    await page.click('#po-submit');
    await waitCalls('POST /api/client/payout/request', 1);
    await page.waitForFunction(() => document.getElementById('net-status-modal').classList.contains('active'));
    assert.deepEqual(env.mock.calls('POST /api/client/payout/request')[0].body, {
      amount: 200, method: 'card', bank: '', card_number: '4111 1111 1111',
      phone: '+7 912 345-67-89', fio: 'Петров Пётр', contact_phone: '+7 912 345-67-89'
    });
    assert.equal(await text(page, '#net-status-title'), 'Нужна верификация');
    assert.match(await text(page, '#net-status-msg'), /^Заявка создана\. Загрузите документы/);
    assert.ok(await page.locator('#net-status-confirm').isHidden());
    assert.equal(await text(page, '#net-status-dismiss'), 'Понятно');
    assert.ok(await page.locator('#screen-payout-history.active').count(), 'the history is shown');
    await page.waitForFunction(() => !document.getElementById('po-submit').disabled);
    assert.equal(await page.evaluate(() => App._summary), null);
    assert.ok(!logs.some((l) => l.includes('4111')), 'no log line holds the card number');
    await context.close();
  });

  it('payout failures: each code its toast; the button is usable again', async () => {
    const { page, context } = await openPage();
    answer('GET /api/client/payout/summary', SUMMARY);
    await go(page, 'screen-payout');
    await page.waitForFunction(() => !document.getElementById('po-submit').disabled);
    await page.check('#po-agree');
    await page.fill('#po-fio', 'Петров Пётр');
    await page.fill('#po-contact', '+79123456789');
    await page.fill('#po-amount', '300');
    await page.fill('#po-bank', 'Сбер');
    const cases = [
      [422, { error: 'insufficient_funds' }, 'На балансе недостаточно средств'],
      [422, { error: 'monthly_limit' }, 'Лимит заявок в этом месяце исчерпан'],
      [422, { error: 'fio_and_phone_required' }, 'Заполните ФИО и телефон'],
      [422, { error: 'brand_new_code' }, 'brand_new_code'],
      [500, {}, 'Не удалось выполнить запрос']
    ];
    for (const [status, body, want] of cases) {
      answer('POST /api/client/payout/request', body, status);
      await clearToasts(page);
      await page.click('#po-submit');
      await waitToast(page, want, 'error');
      await page.waitForFunction(() => !document.getElementById('po-submit').disabled);
    }
    assert.equal(env.mock.calls('POST /api/client/payout/request').length, cases.length);
    assert.ok(await page.locator('#screen-payout.active').count(), 'a refusal stays on the form');
    await context.close();
  });

  it('history: rows, statuses in colour, reasons, service markup as text; cancel once on a double press', async () => {
    const rows = [
      { id: 5, amount: 1500, method: 'sbp', destination: NASTY, requested_at: 1765800000, status: 'awaiting_docs', cancelable: true },
      { id: 4, amount: 2000.5, method: 'card', destination: '•••• 4242', requested_at: 1765000000, status: 'paid' },
      { id: 3, amount: 750, method: 'sbp', status: 'rejected', reason: NASTY },
      { id: 2, amount: 300, method: 'sbp', requested_at: 1760000000, status: 'something_new' }
    ];
    answer('GET /api/client/payout/history', rows);
    const { page, context } = await openPage();
    await go(page, 'screen-payout-history');
    await page.waitForFunction(() => document.querySelectorAll('#poh-rows .poh-row').length === 4);
    const view = await page.evaluate(() => Array.from(document.querySelectorAll('#poh-rows tr')).map((tr) =>
      Array.from(tr.children).map((td) => {
        const s = td.querySelector('.poh-status');
        return s ? [td.textContent, getComputedStyle(s).color] : td.textContent;
      })));
    const date = (s) => new Date(s * 1000).toLocaleDateString('ru-RU', { day: '2-digit', month: '2-digit', year: 'numeric' });
    const muted = await page.evaluate(() => getComputedStyle(document.querySelector('.poh-date')).color);
    assert.deepEqual(view, [
      [`1${NB}500 ₽`, 'СБП · ' + NASTY, date(1765800000), 'Отменить'],
      [`2${NB}000,5 ₽`, 'Карта · •••• 4242', date(1765000000), ['✓ Выплачено', 'rgb(22, 163, 74)']],
      ['750 ₽', 'СБП', '—', ['✕ Отказано', 'rgb(220, 38, 38)']],
      [NASTY],
      ['300 ₽', 'СБП', date(1760000000), ['something_new', muted]]
    ]);
    assert.equal(await page.evaluate(() => document.querySelectorAll('#poh-rows img').length + (window.__xss || 0)), 0);

    env.mock.fault('POST /api/client/payout/cancel', 'delay', { ms: 400 });
    answer('GET /api/client/payout/history', []);
    await page.locator('#poh-rows .poh-cancel').dblclick();
    assert.equal(await page.locator('#poh-rows .poh-cancel').isDisabled(), true, 'disabled while the cancel runs');
    await waitToast(page, 'Заявка отменена', 'success');
    await page.waitForFunction(() => document.getElementById('poh-rows').textContent.trim() === 'Заявок пока нет');
    assert.equal(env.mock.calls('POST /api/client/payout/cancel').length, 1, 'one cancel for a double press');
    assert.deepEqual(env.mock.calls('POST /api/client/payout/cancel')[0].body, { id: 5 });
    assert.equal(env.mock.calls('GET /api/client/payout/history').length, 2, 'the list is read again');

    // A refused cancel: its toast, and the button is back.
    answer('GET /api/client/payout/history', rows.slice(0, 1));
    await go(page, 'screen-payout-history');
    await page.waitForFunction(() => !!document.querySelector('#poh-rows .poh-cancel'));
    answer('POST /api/client/payout/cancel', { error: 'not_cancelable' }, 409);
    await page.click('#poh-rows .poh-cancel');
    await waitToast(page, 'Заявка уже в работе — отменить нельзя', 'error');
    await page.waitForFunction(() => !document.querySelector('#poh-rows .poh-cancel').disabled);

    // A failed list shows as empty, with a warning.
    answer('GET /api/client/payout/history', { error: 'down' }, 503);
    await go(page, 'screen-payout-history');
    await page.waitForFunction(() => document.getElementById('poh-rows').textContent.trim() === 'Заявок пока нет');
    await context.close();
  });

  it('documents: cards with statuses, dates and reasons, service markup as text; empty and failed lists', async () => {
    answer('GET /api/client/documents', [
      { file_name: NASTY, status: 'approved', uploaded_at: 1765800000 },
      { status: 'rejected', reason: 'Фото размыто' },
      { file_name: 'inn.pdf', status: 'uploaded', uploaded_at: 1765000000, reason: NASTY },
      { file_name: 'x.png', status: 'odd' }
    ]);
    const { page, context } = await openPage();
    await go(page, 'screen-docs');
    await page.waitForFunction(() => document.querySelectorAll('#docs-list .doc-card').length === 4);
    const date = (s) => new Date(s * 1000).toLocaleDateString('ru-RU', { day: '2-digit', month: '2-digit', year: 'numeric' });
    const cards = await page.evaluate(() => Array.from(document.querySelectorAll('#docs-list .doc-card')).map((c) => {
      const meta = c.querySelector('.doc-meta');
      const status = c.querySelector('.doc-status');
      return [c.querySelector('.doc-name').textContent, status.textContent, getComputedStyle(status).color,
        meta ? meta.textContent : null];
    }));
    const muted = await page.evaluate(() => getComputedStyle(document.querySelector('.doc-meta')).color);
    assert.deepEqual(cards, [
      [NASTY, '✓ Принят', 'rgb(22, 163, 74)', date(1765800000)],
      ['документ', '✕ Отклонён', 'rgb(220, 38, 38)', ' · Фото размыто'],
      ['inn.pdf', 'На проверке', muted, date(1765000000) + ' · ' + NASTY],
      ['x.png', 'odd', muted, null]
    ]);
    assert.equal(await page.evaluate(() => document.querySelectorAll('#docs-list img').length + (window.__xss || 0)), 0);

    answer('GET /api/client/documents', []);
    await go(page, 'screen-docs');
    await page.waitForFunction(() => document.getElementById('docs-list').textContent.trim() === 'Пока ничего не загружено');
    answer('GET /api/client/documents', {}, 503);
    await page.evaluate(() => { document.getElementById('docs-list').textContent = 'stale'; });
    await go(page, 'screen-docs');
    await page.waitForFunction(() => document.getElementById('docs-list').textContent.trim() === 'Пока ничего не загружено');
    await context.close();
  });

  it('upload: one multipart request part by part, guarded while it runs; then the list again', async () => {
    const { page, context } = await openPage();
    await go(page, 'screen-docs');
    await waitCalls('GET /api/client/documents', 1);
    env.mock.fault('POST /api/client/documents', 'delay', { ms: 400 });
    answer('GET /api/client/documents', [{ file_name: 'scan.pdf', status: 'uploaded', uploaded_at: 1765800000 }]);
    await page.setInputFiles('#doc-file', { name: 'scan.pdf', mimeType: 'application/pdf', buffer: Buffer.from('%PDF-1.4 test') });
    assert.deepEqual(await page.evaluate(() => [document.getElementById('doc-upload-btn').disabled,
      document.getElementById('doc-upload-btn').textContent, document.getElementById('doc-file').disabled]),
    [true, 'Загрузка…', true]);
    // A second start while the first runs (a double click that reached the chooser) sends nothing.
    await page.evaluate(() => App.docsUpload({ files: [new File(['again'], 'b.pdf', { type: 'application/pdf' })], value: 'b.pdf' }));
    await waitToast(page, 'Документ отправлен на проверку', 'success');
    await waitCalls('GET /api/client/documents', 2);
    const uploads = env.mock.calls('POST /api/client/documents');
    assert.equal(uploads.length, 1, 'one upload');
    assert.equal(uploads[0].headers['x-auth-token'], 't');
    assert.match(uploads[0].headers['content-type'], /^multipart\/form-data; boundary=/);
    assert.deepEqual(multipart(uploads[0]), [
      { name: 'file', filename: 'scan.pdf', type: 'application/pdf', value: '%PDF-1.4 test' },
      { name: 'doc_key', filename: undefined, type: undefined, value: 'agreement' },
      { name: 'version', filename: undefined, type: undefined, value: '' }
    ]);
    await page.waitForFunction(() => document.querySelectorAll('#docs-list .doc-card').length === 1);
    assert.deepEqual(await page.evaluate(() => [document.getElementById('doc-upload-btn').disabled,
      document.getElementById('doc-upload-btn').textContent, document.getElementById('doc-file').disabled,
      document.getElementById('doc-file').value]), [false, 'Загрузить подписанный документ', false, '']);
    await context.close();
  });

  it('upload failures: each code its toast, and the same file can be chosen again', async () => {
    const { page, context } = await openPage();
    await go(page, 'screen-docs');
    const cases = [
      ['status', { status: 413, body: { error: 'file_too_large' } }, 'Файл слишком большой (до 12 МБ)'],
      ['status', { status: 415, body: { error: 'bad_file_type' } }, 'Подойдёт фото или PDF'],
      ['status', { status: 500, body: { error: 'disk_full' } }, 'Не удалось загрузить файл'],
      ['html', {}, 'Не удалось загрузить файл'],
      // The browser itself retries once on a dropped connection: every attempt is dropped.
      ['drop', { sticky: true }, 'Не удалось загрузить файл']
    ];
    for (const [kind, extra, want] of cases) {
      env.mock.fault('POST /api/client/documents', kind, extra);
      await clearToasts(page);
      await page.setInputFiles('#doc-file', { name: 'same.png', mimeType: 'image/png', buffer: Buffer.from('png') });
      await waitToast(page, want, 'error');
      await page.waitForFunction(() => !document.getElementById('doc-upload-btn').disabled);
      assert.equal(await page.inputValue('#doc-file'), '');
    }
    assert.ok(env.mock.calls('POST /api/client/documents').length >= cases.length);
    assert.ok(!(await toasts(page)).includes('Документ отправлен на проверку'));
    await context.close();
  });

  it('upload: a stalled request ends at the time limit with its own message', async () => {
    const { page, context } = await openPage({ clock: true });
    await go(page, 'screen-docs');
    env.mock.fault('POST /api/client/documents', 'hang');
    await page.setInputFiles('#doc-file', { name: 'slow.pdf', mimeType: 'application/pdf', buffer: Buffer.from('x') });
    await waitCalls('POST /api/client/documents', 1);
    const limit = await page.evaluate(() => App.UPLOAD_LIMIT_MS);
    assert.equal(limit, 120000);
    await page.clock.runFor(limit - 1000);
    assert.equal(await page.locator('#doc-upload-btn').isDisabled(), true, 'still running before the limit');
    await page.clock.runFor(1000);
    await waitToast(page, 'Загрузка не завершилась за 2 минуты', 'error');
    await page.waitForFunction(() => !document.getElementById('doc-upload-btn').disabled &&
      document.getElementById('doc-upload-btn').textContent === 'Загрузить подписанный документ' &&
      document.getElementById('doc-file').value === '');
    await context.close();
  });
});
