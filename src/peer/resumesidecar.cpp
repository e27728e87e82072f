/*
 * Keeps the resume state of a transfer in two files whose names are the final path plus a suffix,
 * so the final path alone finds them. write() stores a Meta as JSON and read() restores it, with
 * absent keys becoming 0 or empty. remove() drops both files together.
 */
#include "peer/resumesidecar.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

#include "security/securityutils.h"

namespace ResumeSidecar {

QString partialPath(const QString &finalPath)
{
    return finalPath + QStringLiteral(".vqmz_part");
}

QString metaPath(const QString &finalPath)
{
    return finalPath + QStringLiteral(".vqmz_meta");
}

bool read(const QString &finalPath, Meta *meta)
{
    QFile file(metaPath(finalPath));
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const QJsonDocument doc = QJsonDocument::fromJson(file.readAll());
    // An empty or malformed file parses to a null document, so it ends here too.
    if (!doc.isObject())
        return false;
    const QJsonObject o = doc.object();
    meta->totalBytes = o.value(QLatin1String("totalBytes")).toInteger(0);
    meta->quickSig = o.value(QLatin1String("quickSig")).toString();
    meta->headSig = o.value(QLatin1String("headSig")).toString();
    meta->lastModified = o.value(QLatin1String("lastModified")).toInteger(0);
    meta->ownerIp = o.value(QLatin1String("ownerIp")).toString();
    return true;
}

bool write(const QString &finalPath, const Meta &meta)
{
    // The size is stored even when 0; the other fields are left out at their defaults, which
    // read() gives back.
    QJsonObject o{{QStringLiteral("totalBytes"), meta.totalBytes}};
    if (!meta.quickSig.isEmpty())
        o.insert(QStringLiteral("quickSig"), meta.quickSig);
    if (!meta.headSig.isEmpty())
        o.insert(QStringLiteral("headSig"), meta.headSig);
    if (meta.lastModified > 0)
        o.insert(QStringLiteral("lastModified"), meta.lastModified);
    if (!meta.ownerIp.isEmpty())
        o.insert(QStringLiteral("ownerIp"), meta.ownerIp);
    return SecurityUtils::writeFileAtomically(metaPath(finalPath), QJsonDocument(o).toJson(QJsonDocument::Compact),
                                              false);
}

void remove(const QString &finalPath)
{
    // With an empty path the names would be the bare suffixes, relative to the working directory.
    if (finalPath.isEmpty())
        return;
    QFile::remove(partialPath(finalPath));
    QFile::remove(metaPath(finalPath));
}

} // namespace ResumeSidecar
