/*
 * Builds the history record for each way an exchange can end. Both factories for a peer's transfer
 * start from receivedFrom(), which settles the timestamp, the shown name and the duration; the
 * manifest then supplies files and totals. sent() derives its status from the SendEnd it is given,
 * received() from the files that have no local path. Nothing here reads the clock or keeps state:
 * the caller passes both times, so equal arguments give equal records.
 */
#include "transfer/transferrecord.h"

using TransferProtocol::TransferFileEntry;
using TransferProtocol::TransferManifest;

namespace {

// The floor of 1 covers an end in the same millisecond as the start and a clock set back in
// between (start 5000, now 4000 gives 1, not -1000). The speeds divide by this value, so it must
// not become 0.
qint64 measured(qint64 startMs, qint64 nowMs)
{
    return qMax<qint64>(nowMs - startMs, 1);
}

// What every record of a peer's transfer to this computer has.
TransferRecord receivedFrom(const QString &peerName, const QString &peerIp, const TransferManifest &manifest,
                            qint64 startMs, qint64 nowMs)
{
    TransferRecord record;
    // Without a start time the record is dated at its end, and the duration below becomes
    // measured(nowMs, nowMs), which is 1.
    record.timestamp = startMs > 0 ? startMs : nowMs;
    record.direction = TransferRecord::Receive;
    record.peerName = peerName.isEmpty() ? peerIp : peerName;
    record.peerIp = peerIp;
    record.totalFiles = manifest.totalFiles;
    record.totalBytes = manifest.totalBytes;
    record.durationMs = measured(record.timestamp, nowMs);
    return record;
}

} // namespace

TransferRecord TransferRecord::sent(const QString &peerName, const QString &peerIp, const TransferManifest &manifest,
                                    qint64 startMs, qint64 nowMs, SendEnd end, const QString &detail)
{
    TransferRecord record;
    record.timestamp = startMs;
    record.direction = Send;
    record.peerName = peerName;
    record.peerIp = peerIp;
    record.files = manifest.files;
    record.totalFiles = manifest.totalFiles;
    record.totalBytes = manifest.totalBytes;
    record.statusDetail = detail;
    // Only a finished send gets a speed. A rejected and a canceled one share the status Canceled
    // and keep duration 0; statusDetail tells them apart.
    switch (end) {
    case SendEnd::Finished:
        record.status = Success;
        record.durationMs = measured(startMs, nowMs);
        // Multiplying before dividing keeps the precision of the integer division: 5000000 bytes
        // in 2000 ms give 2500000 bytes per second.
        record.avgSpeed = record.totalBytes * 1000 / record.durationMs;
        break;
    case SendEnd::Failed:
        record.status = Failed;
        record.durationMs = measured(startMs, nowMs);
        break;
    case SendEnd::Rejected:
    case SendEnd::Canceled:
        record.status = Canceled;
        break;
    }
    return record;
}

TransferRecord TransferRecord::received(const QString &savedDir, const QString &peerName, const QString &peerIp,
                                        const TransferManifest &manifest, qint64 startMs, qint64 nowMs,
                                        const QString &successDetail, const QString &incompleteDetail)
{
    TransferRecord record = receivedFrom(peerName, peerIp, manifest, startMs, nowMs);
    int notSaved = 0;
    for (const TransferFileEntry &file : manifest.files) {
        record.files.append(file);
        // An empty localPath marks a file that was not saved. One such file among three gives
        // notSaved 1, status Failed and a detail with 1 in place of %1.
        notSaved += file.localPath.isEmpty() ? 1 : 0;
    }
    record.avgSpeed = record.totalBytes * 1000 / record.durationMs;
    record.status = notSaved == 0 ? Success : Failed;
    record.statusDetail = notSaved == 0 ? successDetail : incompleteDetail.arg(notSaved);
    record.saveDir = savedDir;
    return record;
}

TransferRecord TransferRecord::receiveEnded(Status status, const QString &detail, const QString &peerName,
                                            const QString &peerIp, const TransferManifest &manifest, qint64 startMs,
                                            qint64 nowMs)
{
    TransferRecord record = receivedFrom(peerName, peerIp, manifest, startMs, nowMs);
    // Each entry is rebuilt from path and size alone, so a local path already in the manifest does
    // not reach the history.
    for (const TransferFileEntry &file : manifest.files)
        record.files.append(TransferFileEntry{file.path, file.size, QString()});
    record.status = status;
    record.statusDetail = detail;
    return record;
}

TransferRecord TransferRecord::shareCopy(const QString &saveDir, const QString &peerName, const QString &detail,
                                         qint64 nowMs)
{
    // There is no manifest here: the file list stays empty, and bytes, duration and speed keep
    // their 0. The copy counts as one item, and the dash fills the place of the address.
    TransferRecord record;
    record.timestamp = nowMs;
    record.direction = Receive;
    record.peerName = peerName;
    record.peerIp = QStringLiteral("-");
    record.totalFiles = 1;
    record.status = Success;
    record.statusDetail = detail;
    record.saveDir = saveDir;
    return record;
}
