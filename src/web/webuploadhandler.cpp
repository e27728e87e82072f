/*
 * Receives files from phones in two ways. A raw stream is taken at its head, written through an
 * IncomingFile as the bytes arrive and can be resumed; its session stays in the server's table
 * until finishUpload() saves, keeps or discards the file and replies. A multipart form comes as a
 * complete buffered body and is split into files in one pass, without resuming. The check and
 * cancel routes find a raw upload again by building the same final path from target folder and
 * cleaned name, so these steps have to agree across the handlers.
 */
#include "web/webuploadhandler.h"

#include "peer/incomingfile.h"
#include "peer/resumesidecar.h"
#include "security/securityutils.h"
#include "security/sharesecuritymanager.h"
#include "sharing/sharemanager.h"
#include "web/httprequest.h"
#include "web/multipartparser.h"
#include "web/weblogging.h"
#include "web/webtransferserver.h"
#include "web/webuploadsession.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QTcpSocket>
#include <QUrl>

namespace {

const QString FallbackName = QStringLiteral("mobile_upload");
constexpr qsizetype MultipartFeed = 1024 * 1024;

// One refusal in the two wordings the clients expect. The status is held by reference, so it has
// to be an object that outlives the table.
struct RefusalReply
{
    const HttpStatus &status;
    const char *json; // raw-stream, check and cancel routes
    const char *text; // multipart form
};

// The file name a phone asked for: the query item, else the percent-encoded header.
QString requestedFileName(const HttpRequest &request)
{
    const QString name = request.head.queryItem(u"filename");
    if (!name.isEmpty())
        return name;
    return QUrl::fromPercentEncoding(request.head.header(u"x-filename").toUtf8());
}

// Check, stream and cancel all name the file through here; a different cleaning in one of them
// would make it look for another partial file.
QString safeFileName(const HttpRequest &request)
{
    return SecurityUtils::sanitizeFileName(requestedFileName(request), FallbackName);
}

// The query item when above 0, else the header when sent.
qint64 numberItem(const HttpRequest &request, QStringView query, QStringView header)
{
    // A missing or unreadable number converts to 0, so the header also fills in for those:
    // "offset=0" with a header of 500 gives 500. A negative query value without a header comes
    // back as it is, and callers that need a range apply it themselves.
    const qint64 fromQuery = request.head.queryItem(query).toLongLong();
    if (fromQuery > 0 || !request.head.hasHeader(header))
        return fromQuery;
    return request.head.header(header).toLongLong();
}

bool hasPartialFile(const QString &finalPath)
{
    const QFileInfo part(ResumeSidecar::partialPath(finalPath));
    // exists() follows links and is false for one whose target is gone; the second test lets such
    // a link count as occupying the name as well.
    return part.exists() || part.isSymLink();
}

QString headSignatureItem(const HttpRequest &request)
{
    const QString sig = request.head.queryItem(u"headSig").trimmed();
    return sig.isEmpty() ? request.head.header(u"x-file-head-sig").trimmed() : sig;
}

} // namespace

WebUploadHandler::WebUploadHandler(WebTransferServer *server)
    : m_server(server)
{
}

void WebUploadHandler::registerRoutes(WebRouter &router)
{
    // The same path is registered twice. The head route sees the request first and takes raw
    // streams before their body is read; when it declines, the body is buffered and the ordinary
    // POST route below handles it as a form.
    router.addHeadRoute(QStringLiteral("POST"), QStringLiteral("/api/upload"),
                        [this](QTcpSocket *s, HttpRequest &r) { return handleStreamUpload(s, r); });
    // A GET, yet flagged as state changing, because handleCheck() may remove a partial file; the
    // flag makes the server refuse it from another origin.
    router.addRoute(QStringLiteral("GET"), QStringLiteral("/api/upload/check"), WebRouter::StateChanging,
                    [this](QTcpSocket *s, HttpRequest &r) { handleCheck(s, r); });
    router.addRoute(QStringLiteral("POST"), QStringLiteral("/api/upload"), WebRouter::StateChanging,
                    [this](QTcpSocket *s, HttpRequest &r) { handleMultipartUpload(s, r); });
    router.addRoute(QStringLiteral("POST"), QStringLiteral("/api/upload/cancel"), WebRouter::StateChanging,
                    [this](QTcpSocket *s, HttpRequest &r) { handleCancel(s, r); });
}

// ---- target folder ----

WebUploadHandler::Refusal WebUploadHandler::resolveTarget(const HttpRequest &request, bool create,
                                                          Target *target) const
{
    // Without a share the file goes to the server's save directory, and neither a password nor a
    // subfolder is looked at.
    const QString shareId = request.head.queryItem(u"shareId");
    if (shareId.isEmpty()) {
        *target = Target{m_server->saveDirectory(), QString(), false};
    } else {
        using DropBox = ShareManager::DropBoxRefusal;
        const ShareManager::DropBoxFolder found = m_server->shareManager()->dropBoxFolder(
            shareId, request.pathItem(u"subPath"), request.sharePassword(), request.clientIp, create);
        // The share manager's reasons are mapped to this class's own. A path outside the share and
        // one that is not a folder get the same answer. On a refusal the target is left unwritten.
        switch (found.refusal) {
        case DropBox::None:
            break;
        case DropBox::UnknownShare:
            return Refusal::ShareNotFound;
        case DropBox::NoUploads:
            return Refusal::NotDropBox;
        case DropBox::WrongPassword:
            return Refusal::PasswordRequired;
        case DropBox::LockedOut:
            return Refusal::LockedOut;
        case DropBox::OutsideShare:
        case DropBox::NotAFolder:
            return Refusal::InvalidSubpath;
        }
        *target = Target{found.folder, found.shareName, true};
    }
    // Uploads may create the folder; check and cancel pass false, so merely asking about a file
    // leaves no directories behind.
    if (create && !QDir(target->folder).exists())
        QDir(target->folder).mkpath(QStringLiteral("."));
    return Refusal::None;
}

bool WebUploadHandler::chooseTarget(QTcpSocket *socket, const HttpRequest &request, bool create, Replies replies,
                                    Target *target)
{
    // Indexed by the Refusal value, so the rows must keep the order of that enum. The first row
    // just fills the place of None, and LockedOut has no row and must be handled before the
    // lookup.
    static const RefusalReply refusals[] = {
        {HttpStatus::Ok, "", ""},
        {HttpStatus::NotFound, "Share not found", "Shared folder not found"},
        {HttpStatus::Forbidden, "Not a DropBox", "This folder does not allow uploads (Not a DropBox)"},
        {HttpStatus::Unauthorized, "PASSWORD_REQUIRED", "Password required or incorrect"},
        {HttpStatus::Forbidden, "Invalid subpath", "Access denied: invalid subpath"},
    };
    // A false result means that the reply has been sent and the connection is closing, so callers
    // return without sending anything more.
    const Refusal refusal = resolveTarget(request, create, target);
    if (refusal == Refusal::None)
        return true;
    if (refusal == Refusal::LockedOut) { // JSON in every form
        m_server->sendLockedOut(socket, request.clientIp);
        return false;
    }
    const RefusalReply &reply = refusals[int(refusal)];
    if (replies == Replies::Json)
        m_server->sendJsonError(socket, reply.status, QString::fromUtf8(reply.json));
    else
        m_server->sendText(socket, reply.status, QString::fromUtf8(reply.text));
    return false;
}

// ---- raw stream ----

bool WebUploadHandler::handleStreamUpload(QTcpSocket *socket, HttpRequest &request)
{
    const HttpRequestHead &head = request.head;
    // A file name in the query or header marks a raw stream even when the content type says
    // multipart; without a name, everything but multipart/form-data is raw.
    const bool rawStream = request.hasQueryItem(u"filename") || head.hasHeader(u"x-filename")
        || !head.header(u"content-type").contains(QLatin1String("multipart/form-data"));
    if (!rawStream)
        return false;

    const QString ip = request.clientIp;
    ShareSecurityManager *security = m_server->securityManager();
    // Head routes run before the server's own blacklist and cross-origin checks, so both are made
    // here, along with the clientVisited signal that handleRequest() would otherwise send.
    if (security->isIpBlocked(ip)) {
        security->addAuditLog(ip, QStringLiteral("黑名单拦截"), QStringLiteral("流式上传被拒"), QString());
        m_server->sendJsonError(socket, HttpStatus::Forbidden, QStringLiteral("IP blocked"));
        return true;
    }
    Q_EMIT m_server->clientVisited(ip);
    if (request.isCrossOrigin()) {
        m_server->sendJsonError(socket, HttpStatus::Forbidden, QStringLiteral("Cross-origin request refused"));
        return true;
    }

    WebUploadSession::Info info;
    info.fileName = safeFileName(request);
    info.clientIp = ip;
    info.totalBytes = numberItem(request, u"size", u"x-file-size");
    // A phone that announces no size is taken at the length of its body.
    if (info.totalBytes < 1)
        info.totalBytes = head.contentLength;
    // A negative offset is treated as a start from the beginning.
    const qint64 offset = qMax<qint64>(0, numberItem(request, u"offset", u"x-file-offset"));
    const QString headSig = headSignatureItem(request);
    const qint64 lastModified = head.queryItem(u"lastModified").toLongLong();

    Target target;
    // Nothing has been created on disk before this point, so a refused folder or password leaves
    // no trace of the upload.
    if (!chooseTarget(socket, request, true, Replies::Json, &target))
        return true;
    info.shareName = target.shareName;
    info.isDropBox = target.isDropBox;
    info.finalPath = QDir(target.folder).filePath(info.fileName);

    // One partial file, one writer. A phone that starts the same file again has lost
    // its earlier connection (it uploads one file at a time): that one ends here.
    if (WebUploadSession *running = uploadOf(info.finalPath)) {
        // A different address does not push out the running upload; it gets 409 and the first one
        // goes on.
        if (running->info().clientIp != ip) {
            m_server->sendJsonError(socket, HttpStatus::Conflict, QStringLiteral("upload_in_progress"));
            return true;
        }
        QTcpSocket *old = running->socket();
        // Not cancelled, so the file is closed and its partial data kept. This has to come before
        // the resume checks below, which then judge a file nobody is writing any more. The socket
        // was fetched first because the call takes the session away.
        finishUpload(old, false, QStringLiteral("同一文件的新上传已开始，已保留断点数据"), false);
        old->disconnectFromHost();
    }

    // A body that starts at an offset is the file's tail: it only ever continues the
    // partial file it was announced for, never becomes the start of a new one. A partial
    // file is continued by the phone that wrote it, or by one that shows the same head
    // signature; for anyone else it stays as it is, and a new upload of that name
    // takes a free one.
    const ResumeSidecar::Meta announced{info.totalBytes, QString(), headSig, lastModified, ip};
    if (offset > 0) {
        // With 600 bytes held, a tail from 400 is accepted, while one from 700 would leave a gap
        // and gets 409. The unusable partial file is removed so that the next attempt can start at
        // 0, unless it is kept for another phone.
        if (IncomingFile::resumableBytes(info.finalPath, announced) < offset) {
            if (!IncomingFile::isKeptForOther(info.finalPath, announced))
                ResumeSidecar::remove(info.finalPath);
            m_server->sendJsonError(socket, HttpStatus::Conflict, QStringLiteral("resume_offset_mismatch"));
            return true;
        }
        info.offset = offset;
    } else if (IncomingFile::isKeptForOther(info.finalPath, announced)) {
        // hasPartialFile goes along so that the search also considers names whose partial file
        // exists while the final file does not. The file name is then taken from the new path, so
        // signals name the file being written.
        info.finalPath = SecurityUtils::uniqueFilePath(info.finalPath, hasPartialFile);
        info.fileName = QFileInfo(info.finalPath).fileName();
    }
    auto file = std::make_unique<IncomingFile>(info.finalPath, announced);
    // Opened before the session exists, so a failure here can still be answered as a plain reply
    // with no session to undo.
    if (!file->open(info.offset)) {
        m_server->sendJsonError(socket, HttpStatus::InternalServerError, QStringLiteral("Cannot create file on disk"));
        return true;
    }

    auto *session = new WebUploadSession(socket, std::move(file), info, this, m_server);
    // Adoption has to come before the first bytes are consumed: finishUpload() finds the session
    // through the server's table and would otherwise return without replying.
    m_server->adoptConnection(session);
    if (info.offset > 0)
        Q_EMIT m_server->uploadResumed(info.fileName, info.offset, info.totalBytes);
    else
        Q_EMIT m_server->uploadStarted(info.fileName, info.totalBytes, ip);
    // The start of the body may have arrived in the same read as the head. Those bytes are in the
    // request's buffer and will not be announced by readyRead again, so they are fed in by hand.
    session->consume(request.buffer.constData(), request.buffer.size());
    request.buffer.clear();
    reportProgress(*session);
    // A small file may be complete already, and no later read would come to finish it. A write
    // error is tested first, so a full count cannot hide a failed write. An empty file, with total
    // 0 and no body, is finished at once too.
    if (session->hasWriteError())
        finishUpload(socket, false, QStringLiteral("写入磁盘失败，已保留断点数据"), false);
    else if (session->isComplete() || (info.totalBytes == 0 && head.contentLength < 1))
        finishUpload(socket, true, QString(), false);
    return true;
}

void WebUploadHandler::reportProgress(const WebUploadSession &session)
{
    Q_EMIT m_server->uploadProgress(session.info().fileName, session.receivedBytes(), session.info().totalBytes);
}

void WebUploadHandler::finishUpload(QTcpSocket *socket, bool success, const QString &message, bool cancelled)
{
    // Makes a second call for the same socket harmless: once the session is out of the table
    // nothing is saved, signalled or answered again. The kind is checked because the cast below
    // relies on it.
    WebStreamSession *found = m_server->session(socket);
    if (!found || found->kind() != WebStreamSession::Kind::Upload)
        return;
    auto *session = static_cast<WebUploadSession *>(m_server->takeSession(socket));
    // Deletion waits for the event loop, so the session, its file and the info reference stay
    // valid until this function is done.
    session->deleteLater();
    const WebUploadSession::Info &info = session->info();
    const qint64 received = session->receivedBytes();

    if (success) {
        // A name taken by now gives a free one; nothing to check (phones send no digest),
        // so the result comes at once.
        IncomingFile::Result result;
        session->file().finish(QString(), [&result](const IncomingFile::Result &r) { result = r; });
        if (result.outcome == IncomingFile::Outcome::Saved) {
            // The name on disk may differ from the one asked for, so the signals, the log and the
            // reply all use the stored one.
            const QString storedName = QFileInfo(result.savedPath).fileName();
            Q_EMIT m_server->uploadFinished(storedName, received, true, QString());
            m_server->securityManager()->addAuditLog(info.clientIp, QStringLiteral("上传文件"), storedName,
                                                     QStringLiteral("大小 %1 字节").arg(received));
            if (info.isDropBox)
                Q_EMIT m_server->dropBoxFileReceived(info.shareName, storedName, received);
            else
                Q_EMIT m_server->fileUploaded(storedName, received);
            m_server->sendJson(socket, QJsonObject{{QStringLiteral("success"), true},
                                                   {QStringLiteral("fileName"), storedName},
                                                   {QStringLiteral("size"), received},
                                                   {QStringLiteral("saveDir"), m_server->saveDirectory()}});
            return;
        }
        // The partial file stays where it is, so the next attempt resumes it.
        Q_EMIT m_server->uploadFinished(info.fileName, received, false,
                                        QStringLiteral("无法保存上传的文件，已保留断点数据"));
        m_server->sendJsonError(socket, HttpStatus::InternalServerError, QStringLiteral("Cannot save file"));
        return;
    }
    // Cancelling throws the received data away; any other interruption just closes the file, so
    // that a later request can continue it.
    if (cancelled) {
        session->file().discard();
        Q_EMIT m_server->uploadFinished(info.fileName, received, false, QStringLiteral("已取消传输并清理缓存"));
    } else {
        session->file().close();
        Q_EMIT m_server->uploadFinished(info.fileName, received, false,
                                        message.isEmpty() ? QStringLiteral("网络传输中断，已保留断点数据") : message);
    }
    // Sent for a cancelled upload as well. If the connection is already lost, sendResponse() finds
    // the socket unconnected and writes nothing.
    m_server->sendJsonError(socket, HttpStatus::InternalServerError, QStringLiteral("upload_interrupted"));
}

void WebUploadHandler::cancelAllUploads()
{
    // Walks a copied list, because a stopping session may take itself out of the server's table.
    for (WebUploadSession *session : uploads())
        session->serverStopping();
}

QList<WebUploadSession *> WebUploadHandler::uploads() const
{
    QList<WebUploadSession *> found;
    // The cast rests on the rule that sessions of kind Upload are WebUploadSession objects;
    // another class using that kind would break it.
    for (WebStreamSession *session : m_server->sessions(WebStreamSession::Kind::Upload))
        found.append(static_cast<WebUploadSession *>(session));
    return found;
}

WebUploadSession *WebUploadHandler::uploadOf(const QString &finalPath) const
{
    for (WebUploadSession *session : uploads()) {
        // Paths are compared as text, which works because both sides join folder and cleaned name
        // in the same way. An upload that was moved to a free name is found under that new path.
        if (session->info().finalPath == finalPath)
            return session;
    }
    return nullptr;
}

// ---- check and cancel ----

void WebUploadHandler::handleCheck(QTcpSocket *socket, HttpRequest &request)
{
    Target target;
    if (!chooseTarget(socket, request, false, Replies::Json, &target))
        return;
    const QString name = safeFileName(request);
    const qint64 size = request.head.queryItem(u"size").toLongLong();
    const QString finalPath = QDir(target.folder).filePath(name);
    // The owner address and the head signature decide whether the held data belongs to this phone.
    // The modification time is passed as 0, since this route does not read one.
    const ResumeSidecar::Meta announced{size, QString(), headSignatureItem(request), 0, request.clientIp};

    QString status = QStringLiteral("none");
    qint64 offset = 0;
    // The offset tells the phone where to go on. For a file of 1000 bytes, 400 held gives
    // "partial" with 400, a finished one gives "complete" with 1000, and otherwise it is "none"
    // with 0.
    if (IncomingFile::isAlreadyThere(finalPath, announced)) {
        status = QStringLiteral("complete");
        offset = size;
    } else if (const qint64 held = IncomingFile::resumableBytes(finalPath, announced); held > 0) {
        status = QStringLiteral("partial");
        offset = held;
    } else if (hasPartialFile(finalPath) && !uploadOf(finalPath) && !IncomingFile::isKeptForOther(finalPath, announced)) {
        // Reached for a partial file that cannot be continued, is not being written and is not
        // kept for another phone; clearing it lets the upload start afresh.
        ResumeSidecar::remove(finalPath);
    }
    m_server->sendJson(socket, QJsonObject{{QStringLiteral("filename"), name},
                                           {QStringLiteral("offset"), offset},
                                           {QStringLiteral("status"), status}});
}

void WebUploadHandler::handleCancel(QTcpSocket *socket, HttpRequest &request)
{
    Target target;
    if (!chooseTarget(socket, request, false, Replies::Json, &target))
        return;
    const QString finalPath = QDir(target.folder).filePath(safeFileName(request));
    if (WebUploadSession *running = uploadOf(finalPath)) {
        // A running upload can be ended just from the address that started it; a request from
        // elsewhere passes over it.
        if (running->info().clientIp == request.clientIp) {
            QTcpSocket *uploading = running->socket();
            // The last argument asks for the partial file to be discarded. The socket is fetched
            // before, since the session leaves the table in this call.
            finishUpload(uploading, false, QStringLiteral("用户在手机端主动取消上传"), true);
            uploading->disconnectFromHost();
        }
    }
    // Another phone's partial file, running or not, stays for that phone.
    ResumeSidecar::Meta asker;
    // Just the owner is filled in, so the asker is judged by address, with no size or signature to
    // show.
    asker.ownerIp = request.clientIp;
    // Asked again after the step above: the asker's own upload is gone by now, so one still found
    // here belongs to another phone and keeps its file.
    if (!uploadOf(finalPath) && !IncomingFile::isKeptForOther(finalPath, asker))
        ResumeSidecar::remove(finalPath);
    // Success is also reported when there was nothing to cancel, so a phone can repeat the request
    // without getting an error.
    m_server->sendJson(socket, QJsonObject{{QStringLiteral("success"), true}});
}

// ---- multipart form ----

void WebUploadHandler::handleMultipartUpload(QTcpSocket *socket, HttpRequest &request)
{
    const QString contentType = request.head.header(u"content-type");
    if (!contentType.contains(QLatin1String("multipart/form-data"))) {
        m_server->sendText(socket, HttpStatus::BadRequest, QStringLiteral("Must be multipart/form-data"));
        return;
    }
    if (!contentType.contains(QLatin1String("boundary="))) {
        m_server->sendText(socket, HttpStatus::BadRequest, QStringLiteral("Missing boundary"));
        return;
    }
    Target target;
    if (!chooseTarget(socket, request, true, Replies::Text, &target))
        return;

    MultipartParser parser(MultipartParser::boundaryFromContentType(contentType));
    // Null while the present part is not being stored: a plain form field, a file that could not
    // be opened or one whose writing failed. Data and end events of such a part then pass without
    // effect.
    std::unique_ptr<QFile> current;
    int saved = 0;
    // Deletes a half-written file, unlike the plain reset() at a part's end, which closes the file
    // object and leaves the file on disk.
    auto dropCurrent = [&current]() {
        if (current) {
            current->close();
            current->remove();
            current.reset();
        }
    };
    const QByteArrayView body(request.body);
    qsizetype pos = 0;
    for (;;) {
        // Feeds at most 1 MB at a time, which bounds the events gathered per call: 2.5 MB go in as
        // 1, 1 and 0.5 when each piece is fully consumed. Bytes the parser leaves over are offered
        // again at the start of the next piece.
        const MultipartParser::ParseResult result = parser.parse(body.sliced(pos, qMin(MultipartFeed, body.size() - pos)));
        for (const MultipartParser::Event &event : result.events) {
            switch (event.type) {
            case MultipartParser::Event::Type::PartBegin:
                // A file still open when a new part begins did not get its end event, so it is
                // incomplete and removed.
                dropCurrent();
                if (event.part.isFile) {
                    const QString name = SecurityUtils::sanitizeFileName(event.part.fileName, FallbackName);
                    current = std::make_unique<QFile>(SecurityUtils::uniqueFilePath(QDir(target.folder).filePath(name)));
                    // NewOnly makes the open fail if the chosen name has been taken in the
                    // meantime, so an existing file is not overwritten.
                    if (!current->open(QIODevice::WriteOnly | QIODevice::NewOnly))
                        current.reset(); // skipped silently
                }
                break;
            case MultipartParser::Event::Type::PartData:
                // A short write, as on a full disk, removes the file at once; its later data is
                // then ignored and the part is not counted.
                if (current && current->write(event.data) != event.data.size())
                    dropCurrent();
                break;
            case MultipartParser::Event::Type::PartEnd:
                if (current) {
                    // Closing flushes what is still buffered, so the size read afterwards is that
                    // of the complete file.
                    current->close();
                    const QString storedName = QFileInfo(current->fileName()).fileName();
                    const qint64 size = current->size();
                    current.reset();
                    ++saved;
                    if (target.isDropBox)
                        Q_EMIT m_server->dropBoxFileReceived(target.shareName, storedName, size);
                    else
                        Q_EMIT m_server->fileUploaded(storedName, size);
                }
                break;
            }
        }
        pos += result.consumed;
        // Stops when the parser has finished or failed, or when the body is used up. The test for
        // zero progress is needed because the same bytes would otherwise be offered for ever.
        if (result.status != MultipartParser::Status::Incomplete || result.consumed == 0 || pos >= body.size())
            break;
    }
    dropCurrent(); // a part the body cut short is not a file
    // One stored file is enough for success: of three files with one skipped, the reply says true
    // with a count of 2, and the count is the phone's sign that something is missing.
    m_server->sendJson(socket, QJsonObject{{QStringLiteral("success"), saved > 0},
                                           {QStringLiteral("count"), saved},
                                           {QStringLiteral("saveDir"), m_server->saveDirectory()}});
}
