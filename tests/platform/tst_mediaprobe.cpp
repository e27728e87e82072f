/*
 * Runs MediaProbe on small clips and songs made by the ffmpeg command and on deliberately broken
 * files. initTestCase() creates the media once and the cases only read them, writing any damaged
 * variant to a file of its own. Cases that need the media skip themselves when the command is
 * missing, while those on unreadable input run regardless. Sizes, durations and frames are checked
 * first, then the limits and the refusals.
 */
#include <QtTest>

#include "ffmpegfixtures.h"
#include "platform/mediaprobe.h"
#include "testfiles.h"

namespace {

// Samples every fourth pixel in both directions, which is plenty to tell a picture from a flat
// area: a 160x120 frame gives 40 x 30 = 1200 samples.
int distinctColours(const QImage &image)
{
    QSet<QRgb> colours;
    for (int y = 0; y < image.height(); y += 4)
        for (int x = 0; x < image.width(); x += 4)
            colours.insert(image.pixel(x, y));
    return int(colours.size());
}

// Writes a 90-degree clockwise display rotation into the first track header of an
// ffmpeg-made MP4 (version 0 tkhd: the matrix starts 44 bytes after the tag).
bool rotateFirstTrack(const QString &path)
{
    QByteArray data = TestFiles::read(path);
    const qsizetype tag = data.indexOf("tkhd");
    // Only the version 0 layout has the matrix at this offset. Its nine 4-byte values end at tag +
    // 44 + 36 = tag + 80, hence the size limit.
    if (tag < 0 || data[tag + 4] != 0 || data.size() < tag + 80)
        return false;
    // Row by row this is 0 1 0, -1 0 0, 0 0 1 in fixed point, where the last column uses a
    // different scale, so its 1 looks unlike the others.
    const quint32 matrix[9] = {0, 0x10000, 0, 0xFFFF0000u, 0, 0, 0, 0, 0x40000000};
    for (int i = 0; i < 9; ++i)
        qToBigEndian(matrix[i], data.data() + tag + 44 + 4 * i);
    return TestFiles::write(path, data);
}

} // namespace

class TestMediaProbe : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_dir;
    // These stay empty when ffmpeg is missing, so a case has to check for it before using them.
    QString m_mkv, m_mp4, m_song, m_coverSong, m_rotated;

    QString path(const QString &name) const { return m_dir.filePath(name); }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        // Returns instead of skipping, because a skip here would also drop the cases that do not
        // need ffmpeg.
        if (!FfmpegFixtures::available())
            return;
        m_mkv = path("clip.mkv");
        m_mp4 = path("clip.mp4");
        m_song = path("song.mp3");
        m_coverSong = path("cover.mp3");
        m_rotated = path("portrait.mp4");
        QImage cover(64, 48, QImage::Format_RGB32);
        cover.fill(Qt::red);
        QVERIFY(cover.save(path("cover.png")));
        QVERIFY(FfmpegFixtures::makeVideo(m_mkv, QSize(320, 240), 2));
        QVERIFY(FfmpegFixtures::makeVideo(m_mp4, QSize(176, 144), 3));
        QVERIFY(FfmpegFixtures::makeSong(m_song, 2));
        QVERIFY(FfmpegFixtures::makeSong(m_coverSong, 2, path("cover.png")));
        // Made in the same size as the Matroska clip, then turned, so the rotated clip's expected
        // frame differs only through the rotation.
        QVERIFY(FfmpegFixtures::makeVideo(m_rotated, QSize(320, 240), 2));
        QVERIFY(rotateFirstTrack(m_rotated));
    }

    void probeReadsSizesAndDurations_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<int>("width");
        QTest::addColumn<int>("height");
        QTest::addColumn<qint64>("durationMs");
        QTest::newRow("matroska video") << "clip.mkv" << 320 << 240 << qint64(2000);
        QTest::newRow("mp4 video") << "clip.mp4" << 176 << 144 << qint64(3000);
        QTest::newRow("song") << "song.mp3" << 0 << 0 << qint64(2000);
        QTest::newRow("song with cover art has no picture size") << "cover.mp3" << 0 << 0 << qint64(2000);
    }
    void probeReadsSizesAndDurations()
    {
        if (!FfmpegFixtures::available())
            QSKIP("the ffmpeg command is not installed");
        QFETCH(QString, file);
        QFETCH(int, width);
        QFETCH(int, height);
        QFETCH(qint64, durationMs);
        const MediaInfo info = MediaProbe::probe(path(file));
        QCOMPARE(info.width, width);
        QCOMPARE(info.height, height);
        // Encoders work in whole frames and may pad the end, so a 2000 ms clip may report 1850 to
        // 2150 ms.
        QVERIFY2(qAbs(info.durationMs - durationMs) <= 150, qPrintable(QString::number(info.durationMs)));
    }

    void videoFrameFitsTheBoxUpright_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QSize>("box");
        QTest::addColumn<QSize>("expected");
        // The smaller of the two ratios decides. 320x240 in 180x120 gives min(0.5625, 0.5) = 0.5
        // and so 160x120. In the tall box the width decides: 100 / 320 = 0.3125 gives 100x75.
        QTest::newRow("4:3 in 180x120") << "clip.mkv" << QSize(180, 120) << QSize(160, 120);
        QTest::newRow("4:3 in a tall box") << "clip.mkv" << QSize(100, 300) << QSize(100, 75);
        // 176x144 scaled by 120 / 144 is 146.67 wide, and the fraction is cut off, not rounded.
        QTest::newRow("mp4") << "clip.mp4" << QSize(180, 120) << QSize(146, 120);
        // The turn is applied before fitting: 320x240 becomes 240x320, and 120 / 320 = 0.375 gives
        // 90x120.
        QTest::newRow("quarter-turned track is portrait") << "portrait.mp4" << QSize(180, 120) << QSize(90, 120);
    }
    void videoFrameFitsTheBoxUpright()
    {
        if (!FfmpegFixtures::available())
            QSKIP("the ffmpeg command is not installed");
        QFETCH(QString, file);
        QFETCH(QSize, box);
        QFETCH(QSize, expected);
        const QImage frame = MediaProbe::videoFrame(path(file), box);
        QVERIFY(!frame.isNull());
        QCOMPARE(frame.size(), expected);
        QVERIFY2(distinctColours(frame) > 8, "the test pattern is colourful, not one flat colour");
    }

    void coverArtIsNoVideoFrame()
    {
        if (!FfmpegFixtures::available())
            QSKIP("the ffmpeg command is not installed");
        // The cover is stored in the song as a picture, which a search for any video stream would
        // pick up. The plain song has none.
        QVERIFY(MediaProbe::videoFrame(m_coverSong, QSize(180, 120)).isNull());
        QVERIFY(MediaProbe::videoFrame(m_song, QSize(180, 120)).isNull());
    }

    void passedDeadlineStopsAtOnce()
    {
        if (!FfmpegFixtures::available())
            QSKIP("the ffmpeg command is not installed");
        MediaProbe::Limits limits;
        // The time is already used up at the start, so both calls must give an empty result even
        // for a good file.
        limits.deadlineMs = 0;
        QVERIFY(MediaProbe::probe(m_mkv, limits).isEmpty());
        QVERIFY(MediaProbe::videoFrame(m_mkv, QSize(180, 120), limits).isNull());
        QVERIFY(!MediaProbe::probe(m_mkv).isEmpty()); // the same file with time to read it
    }

    void packetBoundEndsFrameSearch()
    {
        if (!FfmpegFixtures::available())
            QSKIP("the ffmpeg command is not installed");
        MediaProbe::Limits limits;
        // With no packet allowed, nothing can reach the decoder, so no frame can come out.
        limits.maxPackets = 0;
        QVERIFY(MediaProbe::videoFrame(m_mkv, QSize(180, 120), limits).isNull());
    }

    // A concatenation script would make FFmpeg open the files it names.
    void scriptThatNamesOtherFilesIsRefused()
    {
        if (!FfmpegFixtures::available())
            QSKIP("the ffmpeg command is not installed");
        const QString script = path("playlist.mp4");
        // The clip named here exists in the same folder, so an empty result comes from refusing
        // the script and not from a missing file. The .mp4 ending shows that the name does not
        // help it through.
        QVERIFY(TestFiles::write(script, "ffconcat version 1.0\nfile 'clip.mkv'\n"));
        QVERIFY(MediaProbe::probe(script).isEmpty());
        QVERIFY(MediaProbe::videoFrame(script, QSize(180, 120)).isNull());
    }

    void unreadableInputGivesNothing_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::newRow("empty") << QByteArray();
        QTest::newRow("text") << QByteArray("not a video at all\n").repeated(100);
        QTest::newRow("zeros") << QByteArray(65536, '\0');
        QTest::newRow("truncated mkv header") << QByteArray::fromHex("1a45dfa3a3428681");
    }
    void unreadableInputGivesNothing()
    {
        // There is no check for ffmpeg here because the contents are written by the test itself.
        QFETCH(QByteArray, content);
        const QString file = path("broken.mkv");
        QVERIFY(TestFiles::write(file, content));
        QVERIFY(MediaProbe::probe(file).isEmpty());
        QVERIFY(MediaProbe::videoFrame(file, QSize(180, 120)).isNull());
        QVERIFY(MediaProbe::probe(path("missing.mkv")).isEmpty());
    }

    void truncatedVideoReturns()
    {
        if (!FfmpegFixtures::available())
            QSKIP("the ffmpeg command is not installed");
        const QByteArray whole = TestFiles::read(m_mkv);
        const QString file = path("half.mkv");
        // Half the bytes keep the header but break off inside the media data, like an unfinished
        // download.
        QVERIFY(TestFiles::write(file, whole.left(whole.size() / 2)));
        const MediaInfo info = MediaProbe::probe(file);
        QCOMPARE(info.width, 320); // the header is intact
        MediaProbe::videoFrame(file, QSize(180, 120)); // returns, with or without a frame
    }
};

QTEST_MAIN(TestMediaProbe)
#include "tst_mediaprobe.moc"
