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


} // namespace

ReceiveSession::ReceiveSession(QTcpSocket *socket, const QString &peerIp, const TransferManifest &manifest,
                               const FrameSealer &answers, QSet<QString> *claims, DigestStarter digest,
                               QObject *parent)
    : QObject(parent)
    , m_socket(socket)
    , m_peerIp(peerIp)
    , m_manifest(manifest)
    , m_answers(answers)
    , m_claims(claims)
    , m_digest(std::move(digest))
{
    m_savedPaths.resize(m_manifest.files.size());
}

// The receiver ends every session before it lets it go; the claims may already be
// gone with the receiver here, so they are not touched.
ReceiveSession::~ReceiveSession() = default;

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
    return m_answers.makeSecurePacket(type, payload);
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
    closeFile(); // a result still coming is dropped
    m_hasher.reset();
    m_leftover.clear();
    releaseClaim();
}

bool ReceiveSession::fail(const QString &message)
{
    qCWarning(lcTransfer).noquote() << "[ReceiveSession]" << message;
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

    const ResumeSidecar::Meta announced{size, quickSig, QString(), 0, QString()};
    if (IncomingFile::isAlreadyThere(finalPath, announced)) {
        skipFile(index, path, finalPath, size);
        return true;
    }
    // Another session writing this name, or a phone whose interrupted upload waits
    // under it, keeps its partial file: this one neither resumes nor removes it and
    // takes a name of its own.
    const IncomingFile::NameTaken heldByOther = [this, announced](const QString &p) {
        return claimedByOther(p) || IncomingFile::isKeptForOther(p, announced);
    };
    qint64 offset = 0;
    if (!heldByOther(finalPath)) {
        offset = IncomingFile::resumableBytes(finalPath, announced);
        if (offset == 0)
            ResumeSidecar::remove(finalPath); // a pair that may not be continued goes
    }
    // An empty file is always sent again (its FileEnd carries the digest of nothing);
    // one already there is the same file, so it keeps its name instead of adding "_1".
    if (offset == 0 && !(size == 0 && isEmptyFile(finalPath) && !heldByOther(finalPath)))
        finalPath = SecurityUtils::uniqueFilePath(finalPath, heldByOther);
    claim(finalPath);

    IncomingFile::Options options;
    options.hasher = &m_hasher;
    options.wholeFileDigest = m_digest;
    options.taken = heldByOther;
    options.sameEmptyFileIsInPlace = true;
    options.writer = &m_writer;
    m_file = std::make_unique<IncomingFile>(finalPath, announced, options);
    connect(m_file.get(), &IncomingFile::writeFailed, this, [this, partPath = m_file->partialPath()] {
        fail(text("无法创建或写入本地临时文件: %1").arg(partPath));
        Q_EMIT writeFailed();
    });
    m_fileReceived = offset;
    m_totalReceived += offset;
    if (!m_file->open(offset))
        return fail(text("无法创建或写入本地临时文件: %1").arg(m_file->partialPath()));
    send(ResumeInfo, jsonPayload(QJsonObject{{QStringLiteral("index"), index}, {QStringLiteral("resumeOffset"), offset}}));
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

void ReceiveSession::closeFile()
{
    m_file.reset();
}

void ReceiveSession::skipFile(int index, const QString &path, const QString &finalPath, qint64 size)
{
    setSavedPath(index, finalPath);
    m_fileReceived = size;
    m_totalReceived += size;
    send(ResumeInfo, jsonPayload(QJsonObject{{QStringLiteral("index"), index}, {QStringLiteral("resumeOffset"), size}}));
    Q_EMIT resumeNotified(index, path, size, true);
    Q_EMIT progressed(false);
    Q_EMIT fileReceived(index, path);
}

// ---- FileData ----

bool ReceiveSession::handleFileData(const QByteArray &payload)
{
    if (!m_file || !m_file->isOpen())
        return true; // no file announced (or it was skipped): nothing to write
    switch (m_file->write(payload)) {
    case IncomingFile::Write::PastSize:
        return fail(text("收到的文件数据超出声明的大小，已中止接收: %1").arg(currentFileName()));
    case IncomingFile::Write::Failed:
        qCWarning(lcTransfer).noquote() << "[ReceiveSession]" << m_file->errorString();
        return fail(text("无法创建或写入本地临时文件: %1").arg(m_file->partialPath()));
    case IncomingFile::Write::Written:
        break;
    }
    m_fileReceived += payload.size();
    m_totalReceived += payload.size();
    Q_EMIT progressed(true);
    return true;
}

// ---- FileEnd ----

void ReceiveSession::handleFileEnd(const QByteArray &payload)
{
    if (!m_file || !m_file->isOpen())
        return; // a skipped file has no FileEnd to take
    const QJsonDocument doc = QJsonDocument::fromJson(payload);
    const QString expected = doc.isObject() ? doc.object().value(QLatin1String("sha256")).toString().trimmed()
                                            : QString();
    const int index = m_currentIndex;
    const QString name = currentFileName();
    const QString partPath = m_file->partialPath();
    // Until the result, no further frame of this connection is taken.
    m_hashing = true;
    m_inFinish = true;
    m_file->finish(expected, [this, index, name, partPath](const IncomingFile::Result &result) {
        onFileFinished(index, name, partPath, result);
    });
    m_inFinish = false;
}

void ReceiveSession::onFileFinished(int index, const QString &name, const QString &partPath,
                                    const IncomingFile::Result &result)
{
    const bool late = !m_inFinish;
    m_hashing = false;
    m_file.release()->deleteLater(); // it is the one calling
    releaseClaim();

    // The disk work is done before anyone hears of it, so a listener that ends the
    // session cannot leave a verified file half moved.
    using Outcome = IncomingFile::Outcome;
    const bool valid = result.outcome == Outcome::Saved || result.outcome == Outcome::NotMoved;
    // A file shorter than announced is not the file that was offered: it fails its check.
    if (result.verified || result.outcome == Outcome::Short)
        Q_EMIT checksumVerified(index, name, valid);
    switch (result.outcome) {
    case Outcome::Saved:
        setSavedPath(index, result.savedPath);
        Q_EMIT fileReceived(index, name);
        break;
    case Outcome::Short:
    case Outcome::Mismatch:
        Q_EMIT errorOccurred(text("文件校验和不匹配，数据可能已损坏: %1").arg(name));
        break;
    case Outcome::NotMoved:
        Q_EMIT errorOccurred(text("无法将接收完成的文件移动到位，数据保留在: %1").arg(partPath));
        break;
    }
    if (late)
        Q_EMIT digestFinished();
}
