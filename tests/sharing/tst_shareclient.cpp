// ShareClient against a real receiver serving the registry on 127.0.0.1 (any free
// port), and against scripted peers for what a sound server never sends.

#include <QtTest>

#include <QDirIterator>
#include <QJsonArray>

#include <memory>

#include "filesizelimit.h"
#include "peer/resumesidecar.h"
#include "peerwire.h"
#include "platform/sha256.h"
#include "security/securityutils.h"
#include "security/sharesecuritymanager.h"
#include "servingreceiver.h"
#include "sharing/shareclient.h"
#include "sharing/sharemanager.h"
#include "testfiles.h"
#include "testimages.h"
#include "transfer/transferreceiver.h"

using namespace TransferProtocol;
using PeerWire::End;
using PeerWire::ScriptedServer;

namespace {

// Every client call in this suite goes to this address; the ports come from the receiver or from a
// scripted peer. The share list test also expects it back unchanged as the first argument of
// shareListLoaded.
const QString LocalHostIp = QStringLiteral("127.0.0.1");
// Expected when a download's connection ends before TransferComplete has been taken. It is
// compared character for character, so a change of the client's wording has to be made here too.
const QString Lost = QStringLiteral("与对方的连接意外中断，下载未完成");
// Expected for a wrong digest, and also where a digest is missing on a resumed file or on a file
// shorter than announced.
const QString DigestFailed = QStringLiteral("共享文件 SHA-256 校验失败，数据可能已损坏");

// Every file below root, relative, sorted (sidecars and partial files included).
QStringList tree(const QString &root)
{
    QStringList out;
    // Hidden files are listed as well, so a leftover partial file or sidecar shows up in a
    // comparison whatever its name. Directories are not: an empty folder left behind goes
    // unnoticed.
    QDirIterator it(root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext())
        out.append(QDir(root).relativeFilePath(it.next()));
    // The iterator promises no order. Sorting lets the tests compare with a fixed list, which must
    // itself be in code unit order, as in "r.bin" before "r_1.bin".
    out.sort();
    return out;
}

// Every signal of a client, recorded.
struct Spies
{
    // The spies connect here, so one has to exist before the request is made. Handlers that a test
    // connects afterwards run later for the same signal and find it already recorded; the replaced
    // thumbnail test counts on that.
    explicit Spies(ShareClient *c)
        : shareList(c, &ShareClient::shareListLoaded)
        , listing(c, &ShareClient::directoryLoaded)
        , listingFailed(c, &ShareClient::directoryBrowseFailed)
        , started(c, &ShareClient::downloadStarted)
        , progress(c, &ShareClient::downloadProgress)
        , finished(c, &ShareClient::downloadFinished)
        , failed(c, &ShareClient::requestFailed)
        , thumbnails(c, &ShareClient::thumbnailLoaded)
    {
    }
    // Counts only the signals that end an exchange. Started, progress and thumbnail signals are
    // left out, so a value of 1 means one request was answered or failed exactly once, and a
    // cancelled download leaves it at 0.
    int ends() const
    {
        return int(shareList.size() + listing.size() + listingFailed.size() + finished.size() + failed.size());
    }
    // Without a failure this is a null string, which compares equal to the empty expected text
    // that data rows use for success.
    QString failure() const { return failed.isEmpty() ? QString() : failed.last().first().toString(); }

    QSignalSpy shareList, listing, listingFailed, started, progress, finished, failed, thumbnails;
};

// The peer serves a download of one file: its header with quickSig, then from the
// offset the client asks for (kept in *askedOffset) the rest of content, a FileEnd
// carrying fileEnd, and TransferComplete.
void offerOneFile(ScriptedServer &peer, const QString &path, const QByteArray &content, const QString &quickSig,
                  const QJsonObject &fileEnd, qint64 *askedOffset)
{
    // The capture is by value because the handler runs long after this function has returned. Only
    // the pointer askedOffset still refers to the caller, whose variable must live as long as the
    // peer handles frames.
    peer.onFrame = [=](End &end, const Frame &frame) {
        if (frame.type == DownloadRequest) {
            end.send(DownloadManifest, TransferManifest().toJson());
            end.send(FileHeader, QJsonObject{{"path", path}, {"size", content.size()}, {"index", 0},
                                             {"quickSig", quickSig}});
        } else if (frame.type == ResumeInfo) {
            *askedOffset = PeerWire::object(frame).value("resumeOffset").toInteger(-1);
            // With 100000 bytes of content and an asked offset of 40000, the last 60000 bytes are
            // sent. A ResumeInfo without an offset gives -1, for which mid() returns the whole
            // content, and the test then fails on its offset comparison.
            end.send(FileData, content.mid(*askedOffset));
            end.send(FileEnd, fileEnd);
            end.send(TransferComplete);
        }
    };
}

QStringList entryNames(const QList<ShareItemEntry> &entries)
{
    QStringList out;
    for (const auto &e : entries)
        out.append(e.name);
    return out;
}

// The path is the second argument of thumbnailLoaded. A from above 0 leaves out the thumbnails
// recorded before that index, such as those of a request that was replaced.
QStringList thumbnailPaths(const QSignalSpy &spy, int from = 0)
{
    QStringList out;
    for (int i = from; i < spy.size(); ++i)
        out.append(spy.at(i).at(1).toString());
    return out;
}

} // namespace

// Every test function and every data row gets its own folders, registry and receiver from init().
// Tests with a ScriptedServer connect to that peer instead and use only m_save from the fixture.
// Client, peer and receiver are driven by the event loop, so results are awaited with QTRY macros
// or download() and never read straight after a call.
class TestShareClient : public QObject
{
    Q_OBJECT

    QString m_root;   // the served folders
    // Some tests append to this path to download into a deeper folder; init() sets it anew for the
    // next one.
    QString m_save;   // where downloads land
    std::unique_ptr<ShareManager> m_registry;          // outlives the receiver serving it
    std::unique_ptr<ShareSecurityManager> m_security; // the receiver's link settings
    // Null after cleanup() and while the cut download test has its server gone. port()
    // dereferences it, so it may be called only while a receiver exists.
    std::unique_ptr<TransferReceiver> m_receiver;

    ShareManager *registry() const { return m_registry.get(); }
    // Asked for at each request and not stored, because a receiver started again within a test may
    // listen on another port.
    quint16 port() const { return m_receiver->serverPort(); }

    // Publishes a folder below m_root, creating it if the test has put no files there yet, and
    // returns the new share's id. An empty name publishes it under the folder's own name.
    QString share(const QString &folder, bool requiresPassword = false, const QString &password = QString(),
                  const QString &name = QString())
    {
        const QString path = m_root + QLatin1Char('/') + folder;
        QDir().mkpath(path);
        QString error;
        if (!registry()->addShare(name.isEmpty() ? folder : name, path, false, requiresPassword, password, &error))
            qWarning() << "addShare:" << error;
        // The id is read from the end of the registry's list, which is the new share because the
        // registry keeps its shares in the order they were added.
        return registry()->shares().last().id;
    }

    void startReceiver()
    {
        // The receiver is handed plain pointers to the registry and the security settings, so both
        // must exist before this call and stay alive until the receiver is reset.
        m_receiver = servingReceiver(registry(), m_security.get());
        QVERIFY(m_receiver);
    }

    // Runs a download to its end; true when it finished.
    bool download(ShareClient &client, Spies &spies, const QString &shareId, const QStringList &paths,
                  const QString &password = QString(), int ms = 20000)
    {
        // Earlier endings are counted first so that one client and its spies can serve several
        // requests. After a share list and a listing, before is 2 and the download must bring the
        // count to exactly 3.
        const int before = spies.ends();
        client.downloadItems(LocalHostIp, port(), shareId, paths, m_save, password);
        QDeadlineTimer deadline(ms);
        // qWait runs the event loop, without which neither the client nor the receiver in this
        // thread would make progress. On timeout the count is still before, so the result is
        // false.
        while (spies.ends() == before && !deadline.hasExpired())
            QTest::qWait(5);
        // Asks for exactly one new ending: a download that reported finished and then something
        // else as well does not pass. One earlier failure on the same spies also makes the result
        // false.
        return spies.finished.size() > 0 && spies.ends() == before + 1 && spies.failed.isEmpty();
    }

private Q_SLOTS:
    void init()
    {
        // The counter is static so that it goes on over all tests and data rows. The first gets
        // c1, the next c2, and no row finds files of an earlier one in its folders.
        static int round = 0;
        const QString base = QDir(qEnvironmentVariable("HB_TEST_TMP")).filePath(QStringLiteral("c%1").arg(++round));
        m_root = base + QStringLiteral("/shares");
        m_save = base + QStringLiteral("/save");
        QVERIFY(QDir().mkpath(m_root));
        QVERIFY(QDir().mkpath(m_save));
        // Registry and settings are built before startReceiver(), which passes both on. Each reads
        // its file from the fresh base folder, so shares or rules of an earlier test are not seen.
        m_registry = std::make_unique<ShareManager>(base + "/Halcyonbridge.ini");
        m_security = std::make_unique<ShareSecurityManager>(base + "/security_rules.json");
        startReceiver();
    }

    void cleanup()
    {
        // The receiver has to go first: the next init() replaces the registry and the settings it
        // points to.
        m_receiver.reset();
    }

    // ---- share list and listings ----

    void shareListComesInRegistryOrderWithoutSecrets()
    {
        const QString a = share("alpha");
        // The protected share sits between two open ones, so the comparison of the flags below
        // also catches a list in which they are shifted or swapped.
        const QString b = share("bravo", true, "1234");
        const QString c = share("charlie");
        ShareClient client;
        Spies spies(&client);
        client.requestShareList(LocalHostIp, port());
        QTRY_COMPARE(spies.shareList.size(), 1);
        // Checked besides the share list count, so that an additional failure for the same request
        // would be noticed.
        QCOMPARE(spies.ends(), 1);
        QCOMPARE(spies.shareList.first().at(0).toString(), LocalHostIp);
        const auto shares = spies.shareList.first().at(1).value<QList<SharedFolder>>();
        QCOMPARE(shares.size(), 3);
        QCOMPARE((QStringList{shares[0].id, shares[1].id, shares[2].id}), (QStringList{a, b, c}));
        QCOMPARE((QList<bool>{shares[0].requiresPassword, shares[1].requiresPassword, shares[2].requiresPassword}),
                 (QList<bool>{false, true, false}));
        for (const SharedFolder &s : shares) {
            QVERIFY2(s.localPath.isEmpty() && s.password.isEmpty(), "folder and password stay on the server");
        }
        QCOMPARE(client.mode(), int(ShareClient::Idle));
    }

    void listingAnswers_data()
    {
        QTest::addColumn<QString>("share");     // "docs", "locked" or an unknown id
        QTest::addColumn<QString>("subPath");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("error");     // empty: listed
        QTest::addColumn<QStringList>("names");
        // Folders come first, then files without regard to case. A plain comparison of code units
        // would put "B.txt" before "a.txt", because 'B' is 0x42 and 'a' is 0x61.
        const QStringList root{"sub", "a.txt", "B.txt"};
        QTest::newRow("open share") << "docs" << "" << "" << "" << root;
        QTest::newRow("sub-folder") << "docs" << "sub" << "" << "" << QStringList{"c.txt"};
        // A missing and a wrong password give the same code, not a text for the user. A caller can
        // compare it and ask for the password, as the next test does.
        QTest::newRow("no password") << "locked" << "" << "" << "PASSWORD_REQUIRED" << QStringList();
        QTest::newRow("wrong password") << "locked" << "sub" << "4321" << "PASSWORD_REQUIRED" << QStringList();
        QTest::newRow("right password") << "locked" << "" << "1234" << "" << root;
        // Blanks around the password do not count: " 1234 " opens the share that was registered
        // with "1234".
        QTest::newRow("right password, blanks around") << "locked" << "" << " 1234 " << "" << root;
        QTest::newRow("unknown share") << "nope" << "" << "" << "共享文件夹不存在或已被停止共享" << QStringList();
        // "../locked" names a folder that really exists beside docs, so this refusal cannot come
        // from the folder being missing, which has its own text in the next row.
        QTest::newRow("escaping sub-path") << "docs" << "../locked" << "" << "禁止访问非法越界路径" << QStringList();
        QTest::newRow("missing folder") << "docs" << "none" << "" << "目录不存在" << QStringList();
    }

    void listingAnswers()
    {
        QFETCH(QString, share);
        QFETCH(QString, subPath);
        QFETCH(QString, password);
        QFETCH(QString, error);
        QFETCH(QStringList, names);
        // Both shares get the same files, so a row's outcome depends on the share's protection and
        // the sub-path and not on what is in the folder.
        for (const QString &folder : {QStringLiteral("docs"), QStringLiteral("locked")}) {
            QVERIFY(TestFiles::put(m_root + "/" + folder + "/a.txt", "a"));
            QVERIFY(TestFiles::put(m_root + "/" + folder + "/B.txt", "bb"));
            QVERIFY(TestFiles::put(m_root + "/" + folder + "/sub/c.txt", "c"));
        }
        // The fetched variable share hides the method of that name, hence the explicit this.
        const QString docs = this->share("docs");
        const QString locked = this->share("locked", true, "1234");
        // The real ids exist only after registration, so the rows carry folder names that are
        // translated here. Anything else, such as "nope", goes to the server as it stands.
        const QString id = share == "docs" ? docs : share == "locked" ? locked : share;

        ShareClient client;
        Spies spies(&client);
        client.browseDirectory(LocalHostIp, port(), id, subPath, password);
        QTRY_COMPARE(spies.ends(), 1);
        QCOMPARE(client.mode(), int(ShareClient::Idle));
        if (error.isEmpty()) {
            QCOMPARE(spies.listing.size(), 1);
            QCOMPARE(spies.listing.first().at(0).toString(), id);
            QCOMPARE(spies.listing.first().at(1).toString(), subPath);
            QCOMPARE(entryNames(spies.listing.first().at(2).value<QList<ShareItemEntry>>()), names);
        } else {
            QCOMPARE(spies.listingFailed.size(), 1);
            QCOMPARE(spies.listingFailed.first().at(0).toString(), id); // echoed unchanged
            QCOMPARE(spies.listingFailed.first().at(1).toString(), subPath);
            QCOMPARE(spies.listingFailed.first().at(2).toString(), error);
        }
    }

    void passwordAskedAgainFromTheFailureHandler()
    {
        QVERIFY(TestFiles::put(m_root + "/locked/a.txt", "a"));
        const QString id = share("locked", true, "1234");
        ShareClient client;
        Spies spies(&client);
        // The handler starts a new request while the client is still emitting the failure of the
        // old one. This works only if the client has finished with the old request before it
        // emits. The right password ends the exchange, so the handler does not loop.
        connect(&client, &ShareClient::directoryBrowseFailed, &client,
                [&](const QString &shareId, const QString &subPath, const QString &error) {
                    if (error == QLatin1String("PASSWORD_REQUIRED"))
                        client.browseDirectory(LocalHostIp, port(), shareId, subPath, QStringLiteral("1234"));
                });
        client.browseDirectory(LocalHostIp, port(), id, QString(), QString());
        QTRY_COMPARE(spies.listing.size(), 1);
        // The first attempt is reported once and the second not at all as a failure, so the new
        // request was not hit by the end of the old connection.
        QCOMPARE(spies.listingFailed.size(), 1);
        QCOMPARE(entryNames(spies.listing.first().at(2).value<QList<ShareItemEntry>>()), QStringList{"a.txt"});
    }

    void peerThatCannotBeReachedFailsOnce()
    {
        QTcpServer closed; // a port nobody listens on any more
        // Port 0 lets the system choose a free port. Closing the listener right after reading the
        // number leaves a port at which a connection is refused quickly, without waiting for a
        // timeout.
        QVERIFY(closed.listen(QHostAddress::LocalHost, 0));
        const quint16 dead = closed.serverPort();
        closed.close();
        ShareClient client;
        Spies spies(&client);
        client.requestShareList(LocalHostIp, dead);
        QTRY_COMPARE(spies.failed.size(), 1);
        QVERIFY(!spies.failure().isEmpty());
        // Its socket is cut off from the client before the report: none can follow.
        QCoreApplication::sendPostedEvents();
        // Counted again after the posted events have run, so a second report queued by the socket
        // would show up here.
        QCOMPARE(spies.ends(), 1);
        QCOMPARE(client.mode(), int(ShareClient::Idle));
    }

    // A peer that closes without answering must not leave the caller waiting, nor
    // turn the close into a socket text.
    void requestClosedWithoutAnAnswerFails_data()
    {
        QTest::addColumn<int>("mode");
        QTest::addColumn<QString>("error");
        QTest::newRow("share list") << int(ShareClient::ShareListMode) << "网络连接错误";
        // A listing that gets no answer at all is reported through requestFailed.
        // directoryBrowseFailed is for an answer from the server that refuses the listing.
        QTest::newRow("listing") << int(ShareClient::ListingMode) << "网络连接错误";
        QTest::newRow("download") << int(ShareClient::DownloadMode) << Lost;
    }

    void requestClosedWithoutAnAnswerFails()
    {
        QFETCH(int, mode);
        QFETCH(QString, error);
        ScriptedServer peer;
        // The peer closes only when the request has arrived, so the connection itself succeeded
        // and the client was already waiting for an answer.
        peer.onFrame = [](End &end, const Frame &) { end.socket->disconnectFromHost(); };
        ShareClient client;
        Spies spies(&client);
        if (mode == ShareClient::ShareListMode)
            client.requestShareList(LocalHostIp, peer.port());
        else if (mode == ShareClient::ListingMode)
            client.browseDirectory(LocalHostIp, peer.port(), "id", QString(), QString());
        else
            client.downloadItems(LocalHostIp, peer.port(), "id", {"a"}, m_save, QString());
        QTRY_COMPARE(spies.ends(), 1);
        // ends() alone would also accept another signal. This makes sure that the one ending was a
        // requestFailed in all three modes.
        QCOMPARE(spies.failed.size(), 1);
        QCOMPARE(spies.failure(), error);
        QCOMPARE(client.mode(), int(ShareClient::Idle));
    }

    // ---- downloads ----

    void folderDownloadLandsWithItsTree()
    {
        const QByteArray big = TestFiles::randomBytes(700000, 1);
        QVERIFY(TestFiles::put(m_root + "/pics/photos/2024/a.jpg", big));
        QVERIFY(TestFiles::put(m_root + "/pics/photos/b.txt", "bee"));
        QVERIFY(TestFiles::put(m_root + "/pics/photos/empty.txt", QByteArray()));
        // Lies in the share but outside the requested folder, so it must appear neither in the
        // saved tree nor in the announced totals.
        QVERIFY(TestFiles::put(m_root + "/pics/other.txt", "not asked for"));
        const QString id = share("pics");
        m_save += "/not/there/yet"; // made on the way
        ShareClient client;
        Spies spies(&client);
        QVERIFY(download(client, spies, id, {"photos"}));

        QCOMPARE(spies.started.size(), 1);
        // The empty file counts as one of the three files but adds no bytes: 700000 + 3 + 0 gives
        // the 700003 expected next.
        QCOMPARE(spies.started.first().at(0).toInt(), 3);
        QCOMPARE(spies.started.first().at(1).toLongLong(), qint64(big.size() + 3));
        QCOMPARE(spies.finished.first().first().toString(), m_save);
        // Paths are kept relative to the share's root, so the requested folder "photos" itself is
        // recreated below the save folder.
        QCOMPARE(tree(m_save), (QStringList{"photos/2024/a.jpg", "photos/b.txt", "photos/empty.txt"}));
        QCOMPARE(TestFiles::read(m_save + "/photos/2024/a.jpg"), big);
        QCOMPARE(TestFiles::read(m_save + "/photos/b.txt"), QByteArray("bee"));
        const QList<QVariant> last = spies.progress.last();
        QCOMPARE(last.at(1).toInt(), 3);                          // totalFiles
        QCOMPARE(last.at(5).toLongLong(), last.at(6).toLongLong()); // all bytes counted
        // Progress names a file without its folders, hence "a.jpg" and not the path. The size
        // reported with it must be the full file size at every step and not the size of a chunk.
        for (const QList<QVariant> &p : std::as_const(spies.progress)) {
            if (p.at(2).toString() == QLatin1String("a.jpg"))
                QCOMPARE(p.at(4).toLongLong(), qint64(big.size()));
        }
        QCOMPARE(client.mode(), int(ShareClient::Idle));
    }

    void downloadingAgainSkipsWhatIsThere()
    {
        QVERIFY(TestFiles::put(m_root + "/docs/a.bin", TestFiles::randomBytes(300000, 2)));
        QVERIFY(TestFiles::put(m_root + "/docs/b.txt", "bee"));
        const QString id = share("docs");
        ShareClient client;
        Spies first(&client);
        QVERIFY(download(client, first, id, {"a.bin", "b.txt"}));
        const QDateTime stamp = QFileInfo(m_save + "/a.bin").lastModified();

        // A new client has nothing in memory from the first download, so whatever lets it skip the
        // files has to come from the disk.
        ShareClient again;
        Spies second(&again);
        QVERIFY(download(again, second, id, {"a.bin", "b.txt"}));
        QCOMPARE(second.progress.size(), 0); // no data at all
        QCOMPARE(tree(m_save), (QStringList{"a.bin", "b.txt"}));
        // The same modification time shows that the file was left alone and not rewritten with
        // equal bytes.
        QCOMPARE(QFileInfo(m_save + "/a.bin").lastModified(), stamp);
    }

    void localFileOfTheSameName_data()
    {
        QTest::addColumn<QByteArray>("local");
        QTest::addColumn<QByteArray>("served");
        QTest::addColumn<bool>("unique");
        QTest::newRow("different content") << QByteArray("mine, not yours") << QByteArray("served bytes") << true;
        // Equal size is not enough to treat the local file as the served one; the contents have to
        // be compared in some form.
        QTest::newRow("same size, other bytes") << QByteArray("aaaa") << QByteArray("bbbb") << true;
        // Two empty files hold the same bytes, yet the served one is still saved as a_1.txt. Empty
        // files are left out of the skipping.
        QTest::newRow("empty, always fetched") << QByteArray() << QByteArray() << true;
        QTest::newRow("same file") << QByteArray("same") << QByteArray("same") << false;
    }

    void localFileOfTheSameName()
    {
        QFETCH(QByteArray, local);
        QFETCH(QByteArray, served);
        QFETCH(bool, unique);
        // The local file lies where the request will land: "docs/a.txt" is relative to the share
        // "top" on one side and to the save folder on the other.
        QVERIFY(TestFiles::put(m_save + "/docs/a.txt", local));
        QVERIFY(TestFiles::put(m_root + "/top/docs/a.txt", served));
        const QString top = share("top");
        ShareClient client;
        Spies spies(&client);
        QVERIFY(download(client, spies, top, {"docs/a.txt"}));
        QCOMPARE(TestFiles::read(m_save + "/docs/a.txt"), local); // kept
        if (unique) {
            // The number goes before the extension and the file stays in its folder, so
            // "docs/a.txt" becomes "docs/a_1.txt".
            QCOMPARE(tree(m_save), (QStringList{"docs/a.txt", "docs/a_1.txt"}));
            QCOMPARE(TestFiles::read(m_save + "/docs/a_1.txt"), served);
        } else {
            QCOMPARE(tree(m_save), QStringList{"docs/a.txt"});
        }
    }

    void refusedDownloadReportsTheServersReason_data()
    {
        QTest::addColumn<QString>("share");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QStringList>("paths");
        QTest::addColumn<QString>("reason");
        QTest::newRow("unknown share") << "nope" << "" << QStringList{"a.txt"} << "共享文件夹不存在";
        // Unlike a listing, a download gives a readable text for a missing or wrong password, not
        // the code PASSWORD_REQUIRED.
        QTest::newRow("no password") << "locked" << "" << QStringList{"a.txt"} << "访问密码错误，无法下载文件";
        QTest::newRow("wrong password") << "locked" << "0000" << QStringList{"a.txt"} << "访问密码错误，无法下载文件";
        // The password is right here, so only the paths can fail. One leads out of the share and
        // one does not exist; with nothing left to send, the server refuses the whole request.
        QTest::newRow("nothing found") << "locked" << "1234" << QStringList{"../secret", "gone.txt"}
                                       << "未找到所选文件或共享已失效";
    }

    void refusedDownloadReportsTheServersReason()
    {
        QFETCH(QString, share);
        QFETCH(QString, password);
        QFETCH(QStringList, paths);
        QFETCH(QString, reason);
        QVERIFY(TestFiles::put(m_root + "/locked/a.txt", "a"));
        const QString locked = this->share("locked", true, "1234");
        ShareClient client;
        Spies spies(&client);
        // A timeout would give false as well, so the comparison of the failure text below is what
        // proves that the server refused.
        QVERIFY(!download(client, spies, share == "locked" ? locked : share, paths, password));
        QCOMPARE(spies.failure(), QStringLiteral("对方取消了共享传输: %1").arg(reason));
        // The refusal comes before any download is announced, so a user interface never sees a
        // start without a matching transfer.
        QCOMPARE(spies.started.size(), 0);
        QVERIFY(tree(m_save).isEmpty());
    }

    // Cut mid-file, by this side or by the server going away, then resumed from the
    // partial file and verified as a whole before the next files are taken.
    void cutDownloadResumesAndVerifies_data()
    {
        QTest::addColumn<bool>("serverGone");
        QTest::newRow("cancelled here") << false;
        QTest::newRow("server went away") << true;
    }

    void cutDownloadResumesAndVerifies()
    {
        QFETCH(bool, serverGone);
        // 24 MiB is far more than one progress step covers, so the cut made at the first progress
        // signal lands inside the file and not after its end.
        const QByteArray big = TestFiles::randomBytes(24 * 1024 * 1024, 3);
        QVERIFY(TestFiles::put(m_root + "/docs/big.bin", big));
        QVERIFY(TestFiles::put(m_root + "/docs/n1.txt", "first after"));
        QVERIFY(TestFiles::put(m_root + "/docs/n2.txt", "second after"));
        const QString id = share("docs");
        const QStringList paths{"big.bin", "n1.txt", "n2.txt"};

        ShareClient client;
        Spies spies(&client);
        // The cut happens inside the client's own progress signal, so the client must bear being
        // cancelled, or losing its server, while it is handling data. The single-shot connection
        // makes sure that it happens once.
        connect(&client, &ShareClient::downloadProgress, this, [&] {
            if (serverGone)
                m_receiver.reset(); // its download session goes with it
            else
                client.cancelDownload();
        }, Qt::SingleShotConnection);
        client.downloadItems(LocalHostIp, port(), id, paths, m_save, QString());
        if (serverGone) {
            QTRY_COMPARE_WITH_TIMEOUT(spies.failed.size(), 1, 20000);
            QCOMPARE(spies.failure(), Lost); // the Part's text, not the socket's
        } else {
            // Cancelling emits none of the counted signals, so the mode is what can be waited for.
            QTRY_COMPARE(client.mode(), int(ShareClient::Idle));
        }
        const QString part = ResumeSidecar::partialPath(m_save + "/big.bin");
        const qint64 held = QFileInfo(part).size();
        // Neither an empty nor a complete partial file would test resuming, so both are ruled out
        // before the second download.
        QVERIFY2(held > 0 && held < big.size(), qPrintable(QString::number(held)));
        QVERIFY(QFileInfo::exists(ResumeSidecar::metaPath(m_save + "/big.bin")));
        // The registry has survived the old receiver, so the share id is still valid for the new
        // one. Only the port may differ, and download() reads it again.
        if (!m_receiver)
            startReceiver();

        ShareClient again;
        Spies resumed(&again);
        QVERIFY(download(again, resumed, id, paths));
        QVERIFY(resumed.progress.first().at(3).toLongLong() > held); // started at the partial's end
        QCOMPARE(TestFiles::read(m_save + "/big.bin"), big);
        QCOMPARE(TestFiles::read(m_save + "/n2.txt"), QByteArray("second after"));
        // The partial file and its sidecar are gone after the resumed download; only the three
        // finished files remain.
        QCOMPARE(tree(m_save), (QStringList{"big.bin", "n1.txt", "n2.txt"}));
        if (!serverGone)
            QCOMPARE(spies.ends(), 0); // cancelling reported nothing, then or since
    }

    // The disk refuses the data: the download stops with the reason, the server is
    // told, and what the disk took stays for a later resume.
    void failedWriteStopsTheDownload()
    {
        const QByteArray big = TestFiles::randomBytes(3 * 1024 * 1024, 6);
        QVERIFY(TestFiles::put(m_root + "/docs/big.bin", big));
        const QString id = share("docs");
        ShareClient client;
        Spies spies(&client);
        {
            // The limit of 1048576 bytes lies inside the 3145728 byte file, so writing fails part
            // of the way through. The block ends the limit before the checks below.
            const FileSizeLimit limit(1 << 20);
            QVERIFY(!download(client, spies, id, {"big.bin"}));
        }
        const QString part = ResumeSidecar::partialPath(m_save + "/big.bin");
        QCOMPARE(spies.failure(), QStringLiteral("无法创建或写入本地临时文件: %1").arg(part));
        QCOMPARE(client.mode(), int(ShareClient::Idle));
        const QByteArray kept = TestFiles::read(part);
        QVERIFY(!kept.isEmpty() && kept.size() <= (1 << 20));
        // What was kept must be an exact beginning of the file. A gap or a half-counted write
        // would make a later resume splice wrong bytes together.
        QCOMPARE(kept, big.left(kept.size()));
        QVERIFY(!QFileInfo::exists(m_save + "/big.bin"));
    }

    void shareFramesStayPlainWithLinkEncryptionOn()
    {
        // Set before the first request, so all three kinds of exchange below run with the
        // receiver's link encryption switched on.
        m_security->setEncryptionEnabled(true);
        QVERIFY(TestFiles::put(m_root + "/docs/a.txt", "plain"));
        const QString id = share("docs");
        ShareClient client;
        Spies spies(&client);
        client.requestShareList(LocalHostIp, port());
        QTRY_COMPARE(spies.shareList.size(), 1);
        // The client handles one exchange at a time here: each request waits for the signal of the
        // one before it.
        client.browseDirectory(LocalHostIp, port(), id, QString(), QString());
        QTRY_COMPARE(spies.listing.size(), 1);
        QVERIFY(download(client, spies, id, {"a.txt"}));
        QCOMPARE(TestFiles::read(m_save + "/a.txt"), QByteArray("plain"));

        // And on the wire: the answers are plain frames, not sealed ones.
        auto raw = End::connectTo(port());
        QVERIFY(raw->waitConnected());
        raw->send(ListShares, QJsonObject{{"action", "listShares"}});
        // The server closes the connection after its answer, so once closed the list of received
        // frames is complete.
        QVERIFY(raw->waitClosed());
        // One frame of exactly this type is expected. A sealed answer would arrive under another
        // packet type.
        QCOMPARE(raw->types(), QList<PacketType>{ShareList});
    }

    // ---- what only a faulty or hostile server sends ----

    void headerEscapingTheSaveFolderIsRefused_data()
    {
        QTest::addColumn<QString>("path");
        QTest::newRow("parent") << "../../evil.txt";
        // Looks harmless at its start: "a/.." leads back to the save folder and the second ".."
        // leaves it, so the path has to be judged as a whole and not by its first part.
        QTest::newRow("inner parent") << "a/../../evil.txt";
        QTest::newRow("absolute") << "/tmp/evil.txt";
        // On Unix a backslash is an ordinary character in a file name, and "C:" in the next row an
        // ordinary folder name. Both forms are refused on every platform all the same.
        QTest::newRow("backslashes") << "..\\..\\evil.txt";
        QTest::newRow("drive") << "C:/evil.txt";
        // Resolves to the save folder itself: it does not lead outside, but a file cannot take the
        // name of that folder.
        QTest::newRow("the folder itself") << ".";
    }

    void headerEscapingTheSaveFolderIsRefused()
    {
        QFETCH(QString, path);
        // The deeper save folder makes its parent an empty folder of this test, where a file
        // written one level up would be found by the tree check.
        m_save += "/inside";
        ScriptedServer peer;
        peer.onFrame = [&](End &end, const Frame &frame) {
            if (frame.type != DownloadRequest)
                return;
            TransferManifest m;
            m.senderName = "evil";
            m.totalFiles = 1;
            m.totalBytes = 3;
            m.files.append(TransferFileEntry{path, 3, QString()});
            // The peer sends everything at once without waiting for the answer to its header. The
            // file's data is thus already on the way when the header is refused, and must be
            // dropped.
            end.send(DownloadManifest, m.toJson());
            end.send(FileHeader, QJsonObject{{"path", path}, {"size", 3}, {"index", 0}, {"quickSig", ""}});
            end.send(FileData, QByteArray("bad"));
            // Size and digest fit the data exactly, which leaves the path as the only reason to
            // refuse the file.
            end.send(FileEnd, QJsonObject{{"index", 0}, {"sha256", Sha256::hexHash("bad")}, {"size", 3}});
            end.send(TransferComplete);
        };
        ShareClient client;
        Spies spies(&client);
        client.downloadItems(LocalHostIp, peer.port(), "id", {"x"}, m_save, QString());
        QTRY_COMPARE(spies.ends(), 1);
        QCOMPARE(spies.failure(), QStringLiteral("拒收含非法越界路径的共享文件: %1").arg(path));
        // Two frames are the request and the Cancel. No ResumeInfo comes between them, so the
        // header was refused before it was answered.
        QVERIFY(peer.last()->waitFrames(2));
        QCOMPARE(peer.last()->frames.at(1).type, Cancel);
        QCOMPARE(peer.last()->frames.at(1).payload, QByteArray("User cancelled"));
        QVERIFY2(tree(QFileInfo(m_save).path()).isEmpty(), "nothing written anywhere");
        QVERIFY(!QFileInfo::exists("/tmp/evil.txt"));
    }

    // A file whose digest does not match is deleted with its sidecar, received whole
    // or resumed (verified on a worker thread), and the download stops.
    void corruptedFileIsDeleted_data()
    {
        QTest::addColumn<bool>("resumed");
        QTest::newRow("received whole") << false;
        QTest::newRow("resumed") << true;
    }

    void corruptedFileIsDeleted()
    {
        QFETCH(bool, resumed);
        const QByteArray content = TestFiles::randomBytes(100000, 4);
        const QString finalPath = m_save + "/f.bin";
        // With 40000 of 100000 bytes held, the file goes the way of a resumed one; with 0 there is
        // no partial file and it is received whole.
        const qint64 held = resumed ? 40000 : 0;
        const QString quickSig = PeerWire::quickSignatureOf(content);
        if (resumed)
            QVERIFY(PeerWire::holdPartial(finalPath, content, held));
        ScriptedServer peer;
        qint64 askedOffset = -1;
        peer.onFrame = [&](End &end, const Frame &frame) {
            if (frame.type == DownloadRequest) {
                TransferManifest m;
                m.totalFiles = 1;
                m.totalBytes = content.size();
                m.files.append(TransferFileEntry{"f.bin", content.size(), QString()});
                end.send(DownloadManifest, m.toJson());
                end.send(FileHeader, QJsonObject{{"path", "f.bin"}, {"size", content.size()}, {"index", 0},
                                                 {"quickSig", quickSig}});
            } else if (frame.type == ResumeInfo) {
                askedOffset = PeerWire::object(frame).value("resumeOffset").toInteger(-1);
                QByteArray rest = content.mid(askedOffset);
                // XOR with a value other than zero is sure to change the byte. In the resumed row
                // 60000 bytes are sent and index 30000 is hit, which is offset 70000 of the file;
                // received whole, it is offset 50000.
                rest[rest.size() / 2] = char(rest.at(rest.size() / 2) ^ 0x55); // corrupted on the way
                end.send(FileData, rest);
                // The digest is that of the undamaged content, so only the changed byte makes it
                // fail.
                end.send(FileEnd, QJsonObject{{"index", 0}, {"sha256", Sha256::hexHash(content)},
                                              {"size", content.size()}});
                end.send(TransferComplete);
            }
        };
        ShareClient client;
        Spies spies(&client);
        client.downloadItems(LocalHostIp, peer.port(), "id", {"f.bin"}, m_save, QString());
        QTRY_COMPARE(spies.ends(), 1);
        QCOMPARE(spies.failure(), DigestFailed);
        // Confirms that the row took the intended way: without this check a client that ignored
        // the partial file would pass the resumed row too.
        QCOMPARE(askedOffset, held);
        QVERIFY(tree(m_save).isEmpty()); // neither the file, its partial data nor its sidecar
        // The three frames are the request, the ResumeInfo and the Cancel. The Cancel is sent even
        // though the peer has already sent its TransferComplete.
        QVERIFY(peer.last()->waitFrames(3));
        QCOMPARE(peer.last()->frames.last().type, Cancel);
    }

    // A partial file is continued only for a header carrying the quick signature kept
    // in its sidecar, and a file so continued is kept only once its digest matched.
    void resumeNeedsItsSignatureAndItsDigest_data()
    {
        QTest::addColumn<QString>("announced"); // "kept", "none", "other"
        QTest::addColumn<bool>("withDigest");
        QTest::addColumn<qint64>("offset");
        QTest::addColumn<QString>("failure");
        QTest::newRow("kept signature, digest") << "kept" << true << qint64(40000) << QString();
        // Without a digest nothing proves that the held bytes and the new ones belong to the same
        // file, so the result is treated like a failed check and removed.
        QTest::newRow("kept signature, no digest") << "kept" << false << qint64(40000) << DigestFailed;
        // A missing or different signature does not fail the download. The held 40000 bytes are
        // given up and the file is fetched from offset 0.
        QTest::newRow("no signature") << "none" << true << qint64(0) << QString();
        QTest::newRow("another signature") << "other" << true << qint64(0) << QString();
    }

    void resumeNeedsItsSignatureAndItsDigest()
    {
        QFETCH(QString, announced);
        QFETCH(bool, withDigest);
        QFETCH(qint64, offset);
        QFETCH(QString, failure);
        const QByteArray content = TestFiles::randomBytes(100000, 12);
        const QString finalPath = m_save + "/s.bin";
        const QString kept = PeerWire::quickSignatureOf(content);
        QVERIFY(PeerWire::holdPartial(finalPath, content, 40000));
        // "0123" stands for any signature that differs from the one kept in the sidecar; the empty
        // string is a header without a usable one.
        const QString sig = announced == "kept" ? kept : announced == "other" ? QStringLiteral("0123") : QString();
        QJsonObject fileEnd{{"index", 0}, {"size", content.size()}};
        if (withDigest)
            fileEnd.insert("sha256", Sha256::hexHash(content));
        ScriptedServer peer;
        qint64 askedOffset = -1;
        offerOneFile(peer, "s.bin", content, sig, fileEnd, &askedOffset);
        ShareClient client;
        Spies spies(&client);
        client.downloadItems(LocalHostIp, peer.port(), "id", {"s.bin"}, m_save, QString());
        QTRY_COMPARE(spies.ends(), 1);
        QCOMPARE(askedOffset, offset);
        QCOMPARE(spies.failure(), failure);
        if (failure.isEmpty()) {
            QCOMPARE(TestFiles::read(finalPath), content);
            // Also holds for the rows that started again from 0, so the old partial file and its
            // sidecar were replaced or removed and not left beside the result.
            QCOMPARE(tree(m_save), QStringList{"s.bin"});
        } else {
            QVERIFY(tree(m_save).isEmpty()); // the spliced bytes are not kept, nor their pair
        }
    }

    // Data that does not make the announced file ends the download and leaves nothing
    // that looks complete: more bytes than announced, or fewer (with or without a
    // digest of what was sent).
    void fileNotAsAnnouncedIsNotKept_data()
    {
        QTest::addColumn<qint64>("sent");
        QTest::addColumn<bool>("withDigest");
        QTest::addColumn<QString>("failure");
        // One byte more than the announced 5000 is enough to stop, and the correct digest of all
        // 5001 bytes does not save the file.
        QTest::newRow("past the size") << qint64(5001) << true
                                       << QString::fromUtf8("收到的文件数据超出声明的大小，已中止接收: f.bin");
        QTest::newRow("short, no digest") << qint64(4000) << false << DigestFailed;
        // The digest matches the 4000 bytes that were sent, so a check of the digest alone would
        // accept the file. The size has to be checked as well.
        QTest::newRow("short, its own digest") << qint64(4000) << true << DigestFailed;
    }

    void fileNotAsAnnouncedIsNotKept()
    {
        QFETCH(qint64, sent);
        QFETCH(bool, withDigest);
        QFETCH(QString, failure);
        const QByteArray content = TestFiles::randomBytes(sent, 10);
        ScriptedServer peer;
        peer.onFrame = [&](End &end, const Frame &frame) {
            if (frame.type == DownloadRequest) {
                end.send(DownloadManifest, TransferManifest().toJson());
                // The header has no quick signature and no partial file exists, so the client asks
                // from offset 0 and the whole content counts towards the size.
                end.send(FileHeader, QJsonObject{{"path", "f.bin"}, {"size", 5000}, {"index", 0}});
            } else if (frame.type == ResumeInfo) {
                end.send(FileData, content);
                QJsonObject fileEnd{{"index", 0}, {"size", 5000}};
                if (withDigest)
                    fileEnd.insert("sha256", Sha256::hexHash(content));
                end.send(FileEnd, fileEnd);
                end.send(TransferComplete);
            }
        };
        ShareClient client;
        Spies spies(&client);
        client.downloadItems(LocalHostIp, peer.port(), "id", {"f.bin"}, m_save, QString());
        QTRY_COMPARE(spies.ends(), 1);
        QCOMPARE(spies.failure(), failure);
        // Only the final name is checked here: no file may stand under it that a user could take
        // for a complete download.
        QVERIFY(!QFileInfo::exists(m_save + "/f.bin"));
        QVERIFY(peer.last()->waitFrames(3));
        QCOMPARE(peer.last()->frames.last().type, Cancel);
    }

    // A resumed file whose final name was taken meanwhile lands beside that file,
    // which stays as it is.
    void resumedFileNeverReplacesALocalFile()
    {
        const QByteArray content = TestFiles::randomBytes(100000, 11);
        const QString finalPath = m_save + "/r.bin";
        const QString quickSig = PeerWire::quickSignatureOf(content);
        QVERIFY(PeerWire::holdPartial(finalPath, content, 30000));
        // Put there after the partial file, as if the user had saved something under that name
        // between the two downloads.
        QVERIFY(TestFiles::put(finalPath, "a local file"));
        ScriptedServer peer;
        qint64 askedOffset = -1;
        offerOneFile(peer, "r.bin", content, quickSig, {{"index", 0}, {"sha256", Sha256::hexHash(content)}}, &askedOffset);
        ShareClient client;
        Spies spies(&client);
        client.downloadItems(LocalHostIp, peer.port(), "id", {"r.bin"}, m_save, QString());
        QTRY_COMPARE(spies.ends(), 1);
        QCOMPARE(spies.finished.size(), 1);
        // The taken name does not stop the resume: the 30000 held bytes are still used, and the
        // free name matters only for where the finished file goes.
        QCOMPARE(askedOffset, qint64(30000));
        QCOMPARE(TestFiles::read(finalPath), QByteArray("a local file"));
        QCOMPARE(TestFiles::read(m_save + "/r_1.bin"), content);
        QCOMPARE(tree(m_save), (QStringList{"r.bin", "r_1.bin"}));
    }

    // While a resumed file is verified the next header is still answered, the rest
    // waits; frames that arrived before a close are still taken afterwards.
    void framesAfterAResumedFileWaitForItsVerification_data()
    {
        QTest::addColumn<bool>("complete"); // the server sent TransferComplete before closing
        QTest::addColumn<QString>("failure");
        QTest::newRow("completed, then closed") << true << "";
        QTest::newRow("closed mid-way") << false << Lost;
    }

    void framesAfterAResumedFileWaitForItsVerification()
    {
        QFETCH(bool, complete);
        QFETCH(QString, failure);
        const QByteArray first = TestFiles::randomBytes(3 * 1024 * 1024, 5);
        const QByteArray second = TestFiles::randomBytes(5000, 6);
        const QString firstPath = m_save + "/one.bin";
        const QString quickSig = PeerWire::quickSignatureOf(first);
        // 1 MiB of 3 MiB is held. The check must read the whole file, not just the 2 MiB received,
        // which leaves time for the following frames to arrive meanwhile.
        QVERIFY(PeerWire::holdPartial(firstPath, first, 1024 * 1024));
        ScriptedServer peer;
        QList<qint64> offsets;
        peer.onFrame = [&](End &end, const Frame &frame) {
            if (frame.type == DownloadRequest) {
                TransferManifest m;
                m.totalFiles = 2;
                m.totalBytes = first.size() + second.size();
                end.send(DownloadManifest, m.toJson());
                end.send(FileHeader, QJsonObject{{"path", "one.bin"}, {"size", first.size()}, {"index", 0},
                                                 {"quickSig", quickSig}});
                return;
            }
            if (frame.type != ResumeInfo)
                return;
            const QJsonObject info = PeerWire::object(frame);
            offsets.append(info.value("resumeOffset").toInteger(-1));
            if (info.value("index").toInt() == 0) {
                end.send(FileData, first.mid(offsets.last()));
                end.send(FileEnd, QJsonObject{{"index", 0}, {"sha256", Sha256::hexHash(first)}});
                // Sent straight after the end of the first file, without waiting for its check.
                // The peer sends the second file's data only when this header has been answered.
                end.send(FileHeader, QJsonObject{{"path", "two.bin"}, {"size", second.size()}, {"index", 1}});
            } else {
                end.send(FileData, second);
                end.send(FileEnd, QJsonObject{{"index", 1}, {"sha256", Sha256::hexHash(second)}});
                if (complete)
                    end.send(TransferComplete);
                // disconnectFromHost() still sends what is queued before it closes. The client can
                // therefore see the close while frames are waiting, and must take those before it
                // decides how the download ended.
                end.socket->disconnectFromHost();
            }
        };
        ShareClient client;
        Spies spies(&client);
        client.downloadItems(LocalHostIp, peer.port(), "id", {"x"}, m_save, QString());
        QTRY_COMPARE_WITH_TIMEOUT(spies.ends(), 1, 20000);
        // The first file resumes at 1048576 and the second starts at 0, each header being answered
        // once and in order.
        QCOMPARE(offsets, (QList<qint64>{1024 * 1024, 0}));
        QCOMPARE(spies.failure(), failure);
        QCOMPARE(spies.finished.size(), complete ? 1 : 0);
        // Both files are complete and checked in either row, so they are kept even when the
        // missing TransferComplete makes the download as a whole fail.
        QCOMPARE(TestFiles::read(firstPath), first);
        QCOMPARE(TestFiles::read(m_save + "/two.bin"), second);
        QCOMPARE(tree(m_save), (QStringList{"one.bin", "two.bin"}));
    }

    // The next file's header is answered while a resumed file is still being
    // verified, so the server's wait for the answer does not run out meanwhile. Seen
    // here with a digest that fails: the answer to header 1 comes before the Cancel.
    void nextHeaderIsAnsweredDuringAVerification()
    {
        const QByteArray content = TestFiles::randomBytes(8000, 7);
        const QString finalPath = m_save + "/one.bin";
        const QString quickSig = PeerWire::quickSignatureOf(content);
        // 3000 of 8000 bytes are held, so this file needs the check of a resumed one before it can
        // be accepted.
        QVERIFY(PeerWire::holdPartial(finalPath, content, 3000));
        ScriptedServer peer;
        peer.onFrame = [&](End &end, const Frame &frame) {
            if (frame.type == DownloadRequest) {
                end.send(DownloadManifest, TransferManifest().toJson());
                end.send(FileHeader, QJsonObject{{"path", "one.bin"}, {"size", content.size()}, {"index", 0},
                                                 {"quickSig", quickSig}});
            } else if (frame.type == ResumeInfo && PeerWire::object(frame).value("index").toInt() == 0) {
                // One write: the end of file 0 and the header of file 1 arrive together.
                end.socket->write(makePacket(FileData, content.mid(3000)) +
                                  makePacket(FileEnd, PeerWire::json({{"index", 0}, {"sha256", QString(64, 'a')}})) +
                                  makePacket(FileHeader, PeerWire::json({{"path", "two.bin"}, {"size", 10}, {"index", 1}})));
                // Pushes the joined frames out at once as far as the socket takes them, so they
                // are not held back until the event loop next runs.
                end.socket->flush();
            }
        };
        ShareClient client;
        Spies spies(&client);
        client.downloadItems(LocalHostIp, peer.port(), "id", {"x"}, m_save, QString());
        QTRY_COMPARE(spies.ends(), 1);
        QCOMPARE(spies.failure(), DigestFailed);
        QVERIFY(peer.last()->waitFrames(4));
        // The second ResumeInfo stands before the Cancel, so header 1 was answered before the
        // failed digest ended the download. The peer never sends data for that file.
        QCOMPARE(peer.last()->types(), (QList<PacketType>{DownloadRequest, ResumeInfo, ResumeInfo, Cancel}));
        QCOMPARE(PeerWire::object(peer.last()->frames.at(2)).value("index").toInt(), 1);
    }

    // A header that would land on the name of the file being verified (the same file
    // named twice, or a unique name that looks free while that file is still partial)
    // waits for the verification instead of taking the partial file away.
    void headerReusingTheVerifiedNameWaits_data()
    {
        QTest::addColumn<QString>("firstName");
        QTest::addColumn<QString>("secondName");
        QTest::addColumn<bool>("sameContent");
        QTest::addColumn<QStringList>("expected");
        // After the wait the first file is complete under its name, so the second header is seen
        // as the same file and nothing is saved twice.
        QTest::newRow("same file twice") << "one.bin" << "one.bin" << true << QStringList{"one.bin"};
        // "a.txt" is taken by a local file, so the next free name seems to be a_1.txt, which is
        // the first file still being checked. Only after the check is it visibly taken, and the
        // file goes to a_2.txt.
        QTest::newRow("unique name of the next file") << "a_1.txt" << "a.txt" << false
                                                      << QStringList{"a.txt", "a_1.txt", "a_2.txt"};
    }

    void headerReusingTheVerifiedNameWaits()
    {
        QFETCH(QString, firstName);
        QFETCH(QString, secondName);
        QFETCH(bool, sameContent);
        QFETCH(QStringList, expected);
        const QByteArray first = TestFiles::randomBytes(3 * 1024 * 1024, 8);
        const QByteArray second = sameContent ? first : TestFiles::randomBytes(5000, 9);
        const QString firstPath = m_save + "/" + firstName;
        const QString firstSig = PeerWire::quickSignatureOf(first);
        const QString secondSig = PeerWire::quickSignatureOf(second);
        QVERIFY(PeerWire::holdPartial(firstPath, first, 1024 * 1024));
        if (!sameContent)
            QVERIFY(TestFiles::put(m_save + "/a.txt", "someone else's"));
        ScriptedServer peer;
        QList<qint64> offsets;
        peer.onFrame = [&](End &end, const Frame &frame) {
            if (frame.type == DownloadRequest) {
                end.send(DownloadManifest, TransferManifest().toJson());
                end.send(FileHeader, QJsonObject{{"path", firstName}, {"size", first.size()}, {"index", 0},
                                                 {"quickSig", firstSig}});
                return;
            }
            if (frame.type != ResumeInfo)
                return;
            const QJsonObject info = PeerWire::object(frame);
            offsets.append(info.value("resumeOffset").toInteger(-1));
            if (info.value("index").toInt() == 0) {
                // One write: the next header arrives while the first file is verified.
                end.socket->write(makePacket(FileData, first.mid(offsets.last()))
                                  + makePacket(FileEnd, PeerWire::json({{"index", 0}, {"sha256", Sha256::hexHash(first)}}))
                                  + makePacket(FileHeader, PeerWire::json({{"path", secondName},
                                                                           {"size", second.size()},
                                                                           {"index", 1},
                                                                           {"quickSig", secondSig}})));
                return;
            }
            // A client that already has the whole file answers with an offset equal to its size.
            // The peer then sends neither data nor a FileEnd for it and goes on to
            // TransferComplete.
            if (offsets.last() < second.size()) {
                end.send(FileData, second.mid(offsets.last()));
                end.send(FileEnd, QJsonObject{{"index", 1}, {"sha256", Sha256::hexHash(second)}});
            }
            end.send(TransferComplete);
        };
        ShareClient client;
        Spies spies(&client);
        client.downloadItems(LocalHostIp, peer.port(), "id", {"x"}, m_save, QString());
        QTRY_COMPARE_WITH_TIMEOUT(spies.ends(), 1, 20000);
        QCOMPARE(spies.failure(), QString());
        // For the same file twice the second offset is the full 3145728 bytes, meaning nothing is
        // needed. For the other row it is 0, as the file is new.
        QCOMPARE(offsets, (QList<qint64>{1024 * 1024, sameContent ? first.size() : 0}));
        QCOMPARE(TestFiles::read(firstPath), first);
        QCOMPARE(tree(m_save), expected);
        if (!sameContent) {
            QCOMPARE(TestFiles::read(m_save + "/a.txt"), QByteArray("someone else's"));
            QCOMPARE(TestFiles::read(m_save + "/a_2.txt"), second);
        }
    }

    // ---- thumbnails ----

    void thumbnailsArriveInRequestOrder()
    {
        QStringList paths;
        for (int i = 0; i < 30; ++i) {
            // The names run from p29 down to p00, the reverse of their sorted order, so answers
            // sorted by name or by folder listing would fail the comparison.
            const QString name = QStringLiteral("img/p%1.png").arg(29 - i, 2, 10, QLatin1Char('0'));
            // Each picture has its own width, from 400 to 429, by which the loop below can tell
            // that figures and paths belong together.
            QVERIFY(TestFiles::put(m_root + "/pics/" + name, TestImages::encoded(400 + i, 300, QColor::fromHsv(i * 12, 200, 200))));
            paths.append(name);
        }
        const QString id = share("pics");
        ShareClient client;
        Spies spies(&client);
        client.requestThumbnails(LocalHostIp, port(), id, paths, QString());
        QTRY_COMPARE_WITH_TIMEOUT(spies.thumbnails.size(), 30, 20000);
        QCOMPARE(thumbnailPaths(spies.thumbnails), paths);
        for (int i = 0; i < 30; ++i) {
            const QList<QVariant> t = spies.thumbnails.at(i);
            QCOMPARE(t.at(0).toString(), id);
            // The whole box is filled whatever the picture's shape. Fitting 400 by 300 into it
            // with its proportions kept would give only 160 by 120.
            QCOMPARE(t.at(2).value<QPixmap>().size(), QSize(180, 120));
            QCOMPARE(t.at(3).toInt(), 400 + i); // the picture's own figures
            QCOMPARE(t.at(4).toInt(), 300);
        }
    }

    void replacedThumbnailRequestReportsOnlyTheNewOne()
    {
        QStringList older, newer;
        for (int i = 0; i < 30; ++i) {
            QVERIFY(TestFiles::put(m_root + QStringLiteral("/pics/old%1.png").arg(i), TestImages::encoded(64, 64, Qt::red)));
            older.append(QStringLiteral("old%1.png").arg(i));
        }
        for (int i = 0; i < 3; ++i) {
            QVERIFY(TestFiles::put(m_root + QStringLiteral("/pics/new%1.png").arg(i), TestImages::encoded(64, 64, Qt::blue)));
            newer.append(QStringLiteral("new%1.png").arg(i));
        }
        const QString id = share("pics");
        ShareClient client;
        Spies spies(&client);
        int switchedAt = -1;
        connect(&client, &ShareClient::thumbnailLoaded, this, [&] {
            // The spy was connected before this handler, so the first thumbnail is already
            // recorded and the value is 1. Everything from that index on has to belong to the new
            // request.
            switchedAt = int(spies.thumbnails.size());
            client.requestThumbnails(LocalHostIp, port(), id, newer, QString());
        }, Qt::SingleShotConnection);
        client.requestThumbnails(LocalHostIp, port(), id, older, QString());
        // Until the switch switchedAt is -1, which is no valid index, so qMax starts the count at
        // 0 instead.
        QTRY_COMPARE_WITH_TIMEOUT(thumbnailPaths(spies.thumbnails, qMax(switchedAt, 0)).size(), 3, 20000);
        QCOMPARE(switchedAt, 1);
        // The older request had 30 paths and would have gone on delivering. None of them may be
        // reported after the switch, even if its answers were already on the way.
        QCOMPARE(thumbnailPaths(spies.thumbnails, switchedAt), newer);
    }

    void undecodableThumbnailIsSkipped()
    {
        ScriptedServer peer;
        QJsonObject asked;
        peer.onFrame = [&](End &end, const Frame &frame) {
            asked = PeerWire::object(frame);
            const auto reply = [&](const QString &path, const QString &data) {
                // The peer answers with the share id "s" although "share-1" was asked for, so the
                // check below shows which of the two the client reports.
                end.send(Thumbnail, QJsonObject{{"shareId", "s"}, {"path", path}, {"data", data},
                                                {"width", 640}, {"height", 480}, {"durationMs", 65000}});
            };
            const QString good = QString::fromLatin1(TestImages::encoded(180, 120, Qt::darkCyan, "JPEG").toBase64());
            reply("a.jpg", good);
            // Three kinds of bad data follow: text that is not Base64, valid Base64 that is no
            // picture, and no data at all.
            reply("b.jpg", QStringLiteral("not base64 at all!"));
            reply("c.jpg", QString::fromLatin1(QByteArray("hello").toBase64()));
            reply("d.jpg", QString());
            end.send(Ping); // another type: ignored
            // Comes last on the same connection, so its arrival proves that the bad entries and
            // the foreign frame were passed over and did not end the request.
            reply("e.mp4", good);
            end.socket->disconnectFromHost();
        };
        ShareClient client;
        Spies spies(&client);
        client.requestThumbnails(LocalHostIp, peer.port(), "share-1", {"a.jpg", "b.jpg", "c.jpg", "d.jpg", "e.mp4"},
                                 "pin");
        QTRY_COMPARE(spies.thumbnails.size(), 2);
        // Waiting for the close rules out that a further thumbnail is still to come when the paths
        // are compared.
        QTRY_VERIFY(peer.last() && peer.last()->closed);
        QCOMPARE(thumbnailPaths(spies.thumbnails), (QStringList{"a.jpg", "e.mp4"}));
        const QList<QVariant> t = spies.thumbnails.last();
        QCOMPARE(t.at(0).toString(), QStringLiteral("share-1")); // the request's share
        QCOMPARE((QList<qint64>{t.at(3).toInt(), t.at(4).toInt(), t.at(5).toLongLong()}),
                 (QList<qint64>{640, 480, 65000}));
        // The request carries the full list in "paths" and also its first entry in "path". Both
        // have to be kept, as a server may read either.
        QCOMPARE(asked.value("paths").toArray().size(), 5);
        QCOMPARE(asked.value("path").toString(), QStringLiteral("a.jpg"));
        QCOMPARE(asked.value("width").toInt(), 180);
        QCOMPARE(asked.value("height").toInt(), 120);
        QCOMPARE(asked.value("password").toString(), QStringLiteral("pin"));
        QCOMPARE(spies.ends(), 0); // thumbnails never touch the main exchange
    }
};

// Creates the application object before any test runs, which the sockets, timers and pixmaps used
// here need. The moc output is included below it because the class with Q_OBJECT is declared in
// this source file and not in a header.
QTEST_MAIN(TestShareClient)
#include "tst_shareclient.moc"
