#pragma once

#include "protocol/transferprotocol.h"
#include "security/securityutils.h"

#include <QList>
#include <QObject>
#include <QStringList>

#include <functional>

// Builds the send entries of paths a user chose (SendEntries: folders walked, hidden
// files and links leaving a folder skipped) on a worker thread, so a large folder never
// freezes the window. Jobs run one at a time in the order given, and each one's
// entries are handed back on the owner's thread in that order. Deleting the loader
// stops the walk in progress and drops every job.
class SendEntriesLoader : public QObject
{
    Q_OBJECT
public:
    using Done = std::function<void(const QList<TransferProtocol::TransferFileEntry> &entries)>;

    explicit SendEntriesLoader(QObject *parent = nullptr);
    ~SendEntriesLoader() override;

    void load(const QStringList &paths, Done done);
    // A job is running or waiting.
    bool isBusy() const { return m_running || !m_jobs.isEmpty(); }

Q_SIGNALS:
    void busyChanged(bool busy);

private:
    struct Job
    {
        QStringList paths;
        Done done;
    };

    void startNext();
    void finish(const QList<TransferProtocol::TransferFileEntry> &entries);

    QList<Job> m_jobs;
    Done m_runningDone;
    bool m_running = false;
    SecurityUtils::CancelFlag m_cancel;
};
