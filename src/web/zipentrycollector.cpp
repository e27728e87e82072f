/*
 * Turns the requested paths into a flat list of ZIP entries without blocking the event loop.
 * runSlice does a limited number of steps, then queues itself again; it drains the open listing,
 * then the pending folders, then takes the next request. Files reach add directly from takeRequest
 * or through visit, and add keeps the names in the archive unique. The finished signal hands over
 * the list once, after the last request.
 */
#include "web/zipentrycollector.h"

#include <QDateTime>
#include <QDirIterator>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTimer>

#include "security/securityutils.h"

namespace {
QString joinRelative(const QString &a, const QString &b)
{
    if (a.isEmpty())
        return b;
    if (b.isEmpty())
        return a;
    return a + QLatin1Char('/') + b;
}
}

ZipEntryCollector::ZipEntryCollector(const QString &shareRoot, const QStringList &requestedPaths, QObject *parent)
    : QObject(parent)
    , m_root(shareRoot)
    , m_requested(requestedPaths)
{
    // A single requested folder becomes the top of the archive: for "a/b" the prefix is "a/b/", so
    // "a/b/c.txt" is stored as "c.txt". With several requests the names keep their full relative
    // path.
    if (m_requested.size() == 1) {
        QString relative;
        const QString path = SecurityUtils::resolveSafePath(m_root, m_requested.first(), &relative, true);
        if (!path.isEmpty() && QFileInfo(path).isDir() && !relative.isEmpty())
            m_prefix = relative + QLatin1Char('/');
    }
}

ZipEntryCollector::~ZipEntryCollector() = default;

void ZipEntryCollector::setSliceSize(int entries)
{
    // At least 1, since a budget of 0 would requeue runSlice forever without any progress.
    m_sliceSize = qMax(1, entries);
}

void ZipEntryCollector::start()
{
    if (m_started)
        return;
    m_started = true;
    // Deferred even for the first slice, so finished cannot be emitted inside start.
    QTimer::singleShot(0, this, &ZipEntryCollector::runSlice);
}

void ZipEntryCollector::runSlice()
{
    for (int budget = m_sliceSize; budget > 0;) {
        if (m_listing) {
            if (m_listing->hasNext()) {
                m_listing->next();
                visit(m_listing->fileInfo());
                --budget;
                continue;
            }
            m_listing.reset();
        }
        // Pending folders come before the next request because they are relative to
        // m_walkAbsolute, which that request may overwrite. Opening a folder costs no budget; its
        // entries do.
        if (!m_pendingFolders.isEmpty()) {
            m_listingFolder = m_pendingFolders.takeLast();
            // Without QDir::Hidden and QDir::System: no dot files, no sockets,
            // devices or dangling links.
            m_listing = std::make_unique<QDirIterator>(
                joinRelative(m_walkAbsolute, m_listingFolder), QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot);
            continue;
        }
        if (m_nextRequest < m_requested.size()) {
            takeRequest(m_requested.at(m_nextRequest++));
            --budget;
            continue;
        }
        m_finished = true;
        // Nothing touches the collector after this, as a receiver may give it up in its slot.
        Q_EMIT finished(m_entries);
        return;
    }
    QTimer::singleShot(0, this, &ZipEntryCollector::runSlice);
}

void ZipEntryCollector::takeRequest(const QString &path)
{
    QString relative;
    const QString resolved = SecurityUtils::resolveSafePath(m_root, path, &relative, true);
    if (resolved.isEmpty())
        return;
    const QFileInfo info(resolved);
    if (info.isFile()) {
        add(info, relative);
    } else if (info.isDir()) {
        m_walkRelative = relative;
        m_walkAbsolute = resolved;
        // The empty string stands for the requested folder itself; joinRelative then yields
        // m_walkAbsolute unchanged.
        m_pendingFolders = QStringList{QString()};
    }
}

void ZipEntryCollector::visit(const QFileInfo &info)
{
    const QString below = joinRelative(m_listingFolder, info.fileName());
    if (info.isDir()) {
        // Linked folders are not entered, so a symbolic link to a parent cannot make the walk
        // endless.
        if (!info.isSymLink())
            m_pendingFolders.append(below);
        return;
    }
    if (!info.isFile())
        return;
    // A link that leads out of the share is refused here: its target is checked.
    const QString relative = joinRelative(m_walkRelative, below);
    if (SecurityUtils::resolveSafePath(m_root, relative).isEmpty())
        return;
    QString name = relative;
    if (!m_prefix.isEmpty() && name.startsWith(m_prefix))
        name = name.mid(m_prefix.size());
    if (name.isEmpty())
        name = info.fileName();
    add(info, name);
}

void ZipEntryCollector::add(const QFileInfo &file, const QString &zipPath)
{
    // The first entry wins: requesting both "a" and "a/x.txt" packs that file once.
    if (m_names.contains(zipPath))
        return;
    if (appendZipEntry(m_entries, file, zipPath))
        m_names.insert(zipPath);
}

QStringList ZipEntryCollector::requestedPaths(const QString &pathsJson, const QStringList &pathItems)
{
    QStringList paths;
    if (!pathsJson.isEmpty()) {
        const QJsonDocument doc = QJsonDocument::fromJson(pathsJson.toUtf8());
        if (doc.isArray()) {
            // An element that is not a string turns into an empty path, which means the whole
            // folder.
            for (const QJsonValue &value : doc.array())
                paths.append(value.isString() ? value.toString() : QString());
        }
    }
    paths += pathItems;
    if (paths.isEmpty())
        paths.append(QString());
    return paths;
}

QString ZipEntryCollector::archiveName(const QString &shareName, const QStringList &requestedPaths)
{
    // "docs\trip" gives "trip.zip". A path ending in a slash has an empty last section and falls
    // back to the share name.
    if (requestedPaths.size() == 1 && !requestedPaths.first().trimmed().isEmpty()) {
        QString path = requestedPaths.first();
        path.replace(QLatin1Char('\\'), QLatin1Char('/'));
        const QString last = path.section(QLatin1Char('/'), -1);
        if (!last.isEmpty())
            return last + QLatin1String(".zip");
    }
    return shareName + QLatin1String(".zip");
}

bool ZipEntryCollector::appendZipEntry(QList<ZipEntry> &entries, const QFileInfo &file, const QString &zipPath)
{
    const QString name = file.fileName();
    if (name.endsWith(QLatin1String(".vqmz_part")) || name.endsWith(QLatin1String(".vqmz_meta")))
        return false;
    // Opened once as a test, so an unreadable file is left out before the archive's length is
    // computed from the entries.
    QFile probe(file.absoluteFilePath());
    if (!probe.open(QIODevice::ReadOnly))
        return false;
    probe.close();

    ZipEntry entry;
    entry.zipPath = zipPath;
    entry.localPath = file.absoluteFilePath();
    entry.size = file.size();
    const QDateTime modified = file.lastModified();
    entry.dosTime = ZipEntry::toDosTime(modified);
    entry.dosDate = ZipEntry::toDosDate(modified);
    entries.append(entry);
    return true;
}
