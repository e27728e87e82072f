#include <QtTest>

#include <memory>

#include "platform/sha256.h"
#include "security/asyncsha256.h"
#include "testfiles.h"

using Sizes = QList<qsizetype>;

class TestAsyncSha256 : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Each row: chunk sizes of one digest, then of the next one through the same
    // object; -1 ends a digest.
    void digestsInOrder_data()
    {
        QTest::addColumn<Sizes>("sizes");
        QTest::newRow("nothing") << Sizes{-1};
        QTest::newRow("one byte") << Sizes{1, -1};
        QTest::newRow("chunks of a file") << Sizes{262144, 262144, 37856, -1};
        QTest::newRow("two files in a row") << Sizes{100000, 5, -1, 262144, -1};
        QTest::newRow("an empty file between two") << Sizes{3, -1, -1, 7, -1};
    }
    void digestsInOrder()
    {
        QFETCH(Sizes, sizes);
        AsyncSha256 hasher;
        QObject context;
        QStringList expected, got;
        QByteArray current;
        int seed = 0;
        for (const qsizetype size : sizes) {
            if (size < 0) {
                expected << Sha256::hexHash(current);
                current.clear();
                hasher.finish(&context, [&got](const QString &d) { got << d; });
                continue;
            }
            // a slice of a bigger buffer, as the sender passes its frames
            const QByteArray buffer = "head" + TestFiles::patterned(size, ++seed) + "tail";
            hasher.addData(buffer, 4, size);
            current += buffer.mid(4, size);
        }
        QTRY_COMPARE(got.size(), expected.size());
        QCOMPARE(got, expected);
    }

    // reset() forgets queued data and digests not yet delivered; the next digest
    // covers only what came after it.
    void resetDropsWhatWasPending()
    {
        AsyncSha256 hasher;
        QObject context;
        QStringList got;
        for (int i = 0; i < 16; ++i)
            hasher.addData(TestFiles::patterned(1 << 20, i));
        hasher.finish(&context, [&got](const QString &d) { got << "first " + d; });
        hasher.reset();
        hasher.addData(QByteArray("after"));
        hasher.finish(&context, [&got](const QString &d) { got << "second " + d; });
        // Results are posted in order: once the second is here, the first can no longer come.
        QTRY_COMPARE(got.size(), 1);
        QCOMPARE(got.first(), "second " + Sha256::hexHash("after"));
    }

    void noCallbackWithoutItsContextOrHasher()
    {
        bool called = false;
        {
            AsyncSha256 hasher;
            auto context = std::make_unique<QObject>();
            hasher.addData(TestFiles::patterned(4 << 20));
            hasher.finish(context.get(), [&called](const QString &) { called = true; });
            context.reset();
            // A later digest through the same worker: once it is here, the first one's
            // result has been delivered (and dropped) before it.
            QObject marker;
            bool later = false;
            hasher.finish(&marker, [&later](const QString &) { later = true; });
            QTRY_VERIFY(later);
        }
        {
            QObject context;
            auto hasher = std::make_unique<AsyncSha256>();
            hasher->addData(TestFiles::patterned(4 << 20));
            hasher->finish(&context, [&called](const QString &) { called = true; });
            hasher.reset(); // with the digest possibly posted already
            QCoreApplication::sendPostedEvents(); // whatever was posted runs now, or never
        }
        QVERIFY(!called);
    }

    // A feeder faster than the worker waits instead of queueing without bound.
    void queueIsBounded()
    {
        AsyncSha256 hasher;
        const QByteArray chunk = TestFiles::patterned(1 << 20);
        qint64 most = 0;
        for (int i = 0; i < 64; ++i) {
            hasher.addData(chunk);
            most = qMax(most, hasher.pendingBytes());
        }
        QVERIFY2(most <= AsyncSha256::MaxPendingBytes + chunk.size(), qPrintable(QString::number(most)));
        QObject context;
        QString digest;
        hasher.finish(&context, [&digest](const QString &d) { digest = d; });
        Sha256 reference;
        for (int i = 0; i < 64; ++i)
            reference.addData(chunk);
        const QString expected = reference.hexResult();
        QTRY_COMPARE(digest, expected);
        QCOMPARE(hasher.pendingBytes(), 0);
    }
};

QTEST_GUILESS_MAIN(TestAsyncSha256)
#include "tst_asyncsha256.moc"
