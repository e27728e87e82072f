#include "transfer/receivesession.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpSocket>

#include "transfer/transferlogging.h"

using namespace TransferProtocol;

namespace {

QString text(const char *utf8)
{
    return QString::fromUtf8(utf8);
}

QByteArray compact(const QJsonObject &object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

bool occupied(const QFileInfo &info)
{
    return info.exists() || info.isSymLink();
}

bool digestMatches(const QString &digest, const QString &expected)
{
    return !digest.isEmpty() && digest.compare(expected, Qt::CaseInsensitive) == 0;
}

// Attempts at moving a verified file into place when its name keeps being taken.
constexpr int kMoveAttempts = 5;

} // namespace

ReceiveSession::ReceiveSession(QTcpSocket *socket, const QString &peerIp, const TransferManifest &manifest,
                               bool requestEncrypted, QSet<QString> *claims, DigestStarter digest, QObject *parent)
    : QObject(parent)
    , m_socket(socket)
    , m_peerIp(peerIp)
    , m_manifest(manifest)
    , m_requestEncrypted(requestEncrypted)
    , m_claims(claims)
    , m_digest(digest ? std::move(digest) : DigestStarter(SecurityUtils::calculateFileSha256Async))
{
    m_savedPaths.resize(m_manifest.files.size());
}

ReceiveSession::~ReceiveSession()
{
    // The receiver ends every session before it lets it go; the claims may already be
    // gone with the receiver here, so they are not touched.
    if (m_digestCancel)
        m_digestCancel->store(true);
    m_file.close();
}

QString ReceiveSession::currentFileName() const
{
    if (m_currentIndex < 0 || m_currentIndex >= m_manifest.files.size())
        return QString();
    return m_manifest.files.at(m_currentIndex).path;
}

TransferManifest ReceiveSession::savedManifest() const
{
    TransferManifest manifest = m_manifest;
    for (qsizetype i = 0; i < manifest.files.size(); ++i)
        manifest.files[i].localPath = m_savedPaths.at(i);
    return manifest;
}

void ReceiveSession::setSavedPath(int index, const QString &path)
{
    if (index >= 0 && index < m_savedPaths.size())
        m_savedPaths[index] = path;
}

QByteArray ReceiveSession::packet(PacketType type, const QByteArray &payload) const
{
    return m_requestEncrypted ? makeSecurePacket(type, payload) : makePacket(type, payload);
}

void ReceiveSession::send(PacketType type, const QByteArray &payload)
{
    if (!m_socket)
        return;
    m_socket->write(packet(type, payload));
    m_socket->flush();
}

void ReceiveSession::accept(const QString &saveDir, qint64 nowMs)
{
    m_accepted = true;
    m_startTimeMs = nowMs;
    m_saveDir = saveDir;
    m_currentIndex = -1;
    m_totalReceived = 0;
}

void ReceiveSession::end()
{
    if (m_ended)
        return;
    m_ended = true;
    m_accepted = false;
    m_hashing = false;
    if (m_digestCancel)
        m_digestCancel->store(true);
    m_digestCancel.reset();
    m_hasher.reset();
    m_leftover.clear();
    closeFile();
    releaseClaim();
}

bool ReceiveSession::fail(const QString &message)
{
    qCWarning(lcTransfer).noquote() << "[TransferReceiver]" << message;
    Q_EMIT errorOccurred(message);
    return false;
}

// ---- FileHeader ----

bool ReceiveSession::handleFileHeader(const QByteArray &payload)
{
    closeFile(); // a file left without its FileEnd stays as a partial file
    releaseClaim();
    const QJsonObject header = QJsonDocument::fromJson(payload).object();
    const QString path = header.value(QLatin1String("path")).toString();
    const qint64 size = header.value(QLatin1String("size")).toInteger(0);
    const int index = header.value(QLatin1String("index")).toInt(0);
    const QString quickSig = header.value(QLatin1String("quickSig")).toString();

    // The request is what was accepted: a header may only announce one of its files.
    if (!matchesManifest(index, path, size))
        return fail(text("文件头与已接受的传输清单不符，拒收: %1").arg(path));
    m_currentIndex = index;
    m_fileSize = size;

    QString finalPath = SecurityUtils::resolveSafePath(m_saveDir, path);
    if (finalPath.isEmpty())
        return fail(text("拒收含非法越界路径的文件: %1").arg(path));
    QDir().mkpath(QFileInfo(finalPath).absolutePath());

    if (isAlreadyThere(finalPath, size, quickSig)) {
        skipFile(index, path, finalPath, size);
        return true;
    }
    // Another session writing this name keeps its partial file: this one neither
    // resumes nor removes it and takes a name of its own.
    const qint64 offset = claimedByOther(finalPath) ? 0 : resumableOffset(finalPath, size, quickSig);
    // An empty file is always sent again (its FileEnd carries the digest of nothing);
    // one already there is the same file, so it keeps its name instead of adding "_1".
    if (offset == 0 && !(size == 0 && isEmptyFile(finalPath) && !claimedByOther(finalPath)))
        finalPath = SecurityUtils::uniqueFilePath(finalPath, [this](const QString &p) { return claimedByOther(p); });
    claim(finalPath);
    m_finalPath = finalPath;
    m_partPath = SecurityUtils::partialFilePath(finalPath);
    if (!SecurityUtils::writeResumeMeta(finalPath, size, quickSig))
        QFile::remove(SecurityUtils::resumeMetaPath(finalPath)); // never leave another file's sidecar
    m_resumeOffset = m_fileReceived = offset;
    m_totalReceived += offset;
    if (!openPartFile(offset > 0))
        return fail(text("无法创建或写入本地临时文件: %1").arg(m_partPath));
    m_hasher.reset();
    send(ResumeInfo, compact(QJsonObject{{QStringLiteral("index"), index}, {QStringLiteral("resumeOffset"), offset}}));
    if (offset > 0)
        Q_EMIT resumeNotified(index, path, offset, false);
    return true;
}

bool ReceiveSession::matchesManifest(int index, const QString &path, qint64 size) const
{
    if (index < 0 || index >= m_manifest.files.size())
        return false;
    const TransferFileEntry &entry = m_manifest.files.at(index);
    return entry.path == path && entry.size == size;
}

bool ReceiveSession::claimedByOther(const QString &finalPath) const
{
    return finalPath != m_claim && m_claims->contains(finalPath);
}

void ReceiveSession::claim(const QString &finalPath)
{
    m_claim = finalPath;
    m_claims->insert(finalPath);
}

void ReceiveSession::releaseClaim()
{
    if (m_claim.isEmpty())
        return;
    m_claims->remove(m_claim);
    m_claim.clear();
}

bool ReceiveSession::isEmptyFile(const QString &path)
{
    const QFileInfo info(path);
    return info.isFile() && !info.isSymLink() && info.size() == 0;
}

bool ReceiveSession::isAlreadyThere(const QString &finalPath, qint64 size, const QString &quickSig) const
{
    const QFileInfo existing(finalPath);
    return size > 0 && existing.isFile() && existing.size() == size
        && (quickSig.isEmpty() || SecurityUtils::quickFileSignature(finalPath) == quickSig);
}

// Bytes of a partial file that may be continued; 0 after removing one that may not.
qint64 ReceiveSession::resumableOffset(const QString &finalPath, qint64 size, const QString &quickSig) const
{
    const QFileInfo part(SecurityUtils::partialFilePath(finalPath));
    if (!occupied(part))
        return 0;
    if (part.isFile() && !part.isSymLink() && part.size() > 0 && part.size() < size) {
        qint64 metaTotal = 0;
        QString metaSig;
        const bool usable = SecurityUtils::readResumeMeta(finalPath, &metaTotal, &metaSig)
            ? metaTotal == size && (quickSig.isEmpty() || metaSig == quickSig)
            : quickSig.isEmpty();
        if (usable)
            return part.size();
    }
    SecurityUtils::removePartialFiles(finalPath);
    return 0;
}

bool ReceiveSession::openPartFile(bool resuming)
{
    // Unbuffered: every FileData frame is one write whose result is known at once.
    m_file.setFileName(m_partPath);
    if (resuming)
        return m_file.open(QIODevice::ReadWrite | QIODevice::Append | QIODevice::Unbuffered);
    // Whatever is in the way (a stale partial file, a link planted there) is replaced,
    // never written through.
    QFile::remove(m_partPath);
    return m_file.open(QIODevice::WriteOnly | QIODevice::NewOnly | QIODevice::Unbuffered);
}

void ReceiveSession::closeFile()
{
    if (m_file.isOpen())
        m_file.close();
}

void ReceiveSession::skipFile(int index, const QString &path, const QString &finalPath, qint64 size)
{
    setSavedPath(index, finalPath);
    m_resumeOffset = m_fileReceived = size;
    m_totalReceived += size;
    send(ResumeInfo, compact(QJsonObject{{QStringLiteral("index"), index}, {QStringLiteral("resumeOffset"), size}}));
    Q_EMIT resumeNotified(index, path, size, true);
    Q_EMIT progressed(false);
    Q_EMIT fileReceived(index, path);
}

// ---- FileData ----

bool ReceiveSession::handleFileData(const QByteArray &payload)
{
    if (!m_file.isOpen())
        return true; // no file announced (or it was skipped): nothing to write
    if (payload.size() > m_fileSize - m_fileReceived)
        return fail(text("收到的文件数据超出声明的大小，已中止接收: %1").arg(currentFileName()));
    // What the digest is fed must be what reached the disk.
    if (m_file.write(payload) != payload.size())
        return fail(text("无法创建或写入本地临时文件: %1").arg(m_partPath));
    if (m_resumeOffset == 0)
        m_hasher.addData(payload);
    m_fileReceived += payload.size();
    m_totalReceived += payload.size();
    Q_EMIT progressed(true);
    return true;
}

// ---- FileEnd ----

void ReceiveSession::handleFileEnd(const QByteArray &payload)
{
    if (!m_file.isOpen())
        return; // a skipped file has no FileEnd to take
    closeFile();
    const QJsonDocument doc = QJsonDocument::fromJson(payload);
    const QString expected = doc.isObject() ? doc.object().value(QLatin1String("sha256")).toString().trimmed()
                                            : QString();
    const Target target{m_currentIndex, currentFileName(), m_finalPath, m_partPath, m_fileReceived == m_fileSize};
    if (!target.complete)
        finalizeReceivedFile(target, false, true); // shorter than announced: not the file that was offered
    else if (expected.isEmpty())
        finalizeReceivedFile(target, true, false);
    else if (m_resumeOffset != 0)
        startDigest(target, expected); // the hasher never saw the bytes before the offset
    else
        finishDigest(target, expected);
}

void ReceiveSession::startDigest(const Target &target, const QString &expected)
{
    m_hashing = true;
    m_digestCancel = SecurityUtils::CancelFlag::create(false);
    m_digest(this, target.partPath, m_digestCancel,
             [this, target, expected](const QString &digest) { onHashComputed(target, expected, digest); });
}

void ReceiveSession::finishDigest(const Target &target, const QString &expected)
{
    m_hashing = true; // the bytes still queued for the hasher are hashed first
    m_hasher.finish(this, [this, target, expected](const QString &digest) { onHashComputed(target, expected, digest); });
}

void ReceiveSession::onHashComputed(const Target &target, const QString &expected, const QString &digest)
{
    if (m_ended)
        return;
    m_hashing = false;
    m_digestCancel.reset();
    finalizeReceivedFile(target, digestMatches(digest, expected), true);
    Q_EMIT digestFinished();
}

void ReceiveSession::finalizeReceivedFile(const Target &target, bool valid, bool verified)
{
    // The disk work is done before anyone hears of it, so a listener that ends the
    // session cannot leave a verified file half moved.
    QString savedPath;
    if (valid) {
        savedPath = moveIntoPlace(target);
        setSavedPath(target.index, savedPath);
    } else
        SecurityUtils::removePartialFiles(target.finalPath);
    releaseClaim();

    if (verified)
        Q_EMIT checksumVerified(target.index, target.name, valid);
    if (!valid)
        Q_EMIT errorOccurred(text("文件校验和不匹配，数据可能已损坏: %1").arg(target.name));
    else if (savedPath.isEmpty())
        Q_EMIT errorOccurred(text("无法将接收完成的文件移动到位，数据保留在: %1").arg(target.partPath));
    else
        Q_EMIT fileReceived(target.index, target.name);
}

// The path the verified file now has; "" when it could not be moved (the partial
// file then stays where it is).
QString ReceiveSession::moveIntoPlace(const Target &target)
{
    if (!QFileInfo(target.partPath).isFile())
        return QString();
    QString destination = target.finalPath;
    if (QFileInfo(target.partPath).size() == 0 && isEmptyFile(destination)) {
        SecurityUtils::removePartialFiles(target.finalPath); // the same empty file is there already
        return destination;
    }
    for (int attempt = 0; attempt < kMoveAttempts; ++attempt) {
        // QFile::rename never replaces an existing file: a name taken since the header
        // (by a file that appeared meanwhile) gives a unique one instead.
        if (QFile::rename(target.partPath, destination)) {
            SecurityUtils::removePartialFiles(target.finalPath);
            return destination;
        }
        if (!occupied(QFileInfo(destination)))
            break;
        destination = SecurityUtils::uniqueFilePath(target.finalPath,
                                                    [this](const QString &p) { return claimedByOther(p); });
    }
    qCWarning(lcTransfer) << "[TransferReceiver] Cannot move" << target.partPath << "into place";
    return QString();
}
