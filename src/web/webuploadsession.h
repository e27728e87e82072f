#pragma once

#include "web/webstreamsession.h"

#include <QByteArray>
#include <QString>

#include <memory>

class QFile;
class WebUploadHandler;

// One running raw-stream upload: the body goes straight into the partial file
// (final path + ".vqmz_part") as it arrives, never past the announced total.
// WebUploadHandler starts it and ends it.
class WebUploadSession : public WebStreamSession
{
    Q_OBJECT
public:
    static constexpr qint64 ReadChunk = 256 * 1024;

    struct Info
    {
        QString fileName;  // the requested name made safe; the stored name may differ at the end
        QString finalPath; // where the finished file goes; also the key of its resume sidecar
        QString shareName; // drop-box uploads only
        QString clientIp;
        bool isDropBox = false;
        qint64 totalBytes = 0;
        qint64 offset = 0; // bytes already in the partial file when this request began
    };

    WebUploadSession(QTcpSocket *socket, std::unique_ptr<QFile> file, const Info &info, WebUploadHandler *handler,
                     QObject *parent = nullptr);
    ~WebUploadSession() override;

    const Info &info() const { return m_info; }
    QString partPath() const;
    qint64 receivedBytes() const { return m_receivedBytes; }
    bool isComplete() const { return m_info.totalBytes > 0 && m_receivedBytes >= m_info.totalBytes; }
    bool hasWriteError() const { return m_writeError; }

    // Writes body bytes up to the announced total; the rest is ignored.
    void consume(const char *data, qint64 size);
    void closeFile();

    void readyRead() override;
    void connectionLost() override;
    void serverStopping() override;

private:
    qint64 remaining() const { return m_info.totalBytes - m_receivedBytes; }

    const Info m_info;
    std::unique_ptr<QFile> m_file;
    WebUploadHandler *const m_handler;
    qint64 m_receivedBytes = 0;
    bool m_writeError = false;
    QByteArray m_chunk;
};
