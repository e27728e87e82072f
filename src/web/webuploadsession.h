#pragma once

#include "web/webstreamsession.h"

#include <QByteArray>
#include <QString>

#include <memory>

class IncomingFile;
class WebUploadHandler;

// One running raw-stream upload: the body goes straight into its IncomingFile (the
// partial file beside the final path) as it arrives, never past the announced total.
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

    WebUploadSession(QTcpSocket *socket, std::unique_ptr<IncomingFile> file, const Info &info,
                     WebUploadHandler *handler, QObject *parent = nullptr);
    ~WebUploadSession() override;

    const Info &info() const { return m_info; }
    IncomingFile &file() const { return *m_file; }
    qint64 receivedBytes() const;
    bool isComplete() const { return m_info.totalBytes > 0 && receivedBytes() >= m_info.totalBytes; }
    bool hasWriteError() const { return m_writeError; }

    // Writes body bytes up to the announced total; the rest is ignored.
    void consume(const char *data, qint64 size);

    void readyRead() override;
    void connectionLost() override;
    void serverStopping() override;

private:
    qint64 remaining() const;

    const Info m_info;
    const std::unique_ptr<IncomingFile> m_file;
    WebUploadHandler *const m_handler;
    bool m_writeError = false;
    QByteArray m_chunk;
};
