/*
 * Runs each browser connection through one request and one answer. An accepted socket waits in
 * m_pendingRequests while onClientReadyRead gathers its head and body; it then leaves that table
 * and either gets a buffered reply through sendResponse, which closes it, or moves into m_sessions
 * through adoptConnection and is driven by its session. A socket in neither table counts as
 * answered, and further input from it is dropped. One timer per socket enforces whichever deadline
 * fits its present state. Body reservations are given back through takePending, so a request with
 * a reservation has to leave the table that way.
 */
#include "web/webtransferserver.h"

#include "security/sharesecuritymanager.h"
#include "sharing/sharemanager.h"
#include "transfer/connectionquota.h"
#include "transfer/networkdiscovery.h"
#include "web/webfilesession.h"
#include "web/webfiletypes.h"
#include "web/weblogging.h"
#include "web/webnotehandler.h"
#include "web/webpreviewpage.h"
#include "web/websharehandler.h"
#include "web/websockethub.h"
#include "web/webtemplate.h"
#include "web/webtokenhandler.h"
#include "web/webuploadhandler.h"

#include <QDir>
#include <QHostInfo>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

namespace {
// The object name under which idleTimer() finds the timer among the socket's children, so no table
// of timers has to be kept in step with the sockets.
const char IdleTimerName[] = "webIdleTimer";
} // namespace

WebTransferServer *WebTransferServer::instance()
{
    // Built on the first call and destroyed at program exit; it has no parent object that could
    // delete it earlier.
    static WebTransferServer server{ShareManager::instance(), ShareSecurityManager::instance()};
    return &server;
}

WebTransferServer::WebTransferServer(ShareManager *shares, ShareSecurityManager *security, QObject *parent)
    : WebTransferServer(shares, security, nullptr, parent)
{
}

// The handlers receive this while the server is still under construction. They are declared after
// m_router, so they are built after it and destroyed before it, and the routes they register below
// go into a finished router.
WebTransferServer::WebTransferServer(ShareManager *shares, ShareSecurityManager *security,
                                     ClipboardSyncManager *notes, QObject *parent)
    : QObject(parent)
    , m_tcpServer(new QTcpServer(this))
    , m_shares(shares ? shares : ShareManager::instance())
    , m_security(security ? security : ShareSecurityManager::instance())
    , m_connectionQuota(new ConnectionQuota(MaxConnectionsPerAddress, "WebTransferServer", this))
    , m_uploads(std::make_unique<WebUploadHandler>(this))
    , m_notes(std::make_unique<WebNoteHandler>(this, notes))
    , m_webSockets(std::make_unique<WebSocketHub>(this, notes))
    , m_tokens(std::make_unique<WebTokenHandler>(this))
    , m_shareRoutes(std::make_unique<WebShareHandler>(this))
{
    // Qt returns an empty path when it cannot determine the location; an empty save directory
    // would make uploads resolve against the working directory, so the home directory stands in.
    m_saveDir = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
    if (m_saveDir.isEmpty())
        m_saveDir = QDir::homePath();
    connect(m_tcpServer, &QTcpServer::newConnection, this, &WebTransferServer::onNewConnection);
    // The route families fill the router here, before start() can accept a connection, so the
    // first request already finds the whole table.
    m_tokens->registerRoutes(m_router);
    m_shareRoutes->registerRoutes(m_router);
    m_uploads->registerRoutes(m_router);
    m_notes->registerRoutes(m_router);
    m_webSockets->registerRoutes(m_router);
}

WebTransferServer::~WebTransferServer()
{
    // Runs while the handlers still exist, because members are destroyed after this body: stop()
    // needs m_uploads to end the uploads.
    stop();
}

// ---- listener ----

bool WebTransferServer::start(quint16 port, const QHostAddress &address)
{
    if (m_tcpServer->isListening()) {
        // Compared with the port really bound, not the one asked for earlier. If start(8080) had
        // to settle for 8083, a second start(8080) stops the server and tries 8080 again, while
        // start(8083) changes nothing.
        if (port == m_port)
            return true;
        stop();
    }
    bool listening = false;
    // The int counter can pass 65535 without wrapping, which a quint16 could not. From 8080 the
    // tries run to 8099; from 65530 they end after six, at 65535. With port 0 the first try
    // already lets the system choose.
    for (int candidate = port; !listening && candidate < port + PortAttempts && candidate <= 65535; ++candidate)
        listening = m_tcpServer->listen(address, quint16(candidate));
    // Port 0 asks the system for a free port, so start() fails just when even that is refused.
    if (!listening && !m_tcpServer->listen(address, 0)) {
        qCWarning(lcWeb) << "[WebTransferServer] cannot listen:" << m_tcpServer->errorString();
        return false;
    }
    // Read back from the socket because the port may be a later candidate or the system's choice.
    // It has to be set before the signal, since serverUrl() builds its text from it.
    m_port = m_tcpServer->serverPort();
    qCDebug(lcWeb) << "[WebTransferServer] listening on port" << m_port;
    Q_EMIT serverStarted(serverUrl(), m_port);
    return true;
}

void WebTransferServer::stop()
{
    // Makes a repeated stop() harmless: the destructor calls it again after an explicit stop, and
    // serverStopped is not emitted a second time.
    if (!m_tcpServer->isListening())
        return;
    // Listening ends first, so no new connection is accepted while the existing ones are being
    // wound up.
    m_tcpServer->close();
    cancelAllUploads();
    stopSessions(WebStreamSession::Kind::Download);
    stopSessions(WebStreamSession::Kind::Zip);
    stopSessions(WebStreamSession::Kind::WebSocket);
    // The sockets are copied out and the table emptied before the first disconnect, because
    // disconnectFromHost() may emit disconnected at once and onClientDisconnected() edits the same
    // table. The reservation total is zeroed with it, as no entry is left to give its share back.
    const QList<QTcpSocket *> pending = m_pendingRequests.keys();
    m_pendingRequests.clear();
    m_reservedBodyBytes = 0;
    for (QTcpSocket *socket : pending)
        socket->disconnectFromHost();
    Q_EMIT serverStopped();
}

bool WebTransferServer::isListening() const
{
    return m_tcpServer->isListening();
}

QString WebTransferServer::serverUrl(const QString &host) const
{
    QString shown = host.isEmpty() ? m_preferredHost : host;
    // With no host given, none pinned and no address found, the URL names the loopback address,
    // which works on this computer alone.
    if (shown.isEmpty()) {
        const auto addresses = NetworkDiscovery::availableAddresses();
        shown = addresses.isEmpty() ? QStringLiteral("127.0.0.1") : addresses.first().first;
    }
    return QStringLiteral("http://%1:%2").arg(shown).arg(m_port);
}

void WebTransferServer::setPreferredHost(const QString &host)
{
    // Text of nothing but spaces becomes empty and so removes the pin.
    const QString trimmed = host.trimmed();
    if (trimmed == m_preferredHost)
        return;
    m_preferredHost = trimmed;
    // The listening socket stays as it is; the signal is sent again so that whoever shows the URL
    // gets the new one.
    if (isListening())
        Q_EMIT serverStarted(serverUrl(), m_port);
}

// ---- uploads ----

bool WebTransferServer::hasActiveUploads() const
{
    return !sessions(WebStreamSession::Kind::Upload).isEmpty();
}

void WebTransferServer::cancelAllUploads()
{
    m_uploads->cancelAllUploads();
}

// ---- connections ----

QString WebTransferServer::clientAddress(const QTcpSocket *socket)
{
    // A dual-stack socket reports an IPv4 peer in the mapped form. Cutting the seven characters of
    // the prefix gives a client one spelling, which the quota, the blacklist and the owner checks
    // of partial files all compare as text.
    QString address = socket->peerAddress().toString();
    if (address.startsWith(QLatin1String("::ffff:")))
        address.remove(0, 7);
    return address;
}

void WebTransferServer::onNewConnection()
{
    // One newConnection signal may stand for several waiting sockets, so the queue is drained
    // until it returns null.
    while (QTcpSocket *socket = m_tcpServer->nextPendingConnection()) {
        // A socket over the quota is dropped without a reply. It enters no table and has no
        // signals connected, so it must be scheduled for deletion here; onClientDisconnected()
        // will not see it.
        if (!m_connectionQuota->admit(socket, clientAddress(socket))) {
            socket->abort();
            socket->deleteLater();
            continue;
        }
        // The entry has to exist before readyRead is handled: onClientReadyRead() takes a socket
        // without entry or session as answered and throws its bytes away.
        m_pendingRequests.insert(socket, HttpRequest());
        connect(socket, &QTcpSocket::readyRead, this, &WebTransferServer::onClientReadyRead);
        connect(socket, &QTcpSocket::bytesWritten, this, &WebTransferServer::onClientBytesWritten);
        connect(socket, &QTcpSocket::disconnected, this, &WebTransferServer::onClientDisconnected);
        idleTimer(socket)->start(m_idleTimeout); // the head's deadline: reading does not move it
    }
}

QTimer *WebTransferServer::idleTimer(QTcpSocket *socket)
{
    // Created on first use and reused afterwards, so starting the timer for a new phase replaces
    // the deadline of the phase before instead of running beside it.
    auto *timer = socket->findChild<QTimer *>(QLatin1String(IdleTimerName), Qt::FindDirectChildrenOnly);
    if (!timer) {
        timer = new QTimer(socket); // goes with the socket, and the connection below with it
        timer->setObjectName(QLatin1String(IdleTimerName));
        // A timer that has fired stays silent until somebody starts it again, which is why
        // onSendingIdle() has to rearm it when it decides to wait on.
        timer->setSingleShot(true);
        connect(timer, &QTimer::timeout, this, [this, socket] { onConnectionIdle(socket); });
    }
    return timer;
}

void WebTransferServer::onConnectionIdle(QTcpSocket *socket)
{
    if (isSending(socket)) {
        onSendingIdle(socket);
        return;
    }
    // Stays null for a connection that none of the reading rules covers, such as a WebSocket
    // session; such a connection is left open.
    const char *what = nullptr;
    const auto pending = m_pendingRequests.constFind(socket);
    if (pending != m_pendingRequests.cend()) {
        // The same timer serves both deadlines, and headerComplete tells which one ran out.
        what = pending->headerComplete ? "request body stalled" : "request head not complete in time";
    } else if (const WebStreamSession *stream = session(socket);
               stream && stream->kind() == WebStreamSession::Kind::Upload) {
        what = "upload stream stalled"; // the disconnect keeps its partial file for a resume
    }
    if (!what)
        return;
    qCDebug(lcWeb) << "[WebTransferServer]" << what << "from" << clientAddress(socket) << ": closed";
    socket->disconnectFromHost();
}

bool WebTransferServer::isSending(QTcpSocket *socket) const
{
    // The pending table is asked first because a socket without a session is ambiguous: with an
    // entry its request is still being read, without one it has been answered.
    if (m_pendingRequests.contains(socket))
        return false;
    const WebStreamSession *stream = session(socket);
    return !stream || stream->kind() == WebStreamSession::Kind::Download
        || stream->kind() == WebStreamSession::Kind::Zip;
}

void WebTransferServer::watchSending(QTcpSocket *socket)
{
    // Each call starts the full timeout anew, so the limit applies to a gap in progress and not to
    // the length of the whole reply.
    idleTimer(socket)->start(m_sendStallTimeout);
}

void WebTransferServer::onSendingIdle(QTcpSocket *socket)
{
    // The socket may already be closed and merely waiting for its deletion; rearming would serve
    // no purpose.
    if (socket->state() == QAbstractSocket::UnconnectedState)
        return;
    if (socket->bytesToWrite() == 0) {
        watchSending(socket); // paced, or a ZIP walk still going: nothing waits for the client
        return;
    }
    qCDebug(lcWeb) << "[WebTransferServer] client" << clientAddress(socket) << "reads nothing of its reply: closed";
    socket->abort(); // what it left unread would keep the connection for ever
}

void WebTransferServer::onClientReadyRead()
{
    auto *socket = qobject_cast<QTcpSocket *>(sender());
    if (!socket)
        return;
    // Sessions come first, since an adopted socket has no pending entry and would otherwise fall
    // into the branch that discards input.
    if (WebStreamSession *session = m_sessions.value(socket)) {
        // Just uploads live on incoming bytes. What a downloading client sends must not extend its
        // deadline, which depends on its reading.
        if (session->kind() == WebStreamSession::Kind::Upload)
            idleTimer(socket)->start(m_idleTimeout);
        session->readyRead();
        return;
    }
    const auto it = m_pendingRequests.find(socket);
    if (it == m_pendingRequests.end()) {
        socket->readAll(); // answered already: whatever else comes is dropped
        return;
    }
    it->buffer += socket->readAll();
    // While the head is incomplete the timer is left alone: a client sending one byte a second is
    // still closed 30 seconds after it was accepted, under the default timeout.
    if (!it->headerComplete)
        readHead(socket);
    else
        idleTimer(socket)->start(m_idleTimeout); // the body moved on
    // Called after readHead() too, since a short request may arrive whole in one read. It looks
    // the socket up again because readHead() may have taken the entry out, leaving the iterator
    // above invalid.
    dispatchWhenComplete(socket);
}

void WebTransferServer::readHead(QTcpSocket *socket)
{
    // This reference dies with the table entry, so each branch that calls takePending() returns
    // without touching it again.
    HttpRequest &request = m_pendingRequests[socket];
    const HttpRequestHead::ParseResult parsed = HttpRequestHead::parse(request.buffer);
    switch (parsed.status) {
    // The bytes stay in the buffer, and the next read parses the longer buffer from its beginning.
    case HttpRequestHead::Status::Incomplete:
        return;
    case HttpRequestHead::Status::TooLarge:
        takePending(socket);
        sendText(socket, HttpStatus::HeaderFieldsTooLarge, QStringLiteral("Request header too large"));
        return;
    // A head with an unusable length goes on for now: its Host and the client's address are still
    // checked below, before the 400 is sent.
    case HttpRequestHead::Status::Bad:
    case HttpRequestHead::Status::Ok:
        break;
    }
    request.head = parsed.head;
    // From here on the buffer holds body bytes alone. If 300 bytes came and the head took 220, 80
    // remain, and dispatchWhenComplete() can compare the size with contentLength directly.
    request.buffer.remove(0, parsed.consumed);
    request.headerComplete = true;
    request.clientIp = clientAddress(socket);
    if (!request.hasServedHost(QHostInfo::localHostName())) {
        const HttpRequest refused = takePending(socket);
        qCDebug(lcWeb) << "[WebTransferServer] request for host" << refused.head.header(u"host") << "from"
                       << refused.clientIp << "refused";
        sendText(socket, HttpStatus::MisdirectedRequest, QStringLiteral("Misdirected Request"));
        return;
    }
    // A body whose end cannot be known would be read as file data or hang: refused
    // before any route runs, a blocked address still refused as blocked.
    const bool badLength = parsed.status == HttpRequestHead::Status::Bad;
    if (badLength || parsed.head.isChunked()) {
        HttpRequest refused = takePending(socket);
        if (refuseBlocked(socket, refused))
            return;
        if (badLength)
            sendText(socket, HttpStatus::BadRequest, QStringLiteral("Invalid Content-Length"));
        else
            sendText(socket, HttpStatus::LengthRequired, QStringLiteral("Chunked bodies are not supported"));
        return;
    }
    // Head routes get the connection before a buffer is reserved, so a raw upload is bound neither
    // by MaxBufferedBody nor by the shared budget.
    if (runHeadRoutes(socket))
        return;
    admitBody(socket);
}

void WebTransferServer::admitBody(QTcpSocket *socket)
{
    HttpRequest &request = m_pendingRequests[socket];
    // Tested on the entry first, then the request is taken out before the reply is sent, because
    // sending may disconnect the socket and run its handler at once.
    if (m_security->isIpBlocked(request.clientIp)) {
        refuseBlocked(socket, takePending(socket));
        return;
    }
    const qint64 length = request.head.contentLength;
    if (length > MaxBufferedBody) {
        takePending(socket);
        sendResponse(socket, HttpStatus::PayloadTooLarge, HttpResponse::Json,
                     HttpResponse::jsonErrorBody(
                         QStringLiteral("Buffered payload exceeds 50MB limit, use binary stream upload")));
        return;
    }
    // Announced lengths count, not received bytes. With two bodies of 50 MB reserved, 28 MB of the
    // 128 are free: a body of 20 MB is admitted, one of 30 MB gets 503 and may come back later.
    if (length > BufferedBodyBudget - m_reservedBodyBytes) {
        const HttpRequest refused = takePending(socket);
        qCDebug(lcWeb) << "[WebTransferServer] no room to buffer" << length << "body bytes from" << refused.clientIp;
        sendResponse(socket, HttpStatus::ServiceUnavailable, HttpResponse::Json,
                     HttpResponse::jsonErrorBody(QStringLiteral("Server busy, try again later")),
                     {{"Retry-After", "5"}});
        return;
    }
    // The same number goes into the entry and into the total, so that takePending() can subtract
    // exactly what was added, however the request ends.
    request.reservedBodyBytes = length;
    m_reservedBodyBytes += length;
    idleTimer(socket)->start(m_idleTimeout);
}

bool WebTransferServer::runHeadRoutes(QTcpSocket *socket)
{
    // A copy, because the loop removes and reinserts the table entry, which would invalidate a
    // reference into it.
    const HttpRequestHead head = m_pendingRequests.value(socket).head;
    for (const WebRouter::HeadRoute *route : m_router.headRoutes(head.method, head.routePath)) {
        // Out of the table while the handler runs: it may reply, and a reply may
        // disconnect the socket at once.
        HttpRequest request = m_pendingRequests.take(socket);
        // A handler returns true once it has replied or taken the connection over. On false the
        // request goes back for the next route, so a declining handler has to leave it intact.
        // Nothing is reserved at this point, hence the plain take() above.
        if (route->handler(socket, request))
            return true;
        m_pendingRequests.insert(socket, std::move(request));
    }
    return false;
}

void WebTransferServer::dispatchWhenComplete(QTcpSocket *socket)
{
    // The entry may be gone by now, answered or adopted while its head was read; otherwise the
    // body has to be in completely before a route runs.
    const auto it = m_pendingRequests.constFind(socket);
    if (it == m_pendingRequests.cend() || !it->headerComplete || it->buffer.size() < it->head.contentLength)
        return;
    // Leaving the table before the handler runs marks the connection as answered and returns its
    // reservation.
    HttpRequest request = takePending(socket);
    request.body = request.buffer.left(request.head.contentLength); // bytes beyond the body are dropped
    request.buffer.clear();
    handleRequest(socket, request);
}

bool WebTransferServer::refuseBlocked(QTcpSocket *socket, const HttpRequest &request)
{
    if (!m_security->isIpBlocked(request.clientIp))
        return false;
    // The query is cut off for the log: "/api/upload?size=5" is recorded as "/api/upload".
    m_security->addAuditLog(request.clientIp, QStringLiteral("黑名单拦截"),
                            request.head.target.section(QLatin1Char('?'), 0, 0), QString());
    sendText(socket, HttpStatus::Forbidden, QStringLiteral("Access denied: IP blocked by host"),
             HttpResponse::TextPlainUtf8);
    return true;
}

HttpRequest WebTransferServer::takePending(QTcpSocket *socket)
{
    // Without an entry this yields a default request, so callers such as onClientDisconnected()
    // need not check first. The reservation is cleared in the returned copy, as it has been given
    // back already.
    HttpRequest request = m_pendingRequests.take(socket);
    m_reservedBodyBytes -= request.reservedBodyBytes;
    request.reservedBodyBytes = 0;
    return request;
}

void WebTransferServer::handleRequest(QTcpSocket *socket, HttpRequest &request)
{
    const QString &ip = request.clientIp;
    if (refuseBlocked(socket, request)) // blocked while its body was on the way
        return;
    // Emitted before routing, so a visit also counts when the path turns out to be unknown; a
    // blocked address does not get this far.
    Q_EMIT clientVisited(ip);

    const WebRouter::Match match = m_router.match(request.head.method, request.head.routePath);
    switch (match.result) {
    case WebRouter::Match::Result::MethodNotAllowed:
        sendText(socket, HttpStatus::MethodNotAllowed, QStringLiteral("Method Not Allowed"));
        return;
    case WebRouter::Match::Result::PageNotFound:
        sendText(socket, HttpStatus::NotFound, QStringLiteral("Page Not Found"));
        return;
    case WebRouter::Match::Result::WriteNotFound:
        sendText(socket, HttpStatus::NotFound, QStringLiteral("Not Found"));
        return;
    case WebRouter::Match::Result::Found:
        break;
    }
    // Asked after matching because the flag belongs to the route. Routes without it also answer
    // requests that come from another origin.
    if (match.route->flags.testFlag(WebRouter::StateChanging) && request.isCrossOrigin()) {
        qCDebug(lcWeb) << "[WebTransferServer] cross-origin" << request.head.method << request.head.routePath
                       << "refused from" << ip;
        sendText(socket, HttpStatus::Forbidden, QStringLiteral("Cross-origin request refused"));
        return;
    }
    // The handler has to reply or adopt the connection before it returns; the request lives in
    // dispatchWhenComplete() and is gone afterwards.
    match.route->handler(socket, request);
}

void WebTransferServer::onClientBytesWritten(qint64 bytes)
{
    auto *socket = qobject_cast<QTcpSocket *>(sender());
    if (!socket)
        return;
    // Bytes leaving the buffer show that the peer is taking data. Uploads and WebSockets are
    // excluded, since this would put the send-stall timeout in place of their own rule.
    if (isSending(socket))
        watchSending(socket); // the client reads
    if (WebStreamSession *session = m_sessions.value(socket))
        session->bytesWritten(bytes);
}

void WebTransferServer::onClientDisconnected()
{
    auto *socket = qobject_cast<QTcpSocket *>(sender());
    if (!socket)
        return;
    // The session is told while it is still in the table, because its ending may look it up there,
    // as finishUpload() does. If that took it out, the second lookup finds nothing and it is not
    // scheduled for deletion twice.
    if (WebStreamSession *session = m_sessions.value(socket))
        session->connectionLost();
    if (WebStreamSession *session = takeSession(socket))
        session->deleteLater();
    // Gives back the reservation of a body that was cut off halfway.
    takePending(socket);
    socket->deleteLater();
}

// ---- replies ----

void WebTransferServer::sendResponse(QTcpSocket *socket, const HttpStatus &status, const QByteArray &contentType,
                                     const QByteArray &body, const QMap<QByteArray, QByteArray> &extraHeaders)
{
    // Callers may answer a client that has already gone, for example when an upload ends through a
    // lost connection; nothing is written then.
    if (!socket || socket->state() != QAbstractSocket::ConnectedState)
        return;
    watchSending(socket);
    socket->write(HttpResponse::buffered(status, contentType, body, extraHeaders));
    socket->flush();
    // Qt closes the connection after the buffered bytes are out, so the reply is not cut short.
    socket->disconnectFromHost(); // may emit disconnected right here
}

void WebTransferServer::sendText(QTcpSocket *socket, const HttpStatus &status, const QString &text,
                                 const QByteArray &contentType)
{
    sendResponse(socket, status, contentType, text.toUtf8());
}

void WebTransferServer::sendJsonError(QTcpSocket *socket, const HttpStatus &status, const QString &error)
{
    sendResponse(socket, status, HttpResponse::Json, HttpResponse::jsonErrorBody(error));
}

void WebTransferServer::sendJson(QTcpSocket *socket, const QJsonObject &object, const QByteArray &contentType)
{
    sendResponse(socket, HttpStatus::Ok, contentType, HttpResponse::jsonBody(object));
}

void WebTransferServer::sendLockedOut(QTcpSocket *socket, const QString &clientIp)
{
    const qint64 waitMs = m_shares->passwordGuard().lockedFor(clientIp);
    // Rounded up to whole seconds and at least 1, so the client is not told to return too early:
    // 1500 ms gives 2, 1 ms gives 1, and 0 is raised to 1.
    const QByteArray seconds = QByteArray::number(qMax<qint64>(1, (waitMs + 999) / 1000));
    sendResponse(socket, HttpStatus::TooManyRequests, HttpResponse::Json,
                 HttpResponse::jsonErrorBody(ShareManager::lockedOutText()), {{"Retry-After", seconds}});
}

// ---- file replies ----

void WebTransferServer::serveFile(QTcpSocket *socket, const QString &filePath, const QString &rangeHeader,
                                  bool asAttachment, bool headOnly)
{
    WebFileSession::serve(this, socket, filePath, rangeHeader, asAttachment, headOnly);
}

QString WebTransferServer::mimeTypeForFile(const QString &fileName)
{
    return WebFileTypes::mimeTypeForFile(fileName);
}

QString WebTransferServer::buildPreviewPage(const QString &shareId, const QString &relativePath,
                                            const QFileInfo &file, const QString &password)
{
    return WebPreviewPage::build(shareId, relativePath, file, password);
}

QString WebTransferServer::loadIndexPage()
{
    return WebTemplate::indexPage();
}

// ---- sessions ----

void WebTransferServer::adoptConnection(WebStreamSession *session)
{
    QTcpSocket *socket = session->socket();
    // Does nothing after a head route, whose entry is already out; for an ordinary route it
    // ensures that the socket is not in both tables.
    takePending(socket);
    m_sessions.insert(socket, session);
    // A stream that reads keeps the idle rule of a body, one that writes the rule of a
    // reply; a WebSocket answers for itself.
    if (session->kind() == WebStreamSession::Kind::Upload)
        idleTimer(socket)->start(m_idleTimeout);
    else if (isSending(socket))
        watchSending(socket);
    else
        idleTimer(socket)->stop();
}

WebStreamSession *WebTransferServer::takeSession(QTcpSocket *socket)
{
    return m_sessions.take(socket);
}

QList<WebStreamSession *> WebTransferServer::sessions(WebStreamSession::Kind kind) const
{
    // Returns a list of its own, so callers can end sessions, and thereby change the table, while
    // they walk it.
    QList<WebStreamSession *> found;
    for (WebStreamSession *session : m_sessions) {
        if (session->kind() == kind)
            found.append(session);
    }
    return found;
}

void WebTransferServer::stopSessions(WebStreamSession::Kind kind)
{
    for (WebStreamSession *session : sessions(kind)) {
        // Fetched beforehand because it is the table key needed after serverStopping(), which may
        // already have taken the session out. A session still there is taken and deleted here.
        QTcpSocket *socket = session->socket();
        session->serverStopping();
        if (WebStreamSession *left = takeSession(socket))
            left->deleteLater();
    }
}
