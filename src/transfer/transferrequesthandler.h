#pragma once

#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>

#include <functional>

#include "protocol/framereader.h"
#include "protocol/transferprotocol.h"
#include "transfer/encryptiongate.h"
#include "transfer/receivesession.h"

class QTcpSocket;
class ShareSecurityManager;
class TransferReceiver;

// The transfer frames of the receiver's connections: a TransferRequest makes a
// ReceiveSession for its connection, accepted at once (auto-accept for an allowed
// sender, or a drop-box upload into a shared folder that takes uploads) or queued for
// the user, who answers through respondToRequest. The session then receives the
// files until TransferComplete, a cancel from either side, or the loss of the peer.
//
// TransferReceiver owns the connections and hands this the transfer frames that
// passed its encryption gate; what happens is told by the receiver's signals, which
// this emits. When a session ends, connectionAnswered asks the receiver to close that
// connection once the answers have left; while a session checks a resumed file's
// SHA-256, holdsReading keeps the receiver from reading its connection, and
// readingReady says when it may go on.
class TransferRequestHandler : public QObject
{
    Q_OBJECT
public:
    // Where a drop-box upload's files go, or why it is refused (refusal not empty).
    struct DropBoxTarget
    {
        QString folder;
        QString shareName;
        QString refusal;
    };
    // address: the sender's, whose password guesses are counted.
    using DropBoxResolver =
        std::function<DropBoxTarget(const TransferProtocol::TransferManifest &manifest, const QString &address)>;

    // trust: whose trusted senders skip the user when trust is required.
    TransferRequestHandler(TransferReceiver *receiver, const EncryptionGate &gate, ShareSecurityManager *trust,
                           ReceiveSession::DigestStarter digest);
    ~TransferRequestHandler() override;

    // A transfer frame (TransferRequest, FileHeader, FileData, FileEnd,
    // TransferComplete, Cancel) of the connection; sealed: it came in an EncryptedFrame.
    void handleFrame(QTcpSocket *socket, const TransferProtocol::Frame &frame, bool sealed);
    bool hasSession(const QTcpSocket *socket) const { return sessionOf(socket) != nullptr; }
    // A digest runs for the connection's session: its frames wait in the socket.
    bool holdsReading(const QTcpSocket *socket) const;
    // Ends the connection's session (the connection is then answered and closed);
    // false when it has none.
    bool endSession(QTcpSocket *socket);
    // The connection closed; what it sent that was not taken yet: opened, frames through
    // the gate already, then the bytes of unread.
    void connectionLost(QTcpSocket *socket, const QList<TransferProtocol::Frame> &opened, const FrameReader &unread);
    // The stream broke. True: an accepted session reported it and the connection is
    // answered (connectionAnswered); false: it goes at once (a pending request vanishes).
    bool connectionBroken(QTcpSocket *socket);

    void respondToRequest(bool accepted, const QString &saveDir, const QString &reason);
    void cancelAllReceives();
    int activeSessionCount() const;

    QString saveDirectory() const { return m_saveDirectory; }
    void setSaveDirectory(const QString &directory) { m_saveDirectory = directory; }
    bool autoAccept() const { return m_autoAccept; }
    void setAutoAccept(bool enabled) { m_autoAccept = enabled; }
    // None: every drop-box upload is refused as aimed at an unknown share.
    void setDropBoxResolver(DropBoxResolver resolver) { m_dropBoxResolver = std::move(resolver); }

Q_SIGNALS:
    // The session of this connection ended: close it once the answers have left.
    void connectionAnswered(QTcpSocket *socket);
    // The digest that held the connection is done: read it again.
    void readingReady(QTcpSocket *socket);


private:
    void handleTransferRequest(QTcpSocket *socket, const QByteArray &payload, bool sealed);
    void handleDropBox(ReceiveSession *session);
    ReceiveSession *createSession(QTcpSocket *socket, const TransferProtocol::TransferManifest &manifest,
                                  bool sealed);
    void sendResponse(ReceiveSession *session, bool accepted, const QString &saveDir, const QString &reason);
    void presentNextRequest();
    void reportProgress(ReceiveSession *session, bool fromData);
    void onDigestFinished(ReceiveSession *session);
    void scanLeftover(ReceiveSession *session);
    // TransferComplete or Cancel among what a closed connection left ends its session.
    bool endsByLeftover(ReceiveSession *session, const TransferProtocol::Frame &frame);

    // The ends of a session. Each one ends it (cleanupSession) and then tells.
    void completeSession(ReceiveSession *session);
    void cancelSession(ReceiveSession *session, const QString &reason);
    // Ends the session: no further frame is taken for it; with answer, its connection
    // is answered (closed once the answers written have left). Partial files stay.
    // Idempotent.
    void cleanupSession(ReceiveSession *session, bool answer = true);

    ReceiveSession *sessionOf(const QTcpSocket *socket) const;
    ReceiveSession *pendingSessionOf(const QTcpSocket *socket) const;
    QList<ReceiveSession *> allSessions() const;

    TransferReceiver *const m_receiver; // whose signals tell what happens
    const EncryptionGate m_gate;
    ShareSecurityManager *const m_trust;
    const ReceiveSession::DigestStarter m_digest;
    DropBoxResolver m_dropBoxResolver;
    QHash<const QTcpSocket *, ReceiveSession *> m_sessions; // owned (children), one per connection
    // Sessions whose connection closed while their digest ran; they end with it.
    QList<ReceiveSession *> m_orphans;
    QPointer<QTcpSocket> m_currentRequestSocket; // the request the user is deciding
    QPointer<QTcpSocket> m_progressSocket;       // whose progress is reported
    QList<QPointer<QTcpSocket>> m_waitingRequests;
    QSet<QString> m_claimedPaths; // final paths sessions are writing (ReceiveSession)
    bool m_autoAccept = false;
    QString m_saveDirectory;
};
