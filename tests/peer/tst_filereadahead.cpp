/*
 * Checks FileReadAhead, which reads chunks of a file on another thread and hands them out as
 * finished frames. The first test asks for a whole file at once, collects the frames while events
 * run, opens them and compares bytes and digest with what was written; the second starts and stops
 * the reading over and over. Both keep the same order: start() with an open file, a sealer and a
 * hasher, then the requests, then stop(), and only after that may the file and the hasher go.
 */
#include <QtTest>

#include <QTemporaryDir>

#include "peer/filereadahead.h"
#include "protocol/framereader.h"
#include "security/asyncsha256.h"
#include "platform/sha256.h"
#include "security/sharesecuritymanager.h"
#include "testfiles.h"

using namespace TransferProtocol;

class TestFileReadAhead : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;

    QString writeFile(const QString &name, const QByteArray &content)
    {
        const QString path = m_dir.filePath(name);
        TestFiles::write(path, content);
        return path;
    }

    // Every chunk asked for, taken as it becomes ready.
    static QList<FileReadAhead::Chunk> takeAll(FileReadAhead &ahead, int count)
    {
        QList<FileReadAhead::Chunk> chunks;
        // take() returns false while nothing is ready. The deadline turns a chunk that never comes
        // into a wrong count rather than a test that hangs.
        QDeadlineTimer deadline(10000);
        FileReadAhead::Chunk chunk;
        while (chunks.size() < count && !deadline.hasExpired()) {
            if (ahead.take(&chunk))
                chunks.append(chunk);
            else
                QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        }
        return chunks;
    }

    // Not a slot, so QtTest does not run it as a test; the two _data functions call it for their
    // rows.
    static void plainAndSealed()
    {
        QTest::addColumn<bool>("sealed");
        QTest::newRow("plain") << false;
        QTest::newRow("sealed") << true;
    }

private Q_SLOTS:
    void initTestCase() { QVERIFY(m_dir.isValid()); }

    // The chunks are FileData frames in file order, plain or sealed (sealed on several
    // workers at once), the last one short, then the end of the file; the digest fed
    // is the file's.
    void chunksComeAsFramesInFileOrder_data()
    {
        plainAndSealed();
    }

    void chunksComeAsFramesInFileOrder()
    {
        QFETCH(bool, sealed);
        const qint64 chunkSize = 256 * 1024;
        const QByteArray content = TestFiles::randomBytes(20 * chunkSize + 1234, 5);
        QFile file(writeFile("order.bin", content));
        QVERIFY(file.open(QIODevice::ReadOnly | QIODevice::Unbuffered));
        ShareSecurityManager store(m_dir.filePath(sealed ? "sealed.json" : "plain.json"));
        store.setEncryptionKeyPhrase("read ahead");
        store.setEncryptionEnabled(sealed);
        // The receiving side: a second manager with a file of its own, given the same phrase.
        ShareSecurityManager opener(m_dir.filePath(sealed ? "opener-s.json" : "opener-p.json"));
        opener.setEncryptionKeyPhrase("read ahead");

        int wakes = 0;
        QObject context;
        AsyncSha256 hasher;
        FileReadAhead ahead(&context, [&wakes] { ++wakes; });
        ahead.start(&file, FrameSealer(&store), &hasher);
        const int count = 22; // 21 with data, then the end
        // All requests go out before the first chunk is taken, so several can be in work together.
        // The one past the data is answered with the end of the file.
        for (int i = 0; i < count; ++i)
            ahead.request(chunkSize, false);
        const QList<FileReadAhead::Chunk> chunks = takeAll(ahead, count);
        QCOMPARE(chunks.size(), count);
        QCOMPARE(ahead.outstanding(), 0);

        QByteArray received;
        for (int i = 0; i < count - 1; ++i) {
            const FileReadAhead::Chunk &c = chunks[i];
            QCOMPARE(c.status, FileReadAhead::Chunk::Data);
            // Chunks 0 to 19 are full; chunk 20 holds the remaining 1234 bytes.
            QCOMPARE(c.bytes, i < count - 2 ? chunkSize : qint64(1234));
            FrameReader reader;
            reader.append(c.frame);
            Frame frame;
            QCOMPARE(reader.next(&frame), FrameReader::Status::Frame);
            // Nothing is left over: a chunk is exactly one frame.
            QCOMPARE(reader.pendingBytes(), qint64(0));
            if (sealed) {
                QCOMPARE(frame.type, EncryptedFrame);
                PacketType inner{};
                QByteArray payload;
                QVERIFY(opener.decryptFrame(frame.payload, &inner, &payload));
                // Puts the inner type and the plain bytes in place of the sealed ones, so that the
                // checks below hold for both rows. The chunk's bytes count the plain data, not the
                // frame.
                frame.type = inner;
                frame.payload = payload;
            }
            QCOMPARE(frame.type, FileData);
            QCOMPARE(frame.payload.size(), c.bytes);
            received += frame.payload;
        }
        QCOMPARE(chunks.last().status, FileReadAhead::Chunk::EndOfFile);
        QVERIFY(received == content);

        QString digest;
        // The digest arrives through a callback, so it is waited for while events run.
        hasher.finish(&context, [&digest](const QString &d) { digest = d; });
        QTRY_COMPARE(digest, Sha256::hexHash(content));
        ahead.stop();
    }

    // A sender cancelled while chunks are being read and sealed: stop() returns once
    // the thread has let go of the file, which may then be closed and removed at once,
    // whatever the thread was doing (many rounds, to meet it at every point).
    void stopWhileReadingLetsGoOfTheFile_data()
    {
        plainAndSealed();
    }

    void stopWhileReadingLetsGoOfTheFile()
    {
        QFETCH(bool, sealed);
        const QByteArray content = TestFiles::randomBytes(4 * 1024 * 1024, 9);
        const QString path = writeFile("stop.bin", content);
        ShareSecurityManager store(m_dir.filePath("stop.json"));
        store.setEncryptionKeyPhrase("stop");
        store.setEncryptionEnabled(sealed);
        QObject context;
        // One object serves all rounds, so start() has to work again after stop().
        FileReadAhead ahead(&context, [] {});
        for (int round = 0; round < 300; ++round) {
            // The file and the hasher are made anew each round and freed after stop(); a thread
            // still using either would touch freed memory.
            auto file = std::make_unique<QFile>(path);
            QVERIFY(file->open(QIODevice::ReadOnly | QIODevice::Unbuffered));
            auto hasher = std::make_unique<AsyncSha256>();
            ahead.start(file.get(), FrameSealer(&store), hasher.get());
            // 8 chunks of 256 KiB are half of the 4 MiB, so the end of the file is not reached.
            for (int i = 0; i < 8; ++i)
                ahead.request(256 * 1024, false);
            // Two rounds in three stop at once. The others first sleep for the round's number
            // modulo 200 in microseconds: round 199 sleeps 199, round 202 sleeps 2.
            if (round % 3 == 1)
                QThread::usleep(round % 200);
            ahead.stop();
            QCOMPARE(ahead.outstanding(), 0);
            FileReadAhead::Chunk chunk;
            QVERIFY(!ahead.take(&chunk)); // what was read is dropped
            file.reset();
            hasher.reset();
        }
    }
};

QTEST_GUILESS_MAIN(TestFileReadAhead)
#include "tst_filereadahead.moc"
