/*
 * Answers a file request on a web socket and streams the body at the pace the socket and the
 * bandwidth limiter allow. serve opens the file, queues the reply head and, when there is a body
 * to send, hands file and socket to a session registered with the server. From then on pump does
 * the sending, restarted by bytesWritten or the pacer's retry signal. m_remaining counts the
 * announced bytes still unsent, and m_finished stops further pumping once the session has ended.
 */
#include "web/webfilesession.h"

#include "web/httpresponse.h"
#include "web/webfiletypes.h"
#include "web/weblogging.h"
#include "web/webtransferserver.h"

#include <QFile>
#include <QFileInfo>
#include <QTcpSocket>
#include <QUrl>

namespace {

// A socket that is already closing counts as not connected.
bool connected(const QTcpSocket *socket)
{
    return socket->state() == QAbstractSocket::ConnectedState;
}

} // namespace

QByteArray WebFileSession::responseHead(const ByteRange &range, qint64 fileSize, const QString &fileName,
                                        bool asAttachment)
{
    HttpResponse::HeaderList headers{
        {"Content-Type", WebFileTypes::mimeTypeForFile(fileName).toUtf8()},
        {"Accept-Ranges", "bytes"},
        {"Content-Length", QByteArray::number(range.length)},
    };
    // For bytes 200 to 299 of a 1000-byte file this gives "bytes 200-299/1000", while
    // Content-Length is 100, the length of the part and not of the file.
    if (range.partial) {
        headers.append({"Content-Range", "bytes " + QByteArray::number(range.start) + '-'
                                             + QByteArray::number(range.end) + '/' + QByteArray::number(fileSize)});
    }
    headers.append({"Content-Disposition", HttpResponse::contentDisposition(fileName, asAttachment)});
    if (!asAttachment) {
        // Shown on our own origin, where the phone page keeps share passwords: an HTML
        // or SVG file must not run script there, nor be sniffed into something that does.
        headers.append(qMakePair(QByteArray("X-Content-Type-Options"), QByteArray("nosniff")));
        headers.append(qMakePair(QByteArray("Content-Security-Policy"), QByteArray("sandbox")));
    }
    headers.append(qMakePair(QByteArray("Connection"), QByteArray("close")));
    return HttpResponse::head(range.partial ? HttpStatus::PartialContent : HttpStatus::Ok, headers);
}

void WebFileSession::serve(WebTransferServer *server, QTcpSocket *socket, const QString &filePath,
                           const QString &rangeHeader, bool asAttachment, bool headOnly, BandwidthLimiter *limiter)
{
    if (!socket || !connected(socket))
        return;
    // A download still running on this socket gives way to the new one. Marking it finished keeps
    // a late signal from pumping before deleteLater takes effect. The cast relies on
    // Kind::Download standing for a WebFileSession.
    WebStreamSession *running = server->session(socket);
    if (running && running->kind() == Kind::Download) {
        auto *previous = static_cast<WebFileSession *>(server->takeSession(socket));
        previous->m_finished = true;
        previous->closeFile();
        previous->deleteLater();
    }

    auto file = std::make_unique<QFile>(filePath);
    if (!file->open(QIODevice::ReadOnly | QIODevice::Unbuffered)) {
        qCWarning(lcWeb) << "[WebFileSession] cannot open" << filePath << file->errorString();
        server->sendResponse(socket, HttpStatus::InternalError, HttpResponse::TextPlain, "Cannot open file");
        return;
    }
    // The size is read once, for both range and head; pump deals with a file that shrinks
    // afterwards.
    const qint64 size = file->size();
    const ByteRange range = ByteRange::parse(rangeHeader, size);
    server->watchSending(socket);
    socket->write(responseHead(range, size, QFileInfo(filePath).fileName(), asAttachment));

    // A head-only reply still announces the length of the body it leaves out.
    if (headOnly || range.length < 1) {
        file.reset();
        socket->flush();
        socket->disconnectFromHost();
        return;
    }
    // The head is already queued, so an error status can no longer be sent; closing the connection
    // is the signal left.
    if (range.start > 0 && !file->seek(range.start)) {
        qCWarning(lcWeb) << "[WebFileSession] cannot seek" << filePath << "to" << range.start;
        file.reset();
        socket->disconnectFromHost();
        return;
    }
    auto *session = new WebFileSession(server, socket, std::move(file), range.length, limiter);
    // Registered before the first pump, because a small file can finish within that call and
    // finish looks the session up in the server's table.
    server->adoptConnection(session);
    session->pump();
}

WebFileSession::WebFileSession(WebTransferServer *server, QTcpSocket *socket, std::unique_ptr<QFile> file,
                               qint64 length, BandwidthLimiter *limiter)
    : WebStreamSession(Kind::Download, socket, server)
    , m_server(server)
    , m_file(std::move(file))
    , m_pacer(socket, MaxBacklog, limiter)
    , m_remaining(length)
{
    connect(&m_pacer, &SendPacer::retryDue, this, &WebFileSession::pump);
}

// Defined here because the header merely forward-declares QFile, and unique_ptr needs the complete
// type to delete it.
WebFileSession::~WebFileSession() = default;

// Sends until the announced length is out, the backlog is full, the pacer grants nothing or
// something fails. m_pumping turns away a nested call made while the loop runs, so two loops can't
// both work on m_remaining.
void WebFileSession::pump()
{
    if (m_finished || m_pumping)
        return;
    QTcpSocket *s = socket();
    if (!connected(s)) {
        finish();
        return;
    }
    m_pumping = true;
    bool failed = false;
    while (m_remaining > 0 && !m_pacer.backlogFull()) {
        if (m_file->atEnd()) { // the file shrank: nothing more will come
            logShortFile();
            failed = true;
            break;
        }
        // With 300 KiB left the pacer is asked for 256 KiB; once those are sent, for 44 KiB. A
        // grant of zero is no failure: the session stays open and waits.
        const qint64 granted = m_pacer.grant(qMin(m_remaining, ChunkSize));
        if (granted <= 0)
            break;
        // A fresh buffer each time: the socket keeps it as it is instead of copying.
        QByteArray chunk(granted, Qt::Uninitialized);
        const qint64 got = m_file->read(chunk.data(), granted);
        if (got <= 0) {
            if (got < 0)
                qCWarning(lcWeb) << "[WebFileSession] cannot read" << m_file->fileName() << m_file->errorString();
            else
                logShortFile();
            failed = true;
            break;
        }
        // A short read is normal; cutting the chunk keeps its uninitialised tail off the wire, and
        // m_remaining falls by what was really read.
        chunk.truncate(got);
        if (s->write(chunk) != got) {
            qCDebug(lcWeb) << "[WebFileSession] download write refused:" << s->errorString();
            failed = true;
            break;
        }
        m_remaining -= got;
    }
    m_pumping = false;
    // Otherwise the next bytesWritten or the limiter's retry goes on.
    if (failed || m_remaining <= 0)
        finish();
}

void WebFileSession::logShortFile() const
{
    qCInfo(lcWeb) << "[WebFileSession]" << m_file->fileName() << "ended" << m_remaining
                  << "bytes short of the announced length";
}

// The count is not needed, since pump asks the pacer about the backlog afresh.
void WebFileSession::bytesWritten(qint64 bytes)
{
    Q_UNUSED(bytes);
    pump();
}

void WebFileSession::readyRead()
{
    socket()->readAll(); // one request per connection: anything more is dropped
}

// Releases the file and stops pumping, but leaves the server's table and the session's deletion
// alone.
void WebFileSession::connectionLost()
{
    m_finished = true;
    closeFile();
}

void WebFileSession::serverStopping()
{
    m_finished = true;
    closeFile();
    socket()->disconnectFromHost();
}

void WebFileSession::finish()
{
    if (m_finished)
        return;
    // Set before disconnecting, so that a callback during the disconnect can't start a second
    // finish.
    m_finished = true;
    // The socket may belong to another session by now, which must not be removed.
    if (m_server->session(socket()) == this)
        m_server->takeSession(socket());
    closeFile();
    deleteLater();
    QTcpSocket *s = socket();
    if (s->state() != QAbstractSocket::UnconnectedState)
        s->disconnectFromHost(); // sends what is still queued first
}

// The retry is cancelled along with the file, as a later pump would read from a closed one.
void WebFileSession::closeFile()
{
    m_pacer.cancelRetry();
    if (m_file)
        m_file->close();
}
