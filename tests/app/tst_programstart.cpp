/*
 * Judges separate processes from outside, by their exit codes, their startup.log and the socket
 * files in the run folder. The slots depend on their declared order: firstStartLogsItsSteps starts
 * m_primary, secondStartForwards sends commands to it and staleChannelAfterCrash kills it, after
 * which the last case starts a primary of its own. Log checks often poll, since a sender may exit
 * before the receiver has written its entry.
 */
#include <QtTest>

#include "testfiles.h"

#include <csignal>

// Starts the real program (offscreen, in this test's network namespace) with a temporary
// HOME: a second start hands its command to the first and exits 0, the first receives it
// (its command handler logs it), and a start after a crash takes the stale channel over.
// Each process runs in a folder of its own, so each writes its own startup.log.
class TestProgramStart : public QObject
{
    Q_OBJECT
private:
    // Shared by all cases and removed with the test object. It holds the home and run folders and
    // a folder for each start.
    QTemporaryDir m_root;
    QProcess m_primary;
    QString m_primaryDir;
    // Makes each sentinel path unique, so one row's sentinel can't be taken for another's.
    int m_sentinels = 0;

    // All processes get the same runtime folder, where their channel's socket lies, so they find
    // each other but not an instance in the user's own session.
    QProcessEnvironment environment() const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HOME"), m_root.filePath(QStringLiteral("home")));
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), m_root.filePath(QStringLiteral("home/.config")));
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_root.filePath(QStringLiteral("run")));
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        return env;
    }

    QString makeDir(const QString &name, const QStringList &files = {}) const
    {
        const QString dir = m_root.filePath(name);
        QDir().mkpath(dir);
        for (const QString &file : files)
            TestFiles::write(QDir(dir).filePath(file), {});
        return dir;
    }

    // The working folder decides both where startup.log goes and what a relative argument means.
    // Returns without waiting for the process, so each caller waits for the state it needs.
    void start(QProcess &process, const QString &dir, const QStringList &arguments) const
    {
        process.setProcessEnvironment(environment());
        process.setWorkingDirectory(dir);
        // The program's output appears in the test's own output, which helps when a case fails.
        process.setProcessChannelMode(QProcess::ForwardedChannels);
        process.start(QStringLiteral(HALCYONBRIDGE_PATH), arguments);
    }

    // The log's entries without their time stamps.
    static QStringList logEntries(const QString &dir)
    {
        const QByteArray log = TestFiles::read(QDir(dir).filePath(QStringLiteral("startup.log")));
        QStringList entries;
        // Entries end in "\r\n" on this platform too. The first 24 characters are the time stamp,
        // and skipping empty parts drops the piece after the last line end.
        for (const QString &line : QString::fromUtf8(log).split(QStringLiteral("\r\n"), Qt::SkipEmptyParts))
            entries << line.mid(24);
        return entries;
    }
    // The program's own steps: entries that are not Qt messages.
    static QStringList steps(const QString &dir)
    {
        QStringList result;
        for (const QString &entry : logEntries(dir)) {
            // Qt messages start with a bracketed level such as "[DEBUG]", which sets them apart
            // from the steps.
            if (!entry.startsWith(QLatin1Char('[')))
                result << entry;
        }
        return result;
    }
    static QStringList commands(const QString &dir)
    {
        return logEntries(dir).filter(QStringLiteral("[DEBUG] [MainWindow] command "));
    }
    // Rebuilds how qDebug prints a QString and a QStringList: "send" with /d/x and /d/y gives
    // command "send" QList("/d/x", "/d/y"), and no paths give QList(). Both values go into one
    // arg() call, so a "%1" inside a path isn't replaced.
    static QString commandEntry(const QString &action, const QStringList &paths)
    {
        QStringList quoted;
        for (const QString &path : paths)
            quoted << QLatin1Char('"') + path + QLatin1Char('"');
        return QStringLiteral("[DEBUG] [MainWindow] command \"%1\" QList(%2)").arg(action, quoted.join(QStringLiteral(", ")));
    }

    // False on a timeout of 30 seconds or a crash. The exit code is left to the caller.
    static bool runToEnd(QProcess &process)
    {
        return process.waitForFinished(30000) && process.exitStatus() == QProcess::NormalExit;
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_root.isValid());
        QDir().mkpath(m_root.filePath(QStringLiteral("home")));
        QDir().mkpath(m_root.filePath(QStringLiteral("run")));
        // Mode 0700: Qt expects a runtime folder to be open to its owner alone.
        QFile::setPermissions(m_root.filePath(QStringLiteral("run")), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    void cleanupTestCase()
    {
        // Still running only if a case failed or was left out, as staleChannelAfterCrash normally
        // ends this process.
        if (m_primary.state() != QProcess::NotRunning) {
            m_primary.kill();
            m_primary.waitForFinished();
        }
    }

    void firstStartLogsItsSteps()
    {
        m_primaryDir = makeDir(QStringLiteral("first"));
        start(m_primary, m_primaryDir, {});
        QVERIFY(m_primary.waitForStarted());
        QTRY_VERIFY_WITH_TIMEOUT(steps(m_primaryDir).contains(QStringLiteral("Entering app.exec()...")), 30000);
        const QStringList expected = {
            QStringLiteral("Application starting..."),
            QStringLiteral("QApplication initialized."),
            QStringLiteral("Initializing SingleInstanceManager..."),
            QStringLiteral("checkAndForward result: false"),
            QStringLiteral("StyleSheet loaded."),
            QStringLiteral("Creating MainWindow..."),
            QStringLiteral("Showing window..."),
            QStringLiteral("Entering app.exec()..."),
        };
        // The whole list is compared, so a step added, dropped or moved in the program has to be
        // changed here as well.
        QCOMPARE(steps(m_primaryDir), expected);
        QVERIFY(logEntries(m_primaryDir).filter(QRegularExpression(QStringLiteral(
            R"(^\[DEBUG\] \[SingleInstance\] Listening on pipe: ".*Halcyonbridge_IPC_[0-9a-f]{12}" Success: true$)"))).size() == 1);
        QVERIFY(commands(m_primaryDir).isEmpty());
    }

    void secondStartForwards_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QStringList>("files");
        QTest::addColumn<QString>("action"); // empty: nothing reaches the first instance
        // Relative names; the test makes them absolute once it knows the row's folder.
        QTest::addColumn<QStringList>("paths");
        using L = QStringList;
        QTest::newRow("no arguments: show") << L{} << L{} << "show" << L{};
        QTest::newRow("relative file made absolute") << L{"a.txt"} << L{"a.txt"} << "send" << L{"a.txt"};
        // The list of names ends at the next option. Neither file exists, so --send passes names
        // on without looking for them.
        QTest::newRow("--send two names, then --autostart")
            << L{"--send", "x", "y", "--autostart"} << L{} << "send" << L{"x", "y"};
        QTest::newRow("--autostart first: nothing") << L{"--autostart"} << L{} << "" << L{};
        // Here --autostart suppresses the plain file name, whereas it leaves an explicit --send in
        // force above.
        QTest::newRow("file then --autostart: nothing") << L{"a.txt", "--autostart"} << L{"a.txt"} << "" << L{};
        QTest::newRow("--share without a folder") << L{"--share"} << L{} << "share" << L{};
    }
    void secondStartForwards()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QStringList, files);
        QFETCH(QString, action);
        QFETCH(QStringList, paths);
        // Without a living primary, the second start would become primary itself and never exit.
        QVERIFY(m_primary.state() == QProcess::Running);
        // The row's name gives each row its own folder and therefore its own log.
        const QString dir = makeDir(QStringLiteral("second-%1").arg(QTest::currentDataTag()), files);
        // The primary's log grows from row to row, so only the increase counts.
        const qsizetype before = commands(m_primaryDir).size();

        QProcess second;
        start(second, dir, arguments);
        QVERIFY(runToEnd(second));
        QCOMPARE(second.exitCode(), 0);
        QCOMPARE(steps(dir), (QStringList{
                                 QStringLiteral("Application starting..."),
                                 QStringLiteral("QApplication initialized."),
                                 QStringLiteral("Initializing SingleInstanceManager..."),
                                 QStringLiteral("checkAndForward result: true"),
                                 QStringLiteral("Command forwarded to running instance. Exiting secondary process."),
                             }));

        QString expected;
        if (action.isEmpty()) {
            // Nothing arrived if the next command the first instance sees is this one.
            const QString sentinel = QStringLiteral("/sentinel/%1").arg(++m_sentinels);
            // A command forwarded by mistake would be logged ahead of the sentinel and make the
            // count before + 2. This process shares the row's folder and its log, so the steps are
            // compared before it starts.
            QProcess next;
            start(next, dir, {QStringLiteral("--share"), sentinel});
            QVERIFY(runToEnd(next));
            expected = commandEntry(QStringLiteral("share"), {sentinel});
        } else {
            QStringList absolute;
            for (const QString &path : paths)
                absolute << QDir(dir).filePath(path);
            expected = commandEntry(action, absolute);
        }
        // The second process may be gone before the primary logs the command, so the growth is
        // awaited first, then checked to be exactly one.
        QTRY_VERIFY_WITH_TIMEOUT(commands(m_primaryDir).size() > before, 30000);
        QCOMPARE(commands(m_primaryDir).size(), before + 1);
        QCOMPARE(commands(m_primaryDir).last(), expected);
    }

    // The first instance dies without closing its channel; the next start becomes
    // primary, runs its own command hidden in the tray, and quits cleanly on SIGTERM.
    void staleChannelAfterCrash()
    {
        QVERIFY(m_primary.state() == QProcess::Running);
        m_primary.kill();
        QVERIFY(m_primary.waitForFinished());
        // A killed process can't remove its socket. QDir::System is needed because sockets aren't
        // listed as ordinary files.
        QVERIFY(!QDir(m_root.filePath(QStringLiteral("run"))).entryList(QDir::System).isEmpty());

        const QString dir = makeDir(QStringLiteral("after-crash"));
        QProcess next;
        start(next, dir, {QStringLiteral("--autostart"), QStringLiteral("--send"), QStringLiteral("x")});
        QTRY_VERIFY_WITH_TIMEOUT(steps(dir).contains(QStringLiteral("Entering app.exec()...")), 30000);
        QVERIFY(steps(dir).contains(QStringLiteral("checkAndForward result: false")));
        QVERIFY(steps(dir).contains(QStringLiteral("Started with --autostart. Running silently in system tray.")));
        QVERIFY(!steps(dir).contains(QStringLiteral("Showing window...")));
        QCOMPARE(logEntries(dir).filter(QStringLiteral("Success: true")).size(), 1);
        // The path stays "x": a process's own command is logged as given, while a forwarded one
        // has absolute paths.
        QCOMPARE(commands(dir), QStringList{commandEntry(QStringLiteral("send"), {QStringLiteral("x")})});

        // Shows that the taken-over channel really receives commands; a start without arguments
        // arrives as "show".
        QProcess second;
        start(second, makeDir(QStringLiteral("after-crash-second")), {});
        QVERIFY(runToEnd(second));
        QCOMPARE(second.exitCode(), 0);
        QTRY_COMPARE_WITH_TIMEOUT(commands(dir).size(), 2, 30000);
        QCOMPARE(commands(dir).last(), commandEntry(QStringLiteral("show"), {}));

        ::kill(pid_t(next.processId()), SIGTERM);
        // An unhandled SIGTERM would count as a crash exit and make this false.
        QVERIFY(runToEnd(next));
        QCOMPARE(next.exitCode(), 0);
        QCOMPARE(steps(dir).last(), QStringLiteral("app.exec() exited with code 0"));
        // A normal quit removes the socket that the kill above had left behind.
        QVERIFY(QDir(m_root.filePath(QStringLiteral("run"))).entryList(QDir::System).isEmpty());
    }

    // A command that opens a dialog (share) runs its dialog's loop; commands that come
    // while it is open open theirs on top, and a quit then unwinds them all cleanly.
    void quitWhileCommandDialogsAreOpen()
    {
        const QString dir = makeDir(QStringLiteral("dialogs"));
        const QString folder = makeDir(QStringLiteral("dialogs-shared"));
        QProcess primary;
        start(primary, dir, {});
        QTRY_VERIFY_WITH_TIMEOUT(steps(dir).contains(QStringLiteral("Entering app.exec()...")), 30000);
        for (int i = 1; i <= 3; ++i) {
            QProcess second;
            start(second, makeDir(QStringLiteral("dialogs-second-%1").arg(i)), {QStringLiteral("--share"), folder});
            QVERIFY(runToEnd(second));
            QCOMPARE(second.exitCode(), 0);
            // Waiting for each command before the next start keeps the order fixed, so all three
            // have arrived when the signal is sent.
            QTRY_COMPARE_WITH_TIMEOUT(commands(dir).size(), i, 30000);
        }
        ::kill(pid_t(primary.processId()), SIGTERM);
        // A dialog loop that didn't end would keep the process alive until the timeout and fail
        // here.
        QVERIFY(runToEnd(primary));
        QCOMPARE(primary.exitCode(), 0);
        QCOMPARE(steps(dir).last(), QStringLiteral("app.exec() exited with code 0"));
        QVERIFY(!QFile::exists(QDir(dir).filePath(QStringLiteral("Halcyonbridge_crash.dmp"))));
    }
};

// A core application is enough, because the windows belong to the started processes.
QTEST_GUILESS_MAIN(TestProgramStart)
#include "tst_programstart.moc"
