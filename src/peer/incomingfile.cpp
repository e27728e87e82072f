#include "peer/incomingfile.h"

#include <QFileInfo>

#include "peer/peerlogging.h"
#include "platform/nofollowfile.h"
#include "security/asyncsha256.h"

namespace {

// Attempts at moving a verified file into place when its name keeps being taken.
constexpr int MoveAttempts = 5;

bool occupied(const QFileInfo &info)
{
    return info.exists() || info.isSymLink();
}

bool isEmptyRegularFile(const QString &path)
{
    const QFileInfo info(path);
    return info.isFile() && !info.isSymLink() && info.size() == 0;
}

bool digestMatches(const QString &digest, const QString &expected)
{
    return !digest.isEmpty() && digest.compare(expected, Qt::CaseInsensitive) == 0;
}

// A signature announced and kept alike: the announcer holds the same source file.
// Another host may know a file's name and size, not its signatures.
bool sameSignature(const ResumeSidecar::Meta &stored, const ResumeSidecar::Meta &announced)
{
    return (!announced.quickSig.isEmpty() && stored.quickSig == announced.quickSig)
        || (!announced.headSig.isEmpty() && stored.headSig == announced.headSig);
}

// The partial bytes kept under stored may be continued by this announcement: nothing
// announced contradicts the sidecar, and a signature or the owner's address proves
// the same source.
bool continues(const ResumeSidecar::Meta &stored, const ResumeSidecar::Meta &announced)
{
    if (stored.totalBytes != announced.totalBytes)
        return false;
    if ((!announced.quickSig.isEmpty() && stored.quickSig != announced.quickSig)
        || (!announced.headSig.isEmpty() && stored.headSig != announced.headSig))
        return false;
    return sameSignature(stored, announced) || (!announced.ownerIp.isEmpty() && stored.ownerIp == announced.ownerIp);
}

} // namespace

bool IncomingFile::isAlreadyThere(const QString &finalPath, const ResumeSidecar::Meta &announced)
{
    const QFileInfo existing(finalPath);
    if (announced.totalBytes <= 0 || !existing.isFile() || existing.size() != announced.totalBytes)
        return false;
    if (!announced.quickSig.isEmpty() && SecurityUtils::quickFileSignature(finalPath) != announced.quickSig)
        return false;
    return announced.headSig.isEmpty()
        || SecurityUtils::headSignature(finalPath, HeadSignatureBytes) == announced.headSig;
}

qint64 IncomingFile::resumableBytes(const QString &finalPath, const ResumeSidecar::Meta &announced)
{
    const QFileInfo part(ResumeSidecar::partialPath(finalPath));
    if (!part.isFile() || part.isSymLink() || part.size() <= 0 || part.size() >= announced.totalBytes)
        return 0;
    ResumeSidecar::Meta stored;
    return ResumeSidecar::read(finalPath, &stored) && continues(stored, announced) ? part.size() : 0;
}

bool IncomingFile::isKeptForOther(const QString &finalPath, const ResumeSidecar::Meta &announced)
{
    const QFileInfo part(ResumeSidecar::partialPath(finalPath));
    if (!part.exists() && !part.isSymLink())
        return false;
    ResumeSidecar::Meta stored;
    return ResumeSidecar::read(finalPath, &stored) && !stored.ownerIp.isEmpty() && stored.ownerIp != announced.ownerIp
        && !sameSignature(stored, announced);
}

IncomingFile::IncomingFile(const QString &finalPath, const ResumeSidecar::Meta &announced, QObject *parent)
    : IncomingFile(finalPath, announced, Options(), parent)
{
}

IncomingFile::IncomingFile(const QString &finalPath, const ResumeSidecar::Meta &announced, const Options &options,
                           QObject *parent)
    : QObject(parent)
    , m_finalPath(finalPath)
    , m_announced(announced)
    , m_options(options)
{
}

IncomingFile::~IncomingFile()
{
    close();
}

bool IncomingFile::open(qint64 offset)
{
    // Unbuffered: every write reaches the disk at once and its result is known.
    m_file.setFileName(partialPath());
    m_offset = m_received = qMax<qint64>(offset, 0);
    if (m_offset > 0) {
        if (!NoFollowFile::openExisting(&m_file, QIODevice::ReadWrite | QIODevice::Unbuffered)
            || !m_file.resize(m_offset) || !m_file.seek(m_offset))
            return false;
        startWriter();
        return true;
    }
    // Whatever is in the way (a stale pair, a link planted there) is replaced, never
    // written through: the partial file is created new.
    ResumeSidecar::remove(m_finalPath);
    if (!m_file.open(QIODevice::WriteOnly | QIODevice::NewOnly | QIODevice::Unbuffered))
        return false;
    if (!ResumeSidecar::write(m_finalPath, m_announced))
        qCWarning(lcPeer) << "[IncomingFile] cannot write the sidecar of" << m_finalPath;
    startWriter();
    return true;
}

void IncomingFile::startWriter()
{
    if (!m_options.writer)
        return;
    m_target = m_options.writer->open(&m_file, this, [this](const QString &error) {
        m_writeError = error.isEmpty() ? QStringLiteral("write failed") : error;
        qCWarning(lcPeer).noquote() << "[IncomingFile] cannot write" << partialPath() << ":" << m_writeError;
        Q_EMIT writeFailed(m_writeError);
    });
}

IncomingFile::Write IncomingFile::write(const QByteArray &data)
{
    if (data.size() > remaining())
        return Write::PastSize;
    if (!m_writeError.isEmpty())
        return Write::Failed;
    if (m_target) {
        m_options.writer->write(m_target, data, 0, data.size());
        m_received += data.size();
        feedHasher(data);
        return Write::Written;
    }
    const qint64 written = m_file.write(data);
    if (written != data.size()) {
        m_received += qMax<qint64>(written, 0);
        return Write::Failed;
    }
    m_received += written;
    // What the digest is fed is what reached the disk (or what is queued for it: a
    // failed write ends the file unchecked); a resumed file is read again.
    feedHasher(data);
    return Write::Written;
}

void IncomingFile::feedHasher(const QByteArray &data)
{
    if (m_offset == 0 && m_options.hasher) {
        m_options.hasher->addData(data);
        m_fedHasher = true;
    }
}

IncomingFile::Write IncomingFile::write(const char *data, qint64 size)
{
    // The hasher and the writer keep what they are given until they are done with it: a
    // copy then.
    const bool kept = m_options.hasher || m_target;
    return write(kept ? QByteArray(data, size) : QByteArray::fromRawData(data, size));
}

void IncomingFile::finish(const QString &expectedSha256, std::function<void(const Result &)> done)
{
    m_done = std::move(done);
    const QString expected = expectedSha256.trimmed();
    const bool incremental = m_received == size() && !expected.isEmpty() && m_offset == 0 && m_options.hasher;
    m_checking = true;
    m_digest.reset();
    // The digest of what was fed is closed now, in the hasher's order (the bytes still
    // queued for it are hashed first): the owner's next file may feed it before this
    // file's writes are done.
    if (incremental) {
        m_fedHasher = false;
        m_options.hasher->finish(this, [this, expected](const QString &digest) {
            m_digest = digest;
            if (!m_target)
                onDigest(expected, digest);
        });
    } else {
        dropHashedData();
    }
    if (!m_target) {
        conclude(expected, incremental);
        return;
    }
    m_options.writer->flush(m_target, [this, expected, incremental](const QString &error) {
        if (m_ended || !m_checking)
            return;
        releaseWriter();
        if (!error.isEmpty()) {
            m_checking = false; // told by writeFailed; the owner lets the file go
            return;
        }
        conclude(expected, incremental);
    });
}

void IncomingFile::conclude(const QString &expected, bool incremental)
{
    m_file.close();
    if (m_received != size()) {
        // Not the file that was offered.
        m_checking = false;
        ResumeSidecar::remove(m_finalPath);
        report(Result{Outcome::Short, false, QString()});
        return;
    }
    if (expected.isEmpty() && m_offset > 0 && !m_announced.quickSig.isEmpty()) {
        // Its first part came from an earlier connection: only the digest shows the
        // two belong together.
        m_checking = false;
        ResumeSidecar::remove(m_finalPath);
        report(Result{Outcome::Mismatch, true, QString()});
        return;
    }
    if (expected.isEmpty()) {
        m_checking = false;
        report(place(false));
        return;
    }
    if (incremental) {
        if (m_digest)
            onDigest(expected, *m_digest);
        return; // else the digest's arrival goes on
    }
    m_digestCancel = SecurityUtils::CancelFlag::create(false);
    const DigestStarter start = m_options.wholeFileDigest ? m_options.wholeFileDigest
                                                          : DigestStarter(SecurityUtils::calculateFileSha256Async);
    start(this, partialPath(), m_digestCancel, [this, expected](const QString &digest) { onDigest(expected, digest); });
}

void IncomingFile::onDigest(const QString &expected, const QString &digest)
{
    if (m_ended || !m_checking)
        return;
    m_checking = false;
    m_digestCancel.reset();
    if (!digestMatches(digest, expected)) {
        ResumeSidecar::remove(m_finalPath);
        report(Result{Outcome::Mismatch, true, QString()});
        return;
    }
    report(place(true));
}

IncomingFile::Result IncomingFile::place(bool verified)
{
    const QString part = partialPath();
    QString destination = m_finalPath;
    if (m_options.sameEmptyFileIsInPlace && size() == 0 && isEmptyRegularFile(destination)) {
        ResumeSidecar::remove(m_finalPath);
        return Result{Outcome::Saved, verified, destination};
    }
    if (QFileInfo(part).isFile()) {
        for (int attempt = 0; attempt < MoveAttempts; ++attempt) {
            // QFile::rename never replaces an existing file: a name taken since the
            // file was announced gives a free one instead.
            if (QFile::rename(part, destination)) {
                QFile::remove(ResumeSidecar::metaPath(m_finalPath));
                return Result{Outcome::Saved, verified, destination};
            }
            if (!occupied(QFileInfo(destination)))
                break;
            destination = SecurityUtils::uniqueFilePath(m_finalPath, m_options.taken);
        }
    }
    qCWarning(lcPeer) << "[IncomingFile] cannot move" << part << "into place";
    return Result{Outcome::NotMoved, verified, QString()};
}

void IncomingFile::report(const Result &result)
{
    m_ended = true;
    // Last: the owner may let this file go from inside the call.
    const std::function<void(const Result &)> done = std::exchange(m_done, {});
    if (done)
        done(result);
}

void IncomingFile::releaseWriter()
{
    if (!m_target)
        return;
    m_options.writer->release(m_target); // returns once what was received is written
    m_target.reset();
}

void IncomingFile::close()
{
    releaseWriter();
    m_file.close();
    if (m_digestCancel)
        m_digestCancel->store(true);
    m_digestCancel.reset();
    m_checking = false;
    m_ended = true;
    m_done = {};
    dropHashedData();
}

void IncomingFile::discard()
{
    close();
    ResumeSidecar::remove(m_finalPath);
}

// Bytes fed for a digest that will not be taken would open the next file's digest:
// their digest is closed unread. (A reset would also drop another file's digest still
// being computed.)
void IncomingFile::dropHashedData()
{
    if (m_fedHasher && m_options.hasher)
        m_options.hasher->finish(nullptr, {});
    m_fedHasher = false;
}
