/*
 * Table-driven checks of the text helpers behind the remote file list: byte counts, play times,
 * resolution tags, file type names and suffixes. Each slot ending in _data fills a table of inputs
 * and expected texts, and QtTest then runs the slot without that ending once per row. The type
 * streamed into a column must match the declared one exactly, which is why 64-bit values are
 * wrapped in qint64. The UI language is state shared between cases: typeTexts() changes it and
 * cleanup() puts it back.
 */
#include <QtTest>

#include "shareuitestsupport.h"

#include "ui/share/remotelistingtexts.h"

using namespace RemoteListingTexts;

class TestRemoteListingTexts : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // QtTest calls this after each row, so a row that switched to "en" or "ja" can't pass its
    // language on to the next case.
    void cleanup() { ShareUi::useLanguage(QStringLiteral("zh_CN")); }

    void sizes_data()
    {
        QTest::addColumn<qint64>("bytes");
        QTest::addColumn<QString>("text");
        QTest::newRow("nothing") << qint64(0) << "0 B";
        QTest::newRow("bytes stay whole") << qint64(512) << "512 B";
        QTest::newRow("last byte count") << qint64(1023) << "1023 B";
        QTest::newRow("one KB") << qint64(1024) << "1.0 KB";
        QTest::newRow("one and a half KB") << qint64(1536) << "1.5 KB";
        QTest::newRow("one MB") << qint64(1048576) << "1.0 MB";
        // The sum is 6186598 bytes, a hair under 5.9 MB, so the value must be rounded to one
        // decimal; cutting it off would give 5.8.
        QTest::newRow("MB rounds to one decimal") << qint64(5 * 1048576 + 943718) << "5.9 MB";
        QTest::newRow("one GB, two decimals") << qint64(1073741824) << "1.00 GB";
        // 1.5 TB still reads in GB, as there is no step to a larger unit. With the qint64 factor
        // the product, 1649267441664, is computed in 64 bits; it would overflow an int.
        QTest::newRow("large file") << qint64(1073741824) * 1536 << "1536.00 GB";
    }
    void sizes()
    {
        QFETCH(qint64, bytes);
        QFETCH(QString, text);
        QCOMPARE(sizeText(bytes), text);
    }

    void durations_data()
    {
        QTest::addColumn<qint64>("ms");
        QTest::addColumn<QString>("text");
        QTest::newRow("unknown") << qint64(0) << "";
        QTest::newRow("negative") << qint64(-1000) << "";
        // Times go to the nearest second with halves going up: 500 ms is 1 s, and 59500 ms becomes
        // 60 s, which carries into the minutes as 01:00.
        QTest::newRow("half a second rounds up") << qint64(500) << "00:01";
        QTest::newRow("59.5 s") << qint64(59500) << "01:00";
        QTest::newRow("65 s") << qint64(65000) << "01:05";
        // 3599499 ms is 3599.499 s and rounds down to 3599 s. One millisecond more would round to
        // 3600 s, where the hour field starts to appear.
        QTest::newRow("just under an hour") << qint64(3599499) << "59:59";
        QTest::newRow("one hour") << qint64(3600000) << "01:00:00";
        QTest::newRow("long film") << qint64(10 * 3600000 + 61000) << "10:01:01";
    }
    void durations()
    {
        QFETCH(qint64, ms);
        QFETCH(QString, text);
        QCOMPARE(durationText(ms), text);
    }

    void resolutionTags_data()
    {
        QTest::addColumn<int>("width");
        QTest::addColumn<int>("height");
        QTest::addColumn<QString>("tag");
        QTest::newRow("UHD") << 3840 << 2160 << "4K";
        QTest::newRow("QHD") << 2560 << 1440 << "2K";
        // The smaller side picks the tag, so a portrait 1080 x 1920 is tagged like its landscape
        // form.
        QTest::newRow("portrait full HD") << 1080 << 1920 << "1080P";
        QTest::newRow("HD") << 1280 << 720 << "720P";
        // 700 is less than 720 yet gets 720P, so the limit lies below the nominal height; a short
        // side of 480 falls through to the plain size.
        QTest::newRow("short side decides") << 1000 << 700 << "720P";
        QTest::newRow("below the tags") << 640 << 480 << QStringLiteral("640\u00d7480");
        QTest::newRow("no width") << 0 << 1080 << "";
        QTest::newRow("no height") << 1920 << 0 << "";
    }
    void resolutionTags()
    {
        QFETCH(int, width);
        QFETCH(int, height);
        QFETCH(QString, tag);
        QCOMPARE(resolutionTag(width, height), tag);
    }

    void typeTexts_data()
    {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("isDir");
        QTest::addColumn<int>("width");
        QTest::addColumn<int>("height");
        QTest::addColumn<qint64>("durationMs");
        QTest::addColumn<QString>("text");
        const QString x = QStringLiteral("\u00d7");
        QTest::newRow("video with size and length") << "zh_CN" << "clip.MP4" << false << 1920 << 1080 << qint64(65000)
                                                    << "MP4 视频 (1920" + x + "1080, 01:05)";
        QTest::newRow("length only") << "zh_CN" << "clip.mp4" << false << 0 << 0 << qint64(65000) << "MP4 视频 (01:05)";
        QTest::newRow("picture with size") << "zh_CN" << "photo.jpeg" << false << 4000 << 3000 << qint64(0)
                                           << "JPEG 图片 (4000" + x + "3000)";
        QTest::newRow("song") << "zh_CN" << "song.flac" << false << 0 << 0 << qint64(180000) << "FLAC 音频 (03:00)";
        QTest::newRow("archive") << "zh_CN" << "backup.7z" << false << 0 << 0 << qint64(0) << "7Z 压缩文件";
        QTest::newRow("text") << "zh_CN" << "notes.md" << false << 0 << 0 << qint64(0) << "MD 文本文件";
        QTest::newRow("program") << "zh_CN" << "setup.exe" << false << 0 << 0 << qint64(0) << "EXE 应用程序";
        QTest::newRow("unknown suffix") << "zh_CN" << "data.bin" << false << 0 << 0 << qint64(0) << "BIN 文件";
        QTest::newRow("no suffix") << "zh_CN" << "README" << false << 0 << 0 << qint64(0) << "文件";
        // The folder flag wins over the suffix, size and length given in the same row.
        QTest::newRow("folder named like a video") << "zh_CN" << "movie.mp4" << true << 1920 << 1080 << qint64(5000)
                                                   << "文件夹";
        QTest::newRow("English video") << "en" << "clip.MP4" << false << 1920 << 1080 << qint64(65000)
                                       << "MP4 Video (1920" + x + "1080, 01:05)";
        QTest::newRow("English folder") << "en" << "Photos" << true << 0 << 0 << qint64(0) << "Folder";
        QTest::newRow("Japanese archive") << "ja" << "a.zip" << false << 0 << 0 << qint64(0) << "ZIP 圧縮ファイル";
    }
    void typeTexts()
    {
        QFETCH(QString, language);
        QFETCH(QString, name);
        QFETCH(bool, isDir);
        QFETCH(int, width);
        QFETCH(int, height);
        QFETCH(qint64, durationMs);
        QFETCH(QString, text);
        // Has to come before the call, because entryTypeText() answers in the language in use at
        // that moment.
        ShareUi::useLanguage(language);
        QCOMPARE(entryTypeText(name, isDir, width, height, durationMs), text);
    }

    void suffixes_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("suffix");
        QTest::newRow("plain") << "a.txt" << "txt";
        QTest::newRow("last dot counts") << "a.tar.GZ" << "GZ";
        // What follows the last dot is the suffix, even when that dot is the first character. The
        // case stays as written here, while the type text shows it in capitals.
        QTest::newRow("hidden file") << ".gitignore" << "gitignore";
        QTest::newRow("no dot") << "README" << "";
        QTest::newRow("trailing dot") << "odd." << "";
    }
    void suffixes()
    {
        QFETCH(QString, name);
        QFETCH(QString, suffix);
        QCOMPARE(suffixOf(name), suffix);
    }

    void folderIconIsMadeOnce()
    {
        // QIcon's cacheKey() identifies the icon's contents, so equal keys from two calls mean the
        // same icon was handed out twice, not built anew.
        QCOMPARE(folderIcon().cacheKey(), folderIcon().cacheKey());
    }
};

// Creates the QApplication that icons need before the slots run. The moc include below is required
// because the Q_OBJECT class is defined in a .cpp file.
QTEST_MAIN(TestRemoteListingTexts)
#include "tst_remotelistingtexts.moc"
