#pragma once

#include "protocol/transferprotocol.h"

#include <QList>
#include <QString>

// One entry of the transfer history. A default record is a successful send with
// nothing in it; the history store fills an empty id and a zero timestamp.
//
// The factories build the record written when an exchange ends (the id left for the
// store). Display texts come from the caller, already translated; times are
// milliseconds since the epoch, durations at least 1 ms where one is measured.
struct TransferRecord
{
    enum Direction : qint32 { Send = 0, Receive = 1 };
    enum Status : qint32 { Success = 0, Failed = 1, Canceled = 2 };
    enum class SendEnd { Finished, Rejected, Failed, Canceled };

    QString id;             // braceless UUID
    qint64 timestamp = 0;   // ms since the epoch (UTC)
    qint32 direction = Send;
    QString peerName;
    QString peerIp;         // may be empty
    QList<TransferProtocol::TransferFileEntry> files;
    qint32 totalFiles = 0;
    qint64 totalBytes = 0;
    qint64 durationMs = 0;
    qint64 avgSpeed = 0;    // bytes per second
    qint32 status = Success; // any other value counts as failed
    QString statusDetail;   // already translated
    QString saveDir;        // empty for sends

    // A send to a peer: finished (speed measured), rejected (detail: the reason, no
    // duration), failed (detail: the error) or canceled by the user (detail given).
    static TransferRecord sent(const QString &peerName, const QString &peerIp,
                               const TransferProtocol::TransferManifest &manifest, qint64 startMs, qint64 nowMs,
                               SendEnd end, const QString &detail);
    // A peer's transfer that arrived complete into savedDir. The manifest is the
    // receiver's: each file's localPath where it was saved, empty for one it did not
    // save; any such file makes the record failed with incompleteDetail, its %1 the
    // number of those files.
    static TransferRecord received(const QString &savedDir, const QString &peerName, const QString &peerIp,
                                   const TransferProtocol::TransferManifest &manifest, qint64 startMs, qint64 nowMs,
                                   const QString &successDetail, const QString &incompleteDetail);
    // A peer's transfer that ended before it was complete (status Canceled or Failed);
    // the files without local paths.
    static TransferRecord receiveEnded(Status status, const QString &detail, const QString &peerName,
                                       const QString &peerIp, const TransferProtocol::TransferManifest &manifest,
                                       qint64 startMs, qint64 nowMs);
    // A copy from a peer's share saved completely into saveDir.
    static TransferRecord shareCopy(const QString &saveDir, const QString &peerName, const QString &detail,
                                    qint64 nowMs);
};
