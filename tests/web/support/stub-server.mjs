// A stand-in for the phone web server with only what a page test needs: the page
// files, fixed answers chosen by each test, a log of every request and the WebSocket
// handshake. It models none of the real server's rules; the server has its own tests.
import http from 'node:http';
import crypto from 'node:crypto';
import fs from 'node:fs';

const WS_GUID = '258EAFA5-E914-47DA-95CA-C5AB0DC85B11';

function wsTextFrame(text) {
  const payload = Buffer.from(text, 'utf8');
  let head;
  if (payload.length < 126) {
    head = Buffer.from([0x81, payload.length]);
  } else if (payload.length < 65536) {
    head = Buffer.alloc(4);
    head[0] = 0x81; head[1] = 126; head.writeUInt16BE(payload.length, 2);
  } else {
    head = Buffer.alloc(10);
    head[0] = 0x81; head[1] = 127; head.writeBigUInt64BE(BigInt(payload.length), 2);
  }
  return Buffer.concat([head, payload]);
}

// pages: { '/': { file, type } | { text, type } }
// routes: { 'GET /api/shares': handler, ... }; a handler gets the logged request
//   ({ method, path, query, headers, body }) once its body is in, and returns
//   { http: status, type, body, headers } or any other value, sent as JSON with 200.
//   A handler marked with `raw: true` is called at once with (entry, req, res) and
//   answers (or drops) the request itself.
export async function startStub({ pages = {}, routes = {} } = {}) {
  const log = [];
  const wsClients = new Set();
  let wsConnections = 0;

  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://stub');
    const entry = {
      method: req.method, path: url.pathname, query: url.searchParams,
      headers: req.headers, body: Buffer.alloc(0)
    };
    log.push(entry);
    const handler = routes[`${req.method} ${url.pathname}`];
    if (handler && handler.raw) {
      handler(entry, req, res);
      return;
    }
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      entry.body = Buffer.concat(chunks);
      const page = req.method === 'GET' ? pages[url.pathname] : undefined;
      if (page) {
        res.writeHead(200, { 'Content-Type': page.type || 'text/html; charset=utf-8' });
        res.end(page.file ? fs.readFileSync(page.file) : page.text);
        return;
      }
      if (!handler) {
        res.writeHead(404, { 'Content-Type': 'text/plain' });
        res.end('Page Not Found');
        return;
      }
      const reply = handler(entry);
      if (reply && reply.http !== undefined) {
        res.writeHead(reply.http, { 'Content-Type': reply.type || 'application/json', ...(reply.headers || {}) });
        res.end(reply.body === undefined ? '' : reply.body);
      } else {
        res.writeHead(200, { 'Content-Type': 'application/json; charset=utf-8' });
        res.end(JSON.stringify(reply));
      }
    });
  });

  server.on('upgrade', (req, socket) => {
    const url = new URL(req.url, 'http://stub');
    log.push({ method: 'GET', path: url.pathname, query: url.searchParams, headers: req.headers, body: Buffer.alloc(0), upgrade: true });
    const key = req.headers['sec-websocket-key'];
    if (url.pathname !== '/ws' || !key) {
      socket.destroy();
      return;
    }
    const accept = crypto.createHash('sha1').update(key + WS_GUID).digest('base64');
    socket.write('HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n' +
                 `Sec-WebSocket-Accept: ${accept}\r\n\r\n`);
    wsConnections++;
    wsClients.add(socket);
    socket.write(wsTextFrame(JSON.stringify({ event: 'connected', device: 'stub' })));
    socket.on('data', (data) => {
      if ((data[0] & 0x0f) === 8) {
        socket.end(Buffer.from([0x88, 0x00]));
      }
    });
    socket.on('close', () => wsClients.delete(socket));
    socket.on('error', () => wsClients.delete(socket));
  });

  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const origin = `http://127.0.0.1:${server.address().port}`;

  return {
    origin,
    log,
    get wsConnections() { return wsConnections; },
    requests(method, path) { return log.filter((e) => e.method === method && e.path === path && !e.upgrade); },
    push(text) { for (const s of wsClients) s.write(wsTextFrame(text)); },
    closeChannels() { for (const s of wsClients) s.end(Buffer.from([0x88, 0x00])); },
    async close() {
      for (const s of wsClients) s.destroy();
      server.closeAllConnections();
      await new Promise((resolve) => server.close(resolve));
    }
  };
}
