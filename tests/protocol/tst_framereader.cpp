/*
 * Feeds framed packets to FrameReader, as appended chunks or from a device, and checks that the
 * same frames come out wherever the stream is cut. The drain helpers pull frames until the reader
 * reports another status and can hand that status back. ArrivingBytes plays the socket: arrive()
 * adds bytes at the end, the reader takes them from the front. Further tests cover what an
 * incomplete frame holds and how oversized lengths and a wrong magic are refused.
 */
#include <QtTest>

#include "protocol/framereader.h"

using namespace TransferProtocol;

namespace {
// The status that ended the loop goes to last. Without it NeedMore, TooLarge and BadMagic look
// alike, as each just ends the list; frames completed before an error are still returned.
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
    // Payloads of 7, 0, 1000 and 3 bytes, each behind a 9-byte header: 16 + 9 + 1009 + 12 = 1046
    // bytes, so a loop over every cut runs 1047 times.
    return makePacket(TransferRequest, "{\"a\":1}") + makePacket(TransferComplete)
        + makePacket(FileData, QByteArray(1000, 'z')) + makePacket(Cancel, "bye");
}

// A device that holds what "arrived" so far, as a socket's read buffer does.
class ArrivingBytes : public QIODevice
{
public:
    ArrivingBytes() { open(QIODevice::ReadOnly); }
    void arrive(const QByteArray &bytes) { m_data += bytes; }
    bool isSequential() const override { return true; }
    // The base class counts bytes QIODevice has already pulled into its own buffer. m_read is past
    // those, so without this term they would be missing from the total.
    qint64 bytesAvailable() const override { return m_data.size() - m_read + QIODevice::bytesAvailable(); }

protected:
    qint64 readData(char *data, qint64 maxSize) override
    {
        // With nothing left this gives 0, which for a sequential device means no bytes for now; -1
        // would mean that no more can ever come.
        const qint64 n = qMin(maxSize, m_data.size() - m_read);
        memcpy(data, m_data.constData() + m_read, size_t(n));
        m_read += n;
        return n;
    }
    qint64 writeData(const char *, qint64) override { return -1; }

private:
    QByteArray m_data;
    qint64 m_read = 0;
};

QList<Frame> drain(FrameReader &reader, QIODevice *device, FrameReader::Status *last = nullptr)
{
    QList<Frame> out;
    Frame f;
    FrameReader::Status st;
    while ((st = reader.next(device, &f)) == FrameReader::Status::Frame)
        out.append(f);
    if (last)
        *last = st;
    return out;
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
        // Both ends count: at 0 the first append is empty, at stream.size() the second one is.
        // Cuts 1 to 8 split the first header, and 16 falls exactly between two frames.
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

    // Straight from a device, with or without bytes appended before: the same frames
    // at every split, and nothing read past the frames taken.
    void fromADeviceAtEveryOffset()
    {
        const QByteArray stream = sampleStream();
        for (int cut = 0; cut <= stream.size(); ++cut) {
            for (bool appendedFirst : {false, true}) {
                FrameReader reader;
                ArrivingBytes device;
                // With appendedFirst the start of a frame lies in the reader and its end comes
                // from the device, so the two sources must be joined in that order.
                if (appendedFirst)
                    reader.append(stream.left(cut));
                else
                    device.arrive(stream.left(cut));
                QList<Frame> frames = drain(reader, &device);
                device.arrive(stream.mid(cut));
                frames += drain(reader, &device);
                QCOMPARE(frames.size(), 4);
                QCOMPARE(frames[0].payload, QByteArray("{\"a\":1}"));
                QVERIFY(frames[1].payload.isEmpty());
                QCOMPARE(frames[2].payload, QByteArray(1000, 'z'));
                QCOMPARE(frames[3].type, Cancel);
                QCOMPARE(reader.pendingBytes(), qint64(0));
            }
        }
        // One frame asked for, one frame read: the rest stays in the device.
        FrameReader reader;
        ArrivingBytes device;
        device.arrive(stream);
        Frame frame;
        QCOMPARE(reader.next(&device, &frame), FrameReader::Status::Frame);
        // The first frame is 9 + 7 = 16 bytes, so 1030 of the 1046 must still be in the device.
        QCOMPARE(device.bytesAvailable(), qint64(stream.size() - HeaderSize - 7));
    }

    // What an incomplete frame holds is what came of it, handed back whole; a frame
    // that declares much and sends little holds little.
    void pendingBytesAreWhatCame()
    {
        FrameReader reader;
        ArrivingBytes device;
        const QByteArray big = makePacket(FileData, QByteArray(3 << 20, 'b'));
        device.arrive(big.left(HeaderSize + 1000));
        QCOMPARE(drain(reader, &device).size(), 0);
        QCOMPARE(reader.pendingBytes(), qint64(HeaderSize + 1000));
        // One frame now comes in three deliveries over both routes: 1009 bytes from the device,
        // 5000 appended, the rest from the device. After the second, pendingData must be the first
        // 6009 bytes, header included.
        reader.append(big.mid(HeaderSize + 1000, 5000));
        QCOMPARE(reader.pendingData(), big.left(HeaderSize + 6000));
        device.arrive(big.mid(HeaderSize + 6000));
        const QList<Frame> frames = drain(reader, &device);
        QCOMPARE(frames.size(), 1);
        QCOMPARE(frames[0].payload, QByteArray(3 << 20, 'b'));
    }

    // A large payload's buffer is used again once its consumer let it go, and not
    // while it still holds it.
    void payloadBuffersAreReused()
    {
        FrameReader reader;
        ArrivingBytes device;
        const QByteArray chunk = makePacket(FileData, QByteArray(MaxChunkSize, 'c'));
        device.arrive(chunk + chunk + chunk);
        Frame first, second;
        QCOMPARE(reader.next(&device, &first), FrameReader::Status::Frame);
        const char *firstBuffer = first.payload.constData();
        QCOMPARE(reader.next(&device, &second), FrameReader::Status::Frame);
        QVERIFY(second.payload.constData() != firstBuffer); // the first is still held
        // Assigning an empty Frame drops the test's reference to the payload. firstBuffer is a
        // bare pointer and keeps nothing alive.
        first = Frame();
        Frame third;
        QCOMPARE(reader.next(&device, &third), FrameReader::Status::Frame);
        QCOMPARE(third.payload.constData(), firstBuffer);
        QCOMPARE(third.payload, QByteArray(MaxChunkSize, 'c'));
    }

    void byteByByte()
    {
        const QByteArray stream = sampleStream();
        FrameReader reader;
        QList<Frame> frames;
        // The empty TransferComplete has no payload byte to wait for, so it must come out with its
        // ninth header byte, the 25th of the stream.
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
        // The header declares type 4 and a length of 0xffffffff, close to 4 GiB, with only 100
        // bytes behind it. The reader has to refuse on the header alone.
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
        // The cap is inclusive and counts the payload without its header: 1000 bytes pass although
        // the frame has 1009, and 1001 are refused.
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
        // The text starts with G where the next magic is due. The complete Ping before it is still
        // delivered, and the error shows only after it.
        reader.append(makePacket(Ping) + "GET / HTTP/1.1\r\n\r\n");
        FrameReader::Status st;
        QCOMPARE(drain(reader, &st).size(), 1);
        QCOMPARE(st, FrameReader::Status::BadMagic);
    }

    void signedTypeByteRoundTrips()
    {
        FrameReader reader;
        // 0xF0 is 240 unsigned and 240 - 256 = -16 as a qint8. A reader that widened the header
        // byte without its sign would report 240.
        reader.append(makePacket(PacketType(qint8(0xF0)), "x"));
        Frame f;
        QCOMPARE(reader.next(&f), FrameReader::Status::Frame);
        QCOMPARE(int(f.type), -16);
    }
};

QTEST_GUILESS_MAIN(TestFrameReader)
#include "tst_framereader.moc"
