/*
 * Writes to the startup log, directly or through the Qt message handler, and reads the file back
 * as lines. A line is the local time, one blank and the text, ended by CR LF. init deletes the
 * file before each test, so the line counts cover just what that test wrote. The path is relative
 * to the current folder, so two runs at once need separate folders.
 */
#include <QtTest>

#include "app/startuplog.h"
#include "testfiles.h"

#include <thread>
#include <vector>

namespace {
// Matches 23 characters: 10 for the date, a blank, and 12 for the time with milliseconds.
const QString TimestampPattern = QStringLiteral(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3})");

QByteArray readLog()
{
    return TestFiles::read(QStringLiteral("startup.log"));
}

// The log's lines without their CR LF; fails (returns less) on a bare LF.
QStringList logLines()
{
    const QString text = QString::fromUtf8(readLog());
    // Text that ends in CR LF leaves one empty string after the last separator, which is dropped
    // so that the size equals the number of lines. Splitting an empty text also gives one empty
    // string, so last() is valid and an empty log yields an empty list.
    QStringList lines = text.split(QStringLiteral("\r\n"));
    if (lines.last().isEmpty())
        lines.removeLast();
    return lines;
}
} // namespace

// Runs in its own working folder: "startup.log" is relative to it.
class TestStartupLog : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init() { QFile::remove(QStringLiteral("startup.log")); }

    void lineAppendedWithLocalTime()
    {
        // The existing line shows that the log is appended to and not started afresh.
        QVERIFY(TestFiles::write(QStringLiteral("startup.log"), "earlier line\r\n"));
        // A millisecond of slack on either side keeps the range check from failing at the edges of
        // the clock's resolution.
        const QDateTime before = QDateTime::currentDateTime().addMSecs(-1);
        writeStartupLog(QStringLiteral("Application starting..."));
        const QDateTime after = QDateTime::currentDateTime().addMSecs(1);

        const QStringList lines = logLines();
        QCOMPARE(lines.size(), 2);
        QCOMPARE(lines.at(0), QStringLiteral("earlier line"));
        const QRegularExpression format(QStringLiteral("^(%1) Application starting\\.\\.\\.$").arg(TimestampPattern));
        const QRegularExpressionMatch match = format.match(lines.at(1));
        QVERIFY2(match.hasMatch(), qPrintable(lines.at(1)));
        const QDateTime stamp = QDateTime::fromString(match.captured(1), QStringLiteral("yyyy-MM-dd hh:mm:ss.zzz"));
        QVERIFY(stamp >= before && stamp <= after);
        // logLines drops the line ends, so the raw bytes are needed to see that the last line was
        // terminated.
        QVERIFY(readLog().endsWith("\r\n"));
    }

    void qtMessagesCarryTheirLevel_data()
    {
        QTest::addColumn<int>("type");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("line");
        QTest::newRow("debug") << int(QtDebugMsg) << "[LanguageManager] Loaded" << "[DEBUG] [LanguageManager] Loaded";
        QTest::newRow("info") << int(QtInfoMsg) << "ready" << "[INFO] ready";
        QTest::newRow("warning") << int(QtWarningMsg) << "careful" << "[WARNING] careful";
        QTest::newRow("critical") << int(QtCriticalMsg) << "broken" << "[CRITICAL] broken";
        // The text must not pass through another arg() call after it has been inserted, or its own
        // %1 and %2 would be replaced.
        QTest::newRow("placeholders in the text stay") << int(QtWarningMsg) << "50%1 %2 done" << "[WARNING] 50%1 %2 done";
        QTest::newRow("utf-8") << int(QtDebugMsg) << "已连接 · ok" << "[DEBUG] 已连接 · ok";
    }
    void qtMessagesCarryTheirLevel()
    {
        QFETCH(int, type);
        QFETCH(QString, message);
        QFETCH(QString, line);
        const QtMessageHandler previous = qInstallMessageHandler(messageHandler);
        switch (type) {
        // noquote keeps the stream from adding quotes and escapes to the QString. The message
        // reaches the handler when the temporary stream object dies at the end of the statement.
        case QtDebugMsg: qDebug().noquote() << message; break;
        case QtInfoMsg: qInfo().noquote() << message; break;
        case QtWarningMsg: qWarning().noquote() << message; break;
        case QtCriticalMsg: qCritical().noquote() << message; break;
        }
        // The previous handler returns before the checks, so that messages logged from here on do
        // not add lines to the file being counted.
        qInstallMessageHandler(previous);
        const QStringList lines = logLines();
        QCOMPARE(lines.size(), 1);
        QVERIFY2(QRegularExpression(QStringLiteral("^%1 ").arg(TimestampPattern)).match(lines.at(0)).hasMatch(),
                 qPrintable(lines.at(0)));
        // Skips the 23 characters of the time and the blank after it.
        QCOMPARE(lines.at(0).mid(24), line);
    }

    // Qt messages come from worker threads too: every line arrives whole.
    void concurrentWritersKeepLinesWhole()
    {
        constexpr int Threads = 8;
        constexpr int LinesEach = 200;
        // Long lines give writers that are not kept apart room to mix their output visibly.
        const QString padding(3000, QLatin1Char('x'));
        std::vector<std::thread> threads;
        for (int t = 0; t < Threads; ++t) {
            // t is copied because the loop changes it while the thread runs. padding can be shared
            // by reference: it is only read, and it outlives the threads, which are joined below.
            threads.emplace_back([t, &padding] {
                for (int i = 0; i < LinesEach; ++i)
                    writeStartupLog(QStringLiteral("thread %1 line %2 %3").arg(t).arg(i).arg(padding));
            });
        }
        for (std::thread &thread : threads)
            thread.join();

        const QStringList lines = logLines();
        QCOMPARE(lines.size(), Threads * LinesEach);
        const QRegularExpression format(QStringLiteral("^%1 thread (\\d) line (\\d+) x{3000}$").arg(TimestampPattern));
        // The line count alone would miss one line lost and another written twice. The set of
        // thread and line pairs must also reach 8 * 200 = 1600.
        QSet<QString> seen;
        for (const QString &line : lines) {
            const QRegularExpressionMatch match = format.match(line);
            QVERIFY2(match.hasMatch(), qPrintable(line.left(80)));
            seen.insert(match.captured(1) + QLatin1Char('/') + match.captured(2));
        }
        QCOMPARE(seen.size(), Threads * LinesEach);
    }
};

QTEST_GUILESS_MAIN(TestStartupLog)
#include "tst_startuplog.moc"
