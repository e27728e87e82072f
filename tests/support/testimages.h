#pragma once

#include <QBuffer>
#include <QByteArray>
#include <QColor>
#include <QImage>

// Picture fixtures for tests that link Qt Gui.
namespace TestImages {

// The picture encoded ("PNG", "JPEG", ...); quality -1 is the format's default.
inline QByteArray encode(const QImage &picture, const char *format = "PNG", int quality = -1)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    picture.save(&buffer, format, quality);
    return bytes;
}

// A width x height picture of one colour, encoded.
inline QByteArray encoded(int width, int height, const QColor &color, const char *format = "PNG")
{
    QImage picture(width, height, QImage::Format_RGB32);
    picture.fill(color);
    return encode(picture, format);
}

} // namespace TestImages
