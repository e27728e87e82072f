#pragma once

#include <QPixmap>
#include <QSize>
#include <QString>

// An SVG resource drawn on a transparent pixmap, for the pictures the windows show
// beside their texts (empty panels, badges). Sharp on high-density screens: the pixmap
// holds size × ratio pixels and reports that ratio.
class SvgPixmap
{
public:
    // A transparent pixmap of that size when the SVG cannot be read.
    static QPixmap render(const QString &resource, QSize logicalSize, qreal devicePixelRatio = 1.0);
};
