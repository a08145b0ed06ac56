'use strict';
// Where the page under test comes from: the sources in src/ (in the order
// index.html loads them) for module tests, and the very bytes compiled into
// the executable's asset table for browser tests.
const fs = require('node:fs');
const path = require('node:path');
const zlib = require('node:zlib');

const ROOT = path.resolve(__dirname, '../../..');
const SRC = path.join(ROOT, 'src');

function buildDir() {
  const dir = process.env.TENVAR_BUILD_DIR || path.join(ROOT, 'build');
  const prelude = path.join(dir, 'generated/page/build-settings.js');
  if (!fs.existsSync(prelude)) {
    throw new Error(`no build in ${dir}: build first (scripts/test) or set TENVAR_BUILD_DIR`);
  }
  return dir;
}

// The generated settings script first, then every <script src> of index.html.
function pageScripts() {
  const html = fs.readFileSync(path.join(SRC, 'index.html'), 'utf8');
  const scripts = [{ name: 'build-settings.js', text: fs.readFileSync(
    path.join(buildDir(), 'generated/page/build-settings.js'), 'utf8') }];
  for (const m of html.matchAll(/<script\s+src="([^"]+)"/g)) {
    scripts.push({ name: path.basename(m[1]), text: fs.readFileSync(path.join(SRC, m[1]), 'utf8') });
  }
  return scripts;
}

// The body markup of index.html with its partials in place and its scripts
// left out (module tests run those themselves), as the bundler lays it out.
function pageMarkup() {
  const expand = (file, depth) => {
    if (depth > 8) throw new Error(`includes nest too deeply at ${file}`);
    const text = fs.readFileSync(file, 'utf8');
    return text.replace(/<!--#include file="([^"]+)" -->/g,
      (_, ref) => expand(path.join(path.dirname(file), ref), depth + 1));
  };
  const html = expand(path.join(SRC, 'index.html'), 0);
  const body = /<body>([\s\S]*)<\/body>/.exec(html)[1];
  return body.replace(/<script\b[^>]*>[\s\S]*?<\/script>/g, '');
}

// The build settings the page starts with, read from the generated script.
function buildSettings() {
  const text = fs.readFileSync(path.join(buildDir(), 'generated/page/build-settings.js'), 'utf8');
  return require('node:vm').runInNewContext(text + '\n;BuildSettings');
}

// Decodes "/index.html" from the generated asset table, as the shell serves it.
function bundledPage() {
  const table = fs.readFileSync(path.join(buildDir(), 'generated/config/asset_table.cpp'), 'utf8');
  const m = /\/\/ \/index\.html\nconstexpr std::uint8_t k_asset_\d+\[\] = \{([^}]*)\}/.exec(table);
  if (!m) throw new Error('the asset table has no /index.html entry');
  const bytes = Buffer.from(m[1].split(',').map((s) => s.trim()).filter(Boolean).map((s) => parseInt(s, 16)));
  return zlib.brotliDecompressSync(bytes).toString('utf8');
}

module.exports = { ROOT, SRC, buildDir, buildSettings, pageScripts, pageMarkup, bundledPage };
