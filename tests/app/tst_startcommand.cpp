/*
 * Feeds argument lists and raw messages to StartCommand and compares the action and paths that
 * come out. fromArguments keeps paths as typed and leaves the action empty when there is no
 * command; forwardedFromArguments makes paths absolute, falls back to "show", and returns no value
 * when nothing is to be sent. Both depend on which names exist in the current folder, so
 * initTestCase fills a temporary folder and makes it current for the whole run.
 */
#include <QtTest>

#include "app/startcommand.h"

// Both command-line scans, run in a folder holding the files "a.txt", "b.txt",
// "halcyonbridge" (the program path, which is no argument) and the folder "F"; any other
// name does not exist.
class TestStartCommand : public QObject
{
    Q_OBJECT
private:
    // Deleted with its contents when the test object goes, which is after cleanupTestCase has
    // moved the process out of it.
    QTemporaryDir m_dir;
    QString m_previousDir;

    // Puts the program path in front, as in argv, so a row lists only what the user typed. A file
    // of that name exists too, so a scan that failed to skip the first argument would report it as
    // a path to send.
    static QStringList args(const QStringList &rest) { return QStringList{QStringLiteral("halcyonbridge")} + rest; }
    // The name need not exist. Data functions may call this, because m_dir is created with the
    // test object.
    QString abs(const QString &name) const { return QDir::toNativeSeparators(m_dir.filePath(name)); }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        for (const char *name : {"a.txt", "b.txt", "halcyonbridge"}) {
            QFile file(m_dir.filePath(QString::fromLatin1(name)));
            QVERIFY(file.open(QIODevice::WriteOnly));
        }
        QVERIFY(QDir(m_dir.path()).mkdir(QStringLiteral("F")));
        m_previousDir = QDir::currentPath();
        QVERIFY(QDir::setCurrent(m_dir.path()));
    }
    void cleanupTestCase() { QDir::setCurrent(m_previousDir); }

    void ownScan_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("action");
        QTest::addColumn<QStringList>("paths");
        using L = QStringList;
        QTest::newRow("no arguments, the program path is none: no command") << L{} << "" << L{};
        QTest::newRow("--send as the last argument") << L{"--send"} << "send" << L{};
        QTest::newRow("--share as the last argument") << L{"--share"} << "share" << L{};
        // "C" does not exist and is kept all the same: names after --send are taken without a
        // test, while the two before it count because their files exist.
        QTest::newRow("existing files, --send, a name not tested")
            << L{"a.txt", "b.txt", "--send", "C"} << "send" << L{"a.txt", "b.txt", "C"};
        // The file found earlier stays in the list when --share sets the action, so the result
        // holds both a.txt and F.
        QTest::newRow("existing file, then --share F") << L{"a.txt", "--share", "F"} << "share" << L{"a.txt", "F"};
        QTest::newRow("a second --send ends the first")
            << L{"--send", "X", "--send", "Y"} << "send" << L{"X"};
        QTest::newRow("--send stops at any --option") << L{"--send", "X", "--autostart", "Y"} << "send" << L{"X"};
        // a.txt exists but is left out, because nothing more is collected once --share has taken
        // its one argument.
        QTest::newRow("--share takes one argument only") << L{"--share", "F", "a.txt"} << "share" << L{"F"};
        QTest::newRow("unknown option and a missing name: no command") << L{"--verbose", "missing.txt"} << "" << L{};
        QTest::newRow("--autostart is just skipped") << L{"--autostart", "--send", "a.txt"} << "send" << L{"a.txt"};
        // "--SEND" is skipped like an unknown option; the action comes from a.txt, which exists.
        QTest::newRow("options are case-sensitive") << L{"--SEND", "a.txt"} << "send" << L{"a.txt"};
        QTest::newRow("an existing folder counts as send") << L{"F"} << "send" << L{"F"};
        QTest::newRow("paths kept as typed") << L{"./a.txt", "F/../b.txt"} << "send" << L{"./a.txt", "F/../b.txt"};
    }
    void ownScan()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, action);
        QFETCH(QStringList, paths);
        const StartCommand command = StartCommand::fromArguments(args(arguments));
        QCOMPARE(command.action, action);
        QCOMPARE(command.paths, paths);
    }

    void forwardingScan_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<bool>("forwarded");
        QTest::addColumn<QString>("action");
        QTest::addColumn<QStringList>("paths");
        using L = QStringList;
        QTest::newRow("no arguments, the program path is none: show") << L{} << true << "show" << L{};
        QTest::newRow("relative existing file: absolute path") << L{"a.txt"} << true << "send" << L{abs("a.txt")};
        // x and y do not exist, yet both are taken and made absolute. The names after --send are
        // collected first, so the --autostart behind them no longer stops the forwarding, as it
        // does in the next row.
        QTest::newRow("--send two names, then --autostart never reached")
            << L{"--send", "x", "y", "--autostart"} << true << "send" << L{abs("x"), abs("y")};
        QTest::newRow("--autostart first: nothing sent") << L{"--autostart", "--send", "a.txt"} << false << "" << L{};
        QTest::newRow("existing file then --autostart: nothing sent") << L{"a.txt", "--autostart"} << false << "" << L{};
        QTest::newRow("--share without a folder") << L{"--share"} << true << "share" << L{};
        QTest::newRow("--share F") << L{"--share", "F"} << true << "share" << L{abs("F")};
        QTest::newRow("missing name and unknown option: show") << L{"missing", "--x"} << true << "show" << L{};
        QTest::newRow("--AUTOSTART is not the option") << L{"--AUTOSTART"} << true << "show" << L{};
        // The same argument keeps its dots in ownScan; here "F/../b.txt" is reduced to b.txt in
        // the test folder.
        QTest::newRow("dot segments resolved") << L{"--send", "F/../b.txt"} << true << "send" << L{abs("b.txt")};
        QTest::newRow("absolute path kept") << L{"--send", "/etc/hosts"} << true << "send" << L{"/etc/hosts"};
    }
    void forwardingScan()
    {
        QFETCH(QStringList, arguments);
        QFETCH(bool, forwarded);
        QFETCH(QString, action);
        QFETCH(QStringList, paths);
        const std::optional<StartCommand> command = StartCommand::forwardedFromArguments(args(arguments));
        // Compared before the value is used. In rows that expect no value, the action and paths
        // columns are only placeholders and the test ends below.
        QCOMPARE(command.has_value(), forwarded);
        if (!command)
            return;
        QCOMPARE(command->action, action);
        QCOMPARE(command->paths, paths);
    }

    void messageIsCompactJson()
    {
        const StartCommand command{QStringLiteral("send"), {QStringLiteral("/tmp/a b"), QStringLiteral("/tmp/文件.txt")}};
        QCOMPARE(command.toMessage(), QByteArray(R"({"action":"send","paths":["/tmp/a b","/tmp/文件.txt"]})"));
        QCOMPARE(StartCommand::fromMessage(command.toMessage()), std::optional<StartCommand>(command));
        // The extra parentheses keep the comma inside the braces from being read as a separator of
        // macro arguments. An empty list is still written as a key.
        QCOMPARE((StartCommand{QStringLiteral("show"), {}}.toMessage()), QByteArray(R"({"action":"show","paths":[]})"));
    }

    void receivedMessage_data()
    {
        QTest::addColumn<QByteArray>("message");
        QTest::addColumn<bool>("accepted");
        QTest::addColumn<QString>("action");
        QTest::addColumn<QStringList>("paths");
        using L = QStringList;
        // Any JSON object is accepted, and missing keys read as empty. The caller therefore gets a
        // value whose action is empty, which is not the same as getting no value.
        QTest::newRow("empty object") << QByteArray("{}") << true << "" << L{};
        QTest::newRow("paths not an array") << QByteArray(R"({"action":"send","paths":"/a"})") << true << "send" << L{};
        // The number 7 turns into an empty string instead of being dropped, so the list keeps its
        // length and the position of "/b".
        QTest::newRow("non-string path becomes empty")
            << QByteArray(R"({"action":"send","paths":["/a",7,"/b"]})") << true << "send" << L{"/a", "", "/b"};
        QTest::newRow("unknown keys ignored") << QByteArray(R"({"x":1,"action":"show"})") << true << "show" << L{};
        QTest::newRow("array root") << QByteArray(R"(["show"])") << false << "" << L{};
        // Broken off inside a string, so there is no complete object and no value, even though the
        // action could be partly read.
        QTest::newRow("truncated") << QByteArray("{\"action\":\"sh") << false << "" << L{};
        QTest::newRow("empty") << QByteArray() << false << "" << L{};
    }
    void receivedMessage()
    {
        QFETCH(QByteArray, message);
        QFETCH(bool, accepted);
        QFETCH(QString, action);
        QFETCH(QStringList, paths);
        const std::optional<StartCommand> command = StartCommand::fromMessage(message);
        QCOMPARE(command.has_value(), accepted);
        if (!command)
            return;
        QCOMPARE(command->action, action);
        QCOMPARE(command->paths, paths);
    }
};

QTEST_GUILESS_MAIN(TestStartCommand)
#include "tst_startcommand.moc"
