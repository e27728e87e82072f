/*
 * Exercises SecurityUtils on real files, most of them in one temporary directory shared by the
 * whole test object, so the tests keep to their own names in it. Signatures and digests are
 * compared with OpenSSL's one-shot hash. Asynchronous digests arrive through the event loop, which
 * the QTRY macros keep running. The path tests plant symbolic links that lead inside or outside a
 * root. Reading /proc and expecting case-sensitive paths tie the suite to Linux.
 */
#include <QtTest>

#include <QTemporaryDir>

#include <openssl/sha.h>

#include "security/securityutils.h"

using namespace SecurityUtils;

namespace {
QByteArray patterned(qint64 size)
{
    // The i / 7 term breaks the 256-byte period that i * 131 alone would have, so a chunk read
    // from the wrong place changes the hash.
    QByteArray data(size, Qt::Uninitialized);
    for (qint64 i = 0; i < size; ++i)
        data[i] = char((i * 131 + i / 7) & 0xff);
    return data;
}

// A failing check in here returns only from this helper: the test is marked as failed, but its
// caller carries on.
void writeFile(const QString &path, const QByteArray &data)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    QCOMPARE(f.write(data), qint64(data.size()));
}

int threadCount()
{
    // Linux keeps one directory per thread of the process here.
    return QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size();
}

// Computed with OpenSSL's one-shot API, independently of the code under test.
QString referenceSha256(const QByteArray &data)
{
    unsigned char out[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char *>(data.constData()), size_t(data.size()), out);
    // The length is passed explicitly because a raw digest may contain zero bytes.
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char *>(out), sizeof out).toHex());
}
}

class TestSecurityUtils : public QObject
{
    Q_OBJECT
private:
    QTemporaryDir m_dir;

    QString path(const QString &name) const { return m_dir.filePath(name); }

private Q_SLOTS:
    void quickSignature_data()
    {
        QTest::addColumn<qint64>("size");
        QTest::newRow("empty") << qint64(0);
        QTest::newRow("3 bytes") << qint64(3);
        QTest::newRow("32768 whole") << qint64(32768);
        // At 32768 bytes the two 16384-byte edges are exactly the whole file; with one byte more,
        // the byte at index 16384 is left out of the hash.
        QTest::newRow("32769 edges") << qint64(32769);
        QTest::newRow("1 MiB edges") << qint64(1 << 20);
    }
    void quickSignature()
    {
        QFETCH(qint64, size);
        const QByteArray data = patterned(size);
        const QString file = path(QStringLiteral("q%1").arg(size));
        // The size in decimal and a colon come before the content, so files with equal edges but
        // different sizes get different signatures.
        writeFile(file, data);
        const QByteArray hashed = QByteArray::number(size) + ':'
            + (size > 32768 ? data.left(16384) + data.right(16384) : data);
        // Neither a size nor the -1 reported for a missing file, so a value left unwritten is
        // noticed.
        qint64 reported = -2;
        QCOMPARE(quickFileSignature(file, &reported), referenceSha256(hashed));
        QCOMPARE(reported, size);
    }

    void quickSignatureKnownValue()
    {
        writeFile(path("abc"), "abc");
        // By the layout used above, this is the digest of "3:abc".
        QCOMPARE(quickFileSignature(path("abc")),
                 QStringLiteral("aab5f9ae99b2e38fb462025c8f72f570c9c811705d2a4277dc855d7fa293fe97"));
        qint64 size = 0;
        QVERIFY(quickFileSignature(path("missing"), &size).isEmpty());
        QCOMPARE(size, qint64(-1));
    }

    void headSignatureTable()
    {
        const QByteArray data = patterned(20000);
        writeFile(path("head"), data);
        writeFile(path("emptyhead"), QByteArray());
        QCOMPARE(headSignature(path("head"), 16384), referenceSha256(data.left(16384)));
        // A limit of 0 is raised to one byte, while one past the end of the file simply covers all
        // of it.
        QCOMPARE(headSignature(path("head"), 0), referenceSha256(data.left(1)));
        QCOMPARE(headSignature(path("head"), 99999), referenceSha256(data));
        QCOMPARE(headSignature(path("emptyhead"), 16384), referenceSha256(QByteArray()));
        QVERIFY(headSignature(path("nothing"), 10).isEmpty());
    }

    void asyncDigest()
    {
        // The odd 5 bytes make the last read a partial one for any even chunk size.
        const QByteArray data = patterned(3 * 1024 * 1024 + 5);
        writeFile(path("big"), data);
        QObject context;
        QString result = QStringLiteral("unset");
        calculateFileSha256Async(&context, path("big"), CancelFlag::create(false),
                                 [&](const QString &d) { result = d; });
        QTRY_COMPARE(result, referenceSha256(data));

        // a sender hashes only the size it announced, whatever was appended since
        QString head = QStringLiteral("unset");
        // One byte over 1 MiB, so the prefix ends just past a round boundary. The empty CancelFlag
        // shows that a caller need not supply one.
        calculateFilePrefixSha256Async(&context, path("big"), 1048577, CancelFlag(), [&](const QString &d) { head = d; });
        QTRY_COMPARE(head, referenceSha256(data.left(1048577)));
        QString none = QStringLiteral("unset");
        calculateFilePrefixSha256Async(&context, path("big"), 0, CancelFlag(), [&](const QString &d) { none = d; });
        QTRY_COMPARE(none, referenceSha256(QByteArray()));

        // Must not start out empty: failure is reported as an empty digest, and the check below
        // would then pass before any callback ran.
        QString missing = QStringLiteral("unset");
        calculateFileSha256Async(&context, path("no-such-file"), CancelFlag(), [&](const QString &d) { missing = d; });
        QTRY_VERIFY(missing.isEmpty());
    }

    void asyncDigestCancelled()
    {
        writeFile(path("cancel"), patterned(8 * 1024 * 1024));
        QObject context;
        bool called = false;
        auto flag = CancelFlag::create(false);
        calculateFileSha256Async(&context, path("cancel"), flag, [&](const QString &) { called = true; });
        // This thread has not returned to its event loop yet, so a digest that is already finished
        // and posted must still be dropped when it is delivered.
        flag->store(true);
        // a second digest started after it is delivered: the first had its chance to post
        bool second = false;
        calculateFileSha256Async(&context, path("cancel"), CancelFlag(), [&](const QString &) { second = true; });
        QTRY_VERIFY(second);
        // Gives a late callback from the cancelled digest one more chance to show itself.
        QCoreApplication::processEvents();
        QVERIFY(!called);
    }

    void asyncDigestContextDestroyed()
    {
        writeFile(path("ctx"), patterned(4 * 1024 * 1024));
        // Taken before the digest starts, so a worker thread that lingers afterwards keeps the
        // count above it.
        const int threadsBefore = threadCount();
        bool called = false;
        auto *context = new QObject;
        calculateFileSha256Async(context, path("ctx"), CancelFlag(), [&](const QString &) { called = true; });
        // Deleted before any event is processed, so the result no longer has a receiver when the
        // worker is done.
        delete context;
        // the worker still finishes and goes away
        QTRY_COMPARE(threadCount(), threadsBefore);
        QCoreApplication::processEvents();
        QVERIFY(!called);
    }

    void safePathRefused_data()
    {
        QTest::addColumn<QString>("rel");
        QTest::newRow("parent") << "../x";
        QTest::newRow("nested parent") << "a/../../x";
        // Refused although it would end up inside the root as "b": a parent step is not accepted
        // anywhere in the path.
        QTest::newRow("inner parent") << "a/../b";
        QTest::newRow("absolute") << "/etc/x";
        QTest::newRow("backslash start") << "\\\\server\\share\\x";
        QTest::newRow("backslash parent") << "a\\..\\..\\x";
        QTest::newRow("drive") << "C:/x";
        // Linux allows colons in file names, but they are refused in any position, which covers
        // both drive letters and stream names.
        QTest::newRow("drive letter colon") << "a:b/c";
        QTest::newRow("stream") << "sub/file.txt:stream";
        // The zero character is added as a QChar because a C string literal would end at it.
        QTest::newRow("nul") << QString("a") + QChar(0) + "b";
        QTest::newRow("empty") << "";
        QTest::newRow("only dots") << "./.";
        QTest::newRow("link out") << "outlink/x";
        QTest::newRow("link out itself") << "outlink";
        QTest::newRow("file link out") << "outfile";
        // An existence check follows the link and reports nothing there, yet writing to this name
        // would create the target outside the root. The link itself has to be noticed.
        QTest::newRow("dangling link") << "dangling";
        QTest::newRow("through dangling") << "dangling/x";
    }
    void safePathRefused()
    {
        QFETCH(QString, rel);
        const QString root = path("root");
        QDir().mkpath(root);
        QDir().mkpath(path("outside"));
        writeFile(path("outside/secret"), "s");
        // The body runs once per row in the same root; from the second row on the links already
        // exist and these calls just return false.
        QFile::link(path("outside"), root + "/outlink");
        QFile::link(path("outside/secret"), root + "/outfile");
        QFile::link(path("outside/nothing-here"), root + "/dangling");
        // A refusal must also clear this output, so that a caller cannot go on with an earlier
        // path.
        QString cleaned = QStringLiteral("stale");
        QCOMPARE(resolveSafePath(root, rel, &cleaned), QString());
        QVERIFY(cleaned.isEmpty());
    }

    void safePathAccepted_data()
    {
        QTest::addColumn<QString>("rel");
        QTest::addColumn<QString>("expected");
        QTest::newRow("dotted") << "./a//b/./c.txt" << "a/b/c.txt";
        QTest::newRow("backslashes") << "a\\b\\c.txt" << "a/b/c.txt";
        // Blanks are trimmed at the outer ends only; the one inside the file name stays.
        QTest::newRow("chinese and blanks") << " 照片/新 文件.jpg " << "照片/新 文件.jpg";
        // A link is fine while its target stays inside the root, and the result keeps the link's
        // name instead of the target's.
        QTest::newRow("inner link") << "innerlink/f" << "innerlink/f";
        QTest::newRow("existing") << "sub/exists.txt" << "sub/exists.txt";
    }
    void safePathAccepted()
    {
        QFETCH(QString, rel);
        QFETCH(QString, expected);
        const QString root = path("root2");
        writeFile(root + "/sub/exists.txt", "x");
        QFile::link(root + "/sub", root + "/innerlink");
        // Results are built on the canonical root, and the temporary directory may itself lie
        // behind a link.
        const QString canonicalRoot = QDir(root).canonicalPath();
        QString cleaned;
        QCOMPARE(resolveSafePath(root, rel, &cleaned), canonicalRoot + "/" + expected);
        QCOMPARE(cleaned, expected);
    }

    void safePathRoot()
    {
        const QString root = path("root3");
        QDir().mkpath(root);
        QString cleaned = QStringLiteral("stale");
        // The last argument allows the root itself as the answer. An empty cleaned path is then a
        // success, so callers must tell it from a refusal by the returned path.
        QCOMPARE(resolveSafePath(root, "", &cleaned, true), QDir(root).canonicalPath());
        QVERIFY(cleaned.isEmpty());
        QCOMPARE(resolveSafePath(root, ".", nullptr, true), QDir(root).canonicalPath());
        QVERIFY(resolveSafePath("  ", "a").isEmpty());
    }

    void containment_data()
    {
        QTest::addColumn<QString>("root");
        QTest::addColumn<QString>("candidate");
        QTest::addColumn<bool>("within");
        QTest::newRow("same") << "/home/a/Downloads" << "/home/a/Downloads" << true;
        QTest::newRow("below") << "/home/a/Downloads" << "/home/a/Downloads/x" << true;
        // A bare prefix comparison would accept Downloads2; the match has to end at a path
        // separator.
        QTest::newRow("sibling prefix") << "/home/a/Downloads" << "/home/a/Downloads2/x" << false;
        // The root already ends in a slash, so adding another before comparing would make this
        // fail.
        QTest::newRow("root with slash") << "/home/a/" << "/home/a/x" << true;
        QTest::newRow("case differs on linux") << "/home/a/Downloads" << "/home/a/downloads/x" << false;
        QTest::newRow("empty path") << "/home/a" << "" << false;
        QTest::newRow("empty root") << "" << "/x" << false;
    }
    void containment()
    {
        QFETCH(QString, root);
        QFETCH(QString, candidate);
        QFETCH(bool, within);
        QCOMPARE(isPathWithin(root, candidate), within);
    }

    void sanitize_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("expected");
        // Backslashes separate folders here even on Linux, and only the last component is kept.
        QTest::newRow("backslash traversal") << "..\\..\\evil.exe" << "evil.exe";
        QTest::newRow("slash traversal") << "../../etc/passwd" << "passwd";
        QTest::newRow("reserved") << "a<b>c?.txt" << "a_b_c_.txt";
        QTest::newRow("more reserved") << "x|y*z\".md" << "x_y_z_.md";
        // Each control character becomes one underscore, so the tab and the 0x01 give two.
        QTest::newRow("control") << QString("a\tb\x01.txt") << "a_b_.txt";
        QTest::newRow("trailing dots") << "name..." << "name";
        QTest::newRow("blanks") << "  报告.pdf  " << "报告.pdf";
        QTest::newRow("html-ish kept") << "'x'&y.txt" << "'x'&y.txt";
    }
    void sanitize()
    {
        QFETCH(QString, name);
        QFETCH(QString, expected);
        QCOMPARE(sanitizeFileName(name, "mobile_upload"), expected);
    }

    void sanitizeFallback_data()
    {
        QTest::addColumn<QString>("name");
        QTest::newRow("dots") << "...";
        QTest::newRow("empty") << "";
        QTest::newRow("dot dot") << "..";
        // Nothing follows the last slash, so there is no name left to clean and the fallback
        // applies.
        QTest::newRow("trailing slash") << "dir/";
    }
    void sanitizeFallback()
    {
        QFETCH(QString, name);
        const QString out = sanitizeFileName(name, "mobile_upload");
        // The number differs from run to run, so only the shape is checked: the given stem, digits
        // and ".bin".
        QVERIFY2(QRegularExpression("^mobile_upload_\\d+\\.bin$").match(out).hasMatch(), qPrintable(out));
    }

    void uniqueNames()
    {
        const QString dir = path("unique");
        writeFile(dir + "/report.pdf", "1");
        writeFile(dir + "/report_1.pdf", "2");
        writeFile(dir + "/archive.tar.gz", "3");
        writeFile(dir + "/README", "4");
        // The target does not exist, but the name is taken all the same, since a file created
        // there would land at the link's target.
        QFile::link(dir + "/nowhere", dir + "/dangling.txt");
        QCOMPARE(uniqueFilePath(dir + "/free.txt"), dir + "/free.txt");
        QCOMPARE(uniqueFilePath(dir + "/report.pdf"), dir + "/report_2.pdf");
        // The number goes before the last suffix only, hence archive.tar_1.gz.
        QCOMPARE(uniqueFilePath(dir + "/archive.tar.gz"), dir + "/archive.tar_1.gz");
        QCOMPARE(uniqueFilePath(dir + "/README"), dir + "/README_1");
        QCOMPARE(uniqueFilePath(dir + "/dangling.txt"), dir + "/dangling_1.txt");
        // Names claimed elsewhere count as taken although nothing is on disk yet.
        const auto claimed = [&](const QString &p) { return p == dir + "/free.txt" || p == dir + "/free_1.txt"; };
        QCOMPARE(uniqueFilePath(dir + "/free.txt", claimed), dir + "/free_2.txt");
        // Disk and predicate count together: report.pdf and report_1.pdf are files, and the
        // predicate does not object to report_2.pdf.
        QCOMPARE(uniqueFilePath(dir + "/report.pdf", claimed), dir + "/report_2.pdf");
    }

    void uniqueNamesExhausted()
    {
        const QString dir = path("full");
        QDir().mkpath(dir);
        writeFile(dir + "/a.txt", "");
        // Takes a.txt's numbered names from 1 to 9999, so the counter finds nothing free.
        for (int n = 1; n <= 9999; ++n)
            QFile(dir + QStringLiteral("/a_%1.txt").arg(n)).open(QIODevice::WriteOnly);
        const QString out = uniqueFilePath(dir + "/a.txt");
        // Thirteen digits or more cannot clash with the four-digit names created above.
        QVERIFY2(QRegularExpression("/a_\\d{13,}\\.txt$").match(out).hasMatch(), qPrintable(out));
    }

    void privateFiles()
    {
        // This file goes to the application's data location, not to the temporary directory.
        const QString file = appDataFilePath("state.json");
        QVERIFY(QFileInfo(file).isAbsolute());
        QVERIFY(writeFileAtomically(file, "{}", true));
        // An empty set of flags means that none of the masked group and other permissions is
        // granted.
        QCOMPARE(QFileInfo(file).permissions() & (QFile::ReadGroup | QFile::ReadOther | QFile::WriteGroup),
                 QFile::Permissions());
        // Writing again has to replace the existing file completely, not fail because it is there.
        QVERIFY(writeFileAtomically(file, "{\"a\":1}", true));
        QFile f(file);
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(f.readAll(), QByteArray("{\"a\":1}"));
        // Missing parent directories are not created; the call reports failure instead.
        QVERIFY(!writeFileAtomically(path("no/such/dir/x"), "x", false));
    }
};

// A core application is enough: the asynchronous tests need its event loop, but nothing needs a
// display.
QTEST_GUILESS_MAIN(TestSecurityUtils)
#include "tst_securityutils.moc"
