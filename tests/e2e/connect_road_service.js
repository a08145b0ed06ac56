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
const readline = require('node:readline');
const { createMockService, KEY } = require('../fixtures/mock-service/server.js');
const { selfSigned, connectProxy, listen } = require('./service_front.js');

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
  const proxy = connectProxy(targets, mockPort, sockets, tunnels);
  const proxyPort = await listen(proxy, 0);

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
