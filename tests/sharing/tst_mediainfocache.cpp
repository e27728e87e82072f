/*
 * Checks how MediaInfoCache finds the size and duration of media files, renders previews and keeps
 * both in its caches. The helpers build MP4 boxes and Exif segments byte by byte, so a row can
 * state exactly which field is damaged and what should still be found. FakeBackend stands in for
 * the video decoder and counts its calls; an unchanged count after a second request is the proof
 * that an answer came from the cache. Previews are checked by their pixels, with tolerance zero on
 * rendered images and a wider one after JPEG coding. Two tests at the end use the real backend and
 * are skipped without the ffmpeg command.
 */
#include <QtTest>

#include "ffmpegfixtures.h"
#include "sharing/mediainfocache.h"
#include "testfiles.h"

#include <QPainter>

#include <atomic>

// Lets MediaInfo be a column type and be fetched in the data-driven tests; it has to stand at
// global scope, ahead of the first such use.
Q_DECLARE_METATYPE(MediaInfo)

namespace {

// These colours are what the renderer is expected to paint. Several checks compare them with
// tolerance zero, so a change of shade there has to be made here too.
const QColor PictureBackground(0x1e, 0x1e, 0x24);
const QColor VideoBackground(0x18, 0x19, 0x1c);
const QColor VideoPlaceholder(0x2b, 0x2d, 0x42);
const QColor OtherPlaceholder(0x3a, 0x50, 0x6b);
const QColor LabelPen(0x94, 0xa3, 0xb8);
const QColor SuffixPen(0x64, 0x74, 0x8b);

// ---- ISO base media boxes ----

QByteArray u16(quint16 v)
{
    // Sized first, since qToBigEndian() writes straight into the buffer. Box fields and the
    // big-endian Exif data both need this byte order.
    QByteArray b(2, '\0');
    qToBigEndian(v, b.data());
    return b;
}
QByteArray u32(quint32 v)
{
    QByteArray b(4, '\0');
    qToBigEndian(v, b.data());
    return b;
}
QByteArray u64(quint64 v)
{
    QByteArray b(8, '\0');
    qToBigEndian(v, b.data());
    return b;
}
// The size field counts its own 8 header bytes: the 20 content bytes of ftyp() give a box of 28.
// The type must be four characters, as the text is appended up to its terminator.
QByteArray box(const char *type, const QByteArray &content)
{
    return u32(quint32(8 + content.size())) + type + content;
}
QByteArray ftyp()
{
    return box("ftyp", QByteArray("isom") + u32(0x200) + "isomiso2mp41");
}
// Version 1 widens the two times and the duration to 64 bits, while the timescale stays at 32. In
// version 0 the duration is cut to 32 bits, so larger values need version 1. The whole box has 108
// bytes in version 0 and 120 in version 1.
QByteArray mvhd(int version, quint32 timescale, quint64 duration)
{
    QByteArray body(1, char(version));
    body += QByteArray(3, '\0');
    if (version == 1)
        body += u64(0) + u64(0) + u32(timescale) + u64(duration);
    else
        body += u32(0) + u32(0) + u32(timescale) + u32(quint32(duration));
    body += QByteArray(80, '\0'); // rate, volume, matrix, next track id
    return box("mvhd", body);
}
// As in mvhd(), version 1 has 64-bit times and duration, which moves the width and height further
// back: the box has 92 bytes in version 0 and 104 in version 1. A reader that ignores the version
// would take them from the wrong place.
QByteArray tkhd(int version, quint16 width, quint16 height)
{
    QByteArray body(1, char(version));
    body += QByteArray(3, '\0');
    if (version == 1)
        body += u64(0) + u64(0) + u32(1) + u32(0) + u64(0);
    else
        body += u32(0) + u32(0) + u32(1) + u32(0) + u32(0);
    body += QByteArray(8 + 2 + 2 + 2 + 2 + 36, '\0'); // reserved, layer, group, volume, matrix
    // The whole pixels sit in the upper 16 bits and the fraction is zero: 1920 is stored as
    // 0x07800000.
    body += u16(width) + u16(0) + u16(height) + u16(0); // 16.16 fixed point
    return box("tkhd", body);
}
// The second box is filler whose content is no valid box, so a reader has to step over it by its
// size.
QByteArray trak(const QByteArray &header)
{
    return box("trak", header + box("mdia", QByteArray(32, '\x11')));
}
// A 1920x1080 video of two minutes.
QByteArray hdMoov()
{
    return box("moov", mvhd(0, 1000, 120000) + trak(tkhd(0, 1920, 1080)));
}

// ---- pictures ----

QImage solid(const QSize &size, const QColor &colour)
{
    QImage image(size, QImage::Format_RGB32);
    image.fill(colour);
    return image;
}

// Left half red, right half blue: shows which way a picture was turned.
QImage halves(const QSize &size)
{
    QImage image = solid(size, Qt::blue);
    // The temporary painter is destroyed at the end of this statement, so painting is finished
    // before the image is returned.
    QPainter(&image).fillRect(0, 0, size.width() / 2, size.height(), Qt::red);
    return image;
}

// JPEG is lossy even at quality 95, which is why colours that went through it are compared with a
// tolerance.
QByteArray jpeg(const QImage &image)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPEG", 95);
    return bytes;
}

// The JPEG with an APP1 Exif segment holding only the orientation tag.
QByteArray withExifOrientation(const QByteArray &jpegBytes, quint16 orientation)
{
    QByteArray tiff = QByteArray("MM") + u16(42) + u32(8); // big-endian, first IFD at 8
    tiff += u16(1);                                          // one entry
    // One 12-byte entry: the tag, type 3 for a 16-bit number, a count of 1 and a 4-byte value
    // field. A 16-bit value stands in the first half of that field, so the zeros come after it.
    tiff += u16(0x0112) + u16(3) + u32(1) + u16(orientation) + u16(0);
    tiff += u32(0); // no next IFD
    // The length is given because the text contains zero bytes, at the first of which a plain
    // conversion would stop.
    const QByteArray payload = QByteArray("Exif\0\0", 6) + tiff;
    // The segment length includes its own two bytes but not the marker: 6 + 26 bytes of payload
    // give 34.
    const QByteArray app1 = QByteArray("\xFF\xE1") + u16(quint16(payload.size() + 2)) + payload;
    // The first two bytes are the start marker of the JPEG; the Exif segment follows it directly,
    // before all other segments.
    return jpegBytes.left(2) + app1 + jpegBytes.mid(2);
}

// Compares channel by channel, so the tolerance is the largest difference allowed in one of them
// and not a sum.
bool near(QRgb pixel, const QColor &colour, int tolerance)
{
    return qAbs(qRed(pixel) - colour.red()) <= tolerance && qAbs(qGreen(pixel) - colour.green()) <= tolerance
        && qAbs(qBlue(pixel) - colour.blue()) <= tolerance;
}

// Bounding box of the pixels that are not the background colour.
QRect contentRect(const QImage &image, const QColor &background, int tolerance)
{
    // Starts as a null rectangle, and uniting that with a pixel gives just the pixel. If nothing
    // differs from the background it is returned null, which placeholderLayout uses to prove that
    // an area is blank.
    QRect rect;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (!near(image.pixel(x, y), background, tolerance))
                rect |= QRect(x, y, 1, 1);
    return rect;
}

int countNear(const QImage &image, const QRect &area, const QColor &colour, int tolerance)
{
    int n = 0;
    // bottom() and right() are the last row and column inside the rectangle, hence the inclusive
    // limits. The area must lie within the image.
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            n += near(image.pixel(x, y), colour, tolerance) ? 1 : 0;
    return n;
}

// The format is fixed, so bytes that are not a JPEG give a null image and the size checks that
// follow fail.
QImage decode(const QByteArray &jpegBytes)
{
    return QImage::fromData(jpegBytes, "JPEG");
}

// A backend that answers from fixed values and counts what it was asked.
struct FakeBackend
{
    // Set info and frame before calling backend(), which copies them; later changes do not reach a
    // cache that was already built.
    MediaInfo info;
    QImage frame;
    // Shared, so the functions handed to the cache still have a counter when the FakeBackend was a
    // temporary, as in FakeBackend().backend(). Atomic, because manyThreadsShareTheCaches calls
    // them from several threads. Copying a FakeBackend shares its counters.
    std::shared_ptr<std::atomic_int> probes = std::make_shared<std::atomic_int>(0);
    std::shared_ptr<std::atomic_int> frames = std::make_shared<std::atomic_int>(0);

    MediaInfoCache::Backend backend() const
    {
        MediaInfoCache::Backend b;
        b.probeInfo = [info = info, probes = probes](const QString &) {
            ++*probes;
            return info;
        };
        b.videoFrame = [frame = frame, frames = frames](const QString &, const QSize &box) {
            ++*frames;
            // A null frame stands for a video that yields no picture. Otherwise the frame fills
            // the box as far as its shape allows, and the centring is left to the cache.
            return frame.isNull() ? QImage() : frame.scaled(box, Qt::KeepAspectRatio);
        };
        return b;
    }
};

// The time can only be set on an open file. ReadWrite leaves the content as it is, where WriteOnly
// would empty it.
bool setModified(const QString &path, const QDateTime &when)
{
    QFile file(path);
    return file.open(QIODevice::ReadWrite) && file.setFileTime(when, QFileDevice::FileModificationTime);
}

} // namespace

class TestMediaInfoCache : public QObject
{
    Q_OBJECT

private:
    // One directory for the whole run, unlike the caches, which each test builds anew. Tests that
    // reuse a file name overwrite the file.
    QTemporaryDir m_dir;
    QString path(const QString &name) const { return m_dir.filePath(name); }

    QString writeFile(const QString &name, const QByteArray &content)
    {
        const QString p = path(name);
        // A failed write only warns and the path is returned all the same; the test then fails
        // when it looks at the file.
        if (!TestFiles::write(p, content))
            qWarning("could not write %s", qPrintable(p));
        return p;
    }

private Q_SLOTS:
    void initTestCase() { QVERIFY(m_dir.isValid()); }

    void fileClassesFollowTheSuffix_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("kind");
        // Upper-case suffixes and a directory in the name are mixed in, so the test also covers
        // case and path handling.
        for (const char *s : {"a.jpg", "b.JPEG", "dir/c.png", "d.bmp", "e.webp", "f.gif", "g.ico"})
            QTest::newRow(s) << s << "image";
        for (const char *s : {"a.mp4", "b.MKV", "c.avi", "d.mov", "e.wmv", "f.flv", "g.m4v", "h.webm", "i.ts"})
            QTest::newRow(s) << s << "video";
        for (const char *s : {"a.mp3", "b.wav", "c.FLAC", "d.aac", "e.ogg", "f.m4a"})
            QTest::newRow(s) << s << "audio";
        // None of these counts as media: only the last suffix matters, so b.mp4.part and d.jpg.exe
        // are out, and a bare mp4 has no suffix at all.
        for (const char *s : {"a.txt", "mp4", "b.mp4.part", "c.tiff", "noext", "d.jpg.exe"})
            QTest::newRow(s) << s << "";
    }
    void fileClassesFollowTheSuffix()
    {
        QFETCH(QString, name);
        QFETCH(QString, kind);
        QCOMPARE(MediaInfoCache::isImageFile(name), kind == "image");
        QCOMPARE(MediaInfoCache::isVideoFile(name), kind == "video");
        QCOMPARE(MediaInfoCache::isAudioFile(name), kind == "audio");
        // Media means exactly one of the three classes, so an empty kind has to make all four
        // answers false.
        QCOMPARE(MediaInfoCache::isMediaFile(name), !kind.isEmpty());
    }

    void boxWalkFindsSizeAndDuration_data()
    {
        QTest::addColumn<QByteArray>("head");     // bytes at the start
        QTest::addColumn<qint64>("gap");          // sparse bytes after head
        QTest::addColumn<QByteArray>("tail");     // bytes after the gap
        QTest::addColumn<bool>("ok");
        QTest::addColumn<MediaInfo>("expected");

        const MediaInfo hd{1920, 1080, 120000};
        // Only the header of a 100 MiB box, size field 104857608. Its content is the sparse gap,
        // so the file is large without being written.
        const QByteArray mdat32 = u32(8 + 100 * 1024 * 1024) + "mdat";
        const quint64 fiveGiB = 5ULL << 30;
        // A size field of 1 says that the real size follows the type in 64 bits, and that size
        // counts a 16-byte header. 5 GiB is 5368709120, more than 32 bits can hold.
        const QByteArray mdat64 = u32(1) + "mdat" + u64(16 + fiveGiB);

        QTest::newRow("moov first") << ftyp() + hdMoov() << qint64(0) << QByteArray() << true << hd;
        QTest::newRow("moov after 100 MiB mdat")
            << ftyp() + mdat32 << qint64(100 * 1024 * 1024) << hdMoov() << true << hd;
        QTest::newRow("moov after 5 GiB mdat with 64-bit size")
            << ftyp() + mdat64 << qint64(fiveGiB) << hdMoov() << true << hd;
        // The same 248 content bytes under the long header: 16 + 256 - 8 = 264.
        QTest::newRow("moov with 64-bit size")
            << ftyp() + u32(1) + "moov" + u64(16 + hdMoov().size() - 8) + hdMoov().mid(8) << qint64(0)
            << QByteArray() << true << hd;
        // A size of 0 means that the box reaches to the end of the file. mid(4) drops the old size
        // field and keeps the type.
        QTest::newRow("moov running to the end (size 0)")
            << ftyp() + u32(0) + hdMoov().mid(4) << qint64(0) << QByteArray() << true << hd;
        // 21600000 units at 600 a second are 36000 seconds, or 36000000 ms.
        QTest::newRow("version 1 headers")
            << ftyp() + box("moov", mvhd(1, 600, 600ULL * 3600 * 10) + trak(tkhd(1, 3840, 2160))) << qint64(0)
            << QByteArray() << true << MediaInfo{3840, 2160, 36000000};
        // A sound track has a header with size 0 x 0. Stopping at the first track would report a
        // video without a picture size. The duration is 220500 / 44100 = 5 seconds.
        QTest::newRow("audio track first is passed over")
            << ftyp() + box("moov", mvhd(0, 44100, 44100 * 5) + trak(tkhd(0, 0, 0)) + trak(tkhd(0, 1280, 720)))
            << qint64(0) << QByteArray() << true << MediaInfo{1280, 720, 5000};
        QTest::newRow("audio only: duration without size")
            << ftyp() + box("moov", mvhd(0, 1000, 4321) + trak(tkhd(0, 0, 0))) << qint64(0) << QByteArray() << true
            << MediaInfo{0, 0, 4321};
        // Without a timescale the duration cannot be converted and a division by zero must not
        // happen. It stays 0, and the size alone still counts as success.
        QTest::newRow("timescale 0: size only")
            << ftyp() + box("moov", mvhd(0, 0, 5000) + trak(tkhd(0, 640, 480))) << qint64(0) << QByteArray() << true
            << MediaInfo{640, 480, 0};
        // At one unit a second the result would exceed a signed 64-bit number of milliseconds, so
        // it is reported as unknown. It is the result that counts: in the next row (2^62 + 2^30) /
        // 2^31 is 2147483648.5 seconds, which fits although the product with 1000 does not.
        QTest::newRow("duration too long for milliseconds")
            << ftyp() + box("moov", mvhd(1, 1, ~0ULL) + trak(tkhd(0, 640, 480))) << qint64(0) << QByteArray() << true
            << MediaInfo{640, 480, 0};
        // duration x 1000 would not fit in 64 bits; the result does
        QTest::newRow("large 64-bit duration still exact")
            << ftyp() + box("moov", mvhd(1, 1U << 31, (1ULL << 62) + (1ULL << 30)) + trak(tkhd(0, 640, 480)))
            << qint64(0) << QByteArray() << true << MediaInfo{640, 480, 2147483648500LL};
        // The track header ends after 60 of its 92 bytes. Width and height are its last 8 bytes
        // and so are missing, but the duration was already found.
        QTest::newRow("track header cut short") << ftyp() + box("moov", mvhd(0, 1000, 2000) + tkhd(0, 640, 480).left(60))
                                                << qint64(0) << QByteArray() << true << MediaInfo{0, 0, 2000};
        // 20 bytes are the box header, the version and flags, and the two times, so the cut falls
        // just before the timescale. Nothing usable is left and the call fails.
        QTest::newRow("movie header cut short") << ftyp() + box("moov", mvhd(0, 1000, 2000).left(20) + "tkhd")
                                                << qint64(0) << QByteArray() << false << MediaInfo();
        // The box claims 1 GiB. The part that exists is enough, so a file that is still being
        // copied can give its values.
        QTest::newRow("moov claims more than the file holds")
            << ftyp() + u32(1 << 30) + "moov" + hdMoov().mid(8) << qint64(0) << QByteArray() << true << hd;

        // A box is at least as long as its 8-byte header. With a step of 3 the walk would read
        // from the middle of a header, so it ends here and the valid moov in the tail stays
        // unfound.
        QTest::newRow("32-bit size 3") << ftyp() + u32(3) + "free" + QByteArray(64, '\0') << qint64(0) << hdMoov()
                                       << false << MediaInfo();
        QTest::newRow("32-bit size 7") << ftyp() + u32(7) + "free" + QByteArray(64, '\0') << qint64(0) << hdMoov()
                                       << false << MediaInfo();
        // With the long header the least possible size is 16. A size of 0 here would not move the
        // walk forward at all.
        QTest::newRow("64-bit size 0") << ftyp() + u32(1) + "free" + u64(0) + QByteArray(64, '\0') << qint64(0)
                                       << hdMoov() << false << MediaInfo();
        QTest::newRow("64-bit size 15") << ftyp() + u32(1) + "free" + u64(15) + QByteArray(64, '\0') << qint64(0)
                                        << hdMoov() << false << MediaInfo();
        // Adding this size to the current offset would overflow and could send the walk backwards,
        // so it has to be checked before the sum is used.
        QTest::newRow("64-bit size beyond any file")
            << ftyp() + u32(1) + "mdat" + u64(~0ULL) << qint64(0) << hdMoov() << false << MediaInfo();
        // The moov bytes lie inside what this box claims for itself and are therefore its content,
        // not a box of their own.
        QTest::newRow("box beyond the end hides nothing")
            << ftyp() + u32(0x7fffffff) + "mdat" << qint64(0) << hdMoov() << false << MediaInfo();
        QTest::newRow("no moov") << ftyp() + box("mdat", QByteArray(100, '\0')) << qint64(0) << QByteArray() << false
                                 << MediaInfo();
        // Four of the eight bytes of the long size are missing, so the header cannot be completed.
        QTest::newRow("cut inside a 64-bit size") << ftyp() + u32(1) + "mdat" + u32(0) << qint64(0) << QByteArray()
                                                  << false << MediaInfo();
        QTest::newRow("8 bytes") << box("free", QByteArray()) << qint64(0) << QByteArray() << false << MediaInfo();
        QTest::newRow("empty") << QByteArray() << qint64(0) << QByteArray() << false << MediaInfo();
        // The moov is one box past the limit. Without a limit, a large file of 8-byte boxes would
        // cost one read for each of them.
        QTest::newRow("many tiny boxes stop at the bound")
            << box("free", QByteArray()).repeated(MediaInfoCache::MaxTopLevelBoxes) << qint64(0) << hdMoov() << false
            << MediaInfo();
    }
    void boxWalkFindsSizeAndDuration()
    {
        QFETCH(QByteArray, head);
        QFETCH(qint64, gap);
        QFETCH(QByteArray, tail);
        QFETCH(bool, ok);
        QFETCH(MediaInfo, expected);
        const QString file = path("walk.mp4");
        {
            // The inner block closes the file, which flushes it, before readMp4Info() opens the
            // same path.
            QFile out(file);
            QVERIFY(out.open(QIODevice::WriteOnly | QIODevice::Truncate));
            QCOMPARE(out.write(head), head.size());
            if (gap > 0)
                QVERIFY(out.resize(head.size() + gap)); // sparse: nothing is written
            // resize() does not promise to move the write position, so the tail is placed by an
            // explicit seek.
            QVERIFY(out.seek(head.size() + gap));
            QCOMPARE(out.write(tail), tail.size());
        }
        // Values no file can give. They show that a failed call leaves the output alone, and that
        // a successful one also sets the fields it could not find to 0.
        MediaInfo info{-1, -1, -1};
        QCOMPARE(MediaInfoCache::readMp4Info(file, &info), ok);
        if (ok) {
            QCOMPARE(info.width, expected.width);
            QCOMPARE(info.height, expected.height);
            QCOMPARE(info.durationMs, expected.durationMs);
        } else {
            QCOMPARE(info, (MediaInfo{-1, -1, -1})); // untouched
        }
        // Some rows leave a file with an apparent size of 5 GiB, and the next row starts afresh
        // under the same name.
        QFile::remove(file);
    }

    void videoValuesFallBackToTheProbe_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<MediaInfo>("probed");
        QTest::addColumn<MediaInfo>("expected");
        QTest::addColumn<int>("probes");

        // Differs in all three values from the 1920 x 1080, 120000 ms in the file, so each
        // expected number shows which source it came from.
        const MediaInfo probed{640, 360, 9000};
        QTest::newRow("complete mp4: no probe") << "a.mp4" << ftyp() + hdMoov() << probed
                                                << MediaInfo{1920, 1080, 120000} << 0;
        QTest::newRow("mov") << "a.mov" << ftyp() + hdMoov() << probed << MediaInfo{1920, 1080, 120000} << 0;
        QTest::newRow("m4v") << "a.m4v" << ftyp() + hdMoov() << probed << MediaInfo{1920, 1080, 120000} << 0;
        // The file gives the size and the probe only fills in the missing duration; the probe's
        // 640 x 360 must not replace what the file says.
        QTest::newRow("mp4 without duration: only it is probed")
            << "b.mp4" << ftyp() + box("moov", trak(tkhd(0, 1920, 1080))) << probed << MediaInfo{1920, 1080, 9000}
            << 1;
        QTest::newRow("mp4 without size: only it is probed")
            << "c.mp4" << ftyp() + box("moov", mvhd(0, 1000, 3000)) << probed << MediaInfo{640, 360, 3000} << 1;
        // A failed walk leaves nothing behind, so all three values come from the probe.
        QTest::newRow("bad box size: probe") << "d.mp4" << ftyp() + u32(3) + "free" + hdMoov() << probed << probed << 1;
        // The suffix decides and not the content: these are valid MP4 boxes, yet under this name
        // they are not read.
        QTest::newRow("mkv: probe only") << "e.mkv" << ftyp() + hdMoov() << probed << probed << 1;
        // Not knowing is an answer as well and is kept. The probe count stays at 1 after the
        // second request.
        QTest::newRow("probe knows nothing") << "f.mkv" << QByteArray("x") << MediaInfo() << MediaInfo() << 1;
        // The boxes hold a duration of 120000, but sound files take theirs from the probe. The
        // picture size is dropped, since it could only belong to cover art.
        QTest::newRow("audio keeps no picture size") << "g.m4a" << ftyp() + hdMoov() << probed << MediaInfo{0, 0, 9000}
                                                     << 1;
        QTest::newRow("mp3") << "h.mp3" << QByteArray("ID3") << MediaInfo{0, 0, 2500} << MediaInfo{0, 0, 2500} << 1;
        QTest::newRow("other file: nothing") << "i.txt" << ftyp() + hdMoov() << probed << MediaInfo() << 0;
    }
    void videoValuesFallBackToTheProbe()
    {
        QFETCH(QString, name);
        QFETCH(QByteArray, content);
        QFETCH(MediaInfo, probed);
        QFETCH(MediaInfo, expected);
        QFETCH(int, probes);
        FakeBackend fake;
        // Assigned before backend() copies it on the next line.
        fake.info = probed;
        MediaInfoCache cache(fake.backend());
        const QString file = writeFile(name, content);
        QCOMPARE(cache.mediaInfo(file), expected);
        QCOMPARE(fake.probes->load(), probes);
        QCOMPARE(cache.mediaInfo(file), expected);
        QCOMPARE(fake.probes->load(), probes); // the second answer came from the cache
        QCOMPARE(cache.cachedMediaInfo(file), expected);
    }

    void imageValuesFollowExifOrientation_data()
    {
        // Orientations 5 to 8 turn the picture by a quarter, so width and height swap; the half
        // turn keeps them. 0 stands for a file without an Exif segment.
        QTest::addColumn<int>("orientation");
        QTest::addColumn<QSize>("expected");
        QTest::newRow("none") << 0 << QSize(4000, 3000);
        QTest::newRow("1 upright") << 1 << QSize(4000, 3000);
        QTest::newRow("3 half turn") << 3 << QSize(4000, 3000);
        QTest::newRow("6 rotate 90") << 6 << QSize(3000, 4000);
        QTest::newRow("8 rotate 270") << 8 << QSize(3000, 4000);
        QTest::newRow("5 transpose") << 5 << QSize(3000, 4000);
    }
    void imageValuesFollowExifOrientation()
    {
        QFETCH(int, orientation);
        QFETCH(QSize, expected);
        // Static, so the 12 megapixel picture is encoded once and not again for each row.
        static const QByteArray plain = jpeg(solid(QSize(4000, 3000), Qt::gray));
        const QByteArray bytes = orientation ? withExifOrientation(plain, quint16(orientation)) : plain;
        const QString file = writeFile(QStringLiteral("photo%1.jpg").arg(orientation), bytes);
        MediaInfoCache cache(FakeBackend().backend());
        const MediaInfo info = cache.mediaInfo(file);
        QCOMPARE(QSize(info.width, info.height), expected);
        QCOMPARE(info.durationMs, qint64(0));
    }

    void pictureIsLetterboxedUpright_data()
    {
        QTest::addColumn<QSize>("stored"); // left half red, right half blue
        QTest::addColumn<int>("orientation");
        QTest::addColumn<QRect>("picture"); // where it lands in 180 x 120
        QTest::addColumn<bool>("splitAcross"); // the halves are now top and bottom
        QTest::addColumn<QColor>("firstHalf"); // left, or top when split across
        // 4000 x 3000 fits 180 x 120 at a scale of 0.04, which gives 160 x 120. The 20 columns
        // left over are split, so it starts at x = 10.
        QTest::newRow("4000x3000") << QSize(4000, 3000) << 0 << QRect(10, 0, 160, 120) << false << QColor(Qt::red);
        QTest::newRow("portrait") << QSize(3000, 4000) << 0 << QRect(45, 0, 90, 120) << false << QColor(Qt::red);
        // 180 x 45 leaves 75 rows, and half of that is cut to 37, so the lower bar is one row
        // taller than the upper.
        QTest::newRow("panorama") << QSize(4000, 1000) << 0 << QRect(0, 37, 180, 45) << false << QColor(Qt::red);
        // Small pictures are enlarged as well, here four times, and do not float in the middle at
        // their own size.
        QTest::newRow("small picture grows") << QSize(40, 30) << 0 << QRect(10, 0, 160, 120) << false
                                             << QColor(Qt::red);
        // A quarter turn clockwise takes the left edge to the top, so the red half ends up there.
        // The turned picture is 3000 x 4000 and is fitted in that shape; fitting before turning
        // would give the wrong frame.
        QTest::newRow("exif 6 turns clockwise") << QSize(4000, 3000) << 6 << QRect(45, 0, 90, 120) << true
                                                << QColor(Qt::red);
        QTest::newRow("exif 8 turns anticlockwise") << QSize(4000, 3000) << 8 << QRect(45, 0, 90, 120) << true
                                                    << QColor(Qt::blue);
        QTest::newRow("exif 3 half turn") << QSize(4000, 3000) << 3 << QRect(10, 0, 160, 120) << false
                                          << QColor(Qt::blue);
    }
    void pictureIsLetterboxedUpright()
    {
        QFETCH(QSize, stored);
        QFETCH(int, orientation);
        QFETCH(QRect, picture);
        QFETCH(bool, splitAcross);
        QFETCH(QColor, firstHalf);
        const QString file =
            path(QStringLiteral("pic_%1x%2_%3.jpg").arg(stored.width()).arg(stored.height()).arg(orientation));
        const QByteArray plain = jpeg(halves(stored));
        QVERIFY(TestFiles::write(file, orientation ? withExifOrientation(plain, quint16(orientation)) : plain));

        // Called directly on the renderer, without cache or JPEG coding, so the borders can be
        // compared exactly.
        const QImage thumb = MediaInfoCache::renderImageThumbnail(file, 180, 120);
        QCOMPARE(thumb.size(), QSize(180, 120));
        QCOMPARE(thumb.format(), QImage::Format_RGB32);
        QCOMPARE(thumb.pixelColor(0, 0), PictureBackground);
        QCOMPARE(contentRect(thumb, PictureBackground, 0), picture);
        // One fifth into the picture is well inside the first half, away from the soft edge in the
        // middle. For the first row that is x = 10 + 160 / 5 = 42 and y = 59.
        const QPoint first = splitAcross ? QPoint(picture.center().x(), picture.top() + picture.height() / 5)
                                         : QPoint(picture.left() + picture.width() / 5, picture.center().y());
        QVERIFY2(near(thumb.pixel(first), firstHalf, 40), qPrintable(thumb.pixelColor(first).name()));
    }

    void thumbnailJpegEncodesThePreview()
    {
        const QString file = path("big.png");
        QVERIFY(halves(QSize(4000, 3000)).save(file));
        MediaInfoCache cache(FakeBackend().backend());
        const QByteArray bytes = cache.thumbnailJpeg(file, 180, 120);
        QVERIFY(bytes.startsWith("\xFF\xD8"));
        const QImage image = decode(bytes);
        QCOMPARE(image.size(), QSize(180, 120));
        // The picture covers columns 10 to 169 and changes colour at 90. So 4 and 175 are in the
        // side bars, and 40 and 140 lie well inside the red and the blue half.
        QVERIFY(near(image.pixel(4, 60), PictureBackground, 12));
        QVERIFY(near(image.pixel(175, 60), PictureBackground, 12));
        QVERIFY(near(image.pixel(40, 60), Qt::red, 30));
        QVERIFY(near(image.pixel(140, 60), Qt::blue, 30));
        QCOMPARE(cache.thumbnailJpeg(file, 180, 120), bytes);
        // If the size were not part of the key, this would return the 180 x 120 preview just
        // stored.
        QCOMPARE(decode(cache.thumbnailJpeg(file, 90, 60)).size(), QSize(90, 60)); // its own key
    }

    void videoFrameIsCentredOnTheVideoBackground()
    {
        FakeBackend fake;
        fake.frame = solid(QSize(160, 90), Qt::green);
        MediaInfoCache cache(fake.backend());
        const QString file = writeFile("wide.mkv", "x");
        const QImage image = cache.videoThumbnail(file, 180, 120);
        QCOMPARE(image.size(), QSize(180, 120));
        // 160 x 90 grows by 1.125 to 180 x 101, which leaves 19 rows: 9 above and 10 below.
        QCOMPARE(contentRect(image, VideoBackground, 0), QRect(0, 9, 180, 101));
        const QImage viaJpeg = decode(cache.thumbnailJpeg(file, 180, 120));
        QVERIFY(near(viaJpeg.pixel(90, 3), VideoBackground, 12));
        QVERIFY(near(viaJpeg.pixel(90, 60), Qt::green, 30));
        // videoThumbnail() does not fill the preview cache, so thumbnailJpeg() has to ask the
        // backend again.
        QCOMPARE(fake.frames->load(), 2);
    }

    void placeholdersNameTheKind_data()
    {
        // A damaged or empty picture gets the same panel as other files. The background for videos
        // is used only for a video that yields no frame.
        QTest::addColumn<QString>("name");
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QColor>("background");
        QTest::newRow("video without a frame") << "clip.mkv" << QByteArray("x") << VideoPlaceholder;
        QTest::newRow("song") << "song.mp3" << QByteArray("ID3") << OtherPlaceholder;
        QTest::newRow("picture that does not decode") << "broken.png" << QByteArray("\x89PNG garbage") << OtherPlaceholder;
        QTest::newRow("other file") << "notes.txt" << QByteArray("hello") << OtherPlaceholder;
        QTest::newRow("empty picture") << "empty.jpg" << QByteArray() << OtherPlaceholder;
    }
    void placeholdersNameTheKind()
    {
        QFETCH(QString, name);
        QFETCH(QByteArray, content);
        QFETCH(QColor, background);
        const QString file = writeFile(name, content);
        MediaInfoCache cache(FakeBackend().backend());
        const QImage image = decode(cache.thumbnailJpeg(file, 180, 120));
        QCOMPARE(image.size(), QSize(180, 120));
        for (const QPoint corner : {QPoint(1, 1), QPoint(178, 1), QPoint(1, 118), QPoint(178, 118)})
            QVERIFY2(near(image.pixel(corner), background, 10), qPrintable(image.pixelColor(corner).name()));
        // the kind label in the upper part, the suffix below it
        QVERIFY(countNear(image, QRect(0, 0, 180, 96), background, 40) < 180 * 96);
        // The area has 3600 pixels. Fewer of them near the background means that something was
        // drawn there; the wide tolerance keeps JPEG noise from counting as text.
        QVERIFY(countNear(image, QRect(0, 92, 180, 20), background, 30) < 180 * 20);
    }

    void placeholderLayout_data()
    {
        QTest::addColumn<bool>("video");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QColor>("background");
        QTest::newRow("video") << true << "a.mkv" << VideoPlaceholder;
        QTest::newRow("other") << false << "a.mp3" << OtherPlaceholder;
    }
    void placeholderLayout()
    {
        QFETCH(bool, video);
        QFETCH(QString, name);
        QFETCH(QColor, background);
        // Taken before JPEG coding, so even a faint text edge differs from the background and the
        // bounding boxes are exact.
        const QImage image = MediaInfoCache::placeholderThumbnail(video, name, 180, 120);
        QCOMPARE(image.size(), QSize(180, 120));
        QCOMPARE(image.format(), QImage::Format_RGB32);
        const QRect label = contentRect(image.copy(0, 0, 180, 88), background, 0);
        // copy() moves the origin to the corner of the cut-out, so the result is shifted back by
        // 92 rows to be comparable with the label.
        const QRect suffix = contentRect(image.copy(0, 92, 180, 20), background, 0).translated(0, 92);
        QVERIFY(label.isValid());
        QVERIFY(suffix.isValid());
        // centred horizontally, the label about the middle of (0, 0, 180, 96)
        QVERIFY2(qAbs(label.center().x() - 90) <= 2, qPrintable(QString::number(label.center().x())));
        // A few pixels of play, since the extent of the drawn letters depends on the font the
        // system provides.
        QVERIFY2(qAbs(label.center().y() - 48) <= 3, qPrintable(QString::number(label.center().y())));
        QVERIFY2(qAbs(suffix.center().x() - 90) <= 2, qPrintable(QString::number(suffix.center().x())));
        QVERIFY(label.height() > suffix.height()); // 18 px bold above 11 px
        // Most edge pixels are blends of pen and background. Asking for several close to the pen
        // colour proves the colour without depending on the exact letter shapes.
        QVERIFY(countNear(image, label, LabelPen, 6) > 10);
        QVERIFY(countNear(image, suffix, SuffixPen, 12) > 3);
        QCOMPARE(contentRect(image.copy(0, 112, 180, 8), background, 0), QRect()); // nothing below
    }

    void changedFileMissesBothCaches()
    {
        const QString file = path("changing.png");
        QVERIFY(solid(QSize(100, 50), Qt::red).save(file));
        // Set by hand, because saving the file again would give it the current time, and two saves
        // may fall into the same tick of the file system.
        const QDateTime first = QDateTime::currentDateTimeUtc().addSecs(-100);
        QVERIFY(setModified(file, first));
        MediaInfoCache cache(FakeBackend().backend());
        // cachedMediaInfo() only looks: it returns empty values for an unknown file and starts no
        // work.
        QCOMPARE(cache.cachedMediaInfo(file), MediaInfo()); // never computed
        QCOMPARE(cache.mediaInfo(file), (MediaInfo{100, 50, 0}));
        QCOMPARE(cache.cachedMediaInfo(file), (MediaInfo{100, 50, 0}));
        const QByteArray redThumb = cache.thumbnailJpeg(file, 180, 120);

        // New content, the old time: the keys are the same, the cache answers.
        QVERIFY(solid(QSize(60, 60), Qt::blue).save(file));
        QVERIFY(setModified(file, first));
        QCOMPARE(cache.mediaInfo(file), (MediaInfo{100, 50, 0}));
        QCOMPARE(cache.thumbnailJpeg(file, 180, 120), redThumb);

        // A new time: both caches miss and the new content is read.
        QVERIFY(setModified(file, first.addSecs(10)));
        // The entry for the old time no longer matches and the lookup computes nothing, so it is
        // empty until mediaInfo() reads the file.
        QCOMPARE(cache.cachedMediaInfo(file), MediaInfo());
        QCOMPARE(cache.mediaInfo(file), (MediaInfo{60, 60, 0}));
        const QImage blue = decode(cache.thumbnailJpeg(file, 180, 120));
        QVERIFY(near(blue.pixel(90, 60), Qt::blue, 30));
        // The new 60 x 60 picture becomes 120 x 120 from x = 30, so column 10 is background. The
        // old 100 x 50 picture filled the full width and would be red here.
        QVERIFY(near(blue.pixel(10, 60), PictureBackground, 12));
    }

    void onlyRegularFilesAreLookedAt()
    {
        FakeBackend fake;
        // Values other than zero, so that a probe made by mistake would show in the result as well
        // as in the count.
        fake.info = MediaInfo{1, 1, 1};
        MediaInfoCache cache(fake.backend());
        QDir(m_dir.path()).mkdir("folder.mp4");
        for (const QString &p : {path("missing.mkv"), path("folder.mp4"), QString()}) {
            QCOMPARE(cache.mediaInfo(p), MediaInfo());
            QCOMPARE(cache.cachedMediaInfo(p), MediaInfo());
            // Empty bytes and not a placeholder: the caller can tell a path without a regular file
            // from a file that has no preview.
            QVERIFY(cache.thumbnailJpeg(p, 180, 120).isEmpty());
        }
        QCOMPARE(fake.probes->load(), 0);
        QCOMPARE(fake.frames->load(), 0);
    }

    void thumbnailSizeIsBounded_data()
    {
        // A size outside 1 to MaxThumbnailSide is refused and not clamped, so the caller never
        // gets an image of a size it did not ask for.
        QTest::addColumn<QSize>("size");
        QTest::addColumn<bool>("served");
        QTest::newRow("0 wide") << QSize(0, 120) << false;
        QTest::newRow("negative") << QSize(180, -1) << false;
        QTest::newRow("too wide") << QSize(MediaInfoCache::MaxThumbnailSide + 1, 120) << false;
        QTest::newRow("1x1") << QSize(1, 1) << true;
        QTest::newRow("largest") << QSize(MediaInfoCache::MaxThumbnailSide, 16) << true;
    }
    void thumbnailSizeIsBounded()
    {
        QFETCH(QSize, size);
        QFETCH(bool, served);
        const QString file = writeFile("bounded.txt", "x");
        MediaInfoCache cache(FakeBackend().backend());
        const QByteArray bytes = cache.thumbnailJpeg(file, size.width(), size.height());
        QCOMPARE(!bytes.isEmpty(), served);
        if (served)
            QCOMPARE(decode(bytes).size(), size);
    }

    void previewLargerThanTheCacheIsReturnedNotKept()
    {
        FakeBackend fake;
        fake.frame = halves(QSize(320, 240));
        const QString file = writeFile("kept.mkv", "x");
        // Only 100 bytes are allowed for previews, less than the JPEG of a single one. Each
        // request therefore renders again, and the frame count reaches 2.
        MediaInfoCache small(fake.backend(), MediaInfoCache::MaxMediaEntries, 100);
        QVERIFY(small.thumbnailJpeg(file, 180, 120).size() > 100);
        QVERIFY(small.thumbnailJpeg(file, 180, 120).size() > 100);
        QCOMPARE(fake.frames->load(), 2);

        // A fresh object with its own counters. A copy of the first would share them and start at
        // 2.
        FakeBackend other;
        other.frame = fake.frame;
        MediaInfoCache normal(other.backend());
        QCOMPARE(normal.thumbnailJpeg(file, 180, 120), normal.thumbnailJpeg(file, 180, 120));
        QCOMPARE(other.frames->load(), 1);
    }

    void leastRecentlyUsedValuesAgeOut()
    {
        FakeBackend fake;
        fake.info = MediaInfo{0, 0, 1000};
        // Room for two entries, so the third file has to push one out.
        MediaInfoCache cache(fake.backend(), 2);
        const QString a = writeFile("a.ogg", "a"), b = writeFile("b.ogg", "b"), c = writeFile("c.ogg", "c");
        cache.mediaInfo(a);
        cache.mediaInfo(b);
        // This lookup counts as a use. Without it the first file would be the oldest entry and
        // would be dropped instead of the second.
        QCOMPARE(cache.cachedMediaInfo(a).durationMs, qint64(1000)); // a is now the most recent
        cache.mediaInfo(c);
        // Checked without mediaInfo(), which would compute the value again and hide that it was
        // gone.
        QCOMPARE(cache.cachedMediaInfo(b), MediaInfo());
        QCOMPARE(cache.cachedMediaInfo(a).durationMs, qint64(1000));
        QCOMPARE(cache.cachedMediaInfo(c).durationMs, qint64(1000));
    }

    void manyThreadsShareTheCaches()
    {
        FakeBackend fake;
        fake.info = MediaInfo{0, 0, 7000};
        fake.frame = solid(QSize(64, 48), Qt::green);
        // Seven files are used, the picture included, so entries keep being dropped and recomputed
        // through all 8 x 30 rounds.
        MediaInfoCache cache(fake.backend(), 3); // small: entries are dropped while others read
        QStringList files;
        for (int i = 0; i < 6; ++i)
            files << writeFile(QStringLiteral("t%1.mkv").arg(i), QByteArray::number(i));
        const QString picture = path("t.png");
        QVERIFY(solid(QSize(40, 30), Qt::red).save(picture));

        // The tasks only count mismatches. A QVERIFY in them would merely return from the lambda,
        // so the verdict is given once on the test's own thread.
        std::atomic_int wrong{0};
        QThreadPool pool;
        pool.setMaxThreadCount(8);
        for (int t = 0; t < 8; ++t) {
            // The loop variable is copied because it changes while the task runs. The rest is
            // captured by reference and stays alive until waitForDone() has returned.
            pool.start([&, t] {
                for (int i = 0; i < 30; ++i) {
                    // The offset makes the threads start at different files, while eight threads
                    // on six files still leave some of them working on the same one.
                    const QString &f = files.at((i + t) % files.size());
                    if (cache.mediaInfo(f) != MediaInfo{0, 0, 7000})
                        ++wrong;
                    if (cache.thumbnailJpeg(f, 64, 48).isEmpty())
                        ++wrong;
                    if (cache.mediaInfo(picture) != MediaInfo{40, 30, 0})
                        ++wrong;
                    // The result is ignored: another thread may have pushed the entry out already,
                    // so both answers are right.
                    cache.cachedMediaInfo(f);
                }
            });
        }
        pool.waitForDone();
        QCOMPARE(wrong.load(), 0);
    }

    // ---- with the real FFmpeg backend ----

    void realVideosThroughTheDefaultBackend()
    {
        if (!FfmpegFixtures::available())
            QSKIP("the ffmpeg command is not installed");
        const QString mp4 = path("real.mp4");
        const QString mkv = path("real.mkv");
        QVERIFY(FfmpegFixtures::makeVideo(mp4, QSize(320, 240), 2));
        QVERIFY(FfmpegFixtures::makeVideo(mkv, QSize(320, 240), 2));

        MediaInfo walked;
        QVERIFY(MediaInfoCache::readMp4Info(mp4, &walked)); // ffmpeg writes moov after mdat
        QCOMPARE(QSize(walked.width, walked.height), QSize(320, 240));
        QCOMPARE(walked.durationMs, qint64(2000));

        // Built without arguments, the cache uses the real decoder.
        MediaInfoCache cache;
        const MediaInfo info = cache.mediaInfo(mkv);
        QCOMPARE(QSize(info.width, info.height), QSize(320, 240));
        // Unlike the exact check on the MP4, this allows for a container duration that does not
        // end on the full second.
        QVERIFY2(qAbs(info.durationMs - 2000) <= 150, qPrintable(QString::number(info.durationMs)));

        const QImage thumb = decode(cache.thumbnailJpeg(mkv, 180, 120));
        QCOMPARE(thumb.size(), QSize(180, 120));
        QVERIFY(near(thumb.pixel(3, 60), VideoBackground, 12)); // 160x120 frame at x = 10
        QVERIFY(near(thumb.pixel(176, 60), VideoBackground, 12));
        QVERIFY(!near(thumb.pixel(90, 60), VideoPlaceholder, 20));
        QSet<QRgb> colours;
        // 26 samples across one row of the frame. The mask keeps the upper four bits of each
        // channel, so JPEG noise on a flat panel does not pass for different colours.
        for (int x = 12; x < 168; x += 6)
            colours.insert(thumb.pixel(x, 30) & 0xF0F0F0);
        QVERIFY2(colours.size() > 4, "a decoded frame, not a flat placeholder");
    }

    void realSongWithCoverArt()
    {
        if (!FfmpegFixtures::available())
            QSKIP("the ffmpeg command is not installed");
        const QString cover = path("cover.png");
        QVERIFY(solid(QSize(300, 300), Qt::yellow).save(cover));
        const QString song = path("real.mp3");
        QVERIFY(FfmpegFixtures::makeSong(song, 2, cover));
        MediaInfoCache cache;
        const MediaInfo info = cache.mediaInfo(song);
        // The embedded cover is stored as a picture stream of 300 x 300. It must not be reported
        // as the size of the song, nor be decoded as its preview, so the corner shows the panel
        // for other files.
        QCOMPARE(QSize(info.width, info.height), QSize(0, 0));
        QVERIFY2(qAbs(info.durationMs - 2000) <= 150, qPrintable(QString::number(info.durationMs)));
        const QImage thumb = decode(cache.thumbnailJpeg(song, 180, 120));
        QVERIFY(near(thumb.pixel(1, 1), OtherPlaceholder, 10));
    }
};

// Unlike a test without a display, this one needs the GUI application, since drawing the
// placeholder texts uses its fonts.
QTEST_MAIN(TestMediaInfoCache)
#include "tst_mediainfocache.moc"
