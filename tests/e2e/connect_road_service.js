'use strict';
// The service side of the connect road in the real window: the mock service
// over TLS on 127.0.0.1, and an HTTP CONNECT proxy on 127.0.0.1 that the
// window's web view is pointed at (https_proxy). The proxy tunnels the build's
// own service hosts to the mock and refuses everything else, so nothing leaves
// the host.
//
//   node connect_road_service.js <work folder> <key_data> <server_host> <host:port>...
//
// Writes cert.pem and key.pem (self-signed for the hosts) into the work folder,
// queues the key answer, then prints one JSON line: {"mock": port, "proxy": port,
// "cert": path}. Reads commands from standard input, one a line, and answers
// each with one JSON line:
//   calls METHOD /path   the requests that arrived there (method, path, the
//                        X-Auth-Token header, body)
//   tunnels              the CONNECT targets asked for, in order
// Ends when standard input closes.
const fs = require('node:fs');
const http = require('node:http');
const net = require('node:net');
const path = require('node:path');
const readline = require('node:readline');
const { execFileSync } = require('node:child_process');
const { createMockService, KEY } = require('../fixtures/mock-service/server.js');

function selfSigned(dir, hosts) {
  const key = path.join(dir, 'key.pem');
  const cert = path.join(dir, 'cert.pem');
  execFileSync('openssl', ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-keyout', key,
    '-out', cert, '-days', '2', '-subj', '/CN=' + hosts[0],
    '-addext', 'subjectAltName=' + hosts.map((h) => 'DNS:' + h).join(',')], { stdio: 'ignore' });
  return { key: fs.readFileSync(key), cert: fs.readFileSync(cert), certPath: cert };
}

async function main() {
  const [dir, keyData, serverHost, ...targets] = process.argv.slice(2);
  if (!dir || !keyData || !serverHost || targets.length === 0) {
    console.error('usage: connect_road_service.js <dir> <key_data> <server_host> <host:port>...');
    process.exit(2);
  }
  const hosts = targets.map((t) => t.slice(0, t.lastIndexOf(':')));
  const tls = selfSigned(dir, hosts);
  const mock = createMockService({ tls });
  const mockPort = await mock.listen();
  mock.fault('POST /api/client/key', 'status', {
    status: 200,
    sticky: true,
    body: Object.assign({}, KEY, { key_data: keyData, server_host: serverHost, server_hosts: [] })
  });

  const tunnels = [];
  const sockets = new Set();
  const proxy = http.createServer((req, res) => {
    // Plain requests through the proxy (http:// URLs) go nowhere.
    tunnels.push(req.method + ' ' + req.url);
    res.writeHead(403);
    res.end();
  });
  proxy.on('connect', (req, client, head) => {
    tunnels.push(req.url);
    sockets.add(client);
    client.on('close', () => sockets.delete(client));
    client.on('error', () => client.destroy());
    if (!targets.includes(req.url)) {
      client.end('HTTP/1.1 403 Forbidden\r\n\r\n');
      return;
    }
    const upstream = net.connect(mockPort, '127.0.0.1', () => {
      client.write('HTTP/1.1 200 Connection Established\r\n\r\n');
      if (head && head.length) upstream.write(head);
      upstream.pipe(client);
      client.pipe(upstream);
    });
    sockets.add(upstream);
    upstream.on('close', () => { sockets.delete(upstream); client.destroy(); });
    upstream.on('error', () => client.destroy());
    client.on('close', () => upstream.destroy());
  });
  const proxyPort = await new Promise((resolve) =>
    proxy.listen(0, '127.0.0.1', () => resolve(proxy.address().port)));

  process.stdout.write(JSON.stringify({ mock: mockPort, proxy: proxyPort, cert: tls.certPath }) + '\n');

  const lines = readline.createInterface({ input: process.stdin });
  lines.on('line', (line) => {
    const words = line.trim().split(/\s+/);
    let answer;
    if (words[0] === 'calls' && words.length === 3) {
      answer = mock.calls(words[1] + ' ' + words[2]).map((r) => ({
        method: r.method, path: r.path, token: r.headers['x-auth-token'] || null, body: r.body
      }));
    } else if (words[0] === 'tunnels') {
      answer = tunnels;
    } else {
      answer = { error: 'unknown command: ' + line };
    }
    process.stdout.write(JSON.stringify(answer) + '\n');
  });
  lines.on('close', async () => {
    for (const s of sockets) s.destroy();
    proxy.close();
    await mock.close();
    process.exit(0);
  });
}

main().catch((error) => {
  console.error(error && error.stack ? error.stack : String(error));
  process.exit(1);
});
