// The serving side of folder sharing as a peer sees it on the wire: a real receiver
// serving the registry on 127.0.0.1 (any free port) and the test as a raw client.

#include <QtTest>

#include <QImage>
#include <QJsonArray>

#include <memory>

#include "peerwire.h"
#include "platform/sha256.h"
#include "security/sharesecuritymanager.h"
#include "servingreceiver.h"
#include "sharing/sharemanager.h"
#include "testfiles.h"
#include "testimages.h"
#include "transfer/transferreceiver.h"

using namespace TransferProtocol;
using PeerWire::End;

namespace {

// Checks the share server's replies frame by frame: packet types, their order, the JSON keys and
// the closing of the connection. Before every test or data row, init() builds a new registry with
// one open and one password-protected share and starts a receiver on it. A test then sends a
// request through ask() or a hand-made End, waits for the server to close, and compares the frames
// the End collected. Data functions run before init(), so their rows carry placeholders for share
// ids, which the test bodies fill in.
QStringList keys(const QJsonObject &o)
{
    QStringList out = o.keys();
    out.sort();
    return out;
}

// Measures the decoded picture itself, because the reply's "height" field describes the source
// image. Missing or undecodable data gives a null image, whose size is 0 x 0, so the size
// comparison fails.
QSize imageSize(const QJsonObject &thumbnail)
{
    return QImage::fromData(QByteArray::fromBase64(thumbnail.value("data").toString().toLatin1())).size();
}

} // namespace

class TestShareServing : public QObject
{
    Q_OBJECT

    QString m_root;
    std::unique_ptr<ShareManager> m_registry;          // outlives the receiver serving it
    std::unique_ptr<ShareSecurityManager> m_security; // the receiver's link settings
    // Declared after the two objects it uses, so it is destroyed before them.
    std::unique_ptr<TransferReceiver> m_receiver;
    QString m_docs;   // open share: a.txt, sub/b.txt, pics/p0.png .. p2.png
    QString m_locked; // password "1234": secret.txt

    ShareManager *registry() const { return m_registry.get(); }

    // Returns without waiting for a reply, so a caller can still install an onFrame handler. If
    // the connection fails nothing is sent, and the failure shows only in the caller's own checks.
    // Taking raw bytes lets tests send payloads that are not valid JSON.
    std::unique_ptr<End> ask(PacketType type, const QByteArray &payload)
    {
        auto end = End::connectTo(m_receiver->serverPort());
        if (end->waitConnected())
            end->send(type, payload);
        return end;
    }
    std::unique_ptr<End> ask(PacketType type, const QJsonObject &payload) { return ask(type, PeerWire::json(payload)); }

    // The frames of a one-request exchange, once the server has closed.
    QList<Frame> exchange(PacketType type, const QJsonObject &payload)
    {
        auto end = ask(type, payload);
        // A timeout is only logged and the frames received so far are returned, so the caller's
        // comparisons decide the result.
        if (!end->waitClosed())
            qWarning() << "the server kept the connection open";
        return end->frames;
    }

private Q_SLOTS:
    void init()
    {
        // Counts up across tests and rows, giving each its own folder, so settings and files
        // written by an earlier one are not picked up again.
        static int round = 0;
        m_root = QDir(qEnvironmentVariable("HB_TEST_TMP")).filePath(QStringLiteral("v%1").arg(++round));
        QVERIFY(QDir().mkpath(m_root));
        m_registry = std::make_unique<ShareManager>(m_root + "/Halcyonbridge.ini");
        m_security = std::make_unique<ShareSecurityManager>(m_root + "/security_rules.json");
        QVERIFY(TestFiles::put(m_root + "/docs/a.txt", "alpha"));
        QVERIFY(TestFiles::put(m_root + "/docs/sub/b.txt", "bravo"));
        // The widths are 320, 321 and 322 with a common height of 240, so a reported width tells
        // which picture it belongs to.
        for (int i = 0; i < 3; ++i)
            QVERIFY(TestFiles::put(m_root + QStringLiteral("/docs/pics/p%1.png").arg(i), TestImages::encoded(320 + i, 240, Qt::darkGreen)));
        QVERIFY(TestFiles::put(m_root + "/locked/secret.txt", "secret"));
        QVERIFY(registry()->addShare("Docs", m_root + "/docs", true, false, QString()));
        // addShare() reports only success, so the id is read back from the list. This relies on a
        // new share being appended at the end.
        m_docs = registry()->shares().last().id;
        QVERIFY(registry()->addShare("Locked", m_root + "/locked", false, true, "1234"));
        m_locked = registry()->shares().last().id;
        // Started once both shares exist; it works on the same registry and security objects the
        // tests change later, so such changes reach a running server.
        m_receiver = servingReceiver(registry(), m_security.get());
        QVERIFY(m_receiver);
    }

    void cleanup()
    {
        // The next init() replaces the registry and the security manager, destroying the old ones.
        // The receiver must be gone by then, as it was given plain pointers to them.
        m_receiver.reset();
    }

    void shareListIsThePublicFormInOrder()
    {
        const QList<Frame> frames = exchange(ListShares, QJsonObject{{"action", "listShares"}});
        QCOMPARE(frames.size(), 1);
        QCOMPARE(frames.first().type, ShareList);
        const QJsonArray list = QJsonDocument::fromJson(frames.first().payload).array();
        QCOMPARE(list.size(), 2);
        // Whole objects are compared, so an extra key, such as the local path, would fail the test
        // as surely as a missing one.
        QCOMPARE(list.at(0).toObject(), (QJsonObject{{"id", m_docs}, {"name", "Docs"}, {"allowUpload", true},
                                                      {"requiresPassword", false}}));
        QCOMPARE(list.at(1).toObject(), (QJsonObject{{"id", m_locked}, {"name", "Locked"}, {"allowUpload", false},
                                                      {"requiresPassword", true}}));
    }

    // Share requests pass the link-encryption gate plain, and one that does come
    // sealed is opened and answered the same way; answers are always plain.
    void shareRequestsAreServedPlainOrSealed_data()
    {
        // The rows cover all four combinations, so neither the setting nor the form of the request
        // alone decides whether a listing comes back.
        QTest::addColumn<bool>("encryptionOn");
        QTest::addColumn<bool>("sealed");
        QTest::newRow("plain, encryption off") << false << false;
        QTest::newRow("plain, encryption on") << true << false;
        QTest::newRow("sealed, encryption on") << true << true;
        QTest::newRow("sealed, encryption off") << false << true;
    }

    void shareRequestsAreServedPlainOrSealed()
    {
        QFETCH(bool, encryptionOn);
        QFETCH(bool, sealed);
        ShareSecurityManager *security = m_security.get();
        // Switched while the receiver is already running. The same manager also seals the request
        // below, so client and server work from the same key settings.
        security->setEncryptionEnabled(encryptionOn);
        const QByteArray request = PeerWire::json({{"shareId", m_docs}, {"subPath", "sub"}});
        auto end = End::connectTo(m_receiver->serverPort());
        QVERIFY(end->waitConnected());
        // A sealed request travels as an EncryptedFrame; the real type, ListDirectory, goes into
        // encryptFrame() together with the payload.
        if (sealed)
            end->send(EncryptedFrame, security->encryptFrame(ListDirectory, request));
        else
            end->send(ListDirectory, request);
        QVERIFY(end->waitClosed());
        QCOMPARE(end->types(), QList<PacketType>{DirectoryListing});
        QCOMPARE(PeerWire::object(end->frames.first()).value("items").toArray().size(), 1);
    }

    void listingReplyEchoesTheRequest_data()
    {
        QTest::addColumn<QByteArray>("request"); // %1: the locked share's id
        QTest::addColumn<QString>("shareId");
        QTest::addColumn<QString>("subPath");
        QTest::addColumn<QString>("error");      // empty: success
        // The odd subPath "x/../y" must come back unchanged: the reply repeats the text of the
        // request, not a tidied path. This error is a fixed code, while the unknown-share error is
        // a readable message.
        QTest::newRow("wrong password") << QByteArray(R"({"shareId":"%1","subPath":"x/../y","password":"99"})")
                                        << "%1" << "x/../y" << "PASSWORD_REQUIRED";
        QTest::newRow("right password") << QByteArray(R"({"shareId":"%1","subPath":"","password":"1234"})") << "%1"
                                        << "" << "";
        // A payload that does not parse counts as a request with empty fields, so it ends as an
        // unknown share and still gets a reply. Values of the wrong type, as in the next row, are
        // read as empty too.
        QTest::newRow("not JSON") << QByteArray("\x01\x02garbage") << "" << "" << "共享文件夹不存在或已被停止共享";
        QTest::newRow("mistyped keys") << QByteArray(R"({"shareId":5,"subPath":["a"]})") << "" << ""
                                       << "共享文件夹不存在或已被停止共享";
    }

    void listingReplyEchoesTheRequest()
    {
        QFETCH(QByteArray, request);
        QFETCH(QString, shareId);
        QFETCH(QString, subPath);
        QFETCH(QString, error);
        request.replace("%1", m_locked.toUtf8());
        shareId.replace("%1", m_locked);
        auto end = ask(ListDirectory, request);
        QVERIFY(end->waitClosed());
        QCOMPARE(end->types(), QList<PacketType>{DirectoryListing});
        const QJsonObject reply = PeerWire::object(end->frames.first());
        QCOMPARE(reply.value("shareId").toString(), shareId);
        QCOMPARE(reply.value("subPath").toString(), subPath);
        if (error.isEmpty()) {
            // The two reply forms exclude each other: success carries "items" and no "error",
            // refusal carries "error" and no "items".
            QCOMPARE(keys(reply), (QStringList{"items", "shareId", "subPath", "success"}));
            QCOMPARE(reply.value("items").toArray().size(), 1);
            QCOMPARE(keys(reply.value("items").toArray().first().toObject()),
                     (QStringList{"isDir", "lastModified", "name", "path", "size"}));
        } else {
            QCOMPARE(keys(reply), (QStringList{"error", "shareId", "subPath", "success"}));
            QCOMPARE(reply.value("error").toString(), error);
        }
        QCOMPARE(reply.value("success").toBool(), error.isEmpty());
    }

    void refusedDownloadIsACancel_data()
    {
        QTest::addColumn<QByteArray>("request");
        QTest::addColumn<QString>("reason");
        QTest::newRow("unknown share") << QByteArray(R"({"shareId":"nope","paths":["a.txt"]})") << "共享文件夹不存在";
        QTest::newRow("not JSON") << QByteArray("[1,2") << "共享文件夹不存在";
        // "12345" starts with the real password "1234", so a check that compared only the
        // beginning would let it through.
        QTest::newRow("wrong password") << QByteArray(R"({"shareId":"%L","paths":["secret.txt"],"password":"12345"})")
                                        << "访问密码错误，无法下载文件";
        // The share itself is valid here, but its only path leads outside and is dropped, which
        // leaves nothing to send. An empty list ends the same way and does not mean the whole
        // share.
        QTest::newRow("only an escaping path") << QByteArray(R"({"shareId":"%D","paths":["../locked/secret.txt"]})")
                                               << "未找到所选文件或共享已失效";
        QTest::newRow("no paths") << QByteArray(R"({"shareId":"%D","paths":[]})") << "未找到所选文件或共享已失效";
    }

    void refusedDownloadIsACancel()
    {
        QFETCH(QByteArray, request);
        QFETCH(QString, reason);
        request.replace("%L", m_locked.toUtf8()).replace("%D", m_docs.toUtf8());
        auto end = ask(DownloadRequest, request);
        QVERIFY(end->waitClosed());
        // The Cancel must be the only frame, so a refusal is settled before any manifest goes out.
        QCOMPARE(end->types(), QList<PacketType>{Cancel});
        QCOMPARE(QString::fromUtf8(end->frames.first().payload), reason);
    }

    // The manifest names paths relative to the share, the first header follows
    // without waiting, indexes count the manifest's files, and bytes sent behind the
    // request are not taken as answers.
    void grantedDownloadStreamsTheManifest()
    {
        auto end = End::connectTo(m_receiver->serverPort());
        QVERIFY(end->waitConnected());
        // Both packets go out in one write, so the answer for index 0 is sent before its header
        // exists. Its offset 5 equals the size of "bravo"; if it were honoured, that file would
        // count as already held and its FileData would be missing.
        end->socket->write(makePacket(DownloadRequest, PeerWire::json({{"shareId", m_docs},
                                                                       {"paths", QJsonArray{"sub", "a.txt"}}})) +
                           makePacket(ResumeInfo, PeerWire::json({{"index", 0}, {"resumeOffset", 5}})));
        // Answers each header with offset 0, so both files are sent whole and the session does not
        // have to sit out its wait for an answer.
        end->onFrame = [](End &e, const Frame &frame) {
            if (frame.type == FileHeader)
                e.send(ResumeInfo, QJsonObject{{"index", PeerWire::object(frame).value("index")}, {"resumeOffset", 0}});
        };
        QVERIFY(end->waitClosed());
        QCOMPARE(end->types(), (QList<PacketType>{DownloadManifest, FileHeader, FileData, FileEnd, FileHeader, FileData,
                                                  FileEnd, TransferComplete}));
        const QJsonObject manifest = PeerWire::object(end->frames.first());
        QCOMPARE(manifest.value("senderId").toString(), QString());
        QCOMPARE(manifest.value("senderName").toString(), QStringLiteral("Docs"));
        QCOMPARE(manifest.value("totalFiles").toInt(), 2);
        QCOMPARE(manifest.value("totalBytes").toInt(), 10);
        // The folder "sub" is expanded to the file inside it, and the order of the requested paths
        // is kept. "bravo" and "alpha" have 5 bytes each, hence the total of 10.
        QCOMPARE(manifest.value("files").toArray(),
                 (QJsonArray{QJsonObject{{"path", "sub/b.txt"}, {"size", 5}}, QJsonObject{{"path", "a.txt"}, {"size", 5}}}));
        const QList<Frame> headers = end->framesOf(FileHeader);
        QCOMPARE(PeerWire::object(headers.at(0)).value("index").toInt(), 0);
        QCOMPARE(PeerWire::object(headers.at(1)).value("index").toInt(), 1);
        QCOMPARE(end->framesOf(FileData).first().payload, QByteArray("bravo")); // whole: the early answer was dropped
        QCOMPARE(PeerWire::object(end->framesOf(FileEnd).at(1)).value("sha256").toString(), Sha256::hexHash("alpha"));
    }

    // Stopping a share ends its running downloads with the registry's refusal; a
    // change to another share leaves them alone.
    void stoppingAShareEndsItsDownloads()
    {
        auto end = ask(DownloadRequest, QJsonObject{{"shareId", m_docs}, {"paths", QJsonArray{"sub", "a.txt"}}});
        end->onFrame = [this](End &e, const Frame &frame) {
            if (frame.type != FileHeader)
                return;
            const int index = PeerWire::object(frame).value("index").toInt();
            if (index == 0) {
                // Removed before file 0 is answered, so its data and FileEnd still have to arrive
                // after a change to an unrelated share. A QVERIFY in this handler leaves only the
                // handler; the test goes on to its own checks.
                QVERIFY(registry()->removeShare(m_locked));
                e.send(ResumeInfo, QJsonObject{{"index", 0}, {"resumeOffset", 0}});
            } else {
                QVERIFY(registry()->removeShare(m_docs)); // the second header stays unanswered
            }
        };
        QVERIFY(end->waitClosed());
        // The last header is followed directly by Cancel: the removal takes effect while the
        // session is waiting for an answer, and no data of the second file is sent.
        QCOMPARE(end->types(),
                 (QList<PacketType>{DownloadManifest, FileHeader, FileData, FileEnd, FileHeader, Cancel}));
        QCOMPARE(QString::fromUtf8(end->framesOf(Cancel).first().payload),
                 QStringLiteral("共享文件夹不存在或已被停止共享"));
    }

    void refusedThumbnailRequestIsClosedWithoutAFrame_data()
    {
        QTest::addColumn<QByteArray>("request");
        QTest::newRow("wrong password") << QByteArray(R"({"shareId":"%L","paths":["secret.txt"],"password":"1"})");
        QTest::newRow("no password") << QByteArray(R"({"shareId":"%L","path":"secret.txt"})");
        QTest::newRow("unknown share") << QByteArray(R"({"shareId":"nope","paths":["a.txt"]})");
        QTest::newRow("no path") << QByteArray(R"({"shareId":"%D"})");
        // A "paths" key that is present but empty wins over "path"; the server does not fall back
        // to the valid single path.
        QTest::newRow("empty paths") << QByteArray(R"({"shareId":"%D","paths":[],"path":"a.txt"})");
        QTest::newRow("no path inside") << QByteArray(R"({"shareId":"%D","paths":["../locked/secret.txt","/etc/passwd",""]})");
    }

    void refusedThumbnailRequestIsClosedWithoutAFrame()
    {
        QFETCH(QByteArray, request);
        request.replace("%L", m_locked.toUtf8()).replace("%D", m_docs.toUtf8());
        auto end = ask(ThumbnailRequest, request);
        // The close has to come first: a count of zero frames would also hold before the server
        // had looked at the request.
        QVERIFY(end->waitClosed());
        QCOMPARE(end->frames.size(), 0);
    }

    void thumbnailsAreServedAsAsked_data()
    {
        QTest::addColumn<QJsonObject>("request"); // shareId added
        QTest::addColumn<QStringList>("paths");   // served, in order
        QTest::addColumn<QSize>("size");
        QTest::newRow("in request order") << QJsonObject{{"paths", QJsonArray{"pics/p2.png", "pics/p0.png", "pics/p1.png"}},
                                                         {"width", 180}, {"height", 120}}
                                          << QStringList{"pics/p2.png", "pics/p0.png", "pics/p1.png"} << QSize(180, 120);
        // Without width and height the size is 180 x 120. The 4:3 source still fills that 3:2 box
        // exactly, so the result does not keep the source's proportions.
        QTest::newRow("only path") << QJsonObject{{"path", "pics/p1.png"}} << QStringList{"pics/p1.png"} << QSize(180, 120);
        // Paths that cannot be served are left out without a frame or an error, so a client must
        // match replies by "path" and not by position.
        QTest::newRow("escaping and vanished paths skipped")
            << QJsonObject{{"paths", QJsonArray{"../locked/secret.txt", "pics/gone.png", "pics/p0.png"}}}
            << QStringList{"pics/p0.png"} << QSize(180, 120);
        // Each side is limited to 16 to 1024 on its own: 5000 becomes 1024 and 1 becomes 16.
        QTest::newRow("too large clamped") << QJsonObject{{"path", "pics/p0.png"}, {"width", 5000}, {"height", 1}}
                                           << QStringList{"pics/p0.png"} << QSize(1024, 16);
        // A number out of range is clamped, so -3 becomes 16, while a value that is not a number
        // falls back to the default, here 120.
        QTest::newRow("nonsense sizes clamped") << QJsonObject{{"path", "pics/p0.png"}, {"width", -3}, {"height", "big"}}
                                                << QStringList{"pics/p0.png"} << QSize(16, 120);
    }

    void thumbnailsAreServedAsAsked()
    {
        QFETCH(QJsonObject, request);
        QFETCH(QStringList, paths);
        QFETCH(QSize, size);
        request.insert("shareId", m_docs);
        const QList<Frame> frames = exchange(ThumbnailRequest, request);
        QStringList served;
        for (const Frame &f : frames) {
            QCOMPARE(f.type, Thumbnail);
            const QJsonObject t = PeerWire::object(f);
            served.append(t.value("path").toString());
            QCOMPARE(t.value("shareId").toString(), m_docs);
            QCOMPARE(imageSize(t), size);
            QCOMPARE(keys(t), (QStringList{"data", "height", "path", "shareId", "width"})); // no duration for a picture
            // The height of the source picture, not of the thumbnail, whatever size was asked for.
            QCOMPARE(t.value("height").toInt(), 240);
        }
        QCOMPARE(served, paths);
    }

    void thumbnailPathsPerRequestAreBounded()
    {
        QJsonArray many;
        // Asks for 50 paths more than the limit, cycling through three files. The surplus is cut
        // off rather than the request refused, and repeated paths count and are served each time.
        for (int i = 0; i < ShareRequestHandler::MaxThumbnailPaths + 50; ++i)
            many.append(QStringLiteral("pics/p%1.png").arg(i % 3));
        const QList<Frame> frames =
            exchange(ThumbnailRequest, QJsonObject{{"shareId", m_docs}, {"paths", many}, {"width", 16}, {"height", 16}});
        QCOMPARE(frames.size(), ShareRequestHandler::MaxThumbnailPaths);
    }

    void servedThumbnailsAddMediaFiguresToLaterListings()
    {
        // Gives -1 when no listing or an empty one came back, and 0 when the first item has no
        // width. The 0 expected first therefore proves that a listing arrived without media
        // figures.
        const auto widthInListing = [this] {
            const QList<Frame> frames = exchange(ListDirectory, QJsonObject{{"shareId", m_docs}, {"subPath", "pics"}});
            const QJsonArray items = PeerWire::object(frames.value(0)).value("items").toArray();
            return items.isEmpty() ? -1 : items.first().toObject().value("width").toInt(0);
        };
        QCOMPARE(widthInListing(), 0);
        QCOMPARE(exchange(ThumbnailRequest, QJsonObject{{"shareId", m_docs}, {"path", "pics/p0.png"}}).size(), 1);
        // 320 is the width of p0.png, the one picture whose thumbnail was served in between.
        QCOMPARE(widthInListing(), 320);
    }

    // A thumbnail connection the client drops mid-way stops the work; nothing more
    // is written to it and the server goes on serving.
    void droppedThumbnailConnectionStopsTheWork()
    {
        QJsonArray many;
        // Many large thumbnails keep the request far from finished when the first frame arrives,
        // so the abort lands in the middle of the work.
        for (int i = 0; i < 2000; ++i)
            many.append(QStringLiteral("pics/p%1.png").arg(i % 3));
        auto end = ask(ThumbnailRequest, QJsonObject{{"shareId", m_docs}, {"paths", many}, {"width", 900}, {"height", 900}});
        QVERIFY(end->waitFrames(1));
        end->socket->abort();
        QCOMPARE(exchange(ThumbnailRequest, QJsonObject{{"shareId", m_docs}, {"path", "pics/p1.png"}}).size(), 1);
        // Request handlers live below the receiver in the object tree, so a count of zero shows
        // that the dropped connection's handler is gone as well. The check is retried because that
        // may take a few turns of the event loop.
        QTRY_COMPARE(m_receiver->findChildren<ShareRequestHandler *>().size(), 0);
    }
};

// Supplies the application object that Qt's socket and timer events depend on, then runs the
// private slots in the order they are declared.
QTEST_MAIN(TestShareServing)
#include "tst_shareserving.moc"
