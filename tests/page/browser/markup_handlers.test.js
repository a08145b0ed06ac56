'use strict';
// The markup's handlers on the finished page in Chromium: every function an
// on…= attribute calls, and every App member it names through _tvCall or
// _tvApp (which do nothing, silently, for a name that does not resolve), must
// be there once the page has started; the ids such handlers pass to the
// navigation and sheet helpers must name a screen or a sheet.
const { describe, it, before, after, beforeEach } = require('node:test');
const assert = require('node:assert/strict');
const { startBrowser } = require('../support/browser_page');
const { installFakeBridge } = require('../support/fake_bridge');

let env;

// Strings, names and single punctuation marks; the markup's handlers use
// nothing more (no template literals, no regular expressions, no comments).
function tokens(code) {
  const out = [];
  const re = /\s*(?:'((?:[^'\\]|\\.)*)'|"((?:[^"\\]|\\.)*)"|([A-Za-z_$][\w$]*)|(\S))/y;
  let read = 0;
  for (let m = re.exec(code); m; m = re.exec(code)) {
    read = re.lastIndex;
    if (m[1] !== undefined || m[2] !== undefined) out.push({ type: 'string', value: m[1] !== undefined ? m[1] : m[2] });
    else if (m[3] !== undefined) out.push({ type: 'name', value: m[3] });
    else out.push({ type: 'punct', value: m[4] });
  }
  assert.equal(code.slice(read).trim(), '', `read all of: ${code}`);
  return out;
}

// The arguments of the call whose "(" is at `open`, as token lists.
function callArgs(t, open) {
  const args = [[]];
  let depth = 0;
  for (let i = open; i < t.length; i++) {
    const v = t[i].type === 'punct' ? t[i].value : null;
    if (v === '(' || v === '[' || v === '{') {
      depth++;
      if (depth === 1) continue;
    } else if (v === ')' || v === ']' || v === '}') {
      depth--;
      if (depth === 0) return args[0].length === 0 && args.length === 1 ? [] : args;
    } else if (v === ',' && depth === 1) {
      args.push([]);
      continue;
    }
    args[args.length - 1].push(t[i]);
  }
  throw new Error('unbalanced call');
}

const source = (list) => list.map((tk) => (tk.type === 'string' ? JSON.stringify(tk.value) : tk.value)).join(' ');
const literal = (list) => (list && list.length === 1 && list[0].type === 'string' ? list[0].value : null);

const KEYWORDS = new Set(['if', 'else', 'typeof', 'return', 'function', 'new', 'void', 'var', 'let', 'const']);
const ID_TAKERS = { navigateTo: 'screen', openModal: 'overlay', closeModal: 'overlay', 'document.getElementById': 'element' };

// What one handler needs of the page: functions by global path, members of an
// owner expression, and elements by id. Problems found in the text itself
// (a name that is not a literal) are returned as failed checks.
function checksOf(code) {
  const t = tokens(code);
  const checks = [];
  for (let i = 0; i < t.length; i++) {
    if (t[i].type !== 'name' || KEYWORDS.has(t[i].value)) continue;
    // A member of a call's result (….click()) belongs to the chain before it.
    if (i > 0 && t[i - 1].value === '.') continue;
    const chain = [t[i].value];
    let j = i;
    while (t[j + 1] && t[j + 1].value === '.' && t[j + 2] && t[j + 2].type === 'name') {
      chain.push(t[j + 2].value);
      j += 2;
    }
    i = j;
    if (!t[j + 1] || t[j + 1].value !== '(') continue;
    // The event and the element are the browser's own.
    if (chain[0] === 'event' || chain[0] === 'this') continue;
    const args = callArgs(t, j + 1);
    const path = chain.join('.');
    checks.push({ what: path + '()', global: chain });
    if (path === '_tvCall') {
      const name = literal(args[1]);
      if (name === null) checks.push({ what: `_tvCall(${source(args[0] || [])}, …) without a literal name`, fail: true });
      else checks.push({ what: `${name} of ${source(args[0] || [])}`, owner: source(args[0] || []), member: name });
    } else if (path === '_tvApp') {
      const name = literal(args[0]);
      if (name === null) checks.push({ what: '_tvApp() without a literal name', fail: true });
      else checks.push({ what: `${name} of App`, owner: 'App', member: name });
    } else if (ID_TAKERS[path]) {
      const id = literal(args[0]);
      if (id === null) checks.push({ what: `${path} without a literal id`, fail: true });
      else checks.push({ what: `${ID_TAKERS[path]} #${id}`, id, kind: ID_TAKERS[path] });
    }
  }
  return checks;
}

// Resolves the checks in the page as it stands.
function resolve(page, checks) {
  return page.evaluate((list) => list.map((c) => {
    try {
      if (c.fail) return false;
      if (c.global) {
        let v = window;
        for (const key of c.global) v = v === null || v === undefined ? undefined : v[key];
        return typeof v === 'function';
      }
      if (c.owner !== undefined) {
        const owner = (0, eval)('(' + c.owner + ')');
        return owner !== null && owner !== undefined && typeof owner[c.member] === 'function';
      }
      const el = document.getElementById(c.id);
      if (!el) return false;
      if (c.kind === 'screen') return el.classList.contains('screen');
      if (c.kind === 'overlay') return el.classList.contains('overlay');
      return true;
    } catch (e) {
      return false;
    }
  }), checks);
}

// Every on… attribute of the page, inside templates too.
function handlers(page) {
  return page.evaluate(() => {
    const out = [];
    const walk = (root) => {
      for (const el of root.querySelectorAll('*')) {
        for (const a of Array.from(el.attributes)) {
          if (/^on/i.test(a.name)) out.push({ where: el.id ? '#' + el.id : el.outerHTML.slice(0, 80), attr: a.name, code: a.value });
        }
        if (el.tagName === 'TEMPLATE') walk(el.content);
      }
    };
    walk(document);
    return out;
  });
}

async function openPage() {
  const script = `(${installFakeBridge})(); localStorage.setItem('tv:auth_token', '"tok"');`;
  const { page, context } = await env.open({ init: { script } });
  await page.setViewportSize({ width: 400, height: 700 });
  // Started: the signed-in view is built and the status polling runs.
  await page.waitForFunction(() => typeof App !== 'undefined' && VpnState._statusTimer !== null &&
    document.getElementById('screen-servers').classList.contains('active'));
  return { page, context };
}

describe('the markup\'s handlers on the finished page', () => {
  before(async () => { env = await startBrowser(); });
  after(async () => { if (env) await env.stop(); });
  beforeEach(() => env.mock.reset());

  it('reads the forms the markup uses', () => {
    const cases = [
      ["_tvCall(App, 'openLegal', ['payouts'])", ['_tvCall()', 'openLegal of App']],
      ["_tvCall(_tvApp(), 'openReferScreen')", ['_tvCall()', 'openReferScreen of _tvApp ( )', '_tvApp()',
        '_tvApp() without a literal name']],
      ["_tvApp('markDirty', 'pass')", ['_tvApp()', 'markDirty of App']],
      ["event.preventDefault(); App.submitAuth();", ['App.submitAuth()']],
      ["document.getElementById('doc-file').click()", ['document.getElementById()', 'element #doc-file']],
      ["if (typeof headerAuthBtn === 'function') headerAuthBtn()", ['headerAuthBtn()']],
      ["navigateTo('screen-zrk'); closeSidebar()", ['navigateTo()', 'screen #screen-zrk', 'closeSidebar()']],
      ["_tvCall(App, name)", ['_tvCall()', '_tvCall(App, …) without a literal name']]
    ];
    for (const [code, want] of cases) assert.deepEqual(checksOf(code).map((c) => c.what), want, code);
  });

  it('every handler resolves: its functions, the App members it names and the screens and sheets it opens', async () => {
    const { page, context } = await openPage();
    const found = await handlers(page);
    assert.ok(found.length >= 60, `the markup's handlers were found (${found.length})`);
    const broken = [];
    for (const h of found) {
      const checks = checksOf(h.code);
      if (checks.length === 0) {
        broken.push(`${h.where} ${h.attr}: calls nothing the check can read: ${h.code}`);
        continue;
      }
      const ok = await resolve(page, checks);
      checks.forEach((c, k) => { if (!ok[k]) broken.push(`${h.where} ${h.attr}="${h.code}": ${c.what}`); });
    }
    assert.deepEqual(broken, []);
    await context.close();
  });

  it('"Поделиться с другом" on the main screen opens the referral screen with the account\'s code', async () => {
    const { page, context } = await openPage();
    await page.click('#beta-share-btn');
    await page.waitForFunction(() => document.getElementById('refer-code').textContent === 'PROMO7');
    assert.deepEqual(await page.evaluate(() => [
      Array.from(document.querySelectorAll('.screen.active'), (s) => s.id).join(),
      document.getElementById('refer-authed-state').classList.contains('hidden'),
      document.getElementById('refer-stat-count').textContent]), ['screen-refer', false, '2']);
    assert.equal(env.mock.calls('GET /api/client/promo').length, 1);
    await context.close();
  });
});
