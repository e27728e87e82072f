#pragma once

#include <QHash>
#include <QObject>
#include <QString>

#include "protocol/deviceinfo.h"
#include "protocol/framereader.h"
#include "protocol/transferprotocol.h"

class QTcpServer;
class QTcpSocket;

// The TCP server of the peer protocol: one port serves every exchange a peer can
// start. Each connection has its own frame reader; complete frames go through one
// dispatch on the packet type, and every broken connection through one funnel.
//
// Handled so far: Ping, answered with this computer's record and a close. Frames of
// other types are ignored.
class TransferReceiver : public QObject
{
    Q_OBJECT
public:
    static constexpr quint16 DEFAULT_PORT = 45455;
    static constexpr int PORT_ATTEMPTS = 50; // 45455 to 45504

    explicit TransferReceiver(QObject *parent = nullptr);
    ~TransferReceiver() override; // stops the server

    // Listens on the first free port of port .. port + 49 on every IPv4 address and
    // emits serverStarted; false (and no signal) when all of them are taken.
    bool startServer(quint16 port = DEFAULT_PORT);
    // Closes every connection and stops listening.
    void stopServer();
    quint16 serverPort() const { return m_port; }

    // The record sent in answer to pings.
    void setLocalDevice(const DeviceInfo &device) { m_localDevice = device; }
    DeviceInfo localDevice() const { return m_localDevice; }

Q_SIGNALS:
    void serverStarted(ushort port);
    // A computer pinged us; ip is the address it came from when it announced none
    // usable.
    void pingDeviceDiscovered(DeviceInfo device);

private Q_SLOTS:
    void onNewConnection();
    void onSocketReadyRead(QTcpSocket *socket);
    void onSocketDisconnected(QTcpSocket *socket);

private:
    struct Connection
    {
        FrameReader reader;
        bool closing = false; // answered and closing: later frames are not taken
    };

    void parseFrames(QTcpSocket *socket);
    void processPacket(QTcpSocket *socket, TransferProtocol::PacketType type, const QByteArray &payload,
                       bool decrypted);
    void handlePing(QTcpSocket *socket, const QByteArray &payload);
    // Answer written: close once it has left, take no further frame.
    void finishConnection(QTcpSocket *socket);
    // The stream cannot be trusted any more.
    void failConnection(QTcpSocket *socket, const char *reason);
    // Forget the connection and delete the socket.
    void releaseConnection(QTcpSocket *socket);

    static QString peerAddress(const QTcpSocket *socket);

    QTcpServer *m_server = nullptr;
    QHash<QTcpSocket *, Connection> m_connections; // a socket is ours exactly while listed
    quint16 m_port = 0;
    DeviceInfo m_localDevice;
};
