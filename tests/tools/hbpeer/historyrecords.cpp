/*
 * Builds the history record for each way an exchange can end and stores it, so that commands run
 * with --history leave the entries a desktop user would see. The builders fill in the wording and
 * take the current time as the end of the exchange, so they have to be called right when it ends.
 * They store nothing themselves; add() does that and prints the event.
 */
#include "historyrecords.h"

#include <QDateTime>
#include <QJsonObject>

#include "jsonlines.h"
#include "transfer/transferhistorymanager.h"

namespace HistoryRecords {

namespace {

qint64 now()
{
    return QDateTime::currentMSecsSinceEpoch();
}

} // namespace

TransferRecord shareCopy(const QString &saveDir)
{
    return TransferRecord::shareCopy(saveDir, QStringLiteral("局域网共享下载"), QStringLiteral("共享文件复制成功"), now());
}

TransferRecord received(const QString &savedDirectory, const QString &peerName, const QString &peerIp,
                        const TransferProtocol::TransferManifest &manifest, qint64 startTimeMs)
{
    // Both texts are passed along; %1 in the second stands for the number of files that failed
    // verification or could not be saved.
    return TransferRecord::received(savedDirectory, peerName, peerIp, manifest, startTimeMs, now(),
                                    QStringLiteral("接收成功 (完整性校验通过)"),
                                    QStringLiteral("接收未完成：%1 个文件未通过校验或未能保存"));
}

bool receiveCanceled(const QString &reason, const QString &peerName, const QString &peerIp,
                     const TransferProtocol::TransferManifest &manifest, qint64 startTimeMs, TransferRecord *record)
{
    // With no files listed there is nothing to record: *record stays untouched, and the caller
    // must not add it.
    if (manifest.files.isEmpty())
        return false;
    *record = TransferRecord::receiveEnded(TransferRecord::Canceled, reason.isEmpty() ? QStringLiteral("已取消") : reason,
                                           peerName, peerIp, manifest, startTimeMs, now());
    return true;
}

TransferRecord sent(const QString &peerName, const QString &peerIp, const TransferProtocol::TransferManifest &manifest,
                    qint64 startTimeMs, SendEnd end, const QString &detail)
{
    // The caller's detail is kept only for ends other than Finished and Canceled, which have fixed
    // texts.
    QString text = detail;
    if (end == SendEnd::Finished)
        text = QStringLiteral("发送成功");
    else if (end == SendEnd::Canceled)
        text = QStringLiteral("用户主动取消");
    return TransferRecord::sent(peerName, peerIp, manifest, startTimeMs, now(), end, text);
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
