#pragma once

#include <QString>

#include "transfer/transferrecord.h"

// The history records the main window writes when an exchange ends, for hb-peer
// commands run with --history (each host of a lab keeps its own history file).
namespace HistoryRecords {

// A copy from a peer's share saved completely into saveDir.
TransferRecord shareCopy(const QString &saveDir);

// Adds the record to TransferHistoryManager::instance() and prints historyRecorded
// {path (the history file), totalRecords}.
void add(const TransferRecord &record);

} // namespace HistoryRecords
