/*
 * Turns picked paths into one flat list of files and wraps such a list into a manifest with its
 * totals. fromPaths takes the paths in order and lets addFolder append to the same list, so the
 * entries of one pick stay together. Cancellation is polled between paths and between the files of
 * a walk, and the list returned then is partial with nothing in it to show that.
 */
#include "transfer/sendentries.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>

#include "security/securityutils.h"

using TransferProtocol::TransferFileEntry;

namespace SendEntries {

namespace {

// A null flag, as the overload without one passes, never cancels.
bool cancelled(const SecurityUtils::CancelFlag &cancel)
{
    return cancel && cancel->load();
}

void addFolder(const QString &folder, QList<TransferFileEntry> *entries, const SecurityUtils::CancelFlag &cancel)
{
    const QDir dir(folder);
    const QString root = dir.canonicalPath();
    const QString name = dir.dirName();
    QDirIterator it(folder, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext() && !cancelled(cancel)) {
        const QFileInfo info(it.next());
        // Both sides are resolved paths, so a picked folder that is itself reached through a link
        // still contains its own files.
        if (info.isSymLink() && !SecurityUtils::isPathWithin(root, info.canonicalFilePath()))
            continue;
        // With the folder /home/u/photos, the file /home/u/photos/a/b.jpg becomes
        // "photos/a/b.jpg".
        entries->append({name + QLatin1Char('/') + dir.relativeFilePath(info.filePath()), info.size(),
                         info.absoluteFilePath()});
    }
}

} // namespace

QList<TransferFileEntry> fromPaths(const QStringList &paths)
{
    return fromPaths(paths, SecurityUtils::CancelFlag());
}

QList<TransferFileEntry> fromPaths(const QStringList &paths, const SecurityUtils::CancelFlag &cancel)
{
    QList<TransferFileEntry> entries;
    for (const QString &path : paths) {
        if (cancelled(cancel))
            break;
        const QFileInfo info(QDir::cleanPath(path)); // "photos/" names the folder "photos"
        if (info.isDir())
            addFolder(info.absoluteFilePath(), &entries, cancel);
        else if (info.isFile())
            entries.append({info.fileName(), info.size(), info.absoluteFilePath()});
    }
    return entries;
}

TransferProtocol::TransferManifest manifest(const QString &senderId, const QString &senderName,
                                            const QList<TransferFileEntry> &entries)
{
    TransferProtocol::TransferManifest m;
    m.senderId = senderId;
    m.senderName = senderName;
    m.files = entries;
    m.totalFiles = int(entries.size());
    for (const TransferFileEntry &entry : entries)
        m.totalBytes += entry.size;
    return m;
}

} // namespace SendEntries
