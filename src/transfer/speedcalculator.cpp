/*
 * Keeps a short window of time and byte samples and derives from it a smoothed speed and the
 * seconds left. Each update appends a sample, trims the window, measures the rate from the oldest
 * sample to the new one and blends it into the previous speed. Call reset before a new transfer:
 * byte counts that fall below the oldest sample leave the speed as it was.
 */
#include "transfer/speedcalculator.h"

#include <QtGlobal>

#include <chrono>

namespace {
constexpr qint64 WindowMs = 1500;   // samples older than this are dropped
constexpr qint64 MinSpanMs = 100;   // shorter spans give no usable rate
constexpr double Keep = 0.65;       // weight of the previous speed when smoothing
constexpr double EtaMinSpeed = 1024;

qint64 steadyMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}
}

SpeedCalculator::SpeedCalculator(QObject *parent)
    : SpeedCalculator(Clock(steadyMs), parent)
{
}

SpeedCalculator::SpeedCalculator(Clock clock, QObject *parent)
    : QObject(parent)
    , m_clock(clock ? std::move(clock) : Clock(steadyMs))
{
    reset();
}

void SpeedCalculator::reset()
{
    m_startMs = m_clock();
    m_samples.clear();
    // This origin sample gives the first update something to measure against.
    m_samples.append(Sample{0, 0});
    m_speed = 0;
    m_eta = -1;
}

void SpeedCalculator::update(qint64 bytesDone, qint64 totalBytes)
{
    const qint64 now = m_clock() - m_startMs;
    m_samples.append(Sample{now, bytesDone});
    // Two samples stay however old they are, so after a long pause there is still a span to
    // measure.
    while (m_samples.size() > 2 && now - m_samples.first().elapsedMs > WindowMs)
        m_samples.removeFirst();

    if (m_samples.size() >= 2) {
        const Sample &oldest = m_samples.first();
        const qint64 span = now - oldest.elapsedMs;
        const qint64 gained = bytesDone - oldest.bytes;
        if (span > MinSpanMs && gained >= 0) {
            const double rate = double(gained) * 1000.0 / double(span);
            // The first rate is taken whole. Later, a speed of 1000 and a measured rate of 2000
            // give 0.65 * 1000 + 0.35 * 2000 = 1350.
            m_speed = m_speed <= 0 ? rate : Keep * m_speed + (1.0 - Keep) * rate;
        }
    }

    // Bytes beyond the total count as nothing left, so the estimate is 0 and not negative.
    m_eta = m_speed > EtaMinSpeed ? qint64(double(qMax<qint64>(totalBytes - bytesDone, 0)) / m_speed) : -1;
}

QString SpeedCalculator::speedString() const
{
    if (m_speed <= 0)
        return QStringLiteral("0 B/s");
    return formatSize(qint64(m_speed)) + QStringLiteral("/s");
}

QString SpeedCalculator::etaString() const
{
    return m_eta < 0 ? QStringLiteral("--:--") : formatTime(m_eta);
}

QString SpeedCalculator::formatSize(qint64 bytes)
{
    if (bytes < 1024)
        return QStringLiteral("%1 B").arg(bytes);
    const double kb = double(bytes) / 1024.0;
    if (kb < 1024)
        return QStringLiteral("%1 KB").arg(kb, 0, 'f', 1);
    const double mb = kb / 1024.0;
    if (mb < 1024)
        return QStringLiteral("%1 MB").arg(mb, 0, 'f', 2);
    return QStringLiteral("%1 GB").arg(mb / 1024.0, 0, 'f', 2);
}

QString SpeedCalculator::formatTime(qint64 seconds)
{
    if (seconds < 0)
        return QStringLiteral("--:--");
    const qint64 hours = seconds / 3600;
    const qint64 minutes = (seconds % 3600) / 60;
    const qint64 secs = seconds % 60;
    const auto two = [](qint64 v) { return QStringLiteral("%1").arg(v, 2, 10, QLatin1Char('0')); };
    // 3725 seconds give "01:02:05", 125 seconds "02:05".
    if (hours > 0)
        return QStringLiteral("%1:%2:%3").arg(two(hours), two(minutes), two(secs));
    return QStringLiteral("%1:%2").arg(two(minutes), two(secs));
}
