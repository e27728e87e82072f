#pragma once

// Helpers of the web server tests: a real HTTP client (curl) and a raw TCP client,
// both run while this thread's event loop keeps serving the server under test.

#include <QByteArray>
#include <QEventLoop>
#include <QList>
#include <QPair>
#include <QProcess>
#include <QStringList>
#include <QTcpSocket>
#include <QTimer>

#include <openssl/sha.h>

namespace WebTest {

// A guard against a hung client, never a measure of speed.
constexpr int ClientTimeoutMs = 30000;

struct CurlResult
{
    int exitCode = -1;
    QByteArray output; // with -i: the reply head and body exactly as received
    QByteArray error;
};

// Waits, serving events, until done() or the guard runs out.
template<typename Done>
void serveUntil(Done done, int timeoutMs = ClientTimeoutMs)
{
    QEventLoop loop;
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, &loop, &QEventLoop::quit);
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (done())
            loop.quit();
    });
    guard.start(timeoutMs);
    poll.start(5);
    if (!done())
        loop.exec();
}

inline CurlResult curl(const QStringList &args)
{
    QProcess process;
    process.start(QStringLiteral("curl"), QStringList{"-s", "-S", "-H", "Expect:"} + args);
    serveUntil([&] { return process.state() == QProcess::NotRunning; });
    if (process.state() != QProcess::NotRunning) {
        process.kill();
        process.waitForFinished();
    }
    return CurlResult{process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
                      process.readAllStandardOutput(), process.readAllStandardError()};
}

// A client that sends what it is given and collects the reply until the server closes.
class RawClient
{
public:
    // from: the local address to connect from (127.0.0.2 is a second phone).
    explicit RawClient(quint16 port, const QString &from = QString())
    {
        if (!from.isEmpty())
            m_socket.bind(QHostAddress(from));
        m_socket.connectToHost(QStringLiteral("127.0.0.1"), port);
        serveUntil([this] { return m_socket.state() == QAbstractSocket::ConnectedState; });
        QObject::connect(&m_socket, &QTcpSocket::readyRead, [this] { m_reply += m_socket.readAll(); });
    }

    bool isConnected() const { return m_socket.state() == QAbstractSocket::ConnectedState; }

    void send(const QByteArray &bytes)
    {
        m_socket.write(bytes);
        serveUntil([this] { return m_socket.bytesToWrite() == 0; });
    }

    // The whole reply, once the server has closed the connection.
    QByteArray waitForClose()
    {
        serveUntil([this] { return m_socket.state() == QAbstractSocket::UnconnectedState; });
        m_reply += m_socket.readAll();
        return m_reply;
    }

    void abort() { m_socket.abort(); }

private:
    QTcpSocket m_socket;
    QByteArray m_reply;
};

inline QByteArray patterned(qint64 size, int seed = 0)
{
    QByteArray data(size, Qt::Uninitialized);
    quint32 x = 2463534242u + quint32(seed);
    for (qint64 i = 0; i < size; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        data[i] = char(x);
    }
    return data;
}

// Lower-case hex SHA-256 of the first 16384 bytes, as the phone page computes it.
inline QString headSig(const QByteArray &data)
{
    unsigned char out[SHA256_DIGEST_LENGTH];
    const QByteArray head = data.left(16384);
    SHA256(reinterpret_cast<const unsigned char *>(head.constData()), size_t(head.size()), out);
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char *>(out), sizeof out).toHex());
}

// The body of a reply read with curl -i or a raw client.
inline QByteArray bodyOf(const QByteArray &reply)
{
    const qsizetype at = reply.indexOf("\r\n\r\n");
    return at < 0 ? QByteArray() : reply.mid(at + 4);
}

inline QByteArray statusLineOf(const QByteArray &reply)
{
    return reply.left(reply.indexOf("\r\n"));
}

} // namespace WebTest
