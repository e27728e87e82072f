/*
 * Runs the receiving side of transfers: a request frame creates a ReceiveSession for its socket,
 * the session is answered at once or after the user decides, and later frames feed it until it
 * completes, is canceled or fails. Connected sessions are found by socket in m_sessions; one whose
 * connection closed during a digest moves to m_orphans until the digest ends. The user is asked
 * about one request at a time, m_currentRequestSocket, while others queue in m_waitingRequests.
 * Every end goes through cleanupSession(), which frees the session's place and passes on the
 * question and the progress display. Signals to the outside are emitted on the receiver.
 */
#include "transfer/transferrequesthandler.h"

#include <QDateTime>
#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpSocket>

#include "security/sharesecuritymanager.h"
#include "transfer/peeraddress.h"
#include "transfer/transferlogging.h"
#include "transfer/transferreceiver.h"

using namespace TransferProtocol;

namespace {

QString text(const char *utf8)
{
    return QString::fromUtf8(utf8);
}


QString peerAddress(const QTcpSocket *socket)
{
    return PeerAddress::text(socket->peerAddress());
}

// What the end signals of a session tell, kept before the session is let go.
struct SessionSummary
{
    QString saveDir;
    QString peerName;
    QString peerIp;
    TransferManifest manifest;
    qint64 startTimeMs = 0;

    // Copies everything by value, so the signals emitted after cleanupSession() do not depend on a
    // session that has ended. The manifest is savedManifest(), not the one the peer sent.
    explicit SessionSummary(const ReceiveSession *s)
        : saveDir(s->saveDir())
        , peerName(s->manifest().senderName)
        , peerIp(s->peerIp())
        , manifest(s->savedManifest())
        , startTimeMs(s->startTimeMs())
    {
    }
};

} // namespace

// The receiver is also the QObject parent, so it deletes this handler with its other children.
TransferRequestHandler::TransferRequestHandler(TransferReceiver *receiver, const EncryptionGate &gate,
                                               ShareSecurityManager *trust, ReceiveSession::DigestStarter digest)
    : QObject(receiver)
    , m_receiver(receiver)
    , m_gate(gate)
    , m_trust(trust)
    , m_digest(std::move(digest))
{
}

TransferRequestHandler::~TransferRequestHandler() = default;

// A socket without a session, or with one still waiting for its answer, has its file frames
// ignored: a peer cannot get data stored before it was accepted.
void TransferRequestHandler::handleFrame(QTcpSocket *socket, const Frame &frame, bool sealed)
{
    ReceiveSession *session = sessionOf(socket);
    switch (frame.type) {
    case TransferRequest:
        handleTransferRequest(socket, frame.payload, sealed);
        break;
    case FileHeader:
        // A false result means the session cannot go on. It is cleaned up here without
        // transferCanceled or sessionCanceled.
        if (session && session->isAccepted() && !session->handleFileHeader(frame.payload))
            cleanupSession(session);
        break;
    case FileData:
        if (session && session->isAccepted() && !session->handleFileData(frame.payload))
            cleanupSession(session);
        break;
    case FileEnd:
        if (session && session->isAccepted())
            session->handleFileEnd(frame.payload);
        break;
    case TransferComplete:
        // Only a transfer that was accepted can be complete.
        if (session && session->isAccepted())
            completeSession(session);
        break;
    case Cancel:
        // Acceptance is not required here: a sender may also withdraw a request the user has not
        // answered yet. The payload is the reason shown.
        if (session)
            cancelSession(session, QString::fromUtf8(frame.payload));
        break;
    default:
        break;
    }
}

bool TransferRequestHandler::holdsReading(const QTcpSocket *socket) const
{
    // While this is true the frames behind the file's end must wait; onDigestFinished() emits
    // readingReady when reading can go on.
    const ReceiveSession *session = sessionOf(socket);
    return session && session->isHashing();
}

bool TransferRequestHandler::endSession(QTcpSocket *socket)
{
    // False tells the caller that no session was there, so the connection is still its own to end.
    ReceiveSession *session = sessionOf(socket);
    if (!session)
        return false;
    cleanupSession(session);
    return true;
}

void TransferRequestHandler::connectionLost(QTcpSocket *socket, const QList<Frame> &opened, const FrameReader &unread)
{
    ReceiveSession *session = sessionOf(socket);
    if (!session)
        return;
    // Removing the entry first keeps cleanupSession() from emitting connectionAnswered for a
    // socket that is already closed.
    m_sessions.remove(socket); // nothing to answer any more
    if (session->isHashing()) {
        // The session ends when its digest does; what the peer sent last decides how.
        session->leftoverFrames() = opened;
        // The opened frames come before the unread bytes in the stream, and scanLeftover() goes
        // through them in that order.
        session->leftover() = unread;
        session->detachSocket();
        // With its socket gone the session can no longer be looked up by connection; this list is
        // how onDigestFinished() and cancelAllReceives() still reach it.
        m_orphans.append(session);
        return;
    }
    if (session->isAccepted())
        cancelSession(session, text("对方非正常断开连接。"));
    else
        cleanupSession(session); // a pending request that vanishes is dropped without a signal
}

bool TransferRequestHandler::connectionBroken(QTcpSocket *socket)
{
    ReceiveSession *session = sessionOf(socket);
    if (!session)
        return false;
    // True means that cleanupSession() found the session listed and dealt with the connection's
    // end; false leaves closing the socket to the caller.
    if (session->isAccepted()) {
        Q_EMIT m_receiver->errorOccurred(text("非法协议包，断开连接。"));
        cleanupSession(session);
        return true;
    }
    m_sessions.remove(socket); // the connection goes at once, not gracefully
    cleanupSession(session);   // a pending request vanishes without a word
    return false;
}

// ---- requests ----

void TransferRequestHandler::handleTransferRequest(QTcpSocket *socket, const QByteArray &payload, bool sealed)
{
    // One request per connection: a second one would answer a question the user is
    // shown a different manifest for.
    if (ReceiveSession *earlier = sessionOf(socket)) {
        qCDebug(lcTransfer) << "[TransferRequestHandler] Second request on one connection from" << peerAddress(socket);
        // The second request is not looked at: it ends the first one's session, even an accepted
        // one.
        cleanupSession(earlier);
        return;
    }
    // A payload that is not a JSON object yields an empty object, so the manifest is then built
    // from no fields at all.
    const TransferManifest manifest = TransferManifest::fromJson(QJsonDocument::fromJson(payload).object());
    // The session exists before anyone decides; a pending request is simply a session that is not
    // accepted yet.
    ReceiveSession *session = createSession(socket, manifest, sealed);
    if (session->isDropBox()) {
        handleDropBox(session);
        return;
    }
    // Trust only matters together with auto-accept. With auto-accept off even a trusted sender
    // waits for the user; with it on and trust required, an unknown sender does too.
    const bool allowed = !m_trust->isTrustPinEnabled() || m_trust->isDeviceTrusted(manifest.senderId, session->peerIp());
    if (m_autoAccept && allowed) {
        sendResponse(session, true, m_saveDirectory, QString());
    } else if (pendingSessionOf(m_currentRequestSocket)) {
        m_waitingRequests.append(socket);
    } else {
        // Set before the signal, because a directly connected slot may call respondToRequest()
        // while the signal is still being emitted.
        m_currentRequestSocket = socket;
        Q_EMIT m_receiver->transferRequestReceived(manifest.senderName, session->peerIp(), manifest);
    }
}

ReceiveSession *TransferRequestHandler::createSession(QTcpSocket *socket, const TransferManifest &manifest,
                                                      bool sealed)
{
    // Answers are sealed only when the request came sealed, so a plain sender can read them. All
    // sessions share m_claimedPaths, which must therefore outlive them.
    auto *session = new ReceiveSession(socket, peerAddress(socket), manifest,
                                       sealed ? m_gate.sealer() : FrameSealer::plain(), &m_claimedPaths, m_digest,
                                       this);
    connect(session, &ReceiveSession::resumeNotified, m_receiver, &TransferReceiver::resumeNotified);
    connect(session, &ReceiveSession::checksumVerified, m_receiver, &TransferReceiver::checksumVerified);
    connect(session, &ReceiveSession::fileReceived, m_receiver, &TransferReceiver::fileReceived);
    connect(session, &ReceiveSession::errorOccurred, m_receiver, &TransferReceiver::errorOccurred);
    // These lambdas hold a bare session pointer. That works because the session is their sender:
    // its disconnect() in cleanupSession() and its deletion both cut the connections.
    connect(session, &ReceiveSession::progressed, this,
            [this, session](bool fromData) { reportProgress(session, fromData); });
    connect(session, &ReceiveSession::digestFinished, this, [this, session] { onDigestFinished(session); });
    connect(session, &ReceiveSession::writeFailed, this, [this, session] { cleanupSession(session); });
    m_sessions.insert(socket, session);
    return session;
}

void TransferRequestHandler::handleDropBox(ReceiveSession *session)
{
    const TransferManifest &manifest = session->manifest();
    // A non-empty refusal is what marks a target as refused; otherwise its folder receives the
    // files without asking the user.
    const DropBoxTarget target = m_dropBoxResolver
        ? m_dropBoxResolver(manifest, session->peerIp())
        : DropBoxTarget{QString(), QString(), text("目标共享文件夹不存在或已取消共享")}; // this computer serves no shares
    if (!target.refusal.isEmpty()) {
        sendResponse(session, false, QString(), target.refusal);
        return;
    }
    sendResponse(session, true, target.folder, QString());
    // sendResponse() returns without accepting when its write ended the session. The pointer can
    // still be asked, since deletion is deferred with deleteLater().
    if (session->isAccepted())
        Q_EMIT m_receiver->dropBoxFilesReceived(target.shareName, manifest.senderName, manifest.totalFiles, manifest.totalBytes);
}

void TransferRequestHandler::sendResponse(ReceiveSession *session, bool accepted, const QString &saveDir,
                                          const QString &reason)
{
    // The session may have lost its socket or ended while the answer was being decided; then there
    // is nobody to tell.
    if (!session->socket() || session->hasEnded())
        return;
    QJsonObject response{{QStringLiteral("accepted"), accepted}, {QStringLiteral("supportResume"), true}};
    if (!accepted)
        response.insert(QStringLiteral("message"), reason.isEmpty() ? text("用户拒绝接收传输请求。") : reason);
    // The answer is written before accept(), so a session whose peer is found gone never counts as
    // accepted and starts no transfer.
    session->send(TransferResponse, jsonPayload(response));
    if (!accepted || session->hasEnded()) { // the write may have found the peer gone
        cleanupSession(session);
        return;
    }
    // Trust is what lets a sender's later requests skip the user; a drop-box upload
    // asked nobody, so it earns none.
    if (!session->isDropBox() && !session->manifest().senderId.isEmpty())
        m_trust->trustDevice(session->manifest().senderId, session->peerIp());
    const QString folder = saveDir.isEmpty() ? m_saveDirectory : saveDir;
    QDir().mkpath(folder); // files are resolved under it: it has to exist
    session->accept(folder, QDateTime::currentMSecsSinceEpoch());
    // The progress display stays with the session that has it; a newly accepted one takes it only
    // when no listed session does.
    if (!sessionOf(m_progressSocket))
        m_progressSocket = session->socket();
    Q_EMIT m_receiver->transferStarted();
    Q_EMIT m_receiver->activeTransferCountChanged(activeSessionCount());
}

void TransferRequestHandler::respondToRequest(bool accepted, const QString &saveDir, const QString &reason)
{
    // The current request is cleared before it is answered. Otherwise the cleanup after a refusal
    // would match it and present the next request from inside sendResponse(), ahead of the call
    // below. The QPointer turns null if the socket is deleted meanwhile.
    const QPointer<QTcpSocket> socket = m_currentRequestSocket;
    m_currentRequestSocket = nullptr;
    if (ReceiveSession *session = pendingSessionOf(socket))
        sendResponse(session, accepted, saveDir, reason);
    presentNextRequest();
}

void TransferRequestHandler::presentNextRequest()
{
    // A signal emitted during cleanup may already have led to another question; that one must not
    // be replaced.
    if (pendingSessionOf(m_currentRequestSocket))
        return;
    m_currentRequestSocket = nullptr;
    while (!m_waitingRequests.isEmpty()) {
        const QPointer<QTcpSocket> socket = m_waitingRequests.takeFirst();
        ReceiveSession *session = pendingSessionOf(socket);
        // Requests that ended while waiting are skipped here rather than removed from the queue
        // when they end. With A gone, B connected and C behind them, A is dropped, B is presented
        // and C keeps waiting. A null socket has no session, so state() is not called on it.
        if (!session || socket->state() != QAbstractSocket::ConnectedState)
            continue;
        m_currentRequestSocket = socket;
        Q_EMIT m_receiver->transferRequestReceived(session->manifest().senderName, session->peerIp(), session->manifest());
        return;
    }
}

// ---- progress and digests ----

void TransferRequestHandler::reportProgress(ReceiveSession *session, bool fromData)
{
    // An orphaned session has no socket and reports no progress.
    QTcpSocket *socket = session->socket();
    if (!socket)
        return;
    // Only arriving data may claim a free progress display; other progress reports of a session do
    // not.
    if (fromData && !sessionOf(m_progressSocket))
        m_progressSocket = socket;
    if (m_progressSocket != socket)
        return;
    const TransferManifest &manifest = session->manifest();
    // The session's index counts from 0 and the signal's from 1: index 0 of 3 files is reported as
    // 1 of 3.
    Q_EMIT m_receiver->progressUpdated(session->currentIndex() + 1, manifest.totalFiles, session->currentFileName(),
                           session->fileBytesReceived(), session->fileSize(), session->totalReceived(),
                           manifest.totalBytes);
}

void TransferRequestHandler::onDigestFinished(ReceiveSession *session)
{
    QTcpSocket *socket = session->socket();
    // The map is checked as well as the socket, so reading resumes only for the session that still
    // owns the connection.
    if (socket && sessionOf(socket) == session) {
        Q_EMIT readingReady(socket); // what waited in the socket and in the reader
        return;
    }
    if (m_orphans.contains(session))
        scanLeftover(session);
}

// The connection closed while the digest ran: what it still sent decides how the
// session ends. Only TransferComplete and Cancel count; anything else is skipped.
void TransferRequestHandler::scanLeftover(ReceiveSession *session)
{
    // These frames are used as they are, while those still in the reader go through the gate
    // below.
    for (const Frame &frame : std::as_const(session->leftoverFrames())) {
        if (endsByLeftover(session, frame))
            return;
    }
    FrameReader &reader = session->leftover();
    Frame frame;
    // The loop stops at an incomplete frame as well as at a broken stream; no more bytes can
    // arrive to finish either.
    while (reader.next(&frame) == FrameReader::Status::Frame) {
        bool sealed = false;
        const EncryptionGate::Verdict verdict = m_gate.admit(&frame, &sealed);
        // These two verdicts end the scan, so a TransferComplete behind such a frame no longer
        // counts and the session is canceled. A frame with another verdict than Pass is merely
        // skipped.
        if (verdict == EncryptionGate::Verdict::CannotOpen || verdict == EncryptionGate::Verdict::MustBeSealed)
            break;
        if (verdict == EncryptionGate::Verdict::Pass && endsByLeftover(session, frame))
            return;
    }
    cancelSession(session, text("对方提前断开连接。"));
}

// True means the session has been ended, and the caller must stop scanning at once.
bool TransferRequestHandler::endsByLeftover(ReceiveSession *session, const Frame &frame)
{
    if (frame.type == TransferComplete) {
        completeSession(session);
        return true;
    }
    if (frame.type == Cancel) {
        cancelSession(session, QString::fromUtf8(frame.payload));
        return true;
    }
    return false;
}

// ---- the end of a session ----

void TransferRequestHandler::completeSession(ReceiveSession *session)
{
    // The order matters: summary, cleanup, signals. Cleaning up first takes the session out of the
    // count, so when one of two accepted sessions completes, sessionFinished reports 1 remaining.
    const SessionSummary s(session);
    cleanupSession(session);
    Q_EMIT m_receiver->transferFinished(s.saveDir);
    Q_EMIT m_receiver->sessionFinished(s.saveDir, s.peerName, s.peerIp, s.manifest, s.startTimeMs, activeSessionCount());
}

void TransferRequestHandler::cancelSession(ReceiveSession *session, const QString &reason)
{
    const SessionSummary s(session);
    cleanupSession(session);
    Q_EMIT m_receiver->transferCanceled(reason);
    Q_EMIT m_receiver->sessionCanceled(reason, s.peerName, s.peerIp, s.manifest, s.startTimeMs, activeSessionCount());
}

void TransferRequestHandler::cleanupSession(ReceiveSession *session, bool answer)
{
    // Makes a repeated call harmless: slots run by the signals below can lead back here for the
    // same session.
    if (session->hasEnded())
        return;
    // Fetched before end(), since the steps below need the socket to find what the session held.
    QTcpSocket *socket = session->socket();
    session->end();
    session->disconnect(); // from the receiver as well
    // Deletion is deferred because this often runs inside one of the session's own signals, such
    // as writeFailed or digestFinished.
    session->deleteLater();
    m_orphans.removeOne(session);
    if (socket) {
        // connectionLost() and connectionBroken() may have removed the entry already; then the
        // connection is theirs to settle and connectionAnswered is not emitted.
        if (m_sessions.value(socket) == session) {
            m_sessions.remove(socket);
            if (answer)
                Q_EMIT connectionAnswered(socket);
        }
        // The question on screen has lost its request, so the next waiting one takes its place.
        if (socket == m_currentRequestSocket) {
            m_currentRequestSocket = nullptr;
            presentNextRequest();
        }
        if (socket == m_progressSocket) {
            m_progressSocket = nullptr;
            // The display passes to an accepted session that still has a connection; orphans are
            // left out because they make no visible progress.
            for (ReceiveSession *other : allSessions()) {
                if (other->isAccepted() && other->socket()) {
                    m_progressSocket = other->socket();
                    break;
                }
            }
        }
    }
    Q_EMIT m_receiver->activeTransferCountChanged(activeSessionCount());
}

void TransferRequestHandler::cancelAllReceives()
{
    // A copy, because each cleanup below changes m_sessions and m_orphans.
    const QList<ReceiveSession *> sessions = allSessions();
    if (sessions.isEmpty())
        return;
    // Every request goes: none of them is presented on the way.
    m_waitingRequests.clear();
    m_currentRequestSocket = nullptr;
    const QString reason = text("您已取消接收");
    for (ReceiveSession *session : sessions) {
        // A slot called for an earlier session in this loop may have ended this one too.
        if (session->hasEnded())
            continue;
        const bool accepted = session->isAccepted();
        // An accepted orphan has no connection to write to, but still gets its sessionCanceled
        // below.
        if (accepted && session->socket() && session->socket()->state() == QAbstractSocket::ConnectedState)
            session->send(Cancel, QByteArrayLiteral("Canceled by receiver"));
        const SessionSummary s(session);
        cleanupSession(session);
        if (accepted)
            Q_EMIT m_receiver->sessionCanceled(reason, s.peerName, s.peerIp, s.manifest, s.startTimeMs, activeSessionCount());
    }
    // Sent once for the whole call: two accepted sessions and a pending one give two
    // sessionCanceled signals and one transferCanceled.
    Q_EMIT m_receiver->transferCanceled(reason);
}

int TransferRequestHandler::activeSessionCount() const
{
    // Orphans count as active until their digest has decided their end; pending requests do not
    // count.
    int count = 0;
    for (const ReceiveSession *session : allSessions())
        count += session->isAccepted() ? 1 : 0;
    return count;
}

// ---- lookups ----

ReceiveSession *TransferRequestHandler::sessionOf(const QTcpSocket *socket) const
{
    // Null for a null socket and for one without a session, so callers can pass a cleared QPointer
    // unchecked.
    return socket ? m_sessions.value(socket) : nullptr;
}

ReceiveSession *TransferRequestHandler::pendingSessionOf(const QTcpSocket *socket) const
{
    ReceiveSession *session = sessionOf(socket);
    return session && !session->isAccepted() ? session : nullptr;
}

QList<ReceiveSession *> TransferRequestHandler::allSessions() const
{
    // The list is the caller's own copy, connected sessions first and orphans after them.
    QList<ReceiveSession *> sessions = m_sessions.values();
    sessions.append(m_orphans);
    return sessions;
}
