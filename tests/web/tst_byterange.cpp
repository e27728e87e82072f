/*
 * Checks how ByteRange::parse() turns a Range header value and a file size into a status code, a
 * first and last byte and a length. choosesRange_data() holds the cases, and Qt Test runs
 * choosesRange() once for each row. A usable range gives 206; an unusable one falls back to 200
 * with the whole file, and no row expects an error status.
 */
#include <QtTest>

#include "web/byterange.h"

class TestByteRange : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // start and end are both inclusive, so length is end - start + 1 in every row: "bytes=100-199"
    // gives 199 - 100 + 1 = 100.
    void choosesRange_data()
    {
        QTest::addColumn<QString>("header");
        QTest::addColumn<qint64>("size");
        QTest::addColumn<int>("status");
        QTest::addColumn<qint64>("start");
        QTest::addColumn<qint64>("end");
        QTest::addColumn<qint64>("length");
        // With 1000 bytes the last valid position is 999.
        const qint64 k = 1000;
        QTest::newRow("none") << "" << k << 200 << qint64(0) << qint64(999) << qint64(1000);
        QTest::newRow("0-") << "bytes=0-" << k << 206 << qint64(0) << qint64(999) << qint64(1000);
        QTest::newRow("100-199") << "bytes=100-199" << k << 206 << qint64(100) << qint64(199) << qint64(100);
        // A suffix counts back from the end: 1000 - 100 = 900. One longer than the file, as in the
        // next row, starts at 0 instead of a negative position.
        QTest::newRow("-100") << "bytes=-100" << k << 206 << qint64(900) << qint64(999) << qint64(100);
        QTest::newRow("suffix longer than the file") << "bytes=-2000" << k << 206 << qint64(0) << qint64(999)
                                                     << qint64(1000);
        QTest::newRow("end past the file is cut") << "bytes=500-5000" << k << 206 << qint64(500) << qint64(999)
                                                  << qint64(500);
        QTest::newRow("start at the end: whole file") << "bytes=1000-" << k << 200 << qint64(0) << qint64(999)
                                                      << qint64(1000);
        QTest::newRow("start at the end with an end: whole file") << "bytes=1000-1005" << k << 200 << qint64(0)
                                                                  << qint64(999) << qint64(1000);
        QTest::newRow("end before start: whole file") << "bytes=5-1" << k << 200 << qint64(0) << qint64(999)
                                                      << qint64(1000);
        QTest::newRow("empty suffix: whole file") << "bytes=-0" << k << 200 << qint64(0) << qint64(999)
                                                  << qint64(1000);
        // Differs from "-0" above: with no digits at all the result is still partial (206),
        // although it covers the whole file.
        QTest::newRow("no numbers: bytes 0 to the end") << "bytes=-" << k << 206 << qint64(0) << qint64(999)
                                                        << qint64(1000);
        QTest::newRow("unit in capitals") << "BYTES=0-9" << k << 206 << qint64(0) << qint64(9) << qint64(10);
        // Only one range is ever served. Start 0 and end 0 leave 0 - 0 + 1 = 1 byte.
        QTest::newRow("list: first range, its end read as 0") << "bytes=0-10,20-30" << k << 206 << qint64(0)
                                                              << qint64(0) << qint64(1);
        QTest::newRow("last byte") << "bytes=999-999" << k << 206 << qint64(999) << qint64(999) << qint64(1);
        QTest::newRow("blanks around the parts") << "  bytes= 5 - 9 " << k << 206 << qint64(5) << qint64(9)
                                                 << qint64(5);
        QTest::newRow("start not a number reads as 0") << "bytes=x-9" << k << 206 << qint64(0) << qint64(9)
                                                       << qint64(10);
        QTest::newRow("other unit") << "items=0-9" << k << 200 << qint64(0) << qint64(999) << qint64(1000);
        QTest::newRow("no dash") << "bytes=5" << k << 200 << qint64(0) << qint64(999) << qint64(1000);
        QTest::newRow("blank before =") << "bytes =0-9" << k << 200 << qint64(0) << qint64(999) << qint64(1000);
        // The end reads as -5, which lies before the start, so the whole file is sent.
        QTest::newRow("negative end") << "bytes=1--5" << k << 200 << qint64(0) << qint64(999) << qint64(1000);
        // The largest qint64. The end has to be cut to 999 before 1 is added for the length, or
        // the sum would overflow; 999 - 10 + 1 = 990.
        QTest::newRow("huge end") << "bytes=10-9223372036854775807" << k << 206 << qint64(10) << qint64(999)
                                  << qint64(990);
        QTest::newRow("huge suffix") << "bytes=-9223372036854775807" << k << 206 << qint64(0) << qint64(999)
                                     << qint64(1000);
        // An empty file has no last byte, so end is -1 and the length formula still gives 0. Every
        // range on it falls back to 200.
        QTest::newRow("empty file, no range") << "" << qint64(0) << 200 << qint64(0) << qint64(-1) << qint64(0);
        QTest::newRow("empty file, 0-") << "bytes=0-" << qint64(0) << 200 << qint64(0) << qint64(-1) << qint64(0);
        QTest::newRow("empty file, 0-0") << "bytes=0-0" << qint64(0) << 200 << qint64(0) << qint64(-1) << qint64(0);
        QTest::newRow("empty file, suffix") << "bytes=-5" << qint64(0) << 200 << qint64(0) << qint64(-1)
                                            << qint64(0);
    }
    void choosesRange()
    {
        QFETCH(QString, header);
        QFETCH(qint64, size);
        const ByteRange range = ByteRange::parse(header, size);
        QTEST(range.statusCode(), "status");
        QTEST(range.start, "start");
        QTEST(range.end, "end");
        QTEST(range.length, "length");
        // partial must agree with the status code, so callers may test either one.
        QCOMPARE(range.partial, range.statusCode() == 206);
    }
};

// Parsing needs no windows, so the test runs without a display.
QTEST_GUILESS_MAIN(TestByteRange)
#include "tst_byterange.moc"
