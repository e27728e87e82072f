#include "web/websockethandshake.h"

#include <QCryptographicHash>

QByteArray WebSocketHandshake::acceptKey(const QString &clientKey)
{
    // A short fixed-size input: QCryptographicHash is fine here (file data uses Sha256).
    const QByteArray input = clientKey.toLatin1() + QByteArrayLiteral("258EAFA5-E914-47DA-95CA-C5AB0DC85B11");
    return QCryptographicHash::hash(input, QCryptographicHash::Sha1).toBase64();
}
