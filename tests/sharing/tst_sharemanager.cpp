/*
 * Tests how ShareManager stores shared folders, checks passwords, lists directories and builds
 * download manifests, working on real files in a temporary directory. QtTest calls the private
 * slots, runs init before each case or data row, and feeds a test the rows of the slot with the
 * same name plus _data. A case builds its folders, opens a manager on the case's own ini file and
 * compares results with exact texts and values. Opening a second manager on that ini shows what
 * was really saved, since the two share no objects except the key protection.
 */
#include <QtTest>

#include <QImage>

#include "sharing/mediainfocache.h"

#include "platform/dataprotection.h"
#include "platform/keyfilestore.h"
#include "sharing/sharemanager.h"

#include <memory>

using TransferProtocol::SharedFolder;
using TransferProtocol::ShareItemEntry;
using TransferProtocol::TransferManifest;

namespace {

// Creates the parent folders first, so a nested path can be written in one call. A failed QVERIFY
// marks the running test as failed but returns from this helper only, which is also why the return
// type has to be void.
void writeFile(const QString &path, const QByteArray &data)
{
    QVERIFY(QDir().mkpath(QFileInfo(path).path()));
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    QCOMPARE(f.write(data), qint64(data.size()));
}

// A file that can't be opened gives the same empty result as an empty file, so a check that some
// text is absent means little unless other text is shown to be present.
QByteArray readAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

QStringList names(const QList<ShareItemEntry> &entries)
{
    QStringList out;
    for (const auto &e : entries)
        out.append(e.name);
    return out;
}

// Keeps the manifest's own order and any repeated path. Callers sort the result before comparing,
// because the order in which a folder is walked is not part of what they test.
QStringList manifestPaths(const TransferManifest &m)
{
    QStringList out;
    for (const auto &f : m.files)
        out.append(f.path);
    return out;
}

// Uses one key store backed by the given file. Two objects made for the same path can therefore
// read each other's sealed values, while a different path stands for a different user.
std::unique_ptr<DataProtection> protectionWithKey(const QString &keyFile)
{
    return std::make_unique<DataProtection>(
        QList<std::shared_ptr<DataProtection::KeyStore>>{std::make_shared<KeyFileStore>(keyFile)});
}

} // namespace

// Fixture whose members are replaced by init before each case, so no share, key or folder passes
// from one case to the next.
class TestShareManager : public QObject
{
    Q_OBJECT

    QString m_dir;
    // Managers receive this as a raw pointer, so it has to outlive them. That holds because tests
    // keep their managers in local variables, which are gone before init replaces the object.
    std::unique_ptr<DataProtection> m_protection;

    QString ini() const { return m_dir + "/Halcyonbridge.ini"; }
    QString folder(const QString &name) const { return m_dir + "/" + name; }
    QString makeFolder(const QString &name) const
    {
        QDir().mkpath(folder(name));
        return folder(name);
    }
    // Each call builds a new manager on the same ini file, so a second call plays the part of a
    // program restart. A protection passed by the caller must stay alive as long as the returned
    // manager uses it.
    std::unique_ptr<ShareManager> open(const DataProtection *p = nullptr) const
    {
        return std::make_unique<ShareManager>(ini(), p ? p : m_protection.get());
    }
    // Adds one share and returns its id.
    static QString add(ShareManager &m, const QString &path, bool requiresPassword = false,
                       const QString &password = QString(), bool allowUpload = false)
    {
        QString error;
        if (!m.addShare(QString(), path, allowUpload, requiresPassword, password, &error))
            qWarning() << "addShare failed:" << error;
        // The new id is taken from the end of the list, which relies on addShare appending. Tests
        // that use positions, such as at(1) for the second share added, depend on the same order.
        return m.shares().isEmpty() ? QString() : m.shares().last().id;
    }

private Q_SLOTS:
    void init()
    {
        // Static, because QtTest calls init again for each data row. The counter gives every call
        // its own folder: case1, case2 and so on, below the directory named by HB_TEST_TMP.
        static int round = 0;
        m_dir = QDir(qEnvironmentVariable("HB_TEST_TMP")).filePath(QString("case%1").arg(++round));
        QVERIFY(QDir().mkpath(m_dir));
        m_protection = protectionWithKey(m_dir + "/master.key");
    }

    // ---- adding, updating, removing ----

    void addRefusesWhatIsNoFolder_data()
    {
        QTest::addColumn<QString>("path");
        QTest::newRow("empty") << QString();
        QTest::newRow("missing") << QString("nowhere");
        QTest::newRow("a file") << QString("file.txt");
    }
    void addRefusesWhatIsNoFolder()
    {
        QFETCH(QString, path);
        // Present for every row, although only the "a file" row points at it. That row shows that
        // an existing path is still refused when it is not a directory.
        writeFile(folder("file.txt"), "x");
        auto m = open();
        QSignalSpy changed(m.get(), &ShareManager::sharesChanged);
        QString error;
        // The empty path is passed as it is, because folder("") would give the case directory with
        // a trailing slash, which exists and would not test an empty path at all.
        QVERIFY(!m->addShare("n", path.isEmpty() ? path : folder(path), false, false, QString(), &error));
        QCOMPARE(error, QString("指定的文件夹不存在或不是有效目录"));
        QVERIFY(m->shares().isEmpty());
        QCOMPARE(changed.count(), 0);
    }

    void duplicateDetectedAfterCleaning_data()
    {
        QTest::addColumn<QString>("suffix");
        QTest::newRow("trailing slash") << QString("/");
        QTest::newRow("dot part") << QString("/./");
        QTest::newRow("dot-dot part") << QString("/sub/..");
        QTest::newRow("doubled slash") << QString("//");
    }
    // Each suffix leads back to the same folder once the path is cleaned: "Pictures/sub/.." and
    // "Pictures//" both become "Pictures". The comparison must therefore use cleaned paths, or one
    // folder could be shared twice under different spellings.
    void duplicateDetectedAfterCleaning()
    {
        QFETCH(QString, suffix);
        makeFolder("Pictures/sub");
        auto m = open();
        QVERIFY(m->addShare("p", folder("Pictures"), false, false, QString()));
        QString error;
        QVERIFY(!m->addShare("again", folder("Pictures") + suffix, false, false, QString(), &error));
        QCOMPARE(error, QString("该文件夹已被共享，无需重复添加"));
        QCOMPARE(m->shares().size(), 1);
    }

    // Needs a file system that tells letter case apart; elsewhere both calls to makeFolder would
    // name one directory. The duplicate check must not fold case, or the second folder could not
    // be shared.
    void otherLetterCaseIsAnotherFolder()
    {
        makeFolder("Pictures");
        makeFolder("pictures");
        auto m = open();
        QVERIFY(m->addShare("a", folder("Pictures"), false, false, QString()));
        QVERIFY(m->addShare("b", folder("pictures"), false, false, QString()));
        QCOMPARE(m->shares().size(), 2);
    }

    void addBuildsTheRecord()
    {
        const QString path = makeFolder("Holiday Photos");
        auto m = open();
        QSignalSpy changed(m.get(), &ShareManager::sharesChanged);
        QVERIFY(m->addShare("  Trip  ", path + "/", true, false, "  12 34  "));
        QCOMPARE(changed.count(), 1);
        const SharedFolder s = m->shares().first();
        // A UUID is 36 characters long without braces and 38 with them, so this and the next check
        // fix the plain form used as the share's id.
        QCOMPARE(s.id.size(), 36);
        QVERIFY(!s.id.startsWith('{'));
        QCOMPARE(s.name, QString("Trip"));
        QCOMPARE(s.localPath, QDir::cleanPath(path));
        QVERIFY(s.allowUpload);
        QVERIFY(!s.requiresPassword);
        // Only the outer blanks go; the one inside the password belongs to it.
        QCOMPARE(s.password, QString("12 34")); // kept even without protection on
        QCOMPARE(m->findShare(s.id).name, s.name);
        // An unknown id yields a record with an empty id, which is how a caller can tell that
        // nothing was found.
        QVERIFY(m->findShare("other").id.isEmpty());
    }

    void blankNameTakesTheFolderName_data()
    {
        QTest::addColumn<QString>("name");
        QTest::newRow("empty") << QString();
        QTest::newRow("blank") << QString(" \t ");
    }
    void blankNameTakesTheFolderName()
    {
        QFETCH(QString, name);
        auto m = open();
        QVERIFY(m->addShare(name, makeFolder("Music"), false, false, QString()));
        QCOMPARE(m->shares().first().name, QString("Music"));
    }

    void updateTrimsAndKeepsABlankName()
    {
        auto m = open();
        const QString id = add(*m, makeFolder("docs"), true, "old");
        // Created after the share was added, so the count of 2 checked below comes from the two
        // updates alone.
        QSignalSpy changed(m.get(), &ShareManager::sharesChanged);

        QVERIFY(m->updateShare(id, "  Papers ", true, true, "  new  "));
        SharedFolder s = m->findShare(id);
        QCOMPARE(s.name, QString("Papers"));
        QCOMPARE(s.password, QString("new"));
        QVERIFY(s.allowUpload && s.requiresPassword);

        // A blank name means "leave the name", while an empty password really replaces the old
        // one. After this call the name is still "Papers" and the password "new" is gone.
        QVERIFY(m->updateShare(id, "   ", false, true, QString()));
        s = m->findShare(id);
        QCOMPARE(s.name, QString("Papers"));
        QCOMPARE(s.password, QString());
        QVERIFY(!s.allowUpload);
        QCOMPARE(s.localPath, QDir::cleanPath(folder("docs")));
        QCOMPARE(changed.count(), 2);

        // An empty stored password opens with an empty or blank one only.
        QVERIFY(m->checkAccess(id, QString()));
        QVERIFY(m->checkAccess(id, "  "));
        QVERIFY(!m->checkAccess(id, "new"));
    }

    void unknownIdsAreRefused()
    {
        auto m = open();
        add(*m, makeFolder("docs"));
        QSignalSpy changed(m.get(), &ShareManager::sharesChanged);
        QString error;
        QVERIFY(!m->updateShare("nope", "x", false, false, QString(), &error));
        QCOMPARE(error, QString("未找到指定的共享文件夹"));
        QVERIFY(!m->removeShare("nope"));
        QCOMPARE(changed.count(), 0);
        QCOMPARE(m->shares().size(), 1);
    }

    void removeKeepsTheOthersInOrder()
    {
        auto m = open();
        const QString a = add(*m, makeFolder("a"));
        const QString b = add(*m, makeFolder("b"));
        const QString c = add(*m, makeFolder("c"));
        QSignalSpy changed(m.get(), &ShareManager::sharesChanged);
        QVERIFY(m->removeShare(b));
        QCOMPARE(changed.count(), 1);
        // The order is checked on a fresh manager, so it is the saved order that counts and not
        // just the list in memory. Removing the middle share of a, b, c must leave a at index 0
        // and c at index 1.
        auto reopened = open();
        QCOMPARE(reopened->shares().size(), 2);
        QCOMPARE(reopened->shares().at(0).id, a);
        QCOMPARE(reopened->shares().at(1).id, c);
    }

    // ---- passwords ----

    void checkAccess_data()
    {
        QTest::addColumn<QString>("id");
        QTest::addColumn<QString>("given");
        QTest::addColumn<bool>("open");
        // An unknown id passes here because there is no password to ask for. Refusing it is left
        // to the operations themselves, such as listDirectory, which report their own error.
        QTest::newRow("unknown id") << "unknown" << "" << true;
        QTest::newRow("unprotected share") << "free" << "anything" << true;
        QTest::newRow("right") << "locked" << "Pin42" << true;
        QTest::newRow("surrounding blanks") << "locked" << "  Pin42 " << true;
        QTest::newRow("other letter case") << "locked" << "pin42" << false;
        QTest::newRow("missing") << "locked" << "" << false;
    }
    void checkAccess()
    {
        QFETCH(QString, id);
        QFETCH(QString, given);
        QFETCH(bool, open);
        // The local bool named open hides the member function, hence the explicit this.
        auto m = this->open();
        // Real ids are generated at run time, so the rows use labels that are translated here. The
        // "free" share stores a password too, which shows that the requiresPassword flag decides
        // and not the presence of a password.
        QHash<QString, QString> ids{{"unknown", "unknown"},
                                    {"free", add(*m, makeFolder("free"), false, "Pin42")},
                                    {"locked", add(*m, makeFolder("locked"), true, "Pin42")}};
        QCOMPARE(m->checkAccess(ids.value(id), given), open);
    }

    void guardedAccessLocksOutAGuessingAddress()
    {
        // The manager's guard reads this variable through a lambda that captures it by reference.
        // It is declared before the manager so that it outlives it, and moving it forward replaces
        // real waiting.
        qint64 now = 0;
        auto m = open();
        m->passwordGuard().setClock([&now] { return now; });
        // The filter applies to the whole process and stays in force for the tests that run after
        // this one.
        QLoggingCategory::setFilterRules("halcyon.security.warning=false");
        using Access = ShareManager::Access;
        const QString locked = add(*m, makeFolder("locked"), true, "Pin42");
        const QString other = add(*m, makeFolder("other"), true, "other");
        const QString free = add(*m, makeFolder("free"), false, QString());
        const QString guesser = "10.0.0.66";

        QCOMPARE(m->guardedAccess(locked, "", guesser), Access::WrongPassword); // no guess: not counted
        // These four wrong guesses and the one on the other share make five, which is what
        // triggers the lockout. Failures are thus summed per address across shares; counting per
        // share would give a guesser a fresh allowance with each one.
        for (const QString &guess : {"1", "2", "3", "4"})
            QCOMPARE(m->guardedAccess(locked, guess, guesser), Access::WrongPassword);
        QCOMPARE(m->guardedAccess(other, "5", guesser), Access::WrongPassword); // any share: one address
        QCOMPARE(m->guardedAccess(locked, "Pin42", guesser), Access::LockedOut); // not even checked
        QCOMPARE(m->guardedAccess(other, "other", guesser), Access::LockedOut);
        QCOMPARE(m->guardedAccess(free, "", guesser), Access::Granted);     // no password asked
        QCOMPARE(m->guardedAccess("unknown", "x", guesser), Access::Granted); // the caller reports it unknown
        QCOMPARE(m->guardedAccess(locked, "Pin42", "10.0.0.7"), Access::Granted);
        QVERIFY(m->checkAccess(locked, "Pin42")); // the plain check is no guard

        // Moves the clock exactly to the end of the first lockout, so the limit itself already
        // counts as free again.
        now += PasswordGuard::FirstLockoutMs;
        QCOMPARE(m->guardedAccess(locked, "Pin42", guesser), Access::Granted);
        // A single wrong guess locks the address again, although a correct password was accepted
        // just before. Success therefore doesn't wipe the record, and the next check shows that
        // the second lockout outlasts the length of the first.
        QCOMPARE(m->guardedAccess(locked, "6", guesser), Access::WrongPassword); // and locked again, longer
        now += PasswordGuard::FirstLockoutMs;
        QCOMPARE(m->guardedAccess(locked, "Pin42", guesser), Access::LockedOut);
        QCOMPARE(ShareManager::lockedOutText(), QString("密码错误次数过多，请稍后再试"));
    }

    void passwordIsNeverWrittenInClear()
    {
        auto m = open();
        const QString id = add(*m, makeFolder("s"), true, "s3cret-PIN");
        QVERIFY(m->updateShare(id, "s", false, true, "an0ther-PIN"));
        const QByteArray file = readAll(ini());
        // Shows that the file was read and holds a share. Without it the two checks below would
        // also pass on an empty or missing file.
        QVERIFY(file.contains("requiresPassword"));
        QVERIFY(!file.contains("s3cret"));
        QVERIFY(!file.contains("an0ther"));

        auto reopened = open();
        QVERIFY(reopened->checkAccess(id, "an0ther-PIN"));
        QVERIFY(!reopened->checkAccess(id, "s3cret-PIN"));
    }

    void clearPasswordIsReadAndSealedAtTheNextSave()
    {
        // Writes the ini by hand with an unsealed password. Destroying the QSettings object at the
        // end of the inner block flushes the values to disk before the manager loads them.
        const QString path = makeFolder("old");
        {
            QSettings s(ini(), QSettings::IniFormat);
            s.beginWriteArray("shares", 1);
            s.setArrayIndex(0);
            s.setValue("id", "11111111-2222-3333-4444-555555555555");
            s.setValue("name", "old");
            s.setValue("localPath", path);
            s.setValue("requiresPassword", true);
            s.setValue("password", "plain-pin");
            s.endArray();
        }
        auto m = open();
        QVERIFY(m->checkAccess("11111111-2222-3333-4444-555555555555", "plain-pin"));
        // Adding an unrelated share saves the whole list, and that is what replaces the clear
        // password of the old entry with its sealed form. Loading and checking it beforehand must
        // work without that conversion.
        QVERIFY(m->addShare("n", makeFolder("new"), false, false, QString()));
        QVERIFY(!readAll(ini()).contains("plain-pin"));
        QVERIFY(open()->checkAccess("11111111-2222-3333-4444-555555555555", "plain-pin"));
    }

    // Covers a share whose sealed password can't be read with the current key. It has to stay
    // closed, and its stored value has to survive a save, so that the holder of the right key can
    // still use it.
    void passwordThatCannotBeUnsealedOpensNothing()
    {
        // Sealed with another user's key: this user cannot read it.
        QString id;
        {
            auto foreign = protectionWithKey(m_dir + "/foreign.key");
            auto m = open(foreign.get());
            id = add(*m, makeFolder("guarded"), true, "their-pin");
            add(*m, makeFolder("plain"));
        }
        QSettings before(ini(), QSettings::IniFormat);
        before.beginReadArray("shares");
        before.setArrayIndex(0);
        // Kept as raw text so that it can be compared, character for character, with what a later
        // save by the other user writes.
        const QString storedForm = before.value("password").toString();
        before.endArray();
        QVERIFY(DataProtection::isProtected(storedForm));

        auto m = open();
        QCOMPARE(m->shares().size(), 2);
        QVERIFY(!m->checkAccess(id, "their-pin"));
        // The case that matters most: a share with an empty stored password opens with an empty
        // one, so a failed unsealing must not be turned into an empty password.
        QVERIFY(!m->checkAccess(id, QString()));
        QList<ShareItemEntry> entries;
        QString error;
        QVERIFY(!m->listDirectory(id, QString(), QString(), entries, &error));
        QCOMPARE(error, QString("PASSWORD_REQUIRED"));
        TransferManifest manifest;
        // The item "x" doesn't exist, but a missing item alone would give a successful, empty
        // manifest. The refusal therefore comes from the password.
        QVERIFY(!m->buildDownloadManifest(id, {"x"}, "their-pin", manifest, &error));

        // Saving for another change writes the sealed value back as it was found.
        QVERIFY(m->removeShare(m->shares().at(1).id));
        QSettings after(ini(), QSettings::IniFormat);
        after.beginReadArray("shares");
        after.setArrayIndex(0);
        QCOMPARE(after.value("password").toString(), storedForm);
        after.endArray();
        // Opening the same key file again restores the other user's key, which proves that the
        // preserved value is still usable and not merely unchanged text.
        auto foreign = protectionWithKey(m_dir + "/foreign.key");
        QVERIFY(open(foreign.get())->checkAccess(id, "their-pin"));
    }

    // ---- loading ----

    void sharesWhoseFolderVanishedDisappearOnLoad()
    {
        auto m = open();
        const QString kept = add(*m, makeFolder("kept"));
        add(*m, makeFolder("gone"));
        QVERIFY(QDir(folder("gone")).removeRecursively());
        // Still listed in this run, but its listing fails.
        QCOMPARE(m->shares().size(), 2);
        QList<ShareItemEntry> entries;
        QString error;
        QVERIFY(!m->listDirectory(m->shares().at(1).id, QString(), QString(), entries, &error));
        QCOMPARE(error, QString("本地共享目录不存在"));

        auto reopened = open();
        QCOMPARE(reopened->shares().size(), 1);
        QCOMPARE(reopened->shares().first().id, kept);
    }

    // An element needs both an id and a path to be loaded. Missing flags count as false, and a
    // missing name stays empty here instead of being filled with the folder name as addShare does.
    void incompleteStoredElementsAreDropped()
    {
        const QString path = makeFolder("x");
        {
            QSettings s(ini(), QSettings::IniFormat);
            s.beginWriteArray("shares", 3);
            s.setArrayIndex(0);
            s.setValue("localPath", path); // no id
            s.setArrayIndex(1);
            s.setValue("id", "no-path");
            s.setArrayIndex(2);
            s.setValue("id", "good");
            s.setValue("localPath", path);
            s.endArray();
        }
        auto m = open();
        QCOMPARE(m->shares().size(), 1);
        const SharedFolder s = m->shares().first();
        QCOMPARE(s.id, QString("good"));
        QVERIFY(!s.allowUpload && !s.requiresPassword);
        QCOMPARE(s.name, QString());
    }

    // ---- listing ----

    void listingErrors_data()
    {
        QTest::addColumn<QString>("subPath");
        QTest::addColumn<QString>("error");
        const QString outside = "禁止访问非法越界路径";
        QTest::newRow("..") << ".." << outside;
        QTest::newRow("../x") << "../x" << outside;
        // Backslashes count as separators: this reads as sub/../../x, which goes down one level
        // and up two, ending outside the share. Checking only for a leading ".." would let it
        // through.
        QTest::newRow("back-slashed climb") << "sub\\..\\..\\x" << outside;
        QTest::newRow("absolute") << "/etc" << outside;
        QTest::newRow("drive") << "C:/Windows" << outside;
        QTest::newRow("colon") << "a:b" << outside;
        QTest::newRow("missing folder") << "nothing" << "目录不存在";
        // A file gets the same answer as a missing folder, because only a directory can be listed.
        QTest::newRow("a file") << "f.txt" << "目录不存在";
    }
    void listingErrors()
    {
        QFETCH(QString, subPath);
        QFETCH(QString, error);
        auto m = open();
        makeFolder("share/sub");
        writeFile(folder("share/f.txt"), "f");
        const QString id = add(*m, folder("share"));
        // Starts with one leftover entry, so the final check proves that a failed listing empties
        // the list rather than leaving old results in it.
        QList<ShareItemEntry> entries{ShareItemEntry()};
        QString got;
        QVERIFY(!m->listDirectory(id, subPath, QString(), entries, &got));
        QCOMPARE(got, error);
        QVERIFY(entries.isEmpty());
    }

    void listingOfUnknownShareAndWrongPassword()
    {
        auto m = open();
        const QString id = add(*m, makeFolder("p"), true, "pw");
        QList<ShareItemEntry> entries;
        QString error;
        // The access check passes for an id that doesn't exist, so the listing itself has to
        // refuse it, with a message different from the one for a wrong password.
        QVERIFY(m->checkAccess("missing-id", QString()));
        QVERIFY(!m->listDirectory("missing-id", QString(), QString(), entries, &error));
        QCOMPARE(error, QString("共享文件夹不存在或已被停止共享"));
        QVERIFY(!m->listDirectory(id, QString(), "PW", entries, &error));
        QCOMPARE(error, QString("PASSWORD_REQUIRED"));
        QVERIFY(m->listDirectory(id, QString(), " pw ", entries, &error));
    }

    void listingOrderAndContents()
    {
        const QString root = makeFolder("share");
        writeFile(root + "/B.txt", "bbbb");
        writeFile(root + "/a.txt", "aa");
        writeFile(root + "/.hidden", "h");
        writeFile(root + "/Zed/z.bin", "z");
        writeFile(root + "/alpha/x.jpg", "jpegbytes");
        makeFolder("share/.secretdir");
        const QDateTime stamp = QDateTime::fromMSecsSinceEpoch(1600000000000);
        {
            QFile f(root + "/a.txt");
            // ReadWrite keeps the contents, whereas opening with WriteOnly would empty the file
            // and break the size check of 2 below. Setting the file time needs an open file.
            QVERIFY(f.open(QIODevice::ReadWrite));
            QVERIFY(f.setFileTime(stamp, QFileDevice::FileModificationTime));
        }
        auto m = open();
        const QString id = add(*m, root);

        QList<ShareItemEntry> entries;
        for (const QString &rootForm : {QString(), QString("."), QString("./")}) {
            QVERIFY(m->listDirectory(id, rootForm, QString(), entries));
            // Folders come before files, and each group is sorted without regard to case. By
            // character code "Zed" would precede "alpha" and "B.txt" would precede "a.txt". Names
            // with a leading dot are left out.
            QCOMPARE(names(entries), QStringList({"alpha", "Zed", "a.txt", "B.txt"}));
        }
        const ShareItemEntry dir = entries.at(0);
        QVERIFY(dir.isDir);
        QCOMPARE(dir.size, qint64(0));
        QCOMPARE(dir.path, QString("alpha"));
        const ShareItemEntry a = entries.at(2);
        QVERIFY(!a.isDir);
        QCOMPARE(a.size, qint64(2));
        QCOMPARE(a.path, QString("a.txt"));
        QCOMPARE(a.lastModified, stamp.toMSecsSinceEpoch());

        // A trailing backslash is accepted, and the entry's path comes back relative to the share
        // with forward slashes, so it can be sent back as a request.
        QVERIFY(m->listDirectory(id, "alpha\\", QString(), entries));
        QCOMPARE(entries.size(), 1);
        QCOMPARE(entries.first().path, QString("alpha/x.jpg"));
        QCOMPARE(entries.first().size, qint64(9));
        // Never computed: no media figures yet.
        QCOMPARE(entries.first().width, 0);
        QCOMPARE(entries.first().height, 0);
        QCOMPARE(entries.first().durationMs, qint64(0));
    }

    void listingCarriesOnlyMediaFiguresAlreadyKnown()
    {
        const QString root = makeFolder("media");
        QImage picture(40, 30, QImage::Format_RGB32);
        picture.fill(Qt::red);
        QVERIFY(picture.save(root + "/known.png"));
        QVERIFY(picture.save(root + "/unknown.png"));
        QVERIFY(picture.save(root + "/known.txt", "PNG"));
        // Asking the cache directly makes the figures of these two files known before the listing.
        // The identical unknown.png is never asked about, so its zero shows that listing a folder
        // doesn't start the computation.
        MediaInfoCache::instance()->mediaInfo(root + "/known.png");
        MediaInfoCache::instance()->mediaInfo(root + "/known.txt");
        auto m = open();
        const QString id = add(*m, root);
        QList<ShareItemEntry> entries;
        QVERIFY(m->listDirectory(id, QString(), QString(), entries));
        QCOMPARE(names(entries), QStringList({"known.png", "known.txt", "unknown.png"}));
        QCOMPARE(entries.at(0).width, 40);
        QCOMPARE(entries.at(0).height, 30);
        // not a media name, and not computed yet: no figures
        QCOMPARE(entries.at(1).width, 0);
        QCOMPARE(entries.at(2).width, 0);
    }

    // ---- links leading out of the share ----

    void linksOutOfTheShareAreNeitherListedNorSent()
    {
        // The first argument of QFile::link is the target and the second the link. Inside docs,
        // one link leads to a file outside, one to a folder outside, one nowhere, and one to a
        // file within the share.
        writeFile(folder("outside/secret.txt"), "top secret bytes");
        writeFile(folder("share/docs/real.txt"), "real");
        const QString root = folder("share");
        QVERIFY(QFile::link(folder("outside/secret.txt"), root + "/docs/leak.txt"));
        QVERIFY(QFile::link(folder("outside"), root + "/docs/leakdir"));
        QVERIFY(QFile::link(folder("nothing-there"), root + "/docs/dangling"));
        QVERIFY(QFile::link(root + "/docs/real.txt", root + "/docs/alias.txt")); // stays inside
        auto m = open();
        const QString id = add(*m, root);

        QList<ShareItemEntry> entries;
        QVERIFY(m->listDirectory(id, "docs", QString(), entries));
        QCOMPARE(names(entries), QStringList({"alias.txt", "real.txt"}));
        // The size is that of the target, the four bytes of "real", and not that of the link.
        QCOMPARE(entries.at(0).size, qint64(4));

        TransferManifest manifest;
        // Tries both ways to the outside: walking docs, and naming the links directly. The second
        // path passes through a linked folder, so the resolved location has to be checked and not
        // just the last part of the name.
        QVERIFY(m->buildDownloadManifest(id, {"docs", "docs/leak.txt", "docs/leakdir/secret.txt"}, QString(),
                                         manifest));
        QStringList paths = manifestPaths(manifest);
        paths.sort();
        QCOMPARE(paths, QStringList({"docs/alias.txt", "docs/real.txt"}));
        // alias.txt and real.txt are sent as separate files of 4 bytes each, although they share
        // their contents.
        QCOMPARE(manifest.totalBytes, qint64(8));
        for (const auto &f : manifest.files)
            QVERIFY(!f.localPath.contains("outside"));
    }

    // ---- download manifest ----

    void manifestOfFoldersAndFiles_data()
    {
        QTest::addColumn<QStringList>("requested");
        QTest::addColumn<QStringList>("expected"); // sorted
        QTest::newRow("folder") << QStringList{"docs"} << QStringList{"docs/a.txt", "docs/sub/b.txt"};
        // Overlapping requests are not merged: docs/a.txt is found once in the folder and once by
        // name, so it is listed twice.
        QTest::newRow("folder and a file of it")
            << QStringList{"docs", "docs/a.txt"} << QStringList{"docs/a.txt", "docs/a.txt", "docs/sub/b.txt"};
        QTest::newRow("sub-folder keeps share-relative paths") << QStringList{"docs/sub"} << QStringList{"docs/sub/b.txt"};
        QTest::newRow("file with backslash") << QStringList{"docs\\a.txt"} << QStringList{"docs/a.txt"};
        // Items that lead nowhere are skipped without making the call fail, so the result is a
        // successful manifest with no files.
        QTest::newRow("root, dots and climbs name nothing")
            << QStringList{"", ".", "../x", "/etc/passwd", "missing.txt"} << QStringList{};
        QTest::newRow("empty folder adds nothing") << QStringList{"empty"} << QStringList{};
    }
    void manifestOfFoldersAndFiles()
    {
        QFETCH(QStringList, requested);
        QFETCH(QStringList, expected);
        const QString root = folder("share");
        writeFile(root + "/docs/a.txt", "aaa");
        writeFile(root + "/docs/sub/b.txt", "bbbbb");
        writeFile(root + "/docs/.hidden.txt", "h");
        writeFile(root + "/docs/.git/config", "c");
        makeFolder("share/empty");
        writeFile(folder("share2/x.txt"), "x");
        auto m = open();
        const QString id = add(*m, root);
        add(*m, folder("share2"));
        QVERIFY(m->updateShare(id, "My Docs", false, false, QString()));

        TransferManifest manifest;
        // Old contents and a wrong total show that the manager resets the manifest it is given
        // instead of adding to it.
        manifest.files.append({"stale", 1, "stale"});
        manifest.totalBytes = 99;
        QVERIFY(m->buildDownloadManifest(id, requested, QString(), manifest));
        QStringList paths = manifestPaths(manifest);
        paths.sort();
        QCOMPARE(paths, expected);
        QCOMPARE(manifest.totalFiles, qint32(expected.size()));
        QCOMPARE(manifest.senderName, QString("My Docs"));
        QVERIFY(manifest.senderId.isEmpty());
        qint64 sum = 0;
        for (const auto &f : manifest.files) {
            QVERIFY(QFileInfo(f.localPath).isAbsolute());
            QCOMPARE(readAll(f.localPath).size(), f.size);
            // The path sent to the receiver must be the tail of the local one, which keeps it
            // relative to the share root even when only a sub-folder was requested.
            QVERIFY(f.localPath.endsWith("/" + f.path));
            sum += f.size;
        }
        // The total counts repeats as well. For docs plus docs/a.txt it is 3 + 3 + 5 = 11 bytes in
        // three entries.
        QCOMPARE(manifest.totalBytes, sum);
    }

    void manifestErrors()
    {
        auto m = open();
        writeFile(folder("p/a.txt"), "a");
        const QString id = add(*m, folder("p"), true, "pw");
        TransferManifest manifest;
        QString error;
        // The unknown id is reported as such and not as a wrong password. The texts here also
        // differ from those of listDirectory, which answers a wrong password with
        // PASSWORD_REQUIRED.
        QVERIFY(!m->buildDownloadManifest("nope", {"a.txt"}, "pw", manifest, &error));
        QCOMPARE(error, QString("共享文件夹不存在"));
        QVERIFY(!m->buildDownloadManifest(id, {"a.txt"}, "wrong", manifest, &error));
        QCOMPARE(error, QString("访问密码错误，无法下载文件"));
        QVERIFY(m->buildDownloadManifest(id, {"a.txt"}, " pw", manifest, &error));
        QCOMPARE(manifest.totalFiles, 1);
    }
};

// Runs without a GUI application object, which is enough because QImage doesn't need one. As the
// Q_OBJECT class is defined in this source file, its generated moc code has to be included here
// too.
QTEST_GUILESS_MAIN(TestShareManager)
#include "tst_sharemanager.moc"
