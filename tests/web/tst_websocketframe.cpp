/*
 * Checks the web socket frame parser and builder against hand-written wire bytes, and the
 * handshake's accept key against a known pair. Each table of hex rows feeds the test function of
 * the same name. Parsing keeps no state between calls: Incomplete means calling again with a
 * longer buffer, and after Ok the caller drops r.consumed bytes to reach the next frame. Built
 * frames are read back through the parser, so both sides are held to one format.
 */
#include <QtTest>

#include "web/websocketframe.h"
#include "web/websockethandshake.h"

using Status = WebSocketFrame::Status;
// Lets Status values travel through a QtTest data column. The macro specializes a Qt template, so
// it has to stand at global scope.
Q_DECLARE_METATYPE(WebSocketFrame::Status)

namespace {

QByteArray bytes(const char *hex)
{
    return QByteArray::fromHex(hex);
}

// The header must already carry the mask bit and the right length, since neither is derived here,
// and the key must have four bytes. With key 37fa213d, a first payload byte of 61 goes out as 61 ^
// 37 = 56.
QByteArray masked(const QByteArray &header, const QByteArray &key, const QByteArray &payload)
{
    QByteArray out = header + key;
    for (qsizetype i = 0; i < payload.size(); ++i)
        out.append(char(payload.at(i) ^ key.at(i % 4)));
    return out;
}

// Every byte is written, so the uninitialized allocation never shows. Values run 3, 10, 17 and
// wrap at 256, so a payload shifted by a few bytes does not compare equal.
QByteArray patterned(qsizetype size)
{
    QByteArray data(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i)
        data[i] = char(i * 7 + 3);
    return data;
}

} // namespace

class TestWebSocketFrame : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void acceptKey()
    {
        // The handshake example of RFC 6455.
        QCOMPARE(WebSocketHandshake::acceptKey(QStringLiteral("dGhlIHNhbXBsZSBub25jZQ==")),
                 QByteArray("s3pPLMBiTxaQ9kYGzzhZRbK+xOo="));
    }

    void parsesFrame_data()
    {
        QTest::addColumn<QByteArray>("wire");
        QTest::addColumn<bool>("fin");
        QTest::addColumn<int>("opcode");
        QTest::addColumn<bool>("isMasked");
        QTest::addColumn<QByteArray>("payload");
        const QByteArray key = bytes("37fa213d");
        // 0x81 is the final flag plus opcode 1, and 0x85 the mask bit plus length 5. The first
        // payload byte decodes as 7f ^ 37 = 48, 'H'.
        QTest::newRow("masked text (RFC example)") << bytes("818537fa213d7f9f4d5158") << true << 1 << true
                                                   << QByteArray("Hello");
        QTest::newRow("unmasked text") << bytes("810548656c6c6f") << true << 1 << false << QByteArray("Hello");
        QTest::newRow("masked ping") << masked(bytes("8983"), key, "abc") << true << 9 << true << QByteArray("abc");
        QTest::newRow("ping of 125 bytes") << masked(bytes("89fd"), key, patterned(125)) << true << 9 << true
                                           << patterned(125);
        QTest::newRow("close without status") << bytes("8880") + key << true << 8 << true << QByteArray();
        QTest::newRow("first fragment") << bytes("0103616263") << false << 1 << false << QByteArray("abc");
        // Length code 126 (0xfe less the mask bit) puts the real length in the next two bytes,
        // here 00c8 = 200. Code 127 uses eight bytes, as in 11170 = 70000 below.
        QTest::newRow("16-bit length") << masked(bytes("82fe00c8"), key, patterned(200)) << true << 2 << true
                                       << patterned(200);
        // Three bytes would fit the short form, but the longer encoding has to be accepted too.
        QTest::newRow("16-bit form for a short payload") << bytes("817e0003616263") << true << 1 << false
                                                         << QByteArray("abc");
        QTest::newRow("64-bit length") << masked(bytes("82ff0000000000011170"), key, patterned(70000)) << true
                                       << 2 << true << patterned(70000);
        QTest::newRow("exactly 1 MiB") << masked(bytes("82ff0000000000100000"), key, patterned(1048576)) << true
                                       << 2 << true << patterned(1048576);
        QTest::newRow("reserved opcode kept") << bytes("8b00") << true << 11 << false << QByteArray();
    }
    void parsesFrame()
    {
        QFETCH(QByteArray, wire);
        const auto r = WebSocketFrame::parse(wire + bytes("8900")); // a second frame follows
        QCOMPARE(r.status, Status::Ok);
        // The appended ping must not be counted, or the caller would drop bytes of the next frame.
        QCOMPARE(r.consumed, wire.size());
        QTEST(r.frame.fin, "fin");
        QTEST(int(r.frame.opcode), "opcode");
        QTEST(r.frame.masked, "isMasked");
        QTEST(r.frame.payload, "payload");
        QCOMPARE(r.frame.isControl(), r.frame.opcode >= 8);

        // Whatever part of it has arrived, the frame waits and takes nothing.
        for (qsizetype cut = 0; cut < wire.size(); ++cut) {
            // The cuts fall inside the header, the key and the payload. The 1 MiB row makes
            // 1048590 calls (10 + 4 + 1048576), so a slow answer to an incomplete frame shows up
            // here.
            const auto prefix = WebSocketFrame::parse(QByteArrayView(wire).first(cut));
            if (prefix.status != Status::Incomplete || prefix.consumed != 0)
                QFAIL(qPrintable(QStringLiteral("prefix of %1 bytes not incomplete").arg(cut)));
        }
        // The second frame comes out once the first is taken away.
        const auto next = WebSocketFrame::parse(QByteArrayView(wire + bytes("8900")).sliced(r.consumed));
        QCOMPARE(next.status, Status::Ok);
        QCOMPARE(int(next.frame.opcode), 9);
        QCOMPARE(next.consumed, 2);
    }

    // Rows stop at or inside the header, so TooLarge and Bad have to be decided from the length
    // field without waiting for the payload.
    void refusesBeforeThePayload_data()
    {
        QTest::addColumn<QByteArray>("header");
        QTest::addColumn<Status>("status");
        // The mask bit is set but no key follows: the length alone is enough to refuse.
        QTest::newRow("1 MiB + 1") << bytes("82ff0000000000100001") << Status::TooLarge;
        QTest::newRow("masked 1 MiB + 1") << bytes("82ff000000000010000137fa213d") << Status::TooLarge;
        // Read as a signed 64-bit number this length is negative, and all ones is -1, so a signed
        // check against the upper limit alone would let both pass.
        QTest::newRow("top bit of the 64-bit length") << bytes("82ff8000000000000000") << Status::TooLarge;
        QTest::newRow("all ones") << bytes("82ffffffffffffffffff") << Status::TooLarge;
        QTest::newRow("ping of 126 bytes") << bytes("89fe007e") << Status::Bad;
        // An oversized ping breaks two limits, and the general size limit is the one reported.
        QTest::newRow("ping of 1 MiB + 1") << bytes("89ff0000000000100001") << Status::TooLarge;
        // Allowed sizes only wait for their payload.
        QTest::newRow("largest 16-bit") << bytes("82feffff") << Status::Incomplete;
        QTest::newRow("ping of 125 bytes") << bytes("897d") << Status::Incomplete;
        QTest::newRow("close of 200 bytes") << bytes("887e00c8") << Status::Incomplete;
        // Seven of the eight length bytes are present, so no length may be judged yet.
        QTest::newRow("64-bit length, header cut") << bytes("82ff00000000001000") << Status::Incomplete;
    }
    void refusesBeforeThePayload()
    {
        QFETCH(QByteArray, header);
        const auto r = WebSocketFrame::parse(header);
        QTEST(r.status, "status");
        QCOMPARE(r.consumed, 0);
    }

    void buildsServerFrames_data()
    {
        QTest::addColumn<int>("opcode");
        QTest::addColumn<QByteArray>("payload");
        QTest::addColumn<QByteArray>("header");
        QTest::newRow("text") << int(WebSocketFrame::Text) << QByteArray("hi") << bytes("8102");
        QTest::newRow("pong") << int(WebSocketFrame::Pong) << QByteArray("abc") << bytes("8a03");
        QTest::newRow("close") << int(WebSocketFrame::Close) << QByteArray() << bytes("8800");
        // The rows from here sit on both sides of each switch in length form: 125 to 126, and
        // 65535 to 65536.
        QTest::newRow("125 bytes") << int(WebSocketFrame::Text) << patterned(125) << bytes("817d");
        QTest::newRow("126 bytes") << int(WebSocketFrame::Text) << patterned(126) << bytes("817e007e");
        QTest::newRow("200 bytes") << int(WebSocketFrame::Text) << patterned(200) << bytes("817e00c8");
        QTest::newRow("65535 bytes") << int(WebSocketFrame::Text) << patterned(65535) << bytes("817effff");
        QTest::newRow("65536 bytes") << int(WebSocketFrame::Text) << patterned(65536)
                                     << bytes("817f0000000000010000");
        QTest::newRow("70000 bytes") << int(WebSocketFrame::Text) << patterned(70000)
                                     << bytes("817f0000000000011170");
    }
    void buildsServerFrames()
    {
        QFETCH(int, opcode);
        QFETCH(QByteArray, payload);
        QFETCH(QByteArray, header);
        const QByteArray frame = WebSocketFrame::build(WebSocketFrame::Opcode(opcode), payload);
        QCOMPARE(frame.left(header.size()).toHex(), header.toHex());
        // Comparing all that follows the header also rules out a mask key or trailing bytes.
        QVERIFY(frame.mid(header.size()) == payload);
        // What the server sends reads back as the same frame.
        const auto r = WebSocketFrame::parse(frame);
        QCOMPARE(r.status, Status::Ok);
        QCOMPARE(r.consumed, frame.size());
        QVERIFY(r.frame.fin);
        QVERIFY(!r.frame.masked);
        QCOMPARE(int(r.frame.opcode), opcode);
        QVERIFY(r.frame.payload == payload);
    }
};

// Runs the private slots under a QCoreApplication. The .moc include after it is needed because the
// Q_OBJECT class is defined in a .cpp.
QTEST_GUILESS_MAIN(TestWebSocketFrame)
#include "tst_websocketframe.moc"
