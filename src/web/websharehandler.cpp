/*
 * Serves shares to browsers: pages, listings, file bytes, ZIP archives and text excerpts. Routes
 * that open a share pass openShare() first, and those that need one file pass resolveFile() next.
 * Each check sends its own refusal and returns false, so a handler then just returns and must not
 * answer again. The wording of refusals comes from a table for each route family, while a lockout
 * is answered by the server itself.
 */
#include "web/websharehandler.h"

#include "security/securityutils.h"
#include "security/sharesecuritymanager.h"
#include "sharing/sharemanager.h"
#include "web/httprequest.h"
#include "web/webrouter.h"
#include "web/webtemplate.h"
#include "web/webtransferserver.h"
#include "web/webzipsession.h"
#include "web/zipentrycollector.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

using TransferProtocol::SharedFolder;
using TransferProtocol::ShareItemEntry;

// How one family of share routes answers each refusal, in Refusal order.
struct ShareRouteReplies
{
    struct Reply
    {
        // A pointer, so that a family can leave the slots it does not use null.
        const HttpStatus *status;
        const char *text;
    };
    bool json; // {"success":false,"error":...} rather than plain text
    Reply replies[4]; // share not found, password, path refused, no such file
};

namespace {

// The first reply also covers a request without a path, which openShare() refuses in the same way
// as an unknown share.
const ShareRouteReplies FileRoutes{false,
                                   {{&HttpStatus::NotFound, "File not found"},
                                    {&HttpStatus::Unauthorized, "Password required or incorrect"},
                                    {&HttpStatus::Forbidden, "Access denied: invalid path"},
                                    {&HttpStatus::NotFound, "File does not exist"}}};
// A refused path and a missing file get the same answer here, so a client cannot tell the two
// apart.
const ShareRouteReplies TextPreviewRoute{true,
                                         {{&HttpStatus::NotFound, "Not found"},
                                          {&HttpStatus::Unauthorized, "PASSWORD_REQUIRED"},
                                          {&HttpStatus::Forbidden, "Invalid path"},
                                          {&HttpStatus::Forbidden, "Invalid path"}}};
// The listing and the ZIP route check paths their own way.
const ShareRouteReplies FolderRoutes{true,
                                     {{&HttpStatus::NotFound, "Share not found"},
                                      {&HttpStatus::Unauthorized, "PASSWORD_REQUIRED"},
                                      {nullptr, nullptr},
                                      {nullptr, nullptr}}};

// The sub-path one level up: "" for "", "." and a single segment.
QString parentPathOf(const QString &subPath)
{
    if (subPath == QLatin1String("."))
        return QString();
    // "a/b/c" gives "a/b"; "a" has no slash and gives "", the share's top.
    const qsizetype slash = subPath.lastIndexOf(QLatin1Char('/'));
    return slash < 0 ? QString() : subPath.left(slash);
}

// A listing entry for phones: media figures on every file (0 when unknown), on no folder.
QJsonObject entryJson(const ShareItemEntry &entry)
{
    QJsonObject json{{QStringLiteral("isDir"), entry.isDir},
                     {QStringLiteral("lastModified"), entry.lastModified},
                     {QStringLiteral("name"), entry.name},
                     {QStringLiteral("path"), entry.path},
                     {QStringLiteral("size"), entry.size}};
    if (!entry.isDir) {
        json.insert(QStringLiteral("durationMs"), entry.durationMs);
        json.insert(QStringLiteral("height"), entry.height);
        json.insert(QStringLiteral("width"), entry.width);
    }
    return json;
}

// Every "path" item in request order, backslashes turned into slashes.
QStringList pathItems(const HttpRequest &request)
{
    // A key may occur several times in the query; all its values are needed here, not just the
    // first.
    QStringList paths = request.head.queryItemValues(u"path");
    for (QString &path : paths)
        path.replace(QLatin1Char('\\'), QLatin1Char('/'));
    return paths;
}

} // namespace

WebShareHandler::WebShareHandler(WebTransferServer *server)
    : m_server(server)
{
}

void WebShareHandler::registerRoutes(WebRouter &router)
{
    // The inner lambda outlives this call, so it copies the member pointer instead of referring to
    // it. The outer one may capture by reference because it is used only inside this method.
    const auto route = [&](const QString &path, WebRouter::RouteFlags flags,
                           void (WebShareHandler::*handler)(QTcpSocket *, HttpRequest &)) {
        router.addRoute(QStringLiteral("GET"), path, flags,
                        [this, handler](QTcpSocket *s, HttpRequest &r) { (this->*handler)(s, r); });
    };
    route(QStringLiteral("/"), WebRouter::NoFlags, &WebShareHandler::handlePhonePage);
    // Matching is exact, so the empty path needs its own entry beside "/".
    route(QString(), WebRouter::NoFlags, &WebShareHandler::handlePhonePage);
    route(QStringLiteral("/api/info"), WebRouter::NoFlags, &WebShareHandler::handleShareList);
    route(QStringLiteral("/api/shares"), WebRouter::NoFlags, &WebShareHandler::handleShareList);
    route(QStringLiteral("/api/dir"), WebRouter::NoFlags, &WebShareHandler::handleDirectory);
    route(QStringLiteral("/preview"), WebRouter::NoFlags, &WebShareHandler::handlePreviewPage);
    route(QStringLiteral("/view"), WebRouter::NoFlags, &WebShareHandler::handlePreviewPage);
    // Download and stream share one handler, which tells them apart by the route path. Both allow
    // HEAD, so that a client can ask about a file without fetching its body.
    route(QStringLiteral("/api/download"), WebRouter::AllowHead, &WebShareHandler::handleFile);
    route(QStringLiteral("/api/stream"), WebRouter::AllowHead, &WebShareHandler::handleFile);
    route(QStringLiteral("/api/download-zip"), WebRouter::NoFlags, &WebShareHandler::handleZip);
    route(QStringLiteral("/api/text-preview"), WebRouter::NoFlags, &WebShareHandler::handleTextPreview);
}

// ---- checks ----

void WebShareHandler::refuse(QTcpSocket *socket, const ShareRouteReplies &replies, Refusal refusal)
{
    // Refusal values count from 1 and the slots from 0. The status is dereferenced unchecked, so a
    // family with null slots must not reach here with those refusals; the handlers that use
    // FolderRoutes therefore never call resolveFile().
    const ShareRouteReplies::Reply &reply = replies.replies[int(refusal) - 1];
    if (replies.json)
        m_server->sendJsonError(socket, *reply.status, QString::fromUtf8(reply.text));
    else
        m_server->sendText(socket, *reply.status, QString::fromUtf8(reply.text));
}

// Finds the share and checks the password, in that order. The share is written out before the
// password is checked, so after false the caller must not use it.
bool WebShareHandler::openShare(QTcpSocket *socket, const HttpRequest &request, const ShareRouteReplies &replies,
                                bool needsPath, SharedFolder *share)
{
    const QString shareId = request.head.queryItem(u"shareId");
    ShareManager *shares = m_server->shareManager();
    *share = shares->findShare(shareId);
    // An empty id is how an unknown share shows. A missing path is caught here too, before the
    // password check, so such a request never reaches guardedAccess().
    if (share->id.isEmpty() || (needsPath && request.pathItem(u"path").isEmpty())) {
        refuse(socket, replies, Refusal::ShareNotFound);
        return false;
    }
    // The client's address goes along with the password because a client can be locked out, in
    // which case the reply is the same for every route family.
    switch (shares->guardedAccess(shareId, request.sharePassword(), request.clientIp)) {
    case ShareManager::Access::Granted:
        return true;
    case ShareManager::Access::WrongPassword:
        refuse(socket, replies, Refusal::PasswordRequired);
        return false;
    case ShareManager::Access::LockedOut:
        m_server->sendLockedOut(socket, request.clientIp);
        return false;
    }
    // A result other than the three above counts as no access.
    return false;
}

// Expects a share that openShare() has granted, since it checks no password itself. On success
// file names an existing regular file.
bool WebShareHandler::resolveFile(QTcpSocket *socket, const HttpRequest &request, const ShareRouteReplies &replies,
                                  const SharedFolder &share, QFileInfo *file)
{
    // The request's path is never joined to the share's folder directly; resolveSafePath() does
    // that and returns an empty string for a path it refuses.
    const QString path = SecurityUtils::resolveSafePath(share.localPath, request.pathItem(u"path"));
    if (path.isEmpty()) {
        refuse(socket, replies, Refusal::InvalidPath);
        return false;
    }
    *file = QFileInfo(path);
    // isFile() is false for a folder as well as for a missing entry, so asking for a folder gives
    // the NoSuchFile reply.
    if (!file->isFile()) {
        refuse(socket, replies, Refusal::NoSuchFile);
        return false;
    }
    return true;
}

// ---- routes ----

void WebShareHandler::handlePhonePage(QTcpSocket *socket, HttpRequest &request)
{
    m_server->securityManager()->addAuditLog(request.clientIp, QStringLiteral("访问主页"), QStringLiteral("/"), QString());
    m_server->sendResponse(socket, HttpStatus::Ok, HttpResponse::HtmlUtf8, WebTransferServer::loadIndexPage().toUtf8());
}

// Needs no share password: protected shares are listed like the others, with requiresPassword set.
// The shares' local paths are left out of the entries.
void WebShareHandler::handleShareList(QTcpSocket *socket, HttpRequest &)
{
    QJsonArray shares;
    for (const SharedFolder &share : m_server->shareManager()->shares()) {
        shares.append(QJsonObject{{QStringLiteral("allowUpload"), share.allowUpload},
                                  {QStringLiteral("id"), share.id},
                                  {QStringLiteral("name"), share.name},
                                  {QStringLiteral("requiresPassword"), share.requiresPassword}});
    }
    const QString name = m_server->deviceName();
    // An unnamed device is shown under a fixed name instead of an empty one.
    m_server->sendJson(socket, QJsonObject{{QStringLiteral("name"), name.isEmpty() ? QStringLiteral("电脑") : name},
                                           {QStringLiteral("saveDir"), m_server->saveDirectory()},
                                           {QStringLiteral("shares"), shares}});
}

void WebShareHandler::handleDirectory(QTcpSocket *socket, HttpRequest &request)
{
    SharedFolder share;
    // No path is required: an absent subPath is passed on as an empty string rather than refused.
    if (!openShare(socket, request, FolderRoutes, false, &share))
        return;
    const QString subPath = request.pathItem(u"subPath");
    QList<ShareItemEntry> entries;
    QString error;
    // listDirectory() takes the password again, although openShare() has checked it already.
    // Whatever makes the listing fail, the reply is a 400 with the share manager's own error text,
    // which is why the path slots of FolderRoutes stay unused.
    if (!m_server->shareManager()->listDirectory(share.id, subPath, request.sharePassword(), entries, &error)) {
        const QJsonObject body{{QStringLiteral("error"), error}, {QStringLiteral("success"), false}};
        m_server->sendResponse(socket, HttpStatus::BadRequest, HttpResponse::Json,
                               QJsonDocument(body).toJson(QJsonDocument::Indented));
        return;
    }
    QJsonArray items;
    for (const ShareItemEntry &entry : entries)
        items.append(entryJson(entry));
    // subPath goes back as requested, with its parent beside it: "docs/old" comes with parentPath
    // "docs", and "docs" with "".
    m_server->sendJson(socket, QJsonObject{{QStringLiteral("allowUpload"), share.allowUpload},
                                           {QStringLiteral("items"), items},
                                           {QStringLiteral("parentPath"), parentPathOf(subPath)},
                                           {QStringLiteral("shareId"), request.head.queryItem(u"shareId")},
                                           {QStringLiteral("shareName"), share.name},
                                           {QStringLiteral("subPath"), subPath},
                                           {QStringLiteral("success"), true}});
}

void WebShareHandler::handlePreviewPage(QTcpSocket *socket, HttpRequest &request)
{
    SharedFolder share;
    QFileInfo file;
    // The order matters: resolveFile() reads the share that openShare() fills, and || keeps it
    // from running when access was refused.
    if (!openShare(socket, request, FileRoutes, true, &share) || !resolveFile(socket, request, FileRoutes, share, &file))
        return;
    // The password is handed on so that the links in the page can carry it; each of them is a new
    // request that has to pass openShare() again.
    const QString page = WebTransferServer::buildPreviewPage(request.head.queryItem(u"shareId"), request.pathItem(u"path"),
                                                             file, request.sharePassword());
    m_server->sendResponse(socket, HttpStatus::Ok, HttpResponse::HtmlUtf8, page.toUtf8());
}

void WebShareHandler::handleFile(QTcpSocket *socket, HttpRequest &request)
{
    SharedFolder share;
    QFileInfo file;
    if (!openShare(socket, request, FileRoutes, true, &share) || !resolveFile(socket, request, FileRoutes, share, &file))
        return;
    // Both the route and the query decide. "/api/download" with a download item, whatever its
    // value, or with action=download is a download. "/api/download" without either is served and
    // logged as a stream, and so is "/api/stream" even with download=1.
    const bool download = request.head.routePath == QLatin1String("/api/download")
        && (request.hasQueryItem(u"download") || request.head.queryItem(u"action") == QLatin1String("download"));
    const bool headOnly = request.head.method == QLatin1String("HEAD");
    // A HEAD request sends no content and is not logged, so a client that asks for the size first
    // and then fetches the file adds one entry, not two.
    if (!headOnly) {
        m_server->securityManager()->addAuditLog(request.clientIp,
                                                 download ? QStringLiteral("下载文件") : QStringLiteral("流媒体预览"),
                                                 file.fileName(), share.name);
    }
    // The Range header is passed on unparsed; serveFile() deals with it, as it does with leaving
    // out the body for HEAD.
    m_server->serveFile(socket, file.absoluteFilePath(), request.head.header(u"range"), download, headOnly);
}

void WebShareHandler::handleZip(QTcpSocket *socket, HttpRequest &request)
{
    SharedFolder share;
    if (!openShare(socket, request, FolderRoutes, false, &share))
        return;
    // The request is filled completely before the session is made from it. No pointer to the
    // session is kept here, so once started it has to look after its own lifetime.
    WebZipSession::Request zip;
    zip.root = share.localPath;
    // The selection can come as a single paths item or as repeated path items; both are handed
    // over. It has to be settled before the archive name, which is derived from it.
    zip.paths = ZipEntryCollector::requestedPaths(request.head.queryItem(u"paths"), pathItems(request));
    zip.archiveName = ZipEntryCollector::archiveName(share.name, zip.paths);
    zip.emptyContentType = HttpResponse::Json;
    zip.emptyBody = HttpResponse::jsonErrorBody(QStringLiteral("No files to package"));
    zip.clientIp = request.clientIp;
    zip.auditAction = QStringLiteral("打包下载ZIP");
    zip.auditTarget = zip.archiveName;
    // The %1 is left open on purpose: the number of files is not known at this point, so the
    // session gets the pattern, not the finished text.
    zip.auditDetail = QStringLiteral("包含 %1 个文件");
    (new WebZipSession(m_server, socket, zip))->start();
}

void WebShareHandler::handleTextPreview(QTcpSocket *socket, HttpRequest &request)
{
    SharedFolder share;
    QFileInfo info;
    if (!openShare(socket, request, TextPreviewRoute, true, &share)
        || !resolveFile(socket, request, TextPreviewRoute, share, &info))
        return;
    QFile file(info.absoluteFilePath());
    // The file was there a moment ago but may be unreadable or gone by now, which is a server
    // error rather than one of the table's refusals.
    if (!file.open(QIODevice::ReadOnly)) {
        m_server->sendJsonError(socket, HttpStatus::InternalError, QStringLiteral("Cannot open file"));
        return;
    }
    const QByteArray head = file.read(TextPreviewBytes);
    // Must be asked before close(). A file of exactly TextPreviewBytes has been read to its end
    // and does not count as truncated; one byte more and it does.
    const bool truncated = !file.atEnd();
    file.close();
    // The bytes are decoded after the cut, so a character split at the limit ends the text as a
    // replacement character.
    m_server->sendJson(socket, QJsonObject{{QStringLiteral("fileName"), info.fileName()},
                                           {QStringLiteral("success"), true},
                                           {QStringLiteral("text"), QString::fromUtf8(head)},
                                           {QStringLiteral("truncated"), truncated}});
}
