#pragma once

#include <QObject>
#include <QPointer>
#include <QTimer>

#include <array>
#include <memory>

#include "peer/sendpacer.h"
#include "protocol/transferprotocol.h"
#include "security/asyncsha256.h"
#include "security/framesealer.h"
#include "security/securityutils.h"

class BandwidthLimiter;
class QFile;
class QTcpSocket;

// The sending side of the file exchange on one connection, shared by the transfer
// sender and the share download: for every file of a manifest a FileHeader with its
// quick signature, the peer's ResumeInfo (skip, resume at an offset, or from the
// start), FileData from there, FileEnd with the SHA-256 of the file's announced
// bytes, and after the last file TransferComplete, reported once it has left the
// socket. Exactly the announced size is sent, even from a file that has grown since.
//
// Data is read straight into reusable frames, sealed by the run's FrameSealer (plain
// unless given one), and paced by a SendPacer (the socket's backlog and the send-rate
// budget). The digest of a file sent from its start is
// computed beside the sends on a worker; a resumed file is read again on a worker
// before its FileEnd, and nothing is sent meanwhile.
//
// The owner reads the connection and hands ResumeInfo payloads over; the pump writes.
// Every signal may be answered by stop() or start(); the pump checks and returns.
class OutgoingFilePump : public QObject
{
    Q_OBJECT
public:
    // No chunk is read while this much waits in the socket.
    static constexpr qint64 BacklogLimit = 524288;

    struct Options
    {
        FrameSealer sealer = FrameSealer::plain();
        bool waitForResume = true; // false: every file streams from its start at once
        int resumeWaitMs = 60000;
        // A header left unanswered for resumeWaitMs streams from its start (else failed).
        bool streamWhenUnanswered = false;
        // A file that does not open is skipped without a frame (else failed).
        bool skipUnreadable = false;
    };

    OutgoingFilePump(QTcpSocket *socket, QObject *parent = nullptr);
    ~OutgoingFilePump() override;

    void setBandwidthLimiter(BandwidthLimiter *limiter); // null: BandwidthLimiter::instance()

    // Announces the first file (any earlier run is stopped without a frame).
    void start(const TransferProtocol::TransferManifest &manifest, const Options &options);
    void handleResumeInfo(const QByteArray &payload);
    // Paused, no file data goes out; headers, FileEnd and TransferComplete still do.
    // Kept across runs.
    void setPaused(bool paused);
    // Ends the run without a frame: timers, a running digest and the file are dropped.
    void stop();

    bool isActive() const { return m_active; }
    int currentIndex() const { return m_currentIndex; }
    const TransferProtocol::TransferFileEntry &currentEntry() const;
    qint64 fileBytesSent() const { return m_fileBytesSent; }
    qint64 totalBytesSent() const { return m_totalBytesSent; }

Q_SIGNALS:
    // A file is resumed at resumeOffset, or skipped because the peer holds it whole.
    void resumeNotified(int fileIndex, const QString &fileName, qint64 resumeOffset, bool isSkipped);
    // A FileData frame of the current file was written.
    void progressed();
    // A file's FileEnd was written, or the file was skipped.
    void fileCompleted(int fileIndex, const QString &fileName);
    // TransferComplete has left the socket.
    void finished();
    // The run cannot go on; it is stopped after this signal.
    void failed(const QString &error);

private:
    void startNextFile();
    bool announce(int index); // false: the file does not open
    void onResumeWaitTimeout();
    // Positions the current file at offset for its data (failed: false).
    bool streamFrom(qint64 offset);
    void sendNextChunk();
    void endOfFile();
    // wholeFile: the digest was read back from the file (a resumed file).
    void onFileDigestReady(int index, const QString &digest, bool wholeFile);
    void sendFileEnd(const QString &sha256);
    void onBytesWritten();
    void finish();
    void fail(const QString &error);
    void writeFrame(TransferProtocol::PacketType type, const QByteArray &payload = QByteArray());
    void writeBytes(const QByteArray &frame);
    QByteArray &frameBuffer(qint64 payloadSize);
    void closeFile();
    void dropDigest();

    QPointer<QTcpSocket> m_socket;
    SendPacer m_pacer;
    QTimer m_resumeWaitTimer;
    TransferProtocol::TransferManifest m_manifest;
    Options m_options;
    bool m_active = false;
    bool m_paused = false;
    bool m_finishing = false;
    bool m_waitingForResumeInfo = false;
    bool m_hashing = false;
    bool m_inPump = false;
    int m_currentIndex = -1;
    std::unique_ptr<QFile> m_file;
    qint64 m_fileBytesSent = 0;
    qint64 m_resumeOffset = 0;
    qint64 m_totalBytesSent = 0;
    AsyncSha256 m_hasher; // the current file's bytes as sent, hashed beside the pump
    SecurityUtils::CancelFlag m_digestCancel;
    // FileData frames are read into these and reused once the socket and the hasher
    // let go of them: no allocation and no copy per chunk.
    std::array<QByteArray, 8> m_framePool;
    size_t m_nextFrame = 0;
    // Bumped whenever a run starts or ends: a loop that emitted a signal checks it to
    // learn whether a handler stopped or restarted the run meanwhile.
    quint64 m_generation = 0;
};
