/*
 * Hands out permission to send bytes from a token bucket, where one token is one byte. There is no
 * timer: acquire() first adds the tokens earned since the previous call, then grants from the
 * bucket or suggests a wait. The bucket and its timestamp change together under the mutex, while
 * the limit itself is atomic so that it can be read without locking.
 */
#include "peer/bandwidthlimiter.h"
#include "platform/settingsstore.h"

#include <QSettings>

#include <chrono>
#include <cmath>
#include <memory>

namespace {
constexpr qint64 MinBurst = 262144;    // bucket capacity floor after a refill
constexpr qint64 FillCap = 524288;     // most tokens put in at creation or setLimit
constexpr double GrantThreshold = 1024;
constexpr qint64 WaitTarget = 65536;   // a refused caller waits until this much is there
constexpr int MinWaitMs = 10;
constexpr int MaxWaitMs = 500;
const char LimitKey[] = "transferSpeedLimitKB";

qint64 steadyNs()
{
    using namespace std::chrono;
    return duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count();
}

}

BandwidthLimiter *BandwidthLimiter::instance()
{
    static BandwidthLimiter *limiter = new BandwidthLimiter;
    return limiter;
}

BandwidthLimiter::BandwidthLimiter(Clock clock, const QString &settingsFile, QObject *parent)
    : QObject(parent)
    , m_clock(clock ? std::move(clock) : Clock(steadyNs))
    , m_settingsFile(settingsFile)
{
    const qint64 kib = SettingsStore::open(m_settingsFile)->value(QLatin1String(LimitKey), 0).toLongLong();
    const qint64 limit = kib >= 1 ? kib * 1024 : 0;
    m_limit.store(limit);
    m_lastRefillNs = m_clock();
    m_tokens = limit > 0 ? double(qMin(limit, FillCap)) : 0;
}

qint64 BandwidthLimiter::acquire(qint64 wanted, int *waitMs)
{
    if (waitMs)
        *waitMs = 0;
    if (wanted <= 0)
        return 0;

    QMutexLocker lock(&m_mutex);
    const qint64 limit = m_limit.load(std::memory_order_relaxed);
    if (limit <= 0)
        return wanted;

    // Nanoseconds, and the clock advanced to now, so callers that ask many times a
    // millisecond still accumulate every bit of elapsed time.
    const qint64 now = m_clock();
    const qint64 elapsedNs = now - m_lastRefillNs;
    m_lastRefillNs = now;
    if (elapsedNs > 0) {
        // Holds a quarter second of the limit, but at least MinBurst: 4194304 bytes/s gives
        // 1048576. Idle time beyond that earns nothing more.
        const double capacity = double(qMax(limit / 4, MinBurst));
        m_tokens = qMin(capacity, m_tokens + double(elapsedNs) * double(limit) / 1e9);
    }

    // Tiny grants are held back unless they cover the whole wish: with 600 tokens, a request for
    // 500 is granted and one for 5000 waits.
    if (m_tokens >= GrantThreshold || m_tokens >= double(wanted)) {
        const qint64 granted = qMin(wanted, qint64(m_tokens));
        m_tokens -= double(granted);
        return granted;
    }
    if (waitMs) {
        // At 1048576 bytes/s with an empty bucket and a large request, 65536 bytes are missing,
        // which takes 62.5 ms and is rounded up to 63.
        const double missing = double(qMin(wanted, WaitTarget)) - m_tokens;
        const double ms = std::ceil(missing * 1000.0 / double(limit));
        *waitMs = int(qBound(double(MinWaitMs), ms, double(MaxWaitMs)));
    }
    return 0;
}

void BandwidthLimiter::setLimit(qint64 bytesPerSecond)
{
    const qint64 limit = bytesPerSecond > 0 ? bytesPerSecond : 0;
    {
        QMutexLocker lock(&m_mutex);
        m_limit.store(limit, std::memory_order_relaxed);
        m_lastRefillNs = m_clock();
        m_tokens = limit > 0 ? double(qMin(limit / 4, FillCap)) : 0;
    }
    // Outside the lock, because a directly connected slot that calls acquire() would deadlock on
    // the non-recursive mutex.
    saveLimit(bytesPerSecond);
    Q_EMIT limitChanged(limit);
}

void BandwidthLimiter::saveLimit(qint64 bytesPerSecond)
{
    SettingsStore::open(m_settingsFile)->setValue(QLatin1String(LimitKey), bytesPerSecond > 0 ? bytesPerSecond / 1024 : 0);
}
