#pragma once

#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QTcpSocket>

#include "protocol/deviceinfo.h"
#include "protocol/framereader.h"
#include "protocol/transferprotocol.h"
#include "transfer/receivesession.h"

class QTcpServer;

// The TCP server of the peer protocol: one port serves every exchange a peer can
// start — transfers, pings, quick notes and share requests. Each connection has its
// own frame reader; complete frames go through one dispatch on the packet type
// (processPacket, behind the link-encryption gate), and every broken connection
// through one funnel.
//
// A TransferRequest makes a ReceiveSession for its connection: accepted at once
// (auto-accept for an allowed sender, or a drop-box upload into a shared folder that
// takes uploads), or queued for the user, who answers through respondToRequest. The
// session then receives the files (ReceiveSession) until TransferComplete, a cancel
// from either side, or the loss of the peer.
//
// While a session checks a resumed file's SHA-256 on a worker, its connection is not
// read at all: the socket's bounded read buffer fills, and TCP flow control holds the
// sender back.
//
// Share requests (listings, downloads, thumbnails) leave the receiver with their
// connection for a ShareRequestHandler.
class TransferReceiver : public QObject
{
    Q_OBJECT
public:
    static constexpr quint16 DEFAULT_PORT = 45455;
    static constexpr int PORT_ATTEMPTS = 50; // 45455 to 45504
    // Bytes a connection's socket buffers before Qt stops reading it.
    static constexpr qint64 SOCKET_READ_BUFFER = 1024 * 1024;

    struct Config
    {
        // Whole-file digest of resumed files; SecurityUtils::calculateFileSha256Async
        // when empty (tests hold it back).
        ReceiveSession::DigestStarter digest;
    };

    explicit TransferReceiver(QObject *parent = nullptr);
    explicit TransferReceiver(const Config &config, QObject *parent = nullptr);
    ~TransferReceiver() override; // stops the server

    // Listens on the first free port of port .. port + 49 on every IPv4 address and
    // emits serverStarted; false (and no signal) when all of them are taken.
    bool startServer(quint16 port = DEFAULT_PORT);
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
    QString saveDirectory() const { return m_saveDirectory; }
    void setSaveDirectory(const QString &directory) { m_saveDirectory = directory; }
    bool autoAccept() const { return m_autoAccept; }
    void setAutoAccept(bool enabled) { m_autoAccept = enabled; }

    // The record sent in answer to pings.
    void setLocalDevice(const DeviceInfo &device) { m_localDevice = device; }
    DeviceInfo localDevice() const { return m_localDevice; }

Q_SIGNALS:
    void serverStarted(ushort port);
    // A computer pinged us; ip is the address it came from when it announced none
    // usable.
    void pingDeviceDiscovered(DeviceInfo device);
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
    struct Connection
    {
        FrameReader reader;
        bool closing = false;             // answered and closing: later frames are not taken
        ReceiveSession *session = nullptr; // owned (child); set by a TransferRequest
    };

    void readAndParse(QTcpSocket *socket);
    void parseFrames(QTcpSocket *socket);
    void processPacket(QTcpSocket *socket, TransferProtocol::PacketType type, const QByteArray &payload,
                       bool decrypted);
    void handleEncryptedFrame(QTcpSocket *socket, const QByteArray &payload);
    void handleTransferRequest(QTcpSocket *socket, const QByteArray &payload, bool decrypted);
    void handleDropBox(ReceiveSession *session);
    void handlePing(QTcpSocket *socket, const QByteArray &payload);
    void handleQuickNote(QTcpSocket *socket, const QByteArray &payload);

    ReceiveSession *createSession(QTcpSocket *socket, const TransferProtocol::TransferManifest &manifest,
                                  bool encrypted);
    void sendResponse(ReceiveSession *session, bool accepted, const QString &saveDir, const QString &reason);
    void presentNextRequest();
    void reportProgress(ReceiveSession *session, bool fromData);
    void onDigestFinished(ReceiveSession *session);
    void scanLeftover(ReceiveSession *session);

    // The ends of a session. Each one ends it (cleanupSession) and then tells.
    void completeSession(ReceiveSession *session);
    void cancelSession(ReceiveSession *session, const QString &reason);
    // Ends the session: no further frame is taken for it, its connection closes once
    // the answers written have left. Partial files stay. Idempotent.
    void cleanupSession(ReceiveSession *session);

    // Answer written: close once it has left, take no further frame.
    void finishConnection(QTcpSocket *socket);
    // The stream cannot be trusted any more.
    void failConnection(QTcpSocket *socket, const char *reason);
    // The connection leaves this receiver, open: its buffered bytes are dropped, its
    // signals to us disconnected, and whoever called this owns the socket from now on.
    void handOverConnection(QTcpSocket *socket);
    // Forget the connection and delete the socket.
    void releaseConnection(QTcpSocket *socket);

    ReceiveSession *sessionOf(const QTcpSocket *socket) const;
    ReceiveSession *pendingSessionOf(const QTcpSocket *socket) const;
    QList<ReceiveSession *> allSessions() const;
    static QString peerAddress(const QTcpSocket *socket);

    const Config m_config;
    QTcpServer *m_server = nullptr;
    QHash<QTcpSocket *, Connection> m_connections; // a socket is ours exactly while listed
    // Sessions whose connection closed while their digest ran; they end with it.
    QList<ReceiveSession *> m_orphans;
    QPointer<QTcpSocket> m_currentRequestSocket; // the request the user is deciding
    QPointer<QTcpSocket> m_progressSocket;       // whose progress is reported
    QList<QPointer<QTcpSocket>> m_waitingRequests;
    QSet<QString> m_claimedPaths; // final paths sessions are writing (ReceiveSession)
    quint16 m_port = 0;
    bool m_autoAccept = false;
    QString m_saveDirectory;
    DeviceInfo m_localDevice;
};
