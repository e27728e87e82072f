#pragma once

#include "web/httprequest.h"
#include "web/httpresponse.h"
#include "web/webrouter.h"
#include "web/webstreamsession.h"

#include <QHash>
#include <QMap>
#include <QHostAddress>
#include <QObject>
#include <QString>

#include <chrono>
#include <memory>

class QFileInfo;
class QTcpServer;
class ConnectionQuota;
class QTcpSocket;
class QTimer;
class ShareManager;
class ShareSecurityManager;
class ClipboardSyncManager;
class WebNoteHandler;
class WebSocketHub;
class WebShareHandler;
class WebTokenHandler;
class WebUploadHandler;

// The HTTP/1.1 server for phone browsers: one request per connection, every reply
// closing it. It reads request heads and buffered bodies, routes complete requests
// through its WebRouter, and lets route families take connections over as streaming
// sessions (uploads, downloads, ZIP streams, WebSockets).
//
// What one LAN neighbour can hold is bounded: MaxConnectionsPerAddress open
// connections per address; a head within the idle timeout of its acceptance, then
// a body or upload stream that goes no longer than that without a byte; buffered
// bodies within BufferedBodyBudget together; a reply, download or ZIP stream whose
// client reads nothing for the send-stall timeout while bytes wait for it is closed
// (one paced by the send budget, or still walking its folders, waits as long as it
// needs). Requests whose Host is not a name of this computer get 421, and the
// blacklist is applied as soon as a head is in. Main thread only.
class WebTransferServer : public QObject
{
    Q_OBJECT
public:
    static constexpr quint16 DefaultPort = 8080;
    static constexpr int PortAttempts = 20;
    static constexpr qint64 MaxBufferedBody = 50 * 1024 * 1024;
    // What the bodies being buffered may announce together; beyond it a request is
    // refused with 503 before its body is read.
    static constexpr qint64 BufferedBodyBudget = 128 * 1024 * 1024;
    // Open connections one address may hold; more are closed as they arrive.
    static constexpr int MaxConnectionsPerAddress = 64;
    static constexpr std::chrono::milliseconds DefaultIdleTimeout{30000};
    static constexpr std::chrono::milliseconds DefaultSendStallTimeout{60000};

    static WebTransferServer *instance();

    // shares / security / notes null: their process-wide instances.
    explicit WebTransferServer(ShareManager *shares = nullptr, ShareSecurityManager *security = nullptr,
                               QObject *parent = nullptr);
    WebTransferServer(ShareManager *shares, ShareSecurityManager *security, ClipboardSyncManager *notes,
                      QObject *parent = nullptr);
    ~WebTransferServer() override;

    // Listens on address (all IPv4 addresses) at port, else one of the next 19, else any
    // free port (at once when port is 0).
    bool start(quint16 port = DefaultPort, const QHostAddress &address = QHostAddress::AnyIPv4);
    void stop();
    bool isListening() const;
    quint16 port() const { return m_port; }
    // "http://host:port": host, else the pinned host, else the best local address.
    QString serverUrl(const QString &host = QString()) const;
    void setPreferredHost(const QString &host);
    QString preferredHost() const { return m_preferredHost; }

    void setDeviceName(const QString &name) { m_deviceName = name; }
    QString deviceName() const { return m_deviceName; }
    void setSaveDirectory(const QString &dir) { m_saveDir = dir; }
    QString saveDirectory() const { return m_saveDir; }
    // How long a new connection may take to send its whole request head, and how long
    // a request body or an upload stream may then go without a byte before its
    // connection is closed (an interrupted upload keeps its partial file).
    void setIdleTimeout(std::chrono::milliseconds timeout) { m_idleTimeout = timeout; }
    // How long a client may go without reading while bytes of its reply wait for it.
    void setSendStallTimeout(std::chrono::milliseconds timeout) { m_sendStallTimeout = timeout; }

    bool hasActiveUploads() const;
    void cancelAllUploads();

    // ---- for route families ----
    ShareManager *shareManager() const { return m_shares; }
    ShareSecurityManager *securityManager() const { return m_security; }
    WebRouter &router() { return m_router; }
    WebNoteHandler *noteHandler() const { return m_notes.get(); }
    WebSocketHub *webSocketHub() const { return m_webSockets.get(); }
    // Open connections per client address, counted from accept to the socket's end.
    ConnectionQuota *connectionQuota() const { return m_connectionQuota; }
    // Body bytes the requests being read have announced and the budget holds for them.
    qint64 reservedBodyBytes() const { return m_reservedBodyBytes; }

    // The peer address as text, a leading "::ffff:" removed.
    static QString clientAddress(const QTcpSocket *socket);

    // The reply on socket is being written (buffered, a file, a ZIP stream): from now on
    // its connection is closed once the client has read nothing for the send-stall
    // timeout while bytes wait for it.
    void watchSending(QTcpSocket *socket);
    // The one writer of buffered replies; closes the connection once it is out.
    void sendResponse(QTcpSocket *socket, const HttpStatus &status, const QByteArray &contentType,
                      const QByteArray &body, const QMap<QByteArray, QByteArray> &extraHeaders = {});
    void sendText(QTcpSocket *socket, const HttpStatus &status, const QString &text,
                  const QByteArray &contentType = HttpResponse::TextPlain);
    void sendJsonError(QTcpSocket *socket, const HttpStatus &status, const QString &error);
    void sendJson(QTcpSocket *socket, const QJsonObject &object,
                  const QByteArray &contentType = HttpResponse::JsonUtf8);
    // 429 with ShareManager::lockedOutText() and Retry-After: the address guessed
    // share passwords too often.
    void sendLockedOut(QTcpSocket *socket, const QString &clientIp);

    // ---- file replies (WebFileSession, WebFileTypes, WebPreviewPage) ----
    // Answers with the file: 200, or 206 for the first byte range of rangeHeader (the
    // request's "range" header, empty when absent), then streams it paced by
    // BandwidthLimiter::instance() as a Download session. asAttachment: a download
    // rather than inline display; headOnly: a HEAD request, the reply head alone.
    void serveFile(QTcpSocket *socket, const QString &filePath, const QString &rangeHeader, bool asAttachment,
                   bool headOnly);
    // The content type a file is served with, from its extension.
    static QString mimeTypeForFile(const QString &fileName);
    // The "/preview" page of a file the route has found (shareId, path and password
    // as the request gave them).
    static QString buildPreviewPage(const QString &shareId, const QString &relativePath, const QFileInfo &file,
                                    const QString &password);
    // The phone page, read anew from the resources (or its fallback) on every call.
    static QString loadIndexPage();

    // The session owns its socket's connection from now on (session table).
    void adoptConnection(WebStreamSession *session);
    // Takes the socket's session out of the table; null when it has none. The caller
    // ends it and deletes it later.
    WebStreamSession *takeSession(QTcpSocket *socket);
    WebStreamSession *session(QTcpSocket *socket) const { return m_sessions.value(socket); }
    QList<WebStreamSession *> sessions(WebStreamSession::Kind kind) const;

Q_SIGNALS:
    void serverStarted(const QString &url, ushort port);
    void serverStopped();
    void fileUploaded(const QString &fileName, qint64 size);
    void dropBoxFileReceived(const QString &shareName, const QString &fileName, qint64 size);
    void noteReceivedFromMobile(const QString &text, const QString &senderIp);
    void clientVisited(const QString &clientIp);
    void uploadStarted(const QString &fileName, qint64 totalBytes, const QString &clientIp);
    void uploadResumed(const QString &fileName, qint64 offset, qint64 totalBytes);
    void uploadProgress(const QString &fileName, qint64 bytesReceived, qint64 totalBytes);
    void uploadFinished(const QString &fileName, qint64 totalBytes, bool success, const QString &errorMsg);

private Q_SLOTS:
    void onNewConnection();
    void onClientReadyRead();
    void onClientBytesWritten(qint64 bytes);
    void onClientDisconnected();

private:
    void readHead(QTcpSocket *socket);
    bool runHeadRoutes(QTcpSocket *socket);
    // An ordinary request whose head was just read: refused before any of its body is
    // taken (blacklist 403, size 413, budget 503), else its body is reserved from the
    // budget and the idle rule of the body begins.
    void admitBody(QTcpSocket *socket);
    void dispatchWhenComplete(QTcpSocket *socket);
    void handleRequest(QTcpSocket *socket, HttpRequest &request);
    // Answers a blacklisted address with 403 and logs it; false when it is not blocked.
    bool refuseBlocked(QTcpSocket *socket, const HttpRequest &request);
    // Out of the pending table, its body reservation given back to the budget.
    HttpRequest takePending(QTcpSocket *socket);
    // The connection's one idle timer (a child of the socket).
    QTimer *idleTimer(QTcpSocket *socket);
    void onConnectionIdle(QTcpSocket *socket);
    // Answered, or taken over by a download or ZIP stream: what is left is writing.
    bool isSending(QTcpSocket *socket) const;
    void onSendingIdle(QTcpSocket *socket);
    void stopSessions(WebStreamSession::Kind kind);

    QTcpServer *const m_tcpServer;
    ShareManager *const m_shares;
    ShareSecurityManager *const m_security;
    quint16 m_port = DefaultPort;
    QString m_preferredHost;
    QString m_saveDir;
    QString m_deviceName;
    std::chrono::milliseconds m_idleTimeout = DefaultIdleTimeout;
    std::chrono::milliseconds m_sendStallTimeout = DefaultSendStallTimeout;
    WebRouter m_router;
    ConnectionQuota *const m_connectionQuota;
    QHash<QTcpSocket *, HttpRequest> m_pendingRequests; // connections whose request is being read
    qint64 m_reservedBodyBytes = 0; // sum of the pending requests' reservedBodyBytes
    QHash<QTcpSocket *, WebStreamSession *> m_sessions;  // connections taken over by a session
    std::unique_ptr<WebUploadHandler> m_uploads;
    std::unique_ptr<WebNoteHandler> m_notes;
    std::unique_ptr<WebSocketHub> m_webSockets;
    std::unique_ptr<WebTokenHandler> m_tokens;
    std::unique_ptr<WebShareHandler> m_shareRoutes;
};
