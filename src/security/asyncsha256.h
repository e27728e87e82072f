#pragma once

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QString>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

// Incremental SHA-256 fed by one thread at a time and computed on a worker thread of
// its own, so hashing file data overlaps the feeder's reads and writes. The feeder may
// be another thread than the one that finishes and resets (a sender's read-ahead
// feeds it; the sender finishes it once the file's last frame has left); finish()
// covers what was added before it. Chunks are shared
// (implicitly), never copied, and must not be modified after they were added.
// Several digests run one after another through the same worker: every finish()
// closes the digest of the data added since the previous one.
class AsyncSha256
{
public:
    // addData waits (blocking its caller briefly) while this much is queued.
    static constexpr qint64 MaxPendingBytes = 8 * 1024 * 1024;

    // Results are delivered on the creating thread.
    AsyncSha256();
    ~AsyncSha256(); // drops queued work; no callback runs afterwards
    AsyncSha256(const AsyncSha256 &) = delete;
    AsyncSha256 &operator=(const AsyncSha256 &) = delete;

    // Hashes buffer[offset, offset + length), holding a reference to buffer till then.
    void addData(const QByteArray &buffer, qsizetype offset, qsizetype length);
    void addData(const QByteArray &chunk) { addData(chunk, 0, chunk.size()); }
    // When everything added so far is hashed: callback with 64 lower-case hex digits,
    // on the creating thread, unless context was destroyed or reset() ran meanwhile.
    void finish(QObject *context, std::function<void(const QString &)> callback);
    // Drops queued data and pending digests; the next data starts a new digest.
    void reset();
    qint64 pendingBytes() const;

private:
    struct Item
    {
        QByteArray data;
        qsizetype offset = 0;
        qsizetype length = 0;
        bool finish = false;
        std::function<void(const QString &)> callback;
        QPointer<QObject> context; // made on the creating thread
    };

    void run();
    void deliver(const Item &item, const QString &digest, quint64 generation);

    QObject *m_relay; // on the creating thread; results are posted to it
    mutable std::mutex m_mutex;
    std::condition_variable m_wake;  // work for the worker
    std::condition_variable m_room;  // the queue shrank
    std::deque<Item> m_queue;
    qint64 m_pending = 0;
    bool m_resetHash = false; // the worker starts its digest anew before the next item
    bool m_stop = false;
    std::atomic<quint64> m_generation{0}; // bumped by reset(): older results are dropped
    std::thread m_thread;
};
