#pragma once

#include <QList>
#include <QString>
#include <QStringList>

#include "protocol/transferprotocol.h"
#include "security/securityutils.h"

// The file entries of a send, from paths a user picked: a file gives its name, a
// folder every file below it as "<folder name>/<path below the folder>" ('/' always).
// Hidden files and empty folders give nothing; a symlink below a folder is sent only
// when its target lies inside that folder; paths that are neither a file nor a
// folder are skipped.
namespace SendEntries {

QList<TransferProtocol::TransferFileEntry> fromPaths(const QStringList &paths);
// The same, for a walk on a worker thread: it stops early (with what it found so
// far) once cancel is set.
QList<TransferProtocol::TransferFileEntry> fromPaths(const QStringList &paths, const SecurityUtils::CancelFlag &cancel);

// The manifest of a send: the entries with their count and total size.
TransferProtocol::TransferManifest manifest(const QString &senderId, const QString &senderName,
                                            const QList<TransferProtocol::TransferFileEntry> &entries);

} // namespace SendEntries
