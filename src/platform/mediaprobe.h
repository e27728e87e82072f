#pragma once

#include "platform/mediainfo.h"

#include <QImage>
#include <QSize>
#include <QString>

// Media values and a preview frame of video and audio files, read with the FFmpeg
// libraries (what the desktop's media properties and thumbnail provider give on other
// systems). Every call is bounded: stream detection reads at most probeBytes and looks
// analyzeUs into the streams, frame search reads at most maxPackets packets, and all
// I/O is interrupted at the deadline, so a hostile file cannot hold a pool thread.
// Only local files in ordinary container formats are opened: a file that is really a
// playlist or a concatenation script (which would make FFmpeg read other files or
// URLs) is refused. Callable from any thread; each call has its own contexts.
class MediaProbe
{
public:
    struct Limits
    {
        qint64 probeBytes = 4 * 1024 * 1024;
        qint64 analyzeUs = 3 * 1000 * 1000;
        int maxPackets = 1000;
        int deadlineMs = 5000; // for the whole call
    };

    // The largest frame side that is decoded at all.
    static constexpr int MaxFrameSide = 16384;

    // Width and height of the first real video stream (cover art, stored as an attached
    // picture, is not one) and the playing time; zeros for what is unknown.
    static MediaInfo probe(const QString &path);
    static MediaInfo probe(const QString &path, const Limits &limits);

    // A frame of that stream, about a tenth into the video (at most 30 s), turned
    // upright by the stream's display rotation and scaled to fit box keeping its
    // display aspect ratio. Null when none decodes in time.
    static QImage videoFrame(const QString &path, const QSize &box);
    static QImage videoFrame(const QString &path, const QSize &box, const Limits &limits);
};
