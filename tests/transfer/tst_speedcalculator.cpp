/*
 * Drives SpeedCalculator with a clock that the tests move by hand, so rates come out exact and
 * nothing has to wait. A table of byte reports is replayed into a new calculator for each row, and
 * speed, estimate and both texts are compared at the end. Further tests cover the reset, the
 * window of samples and the static text functions.
 */
#include <QtTest>

#include "transfer/speedcalculator.h"

using Report = QPair<qint64, qint64>; // ms after the reset, bytes done
using Reports = QList<Report>;

class TestSpeedCalculator : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void rateAndEstimate_data()
    {
        // Values must have the exact type of their column, which QtTest checks at run time; hence
        // qint64(-1) and the LL suffixes.
        QTest::addColumn<Reports>("reports");
        QTest::addColumn<qint64>("total");
        QTest::addColumn<double>("speed");
        QTest::addColumn<qint64>("eta");
        QTest::addColumn<QString>("speedText");
        QTest::addColumn<QString>("etaText");

        const qint64 MiB = 1048576;
        QTest::newRow("no report") << Reports{} << 10 * MiB << 0.0 << qint64(-1) << "0 B/s" << "--:--";
        QTest::newRow("100 ms is too short a span")
            << Reports{{100, MiB}} << 10 * MiB << 0.0 << qint64(-1) << "0 B/s" << "--:--";
        // 101000 bytes in 0.101 s are 1e6 B/s; the 10384760 bytes left take 10.38 s, cut to 10.
        QTest::newRow("101 ms gives a rate")
            << Reports{{101, 101000}} << 10 * MiB << 1e6 << qint64(10) << "976.6 KB/s" << "00:10";
        QTest::newRow("first rate is taken as it is")
            << Reports{{1000, MiB}} << 10 * MiB << double(MiB) << qint64(9) << "1.00 MB/s" << "00:09";
        // The 0 ms sample is more than 1500 ms old at 2000 ms and is dropped, so the
        // second rate is measured from 1000 ms: 2 MiB/s, smoothed 0.65/0.35.
        QTest::newRow("later rates are smoothed")
            << Reports{{1000, MiB}, {2000, 3 * MiB}} << 10 * MiB << 0.65 * MiB + 0.35 * 2 * MiB
            << qint64(7 * MiB / (0.65 * MiB + 0.35 * 2 * MiB)) << "1.35 MB/s" << "00:05";
        // At 1650 ms the reset sample is dropped and the oldest kept one is 50 ms old.
        QTest::newRow("short span keeps the speed, eta follows the bytes")
            << Reports{{1600, 1600000}, {1650, 2000000}} << 10000000LL << 1e6 << qint64(8) << "976.6 KB/s"
            << "00:08";
        // The reset sample is dropped at 1800 ms, leaving a change of -3000000 bytes since 1600
        // ms. The speed stays at 4000000 / 1.6 s = 2.5e6, and the 9000000 bytes left give 3.6 s,
        // cut to 3.
        QTest::newRow("count that went back keeps the speed")
            << Reports{{1600, 4000000}, {1800, 1000000}} << 10000000LL << 2.5e6 << qint64(3) << "2.38 MB/s"
            << "00:03";
        // The rate has to be above 1024 B/s before an estimate is given.
        QTest::newRow("exactly 1024 B/s has no estimate")
            << Reports{{1000, 1024}} << 10 * MiB << 1024.0 << qint64(-1) << "1.0 KB/s" << "--:--";
        // The remainder is negative here; the estimate stops at 0, since -1 would mean unknown.
        QTest::newRow("more done than the total")
            << Reports{{1000, 2 * MiB}} << MiB << double(2 * MiB) << qint64(0) << "2.00 MB/s" << "00:00";
        QTest::newRow("text truncates the rate to whole bytes")
            << Reports{{1500, 1000}} << 2000LL << 1000.0 * 1000 / 1500 << qint64(-1) << "666 B/s" << "--:--";
    }
    void rateAndEstimate()
    {
        QFETCH(Reports, reports);
        QFETCH(qint64, total);
        qint64 now = 5000; // the clock's zero is not the reset's
        // The lambda holds a reference, so setting now moves the calculator's time; now has to
        // outlive calc.
        SpeedCalculator calc([&now] { return now; });
        const qint64 start = now;
        for (const Report &r : reports) {
            now = start + r.first;
            calc.update(r.second, total);
        }
        QTEST(calc.speed(), "speed");
        QTEST(calc.eta(), "eta");
        QTEST(calc.speedString(), "speedText");
        QTEST(calc.etaString(), "etaText");
    }

    void resetForgetsEverything()
    {
        qint64 now = 0;
        SpeedCalculator calc([&now] { return now; });
        now = 1000;
        calc.update(1 << 20, 10 << 20);
        QVERIFY(calc.speed() > 0);
        calc.reset();
        QCOMPARE(calc.speedString(), QStringLiteral("0 B/s"));
        QCOMPARE(calc.etaString(), QStringLiteral("--:--"));
        // Measured from the reset, not from the old window.
        now = 1500;
        // 512 KiB in 500 ms are 1 MiB/s; counted from 0 ms it would be a third of that.
        calc.update(512 * 1024, 10 << 20);
        QCOMPARE(calc.speed(), 1024.0 * 1024);
    }

    // Samples older than 1500 ms are kept while dropping them would leave fewer than two, so
    // reports far apart still give a rate.
    void windowNeverDropsBelowTwoSamples()
    {
        qint64 now = 0;
        SpeedCalculator calc([&now] { return now; });
        now = 10000;
        calc.update(10000, 100000); // 1000 B/s measured over 10 s
        now = 20000;
        calc.update(30000, 100000); // oldest (0 ms) dropped, rate over 10 s from 10000 ms
        QCOMPARE(calc.speed(), 0.65 * 1000 + 0.35 * 2000);
    }

    void formatSize_data()
    {
        QTest::addColumn<qint64>("bytes");
        QTest::addColumn<QString>("text");
        QTest::newRow("0") << qint64(0) << "0 B";
        QTest::newRow("1023") << qint64(1023) << "1023 B";
        QTest::newRow("1024") << qint64(1024) << "1.0 KB";
        QTest::newRow("1536") << qint64(1536) << "1.5 KB";
        // The unit is chosen before rounding: 1048575 is below 1 MiB, so it stays in KB.
        QTest::newRow("1048575 rounds up to 1024.0 KB") << qint64(1048575) << "1024.0 KB";
        QTest::newRow("1048576") << qint64(1048576) << "1.00 MB";
        QTest::newRow("1073741824") << qint64(1073741824) << "1.00 GB";
        QTest::newRow("5 TiB stays in GB") << qint64(5) * 1024 * 1024 * 1024 * 1024 << "5120.00 GB";
        QTest::newRow("-5") << qint64(-5) << "-5 B";
    }
    void formatSize()
    {
        QFETCH(qint64, bytes);
        QTEST(SpeedCalculator::formatSize(bytes), "text");
    }

    void formatTime_data()
    {
        QTest::addColumn<qint64>("seconds");
        QTest::addColumn<QString>("text");
        QTest::newRow("0") << qint64(0) << "00:00";
        QTest::newRow("59") << qint64(59) << "00:59";
        QTest::newRow("3599") << qint64(3599) << "59:59";
        QTest::newRow("3600") << qint64(3600) << "01:00:00";
        QTest::newRow("3661") << qint64(3661) << "01:01:01";
        // Hours are not split into days, and their field grows past two digits.
        QTest::newRow("360000") << qint64(360000) << "100:00:00";
        // -1 is what eta() returns when there is no estimate.
        QTest::newRow("-1") << qint64(-1) << "--:--";
    }
    void formatTime()
    {
        QFETCH(qint64, seconds);
        QTEST(SpeedCalculator::formatTime(seconds), "text");
    }

    void formatsIgnoreTheLocale()
    {
        // German writes a decimal comma, which would show up as 1,5 KB. The default locale holds
        // for the whole process, so it is put back below.
        QLocale::setDefault(QLocale(QLocale::German));
        QCOMPARE(SpeedCalculator::formatSize(1536), QStringLiteral("1.5 KB"));
        QCOMPARE(SpeedCalculator::formatSize(123456789), QStringLiteral("117.74 MB"));
        QLocale::setDefault(QLocale::c());
    }
};

QTEST_GUILESS_MAIN(TestSpeedCalculator)
#include "tst_speedcalculator.moc"
