#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

class QFile;

// Writes received data to its files on a thread of its own, in the order given, so
// that the disk's time is not the connection's. Data is shared, never copied; the
// queue is bounded: write() waits (blocking its caller briefly) while MaxPendingBytes
// are queued. Several files may go through one queue, one after another or side by
// side, each as a Target.
class FileWriteQueue
{
public:
    static constexpr qint64 MaxPendingBytes = 8 * 1024 * 1024;

    class Target;
    // Reports on context's thread; context must not outlive the target's release().
    using Report = std::function<void(const QString &error)>;

    FileWriteQueue();
    ~FileWriteQueue(); // drops what is queued; waits for the write under way
    FileWriteQueue(const FileWriteQueue &) = delete;
    FileWriteQueue &operator=(const FileWriteQueue &) = delete;

    // file (open for writing) belongs to the queue until the target is released. The
    // first write that fails is told to failed (its error text); the target's later
    // data is then dropped.
    std::shared_ptr<Target> open(QFile *file, QObject *context, Report failed);
    // Queues buffer[offset, offset + length) for the target's file; buffer must not be
    // modified after. Nothing once the target failed.
    void write(const std::shared_ptr<Target> &target, const QByteArray &buffer, qsizetype offset, qsizetype length);
    // Once everything queued for the target so far is written (or dropped after a
    // failure): done with the error text, empty when all of it was written.
    void flush(const std::shared_ptr<Target> &target, Report done);
    // Returns once the target's queued data is written (what was received lands on
    // the disk, also when the reception stops here): the file is the caller's again,
    // and the target's reports are dropped.
    void release(const std::shared_ptr<Target> &target);

private:
    struct Item
    {
        std::shared_ptr<Target> target;
        QByteArray data;
        qsizetype offset = 0;
        qsizetype length = 0;
        Report flushed; // a flush marker when set
    };

    void run();
    void post(const std::shared_ptr<Target> &target, const Report &report, const QString &error);

    std::mutex m_mutex;
    std::condition_variable m_wake;  // work for the thread
    std::condition_variable m_room;  // the queue shrank, or an item was done
    std::deque<Item> m_queue;
    qint64 m_pending = 0;
    bool m_stop = false;
    std::thread m_thread;
};
