/*
 * Lets a test speak the peer protocol by hand over loopback TCP and inspect what arrived. Socket
 * signals feed bytes into a frame reader; each complete frame is stored in a list and then passed
 * to the callback, which may send a reply. The wait methods run the event loop, so sockets and
 * code under test living in the same thread make progress meanwhile. Separate helpers prepare a
 * file's signature and a half-finished transfer for resume tests.
 */
#pragma once

// A test's own end of peer-protocol connections: a raw client or a scripted server
// that records every frame the other side sends and can answer from a callback.

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryFile>
#include <QTest>

#include <functional>
#include <memory>
#include <vector>

#include "peer/resumesidecar.h"
#include "protocol/framereader.h"
#include "protocol/transferprotocol.h"
#include "security/securityutils.h"

namespace PeerWire {

// The quick signature a sender announces for a file of these bytes.
inline QString quickSignatureOf(const QByteArray &data)
{
    QTemporaryFile file;
    // The signature is taken by file name, so the bytes must leave QFile's buffer first; a failed
    // step gives an empty string.
    if (!file.open() || file.write(data) != data.size() || !file.flush())
        return QString();
    return SecurityUtils::quickFileSignature(file.fileName());
}

// The first bytes of data left at finalPath by an earlier transfer of it, with the
// sidecar that lets its sender's next header (announcing quickSignatureOf(data))
// continue them.
inline bool holdPartial(const QString &finalPath, const QByteArray &data, qint64 bytes)
{
    QFile part(ResumeSidecar::partialPath(finalPath));
    // The sidecar is written only after the partial bytes were accepted in full. Asking for more
    // than there is holds everything: bytes 10 with 4 bytes of data expects a write of 4.
    return QDir().mkpath(QFileInfo(finalPath).path()) && part.open(QIODevice::WriteOnly | QIODevice::Truncate)
        && part.write(data.left(bytes)) == qMin<qint64>(bytes, data.size())
        && ResumeSidecar::write(finalPath, {data.size(), quickSignatureOf(data), QString(), 0, QString()});
}

inline QByteArray json(const QJsonObject &object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// A payload that is not a JSON object gives an empty object, not an error.
inline QJsonObject object(const TransferProtocol::Frame &frame)
{
    return QJsonDocument::fromJson(frame.payload).object();
}

// One connection: frames received, whether the other side closed it.
class End
{
public:
    using Handler = std::function<void(End &, const TransferProtocol::Frame &)>;

    End() = default;
    // The signal handlers capture this, so an End must stay at one address.
    End(const End &) = delete;
    End &operator=(const End &) = delete;
    ~End()
    {
        // Destroying a connected socket can emit disconnected, which would call read() on an End
        // being torn down.
        if (socket)
            QObject::disconnect(socket, nullptr, nullptr, nullptr);
        delete owned;
    }

    // A client connecting to 127.0.0.1:port.
    static std::unique_ptr<End> connectTo(quint16 port)
    {
        auto end = std::make_unique<End>();
        end->owned = new QTcpSocket;
        end->attach(end->owned);
        end->owned->connectToHost(QHostAddress::LocalHost, port);
        return end;
    }

    // Does not take ownership: only connectTo() sets owned, while an accepted socket stays a child
    // of its server.
    void attach(QTcpSocket *s)
    {
        socket = s;
        QObject::connect(s, &QTcpSocket::readyRead, s, [this] { read(); });
        QObject::connect(s, &QTcpSocket::disconnected, s, [this] {
            // Takes the last bytes before closed is set, so frames is complete once waitClosed()
            // returns true.
            read();
            closed = true;
        });
    }

    bool waitConnected(int ms = 5000)
    {
        QDeadlineTimer deadline(ms);
        while (socket->state() != QAbstractSocket::ConnectedState && !deadline.hasExpired())
            QTest::qWait(5);
        return socket->state() == QAbstractSocket::ConnectedState;
    }

    void send(TransferProtocol::PacketType type, const QByteArray &payload = QByteArray())
    {
        socket->write(TransferProtocol::makePacket(type, payload));
        socket->flush();
    }
    void send(TransferProtocol::PacketType type, const QJsonObject &payload) { send(type, json(payload)); }

    // Counts all frames since the connection began, not new ones: with 2 already received, 3 waits
    // for one more.
    bool waitFrames(int count, int ms = 10000)
    {
        QDeadlineTimer deadline(ms);
        while (frames.size() < count && !deadline.hasExpired())
            QTest::qWait(5);
        return frames.size() >= count;
    }

    bool waitClosed(int ms = 10000)
    {
        QDeadlineTimer deadline(ms);
        while (!closed && !deadline.hasExpired())
            QTest::qWait(5);
        return closed;
    }

    QList<TransferProtocol::PacketType> types() const
    {
        QList<TransferProtocol::PacketType> out;
        for (const auto &f : frames)
            out.append(f.type);
        return out;
    }

    QList<TransferProtocol::Frame> framesOf(TransferProtocol::PacketType type) const
    {
        QList<TransferProtocol::Frame> out;
        for (const auto &f : frames) {
            if (f.type == type)
                out.append(f);
        }
        return out;
    }

    QTcpSocket *socket = nullptr;
    QList<TransferProtocol::Frame> frames;
    bool closed = false;
    bool broken = false; // not our protocol
    Handler onFrame;

private:
    void read()
    {
        if (socket->isReadable())
            reader.append(socket->readAll());
        TransferProtocol::Frame frame;
        // One read may bring several frames or only part of one, so this drains the reader until
        // it needs more bytes. Any other status sets broken for good.
        for (;;) {
            const auto status = reader.next(&frame);
            if (status != FrameReader::Status::Frame) {
                broken = broken || status != FrameReader::Status::NeedMore;
                return;
            }
            // Stored before the callback runs, so a handler can count the current frame in frames.
            frames.append(frame);
            if (onFrame)
                onFrame(*this, frame);
        }
    }

    FrameReader reader;
    QTcpSocket *owned = nullptr;
};

// Accepts connections on 127.0.0.1; each becomes an End that answers through onFrame.
class ScriptedServer
{
public:
    ScriptedServer()
    {
        server.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&server, &QTcpServer::newConnection, &server, [this] {
            while (QTcpSocket *s = server.nextPendingConnection()) {
                connections.push_back(std::make_unique<End>());
                // Copied on acceptance: setting the server's onFrame later does not change
                // connections already made.
                connections.back()->onFrame = onFrame;
                connections.back()->attach(s);
            }
        });
    }

    quint16 port() const { return server.serverPort(); }
    End *last() const { return connections.empty() ? nullptr : connections.back().get(); }
    bool waitConnection(int ms = 5000)
    {
        QDeadlineTimer deadline(ms);
        while (connections.empty() && !deadline.hasExpired())
            QTest::qWait(5);
        return !connections.empty();
    }

    // Declared before connections, so it is destroyed after them: each End still finds its socket
    // alive when disconnecting from it.
    QTcpServer server;
    std::vector<std::unique_ptr<End>> connections;
    End::Handler onFrame;
};

} // namespace PeerWire
