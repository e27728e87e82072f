/*
 * Answers three questions about a file: what kind its suffix makes it, what its pixel size and
 * playing time are, and what a small JPEG of it looks like. Both cached paths run alike: stat the
 * file, build a key, look it up under the mutex, compute with the mutex released, then lock again
 * to insert. Media values come from the image reader, from a walk over MP4 boxes, or from the
 * backend, which fills whatever the walk left at zero. Previews are decoded or fetched as a frame,
 * centred on a canvas and encoded, with a drawn placeholder when no picture results.
 */
#include "sharing/mediainfocache.h"

#include "platform/mediaprobe.h"
#include "sharing/sharinglogging.h"

#include <QBuffer>
#include <QColor>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QFont>
#include <QImageReader>
#include <QMutexLocker>
#include <QPainter>
#include <QSet>

#include <cstring>
#include <limits>

namespace {

const QColor PictureBackground(0x1e, 0x1e, 0x24);
const QColor VideoBackground(0x18, 0x19, 0x1c);
const QColor VideoPlaceholder(0x2b, 0x2d, 0x42);
const QColor OtherPlaceholder(0x3a, 0x50, 0x6b);
const QColor LabelPen(0x94, 0xa3, 0xb8);
const QColor SuffixPen(0x64, 0x74, 0x8b);

// Takes the text after the last dot, so "Trip.2024.JPG" gives "jpg". A name without a dot gives an
// empty string, which is in none of the suffix sets.
QString lowerSuffix(const QString &fileName)
{
    return QFileInfo(fileName).suffix().toLower();
}

bool hasSuffixIn(const QString &fileName, const QSet<QString> &suffixes)
{
    return suffixes.contains(lowerSuffix(fileName));
}

bool isRegularFile(const QFileInfo &info)
{
    return info.exists() && info.isFile();
}

qint64 modifiedMs(const QFileInfo &info)
{
    return info.lastModified().toMSecsSinceEpoch();
}

// An edited file gets a new modification time and so a new key. Its old entry is not removed, it
// just stops being found and ages out of the cache.
QString mediaKey(const QFileInfo &info)
{
    return info.absoluteFilePath() + QLatin1Char('_') + QString::number(modifiedMs(info));
}

QString previewKey(const QFileInfo &info, int w, int h)
{
    // One multi-argument arg(): a '%' in the path is not taken as a placeholder.
    return QStringLiteral("%1_%2_%3x%4")
        .arg(info.absoluteFilePath(), QString::number(modifiedMs(info)), QString::number(w), QString::number(h));
}

quint16 be16(const uchar *p)
{
    return quint16(p[0] << 8 | p[1]);
}

// Each byte is widened before its shift: a plain byte is promoted to signed int, where 0x80 << 24
// would run into the sign bit.
quint32 be32(const uchar *p)
{
    return quint32(p[0]) << 24 | quint32(p[1]) << 16 | quint32(p[2]) << 8 | quint32(p[3]);
}

quint64 be64(const uchar *p)
{
    return quint64(be32(p)) << 32 | be32(p + 4);
}

// duration x 1000 / timescale without overflow; 0 when the result does not fit.
qint64 durationToMs(quint64 duration, quint64 timescale)
{
    // The caller must rule out a zero timescale. Example: duration 100500 at timescale 600 gives
    // whole 167 and rest 300, so 167000 + 300000 / 600 = 167500 ms.
    const quint64 whole = duration / timescale;
    const quint64 rest = duration % timescale; // < 2^32, so rest * 1000 fits
    constexpr quint64 Max = quint64(std::numeric_limits<qint64>::max());
    // The fraction adds less than 1000 ms, so taking 1000 off the limit first keeps the later sum
    // within qint64.
    if (whole > (Max - 1000) / 1000)
        return 0;
    return qint64(whole * 1000 + rest * 1000 / timescale);
}

// Duration from the first "mvhd", size from the first "tkhd" with both sides > 0
// (audio tracks have 0 x 0). Every offset is checked against the buffer.
MediaInfo parseMoov(const QByteArray &moov)
{
    MediaInfo info;
    const uchar *d = reinterpret_cast<const uchar *>(moov.constData());
    // The buffer is the content of the moov box, where a child box has four size bytes before its
    // name, so the name cannot start before index 4.
    const qsizetype mvhd = moov.indexOf("mvhd", 4);
    if (mvhd >= 4) {
        const qsizetype after = moov.size() - (mvhd + 4);
        quint64 timescale = 0;
        quint64 duration = 0;
        // The byte after the name is the version. Version 0 stores times in 32 bits; version 1
        // widens the two dates and the duration to 64, which moves the timescale from offset 16 to
        // 24.
        if (after >= 24 && moov[mvhd + 4] == 0) {
            timescale = be32(d + mvhd + 16);
            duration = be32(d + mvhd + 20);
        } else if (after >= 32 && moov[mvhd + 4] == 1) {
            timescale = be32(d + mvhd + 24);
            duration = be64(d + mvhd + 28);
        }
        // Zero means that the box was too short, had another version or really holds 0. Dividing
        // by it would crash, so the duration stays unset and the backend can supply it.
        if (timescale != 0)
            info.durationMs = durationToMs(duration, timescale);
    }
    for (qsizetype t = moov.indexOf("tkhd"); t >= 0; t = moov.indexOf("tkhd", t + 4)) {
        const qsizetype after = moov.size() - (t + 4);
        qsizetype widthAt = -1;
        // Width and height are the last eight bytes of the box. Version 1 has 12 more bytes of
        // wide time fields before them, hence 92 instead of 80.
        if (after >= 84 && moov[t + 4] == 0)
            widthAt = t + 80;
        else if (after >= 96 && moov[t + 4] == 1)
            widthAt = t + 92;
        if (widthAt < 0)
            continue;
        // 16.16 fixed point: the integer part is the first two bytes.
        const int w = be16(d + widthAt);
        // The height follows the four width bytes. Example: bytes 04 38 00 00 read as 0x0438 =
        // 1080.
        const int h = be16(d + widthAt + 4);
        if (w > 0 && h > 0) {
            info.width = w;
            info.height = h;
            break;
        }
    }
    return info;
}

// w x h canvas filled with background, the image scaled to fit and centred on it.
QImage letterbox(const QImage &image, int w, int h, const QColor &background)
{
    QImage canvas(w, h, QImage::Format_RGB32);
    if (canvas.isNull())
        return QImage();
    canvas.fill(background);
    // Example: 4000 x 3000 into 200 x 100 becomes 133 x 100, drawn at x = (200 - 133) / 2 = 33 and
    // y = 0. Smaller images are enlarged to fit as well.
    const QImage scaled = image.scaled(w, h, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    QPainter painter(&canvas);
    painter.drawImage((w - scaled.width()) / 2, (h - scaled.height()) / 2, scaled);
    return canvas;
}

} // namespace

MediaInfoCache *MediaInfoCache::instance()
{
    static MediaInfoCache cache;
    return &cache;
}

MediaInfoCache::Backend MediaInfoCache::ffmpegBackend()
{
    Backend backend;
    // Both callbacks run without the cache mutex, so several threads may be inside them at once.
    // Any other backend has to allow for that too.
    backend.probeInfo = [](const QString &path) { return MediaProbe::probe(path); };
    backend.videoFrame = [](const QString &path, const QSize &box) { return MediaProbe::videoFrame(path, box); };
    return backend;
}

MediaInfoCache::MediaInfoCache()
    : MediaInfoCache(ffmpegBackend())
{
}

// The two capacities have different units: media entries are inserted at cost 1, so theirs is a
// count, while previews cost their JPEG size, so theirs is in bytes.
MediaInfoCache::MediaInfoCache(Backend backend, int maxMediaEntries, qint64 maxPreviewBytes)
    : m_backend(std::move(backend))
    , m_infos(maxMediaEntries)
    , m_previews(qsizetype(maxPreviewBytes))
{
}

// ---- file classes ----

bool MediaInfoCache::isImageFile(const QString &fileName)
{
    // The content is not looked at: a text file named x.png counts as an image here and then fails
    // to decode later.
    static const QSet<QString> suffixes{"jpg", "jpeg", "png", "bmp", "webp", "gif", "ico"};
    return hasSuffixIn(fileName, suffixes);
}

bool MediaInfoCache::isVideoFile(const QString &fileName)
{
    static const QSet<QString> suffixes{"mp4", "mkv", "avi", "mov", "wmv", "flv", "m4v", "webm", "ts"};
    return hasSuffixIn(fileName, suffixes);
}

bool MediaInfoCache::isAudioFile(const QString &fileName)
{
    static const QSet<QString> suffixes{"mp3", "wav", "flac", "aac", "ogg", "m4a"};
    return hasSuffixIn(fileName, suffixes);
}

bool MediaInfoCache::isMediaFile(const QString &fileName)
{
    return isImageFile(fileName) || isVideoFile(fileName) || isAudioFile(fileName);
}

// ---- media values ----

MediaInfo MediaInfoCache::cachedMediaInfo(const QString &path) const
{
    const QFileInfo info(path);
    if (!isRegularFile(info))
        return MediaInfo();
    const QString key = mediaKey(info);
    QMutexLocker lock(&m_mutex);
    // The cache owns the object behind this pointer, and an insert on another thread may delete
    // it, so the value is copied out while the lock is held.
    const MediaInfo *hit = m_infos.object(key);
    return hit ? *hit : MediaInfo();
}

MediaInfo MediaInfoCache::mediaInfo(const QString &path)
{
    const QFileInfo info(path);
    if (!isRegularFile(info))
        return MediaInfo();
    const QString key = mediaKey(info);
    {
        QMutexLocker lock(&m_mutex);
        if (const MediaInfo *hit = m_infos.object(key))
            return *hit;
    }
    const MediaInfo result = computeMediaInfo(info.absoluteFilePath());
    QMutexLocker lock(&m_mutex);
    // The cache takes ownership of the new object. The key holds the time read before the
    // computation, so a file changed meanwhile is found under another key next time. Zeros from an
    // unreadable file are stored too, which spares repeated probing.
    m_infos.insert(key, new MediaInfo(result), 1);
    return result;
}

MediaInfo MediaInfoCache::computeMediaInfo(const QString &path) const
{
    if (isImageFile(path))
        return imageInfo(path);
    const bool audio = isAudioFile(path);
    if (!audio && !isVideoFile(path))
        return MediaInfo();

    MediaInfo info;
    static const QSet<QString> boxFormats{"mp4", "mov", "m4v"};
    // Only a complete walk returns here; partial values stay in info. Example: the walk finds 5000
    // ms but no size, and the backend says 1920 x 1080 and 5010 ms: the result is 1920 x 1080 and
    // 5000 ms.
    if (hasSuffixIn(path, boxFormats) && readMp4Info(path, &info) && info.width > 0 && info.height > 0
        && info.durationMs > 0)
        return info;
    if (m_backend.probeInfo) {
        const MediaInfo probed = m_backend.probeInfo(path);
        // Values from the walk win over the backend's, and qMax turns a negative backend answer
        // into 0, the mark for unknown.
        if (info.width < 1)
            info.width = qMax(probed.width, 0);
        if (info.height < 1)
            info.height = qMax(probed.height, 0);
        if (info.durationMs < 1)
            info.durationMs = qMax<qint64>(probed.durationMs, 0);
    }
    if (audio) {
        // Cover art is no picture size of a song.
        info.width = 0;
        info.height = 0;
    }
    return info;
}

MediaInfo MediaInfoCache::imageInfo(const QString &path)
{
    MediaInfo info;
    QImageReader reader(path);
    reader.setAutoTransform(true);
    const QSize size = reader.size();
    if (!size.isValid())
        return info;
    // The reader reports the size as stored, before orientation is applied. The Rotate90 bit is
    // also part of the 270 degree and mirrored quarter turns, so one test covers every case in
    // which the sides swap.
    const bool turned = reader.transformation() & QImageIOHandler::TransformationRotate90;
    info.width = turned ? size.height() : size.width();
    info.height = turned ? size.width() : size.height();
    return info;
}

bool MediaInfoCache::readMp4Info(const QString &path, MediaInfo *info)
{
    // Unbuffered: the walk reads 8 or 16 bytes a box and seeks over the rest.
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
        return false;
    const qint64 fileSize = file.size();
    if (fileSize <= 8)
        return false;

    qint64 pos = 0;
    // The loop needs more than 8 bytes left, room for a header and some content. The counter
    // bounds the work on a file made of countless tiny boxes.
    for (int boxes = 0; pos < fileSize - 8; ++boxes) {
        if (boxes >= MaxTopLevelBoxes || !file.seek(pos))
            return false;
        uchar header[16];
        if (file.read(reinterpret_cast<char *>(header), 8) != 8)
            return false;
        const quint32 size32 = be32(header);
        qint64 contentStart = pos + 8;
        quint64 contentSize = 0;
        // Size 1 announces a 64-bit size after the name. That size counts the whole 16-byte
        // header, so a smaller value is invalid and would wrap in the subtraction.
        if (size32 == 1) {
            if (file.read(reinterpret_cast<char *>(header + 8), 8) != 8)
                return false;
            const quint64 size64 = be64(header + 8);
            if (size64 < 16)
                return false;
            contentStart += 8;
            contentSize = size64 - 16;
        } else if (size32 == 0) {
            contentSize = quint64(fileSize - contentStart); // runs to the end of the file
        } else if (size32 < 8) {
            return false;
        } else {
            // Example: a box of size 32 at position 0 has 24 content bytes from offset 8, so the
            // next box starts at 32.
            contentSize = size32 - 8;
        }
        const quint64 remaining = quint64(fileSize - contentStart);
        if (memcmp(header + 4, "moov", 4) == 0) {
            // The read is limited by the claimed size, the rest of the file and MaxMoovBytes. A
            // moov that is cut off is still parsed, since its headers may lie in the part that was
            // read.
            const QByteArray moov = file.read(qint64(qMin<quint64>(qMin(contentSize, remaining), MaxMoovBytes)));
            const MediaInfo found = parseMoov(moov);
            if ((found.width > 0 && found.height > 0) || found.durationMs > 0) {
                *info = found;
                return true;
            }
            return false;
        }
        if (contentSize > remaining)
            return false; // the box claims more than the file holds: nothing follows it
        // The check above also makes this cast valid, as contentSize is at most the file's rest.
        // Even an empty box advances by its header, so the walk cannot stand still.
        pos = contentStart + qint64(contentSize);
    }
    return false;
}

// ---- previews ----

QByteArray MediaInfoCache::thumbnailJpeg(const QString &path, int width, int height)
{
    // Checked before the file is touched. It bounds the canvas at 2048 x 2048 pixels of four
    // bytes, 16 MiB.
    if (width < 1 || height < 1 || width > MaxThumbnailSide || height > MaxThumbnailSide)
        return QByteArray();
    const QFileInfo info(path);
    if (!isRegularFile(info))
        return QByteArray();
    const QString key = previewKey(info, width, height);
    {
        QMutexLocker lock(&m_mutex);
        if (const QByteArray *hit = m_previews.object(key))
            return *hit;
    }

    const QString file = info.absoluteFilePath();
    const bool video = isVideoFile(file);
    QImage image;
    // Audio and unknown types match neither branch, leave the image null and get the non-video
    // placeholder below.
    if (isImageFile(file))
        image = renderImageThumbnail(file, width, height);
    else if (video)
        image = videoThumbnail(file, width, height);
    if (image.isNull())
        image = placeholderThumbnail(video, file, width, height);

    QByteArray jpeg;
    QBuffer buffer(&jpeg);
    if (!buffer.open(QIODevice::WriteOnly) || !image.save(&buffer, "JPEG", JpegQuality))
        return QByteArray();
    buffer.close();
    QMutexLocker lock(&m_mutex);
    // Placeholders are cached like real previews, so a file that failed to decode is not tried
    // again until it changes or its entry is evicted.
    m_previews.insert(key, new QByteArray(jpeg), jpeg.size()); // more than the capacity: not kept
    return jpeg;
}

QImage MediaInfoCache::renderImageThumbnail(const QString &path, int w, int h)
{
    QImageReader reader(path);
    reader.setAutoTransform(true);
    const QSize size = reader.size();
    if (size.isValid()) {
        // Decode at reduced size. The stored picture is turned afterwards, so a
        // quarter turn fits it into the transposed box.
        const bool turned = reader.transformation() & QImageIOHandler::TransformationRotate90;
        // Example: a stored 4000 x 3000 picture with a quarter turn, asked for at 200 x 100, is
        // fitted into 100 x 200 as 100 x 75 and turned to 75 x 100.
        const QSize box = turned ? QSize(h, w) : QSize(w, h);
        // A very flat picture can round to zero: 5000 x 10 fitted into 100 x 100 gives 100 x 0,
        // raised here to 100 x 1 so that there is something to decode.
        reader.setScaledSize(size.scaled(box, Qt::KeepAspectRatio).expandedTo(QSize(1, 1)));
    }
    const QImage picture = reader.read();
    if (picture.isNull())
        return QImage();
    return letterbox(picture, w, h, PictureBackground);
}

QImage MediaInfoCache::videoThumbnail(const QString &path, int w, int h) const
{
    // The backend may lack this callback, and calling an empty std::function throws, so it is
    // tested first.
    const QImage frame = m_backend.videoFrame ? m_backend.videoFrame(path, QSize(w, h)) : QImage();
    if (frame.isNull()) {
        qCDebug(lcSharing).noquote() << "[MediaInfoCache] no video frame for" << path;
        return placeholderThumbnail(true, path, w, h);
    }
    qCDebug(lcSharing) << "[MediaInfoCache] SUCCESS got video thumbnail:" << frame.size();
    return letterbox(frame, w, h, VideoBackground);
}

QImage MediaInfoCache::placeholderThumbnail(bool isVideo, const QString &path, int w, int h)
{
    QImage canvas(w, h, QImage::Format_RGB32);
    if (canvas.isNull())
        return QImage();
    canvas.fill(isVideo ? VideoPlaceholder : OtherPlaceholder);
    QPainter painter(&canvas);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);

    QFont font = painter.font();
    // Pixel sizes, unlike point sizes, do not depend on the screen's resolution. They are fixed
    // and do not grow with the canvas.
    font.setPixelSize(18);
    font.setWeight(QFont::Bold);
    painter.setFont(font);
    painter.setPen(LabelPen);
    // Drawn as is: the image goes to another computer, whose language we do not know.
    painter.drawText(QRect(0, 0, w, h - 24), Qt::AlignCenter, isVideo ? QStringLiteral("视频") : QStringLiteral("图片"));

    font.setPixelSize(11);
    font.setWeight(QFont::Normal);
    painter.setFont(font);
    painter.setPen(SuffixPen);
    // With h = 120 the label is centred in rows 0 to 95 and the suffix in rows 92 to 111, just
    // below it.
    painter.drawText(QRect(0, h - 28, w, 20), Qt::AlignCenter, QFileInfo(path).suffix().toUpper());
    return canvas;
}
