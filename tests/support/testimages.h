#pragma once

#include <QBuffer>
#include <QByteArray>
#include <QColor>
#include <QImage>

// Picture fixtures for tests that link Qt Gui.
namespace TestImages {

// A width x height picture of one colour, encoded ("PNG", "JPEG", ...).
inline QByteArray encoded(int width, int height, const QColor &color, const char *format = "PNG")
{
    QImage picture(width, height, QImage::Format_RGB32);
    picture.fill(color);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    picture.save(&buffer, format);
    return bytes;
}

} // namespace TestImages
