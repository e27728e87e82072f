/*
 * Shows one pixmap by keeping the original, a turned copy for drawing, a zoom factor and a pan
 * offset measured from the centred position. Loading, fitting, buttons and the wheel change the
 * scale through setZoom, which signals and repaints, while painting asks imageRect where the
 * turned copy goes. The fit flag decides whether a resize or a turn computes the scale again;
 * zooming by hand or dragging clears it, and fitting sets it.
 */
#include "ui/share/imagecanvaswidget.h"

#include "app/languagemanager.h"

#include <QMouseEvent>
#include <QPainter>
#include <QTransform>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>

namespace {
const QColor Background(QStringLiteral("#0f172a"));

// Rounds to the nearest pixel; imageRect and wheelEvent share it so that both work with the same
// drawn size.
int scaled(int side, double factor)
{
    return int(std::lround(side * factor));
}
} // namespace

ImageCanvasWidget::ImageCanvasWidget(QWidget *parent)
    : QWidget(parent)
{
    setMouseTracking(true);
    setCursor(Qt::OpenHandCursor);
    setStyleSheet(QStringLiteral("background-color: #0f172a;"));
}

ImageCanvasWidget::~ImageCanvasWidget() = default;

// A null pixmap leaves fitToWindow at its first check, so the old factor stays and no signal goes
// out.
void ImageCanvasWidget::setPixmap(const QPixmap &pixmap)
{
    sourcePixmap = pixmap;
    rotationDegrees = 0;
    displayPixmap = pixmap;
    panOffset = QPoint(0, 0);
    fitToWindow();
}

void ImageCanvasWidget::fitToWindow()
{
    if (displayPixmap.isNull() || width() <= 0 || height() <= 0)
        return;
    panOffset = QPoint(0, 0);
    fitMode = true;
    // The tighter side decides: a 1000 × 500 image in a 530 × 430 widget gives min(500/1000,
    // 400/500) = 0.5 and is drawn 500 × 250.
    double factor = std::min(double(width() - 2 * FitMargin) / displayPixmap.width(),
                             double(height() - 2 * FitMargin) / displayPixmap.height());
    if (factor > 1.0 || factor <= 0.0)
        factor = 1.0; // small images keep their natural size; a tiny widget shows 100 %
    setZoom(factor);
}

void ImageCanvasWidget::setZoom(double factor)
{
    zoomFactor = factor;
    Q_EMIT zoomChanged(zoomFactor);
    update();
}

void ImageCanvasWidget::zoomIn()
{
    fitMode = false;
    setZoom(std::min(zoomFactor * ZoomStep, MaxButtonZoom));
}

void ImageCanvasWidget::zoomOut()
{
    fitMode = false;
    setZoom(std::max(zoomFactor / ZoomStep, MinZoom));
}

void ImageCanvasWidget::showActualSize()
{
    fitMode = false;
    panOffset = QPoint(0, 0);
    setZoom(1.0);
}

void ImageCanvasWidget::rotateClockwise()
{
    rotateBy(90);
}

void ImageCanvasWidget::rotateCounterClockwise()
{
    // 270 stands for a quarter turn back and keeps the sum from going negative: 0 + 270 = 270, and
    // another 90 gives 360 % 360 = 0.
    rotateBy(270);
}

void ImageCanvasWidget::rotateBy(int degrees)
{
    if (sourcePixmap.isNull())
        return;
    rotationDegrees = (rotationDegrees + degrees) % 360;
    // Always from the original, so turning back and forth loses nothing.
    displayPixmap = sourcePixmap.transformed(QTransform().rotate(rotationDegrees), Qt::SmoothTransformation);
    // A quarter turn swaps the sides, so a fitted image needs a new factor; otherwise zoom and pan
    // stay as they are.
    if (fitMode)
        fitToWindow();
    else
        update();
}

QRect ImageCanvasWidget::imageRect() const
{
    const int w = scaled(displayPixmap.width(), zoomFactor);
    const int h = scaled(displayPixmap.height(), zoomFactor);
    return QRect(panOffset.x() + (width() - w) / 2, panOffset.y() + (height() - h) / 2, w, h);
}

void ImageCanvasWidget::mousePressEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton)
        return;
    dragging = true;
    lastMousePos = event->position().toPoint();
    setCursor(Qt::ClosedHandCursor);
}

void ImageCanvasWidget::mouseReleaseEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton)
        return;
    dragging = false;
    setCursor(Qt::OpenHandCursor);
}

void ImageCanvasWidget::mouseDoubleClickEvent(QMouseEvent *)
{
    fitToWindow();
}

void ImageCanvasWidget::mouseMoveEvent(QMouseEvent *event)
{
    if (!dragging)
        return;
    fitMode = false;
    const QPoint position = event->position().toPoint();
    panOffset += position - lastMousePos;
    lastMousePos = position;
    update();
}

void ImageCanvasWidget::wheelEvent(QWheelEvent *event)
{
    if (displayPixmap.isNull())
        return;
    fitMode = false;
    const double notches = event->angleDelta().y() * 0.125 / 15.0;
    const double old = zoomFactor;
    const double now = std::clamp(old * std::pow(WheelStep, notches), MinZoom, MaxWheelZoom);

    // The image point under the cursor stays under it.
    const QPoint p = event->position().toPoint();
    const int dw = displayPixmap.width();
    const int dh = displayPixmap.height();
    const int w0 = scaled(dw, old);
    const int h0 = scaled(dh, old);
    // First the cursor's place in unscaled image pixels, then the pan that puts it back. A 1000
    // pixel wide image centred in a 1000 pixel wide widget at zoom 1, cursor at x = 800, one
    // notch: ix = 800, w1 = 1150, pan = 800 - 920 + 75 = -45, left edge -120, and -120 + 920 is
    // 800 again.
    const double ix = (p.x() - (panOffset.x() + (width() - w0) / 2)) / old;
    const double iy = (p.y() - (height() - h0) / 2 - panOffset.y()) / old;
    const int w1 = scaled(dw, now);
    const int h1 = scaled(dh, now);
    panOffset.setX(p.x() - int(std::lround(now * ix)) - (width() - w1) / 2);
    panOffset.setY(p.y() - (height() - h1) / 2 - int(std::lround(now * iy)));
    event->accept();
    setZoom(now);
}

void ImageCanvasWidget::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.fillRect(rect(), Background);
    if (displayPixmap.isNull()) {
        painter.setPen(QColor(QStringLiteral("#94a3b8")));
        painter.drawText(rect(), Qt::AlignCenter, LanguageManager::text(QStringLiteral("无法显示图片")));
        return;
    }
    painter.drawPixmap(imageRect(), displayPixmap);
}

void ImageCanvasWidget::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    if (fitMode)
        fitToWindow();
}
