/*
 * Decides how many bytes may go out now, checking the socket's backlog before asking the limiter,
 * so a full socket uses up no budget.
 */
#include "peer/sendpacer.h"

#include <QAbstractSocket>

#include "peer/bandwidthlimiter.h"

SendPacer::SendPacer(QAbstractSocket *socket, qint64 backlogLimit, BandwidthLimiter *limiter, QObject *parent)
    : QObject(parent)
    , m_socket(socket)
    , m_backlogLimit(backlogLimit)
    , m_limiter(limiter)
{
    m_retry.setSingleShot(true);
    connect(&m_retry, &QTimer::timeout, this, &SendPacer::retryDue);
}

void SendPacer::setLimiter(BandwidthLimiter *limiter)
{
    m_limiter = limiter;
}

bool SendPacer::backlogFull() const
{
    // A destroyed socket counts as full, so grant() returns 0.
    return !m_socket || m_socket->bytesToWrite() >= m_backlogLimit;
}

qint64 SendPacer::grant(qint64 wanted)
{
    if (wanted <= 0 || backlogFull())
        return 0;
    int waitMs = 0;
    BandwidthLimiter *limiter = m_limiter ? m_limiter : BandwidthLimiter::instance();
    const qint64 granted = limiter->acquire(wanted, &waitMs);
    if (granted > 0)
        return granted;
    // A running timer is not restarted, so repeated calls can't postpone the retry; a wait of 0
    // becomes 1 ms.
    if (!m_retry.isActive())
        m_retry.start(qMax(waitMs, 1));
    return 0;
}

void SendPacer::cancelRetry()
{
    m_retry.stop();
}
