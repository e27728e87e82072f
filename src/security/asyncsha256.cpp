/*
 * Hashes queued chunks on one worker thread, started by the first addData or finish, and hands
 * digests back to the creating thread. Both methods append items to one queue; run takes them in
 * order, feeds data to its hash and turns a finish item into a digest that deliver posts to the
 * relay. The mutex guards queue, byte count and flags, but is released while hashing. A generation
 * number tells results from before a reset apart from later ones.
 */
#include "security/asyncsha256.h"

#include "platform/threadname.h"
#include "platform/sha256.h"

AsyncSha256::AsyncSha256()
    : m_relay(new QObject)
{
}

AsyncSha256::~AsyncSha256()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
        m_queue.clear();
    }
    m_wake.notify_all();
    m_room.notify_all();
    if (m_thread.joinable())
        m_thread.join();
    // After the join nothing posts any more; deleting the relay discards what was
    // posted and not yet run.
    delete m_relay;
}

void AsyncSha256::addData(const QByteArray &buffer, qsizetype offset, qsizetype length)
{
    Q_ASSERT(offset >= 0 && length >= 0 && offset + length <= buffer.size());
    if (length <= 0)
        return;
    std::unique_lock<std::mutex> lock(m_mutex);
    if (!m_thread.joinable())
        m_thread = std::thread(&AsyncSha256::run, this);
    // The limit is tested before the chunk is added, so one chunk may overshoot it: at 8388607
    // pending bytes a 1 MiB chunk still goes in. finish does not wait, since its item carries no
    // bytes.
    m_room.wait(lock, [this] { return m_pending < MaxPendingBytes || m_stop; });
    m_queue.push_back(Item{buffer, offset, length, false, {}, {}});
    m_pending += length;
    lock.unlock();
    m_wake.notify_one();
}

void AsyncSha256::finish(QObject *context, std::function<void(const QString &)> callback)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    if (!m_thread.joinable())
        m_thread = std::thread(&AsyncSha256::run, this);
    m_queue.push_back(Item{QByteArray(), 0, 0, true, std::move(callback), QPointer<QObject>(context)});
    lock.unlock();
    m_wake.notify_one();
}

void AsyncSha256::reset()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_generation;
        m_queue.clear();
        m_pending = 0;
        m_resetHash = true;
    }
    m_room.notify_all();
}

qint64 AsyncSha256::pendingBytes() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_pending;
}

void AsyncSha256::run()
{
    ThreadName::setCurrent("hb-sha256");
    Sha256 hash;
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        m_wake.wait(lock, [this] { return m_stop || !m_queue.empty(); });
        if (m_stop)
            return;
        // The hash belongs to this thread, so reset() only leaves a flag and the state is cleared
        // here, before the next item is fed.
        if (m_resetHash) {
            hash.reset();
            m_resetHash = false;
        }
        Item item = std::move(m_queue.front());
        m_queue.pop_front();
        // Taken under the same lock as the item, so a reset() during the unlocked hashing shows as
        // a different number afterwards.
        const quint64 generation = m_generation.load();
        lock.unlock();
        if (item.finish) {
            const QString digest = hash.hexResult();
            hash.reset();
            deliver(item, digest, generation);
            lock.lock();
            continue;
        }
        hash.addData(item.data.constData() + item.offset, item.length);
        item.data = QByteArray(); // released before the producer looks for a free buffer
        lock.lock();
        // A reset() meanwhile already emptied the count, and asked for a new digest.
        if (generation == m_generation.load())
            m_pending -= item.length;
        m_room.notify_all();
    }
}

void AsyncSha256::deliver(const Item &item, const QString &digest, quint64 generation)
{
    const QPointer<QObject> context = item.context;
    auto callback = item.callback;
    // Both conditions are tested when the queued call runs, so a reset or a destroyed context
    // after posting still suppresses the callback.
    QMetaObject::invokeMethod(
        m_relay,
        [this, context, callback, digest, generation] {
            if (context && generation == m_generation.load())
                callback(digest);
        },
        Qt::QueuedConnection);
}
