#pragma once

#include <QPixmap>
#include <QPoint>
#include <QWidget>

// One image on a dark canvas: fitted to the widget, zoomed by buttons and the wheel
// (the point under the cursor stays put), panned by dragging, turned in quarter turns.
// Every change of scale is reported through zoomChanged.
class ImageCanvasWidget : public QWidget
{
    Q_OBJECT
public:
    static constexpr double ZoomStep = 1.25;
    static constexpr double MinZoom = 0.05;
    static constexpr double MaxButtonZoom = 20.0;
    static constexpr double MaxWheelZoom = 30.0;
    static constexpr double WheelStep = 1.15;
    static constexpr int FitMargin = 15; // on each side of the limiting dimension

    explicit ImageCanvasWidget(QWidget *parent = nullptr);
    ~ImageCanvasWidget() override;

    void setPixmap(const QPixmap &pixmap);
    void fitToWindow();
    void zoomIn();
    void zoomOut();
    void showActualSize();
    void rotateClockwise();
    void rotateCounterClockwise();

    // The image as handed over, never turned or scaled.
    QPixmap pixmap() const { return sourcePixmap; }
    double zoom() const { return zoomFactor; }
    int rotation() const { return rotationDegrees; }
    QPoint offset() const { return panOffset; }
    bool isFitMode() const { return fitMode; }
    // Where the turned image is drawn, in widget coordinates.
    QRect imageRect() const;

Q_SIGNALS:
    void zoomChanged(double factor);

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void wheelEvent(QWheelEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    void rotateBy(int degrees);
    void setZoom(double factor);

    QPixmap sourcePixmap;
    QPixmap displayPixmap;
    double zoomFactor = 1.0;
    int rotationDegrees = 0;
    QPoint panOffset;
    bool dragging = false;
    QPoint lastMousePos;
    bool fitMode = true;
};
