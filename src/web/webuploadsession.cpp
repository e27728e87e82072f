#include "web/webuploadsession.h"

#include "security/securityutils.h"
#include "web/weblogging.h"
#include "web/webuploadhandler.h"

#include <QFile>
#include <QTcpSocket>

WebUploadSession::WebUploadSession(QTcpSocket *socket, std::unique_ptr<QFile> file, const Info &info,
                                   WebUploadHandler *handler, QObject *parent)
    : WebStreamSession(Kind::Upload, socket, parent)
    , m_info(info)
    , m_file(std::move(file))
    , m_handler(handler)
    , m_receivedBytes(info.offset)
{
}

WebUploadSession::~WebUploadSession() = default;

QString WebUploadSession::partPath() const
{
    return SecurityUtils::partialFilePath(m_info.finalPath);
}

void WebUploadSession::consume(const char *data, qint64 size)
{
    const qint64 wanted = qMin(size, remaining());
    if (wanted <= 0 || m_writeError || !m_file || !m_file->isOpen())
        return;
    const qint64 written = m_file->write(data, wanted);
    if (written > 0)
        m_receivedBytes += written;
    if (written != wanted) {
        m_writeError = true;
        qCWarning(lcWeb) << "[WebTransferServer] cannot write" << partPath() << m_file->errorString();
    }
}

void WebUploadSession::closeFile()
{
    if (m_file && m_file->isOpen())
        m_file->close();
}

void WebUploadSession::readyRead()
{
    QTcpSocket *s = socket();
    if (m_chunk.isEmpty())
        m_chunk.resize(ReadChunk);
    while (!m_writeError && remaining() > 0 && s->bytesAvailable() > 0) {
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
    QTcpSocket *s = socket();
    m_handler->finishUpload(s, false, QStringLiteral("已在电脑端取消传输"), true);
    s->disconnectFromHost();
}
