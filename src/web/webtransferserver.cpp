#include "web/webtransferserver.h"

#include "security/sharesecuritymanager.h"
#include "sharing/sharemanager.h"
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
#include <QPointer>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

WebTransferServer *WebTransferServer::instance()
{
    static WebTransferServer server{ShareManager::instance(), ShareSecurityManager::instance()};
    return &server;
}

WebTransferServer::WebTransferServer(ShareManager *shares, ShareSecurityManager *security, QObject *parent)
    : WebTransferServer(shares, security, nullptr, parent)
{
}

WebTransferServer::WebTransferServer(ShareManager *shares, ShareSecurityManager *security,
                                     ClipboardSyncManager *notes, QObject *parent)
    : QObject(parent)
    , m_tcpServer(new QTcpServer(this))
    , m_shares(shares ? shares : ShareManager::instance())
    , m_security(security ? security : ShareSecurityManager::instance())
    , m_uploads(std::make_unique<WebUploadHandler>(this))
    , m_notes(std::make_unique<WebNoteHandler>(this, notes))
    , m_webSockets(std::make_unique<WebSocketHub>(this, notes))
    , m_tokens(std::make_unique<WebTokenHandler>(this))
    , m_shareRoutes(std::make_unique<WebShareHandler>(this))
{
    m_saveDir = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
    if (m_saveDir.isEmpty())
        m_saveDir = QDir::homePath();
    connect(m_tcpServer, &QTcpServer::newConnection, this, &WebTransferServer::onNewConnection);
    m_tokens->registerRoutes(m_router);
    m_shareRoutes->registerRoutes(m_router);
    m_uploads->registerRoutes(m_router);
    m_notes->registerRoutes(m_router);
    m_webSockets->registerRoutes(m_router);
}

WebTransferServer::~WebTransferServer()
{
    stop();
}

// ---- listener ----

bool WebTransferServer::start(quint16 port, const QHostAddress &address)
{
    if (m_tcpServer->isListening()) {
        if (port == m_port)
            return true;
        stop();
    }
    bool listening = false;
    for (int candidate = port; !listening && candidate < port + PortAttempts && candidate <= 65535; ++candidate)
        listening = m_tcpServer->listen(address, quint16(candidate));
    if (!listening && !m_tcpServer->listen(address, 0)) {
        qCWarning(lcWeb) << "[WebTransferServer] cannot listen:" << m_tcpServer->errorString();
        return false;
    }
    m_port = m_tcpServer->serverPort();
    qCDebug(lcWeb) << "[WebTransferServer] listening on port" << m_port;
    Q_EMIT serverStarted(serverUrl(), m_port);
    return true;
}

void WebTransferServer::stop()
{
    if (!m_tcpServer->isListening())
        return;
    m_tcpServer->close();
    cancelAllUploads();
    stopSessions(WebStreamSession::Kind::Download);
    stopSessions(WebStreamSession::Kind::Zip);
    stopSessions(WebStreamSession::Kind::WebSocket);
    const QList<QTcpSocket *> pending = m_pendingRequests.keys();
    m_pendingRequests.clear();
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
    if (shown.isEmpty()) {
        const auto addresses = NetworkDiscovery::availableAddresses();
        shown = addresses.isEmpty() ? QStringLiteral("127.0.0.1") : addresses.first().first;
    }
    return QStringLiteral("http://%1:%2").arg(shown).arg(m_port);
}

void WebTransferServer::setPreferredHost(const QString &host)
{
    const QString trimmed = host.trimmed();
    if (trimmed == m_preferredHost)
        return;
    m_preferredHost = trimmed;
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
    QString address = socket->peerAddress().toString();
    if (address.startsWith(QLatin1String("::ffff:")))
        address.remove(0, 7);
    return address;
}

void WebTransferServer::onNewConnection()
{
    while (QTcpSocket *socket = m_tcpServer->nextPendingConnection()) {
        m_pendingRequests.insert(socket, HttpRequest());
        connect(socket, &QTcpSocket::readyRead, this, &WebTransferServer::onClientReadyRead);
        connect(socket, &QTcpSocket::bytesWritten, this, &WebTransferServer::onClientBytesWritten);
        connect(socket, &QTcpSocket::disconnected, this, &WebTransferServer::onClientDisconnected);
        armHeadDeadline(socket);
    }
}

void WebTransferServer::armHeadDeadline(QTcpSocket *socket)
{
    QTimer::singleShot(m_headTimeout, this, [this, guard = QPointer<QTcpSocket>(socket)]() {
        if (!guard)
            return;
        const auto it = m_pendingRequests.constFind(guard.data());
        if (it != m_pendingRequests.cend() && !it->headerComplete) {
            qCDebug(lcWeb) << "[WebTransferServer] request head not complete in time from" << clientAddress(guard);
            guard->disconnectFromHost();
        }
    });
}

void WebTransferServer::onClientReadyRead()
{
    auto *socket = qobject_cast<QTcpSocket *>(sender());
    if (!socket)
        return;
    if (WebStreamSession *session = m_sessions.value(socket)) {
        session->readyRead();
        return;
    }
    const auto it = m_pendingRequests.find(socket);
    if (it == m_pendingRequests.end()) {
        socket->readAll(); // answered already: whatever else comes is dropped
        return;
    }
    it->buffer += socket->readAll();
    if (!it->headerComplete)
        readHead(socket);
    dispatchWhenComplete(socket);
}

void WebTransferServer::readHead(QTcpSocket *socket)
{
    HttpRequest &request = m_pendingRequests[socket];
    const HttpRequestHead::ParseResult parsed = HttpRequestHead::parse(request.buffer);
    switch (parsed.status) {
    case HttpRequestHead::Status::Incomplete:
        return;
    case HttpRequestHead::Status::TooLarge:
        m_pendingRequests.remove(socket);
        sendText(socket, HttpStatus::HeaderFieldsTooLarge, QStringLiteral("Request header too large"));
        return;
    case HttpRequestHead::Status::Bad:
    case HttpRequestHead::Status::Ok:
        break;
    }
    request.head = parsed.head;
    request.buffer.remove(0, parsed.consumed);
    request.headerComplete = true;
    request.clientIp = clientAddress(socket);
    // A body whose end cannot be known would be read as file data or hang: refused
    // before any route runs, a blocked address still refused as blocked.
    const bool badLength = parsed.status == HttpRequestHead::Status::Bad;
    if (badLength || parsed.head.isChunked()) {
        HttpRequest refused = m_pendingRequests.take(socket);
        if (refuseBlocked(socket, refused))
            return;
        if (badLength)
            sendText(socket, HttpStatus::BadRequest, QStringLiteral("Invalid Content-Length"));
        else
            sendText(socket, HttpStatus::LengthRequired, QStringLiteral("Chunked bodies are not supported"));
        return;
    }
    if (runHeadRoutes(socket))
        return;
    if (m_pendingRequests.value(socket).head.contentLength > MaxBufferedBody) {
        m_pendingRequests.remove(socket);
        sendResponse(socket, HttpStatus::PayloadTooLarge, HttpResponse::Json,
                     HttpResponse::jsonErrorBody(
                         QStringLiteral("Buffered payload exceeds 50MB limit, use binary stream upload")));
    }
}

bool WebTransferServer::runHeadRoutes(QTcpSocket *socket)
{
    const HttpRequestHead head = m_pendingRequests.value(socket).head;
    for (const WebRouter::HeadRoute *route : m_router.headRoutes(head.method, head.routePath)) {
        // Out of the table while the handler runs: it may reply, and a reply may
        // disconnect the socket at once.
        HttpRequest request = m_pendingRequests.take(socket);
        if (route->handler(socket, request))
            return true;
        m_pendingRequests.insert(socket, std::move(request));
    }
    return false;
}

void WebTransferServer::dispatchWhenComplete(QTcpSocket *socket)
{
    const auto it = m_pendingRequests.constFind(socket);
    if (it == m_pendingRequests.cend() || !it->headerComplete || it->buffer.size() < it->head.contentLength)
        return;
    HttpRequest request = m_pendingRequests.take(socket);
    request.body = request.buffer.left(request.head.contentLength); // bytes beyond the body are dropped
    request.buffer.clear();
    handleRequest(socket, request);
}

bool WebTransferServer::refuseBlocked(QTcpSocket *socket, const HttpRequest &request)
{
    if (!m_security->isIpBlocked(request.clientIp))
        return false;
    m_security->addAuditLog(request.clientIp, QStringLiteral("黑名单拦截"),
                            request.head.target.section(QLatin1Char('?'), 0, 0), QString());
    sendText(socket, HttpStatus::Forbidden, QStringLiteral("Access denied: IP blocked by host"),
             HttpResponse::TextPlainUtf8);
    return true;
}

void WebTransferServer::handleRequest(QTcpSocket *socket, HttpRequest &request)
{
    const QString &ip = request.clientIp;
    if (refuseBlocked(socket, request))
        return;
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
    if (match.route->flags.testFlag(WebRouter::StateChanging) && request.isCrossOrigin()) {
        qCDebug(lcWeb) << "[WebTransferServer] cross-origin" << request.head.method << request.head.routePath
                       << "refused from" << ip;
        sendText(socket, HttpStatus::Forbidden, QStringLiteral("Cross-origin request refused"));
        return;
    }
    match.route->handler(socket, request);
}

void WebTransferServer::onClientBytesWritten(qint64 bytes)
{
    auto *socket = qobject_cast<QTcpSocket *>(sender());
    if (WebStreamSession *session = socket ? m_sessions.value(socket) : nullptr)
        session->bytesWritten(bytes);
}

void WebTransferServer::onClientDisconnected()
{
    auto *socket = qobject_cast<QTcpSocket *>(sender());
    if (!socket)
        return;
    if (WebStreamSession *session = m_sessions.value(socket))
        session->connectionLost();
    if (WebStreamSession *session = takeSession(socket))
        session->deleteLater();
    m_pendingRequests.remove(socket);
    socket->deleteLater();
}

// ---- replies ----

void WebTransferServer::sendResponse(QTcpSocket *socket, const HttpStatus &status, const QByteArray &contentType,
                                     const QByteArray &body, const QMap<QByteArray, QByteArray> &extraHeaders)
{
    if (!socket || socket->state() != QAbstractSocket::ConnectedState)
        return;
    socket->write(HttpResponse::buffered(status, contentType, body, extraHeaders));
    socket->flush();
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
    m_pendingRequests.remove(socket);
    m_sessions.insert(socket, session);
}

WebStreamSession *WebTransferServer::takeSession(QTcpSocket *socket)
{
    return m_sessions.take(socket);
}

QList<WebStreamSession *> WebTransferServer::sessions(WebStreamSession::Kind kind) const
{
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
        QTcpSocket *socket = session->socket();
        session->serverStopping();
        if (WebStreamSession *left = takeSession(socket))
            left->deleteLater();
    }
}
