/*
 * Builds small trees of real files in a temporary folder and checks the list of entries that
 * SendEntries makes from paths into them. The first test passes that list on to the manifest and
 * checks its totals; the second runs the same walk twice, with a cancel flag that is first clear
 * and then set.
 */
#include <QtTest>

#include <QTemporaryDir>

#include "testfiles.h"
#include "transfer/sendentries.h"

using TransferProtocol::TransferFileEntry;

class TestSendEntries : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Folders give "<folder>/<below>" for every file at any depth; hidden files,
    // empty folders, missing paths and links leaving the folder give nothing.
    void entriesOfFilesAndFolders()
    {
        QTemporaryDir tmp(QDir(qEnvironmentVariable("HB_TEST_TMP", QDir::tempPath())).filePath("entries-XXXXXX"));
        const QDir root(tmp.path());
        QVERIFY(root.mkpath(QString::fromUtf8("相册/2024")));
        QVERIFY(root.mkpath(QString::fromUtf8("相册/empty")));
        QVERIFY(TestFiles::write(root.filePath(QString::fromUtf8("相册/2024/a b.jpg")), "12345"));
        QVERIFY(TestFiles::write(root.filePath(QString::fromUtf8("相册/c.txt")), "c"));
        QVERIFY(TestFiles::write(root.filePath(QString::fromUtf8("相册/.hidden")), "h"));
        QVERIFY(TestFiles::write(root.filePath("outside.txt"), "outside"));
        QVERIFY(TestFiles::write(root.filePath("loose.txt"), "loose"));
        QVERIFY(QFile::link(root.filePath(QString::fromUtf8("相册/c.txt")), root.filePath(QString::fromUtf8("相册/inside-link"))));
        QVERIFY(QFile::link(root.filePath("outside.txt"), root.filePath(QString::fromUtf8("相册/outside-link"))));

        // The slash at the end of the folder path must not cost the entries their 相册 prefix, and
        // the missing path in the middle must not stop the walk before loose.txt.
        const QList<TransferFileEntry> entries = SendEntries::fromPaths(
            {root.filePath(QString::fromUtf8("相册")) + "/", root.filePath("missing"), root.filePath("loose.txt")});
        QStringList folderPaths;
        // The file passed last is expected last; the order within the folder is left open, hence
        // the sort below.
        for (const TransferFileEntry &e : entries.mid(0, entries.size() - 1))
            folderPaths << e.path;
        folderPaths.sort();
        QCOMPARE(folderPaths, QStringList({QString::fromUtf8("相册/2024/a b.jpg"), QString::fromUtf8("相册/c.txt"),
                                           QString::fromUtf8("相册/inside-link")}));
        const TransferFileEntry loose = entries.last();
        QCOMPARE(loose.path, QString("loose.txt"));
        QCOMPARE(loose.size, 5);
        QCOMPARE(loose.localPath, root.filePath("loose.txt"));
        for (const TransferFileEntry &e : entries) {
            QVERIFY(QFileInfo(e.localPath).isAbsolute());
            // QFileInfo follows links, so inside-link has the 1 byte of c.txt as its size.
            QCOMPARE(e.size, QFileInfo(e.localPath).size());
        }

        const TransferProtocol::TransferManifest m = SendEntries::manifest("id-1", "PC", entries);
        QCOMPARE(m.senderId, QString("id-1"));
        QCOMPARE(m.senderName, QString("PC"));
        QCOMPARE(m.totalFiles, 4);
        // a b.jpg, c.txt, inside-link and loose.txt: the link counts as a file of its own, so the
        // byte of c.txt goes in twice.
        QCOMPARE(m.totalBytes, 5 + 1 + 1 + 5);
        QVERIFY(m.targetShareId.isEmpty());
    }

    // A walk on a worker ends early once it is told to.
    void cancelledWalkStops()
    {
        QTemporaryDir tmp(QDir(qEnvironmentVariable("HB_TEST_TMP", QDir::tempPath())).filePath("entries-XXXXXX"));
        const QDir root(tmp.path());
        QVERIFY(TestFiles::put(root.filePath("tree/a.txt"), "a"));
        QVERIFY(TestFiles::write(root.filePath("b.txt"), "b"));
        const SecurityUtils::CancelFlag cancel = SecurityUtils::CancelFlag::create(false);
        // A clear flag changes nothing: tree/a.txt and b.txt both come back.
        QCOMPARE(SendEntries::fromPaths({root.filePath("tree"), root.filePath("b.txt")}, cancel).size(), 2);
        cancel->store(true);
        // Even the plain file b.txt is left out once the flag is set.
        QVERIFY(SendEntries::fromPaths({root.filePath("tree"), root.filePath("b.txt")}, cancel).isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestSendEntries)
#include "tst_sendentries.moc"
