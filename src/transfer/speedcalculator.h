#pragma once

#include <QList>
#include <QObject>
#include <QString>

#include <functional>

// Turns "bytes done so far" reports into a smoothed rate and a time-left estimate,
// and formats sizes and durations for every window that shows them.
class SpeedCalculator : public QObject
{
    Q_OBJECT
public:
    // Monotonic milliseconds; only differences are used.
    using Clock = std::function<qint64()>;

    struct Sample
    {
        qint64 elapsedMs = 0;
        qint64 bytes = 0;
    };

    explicit SpeedCalculator(QObject *parent = nullptr);
    explicit SpeedCalculator(Clock clock, QObject *parent = nullptr);

    void reset();
    void update(qint64 bytesDone, qint64 totalBytes);

    double speed() const { return m_speed; } // bytes per second, 0 while unknown
    qint64 eta() const { return m_eta; }     // seconds left, -1 while unknown
    QString speedString() const;
    QString etaString() const;

    static QString formatSize(qint64 bytes);
    static QString formatTime(qint64 seconds);

private:
    Clock m_clock;
    qint64 m_startMs = 0;
    QList<Sample> m_samples; // oldest first
    double m_speed = 0;
    qint64 m_eta = -1;
};
