// ShareStreamSession on a real loopback connection, with the test as the client.

#include <QtTest>


#include <functional>
#include <memory>

#include "peer/bandwidthlimiter.h"
#include "peerwire.h"
#include "platform/sha256.h"
#include "security/securityutils.h"
#include "sharing/sharestreamsession.h"
#include "testfiles.h"

using namespace TransferProtocol;
using PeerWire::End;

namespace {

// Per announced file, what the client saw.
struct Seen
{
    int index = -1;
    QJsonObject header;
    QByteArray data;
    QList<qint64> chunkSizes;
    QJsonObject end; // empty when no FileEnd came
};

QList<Seen> perFile(const QList<Frame> &frames)
{
    QList<Seen> out;
    for (const Frame &f : frames) {
        if (f.type == FileHeader) {
            Seen s;
            s.header = PeerWire::object(f);
            s.index = s.header.value("index").toInt(-1);
            out.append(s);
        } else if (f.type == FileData && !out.isEmpty()) {
            out.last().data += f.payload;
            out.last().chunkSizes.append(f.payload.size());
        } else if (f.type == FileEnd && !out.isEmpty()) {
            out.last().end = PeerWire::object(f);
        }
    }
    return out;
}

// A session serving the manifest to the test's client, whose answer to each header
// comes from answer(index, size) (no answer when it returns nullopt).
class Rig
{
public:
    using Answer = std::function<std::optional<qint64>(int index, qint64 size)>;

    Rig(const TransferManifest &manifest, Answer answer, BandwidthLimiter *limiter, int resumeWaitMs = 15000)
    {
        server.listen(QHostAddress::LocalHost, 0);
        client = End::connectTo(server.serverPort());
        client->onFrame = [answer](End &end, const Frame &frame) {
            if (frame.type != FileHeader || !answer)
                return;
            const QJsonObject h = PeerWire::object(frame);
            const int index = h.value("index").toInt();
            if (const auto offset = answer(index, h.value("size").toInteger()))
                end.send(ResumeInfo, QJsonObject{{"index", index}, {"resumeOffset", *offset}});
        };
        if (!server.waitForNewConnection(5000) || !client->waitConnected())
            return;
        session = new ShareStreamSession(server.nextPendingConnection(), manifest);
        finished = std::make_unique<QSignalSpy>(session.data(), &ShareStreamSession::finished);
        session->setBandwidthLimiter(limiter);
        session->setResumeWaitMs(resumeWaitMs);
        session->start();
    }

    ~Rig() { delete session.data(); }

    QTcpServer server;
    std::unique_ptr<End> client;
    QPointer<ShareStreamSession> session;
    std::unique_ptr<QSignalSpy> finished;
};

const Rig::Answer FromStart = [](int, qint64) { return std::optional<qint64>(0); };

} // namespace

class TestShareStreamSession : public QObject
{
    Q_OBJECT

    QString m_dir;
    std::unique_ptr<BandwidthLimiter> m_unlimited;
    qint64 m_clockNs = 0;

    TransferFileEntry entry(const QString &path, const QByteArray &content)
    {
        const QString local = m_dir + QLatin1Char('/') + path;
        QDir().mkpath(QFileInfo(local).path());
        TestFiles::write(local, content);
        return TransferFileEntry{path, content.size(), local};
    }

    static TransferManifest manifestOf(const QList<TransferFileEntry> &files)
    {
        TransferManifest m;
        m.files = files;
        m.totalFiles = int(files.size());
        for (const auto &f : files)
            m.totalBytes += f.size;
        return m;
    }

private Q_SLOTS:
    void init()
    {
        static int round = 0;
        m_dir = QDir(qEnvironmentVariable("HB_TEST_TMP")).filePath(QStringLiteral("s%1").arg(++round));
        QVERIFY(QDir().mkpath(m_dir));
        m_unlimited = std::make_unique<BandwidthLimiter>(BandwidthLimiter::Clock(), m_dir + "/limit.ini");
        m_unlimited->setLimit(0);
    }

    void filesSentWholeEndWithTheirDigests()
    {
        const QByteArray big = TestFiles::randomBytes(600000, 1);
        const TransferManifest m = manifestOf({entry("dir/big.bin", big), entry("empty.txt", QByteArray()),
                                               entry("c.txt", "ccc")});
        Rig rig(m, FromStart, m_unlimited.get());
        QVERIFY(rig.session);
        QVERIFY(rig.client->waitClosed());
        QCOMPARE(rig.client->frames.last().type, TransferComplete);
        QCOMPARE(rig.finished->size(), 1);
        QTRY_VERIFY(rig.session.isNull()); // deleted itself

        const QList<Seen> files = perFile(rig.client->frames);
        QCOMPARE(files.size(), 3);
        const QList<QByteArray> contents{big, QByteArray(), "ccc"};
        for (int i = 0; i < 3; ++i) {
            const Seen &s = files.at(i);
            QCOMPARE(s.index, i);
            QCOMPARE(s.header.value("path").toString(), m.files.at(i).path);
            QCOMPARE(s.header.value("size").toInteger(), m.files.at(i).size);
            QCOMPARE(s.header.value("quickSig").toString(), SecurityUtils::quickFileSignature(m.files.at(i).localPath));
            QCOMPARE(s.data, contents.at(i));
            for (qint64 chunk : s.chunkSizes)
                QVERIFY(chunk > 0 && chunk <= 262144);
            QCOMPARE(s.end.value("index").toInt(), i);
            QCOMPARE(s.end.value("sha256").toString(), Sha256::hexHash(contents.at(i)));
            QCOMPARE(s.end.value("size").toInteger(), m.files.at(i).size);
        }
        QVERIFY(files.at(1).chunkSizes.isEmpty()); // an empty file has no FileData
    }

    void resumeAnswers_data()
    {
        QTest::addColumn<int>("size");
        QTest::addColumn<qint64>("offset");
        QTest::addColumn<qint64>("sentFrom"); // -1: skipped, no data and no FileEnd
        QTest::newRow("from the start") << 5000 << qint64(0) << qint64(0);
        QTest::newRow("negative is the start") << 5000 << qint64(-5) << qint64(0);
        QTest::newRow("resumed") << 5000 << qint64(1000) << qint64(1000);
        QTest::newRow("held whole") << 5000 << qint64(5000) << qint64(-1);
        QTest::newRow("beyond the size") << 5000 << qint64(9000) << qint64(-1);
        QTest::newRow("empty file, any offset") << 0 << qint64(7) << qint64(0);
    }

    void resumeAnswers()
    {
        QFETCH(int, size);
        QFETCH(qint64, offset);
        QFETCH(qint64, sentFrom);
        const QByteArray content = TestFiles::randomBytes(size, 2);
        const TransferManifest m = manifestOf({entry("f.bin", content), entry("next.txt", "nx")});
        Rig rig(m, [offset](int index, qint64) { return std::optional<qint64>(index == 0 ? offset : 0); },
                m_unlimited.get());
        QVERIFY(rig.client->waitClosed());
        const QList<Seen> files = perFile(rig.client->frames);
        QCOMPARE(files.size(), 2);
        QCOMPARE(files.at(1).data, QByteArray("nx")); // the next file follows in every case
        if (sentFrom < 0) {
            QVERIFY(files.at(0).chunkSizes.isEmpty());
            QVERIFY(files.at(0).end.isEmpty());
        } else {
            QCOMPARE(files.at(0).data, content.mid(sentFrom));
            // The digest covers the whole file, also when only its end was sent.
            QCOMPARE(files.at(0).end.value("sha256").toString(), Sha256::hexHash(content));
        }
        QCOMPARE(rig.client->frames.last().type, TransferComplete);
    }

    // A resumed file is hashed again by its path; when that no longer reads, the
    // session ends rather than send a FileEnd without a digest, which the client
    // would take as a file it need not check.
    void resumedFileThatCannotBeHashedEndsTheSession()
    {
        const QByteArray content = TestFiles::randomBytes(5000, 5);
        const TransferManifest m = manifestOf({entry("f.bin", content), entry("next.txt", "nx")});
        const QString local = m.files.at(0).localPath;
        Rig rig(m, [local](int index, qint64) {
            if (index == 0)
                QFile::remove(local); // still open for the data, gone for the digest
            return std::optional<qint64>(index == 0 ? 1000 : 0);
        }, m_unlimited.get());
        QVERIFY(rig.client->waitClosed());
        const QList<Seen> files = perFile(rig.client->frames);
        QCOMPARE(files.size(), 1);
        QCOMPARE(files.at(0).data, content.mid(1000));
        QVERIFY(files.at(0).end.isEmpty());
        QVERIFY(!rig.client->types().contains(TransferComplete));
    }

    void unansweredHeaderStreamsFromTheStartAfterTheWait_data()
    {
        QTest::addColumn<bool>("otherIndex");
        QTest::newRow("no answer") << false;
        QTest::newRow("answer for another file") << true; // neither starts the file nor ends the wait
    }

    void unansweredHeaderStreamsFromTheStartAfterTheWait()
    {
        QFETCH(bool, otherIndex);
        const QByteArray content = TestFiles::randomBytes(3000, 3);
        const TransferManifest m = manifestOf({entry("f.bin", content)});
        Rig rig(m, nullptr, m_unlimited.get(), 100);
        QVERIFY(rig.client->waitFrames(1));
        if (otherIndex)
            rig.client->send(ResumeInfo, QJsonObject{{"index", 7}, {"resumeOffset", 1000}});
        QVERIFY(rig.client->waitClosed());
        const QList<Seen> files = perFile(rig.client->frames);
        QCOMPARE(files.size(), 1);
        QCOMPARE(files.at(0).data, content);
        QCOMPARE(files.at(0).end.value("sha256").toString(), Sha256::hexHash(content));
    }

    // The manifest's size is what is announced and sent: a file that grew since is cut
    // there (its digest covers what was sent); one that shrank ends the download
    // rather than end a file the client would find short.
    void fileChangedSinceTheManifest_data()
    {
        QTest::addColumn<int>("change"); // bytes added to the file after the manifest, or removed
        QTest::newRow("grown") << 1000;
        QTest::newRow("shrunk") << -1000;
    }

    void fileChangedSinceTheManifest()
    {
        QFETCH(int, change);
        const QByteArray content = TestFiles::randomBytes(5000, 6);
        const TransferManifest m = manifestOf({entry("f.bin", content), entry("next.txt", "nx")});
        const QByteArray now = change > 0 ? content + TestFiles::randomBytes(change, 7) : content.left(5000 + change);
        QVERIFY(TestFiles::write(m.files.at(0).localPath, now));
        Rig rig(m, FromStart, m_unlimited.get());
        QVERIFY(rig.client->waitClosed());
        const QList<Seen> files = perFile(rig.client->frames);
        if (change > 0) {
            QCOMPARE(files.size(), 2);
            QCOMPARE(files.at(0).data, content);
            QCOMPARE(files.at(0).end.value("sha256").toString(), Sha256::hexHash(content));
            QCOMPARE(rig.client->frames.last().type, TransferComplete);
        } else {
            QCOMPARE(files.size(), 1);
            QVERIFY(now.startsWith(files.at(0).data)); // what left before the connection was dropped
            QVERIFY(files.at(0).end.isEmpty());
            QVERIFY(!rig.client->types().contains(TransferComplete));
        }
    }

    void fileThatDoesNotOpenIsNeverAnnounced()
    {
        TransferManifest m = manifestOf({entry("gone.txt", "x"), entry("here.txt", "here"), entry("late.txt", "y")});
        QFile::remove(m.files.at(0).localPath);
        QFile::remove(m.files.at(2).localPath);
        Rig rig(m, FromStart, m_unlimited.get());
        QVERIFY(rig.client->waitClosed());
        QCOMPARE(rig.client->types(), (QList<PacketType>{FileHeader, FileData, FileEnd, TransferComplete}));
        QCOMPARE(perFile(rig.client->frames).first().index, 1);
    }

    void clientEndsTheSession_data()
    {
        QTest::addColumn<QString>("how");
        QTest::newRow("cancel") << "cancel";
        QTest::newRow("not our protocol") << "garbage";
        QTest::newRow("connection dropped") << "abort";
    }

    void clientEndsTheSession()
    {
        QFETCH(QString, how);
        // A frozen clock: the budget lets one chunk through, so the download is still
        // streaming whenever the client acts.
        BandwidthLimiter frozen([this] { return m_clockNs; }, m_dir + "/frozen.ini");
        frozen.setLimit(262144);
        const TransferManifest m = manifestOf({entry("big.bin", TestFiles::randomBytes(8 * 1024 * 1024, 4))});
        Rig rig(m, nullptr, &frozen);
        QVERIFY(rig.client->waitFrames(1));
        rig.client->send(ResumeInfo, QJsonObject{{"index", 0}, {"resumeOffset", 0}});
        QVERIFY(rig.client->waitFrames(2)); // streaming
        if (how == "cancel") {
            rig.client->send(Cancel, QByteArray("User cancelled"));
        } else if (how == "garbage") {
            rig.client->socket->write("GET / HTTP/1.1\r\n\r\n");
        } else {
            rig.client->socket->abort();
        }
        QTRY_VERIFY_WITH_TIMEOUT(rig.session.isNull(), 10000);
        QCOMPARE(rig.finished->size(), 0);
        if (how != "abort") {
            QVERIFY(rig.client->waitClosed());
            QVERIFY(!rig.client->types().contains(TransferComplete));
            QVERIFY(!rig.client->types().contains(Cancel)); // the session never sends one
        }
    }

    // Data is sent as the shared budget grants it: with a frozen clock, only what the
    // bucket held goes out; each second on the clock lets the next grant through.
    void dataIsPacedByTheSharedBudget()
    {
        BandwidthLimiter limiter([this] { return m_clockNs; }, m_dir + "/paced.ini");
        limiter.setLimit(262144); // a quarter second, 64 KiB, in the bucket
        const QByteArray content = TestFiles::randomBytes(600000, 5);
        const TransferManifest m = manifestOf({entry("f.bin", content)});
        Rig rig(m, FromStart, &limiter);
        QVERIFY(rig.client->waitFrames(2));
        QCOMPARE(perFile(rig.client->frames).first().chunkSizes, QList<qint64>{65536});
        m_clockNs += 1000000000LL;
        QVERIFY(rig.client->waitFrames(3));
        QCOMPARE(perFile(rig.client->frames).first().chunkSizes, (QList<qint64>{65536, 262144}));
        limiter.setLimit(0); // the rest at once
        QVERIFY(rig.client->waitClosed());
        QCOMPARE(perFile(rig.client->frames).first().data, content);
    }

    void sessionWithoutAConnectionGoesAtOnce()
    {
        auto *socket = new QTcpSocket;
        QPointer<ShareStreamSession> session = new ShareStreamSession(socket, manifestOf({entry("a", "a")}));
        session->start();
        QTRY_VERIFY(session.isNull());
    }
};

QTEST_GUILESS_MAIN(TestShareStreamSession)
#include "tst_sharestreamsession.moc"
