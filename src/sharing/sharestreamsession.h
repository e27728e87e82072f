#pragma once

#include <QObject>
#include <QPointer>

#include "peer/outgoingfilepump.h"
#include "protocol/framereader.h"
#include "protocol/transferprotocol.h"

class BandwidthLimiter;
class QTcpSocket;

// Serves one granted share download on its connection: an OutgoingFilePump sends
// every file of the manifest (local paths included) as FileHeader, the client's
// ResumeInfo, FileData from the offset asked for and FileEnd with the file's SHA-256,
// then TransferComplete. Every frame is plain; nothing is reported to the user. The
// serving side ends a download early only through withdraw() (its share was stopped).
//
// A file that does not open is skipped without a frame. A header left unanswered
// for the resume wait streams from 0. Data is paced by the process-wide send budget
// and held back while MaxBacklog bytes wait in the socket.
//
// Lifecycle: the share request handler writes the DownloadManifest, constructs the
// session (it takes the socket as its child) and calls start(). The session deletes
// itself after TransferComplete has left, after the client's Cancel, when the
// connection closes or fails, and when a file can no longer be read (the client
// then sees the connection end before the download completed).
class ShareStreamSession : public QObject
{
    Q_OBJECT
public:
    static constexpr qint64 ChunkSize = TransferProtocol::MaxChunkSize; // 256 KiB per FileData
    static constexpr qint64 MaxBacklog = OutgoingFilePump::BacklogLimit; // unsent bytes before waiting
    static constexpr int DefaultResumeWaitMs = 15000;
    // The client only sends ResumeInfo and Cancel: a longer frame is not one of ours.
    static constexpr qint64 MaxClientFrame = 64 * 1024;

    ShareStreamSession(QTcpSocket *socket, const TransferProtocol::TransferManifest &manifest,
                       QObject *parent = nullptr);
    ~ShareStreamSession() override;

    // Pacing budget; BandwidthLimiter::instance() unless set. Must outlive the
    // session. Call before start().
    void setBandwidthLimiter(BandwidthLimiter *limiter);
    void setResumeWaitMs(int ms);

    // Announces the first file. A socket that is gone or not connected ends the
    // session at once (deleted later, nothing sent).
    void start();
    // Ends the download from this side: Cancel with the reason after what is already
    // queued, then the connection closes. Does nothing once the session has ended.
    void withdraw(const QString &reason);

Q_SIGNALS:
    // The whole download has been written; the connection is closing.
    void finished();

private Q_SLOTS:
    void onReadyRead();

private:
    void onPumpFinished();
    // Ends the session without a frame: the connection is dropped.
    void end();
    bool socketConnected() const;

    QPointer<QTcpSocket> m_socket;
    const TransferProtocol::TransferManifest m_manifest;
    OutgoingFilePump *m_pump = nullptr;
    int m_resumeWaitMs = DefaultResumeWaitMs;
    bool m_ended = false;
    FrameReader m_reader{MaxClientFrame};
};
