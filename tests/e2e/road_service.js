'use strict';
// The stand-in service for the road test, reached at the origins the build
// was configured with:
// - an origin http://127.0.0.1:N (a build configured as scripts/run does):
//   the stand-in listens there in plain HTTP;
// - any other origin (the placeholder hosts of a default build): the
//   stand-in listens over TLS with a certificate made here for those hosts,
//   behind an HTTP CONNECT proxy on 127.0.0.1 that the window is pointed at;
//   the proxy tunnels only those hosts, so nothing leaves the machine.
//
//   TENVAR_STAND_IN_SS_PASSWORD=... node road_service.js <work folder> <ss host:port> <origin>...
//
// The state file is <work folder>/stand-in/state.json. Prints one JSON line
// {"state", "proxy" (0 for plain HTTP), "cert", "hosts"}, then answers each
// line of standard input with one JSON line:
//   requests   "METHOD /path STATUS" of every request so far, in order
// Ends when standard input closes.
//
//   node road_service.js --front <work folder> <port> <origin>...
//
// Only the TLS front and its CONNECT proxy for the origins' hosts, passing
// every request on to a stand-in that another program runs in plain HTTP on
// 127.0.0.1:<port>. Prints {"proxy", "cert", "hosts"}; ends when standard
// input closes.
const http = require('node:http');
const https = require('node:https');
const path = require('node:path');
const readline = require('node:readline');
const { openStore } = require('../fixtures/stand-in/store.js');
const { createStandIn } = require('../fixtures/stand-in/service.js');
const { selfSigned, connectProxy, listen } = require('./service_front.js');

// Every request as it came, to the plain stand-in on 127.0.0.1:`port`.
const passOn = (port) => (req, res) => {
  const upstream = http.request({ host: '127.0.0.1', port, method: req.method, path: req.url,
    headers: req.headers }, (answer) => {
    res.writeHead(answer.statusCode, answer.headers);
    answer.pipe(res);
  });
  upstream.on('error', () => res.destroy());
  req.pipe(upstream);
};

async function serveTls(dir, origins, handle, sockets, servers) {
  const urls = origins.map((o) => new URL(o));
  const hosts = [...new Set(urls.map((u) => u.hostname))];
  const targets = [...new Set(urls.map((u) => `${u.hostname}:${u.port || (u.protocol === 'https:' ? 443 : 80)}`))];
  const tls = selfSigned(dir, hosts, 'stand-in-');
  const server = https.createServer({ key: tls.key, cert: tls.cert }, handle);
  servers.push(server);
  const port = await listen(server, 0);
  const proxy = connectProxy(targets, port, sockets);
  servers.push(proxy);
  return { proxy: await listen(proxy, 0), cert: tls.certPath, hosts: hosts.join(',') };
}

function closeOnEndOfInput(sockets, servers, answer) {
  const lines = readline.createInterface({ input: process.stdin });
  lines.on('line', (line) => process.stdout.write(JSON.stringify(answer(line.trim())) + '\n'));
  lines.on('close', () => {
    for (const s of sockets) s.destroy();
    for (const s of servers) {
      if (s.closeAllConnections) s.closeAllConnections();
      s.close();
    }
    process.exit(0);
  });
}

async function front([dir, port, ...origins]) {
  if (!dir || !/^\d+$/.test(port || '') || origins.length === 0) {
    console.error('usage: road_service.js --front <dir> <port> <origin>...');
    process.exit(2);
  }
  const sockets = new Set();
  const servers = [];
  const out = await serveTls(dir, origins, passOn(Number(port)), sockets, servers);
  process.stdout.write(JSON.stringify(out) + '\n');
  closeOnEndOfInput(sockets, servers, (line) => ({ error: 'unknown command: ' + line }));
}

async function main() {
  if (process.argv[2] === '--front') return front(process.argv.slice(3));
  const [dir, ss, ...origins] = process.argv.slice(2);
  const endpoint = /^(.+):(\d+)$/.exec(ss || '');
  const password = process.env.TENVAR_STAND_IN_SS_PASSWORD || '';
  if (!dir || !endpoint || origins.length === 0 || !password) {
    console.error('usage: TENVAR_STAND_IN_SS_PASSWORD=... road_service.js <dir> <ss host:port> <origin>...');
    process.exit(2);
  }
  const store = openStore(path.join(dir, 'stand-in', 'state.json'));
  const seen = [];
  const standIn = createStandIn({
    store,
    vpnServer: { host: endpoint[1], port: Number(endpoint[2]), password, method: 'chacha20-ietf-poly1305' },
    allowOrigins: ['tenvar://localhost']
  });
  const handle = (req, res) => {
    res.on('finish', () => seen.push(`${req.method} ${new URL(req.url, 'http://x').pathname} ${res.statusCode}`));
    standIn.handle(req, res);
  };

  const urls = origins.map((o) => new URL(o));
  const local = urls.every((u) => u.protocol === 'http:' && u.hostname === '127.0.0.1' && u.port !== '' &&
    u.port === urls[0].port);
  const sockets = new Set();
  const servers = [];
  let out;
  if (local) {
    const server = http.createServer(handle);
    servers.push(server);
    await listen(server, Number(urls[0].port));
    out = { state: store.file, proxy: 0, cert: '', hosts: '' };
  } else {
    out = { state: store.file, ...(await serveTls(dir, origins, handle, sockets, servers)) };
  }
  process.stdout.write(JSON.stringify(out) + '\n');

  closeOnEndOfInput(sockets, servers,
    (line) => (line === 'requests' ? seen : { error: 'unknown command: ' + line }));
}

main().catch((error) => {
  console.error(error && error.stack ? error.stack : String(error));
  process.exit(1);
});
