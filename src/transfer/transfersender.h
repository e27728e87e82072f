#pragma once

#include <QAbstractSocket>
#include <QObject>
#include <QString>

#include "peer/outgoingfilepump.h"
#include "protocol/framereader.h"
#include "protocol/transferprotocol.h"
#include "security/framesealer.h"

class BandwidthLimiter;
class QTcpSocket;

// The client side of a peer transfer: asks the peer's receiver to accept a manifest,
// then hands the files to an OutgoingFilePump, which sends file after file from the
// offset the receiver answers, paced by the process-wide limiter and by the socket's
// backlog, each file ended by its SHA-256. One transfer at a time; every step runs on
// the owner's thread except the digests, which run on workers.
//
// Every frame it writes is built by its FrameSealer, so the transfer goes sealed
// exactly while that store's link encryption is on; sealed answers are opened with it.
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
    static constexpr qint64 SocketBacklogLimit = OutgoingFilePump::BacklogLimit;

    // Sealed with the process-wide security store.
    explicit TransferSender(QObject *parent = nullptr);
    explicit TransferSender(const FrameSealer &sealer, QObject *parent = nullptr);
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
    void setBandwidthLimiter(BandwidthLimiter *limiter);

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
    void onError(QAbstractSocket::SocketError error);

private:
    void processFrame(TransferProtocol::PacketType type, const QByteArray &payload);
    void handleResponse(const QByteArray &payload);
    void emitProgress();
    void finishTransfer();
    void fail(const QString &error);
    void writeFrame(TransferProtocol::PacketType type, const QByteArray &payload = QByteArray());

    const FrameSealer m_sealer;
    QTcpSocket *m_socket = nullptr;
    OutgoingFilePump *m_pump = nullptr;
    TransferProtocol::TransferManifest m_manifest;
    bool m_active = false;
    bool m_paused = false;
    bool m_accepted = false;
    FrameReader m_reader;
    // Bumped whenever a transfer starts or ends: a loop that emitted a signal checks
    // it to learn whether a handler cancelled or restarted the transfer meanwhile.
    quint64 m_generation = 0;
    int m_resumeWaitMs = DefaultResumeWaitMs;
};
