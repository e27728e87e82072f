/*
 * Checks that ReplayWindow admits a nonce once per key for as long as it remembers it, first step
 * by step from tables, then with eight threads competing for one window. The helpers turn small
 * numbers and letters into nonces and 32-byte keys, so a row reads as a sequence of key and nonce
 * pairs.
 */
#include <QtTest>

#include <atomic>
#include <thread>
#include <vector>

#include "security/replaywindow.h"

namespace {

QByteArray nonce(quint32 n)
{
    QByteArray bytes(ReplayWindow::NonceSize, '\0');
    // The number fills bytes 12 to 15, big-endian, and the rest stays zero: 258 ends in 00 00 01
    // 02.
    qToBigEndian(n, bytes.data() + 12);
    return bytes;
}

QByteArray key(char c)
{
    return QByteArray(32, c);
}

} // namespace

class TestReplayWindow : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // Each step: key, nonce, whether it is admitted.
    void admissions_data()
    {
        QTest::addColumn<QByteArray>("keys");
        QTest::addColumn<QList<int>>("nonces");
        QTest::addColumn<QList<bool>>("admitted");
        QTest::newRow("new nonces") << QByteArray("aaa") << QList<int>{1, 2, 3} << QList<bool>{true, true, true};
        QTest::newRow("a nonce seen again") << QByteArray("aaa") << QList<int>{1, 2, 1} << QList<bool>{true, true, false};
        QTest::newRow("each key its own") << QByteArray("aba") << QList<int>{1, 1, 1} << QList<bool>{true, true, false};
        // Capacity 4: the oldest is forgotten first.
        QTest::newRow("forgotten past the capacity")
            << QByteArray("aaaaaaa") << QList<int>{1, 2, 3, 4, 5, 2, 1}
            << QList<bool>{true, true, true, true, true, false, true};
        // Four keys are kept: a fifth one pushes out the least recently used.
        QTest::newRow("the windows of four keys")
            << QByteArray("abcdeaed") << QList<int>{1, 1, 1, 1, 1, 1, 1, 1}
            << QList<bool>{true, true, true, true, true, true, false, false};
    }

    void admissions()
    {
        QFETCH(QByteArray, keys);
        QFETCH(QList<int>, nonces);
        QFETCH(QList<bool>, admitted);
        ReplayWindow window(4);
        for (int i = 0; i < keys.size(); ++i)
            QVERIFY2(window.admit(key(keys[i]), nonce(quint32(nonces[i]))) == admitted[i],
                     qPrintable(QString("step %1").arg(i)));
    }

    // Threads opening the same frames at once: each nonce is taken exactly once.
    void oneAdmissionPerNonceAcrossThreads()
    {
        // The exact count below also depends on the default capacity: a thread lagging further
        // behind than that would get forgotten nonces admitted again.
        ReplayWindow window;
        std::atomic<int> taken{0};
        std::vector<std::thread> workers;
        for (int t = 0; t < 8; ++t) {
            workers.emplace_back([&] {
                for (quint32 n = 0; n < 5000; ++n)
                    taken += window.admit(key('k'), nonce(n)) ? 1 : 0;
            });
        }
        // The threads use window and taken by reference, so they must end before the count is read
        // and before either goes out of scope.
        for (std::thread &w : workers)
            w.join();
        // Of 40000 attempts 5000 may succeed; more would mean that two threads got the same nonce.
        QCOMPARE(taken.load(), 5000);
    }
};

QTEST_GUILESS_MAIN(TestReplayWindow)
#include "tst_replaywindow.moc"
