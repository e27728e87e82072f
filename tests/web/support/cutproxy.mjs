// A TCP relay in front of the real server that can cut a raw upload at an exact byte
// of its body, as a phone walking out of Wi-Fi range does. Every connection is passed
// on byte for byte; the head and body length of each POST "/api/upload" are recorded.
import net from 'node:net';

const UPLOAD_HEAD = /^POST \/api\/upload\?/;

export async function startCutProxy(targetPort) {
  const uploads = []; // { head, bodyBytes }
  const sockets = new Set();
  let planned = null; // { afterBytes, held } for the next upload

  const server = net.createServer((client) => {
    const upstream = net.connect(targetPort, '127.0.0.1');
    sockets.add(client);
    sockets.add(upstream);
    let head = Buffer.alloc(0);
    let record = null;
    let cut = null;
    let holding = false;

    const forward = (chunk) => {
      if (!record) {
        upstream.write(chunk);
        return;
      }
      if (cut) {
        const room = cut.afterBytes - record.bodyBytes;
        if (chunk.length >= room) {
          upstream.write(chunk.subarray(0, room));
          record.bodyBytes += room;
          holding = true;
          client.pause();
          // The server gets exactly afterBytes of the body, then the end of the stream.
          cut.held(() => new Promise((resolve) => {
            upstream.end(resolve);
            client.destroy();
          }));
          return;
        }
      }
      record.bodyBytes += chunk.length;
      upstream.write(chunk);
    };

    client.on('data', (chunk) => {
      if (holding) return;
      if (head) {
        head = Buffer.concat([head, chunk]);
        const end = head.indexOf('\r\n\r\n');
        if (end < 0) return;
        const headText = head.subarray(0, end).toString('latin1');
        const rest = head.subarray(end + 4);
        upstream.write(head.subarray(0, end + 4));
        head = null;
        if (UPLOAD_HEAD.test(headText)) {
          record = { head: headText, bodyBytes: 0 };
          uploads.push(record);
          cut = planned;
          planned = null;
        }
        if (rest.length) forward(rest);
        return;
      }
      forward(chunk);
    });
    upstream.on('data', (chunk) => client.write(chunk));
    client.on('end', () => upstream.end());
    upstream.on('end', () => client.end());
    const drop = () => { client.destroy(); upstream.destroy(); };
    client.on('error', drop);
    upstream.on('error', drop);
    // A held upload stays open towards the server when the phone gives up: the server
    // must learn of the end from the page (cancel) or from cut().
    client.on('close', () => { sockets.delete(client); if (!holding) upstream.end(); });
    upstream.on('close', () => { sockets.delete(upstream); client.end(); });
  });

  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    origin: `http://127.0.0.1:${server.address().port}`,
    uploads,
    // The next upload is held after afterBytes of its body; resolves with cut(), which
    // ends the stream towards the server and drops the phone's connection.
    holdNextUpload(afterBytes) {
      return new Promise((resolve) => { planned = { afterBytes, held: resolve }; });
    },
    async close() {
      for (const s of sockets) s.destroy();
      await new Promise((resolve) => server.close(resolve));
    }
  };
}
