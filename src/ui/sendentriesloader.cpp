/*
 * Works through a queue of path lists, each on a QThread of its own: load() appends a job,
 * startNext() hands it to a worker, and the worker posts its entries back to finish() on the
 * owner's thread. The cancel flag is shared with the worker, so it outlives a loader deleted
 * during a walk.
 */
#include "ui/sendentriesloader.h"

#include "transfer/sendentries.h"

#include <QPointer>
#include <QThread>

SendEntriesLoader::SendEntriesLoader(QObject *parent)
    : QObject(parent)
{
}

SendEntriesLoader::~SendEntriesLoader()
{
    // Null while no job runs.
    if (m_cancel)
        m_cancel->store(true);
}

void SendEntriesLoader::load(const QStringList &paths, Done done)
{
    // Read before the append, which by itself makes isBusy() true.
    const bool wasBusy = isBusy();
    m_jobs.append({paths, std::move(done)});
    if (!m_running)
        startNext();
    if (!wasBusy)
        Q_EMIT busyChanged(true);
}

void SendEntriesLoader::startNext()
{
    Job job = m_jobs.takeFirst();
    m_running = true;
    m_runningDone = std::move(job.done);
    m_cancel = SecurityUtils::CancelFlag::create(false);
    const SecurityUtils::CancelFlag cancel = m_cancel;
    QPointer<SendEntriesLoader> guard(this);
    QThread *worker = QThread::create([guard, cancel, paths = job.paths]() {
        const QList<TransferProtocol::TransferFileEntry> entries = SendEntries::fromPaths(paths, cancel);
        // Delivered through the QThread object, which lives on the owner's thread and
        // is deleted only after `finished`: the loader itself is never touched here.
        QMetaObject::invokeMethod(
            QThread::currentThread(),
            [guard, cancel, entries]() {
                if (guard && !cancel->load())
                    guard->finish(entries);
            },
            Qt::QueuedConnection);
    });
    connect(worker, &QThread::finished, worker, &QObject::deleteLater);
    worker->start();
}

void SendEntriesLoader::finish(const QList<TransferProtocol::TransferFileEntry> &entries)
{
    // Taken out first, because startNext() below overwrites m_runningDone and m_cancel with the
    // next job's.
    const Done done = std::move(m_runningDone);
    m_runningDone = nullptr;
    m_running = false;
    m_cancel.reset();
    if (!m_jobs.isEmpty())
        startNext();
    const QPointer<SendEntriesLoader> guard(this);
    done(entries); // may delete the loader (the window closing) or add jobs
    // With more jobs waiting the loader stays busy, so no signal is sent between them.
    if (guard && !isBusy())
        Q_EMIT busyChanged(false);
}
