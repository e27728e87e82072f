/*
 * Feeds the socket's body bytes into the upload's partial file and tells the handler when the
 * upload must end. readyRead pulls chunks and hands them to consume, which writes them and latches
 * a write error. Completion, a disk failure, a lost client and a server stop then all go through
 * finishUpload.
 */
#include "web/webuploadsession.h"

#include "peer/incomingfile.h"
#include "web/weblogging.h"
#include "web/webuploadhandler.h"

#include <QTcpSocket>

WebUploadSession::WebUploadSession(QTcpSocket *socket, std::unique_ptr<IncomingFile> file, const Info &info,
                                   WebUploadHandler *handler, QObject *parent)
    : WebStreamSession(Kind::Upload, socket, parent)
    , m_info(info)
    , m_file(std::move(file))
    , m_handler(handler)
{
}

WebUploadSession::~WebUploadSession() = default;

qint64 WebUploadSession::receivedBytes() const
{
    return m_file->received();
}

qint64 WebUploadSession::remaining() const
{
    return m_info.totalBytes - m_file->received();
}

void WebUploadSession::consume(const char *data, qint64 size)
{
    // Surplus bytes are dropped: with 10 bytes remaining and 64 handed in, 10 are written.
    const qint64 wanted = qMin(size, remaining());
    if (wanted <= 0 || m_writeError || !m_file->isOpen())
        return;
    if (m_file->write(data, wanted) != IncomingFile::Write::Written) {
        m_writeError = true;
        qCWarning(lcWeb) << "[WebUploadSession] cannot write" << m_file->partialPath() << m_file->errorString();
    }
}

void WebUploadSession::readyRead()
{
    QTcpSocket *s = socket();
    if (m_chunk.isEmpty())
        m_chunk.resize(ReadChunk);
    while (!m_writeError && remaining() > 0 && s->bytesAvailable() > 0) {
        // Capped at what is missing, so bytes after the body stay unread in the socket.
        const qint64 n = s->read(m_chunk.data(), qMin(ReadChunk, remaining()));
        if (n <= 0)
            break;
        consume(m_chunk.constData(), n);
    }
    m_handler->reportProgress(*this);
    if (m_writeError)
        m_handler->finishUpload(s, false, QStringLiteral("写入磁盘失败，已保留断点数据"), false);
    else if (isComplete())
        m_handler->finishUpload(s, true, QString(), false);
}

void WebUploadSession::connectionLost()
{
    m_handler->finishUpload(socket(), false, QStringLiteral("客户端连接断开，已保留断点数据供续传"), false);
}

void WebUploadSession::serverStopping()
{
    // Fetched first, because finishUpload ends this session and the socket is still needed
    // afterwards.
    QTcpSocket *s = socket();
    m_handler->finishUpload(s, false, QStringLiteral("已在电脑端取消传输"), true);
    s->disconnectFromHost();
}
