/*
 * Checks a loader that turns paths into lists of transfer entries and hands them to callbacks.
 * Both tests walk a folder of 400 small files, long work next to a single file, and turn the event
 * loop until the results are in. The callbacks write to locals by reference, so a test has to wait
 * for them before it returns.
 */
#include "ui/sendentriesloader.h"

#include "testfiles.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

using TransferProtocol::TransferFileEntry;

// The walks behind the list of files to send: off the GUI thread, handed back in the
// order they were asked for, and dropped with the loader.
class TestSendEntriesLoader : public QObject
{
    Q_OBJECT

    QTemporaryDir m_tmp{QDir(qEnvironmentVariable("HB_TEST_TMP", QDir::tempPath())).filePath("loader-XXXXXX")};

    // Spreads the files by i % 20, so d0 to d19 hold 20 each; file 45 is d5/f45.txt.
    QString bigFolder()
    {
        const QString folder = QDir(m_tmp.path()).filePath(QStringLiteral("big"));
        for (int i = 0; i < 400; ++i)
            TestFiles::put(QDir(folder).filePath(QStringLiteral("d%1/f%2.txt").arg(i % 20).arg(i)), "x");
        return folder;
    }

private Q_SLOTS:
    void jobsFinishInTheirOrder()
    {
        const QString folder = bigFolder();
        const QString file = QDir(m_tmp.path()).filePath(QStringLiteral("one.txt"));
        QVERIFY(TestFiles::write(file, "12345"));
        SendEntriesLoader loader;
        QSignalSpy busy(&loader, &SendEntriesLoader::busyChanged);
        QStringList order;
        loader.load({folder}, [&](const QList<TransferFileEntry> &entries) {
            order << QStringLiteral("folder:%1").arg(entries.size());
        });
        // This short job would overtake the folder walk if results came back as they got ready.
        // The path that does not exist must not take the place of the real file as first entry.
        loader.load({file, QDir(m_tmp.path()).filePath(QStringLiteral("missing"))},
                    [&](const QList<TransferFileEntry> &entries) {
                        order << QStringLiteral("file:%1").arg(entries.first().path);
                    });
        QVERIFY(loader.isBusy());
        QTRY_COMPARE(order, (QStringList{QStringLiteral("folder:400"), QStringLiteral("file:one.txt")}));
        QVERIFY(!loader.isBusy());
        // Busy spans the whole queue: true once, false once, and no drop between the two jobs.
        QCOMPARE(busy.size(), 2);
        QCOMPARE(busy.at(0).at(0).toBool(), true);
        QCOMPARE(busy.at(1).at(0).toBool(), false);
    }

    void deletedLoaderHandsNothingBack()
    {
        const QString folder = bigFolder();
        bool called = false;
        auto loader = std::make_unique<SendEntriesLoader>();
        loader->load({folder}, [&](const QList<TransferFileEntry> &) { called = true; });
        loader.reset();
        // A later job of another loader finishing means the first walk had its chance.
        SendEntriesLoader other;
        bool otherDone = false;
        other.load({folder}, [&](const QList<TransferFileEntry> &) { otherDone = true; });
        QTRY_VERIFY(otherDone);
        // Delivers what is still queued, so a late callback would show up here.
        QCoreApplication::processEvents();
        QVERIFY(!called);
    }
};

// The loader needs an event loop but no widgets, so a core application is enough.
QTEST_GUILESS_MAIN(TestSendEntriesLoader)
#include "tst_sendentriesloader.moc"
