#include <QtTest>

#include "protocol/framereader.h"

using namespace TransferProtocol;

namespace {
QList<Frame> drain(FrameReader &reader, FrameReader::Status *last = nullptr)
{
    QList<Frame> out;
    Frame f;
    FrameReader::Status st;
    while ((st = reader.next(&f)) == FrameReader::Status::Frame)
        out.append(f);
    if (last)
        *last = st;
    return out;
}

QByteArray sampleStream()
{
    return makePacket(TransferRequest, "{\"a\":1}") + makePacket(TransferComplete)
        + makePacket(FileData, QByteArray(1000, 'z')) + makePacket(Cancel, "bye");
}
}

class TestFrameReader : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void twoFramesInOneChunk()
    {
        FrameReader reader;
        reader.append(makePacket(Ping, "p") + makePacket(PingReply, "q"));
        const QList<Frame> frames = drain(reader);
        QCOMPARE(frames.size(), 2);
        QCOMPARE(frames[0].type, Ping);
        QCOMPARE(frames[0].payload, QByteArray("p"));
        QCOMPARE(frames[1].type, PingReply);
        QCOMPARE(reader.pendingBytes(), qint64(0));
    }

    // Any split of a valid stream yields the same frames, in order, each once.
    void splitAtEveryOffset()
    {
        const QByteArray stream = sampleStream();
        for (int cut = 0; cut <= stream.size(); ++cut) {
            FrameReader reader;
            reader.append(stream.left(cut));
            QList<Frame> frames = drain(reader);
            reader.append(stream.mid(cut));
            frames += drain(reader);
            QCOMPARE(frames.size(), 4);
            QCOMPARE(frames[0].payload, QByteArray("{\"a\":1}"));
            QCOMPARE(frames[1].type, TransferComplete);
            QVERIFY(frames[1].payload.isEmpty());
            QCOMPARE(frames[2].payload, QByteArray(1000, 'z'));
            QCOMPARE(frames[3].payload, QByteArray("bye"));
        }
    }

    void byteByByte()
    {
        const QByteArray stream = sampleStream();
        FrameReader reader;
        QList<Frame> frames;
        for (char c : stream) {
            reader.append(QByteArray(1, c));
            frames += drain(reader);
        }
        QCOMPARE(frames.size(), 4);
        QCOMPARE(frames[3].type, Cancel);
    }

    void hugeDeclaredLengthIsAnErrorNotAWait()
    {
        FrameReader reader;
        reader.append(QByteArray::fromHex("56514d5a04ffffffff") + QByteArray(100, 'x'));
        FrameReader::Status st;
        QVERIFY(drain(reader, &st).isEmpty());
        QCOMPARE(st, FrameReader::Status::TooLarge);
        // stays broken: later bytes are never taken as frames
        reader.append(makePacket(Ping));
        QCOMPARE(reader.next(nullptr), FrameReader::Status::TooLarge);
    }

    void lengthAtTheCapWaits()
    {
        FrameReader reader(1000);
        QByteArray frame = makePacket(FileData, QByteArray(1000, 'a'));
        reader.append(frame.left(500));
        FrameReader::Status st;
        QVERIFY(drain(reader, &st).isEmpty());
        QCOMPARE(st, FrameReader::Status::NeedMore);
        reader.append(frame.mid(500));
        QCOMPARE(drain(reader).size(), 1);
        reader.append(makePacket(FileData, QByteArray(1001, 'a')));
        QCOMPARE(reader.next(nullptr), FrameReader::Status::TooLarge);
    }

    void badMagic()
    {
        FrameReader reader;
        reader.append(makePacket(Ping) + "GET / HTTP/1.1\r\n\r\n");
        FrameReader::Status st;
        QCOMPARE(drain(reader, &st).size(), 1);
        QCOMPARE(st, FrameReader::Status::BadMagic);
    }

    void signedTypeByteRoundTrips()
    {
        FrameReader reader;
        reader.append(makePacket(PacketType(qint8(0xF0)), "x"));
        Frame f;
        QCOMPARE(reader.next(&f), FrameReader::Status::Frame);
        QCOMPARE(int(f.type), -16);
    }
};

QTEST_GUILESS_MAIN(TestFrameReader)
#include "tst_framereader.moc"
