// Stands in for the Pexels and Agnes APIs and, as a forward proxy, for the
// media hosts, so the wine smoke test can watch the Windows build's outgoing
// requests. Loopback only.
//
//   node fake-upstream.mjs DIR
//
// Files it writes in DIR:
//   port          plain HTTP: the APIs, and the proxy (absolute targets and
//                 CONNECT) for the media hosts
//   tls-port      HTTPS for "localhost", certificate from the test CA
//   untrusted-port  HTTPS with a self-signed certificate
//   closed-port   a port nothing listens on
//   ca.sha1, ca.blob  the test CA as a wine registry certificate entry
//   clip.mp4, pic.png, huge.json  bodies it serves, to compare with
//   requests.log  one line per request: METHOD URL auth=<Authorization|->
// It exits when its parent does.
import { createServer } from 'node:http';
import { createServer as createTlsServer } from 'node:https';
import { createServer as createNetServer, connect } from 'node:net';
import { createHash, X509Certificate } from 'node:crypto';
import { execFileSync } from 'node:child_process';
import { appendFileSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

const dir = process.argv[2];
if (!dir) throw new Error('usage: fake-upstream.mjs DIR');
const log = (line) => appendFileSync(join(dir, 'requests.log'), line + '\n');

// The clip the media hosts serve: 1000 bytes in which a wrong range shows.
const CLIP = Buffer.from(Array.from({ length: 1000 }, (_, i) => (i * 7 + (i >> 8)) & 0xff));
// Longer than the 8 MiB the stock route passes on.
const HUGE = Buffer.alloc(9 * 1024 * 1024, 'abcdefghijklmnopqrstuvwxyz0123456789');
const PNG = Buffer.from('89504e470d0a1a0a0000000d4948445200000001000000010806000000', 'hex');
writeFileSync(join(dir, 'clip.mp4'), CLIP);
writeFileSync(join(dir, 'pic.png'), PNG);
writeFileSync(join(dir, 'huge.json'), HUGE);

const seenHeaders = ['authorization', 'accept', 'content-type', 'user-agent', 'range', 'x-agnes-key', 'x-pexels-key', 'origin'];

// What arrived, as JSON with a fixed key order so that the caller can
// compare the relayed answer byte for byte.
function echo(req, body) {
  const seen = { method: req.method, target: req.url };
  for (const h of seenHeaders) seen[h] = req.headersDistinct[h] ?? [];
  seen.bodyLength = body.length;
  seen.bodySha256 = createHash('sha256').update(body).digest('hex');
  return JSON.stringify(seen);
}

function send(res, status, type, body, extra = {}) {
  res.writeHead(status, { 'Content-Type': type, 'Content-Length': Buffer.byteLength(body), ...extra });
  res.end(body);
}

function clip(req, res) {
  const m = /^bytes=(\d+)-(\d+)$/.exec(req.headers.range ?? '');
  if (!m) return send(res, 200, 'video/mp4', CLIP, { 'Accept-Ranges': 'bytes' });
  const [a, b] = [Number(m[1]), Math.min(Number(m[2]), CLIP.length - 1)];
  send(res, 206, 'video/mp4', CLIP.subarray(a, b + 1), {
    'Accept-Ranges': 'bytes',
    'Content-Range': `bytes ${a}-${b}/${CLIP.length}`,
  });
}

// The media hosts, the https "localhost" and the two APIs.
function route(req, res, url, body) {
  const at = `${url.hostname} ${url.pathname}`;
  switch (at) {
    case 'videos.pexels.com /clip.mp4':
      return clip(req, res);
    // A chain over two hosts, the last hop relative.
    case 'videos.pexels.com /hop/1':
      return send(res, 301, 'text/html', 'moved', { Location: 'http://player.vimeo.com/hop/2' });
    case 'player.vimeo.com /hop/2':
      return send(res, 307, 'text/html', 'moved', { Location: '/final.mp4' });
    case 'player.vimeo.com /final.mp4':
      return send(res, 200, 'video/mp4', echo(req, body));
    case 'images.pexels.com /away':
      return send(res, 302, 'text/html', 'moved', { Location: 'http://evil.example.test/x.mp4' });
    case 'localhost /pic.png':
      return send(res, 200, 'image/png', PNG);
    case 'localhost /page.html':
      return send(res, 200, 'text/html', '<p>not a picture</p>');
    case 'localhost /to-http':
      return send(res, 302, 'text/html', 'moved', { Location: `http://localhost:${plainPort}/pic.png` });
  }
  if (url.hostname !== '127.0.0.1') return send(res, 404, 'text/plain', 'no such file');

  const auth = req.headers.authorization ?? '';
  if (url.pathname === '/videos/search') {
    if (auth === 'bad-key') return send(res, 403, 'application/json', '{"status":403,"code":"Forbidden"}');
    if (url.searchParams.get('query') === 'huge') return send(res, 200, 'application/json', HUGE);
    return send(res, 200, 'application/json', echo(req, body));
  }
  if (url.pathname === '/v1/echo') {
    // The body back in pieces of a chunked answer.
    res.writeHead(200, { 'Content-Type': 'application/octet-stream' });
    for (let i = 0; i < body.length; i += 100_000) res.write(body.subarray(i, i + 100_000));
    return res.end();
  }
  if (url.pathname === '/agnesapi' && url.searchParams.get('video_id') === 'missing')
    return send(res, 404, 'application/json', '{"error":{"message":"No such video."}}');
  if (url.pathname.startsWith('/v1/') || url.pathname === '/agnesapi')
    return send(res, 200, 'application/json; charset=utf-8', echo(req, body));
  send(res, 404, 'text/plain', 'no such path');
}

function handler(scheme) {
  return (req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      // A proxied plain request names its whole address.
      const url = /^https?:\/\//.test(req.url) ? new URL(req.url) : new URL(req.url, `${scheme}://${req.headers.host}`);
      log(`${req.method} ${url.href} auth=${req.headers.authorization ?? '-'}`);
      route(req, res, url, Buffer.concat(chunks));
    });
  };
}

const listen = (server) => new Promise((done) => server.listen(0, '127.0.0.1', () => done(server.address().port)));

// A CA, a certificate from it for "localhost" and the media host, and a
// self-signed one that nobody trusts.
const openssl = (...args) => execFileSync('openssl', args, { cwd: dir, stdio: 'ignore' });
const ec = ['-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes'];
openssl('req', '-x509', ...ec, '-keyout', 'ca.key', '-out', 'ca.pem', '-days', '2', '-subj', '/CN=Kavelin Wine Test CA',
  '-addext', 'basicConstraints=critical,CA:TRUE', '-addext', 'keyUsage=critical,keyCertSign,cRLSign');
openssl('req', ...ec, '-keyout', 'server.key', '-out', 'server.csr', '-subj', '/CN=localhost');
writeFileSync(join(dir, 'ext.cnf'), 'subjectAltName=DNS:localhost,DNS:videos.pexels.com\nextendedKeyUsage=serverAuth\n');
openssl('x509', '-req', '-in', 'server.csr', '-CA', 'ca.pem', '-CAkey', 'ca.key', '-CAcreateserial', '-out', 'server.pem',
  '-days', '2', '-extfile', 'ext.cnf');
openssl('req', '-x509', ...ec, '-keyout', 'self.key', '-out', 'self.pem', '-days', '2', '-subj', '/CN=localhost',
  '-addext', 'subjectAltName=DNS:localhost');
const read = (name) => readFileSync(join(dir, name));

const plainServer = createServer(handler('http'));
// CONNECT for https media hosts: the tunnel ends at the trusted TLS server.
plainServer.on('connect', (req, socket, head) => {
  log(`CONNECT ${req.url} auth=${req.headers.authorization ?? '-'}`);
  const upstream = connect(tlsPort, '127.0.0.1', () => {
    socket.write('HTTP/1.1 200 Connection Established\r\n\r\n');
    upstream.write(head);
    upstream.pipe(socket);
    socket.pipe(upstream);
  });
  upstream.on('error', () => socket.destroy());
  socket.on('error', () => upstream.destroy());
});
const plainPort = await listen(plainServer);
const tlsPort = await listen(createTlsServer({ key: read('server.key'), cert: read('server.pem') }, handler('https')));
const untrustedPort = await listen(createTlsServer({ key: read('self.key'), cert: read('self.pem') }, handler('https')));

const probe = createNetServer();
const closedPort = await listen(probe);
await new Promise((done) => probe.close(done));

// Wine reads a trusted root from the registry as a serialized certificate:
// property 32 (the encoded certificate), flag 1, length, the DER bytes;
// the key is named after its SHA-1 hash.
const ca = new X509Certificate(read('ca.pem'));
const le32 = (n) => {
  const b = Buffer.alloc(4);
  b.writeUInt32LE(n);
  return b;
};
writeFileSync(join(dir, 'ca.blob'), Buffer.concat([le32(32), le32(1), le32(ca.raw.length), ca.raw]).toString('hex'));
writeFileSync(join(dir, 'ca.sha1'), ca.fingerprint.replaceAll(':', ''));

writeFileSync(join(dir, 'tls-port'), `${tlsPort}\n`);
writeFileSync(join(dir, 'untrusted-port'), `${untrustedPort}\n`);
writeFileSync(join(dir, 'closed-port'), `${closedPort}\n`);
writeFileSync(join(dir, 'port'), `${plainPort}\n`); // last: the caller waits for it

const parent = process.ppid;
setInterval(() => {
  try {
    process.kill(parent, 0);
  } catch {
    process.exit(0);
  }
}, 1000).unref();
