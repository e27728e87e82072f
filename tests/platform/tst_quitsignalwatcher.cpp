/*
 * Raises a termination signal in this very process and checks that it arrives as one quitRequested
 * emission carrying the signal number. The process-wide handlers are followed through their
 * stages: default action after the first signal, the earlier handler again once the watcher is
 * destroyed. A second watcher stays inactive while the first one lives.
 */
#include <QtTest>

#include "platform/quitsignalwatcher.h"

#include <csignal>

class TestQuitSignalWatcher : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void signalBecomesQuitRequest_data()
    {
        QTest::addColumn<int>("signal");
        QTest::newRow("SIGTERM") << SIGTERM;
        QTest::newRow("SIGINT") << SIGINT;
    }
    void signalBecomesQuitRequest()
    {
        QFETCH(int, signal);
        struct sigaction before{};
        // A null new action makes sigaction only report the current one. The inner scope destroys
        // the watcher before the last comparison, which depends on that.
        sigaction(signal, nullptr, &before);
        {
            QuitSignalWatcher watcher;
            QVERIFY(watcher.isActive());
            QSignalSpy spy(&watcher, &QuitSignalWatcher::quitRequested);
            raise(signal); // the process survives: only a byte goes into the pipe
            QTRY_COMPARE(spy.count(), 1);
            QCOMPARE(spy.at(0).at(0).toInt(), signal);

            // After the first one the default action is back, so a hung shutdown can be ended.
            struct sigaction now{};
            sigaction(signal, nullptr, &now);
            QVERIFY(now.sa_handler == SIG_DFL);
        }
        struct sigaction after{};
        sigaction(signal, nullptr, &after);
        QCOMPARE(reinterpret_cast<void *>(after.sa_handler), reinterpret_cast<void *>(before.sa_handler));
    }

    void oneWatcherAtATime()
    {
        QuitSignalWatcher first;
        QTest::ignoreMessage(QtWarningMsg, "[QuitSignalWatcher] Cannot watch SIGTERM/SIGINT");
        QuitSignalWatcher second;
        QVERIFY(first.isActive());
        QVERIFY(!second.isActive());
    }
};

QTEST_GUILESS_MAIN(TestQuitSignalWatcher)
#include "tst_quitsignalwatcher.moc"
