#pragma once

#include <QString>

#include "protocol/transferprotocol.h"
#include "transfer/transferrecord.h"

// The history records the main window writes when an exchange ends, for hb-peer
// commands run with --history (each host of a lab keeps its own history file).
namespace HistoryRecords {

// A copy from a peer's share saved completely into saveDir.
TransferRecord shareCopy(const QString &saveDir);

// A peer's transfer received completely into savedDirectory (its files with the
// paths the receiver saved them at; failed when one was not saved).
TransferRecord received(const QString &savedDirectory, const QString &peerName, const QString &peerIp,
                        const TransferProtocol::TransferManifest &manifest, qint64 startTimeMs);
// A peer's transfer that ended without completing; none when it listed no files.
bool receiveCanceled(const QString &reason, const QString &peerName, const QString &peerIp,
                     const TransferProtocol::TransferManifest &manifest, qint64 startTimeMs, TransferRecord *record);

// How a send ended, and the record the main window writes for it: the reason of a
// refusal or the text of an error as detail.
using SendEnd = TransferRecord::SendEnd;
TransferRecord sent(const QString &peerName, const QString &peerIp, const TransferProtocol::TransferManifest &manifest,
                    qint64 startTimeMs, SendEnd end, const QString &detail = QString());

// Adds the record to TransferHistoryManager::instance() and prints historyRecorded
// {path (the history file), totalRecords}.
void add(const TransferRecord &record);

} // namespace HistoryRecords
