/*
 * Serves one shared file or folder to whoever holds a valid token. The page route checks the token
 * alone and returns HTML. The directory, download and ZIP routes start with openLink, which turns
 * the token into a share and then into a root path, and each maps a failure to its own reply.
 * Paths from a request are resolved against that root, not against the whole share. No link is
 * kept between requests; tokens, shares and replies all go through the server.
 */
#include "web/webtokenhandler.h"

#include "security/securityutils.h"
#include "security/sharesecuritymanager.h"
#include "sharing/sharemanager.h"
#include "web/httprequest.h"
#include "web/webrouter.h"
#include "web/webtemplate.h"
#include "web/webtransferserver.h"
#include "web/webzipsession.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>

const char WebTokenHandler::InvalidLinkPage[] =
    "<html><body style='font-family:sans-serif;text-align:center;padding:48px;'>"
    "<h2>🔗 该专属分享链接已失效或已过期</h2>"
    "<p style='color:#64748b;'>请联系文件分享者重新生成二维码</p></body></html>";

namespace {

// Goes by the ending alone and is case-sensitive: "a.pdf.vqmz_part" matches, "a.vqmz_part.pdf"
// does not.
bool isPartialUpload(const QString &name)
{
    return name.endsWith(QLatin1String(".vqmz_part")) || name.endsWith(QLatin1String(".vqmz_meta"));
}

// relToToken is the entry's path below the link's root, not below the share, so the page learns
// nothing of where the linked folder lies. A folder reports size 0; its contents are not added up.
QJsonObject itemJson(const QFileInfo &info, const QString &relToToken)
{
    return QJsonObject{{QStringLiteral("isDir"), info.isDir()},
                       {QStringLiteral("name"), info.fileName()},
                       {QStringLiteral("relToToken"), relToToken},
                       {QStringLiteral("size"), info.isDir() ? qint64(0) : info.size()}};
}

QString auditToken(const ShareToken &token)
{
    return QStringLiteral("Token: %1").arg(token.token);
}

} // namespace

WebTokenHandler::WebTokenHandler(WebTransferServer *server)
    : m_server(server)
{
}

void WebTokenHandler::registerRoutes(WebRouter &router)
{
    // Binds a member function to a GET route. The inner lambda copies the handler pointer, since
    // this helper is gone when requests arrive, and it holds this, so the handler must outlive the
    // router's use of the route.
    const auto route = [&](const QString &path, WebRouter::RouteFlags flags,
                           void (WebTokenHandler::*handler)(QTcpSocket *, HttpRequest &)) {
        router.addRoute(QStringLiteral("GET"), path, flags,
                        [this, handler](QTcpSocket *s, HttpRequest &r) { (this->*handler)(s, r); });
    };
    // A prefix route, because the token is part of the path here; the API routes take it from the
    // query.
    route(QStringLiteral("/s/"), WebRouter::Prefix, &WebTokenHandler::handlePage);
    route(QStringLiteral("/api/token/dir"), WebRouter::NoFlags, &WebTokenHandler::handleDirectory);
    route(QStringLiteral("/api/token/download"), WebRouter::AllowHead, &WebTokenHandler::handleDownload);
    route(QStringLiteral("/api/token/zip"), WebRouter::NoFlags, &WebTokenHandler::handleZip);
}

// Works in three steps, and each failure leaves the later fields of link unset: a bad token gives
// no share, a missing share gives no root. Callers must therefore look at the state, or at an
// empty root, before they use the path.
WebTokenHandler::LinkState WebTokenHandler::openLink(const HttpRequest &request, Link *link) const
{
    if (!m_server->securityManager()->validateToken(request.head.queryItem(u"token").trimmed(), &link->token))
        return LinkState::InvalidToken;
    // A token can outlast its share; findShare then gives a share with an empty id.
    link->share = m_server->shareManager()->findShare(link->token.shareId);
    if (link->share.id.isEmpty())
        return LinkState::ShareGone;
    // An empty subPath links the whole share. Otherwise the stored subPath is resolved again on
    // each request, so it is judged against the folders as they are now.
    link->root = link->token.subPath.isEmpty()
        ? link->share.localPath
        : SecurityUtils::resolveSafePath(link->share.localPath, link->token.subPath, nullptr, true);
    return link->root.isEmpty() ? LinkState::RootRefused : LinkState::Valid;
}

// Checks only the token, not the share or its path: a link whose share is gone still gets its
// page, and the 404 comes from handleDirectory when the items are requested.
void WebTokenHandler::handlePage(QTcpSocket *socket, HttpRequest &request)
{
    const QString &routePath = request.head.routePath;
    // Drops the three characters of "/s/": "/s/abc" gives "abc".
    const QString token = routePath.mid(3).trimmed();
    ShareSecurityManager *security = m_server->securityManager();
    ShareToken link;
    if (!security->validateToken(token, &link)) {
        // No display name is known for a failed token, so the log records the requested path in
        // its place.
        security->addAuditLog(request.clientIp, QStringLiteral("访问无效短链"), routePath, QString());
        m_server->sendResponse(socket, HttpStatus::NotFound, HttpResponse::HtmlUtf8, QByteArray(InvalidLinkPage));
        return;
    }
    security->addAuditLog(request.clientIp, QStringLiteral("访问专属短链"), link.displayName, auditToken(link));
    const std::optional<QString> page = WebTemplate::shareTokenPage(link.token, link.displayName, link.isSingleFile);
    if (!page) {
        m_server->sendText(socket, HttpStatus::InternalError, QStringLiteral("Template missing"));
        return;
    }
    m_server->sendResponse(socket, HttpStatus::Ok, HttpResponse::HtmlUtf8, page->toUtf8());
}

void WebTokenHandler::handleDirectory(QTcpSocket *socket, HttpRequest &request)
{
    Link link;
    switch (openLink(request, &link)) {
    case LinkState::InvalidToken:
        m_server->sendJsonError(socket, HttpStatus::Forbidden, QStringLiteral("分享链接已过期或无效"));
        return;
    case LinkState::ShareGone:
        m_server->sendJsonError(socket, HttpStatus::NotFound, QStringLiteral("原共享目录已取消"));
        return;
    case LinkState::RootRefused:
        m_server->sendJsonError(socket, HttpStatus::Forbidden, QStringLiteral("路径受限"));
        return;
    case LinkState::Valid:
        break;
    }

    QJsonArray items;
    // A single-file link answers with a list of one item and ignores subPath, so the page can read
    // both kinds of link in the same form.
    if (link.token.isSingleFile) {
        const QFileInfo file(link.root);
        if (!file.isFile()) {
            m_server->sendJsonError(socket, HttpStatus::NotFound, QStringLiteral("目标文件已不存在"));
            return;
        }
        items.append(itemJson(file, file.fileName()));
    } else {
        QString below;
        // Resolved against link.root, so a link to a subfolder cannot list its siblings in the
        // share. below receives the folder's path relative to that root and becomes the prefix of
        // the item paths.
        const QString folder =
            SecurityUtils::resolveSafePath(link.root, request.pathItem(u"subPath"), &below, true);
        if (folder.isEmpty() || !QFileInfo(folder).isDir()) {
            m_server->sendJsonError(socket, HttpStatus::Forbidden, QStringLiteral("越界访问或目录不存在"));
            return;
        }
        // Folders come first, then names without regard to case. Hidden entries are left out, as
        // QDir::Hidden is not set.
        const QFileInfoList infos = QDir(folder).entryInfoList(QDir::Dirs | QDir::Files | QDir::NoDotAndDotDot,
                                                               QDir::Name | QDir::DirsFirst | QDir::IgnoreCase);
        for (const QFileInfo &info : infos) {
            if (isPartialUpload(info.fileName()))
                continue;
            // With below "docs/2024" and the file "a.txt" this gives "docs/2024/a.txt"; at the
            // root it is just "a.txt".
            const QString relative = below.isEmpty() ? info.fileName() : below + QLatin1Char('/') + info.fileName();
            // A link leading out of the linked folder would only be refused when opened.
            if (SecurityUtils::resolveSafePath(link.root, relative).isEmpty())
                continue;
            items.append(itemJson(info, relative));
        }
    }
    m_server->sendJson(socket, QJsonObject{{QStringLiteral("items"), items}, {QStringLiteral("success"), true}});
}

void WebTokenHandler::handleDownload(QTcpSocket *socket, HttpRequest &request)
{
    Link link;
    const LinkState state = openLink(request, &link);
    if (state == LinkState::InvalidToken) {
        m_server->sendText(socket, HttpStatus::Forbidden, QStringLiteral("Token expired or invalid"));
        return;
    }
    if (state == LinkState::ShareGone) {
        m_server->sendText(socket, HttpStatus::NotFound, QStringLiteral("Share not found"));
        return;
    }
    // For a single-file link this is already the answer, and the request's "path" is not read, so
    // it cannot select another file.
    QString target = link.root;
    if (!link.root.isEmpty() && !link.token.isSingleFile)
        target = SecurityUtils::resolveSafePath(link.root, request.pathItem(u"path"));
    const QFileInfo file(target);
    // Also catches RootRefused, which has no branch of its own: its root is empty, so target stays
    // empty. A refused path, a missing file and a folder get the same 403, which does not reveal
    // which of them it was.
    if (target.isEmpty() || !file.isFile()) {
        m_server->sendText(socket, HttpStatus::Forbidden, QStringLiteral("Access denied"));
        return;
    }
    // Logged before the file is served, so HEAD and range requests leave entries too, and an entry
    // does not prove that the download finished.
    m_server->securityManager()->addAuditLog(request.clientIp, QStringLiteral("短链下载"), file.fileName(),
                                             auditToken(link.token));
    m_server->serveFile(socket, file.absoluteFilePath(), request.head.header(u"range"), true,
                        request.head.method == QLatin1String("HEAD"));
}

void WebTokenHandler::handleZip(QTcpSocket *socket, HttpRequest &request)
{
    Link link;
    const LinkState state = openLink(request, &link);
    // The state is tested first, so isSingleFile is read only from a token that was validated. A
    // single-file link has no folder to pack and gets the same reply as a bad token.
    if (state == LinkState::InvalidToken || link.token.isSingleFile) {
        m_server->sendText(socket, HttpStatus::Forbidden, QStringLiteral("Invalid token"));
        return;
    }
    if (state == LinkState::ShareGone) {
        m_server->sendText(socket, HttpStatus::NotFound, QStringLiteral("Share not found"));
        return;
    }
    // RootRefused ends here through its empty root, together with a linked folder that has been
    // removed or replaced by a file since.
    if (link.root.isEmpty() || !QFileInfo(link.root).isDir()) {
        m_server->sendText(socket, HttpStatus::Forbidden, QStringLiteral("Access denied"));
        return;
    }
    WebZipSession::Request zip;
    zip.root = link.root;
    // One empty relative path stands for the linked folder itself. Nothing in the request can
    // narrow or widen the selection.
    zip.paths = QStringList{QString()};
    zip.archiveName = link.token.displayName + QLatin1String(".zip");
    zip.emptyContentType = HttpResponse::TextPlain;
    zip.emptyBody = "Empty folder";
    zip.clientIp = request.clientIp;
    zip.auditAction = QStringLiteral("短链打包ZIP");
    zip.auditTarget = link.token.displayName;
    // %1 stays in the text, because the number of files is not known at this point.
    zip.auditDetail = QStringLiteral("共 %1 个文件");
    (new WebZipSession(m_server, socket, zip))->start();
}
