/*
 * Holds the transfer history in memory and mirrors it to a JSON array on disk. Construction loads
 * the file; adding, removing and clearing change the list first, then rewrite the whole file
 * through save and emit historyChanged. The list in memory is what callers see even when a write
 * fails: m_unsaved remembers the failure until a later save succeeds or the destructor tries
 * again. Loading is lenient, replacing missing values with defaults, and the JSON converters must
 * name the same keys in both directions.
 */
#include "transfer/transferhistorymanager.h"

#include "security/securityutils.h"
#include "transfer/transferlogging.h"

#include <QDateTime>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QUuid>
#include <QtNumeric>

#include <limits>

namespace {

qint64 wallClockMs()
{
    return QDateTime::currentMSecsSinceEpoch();
}

QString directionText(qint32 direction)
{
    return direction == TransferRecord::Receive ? QStringLiteral("receive") : QStringLiteral("send");
}

QString statusText(qint32 status)
{
    switch (status) {
    case TransferRecord::Success:
        return QStringLiteral("success");
    case TransferRecord::Canceled:
        return QStringLiteral("canceled");
    default:
        return QStringLiteral("failed");
    }
}

// Must mirror statusText. Text that is neither of the two known words, including a missing value,
// reads as Failed, so a damaged entry is not shown as a success.
qint32 statusFromText(const QString &text)
{
    if (text == QLatin1String("success"))
        return TransferRecord::Success;
    if (text == QLatin1String("canceled"))
        return TransferRecord::Canceled;
    return TransferRecord::Failed;
}

} // namespace

TransferHistoryManager *TransferHistoryManager::instance()
{
    // Built on the first call, which reads the file, and destroyed at program exit, where the
    // destructor may still write.
    static TransferHistoryManager manager(storagePath());
    return &manager;
}

QString TransferHistoryManager::storagePath()
{
    return SecurityUtils::appDataFilePath(QStringLiteral("transfer_history.json"));
}

TransferHistoryManager::TransferHistoryManager(const QString &storagePath, QObject *parent)
    : TransferHistoryManager(storagePath, Clock(), parent)
{
}

TransferHistoryManager::TransferHistoryManager(const QString &storagePath, Clock clock, QObject *parent)
    : QObject(parent)
    , m_path(storagePath)
    , m_clock(clock ? std::move(clock) : Clock(wallClockMs))
{
    load();
}

TransferHistoryManager::~TransferHistoryManager()
{
    // Every change was written when it was made; saving again without one would
    // replace a history file we could not read with our empty list.
    if (m_unsaved)
        save();
}

void TransferHistoryManager::addRecord(const TransferRecord &record)
{
    // The id and time are filled in on a copy; the caller's record keeps its empty fields.
    TransferRecord stored = record;
    if (stored.id.isEmpty())
        stored.id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    if (stored.timestamp == 0)
        stored.timestamp = m_clock();
    m_records.prepend(stored);
    // The list grew by one, so dropping one oldest record is enough to hold the limit. A loaded
    // list of 600 goes to 601 and back to 600, not down to 500.
    if (m_records.size() > MaxRecords)
        m_records.removeLast();
    // The record stays in the list and is announced even if this write fails.
    save();
    Q_EMIT historyChanged();
}

void TransferHistoryManager::removeRecord(const QString &id)
{
    for (qsizetype i = 0; i < m_records.size(); ++i) {
        if (m_records.at(i).id == id) {
            m_records.removeAt(i);
            save();
            Q_EMIT historyChanged();
            // Leaving at once keeps the index from running on over the shifted list, and a
            // duplicate id further back stays.
            return;
        }
    }
}

void TransferHistoryManager::clearAll()
{
    // An already empty list causes neither a write nor a signal, so a history file that could not
    // be read is left alone here.
    if (m_records.isEmpty())
        return;
    m_records.clear();
    save();
    Q_EMIT historyChanged();
}

qint64 TransferHistoryManager::totalTransferredBytes() const
{
    qint64 total = 0;
    for (const TransferRecord &record : m_records) {
        // qAddOverflow adds into total and reports whether the sum left the 64-bit range. The
        // result is then pinned to the end it ran over: a positive size that overflows gives the
        // maximum, a negative one the minimum. Records that failed or were canceled are not added.
        if (record.status == TransferRecord::Success && qAddOverflow(total, record.totalBytes, &total))
            return record.totalBytes > 0 ? std::numeric_limits<qint64>::max() : std::numeric_limits<qint64>::min();
    }
    return total;
}

void TransferHistoryManager::load()
{
    QFile file(m_path);
    // A file that is missing or cannot be opened means an empty history. m_unsaved stays false, so
    // closing without a change does not write over it.
    if (!file.open(QIODevice::ReadOnly))
        return;
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll());
    file.close();
    // Content that does not parse, or is not an array, also leaves the list empty.
    if (!document.isArray())
        return;
    m_records.clear();
    const QJsonArray array = document.array();
    for (const QJsonValue &value : array) {
        // Array order is list order, newest first as save wrote it; elements that are not objects
        // are skipped.
        if (value.isObject())
            m_records.append(recordFromJson(value.toObject()));
    }
}

void TransferHistoryManager::save()
{
    QJsonArray array;
    for (const TransferRecord &record : m_records)
        array.append(recordToJson(record));
    // Set on every save, so a later success clears an earlier failure: the whole list is written
    // each time and nothing remains to catch up on.
    m_unsaved = !SecurityUtils::writeFileAtomically(m_path, QJsonDocument(array).toJson(QJsonDocument::Indented), true);
    if (m_unsaved)
        qCWarning(lcTransfer).noquote() << "[TransferHistoryManager] could not write" << m_path;
}

TransferRecord TransferHistoryManager::recordFromJson(const QJsonObject &json)
{
    TransferRecord record;
    record.id = json.value(QLatin1String("id")).toString();
    // toInteger keeps all 64 bits of times and sizes; a missing value or one of another type
    // becomes 0 and the record is still kept.
    record.timestamp = json.value(QLatin1String("timestamp")).toInteger(0);
    // Anything but "receive" reads as Send.
    record.direction = json.value(QLatin1String("direction")).toString() == QLatin1String("receive")
        ? TransferRecord::Receive
        : TransferRecord::Send;
    record.peerName = json.value(QLatin1String("peerName")).toString();
    record.peerIp = json.value(QLatin1String("peerIp")).toString();
    const QJsonArray files = json.value(QLatin1String("files")).toArray();
    for (const QJsonValue &file : files)
        record.files.append(fileEntryFromJson(file.toObject()));
    record.totalFiles = json.value(QLatin1String("totalFiles")).toInt(0);
    record.totalBytes = json.value(QLatin1String("totalBytes")).toInteger(0);
    record.durationMs = json.value(QLatin1String("durationMs")).toInteger(0);
    record.avgSpeed = json.value(QLatin1String("avgSpeed")).toInteger(0);
    record.status = statusFromText(json.value(QLatin1String("status")).toString());
    record.statusDetail = json.value(QLatin1String("statusDetail")).toString();
    record.saveDir = json.value(QLatin1String("saveDir")).toString();
    return record;
}

// A field added here needs its counterpart in recordFromJson, or it is lost at the next load and
// then erased from the file by the next save.
QJsonObject TransferHistoryManager::recordToJson(const TransferRecord &record)
{
    QJsonArray files;
    for (const TransferProtocol::TransferFileEntry &entry : record.files)
        files.append(fileEntryToJson(entry));
    QJsonObject json;
    json.insert(QLatin1String("id"), record.id);
    json.insert(QLatin1String("timestamp"), record.timestamp);
    json.insert(QLatin1String("direction"), directionText(record.direction));
    json.insert(QLatin1String("peerName"), record.peerName);
    json.insert(QLatin1String("peerIp"), record.peerIp);
    json.insert(QLatin1String("files"), files);
    json.insert(QLatin1String("totalFiles"), record.totalFiles);
    json.insert(QLatin1String("totalBytes"), record.totalBytes);
    json.insert(QLatin1String("durationMs"), record.durationMs);
    json.insert(QLatin1String("avgSpeed"), record.avgSpeed);
    json.insert(QLatin1String("status"), statusText(record.status));
    json.insert(QLatin1String("statusDetail"), record.statusDetail);
    json.insert(QLatin1String("saveDir"), record.saveDir);
    return json;
}

// The history form keeps the local path, which the peer form never sends.
TransferProtocol::TransferFileEntry TransferHistoryManager::fileEntryFromJson(const QJsonObject &json)
{
    TransferProtocol::TransferFileEntry entry;
    entry.path = json.value(QLatin1String("path")).toString();
    entry.size = json.value(QLatin1String("size")).toInteger(0);
    entry.localPath = json.value(QLatin1String("localPath")).toString();
    return entry;
}

QJsonObject TransferHistoryManager::fileEntryToJson(const TransferProtocol::TransferFileEntry &entry)
{
    QJsonObject json;
    json.insert(QLatin1String("path"), entry.path);
    json.insert(QLatin1String("size"), entry.size);
    json.insert(QLatin1String("localPath"), entry.localPath);
    return json;
}
