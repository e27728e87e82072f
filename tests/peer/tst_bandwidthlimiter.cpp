/*
 * Checks how a BandwidthLimiter hands out bytes, how long it tells a refused caller to wait, and
 * what it saves of its limit. The tests that work with time give it a clock that reads a local
 * variable, so time passes only when the test adds to it and grants can be worked out exactly. The
 * limit is kept in a settings file that is removed before each test; a second limiter built on the
 * same file stands for a restart of the program. One test reads the user's own settings instead,
 * and one calls a limiter from several threads.
 */
#include <QtTest>

#include "peer/bandwidthlimiter.h"

namespace {
constexpr qint64 MsNs = 1000000;

struct Step
{
    qint64 advanceMs; // clock moved forward before the call
    qint64 wanted;
    qint64 granted;
    int waitMs;
};
}
Q_DECLARE_METATYPE(Step)
using Steps = QList<Step>;

class TestBandwidthLimiter : public QObject
{
    Q_OBJECT

    QString settingsFile() const { return QDir(qEnvironmentVariable("HB_TEST_TMP")).filePath("limiter.ini"); }

private Q_SLOTS:
    // A limiter reads the saved limit when it is built, so a file left by the test or data row
    // before would change its start.
    void init() { QFile::remove(settingsFile()); }

    // Each row sets the limit (fresh bucket), then makes the calls in order.
    void grants_data()
    {
        QTest::addColumn<qint64>("limit");
        QTest::addColumn<Steps>("steps");
        QTest::newRow("unlimited grants everything at once")
            << qint64(0) << Steps{{0, 1LL << 40, 1LL << 40, 0}, {0, 262144, 262144, 0}};
        QTest::newRow("nothing wanted, nothing granted")
            << qint64(2097152) << Steps{{0, 0, 0, 0}, {0, -5, 0, 0}};
        // 2048 KiB/s: bucket 524288 after setLimit; the third call waits for 64 KiB.
        QTest::newRow("2048 KiB/s: two chunks, then a 32 ms wait")
            << qint64(2097152)
            << Steps{{0, 262144, 262144, 0}, {0, 262144, 262144, 0}, {0, 262144, 0, 32}};
        // A quarter second at 1024 B/s is 256 tokens. Getting from there to even 1024 would take
        // 750 ms, which is cut to 500.
        QTest::newRow("wait is clamped to 500 ms")
            << qint64(1024) << Steps{{0, 262144, 0, 500}};
        // The start fill stops at 524288, far below a quarter second of this limit. The 1024 bytes
        // asked for next would be there in about a microsecond, so the wait is raised to 10 ms.
        QTest::newRow("wait is clamped to at least 10 ms")
            << qint64(1 << 30) << Steps{{0, 1 << 30, 524288, 0}, {0, 1024, 0, 10}};
        QTest::newRow("1 KiB/s fills up to the 256 KiB floor, not beyond")
            << qint64(1024) << Steps{{1000000, 1 << 20, 262144, 0}};
        // Five seconds would bring 20 MiB, but a quarter second of 4 MiB/s is 1 MiB; that is above
        // the floor, so it is the cap.
        QTest::newRow("bucket caps at a quarter second above the floor")
            << qint64(4 << 20) << Steps{{0, 1 << 20, 524288, 0}, {5000, 4 << 20, 1 << 20, 0}};
        // limit 6000: setLimit fills 1500 tokens; 1500 >= the 1024 threshold.
        QTest::newRow("partial grant above the threshold")
            << qint64(6000) << Steps{{0, 262144, 1500, 0}};
        // limit 2000: 500 tokens, a smaller request fits; the rest (100) does not.
        QTest::newRow("small request that fits below the threshold")
            << qint64(2000) << Steps{{0, 400, 400, 0}, {0, 400, 0, 150}};
        // The first call takes the whole start fill of 250000. After 100 ms there are 100000
        // tokens, after 1 ms more only 1000, too few for a request of 2000. They stay in the
        // bucket, and the next millisecond makes up the 2000.
        QTest::newRow("refill in proportion to elapsed time")
            << qint64(1000000) << Steps{{0, 250000, 250000, 0}, {100, 1 << 20, 100000, 0}, {1, 2000, 0, 10}, {1, 2000, 2000, 0}};
    }
    void grants()
    {
        QFETCH(qint64, limit);
        QFETCH(Steps, steps);
        qint64 now = 0;
        BandwidthLimiter limiter([&now] { return now; }, settingsFile());
        limiter.setLimit(limit);
        for (int i = 0; i < steps.size(); ++i) {
            const Step &s = steps[i];
            now += s.advanceMs * MsNs;
            // -1 is never an expected wait, so a call that leaves the variable unset shows up.
            int waitMs = -1;
            const qint64 granted = limiter.acquire(s.wanted, &waitMs);
            QVERIFY2(granted == s.granted && waitMs == s.waitMs,
                     qPrintable(QStringLiteral("call %1: granted %2 wait %3, expected %4 wait %5")
                                    .arg(i).arg(granted).arg(waitMs).arg(s.granted).arg(s.waitMs)));
        }
        QVERIFY(limiter.acquire(1, nullptr) >= 0); // a null wait pointer is fine
    }

    // Callers that come back several times a millisecond must still be credited
    // with the time that passed between their calls.
    void subMillisecondCallsAccumulateTime()
    {
        qint64 now = 0;
        BandwidthLimiter limiter([&now] { return now; }, settingsFile());
        limiter.setLimit(1024000);
        QCOMPARE(limiter.acquire(1 << 20), qint64(256000)); // drain the start fill
        qint64 total = 0;
        // Four calls make up the 1024 bytes of one request, so 2000 calls give 500 grants. If each
        // call rounded its 0.25 ms down to whole milliseconds, nothing would be granted.
        for (int i = 0; i < 2000; ++i) {
            now += 250000; // 0.25 ms: 256 bytes each
            total += limiter.acquire(1024);
        }
        QCOMPARE(total, qint64(512000)); // 0.5 s at 1024000 B/s
    }

    void creationFillAndRestart()
    {
        qint64 now = 0;
        {
            // The block ends this limiter before the next one reads the file. 525288 B/s is about
            // 512.98 KiB/s, saved as 512.
            BandwidthLimiter limiter([&now] { return now; }, settingsFile());
            QCOMPARE(limiter.limit(), qint64(0));
            QSignalSpy changed(&limiter, &BandwidthLimiter::limitChanged);
            limiter.setLimit(512 * 1024 + 1000); // stores 512 KiB/s, keeps the exact limit now
            QCOMPARE(limiter.limit(), qint64(512 * 1024 + 1000));
            QCOMPARE(changed.size(), 1);
            QCOMPARE(changed.first().first().toLongLong(), qint64(512 * 1024 + 1000));
        }
        BandwidthLimiter restarted([&now] { return now; }, settingsFile());
        QCOMPARE(restarted.limit(), qint64(512 * 1024));
        // Created with a full second (524288); the first refill trims it to the
        // burst capacity max(131072, 262144).
        QCOMPARE(restarted.acquire(1 << 20), qint64(524288));
        BandwidthLimiter again([&now] { return now; }, settingsFile());
        // The limiter above was asked without any time passing and gave its whole start fill. Here
        // 1 ms passes first, so a refill runs and trims the fill.
        now += MsNs;
        QCOMPARE(again.acquire(1 << 20), qint64(262144));
    }

    void savedSetting_data()
    {
        QTest::addColumn<qint64>("setTo");
        QTest::addColumn<qint64>("stored");
        QTest::addColumn<qint64>("limitAfterRestart");
        QTest::newRow("1536 B/s stores 1 KiB") << qint64(1536) << qint64(1) << qint64(1024);
        QTest::newRow("negative is unlimited") << qint64(-5) << qint64(0) << qint64(0);
        QTest::newRow("zero is unlimited") << qint64(0) << qint64(0) << qint64(0);
        QTest::newRow("2048 KiB") << qint64(2097152) << qint64(2048) << qint64(2097152);
    }
    void savedSetting()
    {
        QFETCH(qint64, setTo);
        // The temporary limiter is gone at the end of the statement, before the settings are read
        // back.
        BandwidthLimiter(BandwidthLimiter::Clock(), settingsFile()).setLimit(setTo);
        QTEST(QSettings(settingsFile(), QSettings::IniFormat).value("transferSpeedLimitKB").toLongLong(), "stored");
        QTEST(BandwidthLimiter(BandwidthLimiter::Clock(), settingsFile()).limit(), "limitAfterRestart");
    }

    void negativeSettingIsUnlimited()
    {
        QSettings(settingsFile(), QSettings::IniFormat).setValue("transferSpeedLimitKB", -3);
        BandwidthLimiter limiter(BandwidthLimiter::Clock(), settingsFile());
        QCOMPARE(limiter.limit(), qint64(0));
        int waitMs = -1;
        QCOMPARE(limiter.acquire(1 << 30, &waitMs), qint64(1 << 30));
        QCOMPARE(waitMs, 0);
    }

    void instanceUsesTheUserSettings()
    {
        // Has to be saved before the first call of instance() in this process, which is the one
        // below: no other test here calls it.
        QSettings("HalcyonbridgeApp", "Settings").setValue("transferSpeedLimitKB", 7);
        QCOMPARE(BandwidthLimiter::instance()->limit(), qint64(7 * 1024));
        QCOMPARE(BandwidthLimiter::instance(), BandwidthLimiter::instance());
    }

    void concurrentCallersShareOneBudget()
    {
        qint64 now = 0;
        BandwidthLimiter limiter([&now] { return now; }, settingsFile());
        limiter.setLimit(4 << 20); // 512 KiB in the bucket, no refill: the clock stands still
        std::atomic<qint64> total{0};
        QList<QThread *> threads;
        for (int t = 0; t < 4; ++t) {
            // Together the threads ask for 4 x 1000 x 4096 = 16384000 bytes, far more than the
            // bucket holds. 524288 is 128 grants of 4096; a larger total would mean that tokens
            // were given out twice.
            threads.append(QThread::create([&] {
                for (int i = 0; i < 1000; ++i)
                    total += limiter.acquire(4096);
            }));
            threads.last()->start();
        }
        // The threads use locals of this function by reference, so they have to end before it
        // returns.
        for (QThread *t : threads) {
            t->wait();
            delete t;
        }
        QCOMPARE(total.load(), qint64(524288));
    }
};

QTEST_GUILESS_MAIN(TestBandwidthLimiter)
#include "tst_bandwidthlimiter.moc"
