#pragma once

#include <QMutex>
#include <QObject>
#include <QString>

#include <atomic>
#include <functional>

// The one process-wide budget for outgoing file data: a token bucket refilled in
// proportion to elapsed time. Senders ask before reading each chunk and, when
// granted nothing, retry after the suggested wait. Thread-safe.
class BandwidthLimiter : public QObject
{
    Q_OBJECT
public:
    // Monotonic nanoseconds; only differences are used.
    using Clock = std::function<qint64()>;

    static BandwidthLimiter *instance();

    // Reads the limit from settingsFile (an INI file), or from the user's settings
    // store when it is empty.
    explicit BandwidthLimiter(Clock clock = Clock(), const QString &settingsFile = QString(),
                              QObject *parent = nullptr);

    // Bytes the caller may send now (0 .. wanted). *waitMs is 0, or the suggested
    // wait before asking again when nothing was granted.
    qint64 acquire(qint64 wanted, int *waitMs = nullptr);
    // 0 or less means unlimited. Saved in KiB per second.
    void setLimit(qint64 bytesPerSecond);
    qint64 limit() const { return m_limit.load(std::memory_order_relaxed); }

Q_SIGNALS:
    void limitChanged(qint64 limitBps);

private:
    void saveLimit(qint64 bytesPerSecond);

    const Clock m_clock;
    const QString m_settingsFile;
    QMutex m_mutex;
    qint64 m_lastRefillNs = 0;
    std::atomic<qint64> m_limit{0}; // written under the mutex, read without it
    double m_tokens = 0;
};
