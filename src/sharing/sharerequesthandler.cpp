/*
 * Answers one request frame by querying the share registry and writing the result back on the same
 * socket. attach() installs the callbacks on a receiver, serve() builds a handler per connection,
 * and handle() picks the answer method by frame type. Lists, listings and refusals pass through
 * send() and then finish(), a granted download gives its socket away, and thumbnails return from a
 * pool thread as queued steps. m_done lets finish() act once, and onGone() is the common end that
 * drops the socket and schedules deletion.
 */
#include "sharing/sharerequesthandler.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QPair>
#include <QStringList>
#include <QTcpSocket>
#include <QThreadPool>

#include <atomic>

#include "security/securityutils.h"
#include "sharing/mediainfocache.h"
#include "sharing/sharemanager.h"
#include "sharing/sharestreamsession.h"
#include "sharing/sharinglogging.h"
#include "transfer/peeraddress.h"

using namespace TransferProtocol;

namespace {


// A missing key or a value that is not a string gives an empty string, so callers need no presence
// check.
QString text(const QJsonObject &o, const char *key)
{
    return o.value(QLatin1String(key)).toString();
}

// Anything but an array gives an empty list. An element that is not a string becomes an empty
// string and keeps its position.
QStringList texts(const QJsonValue &value)
{
    QStringList out;
    for (const QJsonValue &v : value.toArray())
        out.append(v.toString());
    return out;
}

int side(const QJsonObject &request, const char *key, int fallback)
{
    // Clamped in 64 bits before narrowing to int, so 5000000000 becomes 1024 instead of wrapping,
    // and 5 becomes 16. A missing or non-integer value takes the fallback.
    const qint64 asked = request.value(QLatin1String(key)).toInteger(fallback);
    return int(qBound(qint64(ShareRequestHandler::MinThumbnailSide), asked, qint64(ShareRequestHandler::MaxThumbnailSide)));
}

// All that the pool task needs, held by value, so the task reads nothing from the handler while it
// works on another thread.
struct ThumbnailJob
{
    QString shareId;
    int width = 0;
    int height = 0;
    QList<QPair<QString, QString>> items; // (path as requested, resolved absolute path)
};

} // namespace

// Shared between the handler and its pool task. open is cleared on this thread when
// the handler goes (socket closed, receiver gone); the task reads it to stop early,
// and every queued write tests it again here before touching the handler.
struct ShareRequestHandler::ThumbnailChannel
{
    // Atomic because the handler's thread clears it while the pool thread may be reading it.
    std::atomic_bool open{true};
    // A plain pointer that does not keep the handler alive. It is valid only while open is true
    // and is followed only on the handler's thread.
    ShareRequestHandler *handler = nullptr;
};

namespace {

// JSON cannot carry raw bytes, so the JPEG travels as Base64. The path is the one the client asked
// with, which lets it match the image to its request.
QByteArray thumbnailFrame(const QString &shareId, const QString &path, const QByteArray &jpeg, const MediaInfo &info)
{
    QJsonObject o{{QStringLiteral("shareId"), shareId},
                  {QStringLiteral("path"), path},
                  {QStringLiteral("data"), QString::fromLatin1(jpeg.toBase64())}};
    // Measurements of 0 or less are left out, so a picture without a duration gets no durationMs
    // key instead of a zero.
    if (info.width > 0)
        o.insert(QStringLiteral("width"), info.width);
    if (info.height > 0)
        o.insert(QStringLiteral("height"), info.height);
    if (info.durationMs > 0)
        o.insert(QStringLiteral("durationMs"), info.durationMs);
    return makePacket(Thumbnail, jsonPayload(o));
}

} // namespace

void ShareRequestHandler::attach(TransferReceiver *receiver, ShareManager *registry)
{
    // Resolved once here, so both callbacks below capture the same registry.
    if (!registry)
        registry = ShareManager::instance();
    // The receiver is passed on as the handler's parent. The returned pointer is ignored because
    // the handler deletes itself.
    receiver->setShareRequestHandler([receiver, registry](QTcpSocket *socket, const Frame &request) {
        serve(socket, request.type, request.payload, receiver, registry);
    });
    receiver->setDropBoxResolver(
        [registry](const TransferManifest &manifest, const QString &address) {
            return dropBoxTarget(registry, manifest, address);
        });
}

// Translates the registry's verdict for the receiver. Success carries a folder and an empty
// refusal text; a refusal carries an empty folder and a text, with the share name passed through
// in both cases.
TransferReceiver::DropBoxTarget ShareRequestHandler::dropBoxTarget(ShareManager *registry,
                                                                   const TransferManifest &manifest,
                                                                   const QString &address)
{
    using Refusal = ShareManager::DropBoxRefusal;
    const ShareManager::DropBoxFolder found =
        registry->dropBoxFolder(manifest.targetShareId, manifest.targetSubPath, manifest.password, address, true);
    const char *refusal = nullptr;
    switch (found.refusal) {
    case Refusal::None:
        return {found.folder, found.shareName, QString()};
    case Refusal::UnknownShare:
        refusal = "目标共享文件夹不存在或已取消共享";
        break;
    case Refusal::NoUploads:
        refusal = "该共享文件夹未开启投递箱模式 (禁止上传)";
        break;
    case Refusal::WrongPassword:
        refusal = "访问密码错误，无法向该文件夹投递文件";
        break;
    case Refusal::LockedOut:
        // This text is already a QString shared with listings and downloads, so it returns here
        // without going through the UTF-8 conversion below.
        return {QString(), found.shareName, ShareManager::lockedOutText()};
    case Refusal::OutsideShare:
        refusal = "禁止向非法越界子目录投递文件";
        break;
    case Refusal::NotAFolder:
        refusal = "目标子目录路径非法";
        break;
    }
    return {QString(), found.shareName, QString::fromUtf8(refusal)};
}

ShareRequestHandler *ShareRequestHandler::serve(QTcpSocket *socket, PacketType type, const QByteArray &payload,
                                                QObject *parent, ShareManager *registry)
{
    // The parent also becomes the parent of a download session, so it has to outlive the handler
    // itself.
    auto *handler = new ShareRequestHandler(socket, registry ? registry : ShareManager::instance(), parent);
    handler->handle(type, payload);
    return handler;
}

// The peer address is turned into text now because a QTcpSocket forgets it once disconnected, and
// the password guard needs it later.
ShareRequestHandler::ShareRequestHandler(QTcpSocket *socket, ShareManager *registry, QObject *parent)
    : QObject(parent)
    , m_socket(socket)
    , m_address(PeerAddress::text(socket->peerAddress()))
    , m_registry(registry)
{
    // As a child the socket dies with the handler, unless answerDownload() has passed it to a
    // session first.
    socket->setParent(this);
    // One request per connection: whatever follows it is read and dropped.
    connect(socket, &QTcpSocket::readyRead, this, [socket] { socket->readAll(); });
    connect(socket, &QTcpSocket::disconnected, this, &ShareRequestHandler::onGone);
    connect(socket, &QTcpSocket::errorOccurred, this, &ShareRequestHandler::onGone);
}

ShareRequestHandler::~ShareRequestHandler()
{
    // The parent can delete the handler without onGone() having run. Closing the channel here
    // keeps steps still queued from reaching a destroyed object.
    if (m_thumbnails)
        m_thumbnails->open = false;
    // The socket is destroyed later, by the QObject base. Its signals must not reach a handler
    // whose own members are already gone.
    if (m_socket)
        m_socket->disconnect(this);
}

void ShareRequestHandler::handle(PacketType type, const QByteArray &payload)
{
    // Not JSON, or not an object: an empty request, refused as an unknown share.
    const QJsonObject request = QJsonDocument::fromJson(payload).object();
    switch (type) {
    case ListShares:
        answerShareList();
        break;
    case ListDirectory:
        answerListing(request);
        break;
    case DownloadRequest:
        answerDownload(request);
        break;
    case ThumbnailRequest:
        startThumbnails(request);
        break;
    default:
        // Any other frame type gets no answer, just the close.
        finish();
        break;
    }
}

void ShareRequestHandler::answerShareList()
{
    // No password is asked for here. With no shares the client receives an empty array, not an
    // error.
    QJsonArray list;
    for (const SharedFolder &share : m_registry->shares())
        list.append(share.toJson());
    send(ShareList, QJsonDocument(list).toJson(QJsonDocument::Compact));
    finish();
}

void ShareRequestHandler::answerListing(const QJsonObject &request)
{
    const QString shareId = text(request, "shareId");
    const QString subPath = text(request, "subPath");
    const QString password = text(request, "password");
    QList<ShareItemEntry> entries;
    QString error;
    QJsonObject reply{{QStringLiteral("shareId"), shareId}, {QStringLiteral("subPath"), subPath}};
    // Only a lockout is settled here. Other verdicts fall through to listDirectory(), which gets
    // the password again and supplies the error text.
    const bool lockedOut = m_registry->guardedAccess(shareId, password, m_address) == ShareManager::Access::LockedOut;
    if (lockedOut)
        error = ShareManager::lockedOutText();
    // The lockout test comes first so that listDirectory() is not called and cannot replace the
    // lockout text in error.
    if (!lockedOut && m_registry->listDirectory(shareId, subPath, password, entries, &error)) {
        QJsonArray items;
        for (const ShareItemEntry &entry : std::as_const(entries))
            items.append(entry.toJson());
        reply.insert(QStringLiteral("success"), true);
        reply.insert(QStringLiteral("items"), items);
    } else {
        reply.insert(QStringLiteral("success"), false);
        reply.insert(QStringLiteral("error"), error);
    }
    send(DirectoryListing, jsonPayload(reply));
    finish();
}

void ShareRequestHandler::answerDownload(const QJsonObject &request)
{
    const QString shareId = text(request, "shareId");
    const QString password = text(request, "password");
    TransferManifest manifest;
    QString error;
    if (m_registry->guardedAccess(shareId, password, m_address) == ShareManager::Access::LockedOut) {
        send(Cancel, ShareManager::lockedOutText().toUtf8());
        finish();
        return;
    }
    const bool ok = m_registry->buildDownloadManifest(shareId, texts(request.value(QLatin1String("paths"))), password,
                                                      manifest, &error);
    // A build that succeeds but selects no files is refused as well. It left no error of its own,
    // so a fixed text is filled in.
    if (!ok || manifest.files.isEmpty()) {
        if (ok)
            error = QStringLiteral("未找到所选文件或共享已失效");
        send(Cancel, error.toUtf8());
        finish();
        return;
    }
    // A session needs a live connection. Without one, finish() falls through to onGone() and the
    // handler goes away.
    if (!m_socket || m_socket->state() != QAbstractSocket::ConnectedState) {
        finish();
        return;
    }
    send(DownloadManifest, jsonPayload(manifest.toJson())); // local paths stay here
    QTcpSocket *socket = m_socket;
    // Must come before the session takes over: the readyRead connection made in the constructor
    // would swallow the client's ResumeInfo, and a disconnect would run onGone() on a socket no
    // longer owned here.
    socket->disconnect(this);
    // With the pointer cleared and m_done set, neither the destructor nor a later finish() touches
    // the session's socket.
    m_socket = nullptr;
    m_done = true;
    // Given the handler's parent, not the handler, because the handler is deleted right after this
    // while the download goes on.
    auto *session = new ShareStreamSession(socket, manifest, parent());
    // Stopping the share ends its downloads with the registry's own refusal.
    ShareManager *registry = m_registry;
    // The signal comes for changes to other shares too, so the share is looked up again and only
    // its absence withdraws the download. With the session as context, the connection ends when
    // the session does.
    connect(registry, &ShareManager::sharesChanged, session, [session, registry, shareId] {
        if (registry->findShare(shareId).id.isEmpty())
            session->withdraw(QStringLiteral("共享文件夹不存在或已被停止共享"));
    });
    session->start();
    deleteLater();
}

void ShareRequestHandler::startThumbnails(const QJsonObject &request)
{
    const QString shareId = text(request, "shareId");
    // Stricter than listing and download, which stop only at a lockout: the later calls here take
    // no password, so anything but Granted has to end the request now.
    if (m_registry->guardedAccess(shareId, text(request, "password"), m_address) != ShareManager::Access::Granted) {
        finish();
        return;
    }
    ThumbnailJob job;
    job.shareId = shareId;
    job.width = side(request, "width", DefaultThumbnailWidth);
    job.height = side(request, "height", DefaultThumbnailHeight);
    QStringList paths;
    // A "paths" key wins over "path" even when its array is empty; the two are not merged.
    if (request.contains(QLatin1String("paths")))
        paths = texts(request.value(QLatin1String("paths")));
    else if (request.contains(QLatin1String("path")))
        paths.append(text(request, "path"));
    if (paths.size() > MaxThumbnailPaths) {
        qCDebug(lcSharing) << "[ShareRequestHandler] serving the first" << MaxThumbnailPaths << "of" << paths.size()
                           << "thumbnail paths";
        // Keeps the front of the list: of 5000 paths the first 4096 stay and the last 904 are
        // dropped.
        paths.erase(paths.begin() + MaxThumbnailPaths, paths.end());
    }
    const SharedFolder share = m_registry->findShare(shareId);
    if (share.id.isEmpty() || paths.isEmpty()) {
        finish();
        return;
    }
    // Paths are resolved against the share's folder before the job leaves this thread. One that
    // does not resolve is skipped and the rest are still served.
    for (const QString &path : std::as_const(paths)) {
        const QString resolved = SecurityUtils::resolveSafePath(share.localPath, path);
        if (!resolved.isEmpty())
            job.items.append({path, resolved});
    }
    if (job.items.isEmpty()) {
        finish();
        return;
    }

    m_thumbnails = std::make_shared<ThumbnailChannel>();
    m_thumbnails->handler = this;
    // The task holds its own reference, so the channel and its flag remain readable after the
    // handler has been destroyed.
    const std::shared_ptr<ThumbnailChannel> channel = m_thumbnails;
    // Back on this thread through the application object, which outlives every
    // handler; the handler itself is touched only after open was tested here.
    const auto post = [channel](std::function<void(ShareRequestHandler *)> step) {
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [channel, step = std::move(step)] {
                // The flag is cleared on this same thread, so the handler cannot disappear between
                // this test and the step.
                if (channel->open)
                    step(channel->handler);
            },
            Qt::QueuedConnection);
    };
    // Reading files and making images would block the event loop, so both happen here and only
    // finished frames are posted.
    QThreadPool::globalInstance()->start([channel, post, job = std::move(job)] {
        MediaInfoCache *cache = MediaInfoCache::instance();
        for (const auto &item : job.items) {
            if (!channel->open)
                return; // nothing more, not even the close
            const QByteArray jpeg = cache->thumbnailJpeg(item.second, job.width, job.height);
            const MediaInfo info = cache->mediaInfo(item.second);
            if (jpeg.isEmpty())
                continue; // vanished, or not a regular file
            const QByteArray frame = thumbnailFrame(job.shareId, item.first, jpeg, info);
            post([frame](ShareRequestHandler *handler) { handler->sendFrame(frame); });
        }
        // Queued calls to one object run in posting order, so this close follows the last frame.
        // With three paths of which the second gives no image, the client gets two frames and then
        // the close.
        post([](ShareRequestHandler *handler) { handler->finish(); });
    });
}

void ShareRequestHandler::send(PacketType type, const QByteArray &payload)
{
    sendFrame(makePacket(type, payload));
}

void ShareRequestHandler::sendFrame(const QByteArray &frame)
{
    // A frame for a lost connection is dropped silently, so callers need not check the socket
    // first.
    if (!m_socket || m_socket->state() != QAbstractSocket::ConnectedState)
        return;
    m_socket->write(frame);
    m_socket->flush();
}

void ShareRequestHandler::finish()
{
    if (m_done)
        return;
    m_done = true;
    if (m_socket && m_socket->state() == QAbstractSocket::ConnectedState) {
        m_socket->disconnectFromHost(); // disconnected follows once the answer has left
        // Closing can finish inside the call above, so the state is read again. While bytes are
        // still leaving, the disconnected signal will bring onGone() later.
        if (m_socket && m_socket->state() != QAbstractSocket::UnconnectedState)
            return;
    }
    onGone();
}

void ShareRequestHandler::onGone()
{
    // Done first, so that frames already queued are discarded and the pool task stops before its
    // next image.
    if (m_thumbnails)
        m_thumbnails->open = false;
    if (m_socket) {
        // abort() can emit disconnected, which would enter this method again if the connection
        // were still in place.
        m_socket->disconnect(this);
        m_socket->abort();
    }
    // Deferred because this often runs inside a signal of the socket, which is a child and would
    // be destroyed while still emitting.
    deleteLater();
}
