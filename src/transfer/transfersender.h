#pragma once

#include <QAbstractSocket>
#include <QObject>
#include <QString>
#include <QTimer>

#include <array>
#include <memory>

#include "protocol/framereader.h"
#include "protocol/transferprotocol.h"
#include "security/asyncsha256.h"
#include "security/securityutils.h"

class BandwidthLimiter;
class QFile;
class QTcpSocket;

// The client side of a peer transfer: asks the peer's receiver to accept a manifest,
// then sends file after file from the offset the receiver answers, paced by the
// process-wide limiter and by the socket's backlog, each file ended by its SHA-256.
// One transfer at a time; every step runs on the owner's thread except the digest
// of a resumed file, which runs on a worker.
//
// Every way a transfer ends without success goes through cancel(): a refusal emits
// requestRejected and an error emits errorOccurred while the sender is still active,
// then the sender becomes idle and emits transferCanceled.
class TransferSender : public QObject
{
    Q_OBJECT
public:
    static constexpr int DefaultResumeWaitMs = 60000;
    // The pump waits for bytesWritten while this much is still queued in the socket.
    static constexpr qint64 SocketBacklogLimit = 524288;

    explicit TransferSender(QObject *parent = nullptr);
    ~TransferSender() override;

    void startTransfer(const QString &host, quint16 port, const TransferProtocol::TransferManifest &manifest);
    void pause();
    void resume();
    void cancel();
    bool isActive() const { return m_active; }

    // How long a FileHeader waits for the receiver's ResumeInfo.
    void setResumeWaitTimeout(int ms) { m_resumeWaitMs = ms; }
    int resumeWaitTimeout() const { return m_resumeWaitMs; }
    // The budget file data is paced by; null (the default) is BandwidthLimiter::instance().
    void setBandwidthLimiter(BandwidthLimiter *limiter) { m_limiter = limiter; }

Q_SIGNALS:
    void connected();
    void waitingForAccept();
    void pausedChanged(bool paused);
    void requestRejected(const QString &reason);
    void progressUpdated(int currentFileIndex, int totalFiles, const QString &currentFileName, qint64 fileBytesSent,
                         qint64 fileTotalBytes, qint64 totalBytesSent, qint64 totalBytes);
    void fileCompleted(int fileIndex, const QString &fileName);
    void resumeNotified(int fileIndex, const QString &fileName, qint64 resumeOffset, bool isSkipped);
    void transferFinished();
    void transferCanceled();
    void errorOccurred(const QString &error);

private Q_SLOTS:
    void onConnected();
    void onReadyRead();
    void onBytesWritten(qint64 bytes);
    void onError(QAbstractSocket::SocketError error);
    void onResumeWaitTimeout();

private:
    void processFrame(TransferProtocol::PacketType type, const QByteArray &payload);
    void handleResponse(const QByteArray &payload);
    void handleResumeInfo(const QByteArray &payload);
    void startNextFile();
    void sendNextChunk();
    void endOfFile();
    // wholeFile: the digest was read back from the file (a resumed file).
    void onFileDigestReady(int index, const QString &digest, bool wholeFile);
    void sendFileEnd(const QString &sha256);
    void finishTransfer();
    void fail(const QString &error);
    void writeFrame(TransferProtocol::PacketType type, const QByteArray &payload = QByteArray());
    void writeBytes(const QByteArray &frame);
    void closeFile();
    void dropDigest();
    const TransferProtocol::TransferFileEntry &currentEntry() const;
    void emitProgress();
    QByteArray &frameBuffer(qint64 payloadSize);
    BandwidthLimiter *limiter() const;

    QTcpSocket *m_socket = nullptr;
    TransferProtocol::TransferManifest m_manifest;
    bool m_active = false;
    bool m_paused = false;
    bool m_finishing = false;
    bool m_accepted = false;
    bool m_peerSupportsResume = false;
    bool m_waitingForResumeInfo = false;
    bool m_hashing = false;
    SecurityUtils::CancelFlag m_digestCancelFlag;
    QTimer m_resumeWaitTimer;
    QTimer m_throttleTimer;
    int m_currentIndex = -1;
    std::unique_ptr<QFile> m_file;
    qint64 m_fileBytesSent = 0;
    qint64 m_resumeOffset = 0;
    qint64 m_totalBytesSent = 0;
    AsyncSha256 m_hasher; // the current file's bytes as sent, hashed beside the pump
    // FileData frames are read into these and reused once the socket and the hasher
    // let go of them: no allocation and no copy per chunk.
    std::array<QByteArray, 8> m_framePool;
    size_t m_nextFrame = 0;
    FrameReader m_reader;
    // Bumped whenever a transfer starts or ends: a loop that emitted a signal checks
    // it to learn whether a handler cancelled or restarted the transfer meanwhile.
    quint64 m_generation = 0;
    bool m_inPump = false;
    int m_resumeWaitMs = DefaultResumeWaitMs;
    BandwidthLimiter *m_limiter = nullptr;
};
