#pragma once

#include "protocol/transferprotocol.h"

#include <QFileInfo>
#include <QString>

class QTcpSocket;
class WebRouter;
class WebTransferServer;
struct HttpRequest;
struct ShareRouteReplies;

// The share routes of the web server, through which phone browsers (and peers'
// folder-sharing views) see this computer's shared folders: GET "/" (the phone
// page), "/api/info" and "/api/shares" (device and share list), "/api/dir" (a
// folder's listing), "/preview" and "/view" (the preview page), GET or HEAD
// "/api/download" and "/api/stream" (one file), "/api/download-zip" (chosen files
// and folders as one streamed ZIP) and "/api/text-preview" (the start of a text
// file). Every path from a request is resolved inside its share by
// SecurityUtils::resolveSafePath.
class WebShareHandler
{
public:
    static constexpr qint64 TextPreviewBytes = 262144;

    explicit WebShareHandler(WebTransferServer *server);

    void registerRoutes(WebRouter &router);

private:
    // Why a request is refused, in the order the checks run.
    enum class Refusal { None, ShareNotFound, PasswordRequired, InvalidPath, NoSuchFile };
    // The share named by the request, once it exists (and, with needsPath, the
    // request names a path) and the password opens it; false once refused (429 for
    // an address that guessed passwords too often).
    bool openShare(QTcpSocket *socket, const HttpRequest &request, const ShareRouteReplies &replies, bool needsPath,
                   TransferProtocol::SharedFolder *share);
    // The existing file the request's "path" names inside the share.
    bool resolveFile(QTcpSocket *socket, const HttpRequest &request, const ShareRouteReplies &replies,
                     const TransferProtocol::SharedFolder &share, QFileInfo *file);
    void refuse(QTcpSocket *socket, const ShareRouteReplies &replies, Refusal refusal);

    void handlePhonePage(QTcpSocket *socket, HttpRequest &request);
    void handleShareList(QTcpSocket *socket, HttpRequest &request);
    void handleDirectory(QTcpSocket *socket, HttpRequest &request);
    void handlePreviewPage(QTcpSocket *socket, HttpRequest &request);
    void handleFile(QTcpSocket *socket, HttpRequest &request);
    void handleZip(QTcpSocket *socket, HttpRequest &request);
    void handleTextPreview(QTcpSocket *socket, HttpRequest &request);

    WebTransferServer *const m_server;
};
