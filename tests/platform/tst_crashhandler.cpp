/*
 * Starts a separate probe program in a temporary folder, lets it crash in a chosen way, and checks
 * what it leaves behind: its wait status, the log and the dump. The crash has to happen in a child
 * process, since it ends the process it happens in. runProbe() does the spawning and waiting, and
 * the test reads the files after it returns. A second test compares signal numbers with exception
 * codes in-process and crashes nothing.
 */
#include <QtTest>

#include "platform/crashhandler.h"
#include "testfiles.h"

#include <csignal>
#include <spawn.h>
#include <sys/wait.h>

extern char **environ;

namespace {

// Runs the probe in dir and returns its wait status.
int runProbe(const QString &dir, const char *mode)
{
    // The change of folder is a file action, so it takes effect in the child and the test's own
    // working directory stays as it is.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const QByteArray encodedDir = QFile::encodeName(dir);
    posix_spawn_file_actions_addchdir_np(&actions, encodedDir.constData());
    // posix_spawn() wants arguments that are not const, so the path literal is copied into a
    // writable array. The null pointer ends the argument list.
    char program[] = CRASHPROBE_PATH;
    char *arguments[] = {program, const_cast<char *>(mode), nullptr};
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, program, &actions, nullptr, arguments, environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn() returns the error number itself. With glibc's macros -1 does not count as
    // death by a signal, so the caller's WIFSIGNALED check reports a failed start as "status -1".
    if (spawned != 0)
        return -1;
    int status = 0;
    // A signal arriving here can interrupt the wait, which is then repeated. After another error
    // the loop ends with status still 0, which reads as a normal exit and fails the caller's
    // check.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

} // namespace

// Qt Test calls a slot ending in _data first, then runs the slot it is named after once per row,
// with QFETCH picking the row's values by column name.
class TestCrashHandler : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void exceptionCodes_data()
    {
        QTest::addColumn<int>("signal");
        QTest::addColumn<quint32>("code");
        QTest::newRow("SIGSEGV: access violation") << SIGSEGV << 0xc0000005u;
        QTest::newRow("SIGBUS: in-page error") << SIGBUS << 0xc0000006u;
        QTest::newRow("SIGILL: illegal instruction") << SIGILL << 0xc000001du;
        QTest::newRow("SIGFPE: integer divide by zero") << SIGFPE << 0xc0000094u;
        QTest::newRow("SIGABRT: fail-fast") << SIGABRT << 0xc0000409u;
        // The plus binds tighter than <<, so the row gets one sum. Where SIGSYS is 31, the
        // expected code is 0xe000001f.
        QTest::newRow("other") << SIGSYS << 0xe0000000u + SIGSYS;
    }
    void exceptionCodes()
    {
        QFETCH(int, signal);
        QFETCH(quint32, code);
        QCOMPARE(CrashHandler::exceptionCode(signal), code);
    }

    // A crashing child leaves the crash line after what the log held, a fresh dump, and
    // dies by the signal that crashed it.
    void crashIsRecorded_data()
    {
        QTest::addColumn<QByteArray>("mode");
        QTest::addColumn<int>("signal");
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("before"); // entry written just before the crash line
        QTest::newRow("null write") << QByteArray("segv") << SIGSEGV << "c0000005" << "probe ready";
        QTest::newRow("stack overflow") << QByteArray("stack") << SIGSEGV << "c0000005" << "probe ready";
        QTest::newRow("fault on a worker thread") << QByteArray("thread") << SIGSEGV << "c0000005" << "probe ready";
        QTest::newRow("abort") << QByteArray("abort") << SIGABRT << "c0000409" << "probe ready";
        // Here the entry before the crash line is the fatal message, as it is logged before the
        // abort.
        QTest::newRow("qFatal: logged, then aborted") << QByteArray("fatal") << SIGABRT << "c0000409" << "[FATAL] probe fatal 7";
        QTest::newRow("integer division by zero") << QByteArray("fpe") << SIGFPE << "c0000094" << "probe ready";
        QTest::newRow("trap instruction") << QByteArray("ill") << SIGILL << "c000001d" << "probe ready";
    }
    void crashIsRecorded()
    {
        QFETCH(QByteArray, mode);
        QFETCH(int, signal);
        QFETCH(QString, code);
        QFETCH(QString, before);
        QTemporaryDir dir;
        const QString log = dir.filePath(QStringLiteral("startup.log"));
        const QString dump = dir.filePath(QStringLiteral("Halcyonbridge_crash.dmp"));
        // Both files exist before the probe starts: the log's entry must survive, so the handler
        // has to append, while the old dump must be replaced.
        QVERIFY(TestFiles::write(log, "2020-01-01 00:00:00.000 earlier entry\r\n"));
        QVERIFY(TestFiles::write(dump, "old dump that must go"));

        // A second of slack on both sides keeps small clock differences from failing the time
        // check below.
        const QDateTime started = QDateTime::currentDateTime().addSecs(-1);
        const int status = runProbe(dir.path(), mode.constData());
        const QDateTime ended = QDateTime::currentDateTime().addSecs(1);
        // The probe must die by the signal. If the handler ended it with an ordinary exit, the
        // parent would not see a crash.
        QVERIFY2(WIFSIGNALED(status), qPrintable(QStringLiteral("status %1").arg(status)));
        QCOMPARE(WTERMSIG(status), signal);

        const QStringList lines = QString::fromUtf8(TestFiles::read(log)).split(QStringLiteral("\r\n"));
        // earlier entry, "probe ready", [fatal message], crash line, "" after the final CR LF
        QVERIFY2(lines.size() >= 4, qPrintable(lines.join(QLatin1Char('|'))));
        QCOMPARE(lines.at(0), QStringLiteral("2020-01-01 00:00:00.000 earlier entry"));
        // An entry starts with a 23-character time stamp and a space, so its text begins at index
        // 24.
        QCOMPARE(lines.at(1).mid(24), QStringLiteral("probe ready"));
        // Counted from the end, because a fatal message adds an entry. Without one there are four
        // pieces and this is index 1, "probe ready" again; with one there are five and this is
        // index 2.
        QCOMPARE(lines.at(lines.size() - 3).mid(24), before);
        QVERIFY(lines.last().isEmpty());
        const QString crashLine = lines.at(lines.size() - 2);
        const QRegularExpressionMatch crash =
            QRegularExpression(QStringLiteral(R"(^(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}) CRASH DETECTED! Code: 0x([0-9a-f]{8})$)"))
                .match(crashLine);
        QVERIFY2(crash.hasMatch(), qPrintable(crashLine));
        QCOMPARE(crash.captured(2), code);
        // Local time, as the other entries.
        const QDateTime stamp = QDateTime::fromString(crash.captured(1), QStringLiteral("yyyy-MM-dd hh:mm:ss.zzz"));
        QVERIFY2(stamp >= started && stamp <= ended, qPrintable(crash.captured(1)));

        const QString text = QString::fromUtf8(TestFiles::read(dump));
        QVERIFY(text.startsWith(QStringLiteral("crashprobe crash dump\nsignal: %1 (").arg(signal)));
        QVERIFY(!text.contains(QStringLiteral("old dump")));
        QVERIFY(text.contains(QStringLiteral("\ncode: 0x") + code + QLatin1Char('\n')));
        QVERIFY(text.contains(QRegularExpression(QStringLiteral("\nfault address: 0x[0-9a-f]{16}\n"))));
        const qsizetype trace = text.indexOf(QStringLiteral("\nbacktrace:\n"));
        const qsizetype maps = text.indexOf(QStringLiteral("\nmaps:\n"));
        // indexOf() gives -1 for a missing heading, which fails one of these comparisons. The
        // order also makes the slice taken next run from the backtrace up to the maps.
        QVERIFY(trace > 0 && maps > trace);
        // The search stops at the maps heading, as the memory map names the probe too and could
        // otherwise hide an empty backtrace.
        QVERIFY2(text.mid(trace, maps - trace).contains(QStringLiteral("crashprobe(")), "backtrace names no frame of the probe");
        QVERIFY2(text.mid(maps).contains(QStringLiteral(CRASHPROBE_PATH)), "memory map lacks the probe");
    }
};

QTEST_GUILESS_MAIN(TestCrashHandler)
#include "tst_crashhandler.moc"
