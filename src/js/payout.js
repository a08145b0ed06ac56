// Balance, payouts and documents: the balance screen, the payout request form,
// the payout history with cancellation and the documents screen with upload.
// Service texts go in through templates and textContent; no page code builds
// markup from them as text, so nothing here calls escapeHtml. It is kept for
// such a caller and is safe in text and double-quoted attributes only: a
// single quote passes through unchanged.

function escapeHtml(value) {
  'use strict';
  if (value === null || value === undefined) return '';
  return String(value)
    .replace(/&/g, '&amp;')
    .replace(/</g, '&lt;')
    .replace(/>/g, '&gt;')
    .replace(/"/g, '&quot;');
}

var PayoutModule = (function () {
  'use strict';

  // A stalled upload must end: the chooser and the button come back after this.
  var UPLOAD_LIMIT_MS = 120000;
  var NBSP = '\u00a0';

  var LEGAL_BASE = BuildSettings.LEGAL_SITE_ORIGIN + '/docs/';
  var LEGAL_PAGES = Object.freeze({ requisites: BuildSettings.LEGAL_SITE_ORIGIN + '/legal' });

  var PAYOUT_STATUS = {
    awaiting_docs: { text: 'Ждёт документов', tone: 'muted' },
    pending: { text: 'На проверке', tone: 'muted' },
    approved: { text: 'Одобрено', tone: 'accent' },
    paid: { text: '✓ Выплачено', tone: 'ok' },
    rejected: { text: '✕ Отказано', tone: 'bad' },
    canceled: { text: 'Отменено', tone: 'muted' }
  };
  var DOC_STATUS = {
    uploaded: { text: 'На проверке', tone: 'muted' },
    approved: { text: '✓ Принят', tone: 'ok' },
    rejected: { text: '✕ Отклонён', tone: 'bad' }
  };
  var PAYOUT_ERRORS = {
    insufficient_funds: 'На балансе недостаточно средств',
    amount_too_small: 'Сумма меньше минимальной',
    amount_not_integer: 'Сумма указывается целыми рублями',
    monthly_limit: 'Лимит заявок в этом месяце исчерпан',
    bank_required: 'Укажите банк получателя',
    card_required: 'Проверьте номер карты',
    fio_and_phone_required: 'Заполните ФИО и телефон',
    not_cancelable: 'Заявка уже в работе — отменить нельзя'
  };
  var UPLOAD_ERRORS = {
    file_too_large: 'Файл слишком большой (до 12 МБ)',
    bad_file_type: 'Подойдёт фото или PDF'
  };
  var UPLOAD_TIMED_OUT = { status: 0, error: 'timeout' };
  var SUBMIT_LABEL = 'Запросить вывод';
  var UPLOAD_LABEL = 'Загрузить подписанный документ';

  var submitting = false;
  var uploading = false;
  var canceling = {};

  function byId(id) { return document.getElementById(id); }

  // State lives on App once it exists, so every caller sees the same summary.
  function app() { return typeof App !== 'undefined' && App ? App : PayoutModule; }

  // The screens go back to their markup with the session: a failed load then
  // shows the dashes and the empty lists, not the account before.
  var restoreMarkup = AccountData.markupKeeper(['bal-real', 'bal-bonus', 'bal-docs-status', 'po-available',
    'po-limits', 'po-fio', 'po-contact', 'po-amount', 'po-amount-hint', 'po-method', 'po-bank', 'po-card',
    'po-agree', 'po-submit', 'poh-rows', 'docs-list']);
  AccountData.register('payouts', function () {
    app()._summary = null;
    restoreMarkup();
    app().payoutSyncMethod();
  });

  function field(id) {
    var el = byId(id);
    return el ? String(el.value || '').trim() : '';
  }

  function setText(id, text) {
    var el = byId(id);
    if (el) el.textContent = text;
  }

  function shown(value) {
    return value === null || value === undefined || value === '' ? '—' : String(value);
  }

  // Failures go to the console without the service's extra fields: an answer
  // may echo what was sent (a card number, a token).
  function brief(failure) {
    if (!failure || typeof failure !== 'object') return failure;
    return { status: failure.status, error: failure.error, message: failure.message };
  }

  function isNumber(value) {
    return typeof value === 'number' && !isNaN(value);
  }

  function minAmount(summary) {
    return summary.min_amount ? summary.min_amount : 150;
  }

  function shortDate(seconds) {
    if (seconds === null || seconds === undefined || seconds === '') return '';
    var n = Number(seconds);
    if (!isFinite(n)) return '';
    var d = new Date(n * 1000);
    if (isNaN(d.getTime())) return '';
    var two = function (v) { return (v < 10 ? '0' : '') + v; };
    return two(d.getDate()) + '.' + two(d.getMonth() + 1) + '.' + d.getFullYear();
  }

  function look(table, status) {
    if (Object.prototype.hasOwnProperty.call(table, status)) return table[status];
    return { text: shown(status), tone: 'muted' };
  }

  function paintStatus(el, entry) {
    el.textContent = entry.text;
    el.className = el.className.replace(/\btone-\w+/g, '').trim() + ' tone-' + entry.tone;
  }

  function fill(node, slot, text) {
    var el = node.querySelector('[data-slot="' + slot + '"]');
    if (el) el.textContent = text;
    return el;
  }

  function clone(id) {
    return typeof tmpl === 'function' ? tmpl(id) : document.getElementById(id).content.cloneNode(true);
  }

  function clear(el) {
    while (el.firstChild) el.removeChild(el.firstChild);
  }

  function setBusy(btn, busy, busyLabel, label) {
    if (!btn) return;
    btn.disabled = busy;
    if (busyLabel) btn.textContent = busy ? busyLabel : label;
  }

  var module = {
    LEGAL_BASE: LEGAL_BASE,
    LEGAL_PAGES: LEGAL_PAGES,
    UPLOAD_LIMIT_MS: UPLOAD_LIMIT_MS,
    _summary: null,

    escapeHtml: escapeHtml,

    // 1234.5 → "1 234,5" (no-break space, decimal comma, at most two decimals).
    money: function (value) {
      if (!isNumber(value) || !isFinite(value)) return '—';
      var abs = Math.abs(value);
      // Rounding through the decimal text keeps 0.005 and 1.005 from falling short.
      var cents = Math.round(Number(abs + 'e2'));
      if (!isFinite(cents)) cents = Math.round(abs * 100);
      var whole = String(Math.floor(cents / 100));
      var frac = cents % 100;
      var grouped = whole.replace(/\B(?=(\d{3})+(?!\d))/g, NBSP);
      var text = grouped;
      if (frac) text += ',' + (frac < 10 ? '0' + frac : String(frac)).replace(/0$/, '');
      return (value < 0 && cents > 0 ? '-' : '') + text;
    },

    docsStatusText: function (status, required) {
      if (status === 'approved') return 'Верификация пройдена';
      if (status === 'uploaded') return 'На проверке';
      if (status === 'rejected') return 'Отклонены — загрузите заново';
      return required ? 'Не отправлены — нужны для выплаты' : 'Не отправлены';
    },

    payoutSummary: function (force) {
      var a = app();
      if (!force && a._summary) return Promise.resolve(a._summary);
      var held = a._summary;
      // An answer asked for by an ended session is nobody's now.
      var asked = AccountData.ticket();
      return Promise.resolve()
        .then(function () { return API.payoutSummary(); })
        .then(function (summary) {
          if (!asked.live()) return null;
          app()._summary = summary;
          return summary;
        }, function (failure) {
          console.warn('[payout] summary:', brief(failure));
          return asked.live() ? held : null;
        });
    },

    _setupBalanceScreen: function () {
      var stored = Store.get('balance');
      if (stored && isNumber(stored.real_credits)) setText('bal-real', app().money(stored.real_credits));
      if (stored && isNumber(stored.bonus_credits)) setText('bal-bonus', app().money(stored.bonus_credits));
      return app().payoutSummary(true).then(function (s) {
        if (!s) return;
        var a = app();
        setText('bal-real', a.money(s.real_credits));
        setText('bal-bonus', a.money(s.bonus_credits));
        setText('bal-docs-status', a.docsStatusText(s.docs_status, s.docs_required));
      });
    },

    _setupPayoutScreen: function () {
      return app().payoutSummary(true).then(function (s) {
        if (!s) return;
        var a = app();
        setText('po-available', a.money(s.available));
        setText('po-limits', 'Минимум ' + a.money(s.min_amount) + ' ₽. ' +
          'Заявок в этом месяце: ' + shown(s.monthly_used) + ' из ' + shown(s.monthly_limit) + '.');
        var profile = s.profile || {};
        [['po-fio', profile.fio], ['po-contact', profile.contact_phone], ['po-bank', profile.last_bank]]
          .forEach(function (pair) {
            var el = byId(pair[0]);
            if (el && !el.value && pair[1]) el.value = String(pair[1]);
          });
        var method = byId('po-method');
        if (method && profile.last_method) {
          for (var i = 0; i < method.options.length; i++) {
            if (method.options[i].value === String(profile.last_method)) method.value = method.options[i].value;
          }
        }
        var amount = byId('po-amount');
        if (amount) {
          amount.min = String(minAmount(s));
          amount.max = String(Math.floor(Number(s.available) || 0));
        }
        a.payoutSyncMethod();
        a.payoutClampAmount();
        var submit = byId('po-submit');
        if (submit) {
          submit.disabled = !s.can_request;
          submit.textContent = s.can_request ? SUBMIT_LABEL : 'Лимит заявок в этом месяце исчерпан';
        }
      });
    },

    payoutSyncMethod: function () {
      var method = field('po-method') || 'sbp';
      var sbp = byId('po-sbp-block');
      var card = byId('po-card-block');
      if (sbp) sbp.classList.toggle('hidden', method !== 'sbp');
      if (card) card.classList.toggle('hidden', method !== 'card');
    },

    payoutClampAmount: function () {
      var s = app()._summary || {};
      var a = app();
      var max = Math.floor(Number(s.available) || 0);
      var min = minAmount(s);
      var el = byId('po-amount');
      if (el) {
        var text = String(el.value);
        var value = parseInt(text, 10);
        if (isNaN(value)) value = 0;
        if (value > max) value = max;
        if (text !== '' && text !== String(value)) el.value = String(value);
      }
      setText('po-amount-hint', max < min
        ? 'Для вывода нужно не меньше ' + a.money(min) + ' ₽ на балансе.'
        : 'От ' + a.money(min) + ' до ' + a.money(max) + ' ₽. Комиссия банка удерживается из суммы при переводе.');
    },

    payoutSubmit: function () {
      if (submitting) return Promise.resolve();
      var a = app();
      var s = a._summary || {};
      var agree = byId('po-agree');
      var fio = field('po-fio');
      var contact = field('po-contact');
      var amount = parseInt(field('po-amount'), 10);
      var min = s.min_amount === null || s.min_amount === undefined ? 150 : s.min_amount;
      var method = field('po-method') || 'sbp';
      var bank = field('po-bank');
      var card = field('po-card');
      var refusal = null;
      if (!agree || !agree.checked) refusal = 'Нужно согласие с порядком вывода';
      else if (!fio || !contact) refusal = 'Заполните ФИО и телефон';
      else if (!amount || isNaN(amount) || amount < min) refusal = 'Минимальная сумма — ' + a.money(min) + ' ₽';
      else if (method === 'sbp' && !bank) refusal = 'Укажите банк';
      else if (method === 'card' && card.replace(/\D/g, '').length < 12) refusal = 'Проверьте номер карты';
      if (refusal) {
        showToast(refusal, 'error');
        return Promise.resolve();
      }
      var submit = byId('po-submit');
      submitting = true;
      if (submit) submit.disabled = true;
      var asked = AccountData.ticket();
      return Promise.resolve()
        .then(function () {
          return API.payoutRequest({
            amount: amount, method: method, bank: bank, card_number: card,
            phone: contact, fio: fio, contact_phone: contact
          });
        })
        .then(function (answer) {
          // What an ended session's request led to is not the next session's to see.
          if (!asked.live()) return;
          var r = answer || {};
          app()._summary = null;
          if (r.docs_pending) {
            app().payoutInfoModal('Нужна верификация',
              'Заявка создана. Загрузите документы для верификации личности — ' +
              'без неё выплата не производится. Текущий запрос можно отменить ' +
              'в истории выводов.');
          } else if (r.ref_check_ok === false) {
            app().payoutInfoModal('Заявка на проверке',
              'Вывод вознаграждения возможен, если приглашённые пользователи ' +
              'израсходовали не менее половины выводимой суммы. Заявка отправлена ' +
              'на ручную проверку — подробности в документе на сайте.');
          } else {
            showToast('Заявка отправлена', 'success');
          }
          navigateTo('screen-payout-history');
        }, function (failure) {
          if (asked.live()) app().payoutError(failure);
        })
        .then(function () {
          submitting = false;
          if (submit) submit.disabled = false;
        });
    },

    payoutError: function (failure) {
      var code = failure && failure.error;
      var text = !code ? 'Не удалось выполнить запрос'
        : Object.prototype.hasOwnProperty.call(PAYOUT_ERRORS, code) ? PAYOUT_ERRORS[code] : String(code);
      showToast(text, 'error');
    },

    payoutInfoModal: function (title, text) {
      try {
        var sheet = byId('net-status-modal');
        if (!sheet) throw new Error('no status sheet');
        setText('net-status-icon', '📄');
        setText('net-status-title', title);
        setText('net-status-msg', text);
        var confirm = byId('net-status-confirm');
        if (confirm) confirm.classList.add('hidden');
        setText('net-status-dismiss', 'Понятно');
        openModal('net-status-modal');
      } catch (e) {
        showToast(title, 'info');
      }
    },

    _setupPayoutHistory: function () {
      var body = byId('poh-rows');
      if (!body) return Promise.resolve();
      // Only one draw of the list counts: the newest request's.
      var asked = AccountData.ticket('payout history');
      return Promise.resolve()
        .then(function () { return API.payoutHistory(); })
        .catch(function (failure) {
          console.warn('[payout] history:', brief(failure));
          return [];
        })
        .then(function (list) {
          if (!asked.live()) return;
          app()._renderPayoutHistory(Array.isArray(list) ? list : []);
        });
    },

    _renderPayoutHistory: function (list) {
      var body = byId('poh-rows');
      if (!body) return;
      clear(body);
      if (!list.length) {
        body.appendChild(clone('tmpl-poh-empty'));
        return;
      }
      list.forEach(function (p) {
        p = p || {};
        var row = clone('tmpl-poh-row');
        fill(row, 'amount', app().money(p.amount) + ' ₽');
        var method = p.method === 'card' ? 'Карта' : 'СБП';
        if (p.destination) method += ' · ' + String(p.destination);
        fill(row, 'method', method);
        fill(row, 'date', shortDate(p.requested_at) || '—');
        var button = row.querySelector('[data-slot="cancel"]');
        var status = row.querySelector('[data-slot="status"]');
        var id = Number(p.id);
        if (p.cancelable && button) {
          status.parentNode.removeChild(status);
          button.setAttribute('data-payout-id', String(id));
          button.disabled = Object.prototype.hasOwnProperty.call(canceling, id);
          button.addEventListener('click', function () { app().payoutCancel(id); });
        } else {
          if (button) button.parentNode.removeChild(button);
          paintStatus(status, look(PAYOUT_STATUS, p.status));
        }
        body.appendChild(row);
        if (p.status === 'rejected' && p.reason) {
          var reason = clone('tmpl-poh-reason');
          fill(reason, 'reason', String(p.reason));
          body.appendChild(reason);
        }
      });
    },

    payoutCancel: function (id) {
      var key = Number(id);
      if (Object.prototype.hasOwnProperty.call(canceling, key)) return Promise.resolve();
      canceling[key] = true;
      function buttons(disabled) {
        var list = document.querySelectorAll('#poh-rows [data-payout-id="' + key + '"]');
        for (var i = 0; i < list.length; i++) list[i].disabled = disabled;
      }
      buttons(true);
      var asked = AccountData.ticket();
      return Promise.resolve()
        .then(function () { return API.payoutCancel(key); })
        .then(function () {
          delete canceling[key];
          if (!asked.live()) return undefined;
          app()._summary = null;
          showToast('Заявка отменена', 'success');
          return app()._setupPayoutHistory();
        }, function (failure) {
          delete canceling[key];
          if (!asked.live()) return;
          buttons(false);
          app().payoutError(failure);
        });
    },

    _setupDocsScreen: function () {
      var list = byId('docs-list');
      if (!list) return Promise.resolve();
      var asked = AccountData.ticket('documents');
      return Promise.resolve()
        .then(function () { return API.documents(); })
        .catch(function (failure) {
          console.warn('[docs] list:', brief(failure));
          return [];
        })
        .then(function (docs) {
          if (!asked.live()) return;
          app()._renderDocs(Array.isArray(docs) ? docs : []);
        });
    },

    _renderDocs: function (docs) {
      var list = byId('docs-list');
      if (!list) return;
      clear(list);
      if (!docs.length) {
        list.appendChild(clone('tmpl-docs-empty'));
        return;
      }
      docs.forEach(function (d) {
        d = d || {};
        var card = clone('tmpl-doc-card');
        fill(card, 'name', d.file_name ? String(d.file_name) : 'документ');
        paintStatus(card.querySelector('[data-slot="status"]'), look(DOC_STATUS, d.status));
        var meta = shortDate(d.uploaded_at) + (d.reason ? ' · ' + String(d.reason) : '');
        var metaEl = fill(card, 'meta', meta);
        if (metaEl && !meta) metaEl.parentNode.removeChild(metaEl);
        list.appendChild(card);
      });
    },

    docsUpload: function (input) {
      var file = input && input.files && input.files[0];
      if (!file) return Promise.resolve();
      if (uploading) {
        input.value = '';
        return Promise.resolve();
      }
      uploading = true;
      var button = byId('doc-upload-btn');
      setBusy(button, true, 'Загрузка…', UPLOAD_LABEL);
      input.disabled = true;
      var controller = typeof AbortController === 'function' ? new AbortController() : null;
      var timer = null;
      var limit = new Promise(function (resolve, reject) {
        timer = setTimeout(function () {
          if (controller) controller.abort();
          reject(UPLOAD_TIMED_OUT);
        }, app().UPLOAD_LIMIT_MS);
      });
      var asked = AccountData.ticket();
      var upload = Promise.resolve().then(function () {
        return API.uploadDocument(file, 'agreement', '', { signal: controller ? controller.signal : undefined });
      });
      return Promise.race([upload, limit])
        .then(function () {
          if (!asked.live()) return;
          showToast('Документ отправлен на проверку', 'success');
          app()._summary = null;
          app()._setupDocsScreen();
        }, function (failure) {
          if (!asked.live()) return;
          var code = failure && failure.error;
          var text = failure === UPLOAD_TIMED_OUT ? 'Загрузка не завершилась за 2 минуты'
            : code && Object.prototype.hasOwnProperty.call(UPLOAD_ERRORS, code) ? UPLOAD_ERRORS[code]
              : 'Не удалось загрузить файл';
          showToast(text, 'error');
        })
        .then(function () {
          clearTimeout(timer);
          uploading = false;
          input.disabled = false;
          input.value = '';
          setBusy(button, false, 'Загрузка…', UPLOAD_LABEL);
        });
    },

    openLegal: function (doc) {
      var name = doc === null || doc === undefined ? '' : String(doc);
      var url = Object.prototype.hasOwnProperty.call(LEGAL_PAGES, name) ? LEGAL_PAGES[name] : LEGAL_BASE + name;
      try {
        if (typeof openExternal !== 'function') throw new Error('no opener');
        openExternal(url);
      } catch (e) {
        try {
          window.open(url, '_blank', 'noopener,noreferrer');
        } catch (ignored) { /* nothing else can open it */ }
      }
    }
  };
  return module;
})();
window.PayoutModule = PayoutModule;
