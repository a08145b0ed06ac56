'use strict';
// What the road tests' service scripts share: a self-signed certificate for
// the build's service hosts, and the HTTP CONNECT proxy on 127.0.0.1 that the
// window is pointed at. The proxy tunnels only those hosts to the local
// service and refuses everything else, so nothing leaves the machine.
const fs = require('node:fs');
const http = require('node:http');
const net = require('node:net');
const path = require('node:path');
const { execFileSync } = require('node:child_process');

// <prefix>key.pem and <prefix>cert.pem in `dir`, for `hosts`.
function selfSigned(dir, hosts, prefix = '') {
  const key = path.join(dir, prefix + 'key.pem');
  const cert = path.join(dir, prefix + 'cert.pem');
  execFileSync('openssl', ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-keyout', key,
    '-out', cert, '-days', '2', '-subj', '/CN=' + hosts[0],
    '-addext', 'subjectAltName=' + hosts.map((h) => 'DNS:' + h).join(',')], { stdio: 'ignore' });
  return { key: fs.readFileSync(key), cert: fs.readFileSync(cert), certPath: cert };
}

// Tunnels CONNECT requests for `targets` ("host:port") to 127.0.0.1:upstreamPort.
// Every socket it opens goes into `sockets`; what it was asked for, in order,
// into `asked` (a plain request as "METHOD url").
function connectProxy(targets, upstreamPort, sockets, asked = []) {
  const proxy = http.createServer((req, res) => {
    // Plain requests through the proxy (http:// URLs) go nowhere.
    asked.push(req.method + ' ' + req.url);
    res.writeHead(403);
    res.end();
  });
  proxy.on('connect', (req, client, head) => {
    asked.push(req.url);
    sockets.add(client);
    client.on('close', () => sockets.delete(client));
    client.on('error', () => client.destroy());
    if (!targets.includes(req.url)) {
      client.end('HTTP/1.1 403 Forbidden\r\n\r\n');
      return;
    }
    const upstream = net.connect(upstreamPort, '127.0.0.1', () => {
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
  return proxy;
}

// The port `server` listens on at 127.0.0.1 (0: one the system picks).
const listen = (server, port) =>
  new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, '127.0.0.1', () => resolve(server.address().port));
  });

module.exports = { selfSigned, connectProxy, listen };
