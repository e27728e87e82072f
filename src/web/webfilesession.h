#pragma once

#include "web/byterange.h"
#include "web/webstreamsession.h"

#include <QByteArray>
#include <QString>

#include <memory>

#include "peer/sendpacer.h"

class BandwidthLimiter;
class QFile;
class WebTransferServer;

// One file download on a web connection: the whole file or the first byte range of
// the request, streamed from disk in paced chunks and never loaded whole. The
// connection closes once the announced length is out, or at the first read or
// write failure (the client sees a short body, never a stall).
class WebFileSession : public WebStreamSession
{
    Q_OBJECT
public:
    static constexpr qint64 ChunkSize = 256 * 1024;   // most bytes read and paced at a time
    static constexpr qint64 MaxBacklog = 1024 * 1024; // unsent socket bytes before waiting

    // Answers the request on socket with the file at filePath: 200 or 206 with the
    // reply head, then the bytes (none with headOnly or for an empty file). A file
    // that cannot be opened gets 500 "Cannot open file". asAttachment: a download
    // (Content-Disposition attachment with the UTF-8 name) rather than inline display.
    // limiter: the pacing budget, BandwidthLimiter::instance() when null; it must
    // outlive the download.
    static void serve(WebTransferServer *server, QTcpSocket *socket, const QString &filePath,
                      const QString &rangeHeader, bool asAttachment, bool headOnly,
                      BandwidthLimiter *limiter = nullptr);

    // The reply head for a file of fileSize bytes answered with range (pure).
    static QByteArray responseHead(const ByteRange &range, qint64 fileSize, const QString &fileName,
                                   bool asAttachment);

    ~WebFileSession() override;

    qint64 remaining() const { return m_remaining; }

    void readyRead() override;
    void bytesWritten(qint64 bytes) override;
    void connectionLost() override;
    void serverStopping() override;

private:
    WebFileSession(WebTransferServer *server, QTcpSocket *socket, std::unique_ptr<QFile> file, qint64 length,
                   BandwidthLimiter *limiter);

    void pump();
    // Takes the session out of the server's table, closes the file and the
    // connection (queued bytes still go out) and deletes the session later.
    void finish();
    void closeFile();
    void logShortFile() const;

    WebTransferServer *const m_server;
    std::unique_ptr<QFile> m_file;
    SendPacer m_pacer;
    qint64 m_remaining = 0;
    bool m_finished = false;
    bool m_pumping = false;
};
