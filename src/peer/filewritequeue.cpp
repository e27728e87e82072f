/*
 * Moves file writes to one thread that works through a single queue shared by all targets. open()
 * only creates the target's record; write() and flush() append items, and run() takes them in
 * order and reports through post(). Because a flush is an item like any other, its report follows
 * the target's earlier writes. The mutex guards the queue, the byte count and each target's item
 * count, and is let go during disk writes. release() must come before the caller touches the file
 * again.
 */
#include "peer/filewritequeue.h"

#include "platform/threadname.h"
#include <QFile>

// Shared by the caller, the queued items and the posted reports, so it stays alive until the last
// of them is gone.
class FileWriteQueue::Target
{
public:
    QFile *file = nullptr;
    QObject *context = nullptr;
    Report failed;
    bool hasFailed = false; // the queue's thread only, and release()'s caller once it returned
    bool released = false;  // under the queue's mutex
    int queued = 0;         // items not yet done, under the queue's mutex
    QString error;
};

FileWriteQueue::FileWriteQueue() = default;

FileWriteQueue::~FileWriteQueue()
{
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_stop = true;
        m_queue.clear();
        m_pending = 0;
    }
    m_wake.notify_all();
    m_room.notify_all();
    if (m_thread.joinable())
        m_thread.join();
}

std::shared_ptr<FileWriteQueue::Target> FileWriteQueue::open(QFile *file, QObject *context, Report failed)
{
    auto target = std::make_shared<Target>();
    target->file = file;
    target->context = context;
    target->failed = std::move(failed);
    return target;
}

void FileWriteQueue::write(const std::shared_ptr<Target> &target, const QByteArray &buffer, qsizetype offset,
                           qsizetype length)
{
    if (length <= 0)
        return;
    std::unique_lock<std::mutex> lock(m_mutex);
    if (!m_thread.joinable())
        m_thread = std::thread(&FileWriteQueue::run, this);
    // The bound is tested before adding, so one item may overshoot it: 8388607 pending bytes still
    // admit 65536 more. Waiting gives up the mutex, which is why the release and stop flags are
    // tested afterwards.
    m_room.wait(lock, [this] { return m_pending < MaxPendingBytes || m_stop; });
    if (target->released || m_stop)
        return;
    m_queue.push_back(Item{target, buffer, offset, length, {}});
    m_pending += length;
    ++target->queued;
    lock.unlock();
    m_wake.notify_one();
}

void FileWriteQueue::flush(const std::shared_ptr<Target> &target, Report done)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    if (!m_thread.joinable())
        m_thread = std::thread(&FileWriteQueue::run, this);
    if (target->released || m_stop)
        return;
    // The marker carries no bytes, so it does not wait for room.
    m_queue.push_back(Item{target, QByteArray(), 0, 0, std::move(done)});
    ++target->queued;
    lock.unlock();
    m_wake.notify_one();
}

void FileWriteQueue::release(const std::shared_ptr<Target> &target)
{
    if (!target)
        return;
    std::unique_lock<std::mutex> lock(m_mutex);
    // Set before waiting: no new item is accepted from here on, so the count can only fall to
    // zero.
    target->released = true;
    m_room.wait(lock, [&] { return target->queued == 0 || m_stop; });
}

void FileWriteQueue::run()
{
    ThreadName::setCurrent("hb-file-writer");
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        m_wake.wait(lock, [this] { return m_stop || !m_queue.empty(); });
        if (m_stop)
            return;
        Item item = std::move(m_queue.front());
        m_queue.pop_front();
        Target *target = item.target.get();
        // Unlocked for the slow write and also for post(), which takes the same mutex itself.
        lock.unlock();
        if (item.flushed) {
            post(item.target, item.flushed, target->error);
        } else if (!target->hasFailed) {
            const qint64 written = target->file->write(item.data.constData() + item.offset, item.length);
            if (written != item.length) {
                // Later data for this target is skipped but still counted down below, so release()
                // does not hang after a failure.
                target->hasFailed = true;
                target->error = target->file->errorString();
                post(item.target, target->failed, target->error);
            }
        }
        item.data = QByteArray(); // released before the feeder looks for a free buffer
        lock.lock();
        // Taken off only after the write, so the bound includes the item being written.
        m_pending -= item.length;
        --target->queued;
        // Wakes all, since feeders waiting for room and release() waiting for its last item share
        // this condition.
        m_room.notify_all();
    }
}

// Not after release(): the context may be gone then.
void FileWriteQueue::post(const std::shared_ptr<Target> &target, const Report &report, const QString &error)
{
    if (!report)
        return;
    // Held while posting, so release() cannot return and let the context go in between. The flag
    // is tested again when the report runs, as the release may come while it sits in the event
    // queue.
    std::lock_guard<std::mutex> lock(m_mutex);
    if (target->released)
        return;
    QMetaObject::invokeMethod(
        target->context,
        [target, report, error] {
            if (!target->released)
                report(error);
        },
        Qt::QueuedConnection);
}
