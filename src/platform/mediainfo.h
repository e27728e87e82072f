#pragma once

#include <QtGlobal>

// Pixel size and playing time of a picture, video or audio file; 0 means not known.
// An image has no duration; an audio file usually has only a duration.
struct MediaInfo
{
    qint32 width = 0;
    qint32 height = 0;
    qint64 durationMs = 0;

    bool isEmpty() const { return width <= 0 && height <= 0 && durationMs <= 0; }
    bool operator==(const MediaInfo &o) const
    {
        return width == o.width && height == o.height && durationMs == o.durationMs;
    }
    bool operator!=(const MediaInfo &o) const { return !(*this == o); }
};
