// Runs in a network namespace of its own for the cases of the receiver's fixed port
// range; the others listen on 127.0.0.1 at any free port.

#include <QtTest>

#include <QJsonArray>
#include <QJsonDocument>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <memory>
#include <vector>

#include "filesizelimit.h"
#include "peer/resumesidecar.h"
#include "peerwire.h"
#include "platform/sha256.h"
#include "protocol/framereader.h"
#include "protocol/transferprotocol.h"
#include "security/securityutils.h"
#include "security/sharesecuritymanager.h"
#include "testfiles.h"
#include "transfer/connectionquota.h"
#include "transfer/transferreceiver.h"

using namespace TransferProtocol;

namespace {

// Builds the payload bytes for the JSON frames sent here. The compact form carries no line breaks
// or padding. Sides are compared as parsed objects, so key order and spacing do not matter to a
// check.
QByteArray compact(const QJsonObject &object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// The identity handed to setLocalDevice(). The ping case compares its toJson() with the whole
// PingReply payload, so a field changed here changes both sides of that comparison together.
DeviceInfo receiverDevice()
{
    DeviceInfo d;
    d.id = QStringLiteral("receiver-id");
    d.name = QStringLiteral("Receiver");
    d.ip = QStringLiteral("10.0.0.2");
    d.tcpPort = 45455;
    d.os = QStringLiteral("TestOS");
    d.lastSeen = 42;
    return d;
}

// A complete, unsealed Ping frame. The port 45460 is checked again in the reported device, so it
// differs from 45455, the receiver's own port in receiverDevice(). An empty ip leaves the receiver
// to use the connection's address.
QByteArray ping(const QString &id, const QString &ip)
{
    return makePacket(Ping, compact(QJsonObject{{"id", id}, {"name", "Asker"}, {"ip", ip}, {"tcpPort", 45460}}));
}

// A peer connecting from its own loopback address; collects what it is sent.
class Client
{
public:
    explicit Client(quint16 port, const QString &from = QStringLiteral("127.0.0.5"))
    {
        // Binding must come before connectToHost(): it fixes the source address the receiver sees
        // and counts by. Port 0 lets the system choose a free local port, which serverSideOf()
        // later uses to find the other end.
        socket.bind(QHostAddress(from), 0);
        // This runs only while the event loop does, so bytes appear in received during qWait(),
        // the QTRY macros or processEvents(), not during plain statements of a case.
        QObject::connect(&socket, &QTcpSocket::readyRead, [this] { received += socket.readAll(); });
        socket.connectToHost(QHostAddress::LocalHost, port);
    }

    // Polls for up to five seconds and returns false when the connection is still up by then. The
    // receiver lives in the same thread, so the wait has to run the event loop; a blocking wait
    // would keep the receiver from closing anything.
    bool waitClosedByPeer()
    {
        QDeadlineTimer deadline(5000);
        while (socket.state() != QAbstractSocket::UnconnectedState && !deadline.hasExpired())
            QTest::qWait(10);
        // Takes what is still in the socket's read buffer after the close, so that the last frame
        // before a disconnect is not missed by frames().
        received += socket.readAll();
        return socket.state() == QAbstractSocket::UnconnectedState;
    }

    // Every frame received so far. Sealed ones are opened once each: the store
    // refuses an envelope it has opened before.
    QList<Frame> frames()
    {
        // Hands the reader just the bytes that came since the last call. With 100 bytes received
        // and 60 already given, it appends the last 40; giving the earlier ones again would
        // produce their frames twice.
        reader.append(received.mid(parsedBytes));
        parsedBytes = received.size();
        Frame frame;
        while (reader.next(&frame) == FrameReader::Status::Frame) {
            // The payload is passed as a copy because decryptFrame() writes its result into the
            // same frame. Afterwards the frame carries the inner type and payload, so callers look
            // for the same types whether or not the connection is sealed.
            if (sealedWith && frame.type == EncryptedFrame)
                sealedWith->decryptFrame(QByteArray(frame.payload), &frame.type, &frame.payload);
            parsed.append(frame);
        }
        return parsed;
    }

    // With a store set, the real type travels inside the envelope and the outer frame shows
    // EncryptedFrame. The write only queues the bytes; they leave when the event loop runs, which
    // lets a case line up several frames before the receiver reacts.
    void send(PacketType type, const QByteArray &payload = QByteArray())
    {
        socket.write(sealedWith ? makePacket(EncryptedFrame, sealedWith->encryptFrame(type, payload))
                                : makePacket(type, payload));
    }

    void sendJson(PacketType type, const QJsonObject &object) { send(type, compact(object)); }

    // The payload of the next frame not taken yet, when it is of this type.
    std::optional<QByteArray> next(PacketType type)
    {
        // Waits until parsed holds more frames than were taken. Calling frames() in the condition
        // is what moves newly received bytes into parsed.
        QDeadlineTimer deadline(5000);
        while (frames().size() <= taken && !deadline.hasExpired())
            QTest::qWait(5);
        const QList<Frame> all = frames();
        // A frame of another type is left in place: taken does not advance, so a later call asking
        // for that type still gets it. A timeout gives nullopt as well.
        if (all.size() <= taken || all[taken].type != type)
            return std::nullopt;
        return all[taken++].payload;
    }

    QJsonObject nextJson(PacketType type)
    {
        // A missing or different frame becomes an object with the key "missing". Lookups in it
        // then give their defaults, such as false for "accepted" or -1 for toInt(-1), so the
        // caller's comparison fails without a crash on an empty optional.
        const std::optional<QByteArray> payload = next(type);
        return payload ? QJsonDocument::fromJson(*payload).object() : QJsonObject{{"missing", true}};
    }

    QTcpSocket socket;
    QByteArray received;
    FrameReader reader;
    qsizetype parsedBytes = 0; // of received, given to reader
    QList<Frame> parsed;
    // Index into parsed of the next frame that next() will look at. frames() ignores it and
    // returns the full list, including what was taken.
    int taken = 0;
    const ShareSecurityManager *sealedWith = nullptr; // seals what it sends, opens what it gets
};

// The receiver's end of a client's connection.
QTcpSocket *serverSideOf(const TransferReceiver &receiver, const Client &client)
{
    // Matches the two ends by the client's local port. Returns null until the receiver has
    // accepted the connection, and again once it has let the socket go, so cases wait with QTRY
    // before they rely on it.
    for (QTcpSocket *socket : receiver.findChildren<QTcpSocket *>()) {
        if (socket->peerPort() == client.socket.localPort())
            return socket;
    }
    return nullptr;
}

// A file of a transfer, as the peer has it.
struct PeerFile
{
    // Serves both as the path announced in the manifest and header and as the name looked up in
    // the save folder.
    QString path;
    QByteArray data;
};

// Bytes that depend on their position, so misplaced data shows up in a comparison. i * 7 alone
// repeats every 256 bytes; adding i >> 10 shifts the pattern by one for each KiB. With seed 'r',
// byte 0 is 'r', and byte 1024 is 's', because 7168 is a multiple of 256 and the shift adds 1.
QByteArray content(int size, char seed)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        bytes[i] = char(seed + i * 7 + (i >> 10));
    return bytes;
}

// The totals are computed from the files themselves, so the manifest agrees with the headers that
// startFile() sends later. Cases with several senders waiting at once pass different ids to keep
// them apart.
QJsonObject manifestOf(const QList<PeerFile> &files, const QString &senderId = QStringLiteral("peer-id"))
{
    QJsonArray entries;
    qint64 total = 0;
    for (const PeerFile &f : files) {
        entries.append(QJsonObject{{"path", f.path}, {"size", qint64(f.data.size())}});
        total += f.data.size();
    }
    return {{"senderId", senderId}, {"senderName", "Peer"}, {"totalFiles", int(files.size())},
            {"totalBytes", total}, {"files", entries}};
}

// Request and header of a peer that the receiver accepts at once; returns the offset
// of the ResumeInfo, -1 when something else came.
qint64 startFile(Client &client, const QList<PeerFile> &files, int index, bool request = true)
{
    // A second file of the same session passes false: its request was answered already, and asking
    // again would wait for a TransferResponse that belongs to no step of the case.
    if (request) {
        client.sendJson(TransferRequest, manifestOf(files));
        if (!client.nextJson(TransferResponse).value("accepted").toBool())
            return -1;
    }
    const PeerFile &f = files[index];
    // The quick signature is computed from the full data, also when the receiver holds a part of
    // it. Together with path and size it lets the receiver recognise its partial file as the
    // beginning of this one.
    client.sendJson(FileHeader, {{"path", f.path}, {"size", qint64(f.data.size())}, {"index", index},
                                 {"quickSig", PeerWire::quickSignatureOf(f.data)}});
    const QJsonObject info = client.nextJson(ResumeInfo);
    // Both fields default to -1, so a missing frame, another index or an absent offset all give
    // -1. A file started afresh gives 0, which is therefore a success and not a failure value.
    return info.value("index").toInt(-1) == index ? info.value("resumeOffset").toInteger(-1) : -1;
}

// Cuts the data from the given offset into frames of at most MaxChunkSize; mid() shortens the last
// one. For a resumed file, from is the offset the receiver answered with. With from equal to the
// size nothing is sent.
void sendData(Client &client, const QByteArray &data, qint64 from = 0)
{
    for (qint64 at = from; at < data.size(); at += MaxChunkSize)
        client.send(FileData, data.mid(at, MaxChunkSize));
}

// Hash and size cover the whole file even if only its tail was sent. The receiver of a resumed
// file thus has to check the bytes it held before as well as the new ones.
void endFile(Client &client, int index, const QByteArray &data)
{
    client.sendJson(FileEnd, {{"index", index}, {"sha256", Sha256::hexHash(data)}, {"size", qint64(data.size())}});
}

// Whole-file digests that wait until the test lets them finish.
struct HeldDigests
{
    // The arguments of one digest call, kept until releaseAll() answers it.
    struct Pending
    {
        // Becomes null by itself when the object that asked is destroyed, so that its callback is
        // not run afterwards.
        QPointer<QObject> context;
        QString path;
        // May be unset; releaseAll() checks the pointer before it loads the flag.
        SecurityUtils::CancelFlag cancel;
        std::function<void(const QString &)> done;
    };
    QList<Pending> pending;

    TransferReceiver::Config config()
    {
        TransferReceiver::Config c;
        c.digest = starter();
        return c;
    }

    ReceiveSession::DigestStarter starter()
    {
        // The lambda keeps a pointer to this object, so the HeldDigests must outlive the receiver
        // using it. The cases declare it before the AcceptingReceiver, which makes it the later
        // one to be destroyed.
        return [this](QObject *context, const QString &path, const SecurityUtils::CancelFlag &cancel,
                      std::function<void(const QString &)> done) {
            pending.append({context, path, cancel, std::move(done)});
        };
    }

    void releaseAll()
    {
        // The list is taken out before any callback runs, because a callback may lead to another
        // digest being started. That one is appended to the now empty pending list and waits for
        // the next call, and the loop's own list does not change under it.
        const QList<Pending> ready = std::exchange(pending, {});
        for (const Pending &p : ready) {
            // Skips digests whose asker is gone or has cancelled. For the others the file is read
            // and hashed now, not when the digest was asked for, so the result reflects the
            // content on disk at the moment of release.
            if (p.context && !(p.cancel && p.cancel->load()))
                p.done(Sha256::hexHash(TestFiles::read(p.path)));
        }
    }
};

// A receiver that accepts at once into a folder of its own.
struct AcceptingReceiver
{
    // Sets the folder and automatic acceptance but does not listen yet. Each case calls
    // startServer() itself, after which a TransferRequest is answered without respondToRequest().
    explicit AcceptingReceiver(const TransferReceiver::Config &config = {})
        : receiver(config)
    {
        receiver.setSaveDirectory(dir.path());
        receiver.setAutoAccept(true);
    }

    QString path(const QString &name) const { return dir.filePath(name); }

    // Declared before the receiver so that it is destroyed after it: the receiver is gone, with
    // whatever files it had open, before the folder is removed.
    QTemporaryDir dir;
    TransferReceiver receiver;
};

} // namespace

// Drives a TransferReceiver over real loopback connections, with both ends in one thread and one
// event loop. A case starts the server, attaches its signal spies before any traffic so no signal
// is missed, sends frames through Client, and waits with QTRY or waitClosedByPeer(), which is when
// the receiver gets to work. Checks then look at the signals, the frames sent back and the files
// in the save folder.
class TestTransferReceiver : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void startServerTakesTheFirstFreePort()
    {
        QTcpServer taken;
        // Occupies the first port of the range on all IPv4 addresses, so the receiver's first
        // attempt fails and it has to move on to 45456.
        QVERIFY(taken.listen(QHostAddress::AnyIPv4, 45455));
        TransferReceiver receiver;
        QSignalSpy started(&receiver, &TransferReceiver::serverStarted);
        QVERIFY(receiver.startServer());
        QCOMPARE(receiver.serverPort(), quint16(45456));
        QCOMPARE(started.size(), 1);
        QCOMPARE(started.first().first().value<ushort>(), ushort(45456));
    }

    void startServerFailsWhenTheWholeRangeIsTaken()
    {
        std::vector<std::unique_ptr<QTcpServer>> taken;
        // Takes every port the receiver would try. The range ends at 45504, which makes
        // PortAttempts 50: 45455 + 50 - 1. The servers are held by pointer because a QTcpServer
        // can be neither copied nor moved into the vector.
        for (quint16 port = 45455; port < 45455 + TransferReceiver::PortAttempts; ++port) {
            taken.push_back(std::make_unique<QTcpServer>());
            QVERIFY(taken.back()->listen(QHostAddress::AnyIPv4, port));
        }
        TransferReceiver receiver;
        QSignalSpy started(&receiver, &TransferReceiver::serverStarted);
        // A failed start must not announce a port, so the spy stays empty. The same receiver is
        // then started again, which shows that a failure leaves it usable.
        QVERIFY(!receiver.startServer());
        QCOMPARE(started.size(), 0);
        taken.pop_back(); // 45504, the last of the range
        QVERIFY(receiver.startServer());
        QCOMPARE(receiver.serverPort(), quint16(45504));
    }

    void pingIsAnsweredAndClosed_data()
    {
        QTest::addColumn<QString>("announced");
        QTest::addColumn<QString>("reported");
        // 1 sends the frame in a single write; 0 sends it one byte at a time.
        QTest::addColumn<int>("pieces");
        QTest::newRow("usable address") << "10.0.0.7" << "10.0.0.7" << 1;
        QTest::newRow("empty address") << "" << "127.0.0.5" << 1;
        QTest::newRow("loopback") << "127.0.0.1" << "127.0.0.5" << 1;
        QTest::newRow("proxy fake net") << "198.18.1.1" << "127.0.0.5" << 1;
        QTest::newRow("byte by byte") << "10.0.0.7" << "10.0.0.7" << 0;
    }

    void pingIsAnsweredAndClosed()
    {
        QFETCH(QString, announced);
        QFETCH(QString, reported);
        QFETCH(int, pieces);
        TransferReceiver receiver;
        // Port 0 asks the system for a free port, so this does not collide with the fixed range or
        // with other runs; serverPort() then tells the client where to connect.
        QVERIFY(receiver.startServer(0, QHostAddress::LocalHost));
        receiver.setLocalDevice(receiverDevice());
        QSignalSpy pinged(&receiver, &TransferReceiver::pingDeviceDiscovered);

        Client client(receiver.serverPort());
        // The connection has to be up before the bytes are written one by one, since flush() can
        // only push out data on a connected socket.
        QTRY_COMPARE(client.socket.state(), QAbstractSocket::ConnectedState);
        const QByteArray frame = ping(QStringLiteral("asker"), announced);
        if (pieces == 1) {
            client.socket.write(frame);
        } else {
            for (char byte : frame) {
                client.socket.write(&byte, 1);
                // Pushes the byte out and lets the receiver read before the next one follows. The
                // receiver thus meets headers and payloads cut at arbitrary places and has to keep
                // the beginning until the rest arrives.
                client.socket.flush();
                QCoreApplication::processEvents();
            }
        }
        QVERIFY(client.waitClosedByPeer());

        QCOMPARE(pinged.size(), 1);
        const DeviceInfo asker = pinged.first().first().value<DeviceInfo>();
        QCOMPARE(asker.id, QStringLiteral("asker"));
        QCOMPARE(asker.ip, reported);
        QCOMPARE(asker.tcpPort, quint16(45460));
        const QList<Frame> frames = client.frames();
        // Exactly one reply for the ping, and the connection closed behind it by the receiver, not
        // by the client.
        QCOMPARE(frames.size(), 1);
        QCOMPARE(frames[0].type, PingReply);
        QCOMPARE(QJsonDocument::fromJson(frames[0].payload).object(), receiverDevice().toJson());
    }

    void pingWithoutAnIdIsAnsweredButNotReported()
    {
        TransferReceiver receiver;
        QVERIFY(receiver.startServer(0, QHostAddress::LocalHost));
        QSignalSpy pinged(&receiver, &TransferReceiver::pingDeviceDiscovered);
        Client client(receiver.serverPort());
        // The payload does not parse, so there is no id to report. The reply is still due, because
        // it depends on the frame's type and not on what the asker says about itself.
        client.socket.write(makePacket(Ping, "not json"));
        QVERIFY(client.waitClosedByPeer());
        QCOMPARE(pinged.size(), 0);
        QCOMPARE(client.frames().size(), 1);
        QCOMPARE(client.frames()[0].type, PingReply);
    }

    void brokenStreamsAreDropped_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        // The two rows start with the same bytes except for the fourth, 58 here and 5a below, so
        // this one fails on the magic alone.
        QTest::newRow("bad magic") << QByteArray::fromHex("56514d580e00000000");
        // Announces a length of ffffffff but sends 64 bytes of payload. The receiver has to refuse
        // on the announced length; waiting for the rest would leave the connection open and the
        // case would time out.
        QTest::newRow("length beyond the cap") << QByteArray::fromHex("56514d5a0effffffff") + QByteArray(64, 'x');
    }

    void brokenStreamsAreDropped()
    {
        QFETCH(QByteArray, bytes);
        TransferReceiver receiver;
        QVERIFY(receiver.startServer(0, QHostAddress::LocalHost));
        QSignalSpy pinged(&receiver, &TransferReceiver::pingDeviceDiscovered);
        Client client(receiver.serverPort());
        // A valid ping follows directly behind the broken bytes. It must be neither answered nor
        // reported: once a stream is broken, the reader does not search for the next good frame.
        client.socket.write(bytes + ping(QStringLiteral("asker"), QString()));
        QVERIFY(client.waitClosedByPeer());
        QVERIFY(client.received.isEmpty());
        QCOMPARE(pinged.size(), 0);
    }

    void framesOfOtherTypesAreIgnored()
    {
        TransferReceiver receiver;
        QVERIFY(receiver.startServer(0, QHostAddress::LocalHost));
        QSignalSpy pinged(&receiver, &TransferReceiver::pingDeviceDiscovered);
        Client client(receiver.serverPort());
        // A known type that does not fit here, an unknown type and a reply nobody asked for. The
        // ping behind them still gets its answer, which shows that they neither closed the
        // connection nor disturbed the framing; the single frame received shows none of them was
        // answered.
        client.socket.write(makePacket(TransferComplete) + makePacket(PacketType(0x42), "?")
                            + makePacket(PingReply, compact(receiverDevice().toJson())));
        client.socket.write(ping(QStringLiteral("asker"), QString()));
        QVERIFY(client.waitClosedByPeer());
        QCOMPARE(pinged.size(), 1);
        QCOMPARE(client.frames().size(), 1);
    }

    // A note goes on by quickNoteReceived, with the connection's address when it names
    // none, and the connection closes: one note per connection.
    void noteIsHandedOn()
    {
        TransferReceiver receiver;
        QVERIFY(receiver.startServer(0, QHostAddress::LocalHost));
        QSignalSpy notes(&receiver, &TransferReceiver::quickNoteReceived);
        Client client(receiver.serverPort());
        client.sendJson(QuickNote, {{"id", "n1"}, {"senderName", "Phone"}, {"text", "hi"}});
        // Sent right behind the first note, so it can already be in the receiver's buffer when the
        // first is handled. It must not be handed on.
        client.sendJson(QuickNote, {{"id", "n2"}, {"text", "second"}});
        QVERIFY(client.waitClosedByPeer());
        QCOMPARE(notes.size(), 1);
        const QuickNoteItem note = notes.first().first().value<QuickNoteItem>();
        QCOMPARE(note.id, QStringLiteral("n1"));
        QCOMPARE(note.senderIp, QStringLiteral("127.0.0.5"));
    }

    // Share requests and drop-box uploads belong to the share registry, wired in where
    // the services are created; a receiver without it closes the one and refuses the
    // other.
    void shareRequestsAndDropBoxesGoToWhatIsWiredIn_data()
    {
        QTest::addColumn<bool>("wired");
        QTest::newRow("nothing wired") << false;
        QTest::newRow("wired") << true;
    }

    void shareRequestsAndDropBoxesGoToWhatIsWiredIn()
    {
        QFETCH(bool, wired);
        AcceptingReceiver r;
        QVERIFY(r.receiver.startServer(0, QHostAddress::LocalHost));
        QList<PacketType> handedOver;
        QList<QTcpSocket *> taken;
        if (wired) {
            // The handler gets the socket as its own: it writes the answer and closes the
            // connection itself, and the receiver no longer takes part. The sockets are collected
            // so that they can be deleted below.
            r.receiver.setShareRequestHandler([&](QTcpSocket *socket, const Frame &request) {
                handedOver.append(request.type);
                taken.append(socket);
                socket->write(makePacket(ShareList, "[]"));
                socket->disconnectFromHost();
            });
            // Maps the manifest's targetShareId to a folder and a display name. For "box" the name
            // becomes "Inbox:box", which is what dropBoxFilesReceived reports.
            r.receiver.setDropBoxResolver([&](const TransferManifest &m, const QString &) {
                return TransferReceiver::DropBoxTarget{r.path("inbox"), "Inbox:" + m.targetShareId, QString()};
            });
        }
        QSignalSpy dropped(&r.receiver, &TransferReceiver::dropBoxFilesReceived);

        Client lister(r.receiver.serverPort());
        lister.sendJson(ListShares, {{"action", "listShares"}});
        QVERIFY(lister.waitClosedByPeer());
        // Wired, the one frame is the handler's ShareList. Without a handler the connection closes
        // with no answer at all.
        QCOMPARE(lister.frames().size(), wired ? 1 : 0);
        QCOMPARE(handedOver, wired ? QList<PacketType>{ListShares} : QList<PacketType>{});
        qDeleteAll(taken); // the handler owns the sockets it was given

        QJsonObject manifest = manifestOf({{"d.txt", "d"}});
        // This key makes an ordinary request a drop-box upload. The receiver accepts
        // automatically, yet without a resolver the upload is refused: automatic acceptance does
        // not stand in for a known target.
        manifest.insert("targetShareId", "box");
        Client uploader(r.receiver.serverPort());
        uploader.sendJson(TransferRequest, manifest);
        const QJsonObject answer = uploader.nextJson(TransferResponse);
        QCOMPARE(answer.value("accepted").toBool(), wired);
        if (wired) {
            // The signal and the folder are both there as soon as the request is accepted, before
            // any file header is sent. Nothing in this case creates "inbox", so the receiver does.
            QCOMPARE(dropped.size(), 1);
            QCOMPARE(dropped.first().first().toString(), QStringLiteral("Inbox:box"));
            QVERIFY(QFileInfo(r.path("inbox")).isDir());
        } else {
            QCOMPARE(answer.value("message").toString(), QString::fromUtf8("目标共享文件夹不存在或已取消共享"));
            QCOMPARE(dropped.size(), 0);
        }
    }

    void stopServerClosesConnectionsAndStopsListening()
    {
        TransferReceiver receiver;
        QVERIFY(receiver.startServer(0, QHostAddress::LocalHost));
        const quint16 port = receiver.serverPort();
        Client idle(port);
        // Waits until the receiver has accepted the connection. Otherwise stopServer() could run
        // with nothing to close, and the case would not show what happens to an established one.
        QTRY_VERIFY(!receiver.findChildren<QTcpSocket *>().isEmpty());
        receiver.stopServer();
        QVERIFY(idle.waitClosedByPeer());
        Client late(port);
        QTRY_COMPARE(late.socket.state(), QAbstractSocket::UnconnectedState);
        QCOMPARE(late.socket.error(), QAbstractSocket::ConnectionRefusedError);
    }

    // While a resumed file's digest runs, the connection is not read: the sender's
    // further bytes stay in the kernel buffers and in its own queue.
    void readingStopsWhileADigestRuns()
    {
        HeldDigests digests;
        AcceptingReceiver r(digests.config());
        QVERIFY(r.receiver.startServer(0, QHostAddress::LocalHost));
        QSignalSpy finished(&r.receiver, &TransferReceiver::sessionFinished);
        // The first file is small and resumed, so its end starts a digest. The second is 64 MiB,
        // far more than the read buffer and the kernel's buffers are expected to take.
        const QList<PeerFile> files = {{"resumed.bin", content(2000, 'r')}, {"flood.bin", content(64 << 20, 'f')}};
        QVERIFY(PeerWire::holdPartial(r.path("resumed.bin"), files[0].data, 1000));

        Client client(r.receiver.serverPort());
        QCOMPARE(startFile(client, files, 0), qint64(1000));
        // Sends bytes 1000 to 1999; the first 1000 are in the partial file already.
        sendData(client, files[0].data, 1000);
        endFile(client, 0, files[0].data);
        QTRY_COMPARE(digests.pending.size(), 1);
        // A sender that does not wait for its next ResumeInfo.
        client.sendJson(FileHeader, {{"path", "flood.bin"}, {"size", qint64(files[1].data.size())}, {"index", 1}});
        // The frames are only queued here and cannot wait for an answer: startFile() would not
        // work, as its ResumeInfo cannot come while the receiver is not reading.
        sendData(client, files[1].data);
        endFile(client, 1, files[1].data);
        client.send(TransferComplete);

        // The connection's read buffer fills to its bound and stays there: nobody takes
        // from it, and TCP holds the rest back in the sender's queue.
        QTcpSocket *connection = serverSideOf(r.receiver, client);
        QVERIFY(connection);
        QTRY_COMPARE(connection->bytesAvailable(), TransferReceiver::SocketReadBuffer);
        const qint64 unsent = client.socket.bytesToWrite();
        // At least half of the 64 MiB must still sit in the client's own queue. If the receiver
        // went on reading into memory, this queue would drain instead.
        QVERIFY2(unsent > (32 << 20), qPrintable(QStringLiteral("%1 bytes still queued").arg(unsent)));

        digests.releaseAll();
        // The longer limit leaves time for the flood that was held back: after the release all of
        // it has to pass through the connection and onto disk.
        QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, 20000);
        QCOMPARE(TestFiles::read(r.path("resumed.bin")), files[0].data);
        QCOMPARE(QFileInfo(r.path("flood.bin")).size(), qint64(files[1].data.size()));
    }

    // The connection closes while a resumed file is checked: what it sent last decides
    // the end once the check is done; the file is saved either way.
    void peerGoneWhileADigestRuns_data()
    {
        QTest::addColumn<QByteArray>("last");
        QTest::addColumn<QString>("canceledWith"); // empty: finished
        QTest::newRow("TransferComplete") << makePacket(TransferComplete) << QString();
        QTest::newRow("Cancel") << makePacket(Cancel, "Canceled by user") << "Canceled by user";
        QTest::newRow("nothing") << QByteArray() << QString::fromUtf8("对方提前断开连接。");
        // Five bytes are less than the nine of a frame's header, so the receiver never has a whole
        // frame and the end is the same as with nothing sent.
        QTest::newRow("half a frame") << makePacket(TransferComplete).left(5) << QString::fromUtf8("对方提前断开连接。");
    }

    void peerGoneWhileADigestRuns()
    {
        QFETCH(QByteArray, last);
        QFETCH(QString, canceledWith);
        HeldDigests digests;
        AcceptingReceiver r(digests.config());
        QVERIFY(r.receiver.startServer(0, QHostAddress::LocalHost));
        QSignalSpy finished(&r.receiver, &TransferReceiver::sessionFinished);
        QSignalSpy canceled(&r.receiver, &TransferReceiver::sessionCanceled);
        QSignalSpy received(&r.receiver, &TransferReceiver::fileReceived);
        QSignalSpy count(&r.receiver, &TransferReceiver::activeTransferCountChanged);
        const QList<PeerFile> files = {{"r.bin", content(5000, 'x')}};
        QVERIFY(PeerWire::holdPartial(r.path("r.bin"), files[0].data, 3000));

        Client client(r.receiver.serverPort());
        QCOMPARE(startFile(client, files, 0), qint64(3000));
        sendData(client, files[0].data, 3000);
        endFile(client, 0, files[0].data);
        // Written raw and before the digest is released, so these bytes reach the receiver while
        // it is not handling frames. They have to survive the close of the connection to decide
        // the outcome afterwards.
        client.socket.write(last);
        QTRY_COMPARE(digests.pending.size(), 1);
        client.socket.disconnectFromHost();
        // The receiver has let the connection go: nothing ends before the check.
        QTRY_VERIFY(r.receiver.findChildren<QTcpSocket *>().isEmpty());
        QCOMPARE(finished.size() + canceled.size(), 0);
        // The session outlives its socket: it still counts as active until the digest has
        // answered.
        QCOMPARE(r.receiver.activeSessionCount(), 1);

        digests.releaseAll();
        QTRY_COMPARE(finished.size() + canceled.size(), 1);
        // The file counts as received in every row, the cancelled ones included, since all of its
        // bytes had come and the check succeeds.
        QCOMPARE(received.size(), 1);
        QCOMPARE(TestFiles::read(r.path("r.bin")), files[0].data);
        if (canceledWith.isEmpty()) {
            QCOMPARE(finished.size(), 1);
        } else {
            QCOMPARE(canceled.size(), 1);
            QCOMPARE(canceled.first().at(0).toString(), canceledWith);
        }
        // The last reported count has to come down to zero too, not only the getter below; whoever
        // follows the signal would otherwise go on showing a running transfer.
        QCOMPARE(count.last().first().toInt(), 0);
        QCOMPARE(r.receiver.activeSessionCount(), 0);
    }

    // A file that appeared at the final name while the partial file was checked is
    // kept; the verified one takes a unique name.
    void finalNameTakenMeanwhileGivesAUniqueName()
    {
        HeldDigests digests;
        AcceptingReceiver r(digests.config());
        QVERIFY(r.receiver.startServer(0, QHostAddress::LocalHost));
        QSignalSpy received(&r.receiver, &TransferReceiver::fileReceived);
        QSignalSpy finished(&r.receiver, &TransferReceiver::sessionFinished);
        const QList<PeerFile> files = {{"n.txt", content(900, 'n')}};
        QVERIFY(PeerWire::holdPartial(r.path("n.txt"), files[0].data, 100));

        Client client(r.receiver.serverPort());
        QCOMPARE(startFile(client, files, 0), qint64(100));
        sendData(client, files[0].data, 100);
        endFile(client, 0, files[0].data);
        client.send(TransferComplete);
        QTRY_COMPARE(digests.pending.size(), 1);
        // The name was free when the file was started, so the receiver cannot have settled on
        // another one earlier. It has to look again after the check, when it moves the partial
        // file to its final name.
        QVERIFY(TestFiles::write(r.path("n.txt"), "appeared meanwhile"));
        digests.releaseAll();
        QTRY_COMPARE(finished.size(), 1);
        QCOMPARE(received.size(), 1);
        QCOMPARE(TestFiles::read(r.path("n.txt")), QByteArray("appeared meanwhile"));
        QCOMPARE(TestFiles::read(r.path("n_1.txt")), files[0].data);
        // Just the two finished files are listed: the partial file was moved, not copied.
        QCOMPARE(QDir(r.dir.path()).entryList(QDir::Files), QStringList({"n.txt", "n_1.txt"}));
    }

    // Two peers sending the same file at once: the second does not resume (or remove)
    // the first one's partial file but writes its own under a unique name.
    void twoSessionsNeverShareAPartialFile()
    {
        AcceptingReceiver r;
        QVERIFY(r.receiver.startServer(0, QHostAddress::LocalHost));
        QSignalSpy finished(&r.receiver, &TransferReceiver::sessionFinished);
        const QList<PeerFile> files = {{"same.bin", content(600000, 's')}};
        Client first(r.receiver.serverPort());
        QCOMPARE(startFile(first, files, 0), qint64(0));
        first.send(FileData, files[0].data.left(100000));
        // Makes sure the first session's bytes are on disk before the second begins. Without the
        // wait there might be nothing yet that the second could wrongly resume.
        QTRY_COMPARE(QFileInfo(r.path("same.bin.vqmz_part")).size(), qint64(100000));

        Client second(r.receiver.serverPort());
        // Path, size and signature all match the first one's partial file, so an offset of 100000
        // would be the answer if the file were not in use. Zero shows that the second session
        // starts its own.
        QCOMPARE(startFile(second, files, 0), qint64(0));
        QVERIFY(QFileInfo::exists(r.path("same_1.bin.vqmz_part")));
        QCOMPARE(QFileInfo(r.path("same.bin.vqmz_part")).size(), qint64(100000));

        sendData(second, files[0].data);
        endFile(second, 0, files[0].data);
        second.send(TransferComplete);
        // The first session continues at its own offset, as if the second were not there. Both
        // then run to their end, in either order.
        sendData(first, files[0].data, 100000);
        endFile(first, 0, files[0].data);
        first.send(TransferComplete);
        QTRY_COMPARE(finished.size(), 2);
        QCOMPARE(TestFiles::read(r.path("same.bin")), files[0].data);
        QCOMPARE(TestFiles::read(r.path("same_1.bin")), files[0].data);
        QCOMPARE(QDir(r.dir.path()).entryList(QDir::Files), QStringList({"same.bin", "same_1.bin"}));
    }

    // A write that does not reach the disk ends the session; what did reach it stays
    // for a later resume.
    // A phone's interrupted upload waiting under the name stays the phone's: the file
    // sent under that name lands beside it.
    void phonesPartialUploadKeepsItsName()
    {
        AcceptingReceiver r;
        QVERIFY(r.receiver.startServer(0, QHostAddress::LocalHost));
        QSignalSpy finished(&r.receiver, &TransferReceiver::sessionFinished);
        QVERIFY(TestFiles::write(r.path("p.bin.vqmz_part"), "the phone's first bytes"));
        // The sidecar is addressed by the final name, not by that of the partial file. Its last
        // field names the owner, read back below as ownerIp; this is what sets the upload apart
        // from one the sending peer could resume, although the size of 1000 matches.
        QVERIFY(ResumeSidecar::write(r.path("p.bin"), {1000, QString(), QStringLiteral("head"), 0, QStringLiteral("10.0.0.5")}));
        const QList<PeerFile> files = {{"p.bin", content(1000, 'p')}};

        Client client(r.receiver.serverPort());
        QCOMPARE(startFile(client, files, 0), qint64(0));
        sendData(client, files[0].data);
        endFile(client, 0, files[0].data);
        client.send(TransferComplete);
        QTRY_COMPARE(finished.size(), 1);
        // The new file moves to a unique name from the start, and both the partial upload and its
        // sidecar remain as they were.
        QCOMPARE(TestFiles::read(r.path("p_1.bin")), files[0].data);
        QCOMPARE(TestFiles::read(r.path("p.bin.vqmz_part")), QByteArray("the phone's first bytes"));
        ResumeSidecar::Meta kept;
        QVERIFY(ResumeSidecar::read(r.path("p.bin"), &kept));
        QCOMPARE(kept.ownerIp, QStringLiteral("10.0.0.5"));
    }

    // Uses a limit on file size to make a write fail in the middle of a 3 MiB file, then checks
    // that the error names the partial file, that no checksum is reported and no final file
    // appears.
    void failedWriteEndsTheSession()
    {
        AcceptingReceiver r;
        QVERIFY(r.receiver.startServer(0, QHostAddress::LocalHost));
        QSignalSpy errors(&r.receiver, &TransferReceiver::errorOccurred);
        QSignalSpy verified(&r.receiver, &TransferReceiver::checksumVerified);
        const QList<PeerFile> files = {{"big.bin", content(3 << 20, 'b')}};
        Client client(r.receiver.serverPort());
        QCOMPARE(startFile(client, files, 0), qint64(0));
        {
            // Holds for this block only. The wait for the close has to be inside it, because the
            // receiver does its writing while that wait runs the event loop; with the limit lifted
            // earlier, the writes would succeed.
            const FileSizeLimit limit(1 << 20);
            sendData(client, files[0].data);
            endFile(client, 0, files[0].data);
            QVERIFY(client.waitClosedByPeer());
        }
        QCOMPARE(errors.size(), 1);
        QCOMPARE(errors.first().first().toString(),
                 QString::fromUtf8("无法创建或写入本地临时文件: %1").arg(r.path("big.bin.vqmz_part")));
        QCOMPARE(verified.size(), 0);
        QVERIFY(!QFileInfo::exists(r.path("big.bin")));
        const QByteArray kept = TestFiles::read(r.path("big.bin.vqmz_part"));
        // The exact amount depends on how the data was split into writes, so only the bounds are
        // checked: something was kept, and no more than the limit of 1 MiB. The comparison below
        // shows it is an unbroken beginning of the file, which a resume needs.
        QVERIFY(!kept.isEmpty() && kept.size() <= (1 << 20));
        QCOMPARE(kept, files[0].data.left(kept.size()));
    }

    // Cancelling every reception tells accepted senders, drops pending requests
    // unanswered and presents none of the waiting ones on the way.
    void cancelAllReceives()
    {
        TransferReceiver receiver;
        QTemporaryDir dir;
        receiver.setSaveDirectory(dir.path());
        QVERIFY(receiver.startServer(0, QHostAddress::LocalHost));
        QSignalSpy requests(&receiver, &TransferReceiver::transferRequestReceived);
        QSignalSpy sessionCanceled(&receiver, &TransferReceiver::sessionCanceled);
        QSignalSpy transferCanceled(&receiver, &TransferReceiver::transferCanceled);
        const QList<PeerFile> files = {{"c.txt", "c"}};

        Client accepted(receiver.serverPort());
        accepted.sendJson(TransferRequest, manifestOf(files, "cancel-a"));
        QTRY_COMPARE(requests.size(), 1);
        // Answers the request that is presented at the moment. The first sender thereby becomes a
        // session and makes room for the next request to be presented.
        receiver.respondToRequest(true, QString(), QString());
        QCOMPARE(accepted.nextJson(TransferResponse).value("accepted").toBool(), true);
        Client pending(receiver.serverPort()), waiting(receiver.serverPort());
        pending.sendJson(TransferRequest, manifestOf(files, "cancel-b"));
        QTRY_COMPARE(requests.size(), 2);
        // The server's end must exist before a spy can be attached to it; spying on a null object
        // would not work.
        QTRY_VERIFY(serverSideOf(receiver, waiting));
        // Slots run in the order they were connected. As this spy comes after the receiver's own
        // slot, a count in it means the receiver has already read the request, which no signal of
        // the receiver would tell.
        QSignalSpy waitingRead(serverSideOf(receiver, waiting), &QTcpSocket::readyRead); // after the receiver's
        waiting.sendJson(TransferRequest, manifestOf(files, "cancel-c"));
        QTRY_VERIFY(!waitingRead.isEmpty()); // taken, and queued behind the one being decided

        receiver.cancelAllReceives();
        QVERIFY(accepted.waitClosedByPeer());
        QCOMPARE(accepted.next(Cancel).value_or(QByteArray()), QByteArray("Canceled by receiver"));
        QVERIFY(pending.waitClosedByPeer());
        QVERIFY(waiting.waitClosedByPeer());
        QCOMPARE(pending.frames().size(), 0);
        QCOMPARE(waiting.frames().size(), 0);
        // Still two: dropping the presented request must not bring up "cancel-c" for the user just
        // before it is dropped as well.
        QCOMPARE(requests.size(), 2);
        // Only the accepted sender had a session, so there is one sessionCanceled for three closed
        // connections, and one transferCanceled for the call as a whole.
        QCOMPARE(sessionCanceled.size(), 1);
        QCOMPARE(sessionCanceled.first().at(0).toString(), QString::fromUtf8("您已取消接收"));
        QCOMPARE(sessionCanceled.first().at(5).toInt(), 0);
        QCOMPARE(transferCanceled.size(), 1);

        Client alone(receiver.serverPort());
        alone.sendJson(TransferRequest, manifestOf(files, "cancel-d"));
        // A new request is presented as usual, so cancelling does not leave the receiver refusing
        // or queueing later senders. This time there is no session, so only transferCanceled
        // grows.
        QTRY_COMPARE(requests.size(), 3);
        receiver.cancelAllReceives();
        QVERIFY(alone.waitClosedByPeer());
        QCOMPARE(sessionCanceled.size(), 1);
        QCOMPARE(transferCanceled.size(), 2);
        receiver.cancelAllReceives(); // nothing left: no signal
        QCOMPARE(transferCanceled.size(), 2);
    }

    // Progress is reported for one session: the first that received data, then the
    // next one still running.
    void progressFollowsOneSession()
    {
        AcceptingReceiver r;
        QVERIFY(r.receiver.startServer(0, QHostAddress::LocalHost));
        QSignalSpy progress(&r.receiver, &TransferReceiver::progressUpdated);
        QSignalSpy finished(&r.receiver, &TransferReceiver::sessionFinished);
        const QList<PeerFile> a = {{"a.bin", content(1000, 'a')}};
        const QList<PeerFile> b = {{"b.bin", content(3000, 'b')}};
        Client first(r.receiver.serverPort()), second(r.receiver.serverPort());
        QCOMPARE(startFile(first, a, 0), qint64(0));
        QCOMPARE(startFile(second, b, 0), qint64(0));
        // The first data to arrive makes this session the one that is reported. Both sessions were
        // started before, so being accepted first is not what decides.
        first.send(FileData, a[0].data.left(400));
        QTRY_COMPARE(progress.size(), 1);
        second.send(FileData, b[0].data.left(1000));
        first.send(FileData, a[0].data.mid(400));
        QTRY_COMPARE(progress.size(), 2);
        QTRY_COMPARE(QFileInfo(r.path("b.bin.vqmz_part")).size(), qint64(1000)); // the second one's data was taken
        for (const QList<QVariant> &p : std::as_const(progress))
            QCOMPARE(p.at(2).toString(), QStringLiteral("a.bin"));
        // The first session's 400 and 600 bytes add up to 1000. In a transfer of one file, the
        // values for the file and for the whole transfer are equal.
        QCOMPARE(progress.last(), (QList<QVariant>{1, 1, "a.bin", 1000, 1000, 1000, 1000}));
        endFile(first, 0, a[0].data);
        first.send(TransferComplete);
        QTRY_COMPARE(finished.size(), 1);
        second.send(FileData, b[0].data.mid(1000));
        // The report moves on to the second session once the first has finished, and it shows 3000
        // bytes: the 1000 taken unreported earlier are counted in.
        QTRY_COMPARE(progress.size(), 3);
        QCOMPARE(progress.last(), (QList<QVariant>{1, 1, "b.bin", 3000, 3000, 3000, 3000}));
    }

    // Sealed frames are opened on workers, several at once, and taken in the order
    // they came: the data in its place and then what follows it, also when the peer
    // closes right behind its last frame, or sends garbage after its data.
    void sealedFramesAreTakenInOrder_data()
    {
        QTest::addColumn<QString>("ending");
        QTest::newRow("complete, closed at once") << "complete";
        QTest::newRow("resumed file, closed while it is checked") << "resumed";
        QTest::newRow("garbage behind the data") << "garbage";
    }

    void sealedFramesAreTakenInOrder()
    {
        // Selects one of three runs: two files ended normally, one file resumed at 1 MiB, or one
        // file followed by unsealed garbage.
        QFETCH(QString, ending);
        ShareSecurityManager store(QDir(qEnvironmentVariable("HB_TEST_TMP", QDir::tempPath())).filePath("sealed.json"));
        store.setEncryptionKeyPhrase("order phrase");
        store.setEncryptionEnabled(true);
        HeldDigests digests;
        TransferReceiver::Config config = digests.config();
        // Client and receiver use the same store, and so the same key phrase; what one end seals
        // the other can open.
        config.sealer = FrameSealer(&store);
        config.trust = &store;
        AcceptingReceiver r(config);
        QVERIFY(r.receiver.startServer(0, QHostAddress::LocalHost));
        QSignalSpy finished(&r.receiver, &TransferReceiver::sessionFinished);
        QSignalSpy errors(&r.receiver, &TransferReceiver::errorOccurred);
        QSignalSpy verified(&r.receiver, &TransferReceiver::checksumVerified);
        QList<PeerFile> files = {{"big.bin", content(6 << 20, 'S')}};
        if (ending == "complete")
            files.append(PeerFile{"after.txt", "after"});
        const qint64 resumeAt = ending == "resumed" ? (1 << 20) : 0;
        if (resumeAt > 0) {
            // Sets up the state an interrupted transfer leaves behind: the first 1 MiB under the
            // partial name, and a sidecar whose size and signature match the header that will be
            // sent. Without a match the offset would be 0.
            QVERIFY(TestFiles::write(r.path("big.bin.vqmz_part"), files[0].data.left(resumeAt)));
            QVERIFY(ResumeSidecar::write(r.path("big.bin"), {qint64(files[0].data.size()),
                                                             PeerWire::quickSignatureOf(files[0].data), {}, 0, {}}));
        }

        Client client(r.receiver.serverPort());
        // Set before the first frame, so the request and everything after it is sealed, and the
        // answers are opened.
        client.sealedWith = &store;
        QCOMPARE(startFile(client, files, 0), resumeAt);
        sendData(client, files[0].data, resumeAt);
        if (ending == "garbage") {
            // Unsealed bytes directly behind sealed frames that may still be with the workers. The
            // error must wait for its turn: reported at once, it would end the session with data
            // still missing from the partial file.
            client.socket.write("GET / HTTP/1.1\r\n\r\n");
            QVERIFY(client.waitClosedByPeer());
            QCOMPARE(errors.size(), 1);
            QCOMPARE(errors.first().first().toString(), QString::fromUtf8("非法协议包，断开连接。"));
            QCOMPARE(TestFiles::read(r.path("big.bin.vqmz_part")), files[0].data); // every frame before it
            return;
        }
        endFile(client, 0, files[0].data);
        if (files.size() > 1) {
            QCOMPARE(startFile(client, files, 1, false), qint64(0));
            client.send(FileData, files[1].data);
            endFile(client, 1, files[1].data);
        }
        client.send(TransferComplete);
        // Closes without waiting for the receiver, so frames can still be unopened when the
        // disconnect arrives. They have to be taken all the same, up to TransferComplete.
        client.socket.disconnectFromHost();
        if (resumeAt > 0) {
            // Only the resumed file goes through the held digest. The run with two new files has
            // to finish without any release, since their data was hashed without the starter.
            QTRY_COMPARE(digests.pending.size(), 1);
            digests.releaseAll();
        }
        QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, 20000);
        QCOMPARE(errors.size(), 0);
        // One report per file, each with success in its third argument.
        QCOMPARE(verified.size(), files.size());
        for (const QList<QVariant> &v : verified)
            QVERIFY(v.at(2).toBool());
        for (const PeerFile &f : files)
            QCOMPARE(TestFiles::read(r.path(f.path)), f.data);
    }

    void badMagicInAnAcceptedSessionIsReported()
    {
        AcceptingReceiver r;
        QVERIFY(r.receiver.startServer(0, QHostAddress::LocalHost));
        QSignalSpy errors(&r.receiver, &TransferReceiver::errorOccurred);
        QSignalSpy count(&r.receiver, &TransferReceiver::activeTransferCountChanged);
        Client client(r.receiver.serverPort());
        // No data is sent for the file, so the partial file expected at the end comes from the
        // header alone.
        QCOMPARE(startFile(client, {{"m.txt", "m"}}, 0), qint64(0));
        client.socket.write(QByteArray::fromHex("56514d580600000000"));
        QVERIFY(client.waitClosedByPeer());
        QCOMPARE(errors.size(), 1);
        QCOMPARE(errors.first().first().toString(), QString::fromUtf8("非法协议包，断开连接。"));
        QCOMPARE(count.last().first().toInt(), 0);
        QVERIFY(QFileInfo::exists(r.path("m.txt.vqmz_part"))); // kept for a resume
    }

    // ---- what one neighbour can hold ----

    // A connection with no transfer when its time is up is closed; a request waiting
    // for the user keeps its connection. A witness that sends nothing, connected after
    // the case's connection, shows the case's time is up once it is closed.
    void connectionsWithoutATransferAreClosedInTime_data()
    {
        QTest::addColumn<QByteArray>("sent");
        QTest::addColumn<bool>("request"); // a TransferRequest, left to the user
        QTest::addColumn<bool>("closed");
        QTest::newRow("nothing") << QByteArray() << false << true;
        // Nine bytes of header and three of payload: the frame has begun but is never complete.
        QTest::newRow("half a frame") << makePacket(Ping, compact({{"id", "x"}})).left(12) << false << true;
        QTest::newRow("frames that start nothing")
            << makePacket(PacketType(0x42), "?") + makePacket(FileData, "no session") << false << true;
        QTest::newRow("a request waiting for the user") << QByteArray() << true << false;
    }

    void connectionsWithoutATransferAreClosedInTime()
    {
        QFETCH(QByteArray, sent);
        QFETCH(bool, request);
        QFETCH(bool, closed);
        TransferReceiver::Config config;
        // Shortened so the case does not have to sit through the default time. It applies to the
        // witness too, as both connect to the same receiver.
        config.firstFrameTimeout = std::chrono::milliseconds(300);
        QTemporaryDir dir;
        TransferReceiver receiver(config);
        receiver.setSaveDirectory(dir.path());
        QVERIFY(receiver.startServer(0, QHostAddress::LocalHost));
        QSignalSpy asked(&receiver, &TransferReceiver::transferRequestReceived);

        Client client(receiver.serverPort());
        // The client must be accepted before the witness connects; its time then starts first and
        // is up first.
        QTRY_VERIFY(serverSideOf(receiver, client));
        client.socket.write(sent);
        if (request) {
            client.sendJson(TransferRequest, manifestOf({{"w.txt", "waits"}}));
            QTRY_COMPARE(asked.size(), 1);
        }
        Client witness(receiver.serverPort(), QStringLiteral("127.0.0.6"));
        QVERIFY(witness.waitClosedByPeer());
        // Lets a close of the client that is already under way arrive, so its state is not read a
        // moment too early.
        QCoreApplication::processEvents();
        QCOMPARE(client.socket.state() == QAbstractSocket::UnconnectedState, closed);
        if (closed) {
            QVERIFY(client.received.isEmpty());
            return;
        }
        // The request was left open past the limit and can still be answered, and the answer
        // reaches the sender over the same connection.
        receiver.respondToRequest(true, QString(), QString());
        QCOMPARE(client.nextJson(TransferResponse).value("accepted").toBool(), true);
    }

    void oneAddressHoldsAtMost16Connections()
    {
        TransferReceiver receiver;
        QVERIFY(receiver.startServer(0, QHostAddress::LocalHost));
        const QString address = QStringLiteral("127.0.0.7");
        std::vector<std::unique_ptr<Client>> held;
        for (int i = 0; i < TransferReceiver::MaxConnectionsPerAddress; ++i)
            held.push_back(std::make_unique<Client>(receiver.serverPort(), address));
        // Waits until the receiver has counted all of them. The next connection is then certainly
        // the one beyond the limit, not one that slipped in ahead.
        QTRY_COMPARE(receiver.connectionQuota()->openConnections(address), TransferReceiver::MaxConnectionsPerAddress);

        Client extra(receiver.serverPort(), address);
        // The surplus connection is closed without a single byte in reply; those already held stay
        // counted.
        QVERIFY(extra.waitClosedByPeer());
        QVERIFY(extra.received.isEmpty());
        // Another address is served as ever.
        Client asker(receiver.serverPort());
        asker.socket.write(ping(QStringLiteral("asker"), QString()));
        QCOMPARE(asker.next(PingReply).has_value(), true);

        held.front()->socket.abort();
        // A closed connection gives its place back, and the next one from the same address is
        // served again.
        QTRY_COMPARE(receiver.connectionQuota()->openConnections(address), TransferReceiver::MaxConnectionsPerAddress - 1);
        Client again(receiver.serverPort(), address);
        again.socket.write(ping(QStringLiteral("again"), QString()));
        QCOMPARE(again.next(PingReply).has_value(), true);
    }

    // Incomplete frames of all connections share one budget: the connection holding
    // the largest goes when a new one would exceed it; a frame completed leaves the
    // count.
    void largestIncompleteFrameGoesBeyondTheBudget()
    {
        const qint64 kib = 1024;
        TransferReceiver::Config config;
        // One MiB, 1048576 bytes, for the incomplete frames of all connections together. The
        // amounts below are chosen so that two connections fit and the third does not.
        config.partialFrameBudget = 1024 * kib;
        TransferReceiver receiver(config);
        QVERIFY(receiver.startServer(0, QHostAddress::LocalHost));
        // A frame that announces more than it sends.
        auto partial = [](qint64 bytes) { return makePacket(FileData, QByteArray(2048 * 1024, 'p')).left(9 + bytes); };

        Client a(receiver.serverPort(), QStringLiteral("127.0.0.11"));
        a.socket.write(partial(300 * kib));
        // The header counts as well: 9 + 307200 bytes are held for this connection.
        QTRY_COMPARE(receiver.partialFrameBytes(), 9 + 300 * kib);
        Client b(receiver.serverPort(), QStringLiteral("127.0.0.12"));
        b.socket.write(partial(500 * kib));
        QTRY_COMPARE(receiver.partialFrameBytes(), 18 + 800 * kib);
        Client c(receiver.serverPort(), QStringLiteral("127.0.0.13"));
        // 819218 bytes are held already; this frame's 409609 would make 1228827, beyond the
        // 1048576 allowed. The connection with 500 KiB goes, being the largest, although it is
        // neither the newest nor the oldest.
        c.socket.write(partial(400 * kib));
        QVERIFY(b.waitClosedByPeer());
        // What remains is 300 and 400 KiB and two headers of nine bytes, 716818 in all.
        QTRY_COMPARE(receiver.partialFrameBytes(), 18 + 700 * kib);
        QCOMPARE(a.socket.state(), QAbstractSocket::ConnectedState);
        QCOMPARE(c.socket.state(), QAbstractSocket::ConnectedState);

        // A connection that goes away by itself must also return its share, or the budget would
        // shrink with every broken sender.
        a.socket.abort();
        QTRY_COMPARE(receiver.partialFrameBytes(), 9 + 400 * kib);
        Client d(receiver.serverPort(), QStringLiteral("127.0.0.14"));
        d.socket.write(ping(QStringLiteral("asker"), QString()));
        QCOMPARE(d.next(PingReply).has_value(), true);
        // The ping was completed and answered, so nothing of it remains in the count.
        QCOMPARE(receiver.partialFrameBytes(), 9 + 400 * kib);
    }
};

// Provides a main() with a QCoreApplication and no GUI; the sockets and timers of the cases need
// its event loop.
QTEST_GUILESS_MAIN(TestTransferReceiver)
#include "tst_transferreceiver.moc"
