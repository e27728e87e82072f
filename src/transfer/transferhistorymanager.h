#pragma once

#include "transfer/transferrecord.h"

#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QString>

#include <functional>

// The history of finished, failed and cancelled transfers, newest first, kept in
// "transfer_history.json" in the per-user application-data folder (written atomically,
// readable by the user only). The file is read once, at construction; every change
// rewrites it at once. Main thread only; reports nothing but historyChanged.
class TransferHistoryManager : public QObject
{
    Q_OBJECT
public:
    // Wall-clock milliseconds since the epoch, stamped on records that carry none.
    using Clock = std::function<qint64()>;

    // addRecord keeps the list from growing past this (a longer loaded list stays).
    static constexpr int MaxRecords = 500;

    static TransferHistoryManager *instance();
    static QString storagePath();

    // Loads storagePath at once.
    explicit TransferHistoryManager(const QString &storagePath, QObject *parent = nullptr);
    TransferHistoryManager(const QString &storagePath, Clock clock, QObject *parent = nullptr);
    // Writes the list once more if a save had failed.
    ~TransferHistoryManager() override;

    // Stores a copy in front, with a fresh id when it has none and the current time
    // when its timestamp is 0.
    void addRecord(const TransferRecord &record);
    // The first record with exactly this id; nothing happens when there is none.
    void removeRecord(const QString &id);
    void clearAll();

    const QList<TransferRecord> &records() const { return m_records; }
    // Sum of totalBytes over successful records.
    qint64 totalTransferredBytes() const;

Q_SIGNALS:
    // After a change has been written.
    void historyChanged();

private:
    void load();
    void save();
    static TransferRecord recordFromJson(const QJsonObject &json);
    static QJsonObject recordToJson(const TransferRecord &record);
    static TransferProtocol::TransferFileEntry fileEntryFromJson(const QJsonObject &json);
    static QJsonObject fileEntryToJson(const TransferProtocol::TransferFileEntry &entry);

    const QString m_path;
    const Clock m_clock;
    QList<TransferRecord> m_records;
    bool m_unsaved = false; // the last save failed
};
