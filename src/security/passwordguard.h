#pragma once

#include <QHash>
#include <QList>
#include <QString>

#include <functional>

// Limits how fast one address may guess share passwords. After MaxFailures wrong
// passwords within FailureWindowMs the address is locked out for FirstLockoutMs; each
// further wrong password once a lockout has ended locks it again for twice as long, up
// to MaxLockoutMs. An address that stays quiet for MaxLockoutMs after its last lockout
// starts afresh. A right password changes nothing (knowing one share's password must
// not buy more guesses at another's), and other addresses are never affected.
// Every lockout is logged once. Main thread only.
class PasswordGuard
{
public:
    // Monotonic milliseconds.
    using Clock = std::function<qint64()>;

    static constexpr int MaxFailures = 5;
    static constexpr qint64 FailureWindowMs = 60 * 1000;
    static constexpr qint64 FirstLockoutMs = 30 * 1000;
    static constexpr qint64 MaxLockoutMs = 15 * 60 * 1000;
    // Records kept at most; beyond it the quietest are forgotten first, locked-out
    // addresses last.
    static constexpr int MaxAddresses = 16384;

    // clock empty: a steady clock of this process.
    explicit PasswordGuard(Clock clock = {});

    void setClock(Clock clock);

    // Milliseconds until address may try a password again; 0 when it may now.
    qint64 lockedFor(const QString &address) const;
    bool isLockedOut(const QString &address) const { return lockedFor(address) > 0; }
    // A wrong password from address (not counted while it is locked out).
    void recordFailure(const QString &address);
    int trackedAddresses() const { return int(m_records.size()); }

private:
    struct Record
    {
        QList<qint64> failures; // within the window, oldest first
        qint64 lockedUntil = 0;
        qint64 lastLockoutMs = 0; // 0: never locked out (or forgiven)
        qint64 lastActivity = 0;
    };

    // The record is of no further use at now.
    static bool isSpent(const Record &record, qint64 now);
    void lockOut(const QString &address, Record &record, qint64 duration, qint64 now);
    void makeRoom(qint64 now);

    Clock m_clock;
    QHash<QString, Record> m_records;
};
