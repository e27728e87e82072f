#pragma once

#include <QObject>
#include <QPointer>
#include <QTimer>

class BandwidthLimiter;
class QAbstractSocket;

// Paces bulk data onto one socket: no chunk while the socket still holds the backlog
// limit of unsent bytes, every chunk granted by the process-wide send budget, and a
// retry timer when the budget grants nothing. The owner asks before each chunk and
// stops at 0; the socket's next bytesWritten, or retryDue(), is when it goes on.
class SendPacer : public QObject
{
    Q_OBJECT
public:
    // limiter null: BandwidthLimiter::instance(). It must outlive the pacer.
    SendPacer(QAbstractSocket *socket, qint64 backlogLimit, BandwidthLimiter *limiter = nullptr,
              QObject *parent = nullptr);

    void setLimiter(BandwidthLimiter *limiter);
    qint64 backlogLimit() const { return m_backlogLimit; }
    bool backlogFull() const;

    // Bytes that may be sent now, 1 .. wanted; 0 while the backlog is full (wait for
    // bytesWritten) or the budget says wait (retryDue follows its wait).
    qint64 grant(qint64 wanted);
    void cancelRetry();

Q_SIGNALS:
    void retryDue();

private:
    QPointer<QAbstractSocket> m_socket;
    const qint64 m_backlogLimit;
    BandwidthLimiter *m_limiter;
    QTimer m_retry;
};
