#include "transfer/transferreceiver.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkProxy>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>

#include "clipboard/clipboardsyncmanager.h"
#include "security/securityutils.h"
#include "security/sharesecuritymanager.h"
#include "sharing/sharemanager.h"
#include "sharing/sharerequesthandler.h"
#include "transfer/peeraddress.h"
#include "transfer/peersocket.h"
#include "transfer/transferlogging.h"

using namespace TransferProtocol;

namespace {

QString text(const char *utf8)
{
    return QString::fromUtf8(utf8);
}

QByteArray compact(const QJsonObject &object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// The two encryption refusals carry no "supportResume".
QByteArray plainRefusal(const char *message)
{
    return makePacket(TransferResponse, compact(QJsonObject{{QStringLiteral("accepted"), false},
                                                            {QStringLiteral("message"), text(message)}}));
}

// Frames of a transfer or a note: refused in plain while link encryption is on.
bool needsSealing(PacketType type)
{
    switch (type) {
    case TransferRequest:
    case FileHeader:
    case FileData:
    case FileEnd:
    case TransferComplete:
    case Cancel:
    case QuickNote:
        return true;
    default:
        return false;
    }
}

QString defaultSaveDirectory()
{
    const QString downloads = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
    return downloads.isEmpty() ? QDir::homePath() : downloads;
}

// What the end signals of a session tell, kept before the session is let go.
struct SessionSummary
{
    QString saveDir;
    QString peerName;
    QString peerIp;
    TransferManifest manifest;
    qint64 startTimeMs = 0;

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

TransferReceiver::TransferReceiver(QObject *parent)
    : TransferReceiver(Config(), parent)
{
}

TransferReceiver::TransferReceiver(const Config &config, QObject *parent)
    : QObject(parent)
    , m_config(config)
    , m_server(new QTcpServer(this))
    , m_saveDirectory(defaultSaveDirectory())
{
    m_server->setProxy(QNetworkProxy::NoProxy);
    connect(m_server, &QTcpServer::newConnection, this, &TransferReceiver::onNewConnection);
}

TransferReceiver::~TransferReceiver()
{
    stopServer();
}

bool TransferReceiver::startServer(quint16 port)
{
    for (int i = 0; i < PORT_ATTEMPTS; ++i) {
        const int candidate = int(port) + i;
        if (candidate > 65535)
            break;
        if (m_server->listen(QHostAddress::AnyIPv4, quint16(candidate))) {
            m_port = quint16(candidate);
            Q_EMIT serverStarted(m_port);
            return true;
        }
    }
    qCWarning(lcTransfer) << "[TransferReceiver] No free port from" << port;
    return false;
}

void TransferReceiver::stopServer()
{
    cancelAllReceives();
    m_waitingRequests.clear();
    m_currentRequestSocket = nullptr;
    m_progressSocket = nullptr;
    const QList<QTcpSocket *> sockets = m_connections.keys();
    for (QTcpSocket *socket : sockets) {
        socket->disconnect(this);
        socket->abort();
        socket->deleteLater();
    }
    m_connections.clear();
    if (m_server->isListening())
        m_server->close();
}

// ---- connections and frames ----

void TransferReceiver::onNewConnection()
{
    while (QTcpSocket *socket = m_server->nextPendingConnection()) {
        PeerSocket::tune(socket);
        socket->setReadBufferSize(SOCKET_READ_BUFFER);
        m_connections.insert(socket, Connection());
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { onSocketReadyRead(socket); });
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] { onSocketDisconnected(socket); });
        connect(socket, &QTcpSocket::errorOccurred, this, [this, socket] { onSocketDisconnected(socket); });
    }
}

void TransferReceiver::onSocketReadyRead(QTcpSocket *socket)
{
    const auto it = m_connections.constFind(socket);
    if (it == m_connections.cend() || it->closing)
        return;
    // While a digest runs the bytes stay in the socket (bounded), not in our buffer.
    if (it->session && it->session->isHashing())
        return;
    readAndParse(socket);
}

void TransferReceiver::readAndParse(QTcpSocket *socket)
{
    auto it = m_connections.find(socket);
    if (it == m_connections.end())
        return;
    it->reader.append(socket->readAll());
    parseFrames(socket);
}

void TransferReceiver::parseFrames(QTcpSocket *socket)
{
    Frame frame;
    for (;;) {
        // Looked up again each time: a dispatched frame may have ended the connection.
        auto it = m_connections.find(socket);
        if (it == m_connections.end() || it->closing)
            return;
        if (it->session && it->session->isHashing())
            return; // resumed by onDigestFinished
        switch (it->reader.next(&frame)) {
        case FrameReader::Status::NeedMore:
            return;
        case FrameReader::Status::BadMagic:
            failConnection(socket, "bad frame magic");
            return;
        case FrameReader::Status::TooLarge:
            failConnection(socket, "frame too large");
            return;
        case FrameReader::Status::Frame:
            processPacket(socket, frame.type, frame.payload, false);
            break;
        }
    }
}

// decrypted: the frame came out of an EncryptedFrame.
void TransferReceiver::processPacket(QTcpSocket *socket, PacketType type, const QByteArray &payload, bool decrypted)
{
    if (type == EncryptedFrame) {
        if (!decrypted) // one inside another is ignored
            handleEncryptedFrame(socket, payload);
        return;
    }
    ReceiveSession *session = sessionOf(socket);
    if (!decrypted && needsSealing(type) && ShareSecurityManager::instance()->isEncryptionEnabled()) {
        if (type == TransferRequest) {
            socket->write(plainRefusal("接收端已开启局域网加密保护，请在设置中启用相同传输密钥后重试。"));
            socket->flush();
        }
        if (session)
            cleanupSession(session);
        else
            finishConnection(socket);
        return;
    }

    switch (type) {
    case TransferRequest:
        handleTransferRequest(socket, payload, decrypted);
        break;
    case FileHeader:
        if (session && session->isAccepted() && !session->handleFileHeader(payload))
            cleanupSession(session);
        break;
    case FileData:
        if (session && session->isAccepted() && !session->handleFileData(payload))
            cleanupSession(session);
        break;
    case FileEnd:
        if (session && session->isAccepted())
            session->handleFileEnd(payload);
        break;
    case TransferComplete:
        // Only a transfer that was accepted can be complete.
        if (session && session->isAccepted())
            completeSession(session);
        break;
    case Cancel:
        if (session)
            cancelSession(session, QString::fromUtf8(payload));
        break;
    case Ping:
        handlePing(socket, payload);
        break;
    case QuickNote:
        handleQuickNote(socket, payload);
        break;
    case ListShares:
    case ListDirectory:
    case DownloadRequest:
    case ThumbnailRequest:
        // Share requests, plain or sealed alike, one per connection: the connection
        // leaves this receiver for their handler (bytes after the request are dropped).
        // A transfer's connection keeps its session and serves no share request.
        if (!session) {
            handOverConnection(socket);
            ShareRequestHandler::serve(socket, type, payload, this);
        }
        break;
    default:
        break; // a type this receiver does not serve is ignored
    }
}

void TransferReceiver::handleEncryptedFrame(QTcpSocket *socket, const QByteArray &payload)
{
    PacketType innerType;
    QByteArray innerPayload;
    if (ShareSecurityManager::instance()->decryptFrame(payload, &innerType, &innerPayload)) {
        processPacket(socket, innerType, innerPayload, true);
        return;
    }
    socket->write(plainRefusal("传输密钥校验失败，请确认收发双方配置了相同的加密口令。"));
    socket->flush();
    if (ReceiveSession *session = sessionOf(socket))
        cleanupSession(session);
    else
        finishConnection(socket);
}

// ---- requests ----

void TransferReceiver::handleTransferRequest(QTcpSocket *socket, const QByteArray &payload, bool decrypted)
{
    // One request per connection: a second one would answer a question the user is
    // shown a different manifest for.
    if (ReceiveSession *earlier = sessionOf(socket)) {
        qCDebug(lcTransfer) << "[TransferReceiver] Second request on one connection from" << peerAddress(socket);
        cleanupSession(earlier);
        return;
    }
    const TransferManifest manifest = TransferManifest::fromJson(QJsonDocument::fromJson(payload).object());
    ReceiveSession *session = createSession(socket, manifest, decrypted);
    if (session->isDropBox()) {
        handleDropBox(session);
        return;
    }
    const ShareSecurityManager *security = ShareSecurityManager::instance();
    const bool allowed = !security->isTrustPinEnabled() || security->isDeviceTrusted(manifest.senderId);
    if (m_autoAccept && allowed) {
        sendResponse(session, true, m_saveDirectory, QString());
    } else if (pendingSessionOf(m_currentRequestSocket)) {
        m_waitingRequests.append(socket);
    } else {
        m_currentRequestSocket = socket;
        Q_EMIT transferRequestReceived(manifest.senderName, session->peerIp(), manifest);
    }
}

ReceiveSession *TransferReceiver::createSession(QTcpSocket *socket, const TransferManifest &manifest, bool encrypted)
{
    auto *session = new ReceiveSession(socket, peerAddress(socket), manifest, encrypted, &m_claimedPaths,
                                       m_config.digest, this);
    connect(session, &ReceiveSession::resumeNotified, this, &TransferReceiver::resumeNotified);
    connect(session, &ReceiveSession::checksumVerified, this, &TransferReceiver::checksumVerified);
    connect(session, &ReceiveSession::fileReceived, this, &TransferReceiver::fileReceived);
    connect(session, &ReceiveSession::errorOccurred, this, &TransferReceiver::errorOccurred);
    connect(session, &ReceiveSession::progressed, this,
            [this, session](bool fromData) { reportProgress(session, fromData); });
    connect(session, &ReceiveSession::digestFinished, this, [this, session] { onDigestFinished(session); });
    m_connections[socket].session = session;
    return session;
}

void TransferReceiver::handleDropBox(ReceiveSession *session)
{
    const TransferManifest &manifest = session->manifest();
    const ShareManager *shares = ShareManager::instance();
    const SharedFolder share = shares->findShare(manifest.targetShareId);
    QString refusal;
    QString folder;
    if (share.id.isEmpty()) {
        refusal = text("目标共享文件夹不存在或已取消共享");
    } else if (!share.allowUpload) {
        refusal = text("该共享文件夹未开启投递箱模式 (禁止上传)");
    } else if (!shares->checkAccess(share.id, manifest.password)) {
        refusal = text("访问密码错误，无法向该文件夹投递文件");
    } else if (manifest.targetSubPath.isEmpty()) {
        folder = share.localPath; // made by sendResponse when missing
    } else {
        QString cleaned;
        folder = SecurityUtils::resolveSafePath(share.localPath, manifest.targetSubPath, &cleaned, true);
        if (folder.isEmpty()) {
            refusal = text("禁止向非法越界子目录投递文件");
        } else if (!QFileInfo(folder).isDir()) {
            // Made when missing; a file in the way (or a folder that cannot be made)
            // refuses the upload instead of failing every file in it.
            if (!cleaned.isEmpty())
                QDir(share.localPath).mkpath(cleaned);
            folder = SecurityUtils::resolveSafePath(share.localPath, manifest.targetSubPath, nullptr, true);
            if (folder.isEmpty() || !QFileInfo(folder).isDir())
                refusal = text("目标子目录路径非法");
        }
    }
    if (!refusal.isEmpty()) {
        sendResponse(session, false, QString(), refusal);
        return;
    }
    sendResponse(session, true, folder, QString());
    if (session->isAccepted())
        Q_EMIT dropBoxFilesReceived(share.name, manifest.senderName, manifest.totalFiles, manifest.totalBytes);
}

void TransferReceiver::sendResponse(ReceiveSession *session, bool accepted, const QString &saveDir,
                                    const QString &reason)
{
    if (!session->socket() || session->hasEnded())
        return;
    QJsonObject response{{QStringLiteral("accepted"), accepted}, {QStringLiteral("supportResume"), true}};
    if (!accepted)
        response.insert(QStringLiteral("message"), reason.isEmpty() ? text("用户拒绝接收传输请求。") : reason);
    session->send(TransferResponse, compact(response));
    if (!accepted || session->hasEnded()) { // the write may have found the peer gone
        cleanupSession(session);
        return;
    }
    // Trust is what lets a sender's later requests skip the user; a drop-box upload
    // asked nobody, so it earns none.
    if (!session->isDropBox() && !session->manifest().senderId.isEmpty())
        ShareSecurityManager::instance()->trustDevice(session->manifest().senderId);
    const QString folder = saveDir.isEmpty() ? m_saveDirectory : saveDir;
    QDir().mkpath(folder); // files are resolved under it: it has to exist
    session->accept(folder, QDateTime::currentMSecsSinceEpoch());
    if (!sessionOf(m_progressSocket))
        m_progressSocket = session->socket();
    Q_EMIT transferStarted();
    Q_EMIT activeTransferCountChanged(activeSessionCount());
}

void TransferReceiver::respondToRequest(bool accepted, const QString &saveDir, const QString &reason)
{
    const QPointer<QTcpSocket> socket = m_currentRequestSocket;
    m_currentRequestSocket = nullptr;
    if (ReceiveSession *session = pendingSessionOf(socket))
        sendResponse(session, accepted, saveDir, reason);
    presentNextRequest();
}

void TransferReceiver::presentNextRequest()
{
    if (pendingSessionOf(m_currentRequestSocket))
        return;
    m_currentRequestSocket = nullptr;
    while (!m_waitingRequests.isEmpty()) {
        const QPointer<QTcpSocket> socket = m_waitingRequests.takeFirst();
        ReceiveSession *session = pendingSessionOf(socket);
        if (!session || socket->state() != QAbstractSocket::ConnectedState)
            continue;
        m_currentRequestSocket = socket;
        Q_EMIT transferRequestReceived(session->manifest().senderName, session->peerIp(), session->manifest());
        return;
    }
}

// ---- progress and digests ----

void TransferReceiver::reportProgress(ReceiveSession *session, bool fromData)
{
    QTcpSocket *socket = session->socket();
    if (!socket)
        return;
    if (fromData && !sessionOf(m_progressSocket))
        m_progressSocket = socket;
    if (m_progressSocket != socket)
        return;
    const TransferManifest &manifest = session->manifest();
    Q_EMIT progressUpdated(session->currentIndex() + 1, manifest.totalFiles, session->currentFileName(),
                           session->fileBytesReceived(), session->fileSize(), session->totalReceived(),
                           manifest.totalBytes);
}

void TransferReceiver::onDigestFinished(ReceiveSession *session)
{
    QTcpSocket *socket = session->socket();
    if (socket && sessionOf(socket) == session) {
        readAndParse(socket); // what waited in the socket and in the reader
        return;
    }
    if (m_orphans.contains(session))
        scanLeftover(session);
}

// The connection closed while the digest ran: what it still sent decides how the
// session ends. Only TransferComplete and Cancel count; anything else is skipped.
void TransferReceiver::scanLeftover(ReceiveSession *session)
{
    const ShareSecurityManager *security = ShareSecurityManager::instance();
    FrameReader &reader = session->leftover();
    Frame frame;
    while (reader.next(&frame) == FrameReader::Status::Frame) {
        bool sealed = false;
        if (frame.type == EncryptedFrame) {
            if (!security->decryptFrame(frame.payload, &frame.type, &frame.payload))
                break;
            sealed = true;
        }
        if (!sealed && needsSealing(frame.type) && security->isEncryptionEnabled())
            break;
        if (frame.type == TransferComplete) {
            completeSession(session);
            return;
        }
        if (frame.type == Cancel) {
            cancelSession(session, QString::fromUtf8(frame.payload));
            return;
        }
    }
    cancelSession(session, text("对方提前断开连接。"));
}

// ---- the end of a session ----

void TransferReceiver::completeSession(ReceiveSession *session)
{
    const SessionSummary s(session);
    cleanupSession(session);
    Q_EMIT transferFinished(s.saveDir);
    Q_EMIT sessionFinished(s.saveDir, s.peerName, s.peerIp, s.manifest, s.startTimeMs, activeSessionCount());
}

void TransferReceiver::cancelSession(ReceiveSession *session, const QString &reason)
{
    const SessionSummary s(session);
    cleanupSession(session);
    Q_EMIT transferCanceled(reason);
    Q_EMIT sessionCanceled(reason, s.peerName, s.peerIp, s.manifest, s.startTimeMs, activeSessionCount());
}

void TransferReceiver::cleanupSession(ReceiveSession *session)
{
    if (session->hasEnded())
        return;
    QTcpSocket *socket = session->socket();
    session->end();
    session->disconnect(this);
    session->deleteLater();
    m_orphans.removeOne(session);
    if (socket) {
        const auto it = m_connections.find(socket);
        if (it != m_connections.end() && it->session == session) {
            it->session = nullptr;
            finishConnection(socket);
        }
        if (socket == m_currentRequestSocket) {
            m_currentRequestSocket = nullptr;
            presentNextRequest();
        }
        if (socket == m_progressSocket) {
            m_progressSocket = nullptr;
            for (ReceiveSession *other : allSessions()) {
                if (other->isAccepted() && other->socket()) {
                    m_progressSocket = other->socket();
                    break;
                }
            }
        }
    }
    Q_EMIT activeTransferCountChanged(activeSessionCount());
}

void TransferReceiver::cancelAllReceives()
{
    const QList<ReceiveSession *> sessions = allSessions();
    if (sessions.isEmpty())
        return;
    // Every request goes: none of them is presented on the way.
    m_waitingRequests.clear();
    m_currentRequestSocket = nullptr;
    const QString reason = text("您已取消接收");
    for (ReceiveSession *session : sessions) {
        if (session->hasEnded())
            continue;
        const bool accepted = session->isAccepted();
        if (accepted && session->socket() && session->socket()->state() == QAbstractSocket::ConnectedState)
            session->send(Cancel, QByteArrayLiteral("Canceled by receiver"));
        const SessionSummary s(session);
        cleanupSession(session);
        if (accepted)
            Q_EMIT sessionCanceled(reason, s.peerName, s.peerIp, s.manifest, s.startTimeMs, activeSessionCount());
    }
    Q_EMIT transferCanceled(reason);
}

int TransferReceiver::activeSessionCount() const
{
    int count = 0;
    for (const ReceiveSession *session : allSessions())
        count += session->isAccepted() ? 1 : 0;
    return count;
}

// ---- pings and notes ----

void TransferReceiver::handlePing(QTcpSocket *socket, const QByteArray &payload)
{
    DeviceInfo device = DeviceInfo::fromJson(QJsonDocument::fromJson(payload).object());
    device.ip = PeerAddress::announcedOr(device.ip, peerAddress(socket));
    // A ping that names no computer is still answered, but reported to nobody.
    if (!device.id.isEmpty())
        Q_EMIT pingDeviceDiscovered(device);
    socket->write(makePacket(PingReply, compact(m_localDevice.toJson())));
    finishConnection(socket);
}

// One note per connection.
void TransferReceiver::handleQuickNote(QTcpSocket *socket, const QByteArray &payload)
{
    const QJsonDocument doc = QJsonDocument::fromJson(payload);
    if (doc.isObject()) {
        QuickNoteItem note = QuickNoteItem::fromJson(doc.object());
        if (note.senderIp.isEmpty())
            note.senderIp = peerAddress(socket);
        ClipboardSyncManager::instance()->handleIncomingNote(note);
    }
    if (m_connections.contains(socket))
        finishConnection(socket);
}

// ---- connection funnel ----

void TransferReceiver::finishConnection(QTcpSocket *socket)
{
    auto it = m_connections.find(socket);
    if (it != m_connections.end())
        it->closing = true;
    socket->flush();
    socket->disconnectFromHost(); // disconnected follows once the answer has left
}

void TransferReceiver::failConnection(QTcpSocket *socket, const char *reason)
{
    qCDebug(lcTransfer) << "[TransferReceiver] Dropping connection from" << peerAddress(socket) << ":" << reason;
    ReceiveSession *session = sessionOf(socket);
    if (session && session->isAccepted()) {
        Q_EMIT errorOccurred(text("非法协议包，断开连接。"));
        cleanupSession(session);
        return;
    }
    if (session)
        m_connections[socket].session = nullptr; // the connection goes at once, not gracefully
    socket->abort();
    releaseConnection(socket);
    if (session)
        cleanupSession(session); // a pending request vanishes without a word
}

void TransferReceiver::onSocketDisconnected(QTcpSocket *socket)
{
    const auto it = m_connections.find(socket);
    if (it == m_connections.end())
        return;
    ReceiveSession *session = it->session;
    if (session && session->isHashing()) {
        // The session ends when its digest does; what the peer sent last decides how.
        FrameReader &leftover = session->leftover();
        leftover = it->reader;
        leftover.append(socket->readAll());
        session->detachSocket();
        m_orphans.append(session);
        it->session = nullptr;
        releaseConnection(socket);
        return;
    }
    it->session = nullptr;
    releaseConnection(socket);
    if (!session)
        return;
    const bool accepted = session->isAccepted();
    if (accepted) {
        cancelSession(session, text("对方非正常断开连接。"));
    } else {
        cleanupSession(session); // a pending request that vanishes is dropped without a signal
    }
}

void TransferReceiver::handOverConnection(QTcpSocket *socket)
{
    m_connections.remove(socket);
    socket->disconnect(this);
}

void TransferReceiver::releaseConnection(QTcpSocket *socket)
{
    handOverConnection(socket);
    socket->deleteLater();
}

// ---- lookups ----

ReceiveSession *TransferReceiver::sessionOf(const QTcpSocket *socket) const
{
    if (!socket)
        return nullptr;
    const auto it = m_connections.constFind(const_cast<QTcpSocket *>(socket));
    return it == m_connections.cend() ? nullptr : it->session;
}

ReceiveSession *TransferReceiver::pendingSessionOf(const QTcpSocket *socket) const
{
    ReceiveSession *session = sessionOf(socket);
    return session && !session->isAccepted() ? session : nullptr;
}

QList<ReceiveSession *> TransferReceiver::allSessions() const
{
    QList<ReceiveSession *> sessions;
    for (const Connection &connection : m_connections) {
        if (connection.session)
            sessions.append(connection.session);
    }
    sessions.append(m_orphans);
    return sessions;
}

QString TransferReceiver::peerAddress(const QTcpSocket *socket)
{
    return PeerAddress::text(socket->peerAddress());
}
