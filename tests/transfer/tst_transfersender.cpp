/*
 * Runs a TransferSender over loopback TCP against a scripted receiver and checks both ends: the
 * frames that reached the receiver and the signals the sender emitted. The receiver turns its byte
 * stream into frames, records them, answers by the fields a test has set, and then calls the
 * test's own hook. A recorder writes the sender's signals down as strings, so a whole transfer can
 * be compared as one list. A test sets up the receiver first, then starts the transfer and spins
 * the event loop until the recorder sees an end. Each run gets a new folder and new security
 * settings, so no state passes from one to the next.
 */
#include <QtTest>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkProxy>
#include <QPointer>
#include <QScopeGuard>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <functional>
#include <memory>
#include <optional>

#include "peer/bandwidthlimiter.h"
#include "peer/peersocket.h"
#include "peer/sendpacer.h"
#include "platform/sha256.h"
#include "protocol/framereader.h"
#include "protocol/transferprotocol.h"
#include "security/framesealer.h"
#include "security/securityutils.h"
#include "security/sharesecuritymanager.h"
#include "testfiles.h"
#include "transfer/transfersender.h"

using namespace TransferProtocol;

using TestFiles::patterned;

namespace {
// An upper bound for one wait, not a delay: the waits return as soon as their condition holds.
// waitForEnd() can use it twice, once for the sender and once for the receiver.
constexpr int EndTimeoutMs = 20000;

QByteArray compact(const QJsonObject &o)
{
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

// A payload that is not a JSON object gives an empty one, so lookups fall back to defaults: a
// missing "index" reads as 0, a missing string as "".
QJsonObject jsonOf(const QByteArray &payload)
{
    return QJsonDocument::fromJson(payload).object();
}

QByteArray accepting(bool supportResume)
{
    QJsonObject o{{"accepted", true}};
    // Without resume the key is left out rather than set to false, so the tests cover a receiver
    // that does not mention the feature at all.
    if (supportResume)
        o.insert("supportResume", true);
    return compact(o);
}

// A plain function, not the u8"" literal prefix: the parenthesis makes it a call. It yields a
// QString, so .arg() and + work directly on the Chinese texts.
QString u8(const char *s)
{
    return QString::fromUtf8(s);
}

// The receiving end, scripted by the test: accepts one connection on 127.0.0.1,
// records every frame the sender writes (sealed ones opened with `opener`) and
// answers as told.
class ScriptedReceiver : public QObject
{
public:
    // The two types differ only for a sealed frame that could be opened. If opening fails, `type`
    // stays EncryptedFrame and `payload` keeps the sealed bytes, so such a frame triggers none of
    // the scripted answers.
    struct Received
    {
        PacketType raw;  // type on the wire
        PacketType type; // after opening an EncryptedFrame
        QByteArray payload;
    };

    std::optional<QByteArray> response = accepting(true); // unset: never answers
    // When false the sender is left waiting after FileHeader, unless the test sends a ResumeInfo
    // itself.
    bool answerResume = true;
    QMap<int, QByteArray> resumeAnswers; // per index; missing: {"index", "resumeOffset": 0}
    bool closeOnComplete = true;
    // While false, readyRead is ignored and the bytes stay in the socket. Use startReading() to go
    // on, since setting the flag alone reads nothing.
    bool reading = true;
    std::function<QByteArray(PacketType, const QByteArray &)> seal; // null: plain answers
    // Called last for a frame: it is already in `frames`, and the scripted answers to it have been
    // written. What the hook sends therefore arrives after them.
    std::function<void(const Received &)> onFrame;
    // Not owned, so it must outlive the receiver's reading. When null, sealed frames are recorded
    // unopened.
    const ShareSecurityManager *opener = nullptr;

    QList<Received> frames;
    bool disconnected = false;
    // The server owns the socket. QPointer turns null if the socket is deleted, which is what the
    // checks in readFrames() rely on.
    QPointer<QTcpSocket> socket;

    ScriptedReceiver()
    {
        // Set before listen(), so that a proxy configured for the application or the system cannot
        // get in the way of a loopback connection.
        m_server.setProxy(QNetworkProxy::NoProxy);
        // Port 0 lets the system pick a free port, so several receivers can live side by side.
        // Tests read the choice back through port().
        QVERIFY(m_server.listen(QHostAddress::LocalHost, 0));
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            QTcpSocket *s = m_server.nextPendingConnection();
            if (socket) { // one transfer per receiver
                s->abort();
                return;
            }
            socket = s;
            connect(s, &QTcpSocket::readyRead, this, [this] { if (reading) readFrames(); });
            connect(s, &QTcpSocket::disconnected, this, [this] { disconnected = true; });
        });
    }
    quint16 port() const { return m_server.serverPort(); }

    // Needs a connected socket, so call it from onFrame or after a frame has been seen. With
    // `seal` set, the real type travels inside the sealed payload and the wire shows only
    // EncryptedFrame.
    void send(PacketType type, const QByteArray &payload)
    {
        socket->write(seal ? makePacket(EncryptedFrame, seal(type, payload)) : makePacket(type, payload));
    }
    void startReading()
    {
        // The flag alone is not enough: readyRead is not repeated for bytes that have already
        // arrived, so they are read here at once.
        reading = true;
        readFrames();
    }

    QList<PacketType> types() const
    {
        QList<PacketType> out;
        for (const Received &f : frames)
            out << f.type;
        return out;
    }
    QList<Received> framesOf(PacketType type) const
    {
        QList<Received> out;
        for (const Received &f : frames)
            if (f.type == type)
                out << f;
        return out;
    }
    // Joins the FileData payloads in order of arrival, with no border between files: "one" and
    // "two" come back as "onetwo". A test with several files compares against their contents
    // joined the same way.
    QByteArray data() const
    {
        QByteArray out;
        for (const Received &f : framesOf(FileData))
            out += f.payload;
        return out;
    }
    bool has(PacketType type) const { return types().contains(type); }

private:
    void readFrames()
    {
        if (!socket)
            return;
        // One read may hold several frames or part of one. The loop takes every complete frame and
        // leaves the rest in m_reader for the next readyRead.
        m_reader.append(socket->readAll());
        TransferProtocol::Frame frame;
        while (m_reader.next(&frame) == FrameReader::Status::Frame) {
            Received r{frame.type, frame.type, frame.payload};
            if (frame.type == EncryptedFrame) {
                PacketType inner;
                QByteArray body;
                // If the frame cannot be opened, r keeps the values from the wire. Nothing is
                // dropped, so a test can still count the frame or answer it.
                if (opener && opener->decryptFrame(frame.payload, &inner, &body)) {
                    r.type = inner;
                    r.payload = body;
                }
            }
            // Recorded before reacting, so that a hook sees the current frame too: sealedAnswers()
            // recognises the first frame by frames.size() == 1.
            frames << r;
            react(r);
            // Reacting can close the connection, so the socket is checked again before the next
            // frame is handled.
            if (!socket)
                return;
        }
    }
    void react(const Received &r)
    {
        if (r.type == TransferRequest && response)
            send(TransferResponse, *response);
        if (r.type == FileHeader && answerResume) {
            // The index is echoed from the header, so one script serves a transfer of any number
            // of files. An entry in resumeAnswers replaces the whole payload and may name another
            // index on purpose.
            const int index = jsonOf(r.payload).value("index").toInt();
            send(ResumeInfo, resumeAnswers.value(index, compact({{"index", index}, {"resumeOffset", 0}})));
        }
        // disconnectFromHost() lets pending answers go out before closing. The resulting
        // `disconnected` is what waitForEnd() waits for after a successful transfer.
        if (r.type == TransferComplete && closeOnComplete)
            socket->disconnectFromHost();
        if (onFrame)
            onFrame(r);
    }

    QTcpServer m_server;
    // Holds the bytes of an unfinished frame between reads. It is never reset, which fits one
    // connection per receiver.
    FrameReader m_reader;
};

// Every signal of the sender, in order; progress kept apart (one per chunk).
struct Events : QObject
{
    QStringList list;
    // Field order follows the arguments of progressUpdated, because the recorder fills it by
    // position. `index` counts from 1 here, while the "completed:" and "resume:" entries count
    // from 0.
    struct Progress
    {
        int index, files;
        QString name;
        qint64 fileSent, fileTotal, totalSent, total;
    };
    QList<Progress> progress;
    // Taken inside the slot, because by the time a test can look, the transfer has ended and
    // isActive() has changed.
    bool activeAtRejection = false;
    bool activeAtError = false;

    // Connects before a test adds its own handlers, and Qt calls slots in order of connection. A
    // signal is thus written down before a handler that cancels in response to it, which keeps the
    // list in order of emission.
    explicit Events(TransferSender *s)
    {
        QObject::connect(s, &TransferSender::connected, this, [this] { list << "connected"; });
        QObject::connect(s, &TransferSender::waitingForAccept, this, [this] { list << "waitingForAccept"; });
        QObject::connect(s, &TransferSender::pausedChanged, this, [this](bool p) { list << QString("paused:%1").arg(p); });
        QObject::connect(s, &TransferSender::requestRejected, this, [this, s](const QString &r) {
            activeAtRejection = s->isActive();
            list << "rejected:" + r;
        });
        QObject::connect(s, &TransferSender::progressUpdated,
                         [this](int i, int n, const QString &name, qint64 fs, qint64 ft, qint64 ts, qint64 t) {
                             progress << Progress{i, n, name, fs, ft, ts, t};
                         });
        QObject::connect(s, &TransferSender::fileCompleted,
                         [this](int i, const QString &name) { list << QString("completed:%1 %2").arg(i).arg(name); });
        QObject::connect(s, &TransferSender::resumeNotified, this, [this](int i, const QString &name, qint64 off, bool skip) {
            // Gives "resume:0 big.bin 100000" for a resume and the same form with " skipped" at
            // the end for a skip. The offset is the one carried by the signal.
            list << QString("resume:%1 %2 %3%4").arg(i).arg(name).arg(off).arg(skip ? " skipped" : "");
        });
        QObject::connect(s, &TransferSender::transferFinished, this, [this] { list << "finished"; });
        QObject::connect(s, &TransferSender::transferCanceled, this, [this] { list << "canceled"; });
        QObject::connect(s, &TransferSender::errorOccurred, this, [this, s](const QString &e) {
            activeAtError = s->isActive();
            list << "error:" + e;
        });
    }
    // Looks only at the last entry. Right after a second startTransfer() on the same sender it can
    // still be true from the first one's "canceled"; in that case the receiver passed to
    // waitForEnd() does the real waiting.
    bool ended() const { return !list.isEmpty() && (list.last() == "finished" || list.last() == "canceled"); }
};

struct FileSpec
{
    QString path;  // relative, sent
    QByteArray content;
};
} // namespace

class TestTransferSender : public QObject
{
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> m_dir;
    // Declared after m_dir, so it is destroyed first, while the folder with its security.json
    // still exists.
    std::unique_ptr<ShareSecurityManager> m_security; // the senders' link settings

    // Hands over a raw pointer into m_security. init() replaces that object only between runs,
    // when the senders local to a test are gone.
    FrameSealer sealer() const { return FrameSealer(m_security.get()); }
    // A folder of its own keeps the sent files apart from the settings files the tests put
    // directly into m_dir.
    QString local(const QString &rel) const { return m_dir->filePath("src/" + rel); }

    // Writes the files and builds the manifest the main window would send.
    TransferManifest manifestOf(const QList<FileSpec> &files)
    {
        TransferManifest m;
        m.senderId = "sender-id";
        m.senderName = u8("发送机");
        for (const FileSpec &f : files) {
            // Paths may be nested, as in "照片/2024/一.bin", and the folders must exist before the
            // file can be written.
            QDir().mkpath(QFileInfo(local(f.path)).path());
            TestFiles::write(local(f.path), f.content);
            // Size and totals are fixed here, at the time of writing.
            // fileChangedSinceTheManifest() relies on this: it rewrites the file afterwards and
            // the manifest keeps the old size.
            m.files << TransferFileEntry{f.path, f.content.size(), local(f.path)};
            m.totalBytes += f.content.size();
        }
        m.totalFiles = int(m.files.size());
        return m;
    }

    // Pass rx whenever the frames are checked afterwards: the sender can report its end while its
    // last frames are still on the way, and the receiver has them once it sees the disconnect. On
    // a timeout the macro leaves this helper only, so the caller's next lines still run.
    static void waitForEnd(const Events &events, ScriptedReceiver *rx = nullptr)
    {
        QTRY_VERIFY_WITH_TIMEOUT(events.ended(), EndTimeoutMs);
        if (rx)
            QTRY_VERIFY_WITH_TIMEOUT(rx->disconnected, EndTimeoutMs);
    }

    // For tests about what follows the connection. Both entries are removed wherever they occur,
    // so a list from two transfers loses both pairs.
    static QStringList withoutConnect(QStringList list)
    {
        list.removeAll("connected");
        list.removeAll("waitingForAccept");
        return list;
    }

private Q_SLOTS:
    void initTestCase() { qRegisterMetaType<QAbstractSocket::SocketError>(); }
    void init()
    {
        // HB_TEST_TMP moves the folders to another place, for example a different file system. The
        // X's are replaced by random characters, and assigning the new object deletes the previous
        // run's folder.
        m_dir = std::make_unique<QTemporaryDir>(QDir(qEnvironmentVariable("HB_TEST_TMP", QDir::tempPath())).filePath("sender-XXXXXX"));
        QVERIFY(m_dir->isValid());
        m_security = std::make_unique<ShareSecurityManager>(m_dir->filePath("security.json"));
    }

    // Whatever does not say "accepted": true is a refusal, even an answer that is not JSON. A
    // missing or empty message is replaced by the sender's default text, so the user never gets a
    // blank reason.
    void refusal_data()
    {
        QTest::addColumn<QByteArray>("answer");
        QTest::addColumn<QString>("reason");
        QTest::newRow("the receiver's message")
            << compact({{"accepted", false}, {"message", u8("用户拒绝接收传输请求。")}}) << u8("用户拒绝接收传输请求。");
        QTest::newRow("no message") << compact({{"accepted", false}}) << u8("对方拒绝了文件传输请求");
        QTest::newRow("empty message") << compact({{"accepted", false}, {"message", ""}}) << u8("对方拒绝了文件传输请求");
        QTest::newRow("accepted missing counts as refused")
            << compact({{"supportResume", true}}) << u8("对方拒绝了文件传输请求");
        QTest::newRow("not JSON") << QByteArray("no") << u8("对方拒绝了文件传输请求");
    }
    void refusal()
    {
        QFETCH(QByteArray, answer);
        QFETCH(QString, reason);
        ScriptedReceiver rx;
        rx.response = answer;
        TransferSender sender(sealer());
        Events events(&sender);
        sender.startTransfer("127.0.0.1", rx.port(), manifestOf({{"a.txt", "abc"}}));
        // Active as soon as startTransfer() returns: the event loop has not run yet, so no
        // connection has been reported.
        QVERIFY(sender.isActive());
        waitForEnd(events, &rx);

        // "canceled" closes a refused transfer as well, after the reason has been reported. No
        // "error:" entry appears, so a refusal is kept apart from a failure.
        QCOMPARE(events.list, QStringList({"connected", "waitingForAccept", "rejected:" + reason, "canceled"}));
        QVERIFY2(events.activeAtRejection, "still active while the refusal is reported");
        QVERIFY(!sender.isActive());
        // the sender answers the refusal with its own Cancel while the connection is up
        QCOMPARE(rx.types(), QList<PacketType>({TransferRequest, Cancel}));
        // The payload is this fixed text for refusals and errors too, not just when the user
        // cancels.
        QCOMPARE(rx.frames.last().payload, QByteArray("Canceled by user"));
    }

    // A receiver that does not offer resume gets the data right after each header.
    void sendsWithoutResume()
    {
        // Long enough for two chunks, a full one of MaxChunkSize and a shorter rest, so both chunk
        // sizes are covered.
        const QByteArray big = patterned(300000);
        ScriptedReceiver rx;
        rx.response = accepting(false);
        rx.answerResume = false;
        TransferSender sender(sealer());
        Events events(&sender);
        // Both start at -1, so the checks below fail if the connected handler never ran.
        int lowDelay = -1;
        qint64 sendBuffer = -1;
        connect(&sender, &TransferSender::connected, this, [&] {
            // The sender's socket is its child object, which lets a test reach it without an
            // accessor. Its options are read once it is connected, when there is a system socket
            // to ask.
            auto *socket = sender.findChild<QTcpSocket *>();
            lowDelay = socket->socketOption(QAbstractSocket::LowDelayOption).toInt();
            sendBuffer = socket->socketOption(QAbstractSocket::SendBufferSizeSocketOption).toLongLong();
            QCOMPARE(socket->proxy().type(), QNetworkProxy::NoProxy);
        });
        TransferManifest manifest = manifestOf({{u8("照片/2024/一.bin"), big}, {"empty.txt", ""}});
        sender.startTransfer("127.0.0.1", rx.port(), manifest);
        waitForEnd(events, &rx);

        QCOMPARE(events.list, QStringList({"connected", "waitingForAccept", u8("completed:0 照片/2024/一.bin"),
                                           "completed:1 empty.txt", "finished"}));
        QCOMPARE(lowDelay, 1);
        // the kernel grants at most net.core.wmem_max (and reports twice what it grants)
        const qint64 wmemMax = TestFiles::read("/proc/sys/net/core/wmem_max").trimmed().toLongLong();
        // The wanted size counts only as far as the system allows: where wmem_max is below
        // PeerSocket::BufferBytes, wmem_max becomes the lower bound.
        QVERIFY2(sendBuffer >= qMin<qint64>(PeerSocket::BufferBytes, wmemMax), qPrintable(QString::number(sendBuffer)));
        // The empty file gets a FileHeader and a FileEnd with no FileData between them. The
        // positions used below follow from this list: 0 is the request, 1 the first header, 2 and
        // 3 its data, 4 its end, 6 the empty file's end.
        QCOMPARE(rx.types(), QList<PacketType>({TransferRequest, FileHeader, FileData, FileData, FileEnd, FileHeader,
                                                FileEnd, TransferComplete}));

        const QJsonObject request = jsonOf(rx.frames[0].payload);
        QCOMPARE(request, manifest.toJson());
        // The request must not tell the receiver where the files lie on the sender's disk. The
        // manifest holds localPath, so this checks that it stays out of the JSON.
        QVERIFY(!QString::fromUtf8(rx.frames[0].payload).contains(m_dir->path()));
        QVERIFY(!request.contains("targetShareId"));

        const QJsonObject header = jsonOf(rx.frames[1].payload);
        QCOMPARE(header.value("path").toString(), u8("照片/2024/一.bin"));
        QCOMPARE(header.value("size").toInteger(), 300000);
        QCOMPARE(header.value("index").toInt(), 0);
        QCOMPARE(header.value("quickSig").toString(), SecurityUtils::quickFileSignature(manifest.files[0].localPath));
        QCOMPARE(rx.frames[2].payload.size(), MaxChunkSize);
        QCOMPARE(rx.data(), big);
        const QJsonObject end = jsonOf(rx.frames[4].payload);
        QCOMPARE(end, QJsonObject({{"index", 0}, {"sha256", Sha256::hexHash(big)}, {"size", 300000}}));
        const QJsonObject emptyEnd = jsonOf(rx.frames[6].payload);
        // With no data sent the digest is still present: it is the SHA-256 of zero bytes.
        QCOMPARE(emptyEnd.value("sha256").toString(), Sha256::hexHash(QByteArray()));
        QCOMPARE(emptyEnd.value("index").toInt(), 1);

        // One report per chunk, so the empty file adds none and the last report belongs to the
        // first file.
        QCOMPARE(events.progress.size(), 2);
        const Events::Progress &first = events.progress.first();
        QCOMPARE(first.index, 1);
        QCOMPARE(first.files, 2);
        QCOMPARE(first.name, u8("照片/2024/一.bin"));
        QCOMPARE(first.fileSent, MaxChunkSize);
        QCOMPARE(first.fileTotal, 300000);
        const Events::Progress &last = events.progress.last();
        QCOMPARE(last.fileSent, 300000);
        QCOMPARE(last.totalSent, 300000);
        QCOMPARE(last.total, 300000);
        QVERIFY(!sender.isActive());
    }

    // The offset the receiver answers decides between a fresh start, a resume and a
    // skip. A small second file shows that the transfer's total counts the first
    // file whole either way.
    void resumeOffsets_data()
    {
        QTest::addColumn<qint64>("size");
        QTest::addColumn<QByteArray>("answer"); // ResumeInfo for index 0
        QTest::addColumn<qint64>("dataFrom");   // -1: no data and no FileEnd (skipped)
        QTest::addColumn<QString>("notice");    // resumeNotified, or empty
        // Builds the answer for the first file only. The second file has no entry in resumeAnswers
        // and therefore starts at offset 0.
        const auto info = [](qint64 offset) { return compact({{"index", 0}, {"resumeOffset", offset}}); };
        QTest::newRow("offset 0: from the start") << qint64(300000) << info(0) << qint64(0) << QString();
        QTest::newRow("offset missing: from the start") << qint64(300000) << compact({{"index", 0}}) << qint64(0) << QString();
        QTest::newRow("negative offset: from the start") << qint64(300000) << info(-7) << qint64(0) << QString();
        QTest::newRow("resumed in the middle") << qint64(300000) << info(100000) << qint64(100000) << "resume:0 big.bin 100000";
        QTest::newRow("resumed after one byte") << qint64(300000) << info(1) << qint64(1) << "resume:0 big.bin 1";
        QTest::newRow("resumed one byte before the end") << qint64(300000) << info(299999) << qint64(299999)
                                                         << "resume:0 big.bin 299999";
        QTest::newRow("receiver holds it whole: skipped") << qint64(300000) << info(300000) << qint64(-1)
                                                          << "resume:0 big.bin 300000 skipped";
        QTest::newRow("offset above the size: skipped, offset as received") << qint64(300000) << info(300005) << qint64(-1)
                                                                            << "resume:0 big.bin 300005 skipped";
        // Offset 5 is not below size 0, which would mean a skip for any other file. An empty file
        // is sent as usual instead, with its FileEnd and without a notice.
        QTest::newRow("empty file is never skipped") << qint64(0) << info(5) << qint64(0) << QString();
        QTest::newRow("empty file from the start") << qint64(0) << info(0) << qint64(0) << QString();
    }
    void resumeOffsets()
    {
        QFETCH(qint64, size);
        QFETCH(QByteArray, answer);
        QFETCH(qint64, dataFrom);
        QFETCH(QString, notice);
        const QByteArray content = patterned(size);
        const QByteArray tail = "0123456789";
        ScriptedReceiver rx;
        rx.resumeAnswers[0] = answer;
        TransferSender sender(sealer());
        Events events(&sender);
        sender.startTransfer("127.0.0.1", rx.port(), manifestOf({{"big.bin", content}, {"tail.txt", tail}}));
        waitForEnd(events, &rx);

        QStringList expected;
        // A fresh start emits no resumeNotified, so the expected list holds the notice only for a
        // resume or a skip. "completed" is expected in every row, skipped files included.
        if (!notice.isEmpty())
            expected << notice;
        expected << "completed:0 big.bin"
                 << "completed:1 tail.txt"
                 << "finished";
        QCOMPARE(withoutConnect(events.list), expected);

        const QList<ScriptedReceiver::Received> ends = rx.framesOf(FileEnd);
        const QByteArray data = rx.data();
        // Skipped: the data is the second file's alone, and so is the single FileEnd, recognised
        // by index 1.
        if (dataFrom < 0) {
            QCOMPARE(data, tail);
            QCOMPARE(ends.size(), 1);
            QCOMPARE(jsonOf(ends[0].payload).value("index").toInt(), 1);
        } else {
            // Resumed at 100000, the receiver gets the last 200000 bytes of the first file and
            // then the 10 of the second.
            QCOMPARE(data, content.mid(dataFrom) + tail);
            QCOMPARE(ends.size(), 2);
            // a resumed file's digest still covers the whole file
            QCOMPARE(jsonOf(ends[0].payload).value("sha256").toString(), Sha256::hexHash(content));
            QCOMPARE(jsonOf(ends[0].payload).value("size").toInteger(), size);
        }
        QCOMPARE(jsonOf(ends.last().payload).value("sha256").toString(), Sha256::hexHash(tail));
        // Bytes the receiver already had count as sent: 300000 + 10 = 300010 in all rows with a
        // full-size file. An offset of 300005 does not push the total higher.
        QCOMPARE(events.progress.last().totalSent, size + tail.size());
        // Progress within the file starts from the offset, not from 0. Resumed at 299999, the
        // first report is 300000, since the chunk ends with the file.
        if (dataFrom > 0)
            QCOMPARE(events.progress.first().fileSent, qMin(size, dataFrom + MaxChunkSize));
    }

    void cancelByUser_data()
    {
        QTest::addColumn<QString>("when");
        QTest::newRow("while connecting") << "connecting";
        QTest::newRow("waiting for acceptance") << "accept";
        QTest::newRow("waiting for ResumeInfo") << "resume";
        QTest::newRow("while streaming") << "stream";
        QTest::newRow("paused") << "paused";
    }
    void cancelByUser()
    {
        QFETCH(QString, when);
        ScriptedReceiver rx;
        // Each stage is held open by leaving out the answer the sender waits for, so the cancel is
        // sure to hit that stage.
        if (when == "accept")
            rx.response.reset();
        if (when == "resume")
            rx.answerResume = false;
        TransferSender sender(sealer());
        Events events(&sender);
        connect(&sender, &TransferSender::progressUpdated, this, [&] {
            if (when == "paused")
                sender.pause();
            // Queued, so that the cancel runs from the event loop after the signal has returned.
            // Cancelling directly inside the handler is the subject of cancelFromInsideSignals().
            if (when == "stream" || when == "paused")
                QMetaObject::invokeMethod(&sender, &TransferSender::cancel, Qt::QueuedConnection);
        });
        // 8 MiB is far more than the sender queues at once, so the file cannot be through before
        // the queued cancel runs.
        sender.startTransfer("127.0.0.1", rx.port(), manifestOf({{"c.bin", patterned(8 * 1024 * 1024)}}));
        if (when == "connecting") {
            // Called before the event loop has run, so the connection has not been reported yet.
            sender.cancel();
        } else if (when == "accept") {
            QTRY_VERIFY(rx.has(TransferRequest));
            sender.cancel();
        } else if (when == "resume") {
            QTRY_VERIFY(rx.has(FileHeader));
            sender.cancel();
        }
        // No receiver is passed, because when cancelling while connecting it may never see a
        // connection to lose.
        waitForEnd(events);
        QVERIFY(!sender.isActive());
        QCOMPARE(events.list.count("canceled"), 1);
        QVERIFY(!events.list.join(' ').contains("error"));
        QVERIFY(!events.list.contains("finished"));
        if (when != "connecting") {
            QTRY_VERIFY(rx.disconnected);
            QCOMPARE(rx.frames.last().type, Cancel);
            QCOMPARE(rx.frames.last().payload, QByteArray("Canceled by user"));
            QVERIFY(!rx.has(FileEnd));
        }
        // a second cancel, and a cancel of a sender that never ran, emit nothing
        sender.cancel();
        TransferSender idle;
        QSignalSpy idleCanceled(&idle, &TransferSender::transferCanceled);
        idle.cancel();
        QCOMPARE(events.list.count("canceled"), 1);
        QCOMPARE(idleCanceled.count(), 0);
    }

    void cancelByReceiver_data()
    {
        QTest::addColumn<QString>("after");
        QTest::newRow("instead of an answer") << "request";
        QTest::newRow("instead of ResumeInfo") << "header";
        QTest::newRow("during the data") << "data";
    }
    void cancelByReceiver()
    {
        QFETCH(QString, after);
        ScriptedReceiver rx;
        if (after == "request")
            rx.response.reset();
        if (after == "header")
            rx.answerResume = false;
        // Data arrives in many frames; the flag limits the receiver to one Cancel.
        bool sent = false;
        rx.onFrame = [&](const ScriptedReceiver::Received &f) {
            const PacketType at = after == "request" ? TransferRequest : after == "header" ? FileHeader : FileData;
            if (f.type == at && !sent) {
                sent = true;
                rx.send(Cancel, u8("磁盘已满").toUtf8());
            }
        };
        TransferSender sender(sealer());
        Events events(&sender);
        sender.startTransfer("127.0.0.1", rx.port(), manifestOf({{"c.bin", patterned(8 * 1024 * 1024)}}));
        waitForEnd(events, &rx);
        // Only the end is compared, because what comes before depends on how far the transfer got.
        const QStringList tail = events.list.mid(events.list.size() - 2);
        QCOMPARE(tail, QStringList({u8("error:对方已取消或拒绝传输：磁盘已满"), "canceled"}));
        QVERIFY(events.activeAtError);
        // The sender replies with its own Cancel even though the receiver was the one to stop.
        QCOMPARE(rx.frames.last().type, Cancel);
        QCOMPARE(rx.frames.last().payload, QByteArray("Canceled by user"));
    }

    // No ResumeInfo: the wait is bounded, and neither a pause nor an answer for
    // another file ends it.
    void resumeWaitTimesOut_data()
    {
        QTest::addColumn<bool>("pauseDuringWait");
        QTest::addColumn<bool>("answerOtherIndex");
        QTest::newRow("silent receiver") << false << false;
        QTest::newRow("paused while waiting") << true << false;
        QTest::newRow("ResumeInfo for another file") << false << true;
    }
    void resumeWaitTimesOut()
    {
        QFETCH(bool, pauseDuringWait);
        QFETCH(bool, answerOtherIndex);
        ScriptedReceiver rx;
        rx.answerResume = answerOtherIndex;
        // Index 7 does not exist in this one-file transfer. The entry is used only where
        // answerResume is true; in the other rows the receiver stays silent.
        rx.resumeAnswers[0] = compact({{"index", 7}, {"resumeOffset", 0}});
        TransferSender sender(sealer());
        // Pins the default of one minute, then shortens it so the test need not wait that long.
        // The new value is set before the transfer starts.
        QCOMPARE(sender.resumeWaitTimeout(), 60000);
        sender.setResumeWaitTimeout(300);
        Events events(&sender);
        sender.startTransfer("127.0.0.1", rx.port(), manifestOf({{"w.bin", patterned(1000)}}));
        QTRY_VERIFY(rx.has(FileHeader));
        if (pauseDuringWait)
            sender.pause();
        waitForEnd(events, &rx);
        QStringList expected;
        // The pause itself is reported, but the timeout still follows, without a resume() in
        // between.
        if (pauseDuringWait)
            expected << "paused:1";
        expected << u8("error:等待对端断点续传确认超时，连接可能已中断。") << "canceled";
        QCOMPARE(withoutConnect(events.list), expected);
        QVERIFY(!rx.has(FileData));
        QCOMPARE(rx.frames.last().type, Cancel);
    }

    void pauseAndResume()
    {
        // Several times the backlog limit, so a good part of the file is still unread when the
        // first chunk's report pauses the transfer.
        const QByteArray content = patterned(3 * 1024 * 1024);
        ScriptedReceiver rx;
        TransferSender sender(sealer());
        Events events(&sender);
        qint64 sentAtPause = -1;
        connect(&sender, &TransferSender::progressUpdated, this,
                [&](int, int, const QString &, qint64 fileSent) {
                    // Later reports, after the resume, must neither pause again nor overwrite the
                    // amount noted at the pause.
                    if (sentAtPause < 0) {
                        sentAtPause = fileSent;
                        sender.pause();
                        sender.pause(); // once only
                    }
                });
        sender.pause(); // idle: nothing
        sender.startTransfer("127.0.0.1", rx.port(), manifestOf({{"p.bin", content}}));
        QTRY_VERIFY(sentAtPause > 0);
        // What was handed to the socket drains; nothing more is read from the file:
        // every bytesWritten of that data (where the pump would go on) came before the
        // receiver could read it, and a chunk read reports its progress at once.
        QTRY_COMPARE(qint64(rx.data().size()), sentAtPause);
        // Still a single report: no second chunk was read while the first one drained.
        QCOMPARE(events.progress.size(), 1);
        QVERIFY(sender.isActive());
        sender.resume();
        sender.resume();
        waitForEnd(events, &rx);
        // The doubled calls and the pause() before the start leave no entries: exactly one
        // "paused:1" and one "paused:0".
        QCOMPARE(withoutConnect(events.list), QStringList({"paused:1", "paused:0", "completed:0 p.bin", "finished"}));
        QCOMPARE(rx.data(), content);
    }

    // Paused before the ResumeInfo arrives: the answer is taken, but data waits.
    void pausedBeforeResumeInfo()
    {
        const QByteArray content = patterned(400000);
        ScriptedReceiver rx;
        rx.answerResume = false;
        TransferSender sender(sealer());
        Events events(&sender);
        sender.startTransfer("127.0.0.1", rx.port(), manifestOf({{"q.bin", content}}));
        QTRY_VERIFY(rx.has(FileHeader));
        sender.pause();
        // A non-zero offset, so that taking the answer shows up as a "resume:" entry, the one
        // visible sign of it while data is held.
        rx.send(ResumeInfo, compact({{"index", 0}, {"resumeOffset", 50}}));
        // The answer is taken, and data would follow it in the same call: none did.
        QTRY_VERIFY(events.list.contains("resume:0 q.bin 50"));
        QVERIFY(events.progress.isEmpty());
        sender.resume();
        waitForEnd(events, &rx);
        QCOMPARE(events.list.last(), QString("finished"));
        QCOMPARE(rx.data(), content.mid(50));
    }

    // The pump keeps at most about 512 KiB queued in the socket, however slowly the
    // receiver reads.
    void backlogIsHeldBack()
    {
        // Chosen to be much more than the kernel's buffers and the backlog can hold together, so
        // the sender must stop before the end of the file.
        const QByteArray content = patterned(48 * 1024 * 1024);
        ScriptedReceiver rx;
        TransferSender sender(sealer());
        Events events(&sender);
        QTcpSocket *socket = sender.findChild<QTcpSocket *>();
        qint64 maxQueued = 0;
        // Sampled once per chunk, when the queue has just grown. `socket` can be fetched before
        // the start because the sender already has it by then.
        connect(&sender, &TransferSender::progressUpdated, this,
                [&] { maxQueued = qMax(maxQueued, socket->bytesToWrite()); });
        sender.startTransfer("127.0.0.1", rx.port(), manifestOf({{"h.bin", content}}));
        QTRY_VERIFY(rx.has(FileHeader));
        rx.reading = false;
        // Ignoring readyRead is not enough, since the Qt socket would go on draining the kernel
        // into memory without limit. At 64 KiB it stops, and the back-pressure reaches the sender.
        rx.socket->setReadBufferSize(65536);
        // The kernel's buffers fill; then the backlog does, and the sender stops
        // reading the file until the socket reports written bytes.
        QTRY_VERIFY(socket->bytesToWrite() >= TransferSender::SocketBacklogLimit);
        QVERIFY(events.progress.last().fileSent < content.size());
        rx.startReading();
        connect(rx.socket, &QTcpSocket::readyRead, &rx, [&] { rx.startReading(); });
        waitForEnd(events, &rx);
        QCOMPARE(events.list.last(), QString("finished"));
        // A new chunk may be read while the queue is still just below the limit, so the peak can
        // exceed it by one chunk with its frame header, but by no more.
        QVERIFY2(maxQueued < TransferSender::SocketBacklogLimit + MaxChunkSize + HeaderSize,
                 qPrintable(QString::number(maxQueued)));
        QCOMPARE(Sha256::hexHash(rx.data()), Sha256::hexHash(content));
    }

    // File data draws on the limiter's budget: with its clock standing still, no
    // more than the bucket held goes out.
    void pacedByTheLimiter()
    {
        qint64 nowNs = 0;
        // The limiter's clock is this lambda, so time moves only when the test changes nowNs. The
        // limiter is declared before the sender and so outlives it.
        BandwidthLimiter limiter([&nowNs] { return nowNs; }, m_dir->filePath("limiter.ini"));
        limiter.setLimit(1024 * 1024); // bucket after setLimit: 256 KiB
        // Takes three rounds of the bucket: 262144 + 262144 + 175712 = 700000.
        const QByteArray content = patterned(700000);
        ScriptedReceiver rx;
        TransferSender sender(sealer());
        sender.setBandwidthLimiter(&limiter);
        Events events(&sender);
        sender.startTransfer("127.0.0.1", rx.port(), manifestOf({{"l.bin", content}}));
        QTRY_COMPARE(rx.data().size(), 262144);
        // Counting the retries shows that the sender kept asking for budget. Without it, the
        // unchanged byte count could just mean that too little time had passed.
        QSignalSpy retries(sender.findChild<SendPacer *>(), &SendPacer::retryDue);
        QTRY_VERIFY(retries.size() >= 3); // the budget asked again, and refused again
        QCOMPARE(rx.data().size(), 262144);
        QVERIFY(!events.ended());
        // One second at 1 MiB/s would earn 1048576 bytes, but only another 262144 go out: the
        // bucket holds no more than its 256 KiB, however long it fills.
        nowNs += 1000000000LL;
        QTRY_COMPARE(rx.data().size(), 524288);
        // The last step releases the remaining 175712 bytes, which fit into one bucket.
        nowNs += 1000000000LL;
        waitForEnd(events, &rx);
        QCOMPARE(events.list.last(), QString("finished"));
        QCOMPARE(rx.data(), content);
    }

    void sealedWhenLinkEncryptionIsOn()
    {
        ShareSecurityManager *security = m_security.get();
        security->setEncryptionKeyPhrase("alpha phrase");
        security->setEncryptionEnabled(true);
        // A second set of settings stands for the other device. It gets the same phrase but its
        // encryption setting is not switched on, and it can still open and seal frames.
        ShareSecurityManager opener(m_dir->filePath("opener.json"));
        opener.setEncryptionKeyPhrase("alpha phrase");

        const QByteArray content = patterned(300000);
        ScriptedReceiver rx;
        rx.opener = &opener;
        // a receiver seals its answers to a sealed request; a plain ResumeInfo is taken too
        rx.response.reset();
        rx.onFrame = [&](const ScriptedReceiver::Received &f) {
            // Sealed by hand instead of through `seal`, which would also cover the ResumeInfo.
            // That way one run mixes a sealed and a plain answer.
            if (f.type == TransferRequest)
                rx.socket->write(makePacket(EncryptedFrame, opener.encryptFrame(TransferResponse, accepting(true))));
        };
        TransferSender sender(sealer());
        Events events(&sender);
        sender.startTransfer("127.0.0.1", rx.port(), manifestOf({{"s.bin", content}}));
        waitForEnd(events, &rx);
        QCOMPARE(withoutConnect(events.list), QStringList({"completed:0 s.bin", "finished"}));
        // Every frame must be sealed on the wire, the file data and the closing TransferComplete
        // as well as the request.
        for (const ScriptedReceiver::Received &f : rx.frames)
            QCOMPARE(f.raw, EncryptedFrame);
        QCOMPARE(rx.types(), QList<PacketType>({TransferRequest, FileHeader, FileData, FileData, FileEnd, TransferComplete}));
        QCOMPARE(rx.data(), content);
    }

    // Whether an answer can be opened depends on the phrase alone. The local setting decides only
    // how the sender's own frames travel.
    void sealedAnswers_data()
    {
        QTest::addColumn<bool>("localOn");
        QTest::addColumn<QString>("receiverPhrase");
        QTest::addColumn<bool>("works");
        QTest::newRow("same phrase, local setting off: still opened") << false << "alpha phrase" << true;
        QTest::newRow("same phrase, local setting on") << true << "alpha phrase" << true;
        QTest::newRow("other phrase") << true << "beta phrase" << false;
        QTest::newRow("other phrase, local setting off") << false << "beta phrase" << false;
    }
    void sealedAnswers()
    {
        QFETCH(bool, localOn);
        QFETCH(QString, receiverPhrase);
        QFETCH(bool, works);
        ShareSecurityManager *security = m_security.get();
        security->setEncryptionKeyPhrase("alpha phrase");
        security->setEncryptionEnabled(localOn);
        ShareSecurityManager peer(m_dir->filePath("peer.json"));
        peer.setEncryptionKeyPhrase(receiverPhrase);

        ScriptedReceiver rx;
        rx.opener = &peer;
        // Seals everything the receiver sends, ResumeInfo included.
        rx.seal = [&](PacketType type, const QByteArray &payload) { return peer.encryptFrame(type, payload); };
        // answers the first frame, opened or not
        rx.response.reset();
        rx.onFrame = [&](const ScriptedReceiver::Received &) {
            // With another phrase the receiver cannot open a sealed request, so its type stays
            // EncryptedFrame and the usual answer to TransferRequest would not be sent. Counting
            // frames makes it answer in every row.
            if (rx.frames.size() == 1)
                rx.send(TransferResponse, accepting(true));
        };
        TransferSender sender(sealer());
        Events events(&sender);
        sender.startTransfer("127.0.0.1", rx.port(), manifestOf({{"e.txt", "sealed"}}));
        waitForEnd(events, &rx);
        if (works) {
            QCOMPARE(withoutConnect(events.list), QStringList({"completed:0 e.txt", "finished"}));
            QCOMPARE(rx.data(), QByteArray("sealed"));
        } else {
            QCOMPARE(withoutConnect(events.list), QStringList({u8("error:接收端密钥校验失败或加密帧被篡改。"), "canceled"}));
            // The failure is found at the first sealed answer, before anything about the file
            // itself has gone out.
            QVERIFY(!rx.has(FileHeader));
        }
        QCOMPARE(rx.frames.first().raw, localOn ? EncryptedFrame : TransferRequest);
    }

    // The receiver's two refusals for encryption problems arrive plain and reach the
    // user as refusals with the receiver's words.
    void encryptionRefusalsArePlain_data()
    {
        QTest::addColumn<QString>("message");
        QTest::newRow("plain request to a receiver with encryption on")
            << u8("接收端已开启局域网加密保护，请在设置中启用相同传输密钥后重试。");
        QTest::newRow("sealed request the receiver cannot open")
            << u8("传输密钥校验失败，请确认收发双方配置了相同的加密口令。");
    }
    void encryptionRefusalsArePlain()
    {
        QFETCH(QString, message);
        // The row is told by the start of its message: the second begins with "传输" and turns
        // encryption on. Rewording the messages can change which case is tested.
        m_security->setEncryptionEnabled(message.startsWith(u8("传输")));
        ScriptedReceiver rx;
        // The receiver shares the sender's settings, so that it recognises a sealed request and
        // sends its answer. The refusal is scripted and does not come from a real failure to open.
        rx.opener = m_security.get();
        rx.response = compact({{"accepted", false}, {"message", message}});
        TransferSender sender(sealer());
        Events events(&sender);
        sender.startTransfer("127.0.0.1", rx.port(), manifestOf({{"x.txt", "x"}}));
        waitForEnd(events, &rx);
        QCOMPARE(withoutConnect(events.list), QStringList({"rejected:" + message, "canceled"}));
    }

    // A file that changed after the manifest was built: a grown one is sent up to its
    // announced size (digest included); a shrunk one ends the transfer with an error.
    void fileChangedSinceTheManifest_data()
    {
        QTest::addColumn<qint64>("sizeNow");
        QTest::addColumn<qint64>("resumeAt");
        QTest::addColumn<bool>("works");
        QTest::newRow("grown, from the start") << qint64(400000 + 12345) << qint64(0) << true;
        QTest::newRow("grown, resumed") << qint64(400000 + 12345) << qint64(1000) << true;
        QTest::newRow("shrunk, from the start") << qint64(400000 - 1) << qint64(0) << false;
        QTest::newRow("shrunk, resumed") << qint64(300000) << qint64(1000) << false;
        // Only 500 bytes are left while the receiver asks for data from 1000 on, so there is
        // nothing to send. The result is the same error as for a file that runs out midway.
        QTest::newRow("shrunk below the resume offset") << qint64(500) << qint64(1000) << false;
        QTest::newRow("emptied") << qint64(0) << qint64(0) << false;
    }
    void fileChangedSinceTheManifest()
    {
        QFETCH(qint64, sizeNow);
        QFETCH(qint64, resumeAt);
        QFETCH(bool, works);
        const QByteArray original = patterned(400000);
        // The order matters: the manifest records 400000 bytes first, and the file is replaced
        // after that.
        TransferManifest manifest = manifestOf({{"g.log", original}});
        const QByteArray now = sizeNow > original.size() ? original + patterned(sizeNow - original.size(), 9)
                                                         : original.left(sizeNow);
        QVERIFY(TestFiles::write(manifest.files[0].localPath, now));

        ScriptedReceiver rx;
        rx.resumeAnswers[0] = compact({{"index", 0}, {"resumeOffset", resumeAt}});
        TransferSender sender(sealer());
        Events events(&sender);
        sender.startTransfer("127.0.0.1", rx.port(), manifest);
        waitForEnd(events, &rx);
        if (works) {
            QCOMPARE(events.list.last(), QString("finished"));
            // Of a grown file the 12345 extra bytes are neither sent nor hashed, so the receiver
            // gets exactly what the manifest announced.
            QCOMPARE(rx.data(), original.mid(resumeAt));
            QCOMPARE(jsonOf(rx.framesOf(FileEnd)[0].payload).value("sha256").toString(), Sha256::hexHash(original));
        } else {
            const QStringList tail = events.list.mid(events.list.size() - 2);
            QCOMPARE(tail, QStringList({u8("error:本地文件在发送过程中被截短: %1").arg(manifest.files[0].localPath),
                                        "canceled"}));
            // No FileEnd may follow the data already sent, since that would present the cut file
            // as complete.
            QVERIFY(!rx.has(FileEnd));
            QCOMPARE(rx.frames.last().type, Cancel);
        }
    }

    void unreadableFiles_data()
    {
        QTest::addColumn<QString>("localPath");
        QTest::newRow("missing file") << "missing";
        QTest::newRow("a folder") << "folder";
        // opens, but reading its first page fails: a read error, not the end of a file
        QTest::newRow("read error") << "/proc/self/mem";
    }
    void unreadableFiles()
    {
        QFETCH(QString, localPath);
        if (localPath == "folder")
            localPath = m_dir->path();
        else if (localPath == "missing")
            localPath = m_dir->filePath("does-not-exist.bin");
        // A readable file goes first, to show that a later failure leaves the earlier file
        // completed and reported.
        TransferManifest manifest = manifestOf({{"ok.txt", "fine"}});
        manifest.files << TransferFileEntry{"bad.bin", 4096, localPath};
        manifest.totalFiles = 2;
        ScriptedReceiver rx;
        TransferSender sender(sealer());
        Events events(&sender);
        sender.startTransfer("127.0.0.1", rx.port(), manifest);
        waitForEnd(events, &rx);
        // All three causes lead to the same message with the local path. The read error in
        // particular is not reported as a shortened file.
        QCOMPARE(withoutConnect(events.list), QStringList({"completed:0 ok.txt", u8("error:无法读取本地文件: %1").arg(localPath),
                                                           "canceled"}));
        QCOMPARE(rx.framesOf(FileEnd).size(), 1);
        QCOMPARE(rx.frames.last().type, Cancel);
    }

    void connectionProblems_data()
    {
        QTest::addColumn<QString>("problem");
        QTest::addColumn<QString>("error"); // empty: the socket's own text
        QTest::newRow("nobody listens") << "refused" << QString();
        QTest::newRow("receiver closes mid-file") << "close" << QString();
        QTest::newRow("wrong magic") << "magic" << u8("协议魔数校验失败，断开连接。");
        QTest::newRow("length above the frame cap") << "huge" << u8("协议魔数校验失败，断开连接。");
    }
    void connectionProblems()
    {
        QFETCH(QString, problem);
        QFETCH(QString, error);
        // On the heap, so that the "refused" row can destroy it and with it the listening socket.
        auto rx = std::make_unique<ScriptedReceiver>();
        // In the two rows with malformed bytes the usual ResumeInfo is held back, so those bytes
        // are the first thing to reach the sender after its header.
        rx->answerResume = problem != "magic" && problem != "huge";
        rx->onFrame = [&](const ScriptedReceiver::Received &f) {
            if (f.type == FileData && problem == "close")
                rx->socket->abort();
            if (f.type != FileHeader)
                return;
            if (problem == "magic")
                rx->socket->write(QByteArray::fromHex("0102030408000000020000"));
            if (problem == "huge")
                rx->socket->write(QByteArray::fromHex("56514d5a08fffffff0") + "{}");
        };
        // Read while the receiver still exists; the "refused" row then connects to a port nobody
        // listens on.
        quint16 port = rx->port();
        if (problem == "refused")
            rx.reset(); // the port is free again
        TransferSender sender(sealer());
        Events events(&sender);
        sender.startTransfer("127.0.0.1", port, manifestOf({{"c.bin", patterned(8 * 1024 * 1024)}}));
        waitForEnd(events);
        QCOMPARE(events.list.last(), QString("canceled"));
        const QString reported = events.list.at(events.list.size() - 2);
        QVERIFY2(reported.startsWith("error:"), qPrintable(reported));
        // Where the text comes from the socket it can vary with the system, so the check is only
        // that something follows the six characters of "error:".
        if (!error.isEmpty())
            QCOMPARE(reported, "error:" + error);
        else
            QVERIFY(reported.size() > 6);
        // A refused connection never reports "connected"; the other problems strike after it.
        QCOMPARE(events.list.contains("connected"), problem != "refused");
        QVERIFY(!sender.isActive());
    }

    // Frames arrive in any pieces; a frame is taken only once all of it is there.
    void answersSplitAcrossReads()
    {
        ScriptedReceiver rx;
        rx.response.reset();
        rx.answerResume = false;
        TransferSender sender(sealer());
        Events events(&sender);
        const QByteArray answer = makePacket(TransferResponse, accepting(true));
        sender.startTransfer("127.0.0.1", rx.port(), manifestOf({{"s.txt", "split"}}));
        QTRY_VERIFY(rx.has(TransferRequest));
        // One byte per write, flushed at once, with the event loop running in between. The sender
        // thus gets the chance to see the answer in many small pieces.
        for (const char b : answer) {
            rx.socket->write(QByteArray(1, b));
            rx.socket->flush();
            QTest::qWait(1);
        }
        QTRY_VERIFY(rx.has(FileHeader));
        const QByteArray info = makePacket(ResumeInfo, compact({{"index", 0}, {"resumeOffset", 0}}));
        QTcpSocket *socket = sender.findChild<QTcpSocket *>();
        // Slots run in order of connection, so when this spy has counted a read, the sender has
        // already dealt with the five bytes.
        QSignalSpy read(socket, &QTcpSocket::readyRead); // after the sender's own handler
        rx.socket->write(info.left(5));
        rx.socket->flush();
        QTRY_VERIFY(!read.isEmpty());
        QCOMPARE(socket->bytesToWrite(), qint64(0)); // half an answer sent nothing
        QVERIFY(!rx.has(FileData));
        rx.socket->write(info.mid(5));
        waitForEnd(events, &rx);
        QCOMPARE(events.list.last(), QString("finished"));
        QCOMPARE(rx.data(), QByteArray("split"));
    }

    // Only the answer awaited counts: a second acceptance must not skip a file.
    void repeatedAnswersAreIgnored()
    {
        ScriptedReceiver rx;
        // The scripted answers go first, so each header is followed by a ResumeInfo, a second
        // acceptance and a second ResumeInfo. The last two come when the sender no longer waits
        // for them.
        rx.onFrame = [&](const ScriptedReceiver::Received &f) {
            if (f.type == FileHeader) {
                rx.send(TransferResponse, accepting(true));
                rx.send(ResumeInfo, compact({{"index", jsonOf(f.payload).value("index").toInt()}, {"resumeOffset", 0}}));
            }
        };
        TransferSender sender(sealer());
        Events events(&sender);
        sender.startTransfer("127.0.0.1", rx.port(), manifestOf({{"1.txt", "one"}, {"2.txt", "two"}}));
        waitForEnd(events, &rx);
        QCOMPARE(withoutConnect(events.list), QStringList({"completed:0 1.txt", "completed:1 2.txt", "finished"}));
        QCOMPARE(rx.data(), QByteArray("onetwo"));
    }

    void startWhileActiveCancelsTheRunningTransfer()
    {
        ScriptedReceiver first;
        first.response.reset();
        ScriptedReceiver second;
        TransferSender sender(sealer());
        Events events(&sender);
        sender.startTransfer("127.0.0.1", first.port(), manifestOf({{"a.txt", "a"}}));
        QTRY_VERIFY(first.has(TransferRequest));
        // The running transfer is ended inside this call: "canceled" is in the list when it
        // returns, before the new connection reports anything.
        sender.startTransfer("127.0.0.1", second.port(), manifestOf({{"b.txt", "b"}}));
        QCOMPARE(events.list.last(), QString("canceled"));
        QTRY_VERIFY(first.disconnected);
        QCOMPARE(first.frames.last().type, Cancel);
        waitForEnd(events, &second);
        // One full sequence after the other on the same sender, with nothing of the first mixed
        // into the second.
        QCOMPARE(events.list, QStringList({"connected", "waitingForAccept", "canceled", "connected", "waitingForAccept",
                                           "completed:0 b.txt", "finished"}));
        QCOMPARE(second.data(), QByteArray("b"));
    }

    void destroyingCancels()
    {
        ScriptedReceiver rx;
        rx.answerResume = false;
        // On the heap, so the test can choose the moment of destruction. The recorder and the
        // receiver stay alive to see what it causes.
        auto sender = std::make_unique<TransferSender>(sealer());
        Events events(sender.get());
        sender->startTransfer("127.0.0.1", rx.port(), manifestOf({{"d.txt", "d"}}));
        QTRY_VERIFY(rx.has(FileHeader));
        sender.reset();
        QCOMPARE(events.list.last(), QString("canceled"));
        // The Cancel still reaches the receiver although the sender and its child socket are
        // already gone, so it was sent off during destruction.
        QTRY_VERIFY(rx.disconnected);
        QCOMPARE(rx.frames.last().type, Cancel);
    }

    // Handlers may end the transfer from inside a signal, as the main window does.
    void cancelFromInsideSignals_data()
    {
        QTest::addColumn<QString>("signal");
        QTest::newRow("progressUpdated") << "progress";
        QTest::newRow("fileCompleted") << "completed";
        QTest::newRow("resumeNotified") << "resume";
        QTest::newRow("connected") << "connected";
    }
    void cancelFromInsideSignals()
    {
        QFETCH(QString, signal);
        ScriptedReceiver rx;
        // A non-zero offset is needed for resumeNotified to fire at all; the other rows simply
        // resume from byte 10.
        rx.resumeAnswers[0] = compact({{"index", 0}, {"resumeOffset", 10}});
        TransferSender sender(sealer());
        Events events(&sender);
        const auto stop = [&] { sender.cancel(); };
        if (signal == "progress")
            connect(&sender, &TransferSender::progressUpdated, this, stop);
        if (signal == "completed")
            connect(&sender, &TransferSender::fileCompleted, this, stop);
        if (signal == "resume")
            connect(&sender, &TransferSender::resumeNotified, this, stop);
        if (signal == "connected")
            connect(&sender, &TransferSender::connected, this, stop);
        // The second file gives the sender something to go on with, so a cancel in fileCompleted
        // that did not take hold would show up as more frames.
        sender.startTransfer("127.0.0.1", rx.port(), manifestOf({{"i.bin", patterned(600000)}, {"j.txt", "j"}}));
        waitForEnd(events, &rx);
        // A later transfer runs to its end: nothing of the first one comes in between.
        const QStringList first = events.list;
        // Removes the cancelling handlers, whose receiver is `this`. The recorder's connections
        // have other receivers and stay, so the next transfer is recorded too.
        disconnect(&sender, nullptr, this, nullptr);
        ScriptedReceiver later;
        sender.startTransfer("127.0.0.1", later.port(), manifestOf({{"k.txt", "k"}}));
        // The list still ends in the first transfer's "canceled" here, so ended() is true at once.
        // Waiting for `later` to see its disconnect is what covers the second transfer.
        waitForEnd(events, &later);
        QCOMPARE(events.list.mid(first.size()).first(), QString("connected"));
        QCOMPARE(events.list.last(), QString("finished"));
        QCOMPARE(first.last(), QString("canceled"));
        QCOMPARE(first.count("canceled"), 1);
        // FileEnd is sent before fileCompleted is emitted, so that row has one; the other signals
        // come before the first file's end.
        QCOMPARE(rx.framesOf(FileEnd).size(), signal == "completed" ? 1 : 0);
        QVERIFY(!rx.has(TransferComplete));
        QCOMPARE(rx.frames.last().type, Cancel);
        QVERIFY(!sender.isActive());
    }
};

// Runs with a core application only, so the tests need no display.
QTEST_GUILESS_MAIN(TestTransferSender)
#include "tst_transfersender.moc"
