/*
 * Sets socket options in two steps, one before connecting and one after.
 */
#include "peer/peersocket.h"

#include <QAbstractSocket>
#include <QNetworkProxy>

namespace PeerSocket {

void prepare(QAbstractSocket *socket)
{
    socket->setProxy(QNetworkProxy::NoProxy);
}

void tune(QAbstractSocket *socket)
{
    socket->setSocketOption(QAbstractSocket::SendBufferSizeSocketOption, BufferBytes);
    socket->setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, BufferBytes);
    // Turns off Nagle's algorithm, so small frames don't wait for acknowledgements.
    socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
}

} // namespace PeerSocket
