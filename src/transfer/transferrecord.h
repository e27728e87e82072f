#pragma once

#include "protocol/transferprotocol.h"

#include <QList>
#include <QString>

// One entry of the transfer history. A default record is a successful send with
// nothing in it; the history store fills an empty id and a zero timestamp.
struct TransferRecord
{
    enum Direction : qint32 { Send = 0, Receive = 1 };
    enum Status : qint32 { Success = 0, Failed = 1, Canceled = 2 };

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
};
