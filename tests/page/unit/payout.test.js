'use strict';
// The payout module's pure helpers and the amount clamp, on the page's own
// markup in jsdom (the browser test drives the screens against the mock).
const { describe, it } = require('node:test');
const assert = require('node:assert/strict');
const { loadPage } = require('../support/module_page');

function page() {
  const p = loadPage({ markup: true });
  return Object.assign(p, p.globals(['App', 'PayoutModule', 'escapeHtml']));
}

const NB = '\u00a0';

describe('payout helpers', () => {
  const p = page();

  it('money: two decimals at most, no-break space groups, decimal comma, a dash for non-numbers', () => {
    const cases = [
      [null, '—'], [undefined, '—'], [NaN, '—'], ['150', '—'], [Infinity, '—'],
      [150, '150'], [0, '0'], [0.005, '0,01'], [1.005, '1,01'], [1234.5, `1${NB}234,5`],
      [1234567.891, `1${NB}234${NB}567,89`], [99.9, '99,9'], [100.1, '100,1'], [2.05, '2,05'], [-3.5, '-3,5']
    ];
    for (const [value, want] of cases) assert.equal(p.App.money(value), want, `money(${value})`);
    assert.equal(p.PayoutModule.money, p.App.money, 'the same helper on the module and on App');
  });

  it('escapeHtml: the four characters of markup; null and undefined give empty text', () => {
    const cases = [
      [null, ''], [undefined, ''], [0, '0'], [false, 'false'], ['plain', 'plain'],
      ['<img src=x onerror="alert(1)">', '&lt;img src=x onerror=&quot;alert(1)&quot;&gt;'],
      ['a & b &amp;', 'a &amp; b &amp;amp;'], ["it's", "it's"]
    ];
    for (const [value, want] of cases) assert.equal(p.escapeHtml(value), want, `escapeHtml(${value})`);
    // What it makes stays text when parsed as markup.
    const div = p.window.document.createElement('div');
    const nasty = '"><script>x</script>&lt;';
    div.innerHTML = `<span title="${p.escapeHtml(nasty)}">${p.escapeHtml(nasty)}</span>`;
    assert.equal(div.firstChild.textContent, nasty);
    assert.equal(div.firstChild.getAttribute('title'), nasty);
    assert.equal(div.querySelectorAll('script').length, 0);
  });

  it('docsStatusText: by status, and whether documents are required when none were sent', () => {
    const cases = [
      ['approved', false, 'Верификация пройдена'], ['approved', true, 'Верификация пройдена'],
      ['uploaded', true, 'На проверке'], ['rejected', true, 'Отклонены — загрузите заново'],
      ['none', true, 'Не отправлены — нужны для выплаты'], [undefined, 1, 'Не отправлены — нужны для выплаты'],
      ['none', false, 'Не отправлены'], [null, 0, 'Не отправлены']
    ];
    for (const [status, required, want] of cases) {
      assert.equal(p.App.docsStatusText(status, required), want, `docsStatusText(${status}, ${required})`);
    }
  });
});

describe('payoutClampAmount', () => {
  const hintRange = (min, max) => `От ${min} до ${max} ₽. Комиссия банка удерживается из суммы при переводе.`;
  const cases = [
    { name: 'a typed amount within the range stays', summary: { available: 300, min_amount: 150 }, typed: '200',
      field: '200', hint: hintRange('150', '300') },
    { name: 'above the maximum is lowered to it', summary: { available: 300, min_amount: 150 }, typed: '99999',
      field: '300', hint: hintRange('150', '300') },
    { name: 'a fraction is cut to whole roubles', summary: { available: 300, min_amount: 150 }, typed: '150.7',
      field: '150', hint: hintRange('150', '300') },
    { name: 'an empty field stays empty', summary: { available: 300, min_amount: 150 }, typed: '',
      field: '', hint: hintRange('150', '300') },
    { name: 'less on the balance than the minimum asks for the minimum',
      summary: { available: 100, min_amount: 150 }, typed: '120',
      field: '100', hint: `Для вывода нужно не меньше 150 ₽ на балансе.` },
    { name: 'a minimum of 0 counts as 150; the maximum is the available amount rounded down',
      summary: { available: 12345.9, min_amount: 0 }, typed: '12346', field: '12345', hint: hintRange('150', `12${NB}345`) },
    { name: 'no summary: nothing is available', summary: null, typed: '500',
      field: '0', hint: `Для вывода нужно не меньше 150 ₽ на балансе.` }
  ];
  for (const c of cases) {
    it(c.name, () => {
      const p = page();
      const doc = p.window.document;
      p.App._summary = c.summary;
      doc.getElementById('po-amount').value = c.typed;
      p.App.payoutClampAmount();
      assert.equal(doc.getElementById('po-amount').value, c.field);
      assert.equal(doc.getElementById('po-amount-hint').textContent, c.hint);
    });
  }
});
