#pragma once

class QAbstractSocket;

// Options every peer-protocol TCP connection uses: file data moves in 256 KiB
// frames, so both kernel buffers hold several of them, and small control frames
// (headers, resume answers) leave at once.
namespace PeerSocket {

constexpr int BufferBytes = 4 * 1024 * 1024;

// Proxying off. Call before connecting.
void prepare(QAbstractSocket *socket);
// 4 MiB send and receive buffers, low delay. Call once connected (or accepted).
void tune(QAbstractSocket *socket);

} // namespace PeerSocket
