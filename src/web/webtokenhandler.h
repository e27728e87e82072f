#pragma once

#include "protocol/transferprotocol.h"
#include "security/sharetoken.h"

#include <QString>

class QTcpSocket;
class WebRouter;
class WebTransferServer;
struct HttpRequest;

// The short-link routes: GET "/s/<token>" (the link's page), "/api/token/dir" (a
// folder of the link), GET or HEAD "/api/token/download" (one file, always as an
// attachment) and "/api/token/zip" (the linked folder as one streamed ZIP). The
// token stands in for share id and password and is looked up afresh by every
// request, so an expired or revoked link stops at once. Paths stay inside the
// link's own file or folder (SecurityUtils::resolveSafePath).
class WebTokenHandler
{
public:
    // The body of the 404 reply for an unknown, expired or revoked link.
    static const char InvalidLinkPage[];

    explicit WebTokenHandler(WebTransferServer *server);

    void registerRoutes(WebRouter &router);

private:
    enum class LinkState { Valid, InvalidToken, ShareGone, RootRefused };
    struct Link
    {
        ShareToken token;
        TransferProtocol::SharedFolder share;
        QString root; // absolute path of the linked file or folder
    };

    // Looks the request's "token" up and fills the link as far as it gets.
    LinkState openLink(const HttpRequest &request, Link *link) const;

    void handlePage(QTcpSocket *socket, HttpRequest &request);
    void handleDirectory(QTcpSocket *socket, HttpRequest &request);
    void handleDownload(QTcpSocket *socket, HttpRequest &request);
    void handleZip(QTcpSocket *socket, HttpRequest &request);

    WebTransferServer *const m_server;
};
