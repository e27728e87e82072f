// A real ZIP64 archive: a sparse file past 4 GiB streamed over loopback and read
// back by Python's zipfile and unzip. Slow (4 GiB through a socket and two CRCs).
#include <QtTest>

#include <QJsonArray>
#include <QTemporaryDir>

#include "web/zipentrycollector.h"
#include "web/zipstreamsession.h"

#include "zipstreamharness.h"

using namespace ZipHarness;

// Streams a ZIP of two real files through a socket pair into an archive on disk, then checks it
// with two independent readers. The entry list drives both the session and the expected size, so
// the promised length, the bytes received and the computed size must agree. Every later check
// reads the stored archive, so it can only start once the sink has seen the disconnect.
class TestZipStreamZip64 : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // big.bin (4100 MiB, sparse, marked at both ends) needs ZIP64 sizes; small.txt
    // after it has its local header past 4 GiB and needs a ZIP64 offset.
    void sparseFilePast4GiB()
    {
        // Needs a filesystem that takes files over 4 GiB, with HB_TEST_TMP to choose one. Declared
        // first so it is destroyed last, after the sink has let go of the archive inside it.
        QTemporaryDir dir(QDir(qEnvironmentVariable("HB_TEST_TMP", QDir::tempPath())).filePath("zip64-XXXXXX"));
        QVERIFY(dir.isValid());
        // 4100 MiB is 4299161600 bytes, 4 MiB more than 2^32, so the size cannot fit a 32-bit
        // field.
        const qint64 bigSize = 4100LL << 20;
        const QString big = dir.filePath(QStringLiteral("big.bin"));
        {
            // The scope closes the file, flushing buffered writes before its QFileInfo is taken.
            QFile f(big);
            QVERIFY(f.open(QIODevice::WriteOnly));
            QVERIFY(f.resize(bigSize)); // a hole: no disk used
            QVERIFY(f.write("HEAD") == 4);
            // Starting 4 bytes before the end keeps the size at exactly bigSize.
            QVERIFY(f.seek(bigSize - 4) && f.write("TAIL") == 4);
        }
        const QString small = dir.filePath(QStringLiteral("small.txt"));
        {
            QFile f(small);
            QVERIFY(f.open(QIODevice::WriteOnly) && f.write("after the big one\n") == 18);
        }
        QList<ZipEntry> entries;
        QVERIFY(ZipEntryCollector::appendZipEntry(entries, QFileInfo(big), QStringLiteral("大/big.bin")));
        QVERIFY(ZipEntryCollector::appendZipEntry(entries, QFileInfo(small), QStringLiteral("small.txt")));

        LoopbackPair pair;
        QVERIFY(pair.open());
        const QString out = dir.filePath(QStringLiteral("big.zip"));
        ArchiveSink sink(&pair.client, out);
        bool finished = false;
        auto *session = new ZipStreamSession(pair.serverSide, QStringLiteral("big.zip"), entries);
        connect(session, &ZipStreamSession::finished, this, [&] { finished = true; });
        session->start();
        // Waits for the disconnect rather than finished, because the sink drains its last bytes
        // and sets the file length there.
        QVERIFY(waitUntil([&] { return sink.closed; }, 900000));
        QVERIFY(sink.ok());
        QVERIFY(finished);
        const quint64 size = ZipStreamSession::archiveSize(entries);
        QCOMPARE(sink.contentLength(), qint64(size));
        // bodyBytes also counts the zero blocks that the sink seeks over.
        QCOMPARE(sink.bodyBytes, qint64(size));

        const QJsonObject report = inspectWithPython(out);
        QVERIFY2(!report.contains("error"), qPrintable(report.value("error").toString()));
        // A missing key gives Undefined, not null, so empty or unparsable output fails here too.
        QVERIFY2(report.value("testzip").isNull(), qPrintable(report.value("testzip").toString()));
        const QJsonArray list = report.value("entries").toArray();
        QCOMPARE(list.size(), 2);
        const QJsonObject first = list.at(0).toObject();
        const QJsonObject second = list.at(1).toObject();
        QCOMPARE(first.value("name").toString(), QStringLiteral("大/big.bin"));
        QCOMPARE(first.value("size").toInteger(), bigSize);
        QCOMPARE(first.value("extractVersion").toInt(), 45);
        // The 16-byte head is the 4 marker bytes plus 12 from the hole.
        QCOMPARE(QByteArray::fromBase64(first.value("head").toString().toLatin1()),
                 QByteArray("HEAD") + QByteArray(12, '\0'));
        QCOMPARE(second.value("name").toString(), QStringLiteral("small.txt"));
        QVERIFY(second.value("headerOffset").toInteger() > 0xFFFFFFFFLL);
        QCOMPARE(second.value("extractVersion").toInt(), 45); // for the offset in its extra field
        QCOMPARE(QByteArray::fromBase64(second.value("data").toString().toLatin1()), QByteArray("after the big one\n"));

        QString unzipOutput;
        QVERIFY2(unzipTests(out, &unzipOutput), qPrintable(unzipOutput));
        QCOMPARE(unzipNames(out), (QStringList{QStringLiteral("大/big.bin"), QStringLiteral("small.txt")}));
    }
};

QTEST_GUILESS_MAIN(TestZipStreamZip64)
#include "tst_zipstreamzip64.moc"
