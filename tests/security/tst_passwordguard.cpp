/*
 * Drives PasswordGuard with a clock that is a plain variable, so lockouts of many minutes are
 * checked without waiting. The guard reads it through a lambda that captures now by reference,
 * which is why now is declared before the guard and outlives it. Scripts check the remaining
 * lockout times, a second test the warnings, a third the size of the address table. Logging filter
 * rules apply to the whole process, so each test sets its own before recording failures.
 */
#include <QtTest>

#include "security/passwordguard.h"

// Each case is a script on an injected clock:
//   "f ADDR"     a wrong password from ADDR
//   "+MS"        the clock moves on
//   "ADDR=MS"    ADDR is locked out for exactly MS more milliseconds (0: it may try)
class TestPasswordGuard : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void lockouts_data()
    {
        QTest::addColumn<QStringList>("script");
        const QStringList fiveWrong{"f A", "f A", "f A", "f A", "f A"};
        QTest::newRow("four wrong passwords lock nothing") << QStringList{"f A", "+10", "f A", "f A", "f A", "A=0"};
        // The fifth failure comes at 59999 ms, when the first is still inside the minute. The lock
        // then runs out to the millisecond: 1 left after 29999, 0 one step later.
        QTest::newRow("the fifth within a minute locks for 30 s")
            << QStringList{"f A", "+20000", "f A", "f A", "+39999", "f A", "A=0", "f A", "A=30000", "+29999", "A=1",
                           "+1", "A=0"};
        // At exactly 60000 ms the four old failures are gone, so four new ones lock nothing and
        // only the fifth does.
        QTest::newRow("a wrong password a minute old no longer counts")
            << QStringList{"f A", "f A", "f A", "f A", "+60000", "f A", "A=0", "f A", "f A", "f A", "A=0", "f A",
                           "A=30000"};
        // Once a lockout has ended, a single failure is enough for the next one. After 480 s
        // doubling would give 960 s, which is capped at 900 s.
        QTest::newRow("each further failure doubles the lockout, up to 15 minutes")
            << fiveWrong + QStringList{"A=30000", "+30000", "f A", "A=60000", "+60000", "f A", "A=120000", "+120000",
                                       "f A", "A=240000", "+240000", "f A", "A=480000", "+480000", "f A", "A=900000",
                                       "+900000", "f A", "A=900000"};
        // Three failures at 10 s neither extend the lock nor count towards the next, which is one
        // doubling (60 s) rather than several.
        QTest::newRow("attempts refused during a lockout do not count")
            << fiveWrong + QStringList{"+10000", "f A", "f A", "f A", "A=20000", "+20000", "A=0", "f A", "A=60000"};
        QTest::newRow("other addresses are not affected")
            << fiveWrong + QStringList{"A=30000", "B=0", "f B", "f B", "f B", "f B", "B=0", "A=30000"};
        // One millisecond before the 15 minutes are over the history still doubles the lock to 60
        // s; at exactly 15 minutes it is gone and one failure locks nothing.
        QTest::newRow("an address quiet for 15 minutes after its lockout starts afresh")
            << fiveWrong + QStringList{"+30000", "+899999", "f A", "A=60000", "+60000", "+900000", "f A", "A=0"};
    }
    void lockouts()
    {
        QFETCH(QStringList, script);
        qint64 now = 1000;
        PasswordGuard guard([&now] { return now; });
        QLoggingCategory::setFilterRules("halcyon.security.warning=false"); // the lines are eachLockoutIsLoggedOnce's
        for (const QString &step : std::as_const(script)) {
            if (step.startsWith('+')) {
                now += step.mid(1).toLongLong();
            } else if (step.startsWith("f ")) {
                guard.recordFailure(step.mid(2));
            } else {
                const QStringList check = step.split('=');
                QVERIFY2(guard.lockedFor(check.at(0)) == check.at(1).toLongLong(),
                         qPrintable(QString("%1: locked for %2").arg(step).arg(guard.lockedFor(check.at(0)))));
                // isLockedOut must agree with lockedFor, including at 0, where the address may try
                // again.
                QCOMPARE(guard.isLockedOut(check.at(0)), check.at(1).toLongLong() > 0);
            }
        }
    }

    void eachLockoutIsLoggedOnce()
    {
        // Empty rules lift the filter set by lockouts(), which would otherwise swallow the
        // warnings expected here.
        QLoggingCategory::setFilterRules(QString());
        qint64 now = 0;
        PasswordGuard guard([&now] { return now; });
        // From here a warning not announced by ignoreMessage fails the test, so the first four
        // failures and the twenty refused ones must stay silent.
        QTest::failOnWarning(QRegularExpression(".*"));
        for (int i = 0; i < 4; ++i)
            guard.recordFailure("10.0.0.9");
        QTest::ignoreMessage(QtWarningMsg, "[PasswordGuard] 10.0.0.9 gave wrong share passwords too often: locked out for 30 s");
        guard.recordFailure("10.0.0.9");
        for (int i = 0; i < 20; ++i)
            guard.recordFailure("10.0.0.9"); // refused unchecked: no further line
        now += 30000;
        QTest::ignoreMessage(QtWarningMsg, "[PasswordGuard] 10.0.0.9 gave wrong share passwords too often: locked out for 60 s");
        guard.recordFailure("10.0.0.9");
    }

    void manyAddressesStayBounded()
    {
        qint64 now = 0;
        PasswordGuard guard([&now] { return now; });
        QLoggingCategory::setFilterRules("halcyon.security.warning=false");
        for (int i = 0; i < 5; ++i)
            guard.recordFailure("attacker");
        // The loop below ends at MaxAddresses + 99, so this is the last address it records.
        const QString newest = QString::number(PasswordGuard::MaxAddresses + 99);
        for (int i = 0; i < PasswordGuard::MaxAddresses + 100; ++i) {
            // Moving the clock for each address gives every record its own age.
            now += 1;
            guard.recordFailure(QString::number(i));
        }
        QCOMPARE(guard.trackedAddresses(), PasswordGuard::MaxAddresses);
        // Flooding the table with new addresses lifts no lockout, and the newest still count.
        QVERIFY(guard.isLockedOut("attacker"));
        // newest already has one failure from the loop, so four more make five only if its record
        // survived the flood.
        for (int i = 0; i < 4; ++i)
            guard.recordFailure(newest);
        QVERIFY(guard.isLockedOut(newest));
        // Records of no further use make room first.
        now += PasswordGuard::FailureWindowMs;
        // Single failures from the loop are now too old to count and can go, while the two
        // addresses with a lockout behind them stay, since that history sets the length of their
        // next one.
        guard.recordFailure("late");
        QCOMPARE(guard.trackedAddresses(), 3); // attacker, newest (locked), late
    }
};

QTEST_GUILESS_MAIN(TestPasswordGuard)
#include "tst_passwordguard.moc"
