/*
 * Rasterises an SVG resource at device resolution while its callers keep measuring in logical
 * units.
 */
#include "ui/svgpixmap.h"

#include <QPainter>
#include <QSvgRenderer>

QPixmap SvgPixmap::render(const QString &resource, QSize logicalSize, qreal devicePixelRatio)
{
    const qreal ratio = devicePixelRatio > 0 ? devicePixelRatio : 1.0;
    QPixmap pixmap(qRound(logicalSize.width() * ratio), qRound(logicalSize.height() * ratio));
    pixmap.setDevicePixelRatio(ratio);
    pixmap.fill(Qt::transparent);
    QSvgRenderer renderer(resource);
    if (!renderer.isValid())
        return pixmap;
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    // The target is in logical units because the painter applies the pixmap's ratio: 48 × 48 at
    // ratio 2 covers 96 × 96 pixels.
    renderer.render(&painter, QRectF(QPointF(0, 0), QSizeF(logicalSize)));
    return pixmap;
}
