#include "historyrecords.h"

#include <QDateTime>
#include <QJsonObject>

#include "jsonlines.h"
#include "transfer/transferhistorymanager.h"

namespace HistoryRecords {

TransferRecord shareCopy(const QString &saveDir)
{
    TransferRecord record;
    record.timestamp = QDateTime::currentMSecsSinceEpoch();
    record.direction = TransferRecord::Receive;
    record.peerName = QStringLiteral("局域网共享下载");
    record.peerIp = QStringLiteral("-");
    record.totalFiles = 1;
    record.status = TransferRecord::Success;
    record.statusDetail = QStringLiteral("共享文件复制成功");
    record.saveDir = saveDir;
    return record;
}

void add(const TransferRecord &record)
{
    TransferHistoryManager *history = TransferHistoryManager::instance();
    history->addRecord(record);
    JsonLines::print(QStringLiteral("historyRecorded"),
                     {{QStringLiteral("path"), TransferHistoryManager::storagePath()},
                      {QStringLiteral("totalRecords"), int(history->records().size())}});
}

} // namespace HistoryRecords
