/*
 * Checks the rules behind MediaPreviewDialog: which kind of preview a file name gets, which
 * external player is found first, and where a URL goes when it is to be played. FakeDesktop builds
 * folders of fake programs in a temporary directory and passes them on as ExternalPlayer::Options,
 * so the results do not depend on what is installed. recording() adds hooks that note what would
 * be started or opened and return a chosen outcome, which makes the fallback from player to
 * browser visible. The last test keeps the default start and runs a script to see the arguments
 * that arrive.
 */
#include <QtTest>

#include "shareuitestsupport.h"

#include "ui/share/mediapreviewdialog.h"

#include <QTemporaryDir>

namespace {

// Folders standing in for PATH, the system's and the user's Flatpak exports and
// /snap/bin, filled with fake programs.
struct FakeDesktop
{
    // Deletes the whole tree on destruction, so a FakeDesktop has to outlive the lookups made in
    // it.
    QTemporaryDir root;

    // Only builds the path. A folder exists once something is put into it, so a search also meets
    // folders that are missing.
    QString dir(const QString &which) const { return root.filePath(which); }

    // which/name as an executable (or, with executable false, a plain file).
    QString install(const QString &which, const QString &name, bool executable = true) const
    {
        QDir().mkpath(dir(which));
        const QString path = dir(which) + QLatin1Char('/') + name;
        QFile file(path);
        // An empty path tells the caller that the program could not be written.
        if (!file.open(QIODevice::WriteOnly))
            return QString();
        file.write("#!/bin/sh\nexit 0\n");
        file.close();
        // The rights are set in full here, and the execute bit alone separates a program from a
        // plain file.
        QFile::Permissions permissions = QFile::ReadOwner | QFile::WriteOwner;
        if (executable)
            permissions |= QFile::ExeOwner;
        file.setPermissions(permissions);
        return path;
    }

    ExternalPlayer::Options options() const
    {
        ExternalPlayer::Options o;
        o.pathDirs = {dir("bin"), dir("usr-bin")};
        // The order counts: for the same player the system's export is found before the user's.
        o.flatpakExportDirs = {dir("flatpak-system"), dir("flatpak-user")};
        o.snapBinDirs = {dir("snap")};
        return o;
    }
};

// What the hooks set by recording() were asked to do, in order of the calls.
struct Calls
{
    QList<QPair<QString, QStringList>> started;
    QList<QUrl> opened;
};

// The hooks keep a reference to calls, so it must outlive the returned player. An attempt is noted
// even if it is set to fail, which lets a test see a failed start followed by a page being opened.
ExternalPlayer recording(const FakeDesktop &desktop, Calls &calls, bool startWorks, bool openWorks)
{
    ExternalPlayer::Options o = desktop.options();
    o.start = [&calls, startWorks](const QString &program, const QStringList &args) {
        calls.started.append({program, args});
        return startWorks;
    };
    o.openUrl = [&calls, openWorks](const QUrl &url) {
        calls.opened.append(url);
        return openWorks;
    };
    return ExternalPlayer(o);
}

// The escapes matter: %26 is an & inside the password, and decoding it on the way would cut the
// value to p and begin a new parameter.
const QString Stream = QStringLiteral("http://10.0.0.5:8080/api/stream?shareId=s1&path=Films/a%20b.mkv&password=p%26q");

} // namespace

using Files = QList<QPair<QString, QString>>; // (folder, name)

class TestMediaPreviewRules : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void cleanup() { ShareUi::useLanguage(QStringLiteral("zh_CN")); }

    void previewKinds_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("kind");
        // As the rows show, 0 is for pictures, 1 for text, 2 for video and sound, and 3 for names
        // that fit none of these. The part after the last dot decides, whatever its case.
        QTest::newRow("upper-case picture") << "Photo.JPG" << 0;
        QTest::newRow("svg") << "x.svg" << 0;
        QTest::newRow("tiff") << "scan.tiff" << 0;
        QTest::newRow("ts is a video, not TypeScript") << "clip.TS" << 2;
        QTest::newRow("opus") << "song.opus" << 2;
        QTest::newRow("3gp") << "old.3gp" << 2;
        QTest::newRow("hidden file by its suffix") << ".gitignore" << 1;
        QTest::newRow("source code") << "main.CPP" << 1;
        QTest::newRow("web page") << "index.html" << 1;
        QTest::newRow("no dot") << "README" << 3;
        QTest::newRow("unknown suffix") << "data.bin" << 3;
        QTest::newRow("trailing dot") << "odd." << 3;
        QTest::newRow("only the last suffix counts") << "movie.mp4.part" << 3;
    }
    void previewKinds()
    {
        QFETCH(QString, name);
        QFETCH(int, kind);
        QCOMPARE(MediaPreviewDialog::mediaKindForFile(name), kind);
    }

    void playerSearchOrder_data()
    {
        QTest::addColumn<Files>("installed");
        QTest::addColumn<Files>("notPrograms"); // files that must not count
        QTest::addColumn<QString>("found");     // folder/name, empty for none
        QTest::addColumn<QString>("name");
        QTest::newRow("none") << Files{} << Files{} << "" << "系统播放器";
        QTest::newRow("mpv before vlc") << Files{{"usr-bin", "vlc"}, {"bin", "mpv"}} << Files{} << "bin/mpv" << "mpv";
        // totem lies in the earlier folder and vlc still wins, so the order of players ranks above
        // the order of folders.
        QTest::newRow("vlc before totem") << Files{{"bin", "totem"}, {"usr-bin", "vlc"}} << Files{} << "usr-bin/vlc"
                                          << "VLC";
        QTest::newRow("the rest in order") << Files{{"bin", "dragon"}, {"bin", "haruna"}, {"bin", "smplayer"}}
                                           << Files{} << "bin/smplayer" << "SMPlayer";
        QTest::newRow("GNOME Videos") << Files{{"bin", "totem"}, {"bin", "dragon"}} << Files{} << "bin/totem"
                                      << "GNOME Videos";
        // mpv leads the order of players, yet haruna is taken: PATH is searched for all players
        // before Flatpak is looked at, and Flatpak in the same way before snap.
        QTest::newRow("PATH before Flatpak") << Files{{"flatpak-system", "io.mpv.Mpv"}, {"bin", "haruna"}} << Files{}
                                             << "bin/haruna" << "Haruna";
        QTest::newRow("Flatpak by player order")
            << Files{{"flatpak-system", "org.gnome.Totem"}, {"flatpak-user", "org.videolan.VLC"}} << Files{}
            << "flatpak-user/org.videolan.VLC" << "VLC";
        QTest::newRow("system Flatpak before the user's")
            << Files{{"flatpak-user", "io.mpv.Mpv"}, {"flatpak-system", "io.mpv.Mpv"}} << Files{}
            << "flatpak-system/io.mpv.Mpv" << "mpv";
        QTest::newRow("Flatpak before snap")
            << Files{{"snap", "mpv"}, {"flatpak-user", "io.github.celluloid_player.Celluloid"}} << Files{}
            << "flatpak-user/io.github.celluloid_player.Celluloid" << "Celluloid";
        QTest::newRow("snap") << Files{{"snap", "vlc"}} << Files{} << "snap/vlc" << "VLC";
        // The plain mpv file comes first both by player and by folder, so the search has to pass
        // over it and go on.
        QTest::newRow("a file that is not executable is no player")
            << Files{{"usr-bin", "dragon"}} << Files{{"bin", "mpv"}} << "usr-bin/dragon" << "Dragon Player";
        QTest::newRow("Flatpak command names do not count on PATH")
            << Files{{"bin", "io.mpv.Mpv"}} << Files{} << "" << "系统播放器";
    }
    void playerSearchOrder()
    {
        // The alias keeps the comma of QPair<QString, QString> out of the macro, which would read
        // it as the end of an argument.
        QFETCH(Files, installed);
        QFETCH(Files, notPrograms);
        QFETCH(QString, found);
        QFETCH(QString, name);
        FakeDesktop desktop;
        for (const auto &[folder, file] : installed)
            QVERIFY(!desktop.install(folder, file).isEmpty());
        for (const auto &[folder, file] : notPrograms)
            QVERIFY(!desktop.install(folder, file, false).isEmpty());
        // Folders carry an execute bit too, for entering them, so a check of that bit alone would
        // take this one for a player. It is there in all rows, also those that expect none.
        QDir().mkpath(desktop.dir("usr-bin") + "/celluloid"); // a folder is no player either

        const ExternalPlayer players(desktop.options());
        // dir() of an empty name would give the temporary root and not an empty path, so the case
        // without a player is handled apart.
        QCOMPARE(MediaPreviewDialog::findExternalPlayer(players), found.isEmpty() ? QString() : desktop.dir(found));
        QCOMPARE(MediaPreviewDialog::externalPlayerName(players), name);
    }

    void playerSearchIsMadeAtEveryCall()
    {
        FakeDesktop desktop;
        // One ExternalPlayer serves all three lookups, so a result remembered from an earlier one
        // would show up as a wrong answer.
        const ExternalPlayer players(desktop.options());
        QCOMPARE(MediaPreviewDialog::findExternalPlayer(players), QString());
        const QString vlc = desktop.install("bin", "vlc");
        QCOMPARE(MediaPreviewDialog::findExternalPlayer(players), vlc);
        QFile::remove(vlc);
        QCOMPARE(MediaPreviewDialog::findExternalPlayer(players), QString());
    }

    void noPlayerNameIsTranslated()
    {
        FakeDesktop desktop;
        ShareUi::useLanguage(QStringLiteral("en"));
        // No program is installed, so this is the fallback name, the English counterpart of the
        // one in the rows above.
        QCOMPARE(MediaPreviewDialog::externalPlayerName(ExternalPlayer(desktop.options())), QStringLiteral("System player"));
    }

    void launcher_data()
    {
        QTest::addColumn<bool>("playerInstalled");
        QTest::addColumn<bool>("startWorks");
        QTest::addColumn<bool>("openWorks");
        QTest::addColumn<QString>("url");
        QTest::addColumn<bool>("result");
        QTest::addColumn<bool>("started");
        QTest::addColumn<QString>("opened"); // empty: the browser is not asked
        // The query of Stream under another path: the route is swapped and the escapes stay as
        // they are.
        const QString page = QStringLiteral("http://10.0.0.5:8080/preview?shareId=s1&path=Films/a%20b.mkv&password=p%26q");
        QTest::newRow("player plays the stream") << true << true << true << Stream << true << true << "";
        // The start was tried and failed, so both started and opened are set; the result is true
        // because the page could be opened.
        QTest::newRow("player fails: preview page") << true << false << true << Stream << true << true << page;
        QTest::newRow("no player: preview page") << false << false << true << Stream << true << false << page;
        QTest::newRow("download url: preview page")
            << false << false << true << "http://h:8080/api/download?shareId=s&path=a.mp4" << true << false
            << "http://h:8080/preview?shareId=s&path=a.mp4";
        QTest::newRow("other url opened as it is") << false << false << true << "http://h:8080/file.mp4" << true << false
                                                   << "http://h:8080/file.mp4";
        QTest::newRow("routes are case-sensitive") << false << false << true << "http://h:8080/API/STREAM?x=1" << true
                                                   << false << "http://h:8080/API/STREAM?x=1";
        // The page is still asked for, but the browser refuses too, which makes the result false.
        QTest::newRow("nothing works") << false << false << false << Stream << false << false << page;
        // A working player is installed, so the empty address alone is what prevents both calls.
        QTest::newRow("empty url does nothing") << true << true << true << "" << false << false << "";
    }
    void launcher()
    {
        QFETCH(bool, playerInstalled);
        QFETCH(bool, startWorks);
        QFETCH(bool, openWorks);
        QFETCH(QString, url);
        QFETCH(bool, result);
        QFETCH(bool, started);
        QFETCH(QString, opened);
        FakeDesktop desktop;
        const QString mpv = playerInstalled ? desktop.install("bin", "mpv") : QString();
        Calls calls;
        const ExternalPlayer players = recording(desktop, calls, startWorks, openWorks);

        QCOMPARE(MediaPreviewDialog::openInExternalPlayer(url, players), result);
        if (started) {
            QCOMPARE(calls.started.size(), 1);
            QCOMPARE(calls.started.first().first, mpv);
            QCOMPARE(calls.started.first().second, QStringList{url}); // the url, unchanged, as the one argument
        } else {
            QCOMPARE(calls.started.size(), 0);
        }
        if (opened.isEmpty()) {
            QCOMPARE(calls.opened.size(), 0);
        } else {
            QCOMPARE(calls.opened.size(), 1);
            // The default form of toString() would show %20 as a space and no longer match the
            // expected text.
            QCOMPARE(calls.opened.first().toString(QUrl::FullyEncoded), opened);
        }
    }

    // The real start: the player gets the address as one argument, and nothing in it
    // is read by a shell.
    void playerStartsWithTheUrlAsItsOnlyArgument()
    {
        FakeDesktop desktop;
        QDir().mkpath(desktop.dir("bin"));
        const QString record = desktop.root.filePath("args.txt");
        const QString player = desktop.dir("bin") + "/mpv";
        QFile script(player);
        QVERIFY(script.open(QIODevice::WriteOnly));
        // arg() fills all places marked %1 and leaves %s for printf. The script writes the
        // argument count and the first argument to a .tmp file and then renames it, so the record
        // is complete as soon as it exists.
        script.write(QStringLiteral("#!/bin/sh\nprintf '%s\\n' \"$#\" \"$1\" > '%1.tmp' && mv '%1.tmp' '%1'\n")
                         .arg(record)
                         .toUtf8());
        // Linux refuses to run a file that is still open for writing, so it is closed before the
        // start.
        script.close();
        QVERIFY(script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));

        const QString marker = desktop.root.filePath("pwned");
        // A shell would read ; | $( ) and the backquotes as syntax and run touch, leaving the
        // marker file behind. It would also split the address at the space.
        const QString url = QStringLiteral("http://127.0.0.1:8080/api/stream?path=a b;touch %1&x=$(touch %1)|`touch %1`")
                                .arg(marker);
        // start keeps its default, so a real process is launched. openUrl refuses, so no browser
        // opens and a true result can come only from the player.
        ExternalPlayer::Options options = desktop.options();
        options.openUrl = [](const QUrl &) { return false; };
        QVERIFY(MediaPreviewDialog::openInExternalPlayer(url, ExternalPlayer(options)));
        // The player runs as a process of its own and may not have written anything yet when the
        // call returns, so the record is waited for.
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(record), 10000);
        QFile result(record);
        QVERIFY(result.open(QIODevice::ReadOnly));
        // The first line is the argument count, the second the address with its space and signs
        // unchanged.
        QCOMPARE(QString::fromUtf8(result.readAll()), QStringLiteral("1\n%1\n").arg(url));
        QVERIFY(!QFile::exists(marker));
    }
};

QTEST_MAIN(TestMediaPreviewRules)
#include "tst_mediapreviewrules.moc"
