/*
 * Talks to a peer's share service over two separate connections: one carries a single exchange at
 * a time (share list, directory listing or download), the other fetches thumbnails. A request
 * stores its parameters and connects; the request packet goes out once the socket is up, and the
 * answers pass through a frame loop to one handler per packet type. In a download, file headers
 * are answered with a resume offset, data goes to the current file, and a finished file is checked
 * while the next header may already be answered. reset() ends an exchange and raises m_exchange,
 * by which running loops notice that their exchange is over. Handlers reset before they emit, so a
 * slot may start the next request at once.
 */
#include "sharing/shareclient.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpSocket>

#include "sharing/sharinglogging.h"
#include "peer/peersocket.h"

using namespace TransferProtocol;

namespace {

const char LostText[] = "与对方的连接意外中断，下载未完成";
const char PastSizeText[] = "收到的文件数据超出声明的大小，已中止接收: %1";
const char NetworkText[] = "网络连接错误";
const char DigestText[] = "共享文件 SHA-256 校验失败，数据可能已损坏";
const char CreateText[] = "无法创建本地文件: %1";
const char WriteText[] = "无法创建或写入本地临时文件: %1";
const char UserCancelled[] = "User cancelled";


// A missing key or a value of another type gives an empty string, and malformed JSON parses to an
// empty object. Handlers therefore see defaults, not a parse error.
QString text(const QJsonObject &o, const char *key)
{
    return o.value(QLatin1String(key)).toString();
}

qint64 number(const QJsonObject &o, const char *key)
{
    return o.value(QLatin1String(key)).toInteger(0);
}

// exists() follows links and is false for one whose target is gone. Such a link still takes up the
// name, so it is tested separately.
bool occupied(const QString &path)
{
    const QFileInfo info(path);
    return info.exists() || info.isSymLink();
}

} // namespace

ShareClient::ShareClient(QObject *parent)
    : QObject(parent)
{
}

ShareClient::~ShareClient()
{
    cancelThumbnails();
    reset();
}

// --- exchanges on the main connection ------------------------------------------

void ShareClient::requestShareList(const QString &ip, quint16 port)
{
    startExchange(ShareListMode, ip, port);
}

void ShareClient::browseDirectory(const QString &ip, quint16 port, const QString &shareId, const QString &subPath,
                                  const QString &password)
{
    // The parameters are kept in members because they are needed later, when the connection is up.
    // Setting them before startExchange() works because reset() leaves them alone.
    m_shareId = shareId;
    m_subPath = subPath;
    m_password = password;
    startExchange(ListingMode, ip, port);
}

void ShareClient::downloadItems(const QString &ip, quint16 port, const QString &shareId, const QStringList &paths,
                                const QString &saveDir, const QString &password)
{
    m_shareId = shareId;
    m_paths = paths;
    m_saveDir = saveDir;
    m_password = password;
    startExchange(DownloadMode, ip, port);
}

void ShareClient::startExchange(Mode mode, const QString &ip, quint16 port)
{
    // Drops a running exchange without a signal and without telling its peer. It has to come
    // first, as it would set the new mode back to Idle and delete the new socket.
    reset();
    m_targetIp = ip;
    m_port = port;
    m_mode = mode;
    m_currentIndex = -1;
    m_fileReceived = 0;
    m_totalReceived = 0;
    m_socket = new QTcpSocket(this);
    PeerSocket::prepare(m_socket);
    // Bounded, so that frames held back during a verification wait in TCP.
    m_socket->setReadBufferSize(ReadBufferBytes);
    connect(m_socket, &QTcpSocket::connected, this, &ShareClient::onConnected);
    connect(m_socket, &QTcpSocket::readyRead, this, &ShareClient::onReadyRead);
    connect(m_socket, &QTcpSocket::errorOccurred, this, &ShareClient::onError);
    connect(m_socket, &QTcpSocket::disconnected, this, &ShareClient::onDisconnected);
    m_socket->connectToHost(ip, port, QIODevice::ReadWrite, QAbstractSocket::AnyIPProtocol);
}

void ShareClient::onConnected()
{
    if (!m_socket)
        return;
    // From here on a socket error means a lost connection, not a failed attempt to connect;
    // onError() tells them apart by this flag.
    m_connected = true;
    PeerSocket::tune(m_socket);
    switch (m_mode) {
    case ShareListMode:
        sendPacket(ListShares, jsonPayload(QJsonObject{{QStringLiteral("action"), QStringLiteral("listShares")}}));
        break;
    case ListingMode: {
        QJsonObject request{{QStringLiteral("shareId"), m_shareId}, {QStringLiteral("subPath"), m_subPath}};
        // The key is left out when there is no password, so an open share gets a request without
        // the field.
        if (!m_password.isEmpty())
            request.insert(QStringLiteral("password"), m_password);
        sendPacket(ListDirectory, jsonPayload(request));
        break;
    }
    case DownloadMode: {
        QJsonObject request{{QStringLiteral("shareId"), m_shareId},
                            {QStringLiteral("paths"), QJsonArray::fromStringList(m_paths)}};
        if (!m_password.isEmpty())
            request.insert(QStringLiteral("password"), m_password);
        sendPacket(DownloadRequest, jsonPayload(request));
        break;
    }
    case Idle:
        break;
    }
}

void ShareClient::sendPacket(PacketType type, const QByteArray &payload)
{
    // Doing nothing without a connection matters after a loss during a check: headers still
    // waiting in the reader are processed, and their answers are dropped here.
    if (!m_socket || m_socket->state() != QAbstractSocket::ConnectedState)
        return;
    m_socket->write(makePacket(type, payload));
    // Hands the bytes to the system now. cancelDownload() resets straight after sending, and the
    // abort in there discards whatever is still in the socket's write buffer.
    m_socket->flush();
}

void ShareClient::onReadyRead()
{
    if (!m_socket || (m_checking && m_heldFrame))
        return; // held back: the rest stays in the socket
    readFrames();
}

// Works through frames until none is complete, one has to wait, or the exchange ends. It is
// entered from the socket's signals and again when a check finishes, with the socket already gone
// if the connection was lost meanwhile.
void ShareClient::readFrames()
{
    const quint64 exchange = m_exchange;
    // A handler can end the exchange, and a slot it calls can start another with a new socket.
    // Comparing the number keeps this loop from reading the new exchange's frames.
    while (exchange == m_exchange && m_mode != Idle) {
        Frame frame;
        // The held frame was taken from the stream first, so it has to be processed before
        // anything else is read.
        if (m_heldFrame) {
            if (m_checking)
                return;
            frame = std::move(*m_heldFrame);
            // Moving the content out leaves the holder filled. Without this reset the next pass
            // would process an emptied frame.
            m_heldFrame.reset();
        } else {
            // Straight from the socket: bulk data is copied once, into its frame.
            switch (m_reader.next(m_socket.data(), &frame)) {
            case FrameReader::Status::NeedMore:
                return;
            case FrameReader::Status::BadMagic:
            case FrameReader::Status::TooLarge:
                fail(QStringLiteral("协议握手错误"));
                return;
            case FrameReader::Status::Frame:
                break;
            }
        }
        // Headers are answered while a file is checked, so the peer's wait for the
        // answer does not run out; one that would reuse that file's name waits.
        if (m_checking && (frame.type != FileHeader || wouldTouchVerifyingFile(frame.payload))) {
            // One frame at most is held. Returning here leaves what follows it unread, which keeps
            // the order and lets the peer be slowed down by TCP.
            m_heldFrame = std::move(frame);
            return;
        }
        processPacket(frame);
    }
}

// Needs m_checking to be set, which the condition in readFrames() ensures. It predicts the name
// handleFileHeader() would choose for this header.
bool ShareClient::wouldTouchVerifyingFile(const QByteArray &headerPayload) const
{
    const QString path = text(QJsonDocument::fromJson(headerPayload).object(), "path");
    const QString target = SecurityUtils::resolveSafePath(m_saveDir, path);
    // A path that does not resolve is refused by handleFileHeader() before it touches a file, so
    // there is nothing to wait for.
    if (target.isEmpty())
        return false;
    // The checked file still lies under its partial name: its own name looks free.
    const QString checked = m_checking->finalPath();
    // Second case, by example: a.txt exists and the file being checked was given the free name
    // beside it. Another header for a.txt would be handed that same free name.
    return target == checked || (occupied(target) && SecurityUtils::uniqueFilePath(target) == checked);
}

void ShareClient::processPacket(const Frame &frame)
{
    // Each answer belongs to the request of its exchange; anything else is ignored.
    switch (frame.type) {
    case ShareList:
        if (m_mode == ShareListMode)
            handleShareList(frame.payload);
        break;
    case DirectoryListing:
        if (m_mode == ListingMode)
            handleListing(frame.payload);
        break;
    case DownloadManifest:
        if (m_mode == DownloadMode)
            handleManifest(frame.payload);
        break;
    case FileHeader:
        if (m_mode == DownloadMode)
            handleFileHeader(frame.payload);
        break;
    case FileData:
        if (m_mode == DownloadMode)
            handleFileData(frame.payload);
        break;
    case FileEnd:
        if (m_mode == DownloadMode)
            handleFileEnd(frame.payload);
        break;
    case TransferComplete:
        if (m_mode == DownloadMode)
            handleComplete();
        break;
    // Accepted in every mode, as the peer may give up on any request. It ends in fail(), not
    // failDownload(), since the peer needs no Cancel in return.
    case Cancel:
        fail(QStringLiteral("对方取消了共享传输: %1").arg(QString::fromUtf8(frame.payload)));
        break;
    default:
        break;
    }
}

void ShareClient::handleShareList(const QByteArray &payload)
{
    QList<SharedFolder> shares;
    for (const QJsonValue &v : QJsonDocument::fromJson(payload).array())
        shares.append(SharedFolder::fromJson(v.toObject()));
    // A local copy, because a slot may start another exchange and overwrite m_targetIp while the
    // signal is still being delivered.
    const QString ip = m_targetIp;
    reset();
    Q_EMIT shareListLoaded(ip, shares);
}

void ShareClient::handleListing(const QByteArray &payload)
{
    const QJsonObject reply = QJsonDocument::fromJson(payload).object();
    const QString shareId = text(reply, "shareId");
    const QString subPath = text(reply, "subPath");
    // An answer counts as failed when "success" is present and not true. One without the field is
    // taken as a listing, and missing items make it an empty one.
    if (reply.contains(QLatin1String("success")) && !reply.value(QLatin1String("success")).toBool()) {
        const QString error = text(reply, "error");
        reset();
        Q_EMIT directoryBrowseFailed(shareId, subPath, error);
        return;
    }
    QList<ShareItemEntry> entries;
    for (const QJsonValue &v : reply.value(QLatin1String("items")).toArray())
        entries.append(ShareItemEntry::fromJson(v.toObject()));
    reset();
    Q_EMIT directoryLoaded(shareId, subPath, entries);
}

void ShareClient::handleManifest(const QByteArray &payload)
{
    m_manifest = TransferManifest::fromJson(QJsonDocument::fromJson(payload).object());
    m_currentIndex = -1;
    m_totalReceived = 0;
    // Paths are resolved against an existing folder; a missing one is made here.
    QDir().mkpath(m_saveDir);
    Q_EMIT downloadStarted(m_manifest.totalFiles, m_manifest.totalBytes);
}

// A header ends in one of three ways: the path is refused and the download fails, the file is
// already there and is skipped, or a file is opened at the resume offset. The last two are
// answered with ResumeInfo.
void ShareClient::handleFileHeader(const QByteArray &payload)
{
    const QJsonObject header = QJsonDocument::fromJson(payload).object();
    const QString path = text(header, "path");
    const qint64 size = number(header, "size");
    const QString quickSig = text(header, "quickSig");
    // Drops a file whose FileEnd did not arrive. A file being checked is held in m_checking and is
    // not affected.
    closeFile();
    m_fileSize = size;
    m_currentIndex = int(number(header, "index"));
    m_currentPath = path;

    // The path comes from the peer and is resolved against the save folder. An empty result means
    // it was refused, and the whole download stops.
    QString finalPath = SecurityUtils::resolveSafePath(m_saveDir, path);
    if (finalPath.isEmpty()) {
        failDownload(QStringLiteral("拒收含非法越界路径的共享文件: %1").arg(path));
        return;
    }
    QDir().mkpath(QFileInfo(finalPath).absolutePath());

    const ResumeSidecar::Meta announced{size, quickSig, QString(), 0, QString()};
    if (IncomingFile::isAlreadyThere(finalPath, announced)) {
        // m_file stays null, so data or an end packet for this file is ignored. Its full size is
        // still counted, otherwise the total progress could not reach the manifest's sum.
        m_fileReceived = size; // already here: the peer skips it
        m_totalReceived += size;
        sendResumeInfo(size);
        return;
    }
    // Example: of 1000 announced bytes 400 can be resumed. The count starts at 400, the peer is
    // told 400, and the remaining 600 complete the file.
    const qint64 offset = IncomingFile::resumableBytes(finalPath, announced);
    if (offset == 0) {
        // Another file of that name, or a phone's interrupted upload waiting under it:
        // it stays, the download takes a free name. Any other pair cannot be continued.
        const IncomingFile::NameTaken keptForOther = [announced](const QString &p) {
            return IncomingFile::isKeptForOther(p, announced);
        };
        if (!keptForOther(finalPath))
            ResumeSidecar::remove(finalPath);
        // Asked again after the removal above, which may have freed the name. The same test goes
        // to uniqueFilePath(), so the new name is not one kept for another file either.
        if (occupied(finalPath) || keptForOther(finalPath))
            finalPath = SecurityUtils::uniqueFilePath(finalPath, keptForOther);
    }
    IncomingFile::Options options;
    options.hasher = &m_hasher;
    options.writer = &m_writer;
    // The file borrows the hasher and the writer, so it must not outlive them. The failure handler
    // below copies the partial path, because m_file may have moved to m_checking or be gone when
    // the signal comes.
    m_file = std::make_unique<IncomingFile>(finalPath, announced, options);
    // What was written stays for a later resume.
    connect(m_file.get(), &IncomingFile::writeFailed, this,
            [this, partPath = m_file->partialPath()] { failDownload(QString::fromUtf8(WriteText).arg(partPath)); });
    m_fileReceived = offset;
    m_totalReceived += offset;
    if (!m_file->open(offset)) {
        failDownload(QString::fromUtf8(CreateText).arg(m_file->partialPath()));
        return;
    }
    // Comes after the open: the answer invites data from this offset, and handleFileData() drops
    // data while no file is open.
    sendResumeInfo(offset);
}

void ShareClient::sendResumeInfo(qint64 offset)
{
    sendPacket(ResumeInfo, jsonPayload(QJsonObject{{QStringLiteral("index"), m_currentIndex},
                                               {QStringLiteral("resumeOffset"), offset}}));
}

void ShareClient::handleFileData(const QByteArray &data)
{
    if (!m_file || !m_file->isOpen())
        return;
    switch (m_file->write(data)) {
    case IncomingFile::Write::PastSize:
        failDownload(QString::fromUtf8(PastSizeText).arg(m_currentPath));
        return;
    case IncomingFile::Write::Failed:
        // What was written stays for a later resume.
        qCWarning(lcSharing).noquote() << "[ShareClient]" << m_file->errorString();
        // The message is complete before the call, which destroys m_file on its way through
        // reset().
        failDownload(QString::fromUtf8(WriteText).arg(m_file->partialPath()));
        return;
    case IncomingFile::Write::Written:
        break;
    }
    m_fileReceived += data.size();
    m_totalReceived += data.size();
    // The index comes from the peer. One outside the manifest gives an empty name here where at()
    // would fail an assertion.
    const QString name = (m_currentIndex >= 0 && m_currentIndex < m_manifest.files.size())
        ? QFileInfo(m_manifest.files.at(m_currentIndex).path).fileName()
        : QString();
    Q_EMIT downloadProgress(m_currentIndex + 1, m_manifest.totalFiles, name, m_fileReceived, m_fileSize,
                            m_totalReceived, m_manifest.totalBytes);
}

// Hands the current file over to m_checking, which frees m_file for the next header. A second
// FileEnd cannot replace a file still being checked, because readFrames() lets nothing but headers
// pass meanwhile.
void ShareClient::handleFileEnd(const QByteArray &payload)
{
    if (!m_file || !m_file->isOpen())
        return; // no file is being received (the peer announced a skipped one)
    const QString expected = text(QJsonDocument::fromJson(payload).object(), "sha256");
    // Checked beside the next header: a resumed file is read again, off this thread.
    m_checking = std::move(m_file);
    m_lostWhileVerifying = false;
    const QString finalPath = m_checking->finalPath();
    // The result can come inside finish() or later from the event loop. The flag lets
    // onFileChecked() tell which, since the two cases go on differently.
    m_inFinish = true;
    m_checking->finish(expected, [this, finalPath](const IncomingFile::Result &result) {
        onFileChecked(finalPath, result);
    });
    m_inFinish = false;
}

void ShareClient::onFileChecked(const QString &finalPath, const IncomingFile::Result &result)
{
    const bool late = !m_inFinish;
    // Deleting it here would destroy an object whose code is still running. Releasing it first
    // also means that a reset() further down no longer finds it in m_checking.
    m_checking.release()->deleteLater(); // it is the one calling
    switch (result.outcome) {
    case IncomingFile::Outcome::Saved:
        break;
    case IncomingFile::Outcome::Short:
    case IncomingFile::Outcome::Mismatch:
        failDownload(QString::fromUtf8(DigestText));
        return;
    case IncomingFile::Outcome::NotMoved:
        failDownload(QString::fromUtf8(CreateText).arg(finalPath)); // kept for a later attempt
        return;
    }
    if (!late)
        return; // the frames go on in the loop that took the FileEnd
    const quint64 exchange = m_exchange;
    // No new readyRead is certain for bytes that already arrived, so the held frame and what waits
    // behind it have to be picked up here.
    readFrames();
    if (exchange == m_exchange && m_lostWhileVerifying && m_mode == DownloadMode && !m_completed) {
        m_lostWhileVerifying = false;
        fail(QString::fromUtf8(LostText));
    }
}

void ShareClient::handleComplete()
{
    m_completed = true;
    closeFile();
    // Copied because a slot may begin another download and overwrite m_saveDir. This point is
    // reached after the last digest has passed, as TransferComplete is held back while a check
    // runs.
    const QString savedDir = m_saveDir;
    reset();
    Q_EMIT downloadFinished(savedDir);
}

// The packet has to go first, as reset() clears both the mode and the socket it needs. No signal
// is emitted: failDownload() adds one where an error is to be reported.
void ShareClient::cancelDownload()
{
    if (m_mode == DownloadMode)
        sendPacket(Cancel, QByteArray(UserCancelled));
    reset();
}

void ShareClient::failDownload(const QString &message)
{
    cancelDownload();
    Q_EMIT requestFailed(message);
}

// For endings where telling the peer is pointless: it cancelled, the connection is gone, or its
// stream cannot be read.
void ShareClient::fail(const QString &message)
{
    reset();
    Q_EMIT requestFailed(message);
}

void ShareClient::onError(QAbstractSocket::SocketError socketError)
{
    if (!m_socket) {
        fail(QString::fromUtf8(NetworkText));
        return;
    }
    // A graceful close is reported as an error before disconnected, and a connection
    // that breaks once up is a lost one: both end as the disconnection they are.
    if (socketError == QAbstractSocket::RemoteHostClosedError || m_connected) {
        onDisconnected();
        return;
    }
    // errorString() is read before fail() runs, so the text is taken before reset() aborts the
    // socket.
    fail(m_socket->errorString());
}

void ShareClient::onDisconnected()
{
    const quint64 exchange = m_exchange;
    if (m_socket) {
        // Moves the remaining bytes into the reader, which outlives the socket. Without this, a
        // last answer sent just before the close would be lost.
        m_reader.append(m_socket->readAll());
        if (!m_checking)
            readFrames(); // what arrived before the close is still an answer
        // The remaining frames held the final answer, or an error was already reported. Going on
        // would end an exchange that a slot may have just started.
        if (exchange != m_exchange)
            return;
    }
    // Tested after readFrames(), which may itself have started a check on the last FileEnd.
    if (m_mode == DownloadMode && m_checking) {
        // The download state stays for the digest; the frames wait in the reader.
        m_lostWhileVerifying = true;
        if (m_socket) {
            // The socket can still emit disconnected after its error; cutting the connections
            // keeps this method from running a second time. It may be emitting right now, hence
            // deleteLater().
            m_socket->disconnect(this);
            m_socket->deleteLater();
            m_socket = nullptr;
        }
        return;
    }
    switch (m_mode) {
    case DownloadMode:
        if (!m_completed) {
            fail(QString::fromUtf8(LostText));
            return;
        }
        break;
    case ShareListMode:
    case ListingMode:
        fail(QString::fromUtf8(NetworkText)); // closed without an answer
        return;
    case Idle:
        break;
    }
    reset();
}

void ShareClient::closeFile()
{
    m_file.reset();
}

// The common end of an exchange, also called when none is running. It emits none of this class's
// signals and keeps the request parameters, so callers decide what to report.
void ShareClient::reset()
{
    ++m_exchange;
    m_completed = false;
    closeFile();
    m_checking.reset(); // a result still coming is dropped
    // Comes after both files are gone, since they were given a pointer to this hasher.
    m_hasher.reset();
    if (m_socket) {
        // abort() emits disconnected at once on an open connection. Without this line that would
        // re-enter onDisconnected() in the middle of the cleanup.
        m_socket->disconnect(this);
        m_socket->abort();
        m_socket->deleteLater();
        m_socket = nullptr;
    }
    m_connected = false;
    // Left-over bytes would otherwise be parsed as the start of the next peer's stream.
    m_reader.clear();
    m_heldFrame.reset();
    m_mode = Idle;
}

// --- thumbnails ------------------------------------------------------------------

void ShareClient::requestThumbnails(const QString &ip, quint16 port, const QString &shareId,
                                    const QStringList &paths, const QString &password)
{
    // One request at a time: a new one replaces the old. It also clears m_thumbPaths, so it has to
    // run before the new list is stored.
    cancelThumbnails();
    if (paths.isEmpty() || ip.isEmpty())
        return;
    m_thumbIp = ip;
    m_thumbPort = port;
    m_thumbShareId = shareId;
    m_thumbPassword = password;
    m_thumbPaths = paths;
    m_thumbSocket = new QTcpSocket(this);
    PeerSocket::prepare(m_thumbSocket);
    connect(m_thumbSocket, &QTcpSocket::connected, this, &ShareClient::onThumbConnected);
    connect(m_thumbSocket, &QTcpSocket::readyRead, this, &ShareClient::onThumbReadyRead);
    connect(m_thumbSocket, &QTcpSocket::disconnected, this, &ShareClient::onThumbDisconnected);
    // Thumbnails are optional, so an error ends the request quietly, without requestFailed. Images
    // delivered before it stay with the receiver.
    connect(m_thumbSocket, &QTcpSocket::errorOccurred, this, &ShareClient::cancelThumbnails);
    m_thumbSocket->connectToHost(ip, port, QIODevice::ReadWrite, QAbstractSocket::AnyIPProtocol);
}

void ShareClient::onThumbConnected()
{
    if (!m_thumbSocket || m_thumbPaths.isEmpty())
        return;
    PeerSocket::tune(m_thumbSocket);
    // The request carries the whole list and, under "path", its first entry again. first() relies
    // on the check for an empty list above.
    QJsonObject request{{QStringLiteral("shareId"), m_thumbShareId},
                        {QStringLiteral("paths"), QJsonArray::fromStringList(m_thumbPaths)},
                        {QStringLiteral("path"), m_thumbPaths.first()},
                        {QStringLiteral("width"), ThumbnailWidth},
                        {QStringLiteral("height"), ThumbnailHeight}};
    if (!m_thumbPassword.isEmpty())
        request.insert(QStringLiteral("password"), m_thumbPassword);
    m_thumbSocket->write(makePacket(ThumbnailRequest, jsonPayload(request)));
    m_thumbSocket->flush();
}

void ShareClient::onThumbReadyRead()
{
    QTcpSocket *const socket = m_thumbSocket;
    if (!socket)
        return;
    m_thumbReader.append(socket->readAll());
    Frame frame;
    // A handler may cancel or replace the request: stop once the socket changed.
    while (m_thumbSocket == socket) {
        switch (m_thumbReader.next(&frame)) {
        case FrameReader::Status::NeedMore:
            return;
        case FrameReader::Status::BadMagic:
        case FrameReader::Status::TooLarge:
            cancelThumbnails();
            return;
        case FrameReader::Status::Frame:
            break;
        }
        // Other packet types are skipped without ending the request.
        if (frame.type != Thumbnail)
            continue;
        const QJsonObject o = QJsonDocument::fromJson(frame.payload).object();
        // The image travels as base64 text in the JSON. A missing field gives an empty array,
        // which the check below drops.
        const QByteArray image = QByteArray::fromBase64(text(o, "data").toLatin1());
        QPixmap pixmap;
        if (image.isEmpty() || !pixmap.loadFromData(image))
            continue; // not an image: dropped
        // Width, height and duration are the peer's numbers, 0 when absent. They are passed on as
        // sent and not measured from the pixmap.
        Q_EMIT thumbnailLoaded(m_thumbShareId, text(o, "path"), pixmap, int(number(o, "width")),
                               int(number(o, "height")), number(o, "durationMs"));
    }
}

// The peer closing the connection ends the request without a signal. An incomplete frame left in
// the reader is discarded.
void ShareClient::onThumbDisconnected()
{
    if (!m_thumbSocket)
        return;
    m_thumbSocket->disconnect(this);
    m_thumbSocket->deleteLater();
    m_thumbSocket = nullptr;
    m_thumbReader.clear();
}

void ShareClient::cancelThumbnails()
{
    m_thumbPaths.clear();
    m_thumbReader.clear();
    if (!m_thumbSocket)
        return;
    // Same order as in reset(): signals off first, then abort. A null m_thumbSocket afterwards
    // also stops the loop in onThumbReadyRead() when a slot cancels from inside it.
    m_thumbSocket->disconnect(this);
    m_thumbSocket->abort();
    m_thumbSocket->deleteLater();
    m_thumbSocket = nullptr;
}
