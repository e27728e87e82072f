/*
 * Keeps one record per address and turns repeated wrong passwords into growing lockouts.
 * recordFailure discards a record that has expired, makes room if the table is full, and then
 * either counts the failure in a sliding window or, after an earlier lockout, goes straight to the
 * next longer one. lockedFor only reads, and failures reported while it is positive change
 * nothing. All times come from the one clock, so its readings must not go backwards.
 */
#include "security/passwordguard.h"

#include "security/securitylogging.h"

#include <QElapsedTimer>

#include <algorithm>

namespace {

qint64 steadyMs()
{
    static const QElapsedTimer started = [] {
        QElapsedTimer timer;
        timer.start();
        return timer;
    }();
    return started.elapsed();
}

} // namespace

PasswordGuard::PasswordGuard(Clock clock)
{
    setClock(std::move(clock));
}

void PasswordGuard::setClock(Clock clock)
{
    m_clock = clock ? std::move(clock) : Clock(steadyMs);
}

qint64 PasswordGuard::lockedFor(const QString &address) const
{
    const auto it = m_records.constFind(address);
    if (it == m_records.cend())
        return 0;
    return qMax<qint64>(0, it->lockedUntil - m_clock());
}

void PasswordGuard::recordFailure(const QString &address)
{
    const qint64 now = m_clock();
    auto it = m_records.find(address);
    if (it != m_records.end() && isSpent(*it, now)) {
        m_records.erase(it);
        it = m_records.end();
    }
    if (it == m_records.end()) {
        // Room is made before the insert, so the new record, whose lastActivity is still 0, cannot
        // be picked as the quietest.
        if (m_records.size() >= MaxAddresses)
            makeRoom(now);
        it = m_records.insert(address, Record());
    }
    Record &record = *it;
    if (record.lockedUntil > now)
        return; // nothing was checked
    record.lastActivity = now;
    // The lockouts last 30, 60, 120, 240, 480 and then 900 s, where the limit replaces 960.
    if (record.lastLockoutMs > 0) {
        // Once locked out, every further wrong password locks again, twice as long.
        lockOut(address, record, qMin(record.lastLockoutMs * 2, MaxLockoutMs), now);
        return;
    }
    // A failure exactly 60 s old is dropped. Failures at 0, 10, 20, 30 and 40 s make five and lock
    // until 70 s; with the fifth at 60 s the first would no longer count.
    while (!record.failures.isEmpty() && record.failures.first() <= now - FailureWindowMs)
        record.failures.removeFirst();
    record.failures.append(now);
    if (record.failures.size() >= MaxFailures)
        lockOut(address, record, FirstLockoutMs, now);
}

bool PasswordGuard::isSpent(const Record &record, qint64 now)
{
    if (record.lockedUntil > now)
        return false;
    // The quiet time runs from the end of the lockout: one that ended at 70 s keeps its record,
    // and with it the doubling, until 970 s.
    if (record.lastLockoutMs > 0)
        return now - record.lockedUntil >= MaxLockoutMs;
    return record.failures.isEmpty() || record.failures.last() <= now - FailureWindowMs;
}

void PasswordGuard::lockOut(const QString &address, Record &record, qint64 duration, qint64 now)
{
    record.failures.clear();
    record.lockedUntil = now + duration;
    record.lastLockoutMs = duration;
    qCWarning(lcSecurity).noquote() << "[PasswordGuard]" << address << "gave wrong share passwords too often:"
                                    << "locked out for" << duration / 1000 << "s";
}

void PasswordGuard::makeRoom(qint64 now)
{
    for (auto it = m_records.begin(); it != m_records.end();) {
        if (isSpent(*it, now))
            it = m_records.erase(it);
        else
            ++it;
    }
    // Still full: the quietest go, addresses locked out last (so flooding the table
    // with new addresses cannot lift a lockout).
    while (m_records.size() >= MaxAddresses) {
        const auto quietest = std::min_element(m_records.begin(), m_records.end(),
                                               [now](const Record &a, const Record &b) {
                                                   const bool aLocked = a.lockedUntil > now;
                                                   const bool bLocked = b.lockedUntil > now;
                                                   if (aLocked != bLocked)
                                                       return bLocked;
                                                   return a.lastActivity < b.lastActivity;
                                               });
        m_records.erase(quietest);
    }
}
