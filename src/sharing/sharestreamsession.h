#pragma once

#include <QObject>
#include <QPointer>
#include <QTimer>

#include <memory>

#include "protocol/framereader.h"
#include "protocol/transferprotocol.h"
#include "security/securityutils.h"
#include "security/sha256.h"

class BandwidthLimiter;
class QFile;
class QTcpSocket;

// Serves one granted share download on its connection: for every file of the
// manifest (local paths included) a FileHeader, the client's ResumeInfo, FileData
// from the offset asked for and FileEnd with the whole file's SHA-256, then
// TransferComplete. Every frame is plain; nothing is reported to the user. The
// serving side ends a download early only through withdraw() (its share was stopped).
//
// A file that does not open is skipped without a frame. A header left unanswered
// for resumeWaitMs streams from 0. The digest of a file sent whole is computed
// while sending; a resumed file is read again on a worker thread before its
// FileEnd. Data is paced by the process-wide send budget and held back while
// MaxBacklog bytes wait in the socket.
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
    static constexpr qint64 ChunkSize = TransferProtocol::MAX_CHUNK_SIZE; // 256 KiB per FileData
    static constexpr qint64 MaxBacklog = 524288;                        // unsent bytes before waiting
    static constexpr int DefaultResumeWaitMs = 15000;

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
    void sendNextChunk();
    void onBytesWritten(qint64 bytes);
    void onDisconnected();

private:
    void startNextFile();
    void handleResumeInfo(const QByteArray &payload);
    void onResumeWaitTimeout();
    void startWholeFileDigest();
    void sendFileEnd(int index, const QString &sha256, qint64 size);
    void finishIfDrained();
    // Ends the session without a frame: the connection is dropped.
    void end();
    // No more data, digests or waits.
    void stopStreaming();
    void closeFile();
    bool socketConnected() const;
    bool backlogFull() const;
    void write(TransferProtocol::PacketType type, const QByteArray &payload = QByteArray());

    QPointer<QTcpSocket> m_socket;
    TransferProtocol::TransferManifest m_manifest;
    int m_currentIndex = -1;
    std::unique_ptr<QFile> m_file;
    bool m_active = false;
    bool m_finishing = false;
    bool m_waitingResume = false;
    bool m_hashing = false;
    bool m_ended = false;
    SecurityUtils::CancelFlag m_digestCancel;
    QTimer m_resumeTimer;
    QTimer m_chunkTimer;
    qint64 m_resumeOffset = 0;
    std::unique_ptr<Sha256> m_hasher; // only for a file sent from its start
    FrameReader m_reader;
    BandwidthLimiter *m_limiter = nullptr;
};
