#pragma once

#include "platform/mediainfo.h"

#include <QByteArray>
#include <QCache>
#include <QImage>
#include <QMutex>
#include <QSize>
#include <QString>

#include <functional>

// Pixel sizes, playing times and small JPEG previews of the files in shared folders,
// kept in two process-wide least-recently-used caches: media values keyed by path and
// modification time, previews by path, modification time and requested size (a changed
// file misses both). Pictures are read with Qt's image reader, EXIF orientation
// applied; MP4/MOV values come from a walk of the top-level boxes; the rest (other
// containers, values the walk lacks, video frames) from the backend. Every existing
// file gets a preview, at worst a drawn placeholder.
//
// Thread-safe: thumbnail serving calls it on pool threads, listings on the main
// thread. One mutex guards both caches and is never held while a file is read or
// decoded; two threads missing the same key both compute it, the later insert wins.
class MediaInfoCache
{
public:
    // Stands in for the desktop's media properties and video thumbnails.
    struct Backend
    {
        std::function<MediaInfo(const QString &path)> probeInfo;
        // A frame scaled to fit box, null when there is none.
        std::function<QImage(const QString &path, const QSize &box)> videoFrame;
    };

    static constexpr int MaxMediaEntries = 10000;
    static constexpr qint64 MaxPreviewBytes = 50 * 1024 * 1024;
    static constexpr int MaxMoovBytes = 8 * 1024 * 1024;
    // Walks stop after this many top-level boxes (real files have a handful).
    static constexpr int MaxTopLevelBoxes = 65536;
    // Requested previews are 1..MaxThumbnailSide pixels a side (peers choose the size).
    static constexpr int MaxThumbnailSide = 2048;
    static constexpr int JpegQuality = 82;

    static MediaInfoCache *instance();
    static Backend ffmpegBackend();

    MediaInfoCache(); // FFmpeg backend, default capacities
    explicit MediaInfoCache(Backend backend, int maxMediaEntries = MaxMediaEntries,
                            qint64 maxPreviewBytes = MaxPreviewBytes);
    MediaInfoCache(const MediaInfoCache &) = delete;
    MediaInfoCache &operator=(const MediaInfoCache &) = delete;

    // From the cache only, never reading the file; zeros when not cached or when path
    // is not an existing regular file.
    MediaInfo cachedMediaInfo(const QString &path) const;
    // Computed and cached on a miss; zeros (not cached) when path is not an existing
    // regular file.
    MediaInfo mediaInfo(const QString &path);
    // A width x height JPEG preview, computed and cached on a miss; empty when path is
    // not an existing regular file or the size is out of range.
    QByteArray thumbnailJpeg(const QString &path, int width, int height);

    // By the lower-cased suffix of a file name or path.
    static bool isImageFile(const QString &fileName);
    static bool isVideoFile(const QString &fileName);
    static bool isAudioFile(const QString &fileName);
    static bool isMediaFile(const QString &fileName);

    // The steps behind the two computations.
    // Top-level box walk of an MP4/MOV file; *info is set only on true (a size or a
    // duration found in the first moov box).
    static bool readMp4Info(const QString &path, MediaInfo *info);
    // The picture scaled to fit w x h, centred on the picture background; null when
    // it does not decode.
    static QImage renderImageThumbnail(const QString &path, int w, int h);
    // The drawn stand-in: kind label above the upper-case suffix.
    static QImage placeholderThumbnail(bool isVideo, const QString &path, int w, int h);
    // A video frame centred on the video background, else the video placeholder.
    QImage videoThumbnail(const QString &path, int w, int h) const;

private:
    MediaInfo computeMediaInfo(const QString &path) const;
    static MediaInfo imageInfo(const QString &path);

    const Backend m_backend;
    mutable QMutex m_mutex;
    QCache<QString, MediaInfo> m_infos;
    QCache<QString, QByteArray> m_previews;
};
