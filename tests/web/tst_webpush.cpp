/*
 * Tests the push channel at /ws of a running server over local TCP connections: the upgrade, the
 * events broadcast to connected pages, the answers to single frames, and the cut-off of a client
 * that does not read. RawWebSocket writes and compares exact bytes, while PhonePage uses Qt's own
 * WebSocket client and collects messages. init gives each row a newly started server and cleanup
 * drops it, so session counts begin at zero. Waits go through serveUntil with a condition, and the
 * checks after a wait decide whether it was met.
 */
#include <QtTest>

#include "clipboard/clipboardsyncmanager.h"
#include "web/websockethub.h"
#include "transfer/connectionquota.h"
#include "web/websocketsession.h"
#include "webserverfixture.h"
#include "webtestsupport.h"

#include <QWebSocket>

using namespace WebTest;

Q_DECLARE_METATYPE(QList<QByteArray>)

namespace {

const QByteArray MaskKey = QByteArray::fromHex("37fa213d");
const QString DeviceName = QStringLiteral("书房电脑");

// A client frame: final, masked with MaskKey unless told otherwise.
QByteArray clientFrame(quint8 opcode, const QByteArray &payload, bool mask = true)
{
    // The top bit marks the final fragment and the low bits hold the opcode, so a ping (9) starts
    // with 0x89.
    QByteArray out(1, char(0x80 | opcode));
    const char maskBit = mask ? char(0x80) : char(0);
    // The length has three forms: up to 125 it fits the second byte, 126 there announces two more
    // bytes and 127 eight, most significant first. With the mask bit set, 130 bytes give fe 00 82.
    if (payload.size() <= 125) {
        out.append(char(maskBit | char(payload.size())));
    } else if (payload.size() <= 0xFFFF) {
        out.append(char(maskBit | 126));
        out.append(char(payload.size() >> 8)).append(char(payload.size() & 0xFF));
    } else {
        out.append(char(maskBit | 127));
        for (int shift = 56; shift >= 0; shift -= 8)
            out.append(char((quint64(payload.size()) >> shift) & 0xFF));
    }
    if (!mask)
        return out + payload;
    out += MaskKey;
    // Masking xors payload byte i with key byte i % 4: "abc" (61 62 63) becomes 56 98 42, and a
    // masked ping with it takes 2 + 4 + 3 = 9 bytes.
    for (qsizetype i = 0; i < payload.size(); ++i)
        out.append(char(payload.at(i) ^ MaskKey.at(i % 4)));
    return out;
}

QByteArray hex(const char *digits)
{
    return QByteArray::fromHex(digits);
}

QByteArray connectedFrame()
{
    const QByteArray payload = R"({"device":")" + DeviceName.toUtf8() + R"(","event":"connected"})";
    // Server frames carry no mask. The single length byte holds for this 45-byte payload; a device
    // name that takes it past 125 bytes would need the two-byte form.
    return QByteArray(1, char(0x81)) + char(payload.size()) + payload;
}

// A WebSocket client on a bare TCP socket, for byte-exact checks of the server's side.
class RawWebSocket
{
public:
    // The handshake of RFC 6455's example, with the Upgrade value in mixed case.
    static QByteArray handshake()
    {
        return "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: WebSocket\r\nConnection: Upgrade\r\n"
               "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    }
    static QByteArray expectedHandshakeReply()
    {
        return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n"
            + connectedFrame();
    }

    // Connects and upgrades; handshakeReply() holds what came back.
    explicit RawWebSocket(quint16 port)
    {
        QObject::connect(&m_socket, &QTcpSocket::readyRead, [this] { m_received += m_socket.readAll(); });
        m_socket.connectToHost(QStringLiteral("127.0.0.1"), port);
        serveUntil([this] { return m_socket.state() == QAbstractSocket::ConnectedState; });
        m_socket.setSocketOption(QAbstractSocket::LowDelayOption, 1); // pieces go out at once
        send(handshake());
        waitFor(expectedHandshakeReply().size());
        // Empties the buffer, so later waits and comparisons count from the first byte after the
        // handshake. Nothing is checked here; a test that depends on the reply compares it itself.
        m_handshakeReply = takeReceived();
    }

    QByteArray handshakeReply() const { return m_handshakeReply; }

    void send(const QByteArray &bytes)
    {
        m_socket.write(bytes);
        serveUntil([this] { return m_socket.bytesToWrite() == 0; });
    }
    // Waits until at least n bytes have come since the last take.
    void waitFor(qsizetype n)
    {
        serveUntil([&] { return m_received.size() >= n || m_socket.state() != QAbstractSocket::ConnectedState; });
    }
    // True once the server has closed the connection.
    bool waitForEof()
    {
        serveUntil([this] { return m_socket.state() == QAbstractSocket::UnconnectedState; });
        m_received += m_socket.readAll();
        return m_socket.state() == QAbstractSocket::UnconnectedState;
    }
    bool isConnected() const { return m_socket.state() == QAbstractSocket::ConnectedState; }
    QByteArray takeReceived() { return std::exchange(m_received, QByteArray()); }

private:
    QTcpSocket m_socket;
    QByteArray m_received;
    QByteArray m_handshakeReply;
};

// A Qt WebSocket client that keeps every text message it receives.
struct PhonePage
{
    explicit PhonePage(quint16 port)
    {
        QObject::connect(&socket, &QWebSocket::textMessageReceived, [this](const QString &m) { messages << m; });
        socket.open(QUrl(QStringLiteral("ws://127.0.0.1:%1/ws").arg(port)));
        serveUntil([this] { return !messages.isEmpty() || socket.state() == QAbstractSocket::UnconnectedState; });
    }
    // Ends the socket while messages still exists: members are destroyed in reverse order, so the
    // list the handler appends to would go first.
    ~PhonePage() { socket.abort(); }

    QString waitForMessage(int index)
    {
        serveUntil([&] { return messages.size() > index || socket.state() != QAbstractSocket::ConnectedState; });
        // Index 0 is the connected event. value() returns an empty string for a message that did
        // not come, so the caller's comparison fails instead of reading out of range.
        return messages.value(index);
    }

    QWebSocket socket;
    QStringList messages;
};

} // namespace

class TestWebPush : public QObject
{
    Q_OBJECT

    std::unique_ptr<WebServerFixture> m_f;

    WebTransferServer &server() { return *m_f->server; }
    int clients() const { return m_f->server->sessions(WebStreamSession::Kind::WebSocket).size(); }
    WebSocketSession *onlyClient() const
    {
        const auto found = m_f->server->sessions(WebStreamSession::Kind::WebSocket);
        // The list is filtered by kind, which makes the static cast valid. With no client or
        // several the result is null, so the caller has to check it.
        return found.size() == 1 ? static_cast<WebSocketSession *>(found.first()) : nullptr;
    }
    void peerNoteArrives(const QString &text)
    {
        TransferProtocol::QuickNoteItem note;
        note.id = QUuid::createUuid().toString(QUuid::WithoutBraces);
        note.senderName = QStringLiteral("Laptop");
        note.senderIp = QStringLiteral("192.168.1.20");
        note.text = text;
        m_f->notes->handleIncomingNote(note);
    }
    void addShare(const QString &name)
    {
        const QString folder = m_f->dir + "/" + name;
        QVERIFY(QDir().mkpath(folder));
        QVERIFY(m_f->shares->addShare(name, folder, false, false, QString()));
    }

private Q_SLOTS:
    void init()
    {
        m_f = WebServerFixture::forNextCase();
        server().setDeviceName(DeviceName);
        QVERIFY(m_f->start());
    }
    void cleanup() { m_f.reset(); }

    // ---- handshake ----

    void handshakeAnswersWithTheAcceptKeyAndConnected()
    {
        RawWebSocket ws(server().port());
        QCOMPARE(ws.handshakeReply(), RawWebSocket::expectedHandshakeReply());
        QCOMPARE(clients(), 1);
    }

    void refusedUpgrade_data()
    {
        QTest::addColumn<QByteArray>("request");
        QTest::addColumn<bool>("blocked");
        QTest::addColumn<QByteArray>("reply");
        // A request that lacks a part of the upgrade is treated as a request for an unknown page:
        // 404 instead of a WebSocket error.
        const QByteArray notFound = "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: 14\r\n"
                                    "Connection: close\r\n\r\nPage Not Found";
        QTest::newRow("no key") << QByteArray("GET /ws HTTP/1.1\r\nUpgrade: websocket\r\n\r\n") << false << notFound;
        QTest::newRow("blank key") << QByteArray("GET /ws HTTP/1.1\r\nUpgrade: websocket\r\nSec-WebSocket-Key:  \r\n\r\n")
                                   << false << notFound;
        QTest::newRow("no upgrade header")
            << QByteArray("GET /ws HTTP/1.1\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n") << false << notFound;
        QTest::newRow("another protocol")
            << QByteArray("GET /ws HTTP/1.1\r\nUpgrade: h2c\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n")
            << false << notFound;
        // This request would be a valid upgrade but for its Origin, whose host differs from the
        // Host header. sameOriginPageIsUpgraded is the counterpart, and handshake() shows that a
        // request with no Origin at all is accepted too.
        QTest::newRow("another site's page")
            << QByteArray("GET /ws HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nOrigin: http://evil.example\r\n"
                          "Upgrade: websocket\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n")
            << false
            << QByteArray("HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain\r\nContent-Length: 28\r\n"
                          "Connection: close\r\n\r\nCross-origin request refused");
        QTest::newRow("blocked address")
            << RawWebSocket::handshake() << true
            << QByteArray("HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 33\r\n"
                          "Connection: close\r\n\r\nAccess denied: IP blocked by host");
    }
    void refusedUpgrade()
    {
        QFETCH(QByteArray, request);
        QFETCH(bool, blocked);
        if (blocked)
            m_f->security->blockIp("127.0.0.1");
        RawClient client(server().port());
        client.send(request);
        QTEST(client.waitForClose(), "reply");
        QCOMPARE(clients(), 0);
    }

    // ---- a real client ----

    void phonePageReceivesEvents()
    {
        PhonePage page(server().port());
        QCOMPARE(page.waitForMessage(0), QString(R"({"device":"书房电脑","event":"connected"})"));

        peerNoteArrives("from the laptop");
        QCOMPARE(page.waitForMessage(1), QString(R"({"event":"notes_updated"})"));

        addShare("Photos");
        QCOMPARE(page.waitForMessage(2), QString(R"({"event":"shares_updated"})"));

        // Pings are answered, text from the page is read and ignored.
        QSignalSpy pong(&page.socket, &QWebSocket::pong);
        // The text goes before the ping: frames are handled in order, so once the pong is back the
        // text has been read, and a message count still at 3 shows that it drew no answer.
        page.socket.sendTextMessage("hello server");
        page.socket.ping("are you there");
        serveUntil([&] { return pong.count() == 1; });
        QCOMPARE(pong.count(), 1);
        QCOMPARE(pong.at(0).at(1).toByteArray(), QByteArray("are you there"));
        QCOMPARE(page.messages.size(), 3);

        // The page's close is answered and ends its session.
        QSignalSpy gone(&page.socket, &QWebSocket::disconnected);
        page.socket.close();
        serveUntil([&] { return gone.count() == 1 && clients() == 0; });
        QCOMPARE(gone.count(), 1);
        QCOMPARE(clients(), 0);
    }

    void oneSerialisationPerBroadcast()
    {
        WebSocketHub *hub = server().webSocketHub();
        int built = hub->eventsSerialised();
        peerNoteArrives("nobody listens");
        QCOMPARE(hub->eventsSerialised(), built); // no client: nothing built

        PhonePage first(server().port());
        PhonePage second(server().port());
        QCOMPARE(first.waitForMessage(0), QString(R"({"device":"书房电脑","event":"connected"})"));
        QCOMPARE(second.waitForMessage(0), QString(R"({"device":"书房电脑","event":"connected"})"));
        // Read again after both pages have joined, so that nothing serialised for their greetings
        // counts toward the broadcast.
        built = hub->eventsSerialised();

        peerNoteArrives("everybody listens");
        // Checked with no wait in between, so the event has to be serialised inside the call; two
        // receivers still cost one build.
        QCOMPARE(hub->eventsSerialised(), built + 1);
        QCOMPARE(first.waitForMessage(1), QString(R"({"event":"notes_updated"})"));
        QCOMPARE(second.waitForMessage(1), QString(R"({"event":"notes_updated"})"));

        // A page that vanished is dropped; the others still get events.
        first.socket.abort();
        // abort sends no close frame, so the server has to notice the lost connection itself.
        serveUntil([&] { return clients() == 1; });
        QCOMPARE(clients(), 1);
        addShare("Music");
        QCOMPARE(second.waitForMessage(2), QString(R"({"event":"shares_updated"})"));
        QCOMPARE(first.messages.size(), 2);
    }

    void stoppingTheServerClosesEveryPage()
    {
        PhonePage page(server().port());
        QVERIFY(!page.waitForMessage(0).isEmpty());
        QSignalSpy gone(&page.socket, &QWebSocket::disconnected);
        server().stop();
        serveUntil([&] { return gone.count() == 1; });
        QCOMPARE(gone.count(), 1);
        QCOMPARE(clients(), 0);
    }

    // ---- frames, byte for byte ----

    void frameReplies_data()
    {
        QTest::addColumn<QList<QByteArray>>("writes");
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<bool>("closes");
        // 8a is a final pong, 03 its length, then "abc" unmasked. The unmasked ping below gets the
        // same answer, so the server does not insist on masked frames.
        const QByteArray pong = hex("8a03616263");
        const QByteArray ping = clientFrame(0x9, "abc");
        const QByteArray payload125(125, 'p');
        QTest::newRow("masked ping") << QList<QByteArray>{ping} << pong << false;
        QTest::newRow("unmasked ping") << QList<QByteArray>{clientFrame(0x9, "abc", false)} << pong << false;
        QTest::newRow("empty ping") << QList<QByteArray>{clientFrame(0x9, {})} << hex("8a00") << false;
        QTest::newRow("ping of 125 bytes") << QList<QByteArray>{clientFrame(0x9, payload125)}
                                           << hex("8a7d") + payload125 << false;
        // Control frames may carry 125 bytes at most; the reply is a close (88) of two bytes with
        // status 0x03ea = 1002.
        QTest::newRow("ping of 126 bytes closes with a protocol error")
            << QList<QByteArray>{clientFrame(0x9, QByteArray(126, 'p'))} << hex("880203ea") << true;
        QTest::newRow("close") << QList<QByteArray>{clientFrame(0x8, {})} << hex("8800") << true;
        QTest::newRow("close with a status") << QList<QByteArray>{clientFrame(0x8, hex("03e8"))} << hex("8800") << true;
        QTest::newRow("two pings in one write")
            << QList<QByteArray>{ping + clientFrame(0x9, "de")} << pong + hex("8a026465") << false;
        // 0182 plus the key is a text frame without the final bit, masked and two bytes long. The
        // ping at the end is answered correctly only if the parser skipped all four frames to the
        // exact byte.
        QTest::newRow("text, binary, pong and a fragment are ignored")
            << QList<QByteArray>{clientFrame(0x1, "hi") + clientFrame(0x2, hex("00ff")) + clientFrame(0xA, "x")
                                 + QByteArray::fromHex("0182") + MaskKey + "ab" + ping}
            << pong << false;
        QTest::newRow("nothing after a close is answered")
            << QList<QByteArray>{clientFrame(0x8, {}) + ping} << hex("8800") << true;
        // The length 0x100001 is one byte over 1 MiB. The header alone ends the connection, with
        // no close frame and without waiting for the payload.
        QTest::newRow("1048577 bytes announced")
            << QList<QByteArray>{hex("82ff0000000000100001") + MaskKey} << QByteArray() << true;
        // The same header without its key: the length is judged before the key has arrived.
        QTest::newRow("1048577 bytes announced, unmasked")
            << QList<QByteArray>{hex("82ff0000000000100001")} << QByteArray() << true;
        // Read as a signed number this length is negative and would slip under a plain upper
        // limit.
        QTest::newRow("a length with the top bit set") << QList<QByteArray>{hex("82ff8000000000000003")} << QByteArray()
                                                       << true;
        QTest::newRow("exactly 1 MiB, then a ping")
            << QList<QByteArray>{clientFrame(0x2, patterned(1048576)), ping} << pong << false;
    }
    void frameReplies()
    {
        QFETCH(QList<QByteArray>, writes);
        QFETCH(QByteArray, reply);
        QFETCH(bool, closes);
        RawWebSocket ws(server().port());
        QCOMPARE(ws.handshakeReply(), RawWebSocket::expectedHandshakeReply());
        for (const QByteArray &bytes : writes)
            ws.send(bytes);
        if (closes) {
            QVERIFY2(ws.waitForEof(), "the server should close the connection");
            QCOMPARE(ws.takeReceived().toHex(), reply.toHex());
        } else {
            // A last ping proves nothing else was sent and the connection is still up.
            ws.send(clientFrame(0x9, "end"));
            // Compared exactly, so an answer to a frame that should be ignored would stand before
            // this pong and fail the row.
            const QByteArray expected = reply + hex("8a03") + "end";
            ws.waitFor(expected.size());
            QCOMPARE(ws.takeReceived().toHex(), expected.toHex());
            QVERIFY(ws.isConnected());
        }
        serveUntil([&] { return clients() == (closes ? 0 : 1); });
        QCOMPARE(clients(), closes ? 0 : 1);
    }

    void sameOriginPageIsUpgraded()
    {
        RawClient client(server().port());
        client.send("GET /ws HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nOrigin: http://127.0.0.1:8080\r\n"
                    "Upgrade: websocket\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
        serveUntil([&] { return clients() == 1; });
        QCOMPARE(clients(), 1);
    }

    void clientThatReadsNothingIsClosedWith1008_data()
    {
        QTest::addColumn<bool>("readsAgain");
        QTest::newRow("reads again: gets the backlog, then the close") << true;
        QTest::newRow("never reads again: dropped") << false;
    }
    void clientThatReadsNothingIsClosedWith1008()
    {
        QFETCH(bool, readsAgain);
        auto socket = std::make_unique<QTcpSocket>();
        QByteArray received;
        const auto read = [&] { received += socket->readAll(); };
        auto reading = QObject::connect(socket.get(), &QTcpSocket::readyRead, read);
        socket->connectToHost(QStringLiteral("127.0.0.1"), server().port());
        serveUntil([&] { return socket->state() == QAbstractSocket::ConnectedState; });
        socket->write(RawWebSocket::handshake());
        serveUntil([&] { return received.size() >= RawWebSocket::expectedHandshakeReply().size(); });
        QCOMPARE(received, RawWebSocket::expectedHandshakeReply());
        received.clear();
        QCOMPARE(clients(), 1);

        // From now on nothing is read: pongs pile up on the server's side.
        QObject::disconnect(reading);
        // With a buffer of one byte Qt stops draining the system's socket, whose receive window
        // fills; the server's writes then stay queued on its side.
        socket->setReadBufferSize(1);
        // Each ping takes 2 + 4 + 125 = 131 bytes, so one round sends 131000 and asks for pongs of
        // 127 bytes each.
        const QByteArray pings = clientFrame(0x9, QByteArray(125, 'p')).repeated(1000);
        qint64 sent = 0;
        while (clients() == 1 && sent < 256 * 1024 * 1024) {
            socket->write(pings);
            sent += pings.size();
            // The second condition matters once the server has stopped reading: the unsent rest
            // would then keep the first from coming true.
            serveUntil([&] { return socket->bytesToWrite() == 0 || clients() == 0; });
        }
        QCOMPARE(clients(), 0);

        if (readsAgain) {
            // Zero lifts the limit. The direct read() is needed since bytes already waiting may
            // raise no new signal.
            socket->setReadBufferSize(0);
            QObject::connect(socket.get(), &QTcpSocket::readyRead, read);
            read();
            serveUntil([&] { return socket->state() == QAbstractSocket::UnconnectedState; });
            read();
            // 88 02 03f0 is a close with status 1008, and it stands after all pongs. The size
            // check shows that the backlog was delivered and not thrown away.
            QCOMPARE(received.right(4).toHex(), QByteArray("880203f0"));
            QVERIFY(received.size() > WebSocketSession::MaxBacklog);
        } else {
            // The server lets go of the connection and its backlog.
            serveUntil([&] { return server().connectionQuota()->openConnections("127.0.0.1") == 0; });
            // The session count is already zero by now; the quota tells whether the connection
            // itself was given up, though the client has neither read on nor closed.
            QCOMPARE(server().connectionQuota()->openConnections("127.0.0.1"), 0);
        }
    }

    void splitFrameWaits()
    {
        // A 16-bit-length text frame (ignored) and a ping, split at every byte inside a frame.
        const QByteArray text = clientFrame(0x1, QByteArray(130, 't'));
        // The text frame takes 2 + 2 + 4 + 130 = 138 bytes and the ping 9, 147 together. Each pass
        // sends the stream in two parts over the same connection, cut at 1 to 146 except at 138.
        const QByteArray stream = text + clientFrame(0x9, "abc");
        RawWebSocket ws(server().port());
        WebSocketSession *session = onlyClient();
        QVERIFY(session);
        for (qsizetype at = 1; at < stream.size(); ++at) {
            if (at == text.size())
                continue; // a frame boundary, not a split
            // Bytes left unparsed after the first part: a cut at 140 lies in the ping, so the text
            // is consumed and 2 bytes wait.
            const qsizetype waiting = at < text.size() ? at : at - text.size();
            ws.send(stream.left(at));
            // Holds back the second part until the server has taken in the first; sent at once,
            // the two could arrive as one read and hide the split.
            serveUntil([&] { return session->bufferedBytes() == waiting; });
            QCOMPARE(session->bufferedBytes(), waiting);
            ws.send(stream.mid(at));
            ws.waitFor(5);
            QCOMPARE(ws.takeReceived().toHex(), QByteArray("8a03616263"));
            QCOMPARE(session->bufferedBytes(), 0);
        }
        QVERIFY(ws.isConnected());
    }
};

QTEST_GUILESS_MAIN(TestWebPush)
#include "tst_webpush.moc"
