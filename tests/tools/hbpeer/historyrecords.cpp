#include "historyrecords.h"

#include <QDateTime>
#include <QDir>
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

namespace {

// What every record of a peer's transfer to this computer has.
TransferRecord receivedFrom(const QString &peerName, const QString &peerIp,
                            const TransferProtocol::TransferManifest &manifest, qint64 startTimeMs)
{
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    TransferRecord record;
    record.timestamp = startTimeMs > 0 ? startTimeMs : now;
    record.direction = TransferRecord::Receive;
    record.peerName = peerName.isEmpty() ? peerIp : peerName;
    record.peerIp = peerIp;
    for (const TransferProtocol::TransferFileEntry &file : manifest.files)
        record.files.append(TransferProtocol::TransferFileEntry{file.path, file.size, QString()});
    record.totalFiles = manifest.totalFiles;
    record.totalBytes = manifest.totalBytes;
    record.durationMs = qMax<qint64>(now - record.timestamp, 1);
    return record;
}

} // namespace

TransferRecord received(const QString &savedDirectory, const QString &peerName, const QString &peerIp,
                        const TransferProtocol::TransferManifest &manifest, qint64 startTimeMs)
{
    TransferRecord record = receivedFrom(peerName, peerIp, manifest, startTimeMs);
    for (TransferProtocol::TransferFileEntry &file : record.files)
        file.localPath = QDir(savedDirectory).filePath(file.path);
    record.avgSpeed = record.totalBytes * 1000 / record.durationMs;
    record.status = TransferRecord::Success;
    record.statusDetail = QStringLiteral("接收成功 (完整性校验通过)");
    record.saveDir = savedDirectory;
    return record;
}

bool receiveCanceled(const QString &reason, const QString &peerName, const QString &peerIp,
                     const TransferProtocol::TransferManifest &manifest, qint64 startTimeMs, TransferRecord *record)
{
    if (manifest.files.isEmpty())
        return false;
    *record = receivedFrom(peerName, peerIp, manifest, startTimeMs);
    record->status = TransferRecord::Canceled;
    record->statusDetail = reason.isEmpty() ? QStringLiteral("已取消") : reason;
    return true;
}

TransferRecord sent(const QString &peerName, const QString &peerIp, const TransferProtocol::TransferManifest &manifest,
                    qint64 startTimeMs, SendEnd end, const QString &detail)
{
    TransferRecord record;
    record.timestamp = startTimeMs;
    record.direction = TransferRecord::Send;
    record.peerName = peerName;
    record.peerIp = peerIp;
    record.files = manifest.files;
    record.totalFiles = manifest.totalFiles;
    record.totalBytes = manifest.totalBytes;
    const qint64 took = qMax<qint64>(QDateTime::currentMSecsSinceEpoch() - startTimeMs, 1);
    switch (end) {
    case SendEnd::Finished:
        record.status = TransferRecord::Success;
        record.statusDetail = QStringLiteral("发送成功");
        record.durationMs = took;
        record.avgSpeed = record.totalBytes * 1000 / took;
        break;
    case SendEnd::Rejected:
        record.status = TransferRecord::Canceled;
        record.statusDetail = detail;
        break;
    case SendEnd::Failed:
        record.status = TransferRecord::Failed;
        record.statusDetail = detail;
        record.durationMs = took;
        break;
    case SendEnd::Canceled:
        record.status = TransferRecord::Canceled;
        record.statusDetail = QStringLiteral("用户主动取消");
        break;
    }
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
