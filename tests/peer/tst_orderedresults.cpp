#include <QtTest>

#include <atomic>
#include <future>

#include "peer/frameworkers.h"
#include "peer/orderedresults.h"

class TestOrderedResults : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // The first job finishes last: results still come out in the order given, the
    // ones that needed no work in their places, and none before its turn.
    void resultsKeepTheirOrder()
    {
        QVERIFY(FrameWorkers::count() >= 2);
        std::promise<void> lastDone;
        std::shared_future<void> lastDoneSeen = lastDone.get_future().share();
        std::atomic<int> wakes{0};
        OrderedResults<int> results([&wakes] { ++wakes; });
        results.run([lastDoneSeen] {
            lastDoneSeen.wait();
            return 0;
        });
        results.put(1);
        results.run([] { return 2; });
        results.run([&lastDone] {
            lastDone.set_value();
            return 3;
        });
        int value = -1;
        QDeadlineTimer deadline(5000);
        QList<int> taken;
        while (taken.size() < 4 && !deadline.hasExpired()) {
            if (results.take(&value))
                taken.append(value);
            else
                QThread::msleep(1);
        }
        QCOMPARE(taken, (QList<int>{0, 1, 2, 3}));
        QVERIFY(results.isEmpty());
        QVERIFY(!results.take(&value));
        QVERIFY(wakes.load() >= 1);
    }

    // wake() comes once the result next in order is ready after take() found none,
    // and not for results nobody waited for.
    void wakeWhenTheNextOneIsReady()
    {
        std::atomic<int> wakes{0};
        OrderedResults<int> results([&wakes] { ++wakes; });
        results.put(7);
        QCOMPARE(wakes.load(), 0);
        int value = 0;
        QVERIFY(results.take(&value));
        QCOMPARE(value, 7);
        QVERIFY(!results.take(&value)); // asks to be woken
        std::promise<void> go;
        std::shared_future<void> started = go.get_future().share();
        results.run([started] {
            started.wait();
            return 8;
        });
        QCOMPARE(results.size(), qsizetype(1));
        go.set_value();
        results.waitForJobs();
        QTRY_COMPARE(wakes.load(), 1);
        QVERIFY(results.take(&value));
        QCOMPARE(value, 8);
    }

    // Cleared, a running job's result is dropped; later ones take the first place.
    void clearDropsRunningResults()
    {
        OrderedResults<int> results;
        std::promise<void> go;
        std::shared_future<void> released = go.get_future().share();
        results.run([released] {
            released.wait();
            return 1;
        });
        results.clear();
        QVERIFY(results.isEmpty());
        go.set_value();
        results.waitForJobs();
        int value = 0;
        QVERIFY(!results.take(&value));
        results.put(2);
        QVERIFY(results.take(&value));
        QCOMPARE(value, 2);
    }

    // Destroyed while a job runs: it waits for the job, and no wake-up follows.
    void destructionWaitsForJobs()
    {
        std::atomic<bool> finished{false};
        std::atomic<int> wakes{0};
        {
            OrderedResults<int> results([&wakes] { ++wakes; });
            int value = 0;
            QVERIFY(!results.take(&value));
            results.run([&finished] {
                QThread::msleep(50);
                finished = true;
                return 1;
            });
        }
        QVERIFY(finished.load());
        QCOMPARE(wakes.load(), 0);
    }
};

QTEST_GUILESS_MAIN(TestOrderedResults)
#include "tst_orderedresults.moc"
