/*
 * Tests the ZIP streaming session and the collector that lists its entries. The static byte
 * builders are checked first, against sizes and fields worked out by hand on both sides of the
 * ZIP64 limits. The rest uses real files: initTestCase builds one share, the collector walks it,
 * and a session streams the entries through a loopback socket into a file that Python and unzip
 * read back. The share and the map of its expected contents are set up once, before the data
 * functions that read them. Signals drive the asynchronous parts, so tests connect first, start
 * next and then wait on the event loop.
 */
#include <QtTest>

#include <QJsonArray>
#include <QTemporaryDir>

#include <sys/stat.h>

#include "peer/bandwidthlimiter.h"
#include "web/zipentrycollector.h"
#include "web/zipstreamsession.h"

#include "zipstreamharness.h"

using namespace ZipHarness;

namespace {
// ZIP uses this value in a 32-bit field to say that the real number is in a ZIP64 field. The
// largest number a classic field can hold is therefore one less, 0xFFFFFFFE, which is why the rows
// below test both.
constexpr quint64 Max32 = 0xFFFFFFFF;

// The i / 251 term breaks the 256-byte period that i * 131 alone would have: byte 0 is 0, but byte
// 256 is 1. Bytes 256 KiB apart differ as well, so a chunk sent twice, skipped or swapped changes
// the content.
QByteArray patterned(qint64 size)
{
    // The loop writes each byte, so the buffer needs no clearing first.
    QByteArray data(size, Qt::Uninitialized);
    for (qint64 i = 0; i < size; ++i)
        data[i] = char((i * 131 + i / 251) & 0xff);
    return data;
}

bool writeFile(const QString &path, const QByteArray &data)
{
    // The result is not checked here because a missing folder makes the open below fail. The file
    // closes on return, so its content is on disk before the caller goes on.
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(data) == data.size();
}

// These readers do not check bounds: the caller compares the buffer's length first. They take
// unaligned positions, which the packed ZIP records need, and give the same result on any host
// byte order.
quint16 u16(const QByteArray &b, qsizetype at) { return qFromLittleEndian<quint16>(b.constData() + at); }
quint32 u32(const QByteArray &b, qsizetype at) { return qFromLittleEndian<quint32>(b.constData() + at); }
quint64 u64(const QByteArray &b, qsizetype at) { return qFromLittleEndian<quint64>(b.constData() + at); }

// The entries share one name and have no file behind them. That is enough for size arithmetic, and
// it lets a test use 4 GiB entries without such files.
QList<ZipEntry> entriesOf(const QString &name, const QList<qint64> &sizes)
{
    QList<ZipEntry> entries;
    for (qint64 size : sizes) {
        ZipEntry e;
        e.zipPath = name;
        e.size = size;
        entries.append(e);
    }
    return entries;
}

QStringList sorted(QStringList list)
{
    list.sort();
    return list;
}

// Sorting makes the comparison independent of the order of the walk. Duplicates stay in the list,
// so a file collected twice makes a test fail.
QStringList namesOf(const QList<ZipEntry> &entries)
{
    QStringList names;
    for (const ZipEntry &e : entries)
        names.append(e.zipPath);
    return sorted(names);
}

// File bytes travel as base64 because JSON strings cannot carry arbitrary binary data. A map keeps
// one value per name, so a duplicate entry would not show here; the list from unzipNames does show
// it.
QMap<QString, QByteArray> pythonContents(const QJsonObject &report)
{
    QMap<QString, QByteArray> contents;
    for (const QJsonValue &v : report.value(QStringLiteral("entries")).toArray()) {
        const QJsonObject e = v.toObject();
        contents.insert(e.value(QStringLiteral("name")).toString(),
                        QByteArray::fromBase64(e.value(QStringLiteral("data")).toString().toLatin1()));
    }
    return contents;
}

// A limiter whose clock stands still until released; then each reading moves it a
// second on, so every later request is granted in full.
struct HeldLimiter
{
    // The clock lambda reads this and the flag below, so both are declared before the limiter and
    // hold their values before its constructor runs. The lambda also captures this, so a
    // HeldLimiter must not be copied or moved.
    qint64 now = 0;
    bool released = false;
    BandwidthLimiter limiter;

    explicit HeldLimiter(const QString &settingsFile)
        : limiter([this] { return released ? (now += 1000000000) : now; }, settingsFile)
    {
        limiter.setLimit(1 << 20); // a 256 KiB bucket: exactly one chunk before the hold
    }
};

// One session streaming the entries over a fresh loopback pair into a file.
struct Download
{
    // Members are destroyed in reverse order, so the sink goes before the socket pair whose client
    // it was given. The session deletes itself, hence the QPointer, which turns null when that
    // happens.
    LoopbackPair pair;
    std::unique_ptr<ArchiveSink> sink;
    QPointer<ZipStreamSession> session;
    bool finished = false;
    bool aborted = false;

    bool begin(const QString &zipName, const QList<ZipEntry> &entries, const QString &out,
               BandwidthLimiter *limiter = nullptr)
    {
        // The pair must be open first: the sink and the session below take their sockets from it.
        if (!pair.open())
            return false;
        sink = std::make_unique<ArchiveSink>(&pair.client, out);
        session = new ZipStreamSession(pair.serverSide, zipName, entries);
        if (limiter)
            session->setBandwidthLimiter(limiter);
        // Connected before start(), so a signal sent while start() is still running is not missed.
        // The lambdas write into this struct, which therefore has to outlive the session.
        QObject::connect(session, &ZipStreamSession::finished, [this] { finished = true; });
        QObject::connect(session, &ZipStreamSession::aborted, [this] { aborted = true; });
        session->start();
        return true;
    }
    bool waitClosed() { return waitUntil([this] { return sink->closed; }); }
};
}

// Tests that change or delete a file keep it in the temporary folder beside the share, so the
// share stays the same for the tests that follow. A visible regular file added to the share must
// also go into m_shareFiles, or the whole-share comparisons fail.
class TestZipStreamSession : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir{QDir(qEnvironmentVariable("HB_TEST_TMP", QDir::tempPath())).filePath("zip-XXXXXX")};
    QString m_share;
    QMap<QString, QByteArray> m_shareFiles; // archive name of the whole share -> content

    QString path(const QString &name) const { return m_dir.filePath(name); }
    // Keeps the limiter's settings in the temporary folder, which is removed after the run.
    QString settingsFile() const { return path(QStringLiteral("limiter.ini")); }

private Q_SLOTS:
    // A share with text, an empty file, nested Chinese names, a file of several
    // chunks, unfinished uploads, hidden entries, a named pipe and links in and out.
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        // A QSignalSpy stores signal arguments as QVariant. endsWhenClientIsGone reads the socket
        // pointer back from one, so the type is registered before any spy is made.
        qRegisterMetaType<QTcpSocket *>();
        m_share = path(QStringLiteral("我的共享"));
        // big.bin has 614407 bytes. With chunks of 262144 that makes two full ones and a last one
        // of 90119, so a partial final read is covered too.
        m_shareFiles = {
            {QStringLiteral("hello.txt"), QByteArray("Hello, ZIP!\n")},
            {QStringLiteral("empty.txt"), QByteArray()},
            {QStringLiteral("子目录/深层/文件.txt"), QStringLiteral("嵌套的中文内容\n").toUtf8()},
            {QStringLiteral("docs/readme.md"), QByteArray("# docs\n")},
            {QStringLiteral("docs/guide.txt"), QByteArray("guide")},
            {QStringLiteral("big.bin"), patterned(600 * 1024 + 7)},
        };
        for (auto it = m_shareFiles.cbegin(); it != m_shareFiles.cend(); ++it)
            QVERIFY(writeFile(m_share + '/' + it.key(), it.value()));
        // These names stay out of m_shareFiles, so one of them turning up in an archive breaks the
        // comparison with its keys. The partial folder holds nothing else, which gives collect() a
        // folder that exists but yields no entries.
        for (const char *name : {"upload.bin.vqmz_part", "upload.bin.vqmz_meta", ".hidden", ".hiddendir/inside.txt",
                                 "partial/clip.mp4.vqmz_part", "partial/clip.mp4.vqmz_meta"})
            QVERIFY(writeFile(m_share + '/' + QString::fromLatin1(name), "not for the archive"));
        // The folder is a sibling of the share, within reach of the ".." links below.
        QVERIFY(writeFile(path(QStringLiteral("outside/secret.txt")), "outside the share"));
        // A relative target is resolved from the folder the link is in, so this one stays inside
        // the share while the next two lead out of it.
        QVERIFY(QFile::link(QStringLiteral("hello.txt"), m_share + QStringLiteral("/inside-link.txt")));
        QVERIFY(QFile::link(QStringLiteral("../outside/secret.txt"), m_share + QStringLiteral("/outside-link.txt")));
        QVERIFY(QFile::link(QStringLiteral("../outside"), m_share + QStringLiteral("/outdir")));
        // The link points back to the share's root. A walk that followed it would find
        // docs/loop/hello.txt, docs/loop/docs/loop and so on; no such name is expected.
        QVERIFY(QFile::link(QStringLiteral(".."), m_share + QStringLiteral("/docs/loop")));
        // Opening a named pipe for reading would block the event loop until a writer came.
        QCOMPARE(::mkfifo(QFile::encodeName(m_share + QStringLiteral("/pipe")).constData(), 0600), 0);
        // Added only now: had it been in the map for the writing loop above, a regular file would
        // already occupy the name and creating the link would fail. A link to a file inside the
        // share counts as an entry of its own, with the target's bytes.
        m_shareFiles.insert(QStringLiteral("inside-link.txt"), m_shareFiles.value(QStringLiteral("hello.txt")));

        QFile hello(m_share + QStringLiteral("/hello.txt"));
        // ReadWrite keeps the content, where WriteOnly would empty the file. The time is set after
        // the last write, since a later write would replace it.
        QVERIFY(hello.open(QIODevice::ReadWrite));
        // The odd second is deliberate: DOS times count in steps of two seconds, so the archive
        // must show 5:06:08.
        QVERIFY(hello.setFileTime(QDateTime(QDate(2021, 3, 4), QTime(5, 6, 9)), QFileDevice::FileModificationTime));
    }

    void archiveSize_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QList<qint64>>("sizes");
        QTest::addColumn<quint64>("expected");
        // local part 30 + n + s + 16 (24 with ZIP64 sizes); central 46 + n + extra;
        // end 22, or 98 with the ZIP64 end record and locator.
        QTest::newRow("no entries: the end record alone") << "a" << QList<qint64>{} << quint64(22);
        // Local part 30 + 5 + 3 + 16 = 54, central record 46 + 5 = 51, end record 22: 127 bytes in
        // all.
        QTest::newRow("a.txt with 3 bytes") << "a.txt" << QList<qint64>{3} << quint64(30 + 5 + 3 + 16 + 46 + 5 + 22);
        // Six characters, but 3 + 3 + 4 = 10 bytes in UTF-8. The name is stored in both the local
        // header and the central record, so a wrong length would count twice.
        QTest::newRow("UTF-8 length of the name counts") << QStringLiteral("文件.txt") << QList<qint64>{3}
                                                        << quint64(30 + 10 + 3 + 16 + 46 + 10 + 22);
        QTest::newRow("negative size stores nothing") << "a" << QList<qint64>{-5} << quint64(30 + 1 + 16 + 46 + 1 + 22);
        // The overhead of the local part is 30 + 1 + 16 = 47, so it ends at exactly 0xFFFFFFFE.
        // That is where the directory starts, and the highest offset the classic end record can
        // state.
        QTest::newRow("directory ending just below 0xFFFFFFFF stays classic")
            << "a" << QList<qint64>{qint64(Max32 - 1 - 47)} << quint64(Max32 - 1 + 47 + 22);
        // The size still fits, but the directory now starts 47 bytes past 0xFFFFFFFE. Only the end
        // needs ZIP64: 56 for its record, 20 for the locator and 22 for the classic record make
        // 98.
        QTest::newRow("0xFFFFFFFE bytes: classic entry, ZIP64 end for the directory offset")
            << "a" << QList<qint64>{qint64(Max32 - 1)} << quint64(30 + 1 + (Max32 - 1) + 16 + 46 + 1 + 98);
        // This size equals the marker, so it can't be stored in the classic field. The descriptor
        // grows from 16 to 24 bytes, and the central record gains 20: a 4-byte extra header and
        // two 8-byte sizes.
        QTest::newRow("0xFFFFFFFF bytes: ZIP64 sizes")
            << "a" << QList<qint64>{qint64(Max32)} << quint64(30 + 1 + Max32 + 24 + 46 + 1 + 20 + 98);
        QTest::newRow("2^32 bytes: ZIP64 sizes")
            << "a" << QList<qint64>{qint64(1) << 32} << quint64(30 + 1 + (quint64(1) << 32) + 24 + 46 + 1 + 20 + 98);
        // The first local part fills 0xFFFFFFFE bytes, so the second header starts at the last
        // offset a classic record can hold.
        QTest::newRow("second header at 0xFFFFFFFE: no extra field")
            << "a" << QList<qint64>{qint64(Max32 - 1 - 47), 3}
            << quint64((Max32 - 1) + (30 + 1 + 3 + 16) + 2 * (46 + 1) + 98);
        // One byte more and the second offset needs ZIP64. Its extra field is 4 + 8 = 12 bytes,
        // because the size of 3 still fits in the classic fields.
        QTest::newRow("second header at 0xFFFFFFFF: offset-only extra field")
            << "a" << QList<qint64>{qint64(Max32 - 47), 3}
            << quint64(Max32 + (30 + 1 + 3 + 16) + (46 + 1) + (46 + 1 + 12) + 98);
        // The first entry starts at 0 and needs sizes only, 20 bytes. The second needs sizes and
        // offset, 4 + 16 + 8 = 28.
        QTest::newRow("header past 0xFFFFFFFF after a ZIP64 entry: both in the extra field")
            << "a" << QList<qint64>{qint64(Max32), qint64(Max32)}
            << quint64(2 * (30 + 1 + Max32 + 24) + (46 + 1 + 20) + (46 + 1 + 28) + 98);
        // The entry count is a 16-bit field with 0xFFFF as its marker, so 65534 is the last
        // classic count. At 94 bytes per entry these archives are about 6 MB, so the count alone
        // decides between the two end records.
        QTest::newRow("65534 entries: classic end record")
            << "a" << QList<qint64>(65534, 0) << quint64(65534) * (30 + 1 + 16 + 46 + 1) + 22;
        QTest::newRow("65535 entries: ZIP64 end records")
            << "a" << QList<qint64>(65535, 0) << quint64(65535) * (30 + 1 + 16 + 46 + 1) + 98;
    }
    void archiveSize()
    {
        QFETCH(QString, name);
        QFETCH(QList<qint64>, sizes);
        QFETCH(quint64, expected);
        QCOMPARE(ZipStreamSession::archiveSize(entriesOf(name, sizes)), expected);
    }

    // The central directory for records past the classic limits, field by field.
    void centralDirectory_data()
    {
        // The rows need not describe a possible archive. A header at 0xFFFFFFFF with the directory
        // at 100 could not occur, but it tests one limit on its own.
        QTest::addColumn<quint64>("size");
        QTest::addColumn<quint64>("headerOffset");
        QTest::addColumn<int>("count");
        QTest::addColumn<quint64>("directoryOffset");
        QTest::addColumn<int>("versionNeeded");
        QTest::addColumn<int>("extraLength");
        QTest::addColumn<bool>("zip64End");
        QTest::newRow("small entry") << quint64(3) << quint64(0) << 1 << quint64(54) << 20 << 0 << false;
        QTest::newRow("size 0xFFFFFFFE") << Max32 - 1 << quint64(0) << 1 << quint64(100) << 20 << 0 << false;
        // One ZIP64 record brings in the ZIP64 end records, although the count of 1 and the offset
        // of 100 would fit the classic one. The record itself asks for version 45 instead of 20.
        QTest::newRow("size 0xFFFFFFFF") << Max32 << quint64(0) << 1 << quint64(100) << 45 << 20 << true;
        QTest::newRow("size 2^32") << (quint64(1) << 32) << quint64(0) << 1 << quint64(100) << 45 << 20 << true;
        QTest::newRow("header at 0xFFFFFFFE") << quint64(3) << Max32 - 1 << 1 << quint64(100) << 20 << 0 << false;
        QTest::newRow("header at 0xFFFFFFFF") << quint64(3) << Max32 << 1 << quint64(100) << 45 << 12 << true;
        QTest::newRow("size and header past 32 bits") << Max32 << Max32 << 1 << quint64(100) << 45 << 28 << true;
        // The limit is crossed by the directory, not by an entry, so the record stays at version
        // 20 without an extra field and only the end changes.
        QTest::newRow("directory at 0xFFFFFFFF") << quint64(3) << quint64(0) << 1 << Max32 << 20 << 0 << true;
        QTest::newRow("65534 records") << quint64(0) << quint64(0) << 65534 << quint64(100) << 20 << 0 << false;
        QTest::newRow("65535 records") << quint64(0) << quint64(0) << 65535 << quint64(100) << 20 << 0 << true;
    }
    void centralDirectory()
    {
        QFETCH(quint64, size);
        QFETCH(quint64, headerOffset);
        QFETCH(int, count);
        QFETCH(quint64, directoryOffset);
        QFETCH(int, versionNeeded);
        QFETCH(int, extraLength);
        QFETCH(bool, zip64End);

        // The same record is repeated count times, so checking the first one and the total length
        // covers them all.
        ZipCentralRecord r;
        r.name = "a";
        r.crc32 = 0x12345678;
        r.size = size;
        r.headerOffset = headerOffset;
        r.dosTime = 0x1234;
        r.dosDate = 0x5678;
        // The test sets both flags itself, with the marker value counting as too large, because
        // centralDirectory is handed finished records.
        r.zip64Sizes = size >= Max32;
        r.zip64Offset = headerOffset >= Max32;
        const QByteArray out = ZipStreamSession::centralDirectory(QList<ZipCentralRecord>(count, r), directoryOffset);

        const qsizetype headerSize = 46 + 1 + extraLength;
        const quint64 dirSize = quint64(headerSize) * quint64(count);
        // For 65535 records the directory takes 65535 * 47 = 3080145 bytes, followed by 98 bytes
        // of end records.
        QCOMPARE(out.size(), qsizetype(dirSize) + (zip64End ? 98 : 22));
        QCOMPARE(u32(out, 0), 0x02014B50u);
        QCOMPARE(u16(out, 4), quint16(0x032D)); // ZIP 4.5 on Unix
        QCOMPARE(int(u16(out, 6)), versionNeeded);
        // Bit 3 says that CRC and sizes follow the data in a descriptor, bit 11 that the name is
        // UTF-8. The local header must carry the same flags.
        QCOMPARE(u16(out, 8), quint16(0x0808));
        // Method 0 means stored. Without compression both size fields hold the same number, which
        // is why they are compared with one value below.
        QCOMPARE(u16(out, 10), quint16(0));
        QCOMPARE(u16(out, 12), quint16(0x1234));
        QCOMPARE(u16(out, 14), quint16(0x5678));
        QCOMPARE(u32(out, 16), 0x12345678u);
        const quint32 size32 = r.zip64Sizes ? quint32(Max32) : quint32(size);
        QCOMPARE(u32(out, 20), size32);
        QCOMPARE(u32(out, 24), size32);
        QCOMPARE(u16(out, 28), quint16(1));
        QCOMPARE(int(u16(out, 30)), extraLength);
        QCOMPARE(u16(out, 32), quint16(0)); // comment
        QCOMPARE(u16(out, 34), quint16(0)); // disk
        QCOMPARE(u16(out, 36), quint16(0)); // internal attributes
        // The upper 16 bits hold the Unix mode. Readers take it as such because the version field
        // above names Unix as the host.
        QCOMPARE(u32(out, 38), 0100644u << 16); // a regular file, rw-r--r--
        QCOMPARE(u32(out, 42), r.zip64Offset ? quint32(Max32) : quint32(headerOffset));
        // The extra field follows the 46 fixed bytes and the one-byte name. Its length field
        // leaves out its own 4-byte header, so 20, 12 and 28 bytes are stated as 16, 8 and 24.
        if (extraLength > 0) {
            QCOMPARE(u16(out, 47), quint16(1));
            QCOMPARE(int(u16(out, 49)), extraLength - 4);
            qsizetype at = 51;
            // Sizes come before the offset, and a value is present only if its classic field holds
            // the marker. The offset is thus at 51 when it stands alone and at 67 after the two
            // sizes.
            if (r.zip64Sizes) {
                QCOMPARE(u64(out, at), size);
                QCOMPARE(u64(out, at + 8), size);
                at += 16;
            }
            if (r.zip64Offset)
                QCOMPARE(u64(out, at), headerOffset);
        }

        // The archive comment is empty, so the classic end record is always the last 22 bytes,
        // with or without ZIP64 records before it.
        const qsizetype end = out.size() - 22;
        QCOMPARE(u32(out, end), 0x06054B50u);
        QCOMPARE(u32(out, end + 4), 0u); // both disk numbers
        const quint16 count16 = count >= 65535 ? quint16(0xFFFF) : quint16(count);
        QCOMPARE(u16(out, end + 8), count16);
        QCOMPARE(u16(out, end + 10), count16);
        // Stated in full even next to ZIP64 records: the largest directory in these rows is about
        // 3 MB, far below the 32-bit limit.
        QCOMPARE(u32(out, end + 12), quint32(dirSize));
        QCOMPARE(u32(out, end + 16), directoryOffset >= Max32 ? quint32(Max32) : quint32(directoryOffset));
        QCOMPARE(u16(out, end + 20), quint16(0));
        if (zip64End) {
            // The ZIP64 end record directly follows the directory and is 56 bytes long. The
            // 20-byte locator comes next, then the classic end record.
            const qsizetype rec = qsizetype(dirSize);
            QCOMPARE(u32(out, rec), 0x06064B50u);
            // The record's length does not count its signature or this field: 56 - 4 - 8 = 44.
            QCOMPARE(u64(out, rec + 4), quint64(44));
            QCOMPARE(u16(out, rec + 12), quint16(45));
            QCOMPARE(u16(out, rec + 14), quint16(45));
            QCOMPARE(u64(out, rec + 16), quint64(0)); // both disk numbers
            QCOMPARE(u64(out, rec + 24), quint64(count));
            QCOMPARE(u64(out, rec + 32), quint64(count));
            QCOMPARE(u64(out, rec + 40), dirSize);
            QCOMPARE(u64(out, rec + 48), directoryOffset);
            QCOMPARE(u32(out, rec + 56), 0x07064B50u);
            QCOMPARE(u32(out, rec + 60), 0u);
            // The locator gives the position of the ZIP64 end record from the start of the
            // archive, so the directory's own offset has to be added.
            QCOMPARE(u64(out, rec + 64), directoryOffset + dirSize);
            QCOMPARE(u32(out, rec + 72), 1u);
        }
    }

    void localHeaderAndDescriptor_data()
    {
        QTest::addColumn<bool>("zip64Sizes");
        QTest::addColumn<int>("version");
        QTest::addColumn<int>("descriptorSize");
        QTest::newRow("classic") << false << 20 << 16;
        QTest::newRow("ZIP64 sizes") << true << 45 << 24;
    }
    void localHeaderAndDescriptor()
    {
        QFETCH(bool, zip64Sizes);
        QFETCH(int, version);
        QFETCH(int, descriptorSize);
        ZipEntry entry;
        entry.dosTime = 0xABCD;
        entry.dosDate = 0x1357;
        // The name is 14 bytes long: 6 for the folder, 1 for the slash, 3 and 4 for the file. The
        // length field must count these, not the 9 characters.
        const QByteArray name = QStringLiteral("目录/名.txt").toUtf8();
        const QByteArray h = ZipStreamSession::localHeader(entry, name, zip64Sizes);
        QCOMPARE(h.size(), 30 + name.size());
        QCOMPARE(u32(h, 0), 0x04034B50u);
        QCOMPARE(int(u16(h, 4)), version);
        QCOMPARE(u16(h, 6), quint16(0x0808));
        QCOMPARE(u16(h, 8), quint16(0));
        QCOMPARE(u16(h, 10), quint16(0xABCD));
        QCOMPARE(u16(h, 12), quint16(0x1357));
        QCOMPARE(h.mid(14, 12), QByteArray(12, '\0')); // CRC and sizes come later
        QCOMPARE(int(u16(h, 26)), int(name.size()));
        // No extra field even with ZIP64 sizes. Version 45 is then the only difference in the
        // local header, and the sizes appear in the longer descriptor.
        QCOMPARE(u16(h, 28), quint16(0));
        QCOMPARE(h.mid(30), name);

        // The ZIP64 size has different non-zero upper and lower halves, so a truncated or swapped
        // value shows up. The classic case uses the largest size that still fits.
        const quint64 size = zip64Sizes ? (quint64(5) << 32) + 9 : 0xFFFFFFFEu;
        const QByteArray d = ZipStreamSession::dataDescriptor(0xCAFEBABE, size, zip64Sizes);
        QCOMPARE(int(d.size()), descriptorSize);
        QCOMPARE(u32(d, 0), 0x08074B50u);
        QCOMPARE(u32(d, 4), 0xCAFEBABEu);
        if (zip64Sizes) {
            QCOMPARE(u64(d, 8), size);
            QCOMPARE(u64(d, 16), size);
        } else {
            QCOMPARE(u32(d, 8), quint32(size));
            QCOMPARE(u32(d, 12), quint32(size));
        }
    }

    void dosTime_data()
    {
        QTest::addColumn<QDateTime>("local");
        QTest::addColumn<int>("time");
        QTest::addColumn<int>("date");
        // Time packs hour, minute and half the seconds, so 8 seconds become 4. Date packs the
        // years since 1980, month and day, so 2021 becomes 41.
        QTest::newRow("ordinary") << QDateTime(QDate(2021, 3, 4), QTime(5, 6, 8)) << ((5 << 11) | (6 << 5) | 4)
                                  << ((41 << 9) | (3 << 5) | 4);
        QTest::newRow("odd seconds round down") << QDateTime(QDate(1980, 1, 1), QTime(23, 59, 59))
                                                << ((23 << 11) | (59 << 5) | 29) << ((1 << 5) | 1);
        // Only the year is raised to 1980; month and day stay, giving 15 June 1980.
        QTest::newRow("before 1980 counts as 1980") << QDateTime(QDate(1975, 6, 15), QTime(12, 0)) << (12 << 11)
                                                    << ((6 << 5) | 15);
        QTest::newRow("2107 is the last year") << QDateTime(QDate(2107, 12, 31), QTime(0, 0)) << 0
                                               << ((127 << 9) | (12 << 5) | 31);
        // The year has 7 bits, so 2108 - 1980 = 128 wraps to 0 and the date reads as 1 January
        // 1980.
        QTest::newRow("2108 loses the year's high bits") << QDateTime(QDate(2108, 1, 1), QTime(0, 0)) << 0
                                                         << ((1 << 5) | 1);
        // An invalid QDateTime gives 0 for both words, not a made-up date.
        QTest::newRow("unknown time") << QDateTime() << 0 << 0;
    }
    void dosTime()
    {
        QFETCH(QDateTime, local);
        QFETCH(int, time);
        QFETCH(int, date);
        QCOMPARE(int(ZipEntry::toDosTime(local)), time);
        QCOMPARE(int(ZipEntry::toDosDate(local)), date);
    }

    void requestedPaths_data()
    {
        QTest::addColumn<QString>("pathsJson");
        QTest::addColumn<QStringList>("pathItems");
        QTest::addColumn<QStringList>("expected");
        // The empty string stands for the share's root, so a request that names nothing still
        // yields one path.
        QTest::newRow("nothing: the whole share") << QString() << QStringList() << QStringList{QString()};
        QTest::newRow("array first, then path items")
            << R"(["a","sub/b"])" << QStringList{"c", "d"} << QStringList{"a", "sub/b", "c", "d"};
        // QJsonValue::toString() returns an empty string for a number or null, and that means the
        // root. Such elements are kept, not dropped.
        QTest::newRow("non-string elements are the root")
            << R"(["a",1,null])" << QStringList() << QStringList{"a", QString(), QString()};
        QTest::newRow("not JSON: path items only") << "[a" << QStringList{"c"} << QStringList{"c"};
        // Nothing usable is left here, so the same fallback to the whole share applies as for an
        // empty request.
        QTest::newRow("not an array: path items only") << R"({"a":1})" << QStringList() << QStringList{QString()};
    }
    void requestedPaths()
    {
        QFETCH(QString, pathsJson);
        QFETCH(QStringList, pathItems);
        QFETCH(QStringList, expected);
        QCOMPARE(ZipEntryCollector::requestedPaths(pathsJson, pathItems), expected);
    }

    // Which files a request puts into the archive, under which names.
    void collect_data()
    {
        QTest::addColumn<QStringList>("requested");
        QTest::addColumn<QString>("archiveName");
        QTest::addColumn<QStringList>("names");
        const QString shareZip = QStringLiteral("我的共享.zip");
        // The expected names come from the map filled in initTestCase, which QtTest runs before
        // any data function.
        QTest::newRow("whole share: hidden, partial and escaping files left out")
            << QStringList{QString()} << shareZip << sorted(m_shareFiles.keys());
        QTest::newRow("one folder: names without its prefix")
            << QStringList{"docs"} << "docs.zip" << QStringList{"guide.txt", "readme.md"};
        QTest::newRow("one nested folder") << QStringList{QStringLiteral("子目录/深层")} << QStringLiteral("深层.zip")
                                           << QStringList{QStringLiteral("文件.txt")};
        // With more than one path the prefixes are needed to tell equal names in different folders
        // apart, and the archive takes the share's name.
        QTest::newRow("two folders keep their prefixes")
            << QStringList{"docs", QStringLiteral("子目录")} << shareZip
            << QStringList{"docs/guide.txt", "docs/readme.md", QStringLiteral("子目录/深层/文件.txt")};
        QTest::newRow("file at the root") << QStringList{"hello.txt"} << "hello.txt.zip" << QStringList{"hello.txt"};
        QTest::newRow("file in a folder keeps its folders")
            << QStringList{"docs/guide.txt"} << "guide.txt.zip" << QStringList{"docs/guide.txt"};
        QTest::newRow("backslashes separate too")
            << QStringList{"docs\\guide.txt"} << "guide.txt.zip" << QStringList{"docs/guide.txt"};
        // Four requests overlap: "./hello.txt" is cleaned to the same name as the first, and docs
        // already contains the guide.
        QTest::newRow("a file reached several times appears once")
            << QStringList{"hello.txt", "./hello.txt", "docs", "docs/guide.txt"} << shareZip
            << QStringList{"docs/guide.txt", "docs/readme.md", "hello.txt"};
        // A refused path gives an empty list, not an error. The archive name is still formed from
        // the last part of the path, so no folder from outside appears in it.
        QTest::newRow("climbing out is refused") << QStringList{"../outside/secret.txt"} << "secret.txt.zip"
                                                 << QStringList();
        QTest::newRow("a link to a file outside is refused") << QStringList{"outside-link.txt"}
                                                             << "outside-link.txt.zip" << QStringList();
        QTest::newRow("a link to a folder outside is refused") << QStringList{"outdir"} << "outdir.zip"
                                                               << QStringList();
        QTest::newRow("a named pipe is no file") << QStringList{"pipe"} << "pipe.zip" << QStringList();
        QTest::newRow("only unfinished uploads: nothing") << QStringList{"partial"} << "partial.zip" << QStringList();
        QTest::newRow("missing path: nothing") << QStringList{"nope", "docs/nope"} << shareZip << QStringList();
    }
    void collect()
    {
        QFETCH(QStringList, requested);
        QFETCH(QString, archiveName);
        QFETCH(QStringList, names);
        QCOMPARE(ZipEntryCollector::archiveName(QStringLiteral("我的共享"), requested), archiveName);
        ZipEntryCollector collector(m_share, requested);
        QList<ZipEntry> found;
        bool signalled = false;
        // finished has to arrive even when nothing was found; otherwise the rows that expect an
        // empty list would end in a failed wait.
        connect(&collector, &ZipEntryCollector::finished, this, [&](const QList<ZipEntry> &entries) {
            found = entries;
            signalled = true;
        });
        collector.start();
        QVERIFY(waitUntil([&] { return signalled; }));
        QCOMPARE(namesOf(found), names);
    }

    // A big share must not stall the server: the walk hands the event loop back
    // between slices, and a slice size of one loses nothing.
    void walkYieldsToEventLoop()
    {
        ZipEntryCollector collector(m_share, {QString()});
        collector.setSliceSize(1);
        int turns = 0;
        // A timer with interval 0 fires once per pass of the event loop, so turns counts how often
        // the walk gave control back.
        QTimer ticker;
        connect(&ticker, &QTimer::timeout, this, [&] { ++turns; });
        ticker.start(0);
        collector.start();
        // start() must return with the walk still open; a collector that did everything inside the
        // call would fail here.
        QVERIFY(!collector.isFinished());
        QVERIFY(waitUntil([&] { return collector.isFinished(); }));
        // The share holds more than ten files and links, so a slice size of one leads to well over
        // ten slices. If the walk never yielded, turns would stay near 0.
        QVERIFY2(turns >= 10, qPrintable(QStringLiteral("only %1 event-loop turns during the walk").arg(turns)));
        QCOMPARE(namesOf(collector.entries()), sorted(m_shareFiles.keys()));
    }

    // The whole share over a real socket: the head, the exact length, and two
    // independent readers accept the archive with the right names and bytes.
    void streamsShareReadableByPythonAndUnzip()
    {
        ZipEntryCollector collector(m_share, {QString()});
        collector.start();
        QVERIFY(waitUntil([&] { return collector.isFinished(); }));
        const QList<ZipEntry> entries = collector.entries();

        Download dl;
        const QString out = path(QStringLiteral("share.zip"));
        QVERIFY(dl.begin(QStringLiteral("我的共享.zip"), entries, out));
        QVERIFY(dl.waitClosed());
        QVERIFY(dl.sink->ok());
        QVERIFY(dl.finished);
        QVERIFY(!dl.aborted);

        const quint64 size = ZipStreamSession::archiveSize(entries);
        // Compared as one string, so order and line ends of the headers count too. The Chinese
        // file name is sent as percent-encoded UTF-8, three bytes for each character.
        QCOMPARE(dl.sink->head,
                 QByteArray("HTTP/1.1 200 OK\r\n"
                            "Content-Type: application/zip\r\n"
                            "Content-Length: ") + QByteArray::number(size) +
                     "\r\nContent-Disposition: attachment; "
                     "filename*=UTF-8''%E6%88%91%E7%9A%84%E5%85%B1%E4%BA%AB.zip\r\n"
                     "Connection: close\r\n\r\n");
        QCOMPARE(dl.sink->bodyBytes, qint64(size));

        const QJsonObject report = inspectWithPython(out);
        QVERIFY2(!report.contains("error"), qPrintable(report.value("error").toString()));
        // Python's testzip() returns the name of the first entry with a wrong CRC, or None if
        // there is none, which arrives here as null.
        QVERIFY2(report.value("testzip").isNull(), qPrintable(report.value("testzip").toString()));
        QCOMPARE(pythonContents(report), m_shareFiles);
        for (const QJsonValue &v : report.value("entries").toArray()) {
            const QJsonObject e = v.toObject();
            // The flag is expected on ASCII names as well, since the session sets it regardless of
            // the name.
            QVERIFY2(e.value("utf8Flag").toBool(), qPrintable(e.value("name").toString()));
            if (e.value("name").toString() == QLatin1String("hello.txt"))
                QCOMPARE(e.value("dateTime").toArray(), (QJsonArray{2021, 3, 4, 5, 6, 8}));
        }
        QString unzipOutput;
        QVERIFY2(unzipTests(out, &unzipOutput), qPrintable(unzipOutput));
        QCOMPARE(sorted(unzipNames(out)), sorted(m_shareFiles.keys())); // UTF-8 names, not code page 437
        QTRY_VERIFY(dl.session.isNull()); // deleted itself
    }

    // A file that changed between listing and streaming, or while streaming, still
    // gives a valid archive of the announced length holding exactly its listed size.
    void changedFileKeepsAnnouncedLength_data()
    {
        QTest::addColumn<qint64>("listedSize");
        QTest::addColumn<qint64>("newSize");
        QTest::addColumn<bool>("duringStream");
        QTest::newRow("shrank before the stream") << qint64(300000) << qint64(1000) << false;
        QTest::newRow("emptied before the stream") << qint64(300000) << qint64(0) << false;
        // 1 MiB is four chunks, and 300000 is more than the one chunk of 262144 already sent. The
        // entry must then hold 300000 real bytes and 748576 zeros.
        QTest::newRow("shrank after the first chunk") << qint64(1 << 20) << qint64(300000) << true;
        // The archive takes the first 300000 bytes; the 100000 added after the listing are left
        // out.
        QTest::newRow("grew before the stream") << qint64(300000) << qint64(400000) << false;
    }
    void changedFileKeepsAnnouncedLength()
    {
        QFETCH(qint64, listedSize);
        QFETCH(qint64, newSize);
        QFETCH(bool, duringStream);
        const QString file = path(QStringLiteral("changing.bin"));
        // Made as long as the larger of the two sizes, so left() gives the right content both for
        // the listed state and for the changed one.
        const QByteArray original = patterned(qMax(listedSize, newSize));
        QVERIFY(writeFile(file, original.left(listedSize)));
        QList<ZipEntry> entries;
        QVERIFY(ZipEntryCollector::appendZipEntry(entries, QFileInfo(file), QStringLiteral("changing.bin")));
        // This entry follows the changed one. It reads back correctly only if the padded entry
        // took up exactly its announced length.
        QVERIFY(ZipEntryCollector::appendZipEntry(entries, QFileInfo(m_share + "/hello.txt"), "after.txt"));
        QCOMPARE(entries.first().size, listedSize);
        // The file is resized and rewritten in place, not replaced, so a session that already has
        // it open sees the change too.
        auto change = [&] {
            QFile f(file);
            return f.open(QIODevice::ReadWrite) && f.resize(newSize) && f.seek(0) &&
                   f.write(original.left(newSize)) == newSize;
        };

        HeldLimiter held(settingsFile());
        // Releasing the limiter before the start means the stream runs without a pause, after the
        // file has changed.
        if (!duringStream) {
            QVERIFY(change());
            held.released = true;
        }
        Download dl;
        const QString out = path(QStringLiteral("changed.zip"));
        QVERIFY(dl.begin(QStringLiteral("changed.zip"), entries, out, &held.limiter));
        qint64 readBefore = 0;
        if (duringStream) {
            // The held limiter lets exactly one chunk through, then the session waits
            // on its retry timer.
            readBefore = ZipStreamSession::ChunkSize;
            // The body starts with a local header of 30 + 12 bytes, as "changing.bin" has 12
            // characters. Once the chunk after it has arrived, the session has read that much and
            // no more.
            QVERIFY(waitUntil([&] { return dl.sink->bodyBytes >= 30 + 12 + readBefore; }));
            QVERIFY(!dl.sink->closed);
            QVERIFY(change());
            held.released = true;
        }
        QVERIFY(dl.waitClosed());
        QVERIFY(dl.finished);
        QCOMPARE(dl.sink->bodyBytes, dl.sink->contentLength());
        QCOMPARE(dl.sink->bodyBytes, qint64(ZipStreamSession::archiveSize(entries)));

        // Bytes sent before the change can't be taken back, so at least readBefore of them remain,
        // and never more than the listed size. Shrinking from 300000 to 1000 before the start
        // keeps 1000 bytes and pads 299000 zeros.
        const qint64 kept = qMin(listedSize, qMax(readBefore, newSize));
        const QByteArray expected = original.left(kept) + QByteArray(listedSize - kept, '\0');
        const QJsonObject report = inspectWithPython(out);
        QVERIFY2(!report.contains("error"), qPrintable(report.value("error").toString()));
        QVERIFY(report.value("testzip").isNull());
        const QMap<QString, QByteArray> contents = pythonContents(report);
        // The lengths are compared separately so that a wrong one is reported as a number.
        QCOMPARE(contents.value("changing.bin").size(), expected.size());
        QVERIFY(contents.value("changing.bin") == expected);
        QCOMPARE(contents.value("after.txt"), m_shareFiles.value("hello.txt"));
    }

    // A file gone when its turn comes ends the download there: no header for it, no
    // central directory, and the client gets fewer bytes than announced.
    void vanishedFileEndsStream()
    {
        const QString victim = path(QStringLiteral("victim.txt"));
        QVERIFY(writeFile(victim, "soon gone"));
        QList<ZipEntry> entries;
        QVERIFY(ZipEntryCollector::appendZipEntry(entries, QFileInfo(m_share + "/hello.txt"), "hello.txt"));
        QVERIFY(ZipEntryCollector::appendZipEntry(entries, QFileInfo(victim), "victim.txt"));
        QVERIFY(ZipEntryCollector::appendZipEntry(entries, QFileInfo(m_share + "/docs/guide.txt"), "guide.txt"));
        // Removed after the listing, so the announced length still includes the file.
        QVERIFY(QFile::remove(victim));

        Download dl;
        QVERIFY(dl.begin(QStringLiteral("v.zip"), entries, path(QStringLiteral("vanished.zip"))));
        QVERIFY(dl.waitClosed());
        QVERIFY(dl.aborted);
        QVERIFY(!dl.finished);
        QCOMPARE(dl.sink->contentLength(), qint64(ZipStreamSession::archiveSize(entries)));
        // 67 of the 380 announced bytes arrive. The short body is how the client can tell that the
        // archive is incomplete.
        QCOMPARE(dl.sink->bodyBytes, qint64(30 + 9 + 12 + 16)); // hello.txt's local part only
        QTRY_VERIFY(dl.session.isNull());
    }

    // The session stops filling the socket at its backlog bound while the client
    // does not read, and carries on to a complete archive once it does.
    void backlogStaysBounded()
    {
        const QString file = path(QStringLiteral("large.bin"));
        // The file has to be much larger than MaxBacklog and the socket buffers together.
        // Otherwise the session could queue all of it and never reach the bound.
        QVERIFY(writeFile(file, patterned(24 << 20)));
        QList<ZipEntry> entries;
        QVERIFY(ZipEntryCollector::appendZipEntry(entries, QFileInfo(file), QStringLiteral("large.bin")));

        LoopbackPair pair;
        QVERIFY(pair.open());
        // Limits both Qt's own buffer and the system's. With unlimited buffers the client side
        // would take in the data unread, and nothing would pile up at the server.
        pair.client.setReadBufferSize(65536);
        pair.client.setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, 65536);
        pair.serverSide->setSocketOption(QAbstractSocket::SendBufferSizeSocketOption, 65536);
        QPointer<ZipStreamSession> session = new ZipStreamSession(pair.serverSide, "large.zip", entries);
        session->start();
        QVERIFY(waitUntil([&] { return pair.serverSide->bytesToWrite() >= ZipStreamSession::MaxBacklog; }));
        // The client takes a little at a time; each time the socket reports written
        // bytes the session tops the backlog up, and never beyond one chunk over it.
        QSignalSpy written(pair.serverSide, &QTcpSocket::bytesWritten);
        // Holds what is read by hand here, HTTP head included, so that the sink can be given the
        // stream from its first byte.
        QByteArray early;
        for (int round = 0; round < 4; ++round) {
            const qsizetype before = written.size();
            while (written.size() == before) {
                early += pair.client.read(65536);
                // Waits for either side: new data to read makes room for more, while a new written
                // signal ends the round.
                QVERIFY(waitUntil([&] { return written.size() > before || pair.client.bytesAvailable() > 0; }));
            }
            // The session may add a chunk while it is just under the bound, so the backlog can
            // pass MaxBacklog but must stay below the bound plus one chunk.
            QVERIFY2(pair.serverSide->bytesToWrite() < ZipStreamSession::MaxBacklog + ZipStreamSession::ChunkSize,
                     qPrintable(QString::number(pair.serverSide->bytesToWrite())));
        }

        // 0 removes the limit on the read buffer, so the rest can flow freely.
        pair.client.setReadBufferSize(0);
        ArchiveSink sink(&pair.client, path(QStringLiteral("large.zip")));
        // The early bytes go in before the event loop runs again, so they come ahead of anything
        // the sink reads from the socket.
        sink.take(early);
        QVERIFY(waitUntil([&] { return sink.closed; }));
        QCOMPARE(sink.bodyBytes, qint64(ZipStreamSession::archiveSize(entries)));
    }

    // The session ends without finishing, and deletes itself, when the client is
    // gone before or during the stream.
    void endsWhenClientIsGone_data()
    {
        QTest::addColumn<bool>("duringStream");
        QTest::newRow("socket never connected") << false;
        QTest::newRow("client hangs up while paced") << true;
    }
    void endsWhenClientIsGone()
    {
        QFETCH(bool, duringStream);
        const QString file = path(QStringLiteral("paced.bin"));
        // Four chunks, of which the held limiter grants one. It is never released in this test, so
        // the stream cannot finish before the client hangs up.
        QVERIFY(writeFile(file, patterned(1 << 20)));
        QList<ZipEntry> entries;
        QVERIFY(ZipEntryCollector::appendZipEntry(entries, QFileInfo(file), QStringLiteral("paced.bin")));
        HeldLimiter held(settingsFile());

        LoopbackPair pair;
        // Declared before the session and left unconnected, so start() meets a socket that cannot
        // take any data.
        QTcpSocket unconnected;
        QTcpSocket *socket = &unconnected;
        if (duringStream) {
            QVERIFY(pair.open());
            socket = pair.serverSide;
        }
        QPointer<ZipStreamSession> session = new ZipStreamSession(socket, "gone.zip", entries);
        session->setBandwidthLimiter(&held.limiter);
        QSignalSpy aborted(session, &ZipStreamSession::aborted);
        QSignalSpy finished(session, &ZipStreamSession::finished);
        session->start();
        if (duringStream) {
            // More than a chunk must be waiting because the HTTP head and the local header come
            // before the file's bytes. By then the session is in the middle of the file.
            QVERIFY(waitUntil([&] { return pair.client.bytesAvailable() > ZipStreamSession::ChunkSize; }));
            QCOMPARE(aborted.size(), 0);
            // abort() drops the connection at once, without a graceful shutdown.
            pair.client.abort();
        }
        // The QPointer turns null when the session deletes itself. The signals are counted only
        // after that, so a second aborted would be seen.
        QVERIFY(waitUntil([&] { return session.isNull(); }));
        QCOMPARE(aborted.size(), 1);
        QCOMPARE(aborted.first().first().value<QTcpSocket *>(), socket);
        QCOMPARE(finished.size(), 0);
        // Nothing may have been queued on a socket that was never connected, not even the HTTP
        // head.
        if (!duringStream)
            QCOMPARE(unconnected.bytesToWrite(), qint64(0));
    }
};

// Sockets, timers and signals need an event loop but no display, so a QCoreApplication is enough.
QTEST_GUILESS_MAIN(TestZipStreamSession)
#include "tst_zipstreamsession.moc"
