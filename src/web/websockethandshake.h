#pragma once

#include <QByteArray>
#include <QString>

// The server's side of the WebSocket opening handshake.
namespace WebSocketHandshake {

// Sec-WebSocket-Accept for a client's Sec-WebSocket-Key (used as given: trim it first):
// Base64 of the SHA-1 of the key's Latin-1 bytes followed by the protocol's fixed GUID.
QByteArray acceptKey(const QString &clientKey);

} // namespace WebSocketHandshake
