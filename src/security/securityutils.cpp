/*
 * File helpers for SHA-256 digests and short signatures, for checking paths and names, and for
 * storing data. The asynchronous hashes read on a worker thread of their own and post the result
 * to the calling thread, which therefore needs a running event loop. resolveSafePath first judges
 * the text of a path and then what exists on disk, comparing canonical forms with isPathWithin.
 * The functions keep no state between calls; failure shows as an empty string or false.
 */
#include "security/securityutils.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QSaveFile>
#include <QStandardPaths>
#include <QThread>

#include "platform/sha256.h"

#include <limits>

namespace SecurityUtils {

namespace {

constexpr qint64 HashBlock = 1024 * 1024;
constexpr qint64 QuickWholeLimit = 32768;
// Half the whole-file limit, so the two edges of a larger file cannot overlap.
constexpr qint64 QuickEdge = 16384;

#if defined(Q_OS_WIN) || defined(Q_OS_MACOS)
constexpr Qt::CaseSensitivity PathCase = Qt::CaseInsensitive;
#else
constexpr Qt::CaseSensitivity PathCase = Qt::CaseSensitive;
#endif

QString hashWholeFile(const QString &filePath, const CancelFlag &cancel, qint64 maxBytes, bool *cancelled)
{
    *cancelled = false;
    QFile file(filePath);
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    Sha256 hash;
    QByteArray buffer(HashBlock, Qt::Uninitialized);
    // A negative maxBytes means no limit. With 2.5 MiB allowed the loop reads 1, 1 and 0.5 MiB; a
    // shorter file is hashed to its end.
    qint64 left = maxBytes >= 0 ? maxBytes : std::numeric_limits<qint64>::max();
    while (left > 0) {
        if (cancel && cancel->load()) {
            *cancelled = true;
            return QString();
        }
        const qint64 n = file.read(buffer.data(), qMin(HashBlock, left));
        if (n <= 0)
            break;
        hash.addData(buffer.constData(), n);
        left -= n;
    }
    return hash.hexResult();
}

// A symlink is "there" even when its target is missing: writing through it would
// follow it wherever it points.
bool occupied(const QFileInfo &info)
{
    return info.exists() || info.isSymLink();
}

bool occupied(const QString &path)
{
    return occupied(QFileInfo(path));
}

// Canonical form of an existing location; "" for a dangling symlink.
QString canonicalOf(const QString &path)
{
    QFileInfo info(path);
    QString canonical = info.canonicalFilePath();
    if (canonical.isEmpty())
        canonical = QDir(path).canonicalPath();
    return canonical;
}

QString toSlashes(QString path)
{
    path.replace(QLatin1Char('\\'), QLatin1Char('/'));
    return path;
}

} // namespace

void calculateFilePrefixSha256Async(QObject *context, const QString &filePath, qint64 maxBytes, const CancelFlag &cancel,
                                    std::function<void(const QString &)> callback)
{
    Q_ASSERT(callback);
    Q_ASSERT(!context || context->thread() == QThread::currentThread());
    // The worker only carries this guard along. It is tested on the context's own thread, where
    // the context cannot vanish between the test and the callback.
    QPointer<QObject> guard(context);
    QThread *worker = QThread::create([guard, filePath, cancel, maxBytes, callback = std::move(callback)]() {
        bool cancelled = false;
        // A file that cannot be opened still leads to a callback, with an empty digest, while a
        // cancelled run posts nothing.
        const QString digest = hashWholeFile(filePath, cancel, maxBytes, &cancelled);
        if (cancelled)
            return;
        // The QThread object lives on the caller's thread and is deleted only after
        // `finished`, which is posted after this call: delivering through it never
        // touches a context that may be going away on its own thread.
        QMetaObject::invokeMethod(
            QThread::currentThread(),
            [guard, cancel, callback, digest]() {
                if (guard && !(cancel && cancel->load()))
                    callback(digest);
            },
            Qt::QueuedConnection);
    });
    QObject::connect(worker, &QThread::finished, worker, &QObject::deleteLater);
    worker->start(QThread::InheritPriority);
}

void calculateFileSha256Async(QObject *context, const QString &filePath, const CancelFlag &cancel,
                              std::function<void(const QString &)> callback)
{
    calculateFilePrefixSha256Async(context, filePath, -1, cancel, std::move(callback));
}

QString quickFileSignature(const QString &filePath, qint64 *size)
{
    if (size)
        *size = -1;
    QFile file(filePath);
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    const qint64 total = file.size();
    if (size)
        *size = total;
    Sha256 hash;
    // For 100000 bytes this hashes "100000:", then bytes 0 to 16383 and 83616 to 99999. The bytes
    // between do not count, so equal signatures do not prove equal contents.
    hash.addData(QByteArray::number(total) + ':');
    if (total > QuickWholeLimit) {
        hash.addData(file.read(QuickEdge));
        if (file.seek(total - QuickEdge))
            hash.addData(file.read(QuickEdge));
    } else {
        hash.addData(file.read(QuickWholeLimit));
    }
    return hash.hexResult();
}

QString headSignature(const QString &filePath, qint64 bytes)
{
    QFile file(filePath);
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    Sha256 hash;
    hash.addData(file.read(qMax<qint64>(bytes, 1)));
    return hash.hexResult();
}

bool isPathWithin(const QString &root, const QString &path)
{
    if (root.isEmpty() || path.isEmpty())
        return false;
    if (path.compare(root, PathCase) == 0)
        return true;
    // The added slash keeps /srv/share2 out of /srv/share. The comparison is purely textual, so
    // callers must pass canonical paths where links matter.
    const QString prefix = root.endsWith(QLatin1Char('/')) ? root : root + QLatin1Char('/');
    return path.startsWith(prefix, PathCase);
}

QString resolveSafePath(const QString &root, const QString &relativePath, QString *cleanedRelative, bool allowRoot)
{
    if (cleanedRelative)
        cleanedRelative->clear();
    if (root.trimmed().isEmpty() || relativePath.contains(QChar(0)))
        return QString();

    QString canonicalRoot = QDir(root).canonicalPath();
    if (canonicalRoot.isEmpty())
        canonicalRoot = QDir::cleanPath(QDir(root).absolutePath());
    if (canonicalRoot.isEmpty())
        return QString();

    const QString rel = toSlashes(relativePath.trimmed());
    if (rel.startsWith(QLatin1Char('/')) || (rel.size() >= 2 && rel.at(1) == QLatin1Char(':')))
        return QString();

    // A part ".." is refused even where the result would stay inside, as in a/../b, while
    // docs//./a.txt becomes docs/a.txt. A colon could name a drive or, on Windows, a file stream.
    QStringList kept;
    for (const QString &part : rel.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        if (part == QLatin1String("."))
            continue;
        if (part == QLatin1String("..") || part.contains(QLatin1Char(':')))
            return QString();
        kept.append(part);
    }
    if (kept.isEmpty())
        return allowRoot ? canonicalRoot : QString();

    const QString joined = kept.join(QLatin1Char('/'));
    const QString candidate = QDir::cleanPath(canonicalRoot + QLatin1Char('/') + joined);

    // The text alone cannot show that an existing entry is a link to elsewhere, so its canonical
    // form is compared. For a dangling link that form is empty, which isPathWithin refuses.
    if (occupied(candidate)) {
        if (!isPathWithin(canonicalRoot, canonicalOf(candidate)))
            return QString();
    } else {
        // Nearest existing ancestor decides: a link or junction on the way out of the
        // root resolves outside it. A dangling symlink on the way is refused.
        QString folder = QFileInfo(candidate).absolutePath();
        // For root/a/b/c.txt with only root/a present, the climb stops at root/a. A top folder is
        // its own parent, which ends the loop.
        while (!occupied(folder)) {
            const QString up = QFileInfo(folder).absolutePath();
            if (up.isEmpty() || up == folder)
                return QString();
            folder = up;
        }
        if (!isPathWithin(canonicalRoot, canonicalOf(folder)))
            return QString();
    }
    if (cleanedRelative)
        *cleanedRelative = joined;
    return candidate;
}

QString sanitizeFileName(const QString &name, const QString &fallbackPrefix)
{
    // Backslashes become slashes first, so fileName drops folders written in either style:
    // ..\docs\a<b.txt gives a_b.txt.
    QString result = QFileInfo(toSlashes(name.trimmed())).fileName();
    for (QChar &c : result) {
        if (c.unicode() < 0x20 || QStringView(u"<>:\"/\\|?*").contains(c))
            c = QLatin1Char('_');
    }
    result = result.trimmed();
    // Windows drops trailing dots from names, so they are removed here; a name of dots alone
    // becomes empty and gets the fallback.
    while (result.endsWith(QLatin1Char('.')))
        result.chop(1);
    if (result.isEmpty() || result == QLatin1String(".") || result == QLatin1String(".."))
        return QStringLiteral("%1_%2.bin").arg(fallbackPrefix).arg(QDateTime::currentMSecsSinceEpoch());
    return result;
}

QString uniqueFilePath(const QString &path, const std::function<bool(const QString &)> &taken)
{
    const auto free = [&taken](const QString &candidate) {
        return !occupied(candidate) && !(taken && taken(candidate));
    };
    if (free(path))
        return path;
    const QFileInfo info(path);
    const QString folder = info.path();
    // Only the last suffix is split off: a.tar.gz becomes a.tar_1.gz. Nothing is reserved on disk,
    // so callers must report names handed out but not yet created through taken.
    const QString base = info.completeBaseName();
    const QString suffix = info.suffix().isEmpty() ? QString() : QLatin1Char('.') + info.suffix();
    for (int n = 1; n <= 9999; ++n) {
        const QString candidate = QDir(folder).filePath(QStringLiteral("%1_%2%3").arg(base).arg(n).arg(suffix));
        if (free(candidate))
            return candidate;
    }
    return QDir(folder).filePath(
        QStringLiteral("%1_%2%3").arg(base).arg(QDateTime::currentMSecsSinceEpoch()).arg(suffix));
}

QString appDataFilePath(const QString &fileName)
{
    QString dir = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    if (dir.isEmpty())
        dir = QDir::homePath() + QStringLiteral("/.halcyonbridge");
    // Access is limited to the owner only when the folder is created here; an existing folder
    // keeps its permissions.
    if (!QDir(dir).exists()) {
        QDir().mkpath(dir);
        QFile::setPermissions(dir, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    return QDir(dir).filePath(fileName);
}

bool writeFileAtomically(const QString &path, const QByteArray &data, bool userOnly)
{
    // QSaveFile writes to a temporary file and replaces path only in commit, so a failure before
    // that leaves the old contents. Permissions are set before the data is written, so that
    // private contents are not readable by others in the meantime.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    if (userOnly)
        file.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
    if (file.write(data) != data.size()) {
        file.cancelWriting();
        return false;
    }
    return file.commit();
}

} // namespace SecurityUtils
