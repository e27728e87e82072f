#pragma once

// Shared by the ZIP stream tests: a loopback socket pair, a client that stores what
// the session sends, and the outside ZIP readers (Python's zipfile, unzip -t).

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStringList>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <cstring>
#include <functional>

namespace ZipHarness {

// Runs the event loop (without sleeping) until cond holds; false on timeout.
inline bool waitUntil(const std::function<bool()> &cond, int timeoutMs = 30000)
{
    QElapsedTimer elapsed;
    elapsed.start();
    QTimer wake; // WaitForMoreEvents returns at least this often
    wake.start(50);
    while (!cond()) {
        if (elapsed.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    return true;
}

// Two connected sockets over 127.0.0.1 on an ephemeral port.
struct LoopbackPair
{
    QTcpServer server;
    QTcpSocket client;
    QTcpSocket *serverSide = nullptr;

    bool open()
    {
        if (!server.listen(QHostAddress::LocalHost, 0))
            return false;
        client.connectToHost(QHostAddress::LocalHost, server.serverPort());
        if (!waitUntil([this] { return server.hasPendingConnections(); }) ||
            !waitUntil([this] { return client.state() == QAbstractSocket::ConnectedState; }))
            return false;
        serverSide = server.nextPendingConnection();
        return serverSide != nullptr;
    }
};

// The client side of one download: the head, then the body into a file. All-zero
// blocks are skipped with a seek, so a sparse multi-gigabyte archive costs little disk.
class ArchiveSink
{
public:
    ArchiveSink(QTcpSocket *socket, const QString &path)
        : m_socket(socket)
        , m_file(path)
    {
        m_ok = m_file.open(QIODevice::WriteOnly | QIODevice::Truncate);
        QObject::connect(socket, &QTcpSocket::readyRead, &m_context, [this] { drain(); });
        QObject::connect(socket, &QTcpSocket::disconnected, &m_context, [this] {
            drain();
            closed = true;
            m_ok = m_file.resize(bodyBytes) && m_ok;
            m_file.close();
        });
    }

    QByteArray head;     // up to and including the blank line
    qint64 bodyBytes = 0;
    bool closed = false; // the server closed the connection

    bool ok() const { return m_ok; }

    // Bytes of the stream read from the socket before the sink was made, in order.
    void take(QByteArray data)
    {
        if (!m_headDone) {
            m_pendingHead += data;
            const int end = m_pendingHead.indexOf("\r\n\r\n");
            if (end < 0)
                return;
            head = m_pendingHead.left(end + 4);
            data = m_pendingHead.mid(end + 4);
            m_headDone = true;
        }
        store(data);
    }

    // The Content-Length of the head, -1 when missing.
    qint64 contentLength() const
    {
        for (const QByteArray &line : head.split('\n')) {
            if (line.toLower().startsWith("content-length:"))
                return line.mid(15).trimmed().toLongLong();
        }
        return -1;
    }

private:
    void drain()
    {
        while (m_socket->bytesAvailable() > 0)
            take(m_socket->read(1 << 20));
    }

    void store(const QByteArray &data)
    {
        static const char zeros[65536] = {};
        for (qsizetype at = 0; at < data.size(); at += sizeof zeros) {
            const qsizetype n = qMin<qsizetype>(sizeof zeros, data.size() - at);
            if (std::memcmp(data.constData() + at, zeros, size_t(n)) != 0) {
                if (m_file.pos() != bodyBytes)
                    m_ok = m_file.seek(bodyBytes) && m_ok;
                m_ok = m_file.write(data.constData() + at, n) == n && m_ok;
            }
            bodyBytes += n;
        }
    }

    QTcpSocket *m_socket;
    QFile m_file;
    QObject m_context;
    QByteArray m_pendingHead;
    bool m_headDone = false;
    bool m_ok = false;
};

// Python's zipfile on the archive: {"testzip": first bad name or null, "entries":
// [{name, utf8Flag, size, extractVersion, headerOffset, head (base64 of the first 16
// bytes), data (base64, files up to 16 MiB only)}]} or {"error": ...}.
inline QJsonObject inspectWithPython(const QString &archive)
{
    static const char script[] = R"PY(
import base64, json, sys, zipfile
out = {"entries": []}
with zipfile.ZipFile(sys.argv[1]) as z:
    out["testzip"] = z.testzip()
    for i in z.infolist():
        e = {"name": i.filename, "utf8Flag": bool(i.flag_bits & 0x800), "size": i.file_size,
             "extractVersion": i.extract_version, "headerOffset": i.header_offset,
             "dateTime": list(i.date_time)}
        with z.open(i) as f:
            e["head"] = base64.b64encode(f.read(16)).decode()
        if i.file_size <= (16 << 20):
            e["data"] = base64.b64encode(z.read(i)).decode()
        out["entries"].append(e)
print(json.dumps(out))
)PY";
    QProcess p;
    p.start(QStringLiteral("python3"), {QStringLiteral("-c"), QString::fromUtf8(script), archive});
    if (!p.waitForFinished(600000) || p.exitCode() != 0)
        return QJsonObject{{QStringLiteral("error"), QString::fromUtf8(p.readAllStandardError())}};
    return QJsonDocument::fromJson(p.readAllStandardOutput()).object();
}

// unzip -t: exit code 0 and its output when every entry tests fine.
inline bool unzipTests(const QString &archive, QString *output)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(QStringLiteral("unzip"), {QStringLiteral("-t"), archive});
    const bool done = p.waitForFinished(600000);
    *output = QString::fromUtf8(p.readAll());
    return done && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

// The entry names as unzip reads them (zipinfo's one-name-a-line listing).
inline QStringList unzipNames(const QString &archive)
{
    QProcess p;
    p.start(QStringLiteral("unzip"), {QStringLiteral("-Z1"), archive});
    if (!p.waitForFinished(60000) || p.exitCode() != 0)
        return {};
    return QString::fromUtf8(p.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

} // namespace ZipHarness
