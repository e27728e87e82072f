#include "transfer/transferreceiver.h"

#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkProxy>
#include <QTcpServer>
#include <QTcpSocket>

#include "transfer/peeraddress.h"
#include "transfer/transferlogging.h"

namespace {
constexpr int kPeerSocketBufferBytes = 4 * 1024 * 1024;
}

TransferReceiver::TransferReceiver(QObject *parent)
    : QObject(parent)
    , m_server(new QTcpServer(this))
{
    m_server->setProxy(QNetworkProxy::NoProxy);
    connect(m_server, &QTcpServer::newConnection, this, &TransferReceiver::onNewConnection);
}

TransferReceiver::~TransferReceiver()
{
    stopServer();
}

bool TransferReceiver::startServer(quint16 port)
{
    for (int i = 0; i < PORT_ATTEMPTS; ++i) {
        const int candidate = int(port) + i;
        if (candidate > 65535)
            break;
        if (m_server->listen(QHostAddress::AnyIPv4, quint16(candidate))) {
            m_port = quint16(candidate);
            Q_EMIT serverStarted(m_port);
            return true;
        }
    }
    qCWarning(lcTransfer) << "[TransferReceiver] No free port from" << port;
    return false;
}

void TransferReceiver::stopServer()
{
    const QList<QTcpSocket *> sockets = m_connections.keys();
    for (QTcpSocket *socket : sockets) {
        socket->disconnect(this);
        socket->abort();
        socket->deleteLater();
    }
    m_connections.clear();
    if (m_server->isListening())
        m_server->close();
}

void TransferReceiver::onNewConnection()
{
    while (QTcpSocket *socket = m_server->nextPendingConnection()) {
        socket->setSocketOption(QAbstractSocket::SendBufferSizeSocketOption, kPeerSocketBufferBytes);
        socket->setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, kPeerSocketBufferBytes);
        socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        m_connections.insert(socket, Connection());
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { onSocketReadyRead(socket); });
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] { onSocketDisconnected(socket); });
        connect(socket, &QTcpSocket::errorOccurred, this, [this, socket] { onSocketDisconnected(socket); });
    }
}

void TransferReceiver::onSocketReadyRead(QTcpSocket *socket)
{
    auto it = m_connections.find(socket);
    if (it == m_connections.end())
        return;
    it->reader.append(socket->readAll());
    parseFrames(socket);
}

void TransferReceiver::parseFrames(QTcpSocket *socket)
{
    TransferProtocol::Frame frame;
    for (;;) {
        // Looked up again each time: a dispatched frame may have ended the connection.
        auto it = m_connections.find(socket);
        if (it == m_connections.end() || it->closing)
            return;
        switch (it->reader.next(&frame)) {
        case FrameReader::Status::NeedMore:
            return;
        case FrameReader::Status::BadMagic:
            failConnection(socket, "bad frame magic");
            return;
        case FrameReader::Status::TooLarge:
            failConnection(socket, "frame too large");
            return;
        case FrameReader::Status::Frame:
            processPacket(socket, frame.type, frame.payload, false);
            break;
        }
    }
}

// decrypted: the frame came out of an EncryptedFrame (none are opened yet).
void TransferReceiver::processPacket(QTcpSocket *socket, TransferProtocol::PacketType type,
                                     const QByteArray &payload, bool decrypted)
{
    Q_UNUSED(decrypted)
    switch (type) {
    case TransferProtocol::Ping:
        handlePing(socket, payload);
        break;
    default:
        break; // a type this receiver does not serve is ignored
    }
}

void TransferReceiver::handlePing(QTcpSocket *socket, const QByteArray &payload)
{
    DeviceInfo device = DeviceInfo::fromJson(QJsonDocument::fromJson(payload).object());
    device.ip = PeerAddress::announcedOr(device.ip, peerAddress(socket));
    // A ping that names no computer is still answered, but reported to nobody.
    if (!device.id.isEmpty())
        Q_EMIT pingDeviceDiscovered(device);
    socket->write(TransferProtocol::makePacket(
        TransferProtocol::PingReply, QJsonDocument(m_localDevice.toJson()).toJson(QJsonDocument::Compact)));
    finishConnection(socket);
}

void TransferReceiver::finishConnection(QTcpSocket *socket)
{
    auto it = m_connections.find(socket);
    if (it != m_connections.end())
        it->closing = true;
    socket->flush();
    socket->disconnectFromHost(); // disconnected follows once the answer has left
}

void TransferReceiver::failConnection(QTcpSocket *socket, const char *reason)
{
    qCDebug(lcTransfer) << "[TransferReceiver] Dropping connection from" << peerAddress(socket) << ":" << reason;
    socket->abort();
    releaseConnection(socket);
}

void TransferReceiver::onSocketDisconnected(QTcpSocket *socket)
{
    if (m_connections.contains(socket))
        releaseConnection(socket);
}

void TransferReceiver::releaseConnection(QTcpSocket *socket)
{
    m_connections.remove(socket);
    socket->disconnect(this);
    socket->deleteLater();
}

QString TransferReceiver::peerAddress(const QTcpSocket *socket)
{
    return PeerAddress::text(socket->peerAddress());
}
