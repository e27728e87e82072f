/*
 * Installs the autostart entry and the file-manager menus through DesktopIntegration into a
 * temporary config and data home, then checks what each written command would start. Most cases
 * follow one path: locations() points the object at the temporary homes, an install or enable call
 * writes files, and the result is parsed or run. Where a command is run, a small recorder script
 * stands in for the program and leaves its arguments in a file that recorded() reads back. The
 * cases share one temporary root, which init() partly clears, so none may count on files from
 * another.
 */
#include <QtTest>

#include "app/singleinstancemanager.h"
#include "platform/desktopentry.h"
#include "platform/desktopintegration.h"
#include "platform/thunaractions.h"
#include "testfiles.h"

#include <QDirIterator>
#include <QTemporaryDir>

// The desktop entries written into temporary XDG homes, read back the way the
// desktops read them: GLib's launcher and validator where installed, GLib's key-file
// and argv parsers (what Nemo and Thunar use), and /bin/sh for the Nautilus scripts.
// The last case runs a Nautilus script against the real program, which hands the
// selection to a listening instance (this test's network namespace keeps the program
// off the real network should it ever start the services).
namespace {

// A user's own Thunar file with one action that carries no id. It has a document type, a
// translated name and blank lines so that an edit followed by a removal can be compared byte for
// byte with text that a careless rewrite would change.
const QString ThunarDefault = QStringLiteral(
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE actions [\n"
    "  <!ELEMENT actions (action)+>\n"
    "  <!ELEMENT name (#PCDATA)>\n"
    "]>\n"
    "<actions>\n"
    "\n"
    "  <action>\n"
    "    <icon>utilities-terminal</icon>\n"
    "    <patterns>*</patterns>\n"
    "    <name>Open Terminal Here</name>\n"
    "    <name xml:lang=\"zh_CN\">在这里打开终端</name>\n"
    "    <command>exo-open --working-directory %f --launch TerminalEmulator</command>\n"
    "    <startup-notify/>\n"
    "    <directories/>\n"
    "  </action>\n"
    "\n"
    "</actions>\n");

// Reads a key-file value with GLib, expands %% as Nemo does and splits it with GLib's
// shell-like argv parser: the path a Nemo action (or, without the key file, a Thunar
// command) really starts.
const char GlibArgv[] = R"(
import json, re, sys
from gi.repository import GLib
kind, source = sys.argv[1], sys.argv[2]
if kind == 'nemo':
    kf = GLib.KeyFile()
    kf.load_from_file(source, GLib.KeyFileFlags.NONE)
    source = re.sub('%(.)', lambda m: '%' if m.group(1) == '%' else m.group(0), kf.get_string('Nemo Action', 'Exec'))
print(json.dumps(GLib.shell_parse_argv(source)[1]))
)";

// Paths come back relative to root, so they can be compared with names written in the tests.
// Folders are not listed: an empty folder left behind by a removal does not show up in a
// comparison.
QStringList filesUnder(const QString &root)
{
    QStringList files;
    // Hidden and system files are asked for explicitly because the default filters would pass over
    // them, and a stray file of that kind should fail the comparison too.
    QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext())
        files << QDir(root).relativeFilePath(it.next());
    // The iterator promises no order, so two listings can only be compared once sorted.
    files.sort();
    return files;
}

// Debian's Python, which has the python3-gi package (another python3 may come first on PATH).
QString systemPython()
{
    return QFileInfo::exists(QStringLiteral("/usr/bin/python3")) ? QStringLiteral("/usr/bin/python3") : QStringLiteral("python3");
}

bool hasGlibPython()
{
    // A Python that cannot be started gives a negative result and one without the module a
    // non-zero exit code, so both count as not available.
    return QProcess::execute(systemPython(), {QStringLiteral("-c"), QStringLiteral("from gi.repository import GLib")}) == 0;
}

// What an Exec line starts: a program path with '%' in it is started through /bin/sh.
QStringList started(QStringList argv)
{
    // Drops the shell, its -c and the script text. For example {"/bin/sh", "-c", script,
    // "/x/100%/halcyonbridge", "--autostart"} becomes {"/x/100%/halcyonbridge", "--autostart"}.
    // The size check makes sure something remains after the three are gone, and a directly started
    // program passes through unchanged.
    if (argv.size() > 3 && argv.at(0) == QLatin1String("/bin/sh") && argv.at(1) == QLatin1String("-c"))
        argv.erase(argv.begin(), argv.begin() + 3);
    return argv;
}

} // namespace

class TestDesktopIntegration : public QObject
{
    Q_OBJECT

    QTemporaryDir m_root;
    // The path given to the recorder through HB_ARGS_OUT. It lies directly under the root, outside
    // the folders that init() clears, so init() removes it separately.
    QString m_argsFile;

    // The values go in by position: config home, data home, program path. The program need not
    // exist, and several cases pass a path under /opt that is never created, because they only
    // look at the files written.
    DesktopIntegration::Locations locations(const QString &program) const
    {
        return {m_root.filePath(QStringLiteral("config")), m_root.filePath(QStringLiteral("data")), program};
    }

    // An executable at root/folder/halcyonbridge that records how it was started.
    QString makeRecorder(const QString &folder) const
    {
        const QString path = m_root.filePath(folder + QStringLiteral("/halcyonbridge"));
        // The shell's printf repeats its format for each argument, so every one ends in a NUL,
        // which cannot occur inside an argument. Blanks, quotes and line breaks in a path
        // therefore survive the round trip. The first item is $0, which shows the path the program
        // was started under.
        if (!TestFiles::put(path, "#!/bin/sh\nprintf '%s\\0' \"$0\" \"$@\" > \"$HB_ARGS_OUT\"\n"))
            return QString();
        // Without the execute permission the desktop entries and scripts could not start the
        // recorder at all.
        QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        return path;
    }

    QStringList recorded() const
    {
        // Each argument has a closing NUL, so the split yields one empty item too many:
        // "p\0--send\0" gives {"p", "--send", ""}. Only that one is dropped, so an argument that
        // really was empty at the end would still be seen.
        QStringList args = QString::fromUtf8(TestFiles::read(m_argsFile)).split(QLatin1Char('\0'));
        if (!args.isEmpty() && args.last().isEmpty())
            args.removeLast();
        return args;
    }

    // True only when the program ended by itself with exit code 0 within 30 seconds. Output is
    // standard output followed by standard error, and it is left untouched when the program could
    // not be started or did not finish in time.
    bool run(const QString &program, const QStringList &arguments, const QString &workingDir = QString(),
             QByteArray *output = nullptr)
    {
        QProcess process;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // The variable is inherited down the chain, so the recorder sees it even when a launcher
        // or a Nautilus script starts it rather than this process.
        env.insert(QStringLiteral("HB_ARGS_OUT"), m_argsFile);
        process.setProcessEnvironment(env);
        if (!workingDir.isEmpty())
            process.setWorkingDirectory(workingDir);
        process.start(program, arguments);
        if (!process.waitForFinished(30000)) {
            process.kill();
            return false;
        }
        if (output)
            *output = process.readAllStandardOutput() + process.readAllStandardError();
        return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    }

    // With kind "nemo" the source is the path of an action file, and with "argv" it is the command
    // line itself. The list travels back as JSON so that blanks and quotes in an argument stay
    // intact. A failed run returns Python's output as the only item, which makes the caller's
    // comparison fail with the reason in view.
    QStringList glibArgv(const QString &kind, const QString &source)
    {
        QByteArray out;
        if (!run(systemPython(), {QStringLiteral("-c"), QString::fromLatin1(GlibArgv), kind, source}, QString(), &out))
            return {QStringLiteral("python failed: ") + QString::fromUtf8(out)};
        QStringList argv;
        for (const QJsonValue &v : QJsonDocument::fromJson(out).array())
            argv << v.toString();
        return argv;
    }

private Q_SLOTS:
    void initTestCase()
    {
        // A failure here keeps Qt Test from running the cases, so none of them writes to a path
        // built from an invalid root.
        QVERIFY(m_root.isValid());
        m_argsFile = m_root.filePath(QStringLiteral("args.bin"));
    }

    // Qt Test calls this before each case and each data row. Recorder folders such as "a b" are
    // not removed and can remain from earlier rows, which is why a case that compares file
    // listings has to take its own starting list. The old argument record must go, or it could
    // satisfy the next comparison before the program has run.
    void init()
    {
        for (const QString &dir : {QStringLiteral("config"), QStringLiteral("data"), QStringLiteral("work")})
            QDir(m_root.filePath(dir)).removeRecursively();
        QFile::remove(m_argsFile);
    }

    void xdgHomesFromEnvironment()
    {
        const QByteArray config = qgetenv("XDG_CONFIG_HOME"), data = qgetenv("XDG_DATA_HOME");
        // A failing QCOMPARE returns from the function at once. The guard puts the variables back
        // on that path as well, so later cases do not see the made-up homes.
        const auto restore = qScopeGuard([&] {
            qputenv("XDG_CONFIG_HOME", config);
            qputenv("XDG_DATA_HOME", data);
        });
        qputenv("XDG_CONFIG_HOME", "/tmp/hb-config/");
        qputenv("XDG_DATA_HOME", "relative/data"); // not absolute: ignored, as the base-directory rules say
        const DesktopIntegration::Locations here = DesktopIntegration::userLocations();
        // The trailing slash given above is expected to be gone, which keeps paths built from the
        // home free of a double slash.
        QCOMPARE(here.configHome, QStringLiteral("/tmp/hb-config"));
        QCOMPARE(here.dataHome, QDir::homePath() + QStringLiteral("/.local/share"));
        QCOMPARE(DesktopIntegration(here).autoStartFile(), QStringLiteral("/tmp/hb-config/autostart/halcyonbridge.desktop"));
        QCOMPARE(here.programPath, QCoreApplication::applicationFilePath());
    }

    // Every entry starts exactly the program, whatever its folder is called.
    void entriesKeepProgramPathOneArgument_data()
    {
        // Each folder name carries characters that some layer treats specially: the quoting of
        // Exec lines, the shell, or the % codes of desktop entries. In the percent row the folder
        // itself contains %F, which must stay a part of the path while the separate %F argument
        // stays a code.
        QTest::addColumn<QString>("folder");
        QTest::newRow("plain") << "bin";
        QTest::newRow("blank, quote and dollar") << "a b/it's $x";
        QTest::newRow("backslash and double quote") << "back\\slash \"q\"";
        QTest::newRow("percent and backtick") << "100% `tick` %F";
        QTest::newRow("shell specials") << "~x;y#z (1) & <2>|*?";
    }
    void entriesKeepProgramPathOneArgument()
    {
        QFETCH(QString, folder);
        const QString program = makeRecorder(folder);
        QVERIFY(!program.isEmpty());
        const DesktopIntegration desktop(locations(program));

        // Autostart: our reader, GLib's validator and GLib's launcher agree.
        QVERIFY(desktop.setAutoStartEnabled(true));
        QVERIFY(desktop.isAutoStartEnabled());
        bool ok = false;
        const DesktopEntry entry = DesktopEntry::read(desktop.autoStartFile(), &ok);
        QVERIFY(ok);
        // splitExec only splits and unquotes, and started() takes off a shell wrapper if there is
        // one. What remains must be the path as a single item followed by the option, however the
        // line was quoted.
        QCOMPARE(started(DesktopEntry::splitExec(entry.value("Desktop Entry", "Exec"), &ok)), QStringList({program, "--autostart"}));
        QVERIFY(ok);
        QByteArray out;
        // The output must be empty as well, so a mere warning from the validator, which does not
        // change its exit code, also fails the row.
        if (!QStandardPaths::findExecutable("desktop-file-validate").isEmpty())
            QVERIFY2(run("desktop-file-validate", {desktop.autoStartFile()}, QString(), &out) && out.isEmpty(), out.constData());
        if (!QStandardPaths::findExecutable("gio").isEmpty()) {
            QVERIFY2(run("gio", {"launch", desktop.autoStartFile()}, QString(), &out), out.constData());
            // The launcher may return before the recorder has written its file, so the record is
            // polled instead of read once.
            QTRY_COMPARE(recorded(), QStringList({program, "--autostart"}));
        }

        // File managers.
        QVERIFY(desktop.installContextMenu());
        const QString data = m_root.filePath("data/");
        const DesktopEntry sendMenu = DesktopEntry::read(data + "kio/servicemenus/halcyonbridge-send.desktop", &ok);
        QVERIFY(ok);
        // The code is compared unexpanded, since the file manager fills it in: %F for all selected
        // files when sending, %f for a single one when sharing.
        QCOMPARE(started(DesktopEntry::splitExec(sendMenu.value("Desktop Action send", "Exec"))), QStringList({program, "--send", "%F"}));
        const DesktopEntry shareMenu = DesktopEntry::read(data + "kio/servicemenus/halcyonbridge-share.desktop", &ok);
        QCOMPARE(started(DesktopEntry::splitExec(shareMenu.value("Desktop Action share", "Exec"))), QStringList({program, "--share", "%f"}));
        QCOMPARE(shareMenu.value("Desktop Action share", "Name"), DesktopIntegration::ShareLabel);

        // The skip comes this late on purpose of order: the checks above have already run and a
        // failure in them is still reported on a machine without the Python module.
        if (!hasGlibPython())
            QSKIP("python3-gi is needed to read the Nemo and Thunar entries as GLib does");
        // The Python script turns only %% into a plain % and leaves other codes alone, so %F and
        // %P are expected back as they were written.
        QCOMPARE(glibArgv("nemo", data + "nemo/actions/halcyonbridge-send.nemo_action"), QStringList({program, "--send", "%F"}));
        QCOMPARE(glibArgv("nemo", data + "nemo/actions/halcyonbridge-share-here.nemo_action"),
                 QStringList({program, "--share", "%P"}));
    }

    // Nautilus runs a script in the open folder with the selection, relative to it.
    void nautilusScriptsPassAbsolutePaths()
    {
        const QString program = makeRecorder("a b/it's $x");
        const DesktopIntegration desktop(locations(program));
        QVERIFY(desktop.installContextMenu());
        const QString scripts = m_root.filePath("data/nautilus/scripts/");
        const QString folder = m_root.filePath("work/open folder");
        QVERIFY(QDir().mkpath(folder));

        // The three names cover a relative path with a blank, an absolute path that must stay as
        // it is, and a file called like an option. The last one has to arrive as folder/--share,
        // or the program would take it for a command. None of the files exists, so the script must
        // not depend on that.
        QVERIFY(run(scripts + DesktopIntegration::SendLabel, {"one file.txt", "/elsewhere/it's two", "--share"}, folder));
        // Read without polling: run() returns only when the script has ended, and by then the
        // record must be complete. Each start overwrites the record of the one before.
        QCOMPARE(recorded(), QStringList({program, "--send", folder + "/one file.txt", "/elsewhere/it's two", folder + "/--share"}));

        QVERIFY(run(scripts + DesktopIntegration::ShareLabel, {"sub dir"}, folder));
        QCOMPARE(recorded(), QStringList({program, "--share", folder + "/sub dir"}));
        QVERIFY(run(scripts + DesktopIntegration::ShareLabel, {}, folder)); // the background of the open folder
        QCOMPARE(recorded(), QStringList({program, "--share", folder}));
    }

    void autoStartState_data()
    {
        // A null byte array stands for no file at all, which autoStartState() tells apart from a
        // file with content by isNull().
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<bool>("enabled");
        const QByteArray head = "[Desktop Entry]\nType=Application\nName=Halcyonbridge\n";
        QTest::newRow("no entry") << QByteArray() << false;
        // The path in Exec does not have to match the current program or exist. An entry left from
        // an earlier location still counts as switched on.
        QTest::newRow("ours, program moved since") << head + "Exec=/gone/halcyonbridge --autostart\n" << true;
        QTest::newRow("comment first") << "# mine\n\n" + head + "Exec=x\n" << true;
        QTest::newRow("hidden") << head + "Exec=x --autostart\nHidden=true\n" << false;
        QTest::newRow("switched off in desktop settings") << head + "Exec=x\nX-GNOME-Autostart-enabled=false\n" << false;
        QTest::newRow("no Exec") << head << false;
        // The opening quote never closes, so the line cannot be split into a command, and an entry
        // that cannot start anything counts as off.
        QTest::newRow("unterminated quote") << head + "Exec=\"/a b/halcyonbridge --autostart\n" << false;
        QTest::newRow("a link, not an application") << QByteArray("[Desktop Entry]\nType=Link\nURL=x\nExec=x\n") << false;
        QTest::newRow("another group first") << "[Other]\nA=b\n" + head + "Exec=x\n" << false;
        QTest::newRow("not an entry") << QByteArray("Exec=x\n") << false;
    }
    void autoStartState()
    {
        QFETCH(QByteArray, content);
        QFETCH(bool, enabled);
        const DesktopIntegration desktop(locations("/opt/hb/halcyonbridge"));
        if (!content.isNull())
            QVERIFY(TestFiles::put(desktop.autoStartFile(), content));
        // The state is read before anything is written. Then the same file goes through on and
        // off, so each row also proves that a hidden, broken or foreign entry is replaced when
        // switching on and removed when switching off.
        QCOMPARE(desktop.isAutoStartEnabled(), enabled);
        // Switching on always writes a fresh entry of ours.
        QVERIFY(desktop.setAutoStartEnabled(true));
        QVERIFY(desktop.isAutoStartEnabled());
        QVERIFY(desktop.setAutoStartEnabled(false));
        QVERIFY(!QFileInfo::exists(desktop.autoStartFile()));
        QVERIFY(desktop.setAutoStartEnabled(false)); // nothing to remove is no failure
    }

    // Install and remove touch exactly the files they own, and nothing of the user's.
    void installAndRemoveOwnExactlyTheirFiles()
    {
        const DesktopIntegration desktop(locations("/opt/hb/halcyonbridge"));
        // One file of the user's in each folder the installation writes to. The Thunar file
        // differs from the rest: it is edited in place rather than added, so its bytes are
        // compared again at the end.
        const QMap<QString, QByteArray> users = {
            {"data/nautilus/scripts/My script", "#!/bin/sh\n"},
            {"data/nemo/actions/mine.nemo_action", "[Nemo Action]\n"},
            {"data/kio/servicemenus/mine.desktop", "[Desktop Entry]\n"},
            {"config/autostart/other.desktop", "[Desktop Entry]\n"},
            {"config/Thunar/uca.xml", ThunarDefault.toUtf8()},
        };
        for (auto it = users.begin(); it != users.end(); ++it)
            QVERIFY(TestFiles::put(m_root.filePath(it.key()), it.value()));
        // Taken before the installation because the root can hold recorders from earlier cases,
        // and they have to appear on both sides of the comparison.
        const QStringList before = filesUnder(m_root.path());
        QStringList owned;
        for (const QString &path : desktop.contextMenuFiles())
            owned << QDir(m_root.path()).relativeFilePath(path);

        QVERIFY(!desktop.isContextMenuInstalled());
        QVERIFY(desktop.installContextMenu());
        QVERIFY(desktop.isContextMenuInstalled());
        // The sum also shows that contextMenuFiles() leaves out the Thunar file. That file is
        // already in the first list, so naming it again would make the expected list one entry too
        // long.
        QStringList expected = before + owned;
        expected.sort();
        QCOMPARE(filesUnder(m_root.path()), expected);
        for (const QString &path : desktop.contextMenuFiles()) {
            const bool runnable = !path.endsWith(".nemo_action"); // scripts and Dolphin's service menus
            QVERIFY2(QFileInfo(path).isExecutable() == runnable, qPrintable(path));
        }
        QStringList ids = ThunarActions::actionIds(desktop.thunarActionsFile());
        // The user's action comes first with an empty id because it has none, and the two new
        // actions follow it.
        QCOMPARE(ids, QStringList({QString(), "halcyonbridge-send", "halcyonbridge-share"}));

        QVERIFY(desktop.installContextMenu()); // again: rewritten, nothing doubled
        QCOMPARE(filesUnder(m_root.path()), expected);
        QCOMPARE(ThunarActions::actionIds(desktop.thunarActionsFile()), ids);

        // The autostart entry is not part of the context menu, so it is switched off again here.
        // Otherwise removeContextMenu() would leave it behind and the final listing would differ.
        QVERIFY(desktop.setAutoStartEnabled(true));
        QVERIFY(filesUnder(m_root.path()).contains("config/autostart/halcyonbridge.desktop"));
        QVERIFY(desktop.setAutoStartEnabled(false));

        // The send script deleted by hand: not installed any more, though the rest is there.
        QVERIFY(QFile::remove(desktop.contextMenuFiles().constFirst()));
        QVERIFY(!desktop.isContextMenuInstalled());

        // One of the files is already gone at this point, so the removal also has to succeed on an
        // incomplete installation.
        QVERIFY(desktop.removeContextMenu());
        QVERIFY(!desktop.isContextMenuInstalled());
        QCOMPARE(filesUnder(m_root.path()), before);
        for (auto it = users.begin(); it != users.end(); ++it)
            QCOMPARE(TestFiles::read(m_root.filePath(it.key())), it.value());
        QVERIFY(desktop.removeContextMenu()); // nothing left to remove
    }

    void thunarActionsOnlyWhereSafe_data()
    {
        // The second column says whether the installation may edit the file. Only a well-formed
        // UTF-8 document with an actions root qualifies.
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<bool>("edited");
        QTest::newRow("empty actions element") << QByteArray("<?xml version=\"1.0\"?>\n<actions/>\n") << true;
        QTest::newRow("one line") << QByteArray("<actions><action><name>x</name></action></actions>") << true;
        QTest::newRow("not well-formed") << QByteArray("<actions><action></actions>\n") << false;
        QTest::newRow("another root") << QByteArray("<menu/>\n") << false;
        // The bytes are plain ASCII and would read the same in UTF-8, yet the declared encoding
        // alone is enough to leave the file as it is.
        QTest::newRow("not UTF-8") << QByteArray("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<actions/>\n") << false;
        QTest::newRow("invalid UTF-8 bytes") << QByteArray("<actions><action><name>\xff</name></action></actions>") << false;
    }
    void thunarActionsOnlyWhereSafe()
    {
        QFETCH(QByteArray, content);
        QFETCH(bool, edited);
        const DesktopIntegration desktop(locations("/opt/hb/halcyonbridge"));
        QVERIFY(TestFiles::put(desktop.thunarActionsFile(), content));
        // Expected to succeed in every row: a Thunar file that cannot be edited does not make the
        // rest of the installation fail.
        QVERIFY(desktop.installContextMenu());
        const QStringList ids = ThunarActions::actionIds(desktop.thunarActionsFile());
        // The condition holds only when both ids are present. For a refused file a single added
        // action would slip through here, and the byte comparison below catches it.
        QCOMPARE(ids.contains("halcyonbridge-send") && ids.contains("halcyonbridge-share"), edited);
        if (!edited)
            QCOMPARE(TestFiles::read(desktop.thunarActionsFile()), content);
        QVERIFY(desktop.removeContextMenu());
        // For the edited rows only the absence of the id is checked, not the original bytes. An
        // empty actions element, for instance, may come back written differently.
        QVERIFY(!ThunarActions::actionIds(desktop.thunarActionsFile()).contains("halcyonbridge-send"));
        if (!edited)
            QCOMPARE(TestFiles::read(desktop.thunarActionsFile()), content);
    }

    void thunarActionsFileNeverCreatedOrFollowed()
    {
        const DesktopIntegration desktop(locations("/opt/hb/halcyonbridge"));
        QVERIFY(desktop.installContextMenu());
        QVERIFY(!QFileInfo::exists(desktop.thunarActionsFile()));

        const QString target = m_root.filePath("config/elsewhere.xml");
        QVERIFY(TestFiles::put(target, ThunarDefault.toUtf8()));
        // Creating a link does not create its folder, so the Thunar folder has to exist first.
        QVERIFY(QDir().mkpath(QFileInfo(desktop.thunarActionsFile()).path()));
        QVERIFY(QFile::link(target, desktop.thunarActionsFile()));
        QVERIFY(desktop.installContextMenu());
        // Two ways of going wrong are covered: replacing the link with a regular file fails here,
        // and writing through it changes the target compared on the next line.
        QVERIFY(QFileInfo(desktop.thunarActionsFile()).isSymLink());
        QCOMPARE(TestFiles::read(target), ThunarDefault.toUtf8());
    }

    void thunarCommandsStartTheProgram()
    {
        if (!hasGlibPython())
            QSKIP("python3-gi is needed to split the commands as Thunar does");
        // Nothing is created at this path. The commands are only split into arguments, never
        // started.
        const QString program = m_root.filePath("a b/it's $x/back\\slash/halcyonbridge");
        const DesktopIntegration desktop(locations(program));
        QVERIFY(TestFiles::put(desktop.thunarActionsFile(), ThunarDefault.toUtf8()));
        QVERIFY(desktop.installContextMenu());
        QFile file(desktop.thunarActionsFile());
        QVERIFY(file.open(QIODevice::ReadOnly));
        QXmlStreamReader xml(&file);
        QStringList commands;
        while (!xml.atEnd()) {
            if (xml.readNext() == QXmlStreamReader::StartElement && xml.name() == QLatin1String("command"))
                commands << xml.readElementText();
        }
        // The loop ends on a parse error as well as at the end of the document, so the two have to
        // be told apart.
        QVERIFY(!xml.hasError());
        // Index 0 is the user's terminal command. The added ones follow as send and then share.
        QCOMPARE(commands.size(), 3);
        QCOMPARE(glibArgv("argv", commands.at(1)), QStringList({program, "--send", "%F"}));
        QCOMPARE(glibArgv("argv", commands.at(2)), QStringList({program, "--share", "%f"}));
    }

    // The issue's scenario end to end: the real program under an awkward folder name,
    // started by the Nautilus script, forwards the selection to the running instance.
    void nautilusScriptForwardsToRunningInstance()
    {
        const QString program = m_root.filePath("work/a b/it's $x/halcyonbridge");
        QVERIFY(QDir().mkpath(QFileInfo(program).path()));
        // The link lets the built program be started under the awkward path without copying it. It
        // lies below "work", so init() clears it away.
        QVERIFY(QFile::link(QStringLiteral(HALCYONBRIDGE_PATH), program));
        const DesktopIntegration desktop(locations(program));
        QVERIFY(desktop.installContextMenu());
        const QString folder = m_root.filePath("work/open folder");
        QVERIFY(TestFiles::put(folder + "/first file.txt", "1"));
        QVERIFY(TestFiles::put(folder + "/it's second.txt", "2"));

        SingleInstanceManager primary;
        // False means that no other instance took the command, so this object becomes the
        // listening one. That has to happen before the script starts, or the program would find
        // nobody to hand the selection to.
        QVERIFY(!primary.checkAndForward({QStringLiteral("halcyonbridge")}));
        QVERIFY(primary.isListening());
        QSignalSpy commands(&primary, &SingleInstanceManager::commandReceived);

        // run() cannot be used here because it blocks without an event loop. The listening
        // instance lives in this same process and can only accept the connection while the QTRY
        // macros below process events.
        QProcess script;
        script.setWorkingDirectory(folder);
        script.setProcessChannelMode(QProcess::ForwardedChannels);
        script.start(m_root.filePath("data/nautilus/scripts/") + DesktopIntegration::SendLabel,
                     {"first file.txt", "it's second.txt"});
        QVERIFY(script.waitForStarted());
        QTRY_COMPARE_WITH_TIMEOUT(commands.size(), 1, 20000);
        QTRY_COMPARE_WITH_TIMEOUT(script.state(), QProcess::NotRunning, 20000);
        QCOMPARE(script.exitCode(), 0); // the second start ended after handing over
        QCOMPARE(commands.at(0).at(0).toString(), QStringLiteral("send"));
        QCOMPARE(commands.at(0).at(1).toStringList(), QStringList({folder + "/first file.txt", folder + "/it's second.txt"}));
    }
};

// The cases need only a core application, so they run without a display.
QTEST_GUILESS_MAIN(TestDesktopIntegration)
#include "tst_desktopintegration.moc"
