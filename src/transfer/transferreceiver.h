#pragma once

#include <QHash>
#include <QHostAddress>
#include <QObject>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>

#include "peer/orderedresults.h"
#include "protocol/deviceinfo.h"
#include "protocol/framereader.h"
#include "protocol/transferprotocol.h"
#include "security/framesealer.h"
#include "transfer/encryptiongate.h"
#include "transfer/transferrequesthandler.h"

class ConnectionQuota;
class QTcpServer;
class QTcpSocket;
class ShareSecurityManager;

// The TCP server of the peer protocol: one port serves every exchange a peer can
// start. The receiver keeps the connections, cuts each one's bytes into frames with
// its own frame reader, lets every frame through one encryption gate, and hands it to
// the handler of its family:
//  - transfer frames to its TransferRequestHandler (requests, acceptance, the
//    ReceiveSessions that receive the files);
//  - pings: answered here with the local device;
//  - quick notes: handed on by quickNoteReceived (one note per connection);
//  - share requests: the connection leaves the receiver for the share-request
//    handler registered where the services are created (closed when none is).
// Every broken connection goes through one funnel.
//
// The connection's bytes are read straight into their frames. Large sealed frames
// are opened on the frame workers, several at once, and taken in the order they came
// (OrderedResults); every frame, opened on a worker or here, reaches the gate's
// verdict and its handler in that order, through takeFrame().
//
// While a session checks a file's result (its writes, its SHA-256), its connection is
// not read at all: the socket's bounded read buffer fills, and TCP flow control holds
// the sender back.
//
// What one LAN neighbour can hold is bounded: MaxConnectionsPerAddress open
// connections per address (more are closed as they arrive); a connection that has
// no transfer session FirstFrameTimeout after its acceptance is closed (it sent no
// whole frame, only frames that start nothing, or left its answer unread), while a
// transfer, also one waiting for the user's answer, keeps its connection; and the
// incomplete frames of all connections share PartialFrameBudget, beyond which the
// connection holding the largest one is dropped.
class TransferReceiver : public QObject
{
    Q_OBJECT
public:
    static constexpr quint16 DefaultPort = 45455;
    static constexpr int PortAttempts = 50; // 45455 to 45504
    // Bytes a connection's socket buffers before Qt stops reading it.
    static constexpr qint64 SocketReadBuffer = 1024 * 1024;
    static constexpr int MaxConnectionsPerAddress = 16;
    static constexpr std::chrono::milliseconds FirstFrameTimeout{30000};
    static constexpr qint64 PartialFrameBudget = 256 * 1024 * 1024;

    struct Config
    {
        // Whole-file digest of resumed files; SecurityUtils::calculateFileSha256Async
        // when empty (tests hold it back).
        ReceiveSession::DigestStarter digest;
        // Opens sealed frames and seals the answers to sealed requests; its store's
        // switch is the encryption gate.
        FrameSealer sealer;
        // Whose trusted senders skip the user when trust is required, and who learns a
        // sender accepted; null: ShareSecurityManager::instance().
        ShareSecurityManager *trust = nullptr;
        std::chrono::milliseconds firstFrameTimeout = FirstFrameTimeout;
        qint64 partialFrameBudget = PartialFrameBudget;
    };

    using DropBoxTarget = TransferRequestHandler::DropBoxTarget;
    using DropBoxResolver = TransferRequestHandler::DropBoxResolver;
    // Takes a share request's connection over (the receiver has let go of the socket)
    // and answers request, its first frame.
    using ShareRequestHandoff = std::function<void(QTcpSocket *socket, const TransferProtocol::Frame &request)>;

    explicit TransferReceiver(QObject *parent = nullptr);
    explicit TransferReceiver(const Config &config, QObject *parent = nullptr);
    ~TransferReceiver() override; // stops the server

    // Listens on address at the first free port of port .. port + 49 (any free port
    // when port is 0) and emits serverStarted; false (and no signal) when all of them
    // are taken.
    bool startServer(quint16 port = DefaultPort, const QHostAddress &address = QHostAddress::AnyIPv4);
    // Cancels every reception, closes every connection and stops listening.
    void stopServer();
    quint16 serverPort() const { return m_port; }

    // Answers the request being decided (the last transferRequestReceived): accepted
    // into saveDir (empty: saveDirectory()), or refused with reason (empty: the
    // default refusal text). Then presents the next waiting request.
    void respondToRequest(bool accepted, const QString &saveDir, const QString &reason);
    // Ends every session: accepted ones are told "Canceled by receiver"; pending
    // requests are dropped unanswered.
    void cancelAllReceives();
    bool hasActiveTransfers() const { return activeSessionCount() > 0; }
    int activeSessionCount() const; // accepted sessions

    // Default save folder: the user's Downloads folder, else the home folder.
    QString saveDirectory() const;
    void setSaveDirectory(const QString &directory);
    bool autoAccept() const;
    void setAutoAccept(bool enabled);

    // The record sent in answer to pings.
    void setLocalDevice(const DeviceInfo &device) { m_localDevice = device; }
    DeviceInfo localDevice() const { return m_localDevice; }

    // Wired where the services are created (the share registry lives above this
    // layer): who serves share requests, and where drop-box uploads go. Without them
    // share requests are closed unanswered and drop-box uploads refused.
    void setShareRequestHandler(ShareRequestHandoff handoff);
    void setDropBoxResolver(DropBoxResolver resolver);

    // Open connections per peer address, counted from accept to the socket's end.
    const ConnectionQuota *connectionQuota() const { return m_quota; }
    // Bytes of incomplete frames all connections hold together.
    qint64 partialFrameBytes() const { return m_partialFrameBytes; }

Q_SIGNALS:
    void serverStarted(ushort port);
    // A computer pinged us; ip is the address it came from when it announced none
    // usable.
    void pingDeviceDiscovered(DeviceInfo device);
    // A quick note arrived; its senderIp is the connection's address when it named none.
    void quickNoteReceived(TransferProtocol::QuickNoteItem note);
    // A request waits for respondToRequest; senderIp is the connection's address.
    void transferRequestReceived(QString senderName, QString senderIp, TransferProtocol::TransferManifest manifest);
    // A drop-box upload into a shared folder was accepted (before any file arrives).
    void dropBoxFilesReceived(QString shareName, QString senderName, int totalFiles, qint64 totalBytes);
    void transferStarted();
    void activeTransferCountChanged(int count);
    // Progress of one session at a time (the first accepted one still running).
    void progressUpdated(int currentFileIndex, int totalFiles, QString currentFileName, qint64 fileBytesReceived,
                         qint64 fileTotalBytes, qint64 totalBytesReceived, qint64 totalBytes);
    void fileReceived(int fileIndex, QString fileName);
    void resumeNotified(int fileIndex, QString fileName, qint64 resumeOffset, bool isSkipped);
    void checksumVerified(int fileIndex, QString fileName, bool valid);
    void transferFinished(QString savedDirectory);
    // The end of a session. In manifest each file's localPath is where this computer
    // saved it (a unique name when the first was taken), empty for a file it did not
    // save (failed verification, never sent).
    void sessionFinished(QString savedDirectory, QString peerName, QString peerIp,
                         TransferProtocol::TransferManifest manifest, qint64 startTimeMs, int remainingActive);
    void transferCanceled(QString reason);
    void sessionCanceled(QString reason, QString peerName, QString peerIp, TransferProtocol::TransferManifest manifest,
                         qint64 startTimeMs, int remainingActive);
    void errorOccurred(QString error);

private Q_SLOTS:
    void onNewConnection();
    void onSocketReadyRead(QTcpSocket *socket);
    void onSocketDisconnected(QTcpSocket *socket);

private:
    // A frame through the encryption gate, in its place in the stream.
    struct Admitted
    {
        TransferProtocol::Frame frame; // opened, when it came sealed
        EncryptionGate::Verdict verdict = EncryptionGate::Verdict::Pass;
        bool sealed = false;
    };
    using OpenedFrames = OrderedResults<Admitted>;

    struct Connection
    {
        FrameReader reader;
        qint64 partialBytes = 0; // of the reader, as counted in m_partialFrameBytes
        bool closing = false; // answered and closing: later frames are not taken
        // Frames behind one still being opened on a worker wait here, in order.
        std::shared_ptr<OpenedFrames> opened;
        std::shared_ptr<ReusableBuffers> openedBuffers; // for the opened payloads
        quint64 openedSerial = 0; // names the queue to its wake-ups
    };

    // Sealed frames at least this large are opened on the frame workers.
    static constexpr qsizetype OpenOnWorkerBytes = 16 * 1024;
    // Frames of one connection being opened or waiting behind one that is.
    static constexpr qsizetype MaxOpening = 8;

    static Admitted admit(const EncryptionGate &gate, ReusableBuffers *buffers, TransferProtocol::Frame frame);
    void readAndParse(QTcpSocket *socket);
    void parseFrames(QTcpSocket *socket);
    // A frame cut from the stream: through the gate here, or on a worker.
    void passGate(QTcpSocket *socket, Connection &connection, TransferProtocol::Frame frame);
    void onFramesOpened(QTcpSocket *socket, quint64 serial);
    // Every frame, in stream order, once through the gate.
    void takeFrame(QTcpSocket *socket, const Admitted &admitted);
    // The peer closed: what it sent before is taken first, as far as the session lets.
    void drainClosed(QTcpSocket *socket);
    // Counts what the connection's reader holds now, then drops the connections with
    // the largest incomplete frames until all of them fit the budget again.
    void countPartialFrame(QTcpSocket *socket);
    void onFirstFrameDeadline(QTcpSocket *socket);
    void dispatch(QTcpSocket *socket, const TransferProtocol::Frame &frame, bool sealed);
    // A refusal for encryption problems, always plain (refusal null: none written),
    // then the connection's session or the connection ends.
    void refuse(QTcpSocket *socket, const char *refusal);
    void answerPing(QTcpSocket *socket, const QByteArray &payload);
    void deliverNote(QTcpSocket *socket, const QByteArray &payload);
    void handOverShareRequest(QTcpSocket *socket, const TransferProtocol::Frame &request);

    // Answer written: close once it has left, take no further frame.
    void finishConnection(QTcpSocket *socket);
    // The stream cannot be trusted any more.
    void failConnection(QTcpSocket *socket, const char *reason);
    // Closed at once, as a peer that went away (a transfer on it is cancelled).
    void dropConnection(QTcpSocket *socket, const char *reason);
    // The connection leaves this receiver, open: its buffered bytes are dropped, its
    // signals to us disconnected, and whoever called this owns the socket from now on.
    void handOverConnection(QTcpSocket *socket);
    // Forget the connection and delete the socket.
    void releaseConnection(QTcpSocket *socket);
    static QString peerAddress(const QTcpSocket *socket);

    const Config m_config;
    const EncryptionGate m_gate;
    QTcpServer *m_server = nullptr;
    TransferRequestHandler *m_transfers = nullptr;
    ConnectionQuota *const m_quota;
    QHash<QTcpSocket *, Connection> m_connections; // a socket is ours exactly while listed
    qint64 m_partialFrameBytes = 0; // sum of the connections' partialBytes
    ShareRequestHandoff m_shareRequestHandoff;
    quint16 m_port = 0;
    DeviceInfo m_localDevice;
    quint64 m_openedSerial = 0;
};
