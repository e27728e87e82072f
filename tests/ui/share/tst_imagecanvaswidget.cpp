/*
 * Drives ImageCanvasWidget through its calls, wheel and mouse events, and checks the scale,
 * offset, rotation and zoomChanged signals that result. A test takes a new canvas of a chosen size
 * from canvas(), gives it a pixmap, acts on it and reads the state back. The expected scales rest
 * on one rule: fitting leaves 30 pixels of the widget's width and height free and never enlarges.
 * Zooming or dragging ends fit mode, after which resizing and turning leave the scale alone, so
 * the order of steps inside a test matters.
 */
#include <QtTest>

#include "shareuitestsupport.h"
#include "testimages.h"
#include "uitestsupport.h"

#include "ui/share/imagecanvaswidget.h"
#include "ui/share/mediapreviewdialog.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <QRandomGenerator>

#include <cmath>

namespace {

// A landscape at dusk, drawn like a photograph: graded sky, a low sun, three
// mountain ridges fading into haze, a lake that mirrors them, and sensor grain.
QImage landscape(int width, int height)
{
    QImage image(width, height, QImage::Format_RGB32);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    const double horizon = height * 0.62;

    QLinearGradient sky(0, 0, 0, horizon);
    sky.setColorAt(0.0, QColor(28, 46, 94));
    sky.setColorAt(0.55, QColor(196, 112, 96));
    sky.setColorAt(1.0, QColor(250, 196, 120));
    p.fillRect(QRectF(0, 0, width, horizon), sky);

    // The glow reaches zero alpha at its radius, 1050 pixels for a height of 3000, so it has no
    // visible rim.
    const QPointF sun(width * 0.68, horizon * 0.82);
    QRadialGradient glow(sun, height * 0.35);
    glow.setColorAt(0.0, QColor(255, 240, 200, 230));
    glow.setColorAt(0.08, QColor(255, 214, 150, 160));
    glow.setColorAt(1.0, QColor(255, 190, 120, 0));
    p.fillRect(QRectF(0, 0, width, horizon), glow);

    // The fixed seed gives the same picture on each run. Ridges, ripples and grain draw from this
    // one generator in turn, so an extra draw early on changes what comes after it.
    QRandomGenerator random(7);
    const QColor ridges[] = {QColor(120, 92, 110), QColor(78, 60, 84), QColor(38, 34, 52)};
    // Far ridges come first and nearer ones cover them: at a height of 3000 their base lines lie
    // at y = 1380, 1530 and 1680, above the horizon at 1860.
    for (int layer = 0; layer < 3; ++layer) {
        // Midpoint displacement gives a ridge line with a natural roughness.
        QList<double> line(257, 0.0);
        double spread = height * (0.10 + 0.04 * layer);
        // 257 points are 2^8 + 1, so halving the step from 256 to 2 reaches each point between the
        // two ends, which stay 0. The first pass sets point 128, the next 64 and 192. In layer 0
        // at a height of 3000 the first shift is at most 150 pixels either way, and 0.55 per pass
        // keeps the fine detail small.
        for (int step = 256; step > 1; step /= 2) {
            for (int i = step / 2; i < 256; i += step)
                line[i] = (line[i - step / 2] + line[i + step / 2]) / 2 + (random.generateDouble() - 0.5) * spread;
            spread *= 0.55;
        }
        QPainterPath ridge;
        const double base = horizon - height * (0.16 - 0.05 * layer);
        ridge.moveTo(0, horizon);
        for (int i = 0; i <= 256; ++i)
            ridge.lineTo(width * i / 256.0, base + line[i] - height * 0.05 * std::sin(i / 40.0 + layer));
        ridge.lineTo(width, horizon);
        ridge.closeSubpath();
        p.fillPath(ridge, ridges[layer]);
    }

    // The lake: the scene above mirrored, darkened, with ripples.
    const QImage above = image.copy(0, 0, width, int(horizon)).mirrored(false, true);
    // copy() has detached the scene from the image being painted, so it can be drawn back onto it.
    // After the flip, row 0 is the one next to the horizon. Limiting the source height to the
    // lake's keeps the scale at 1:1: at a height of 3000, 1140 of the 1860 mirrored rows are used.
    p.drawImage(QRectF(0, horizon, width, height - horizon), above,
                QRectF(0, 0, width, qMin<double>(above.height(), height - horizon)));
    p.fillRect(QRectF(0, horizon, width, height - horizon), QColor(10, 20, 40, 110));
    p.setPen(QPen(QColor(255, 220, 170, 90), qMax(1.0, height / 600.0)));
    // The power of 1.6 crowds ripples towards the horizon: a draw of 0.5 lands about 0.33 of the
    // way down. Their sideways range grows from nothing at the horizon to an eighth of the width
    // either way at the bottom.
    for (int i = 0; i < 140; ++i) {
        const double y = horizon + (height - horizon) * std::pow(random.generateDouble(), 1.6);
        const double x = sun.x() + (random.generateDouble() - 0.5) * width * 0.25 * (y - horizon) / (height - horizon);
        const double len = width * (0.01 + 0.03 * random.generateDouble());
        p.drawLine(QPointF(x - len / 2, y), QPointF(x + len / 2, y));
    }
    // Painting has to be over before the pixels are changed through scanLine().
    p.end();

    for (int y = 0; y < height; ++y) {
        auto *row = reinterpret_cast<QRgb *>(image.scanLine(y));
        for (int x = 0; x < width; ++x) {
            // One value from -6 to 6 goes to all three channels, so the grain changes brightness.
            // The clamp is needed because qRgb() keeps just the low eight bits: 253 + 6 would wrap
            // to 3.
            const int grain = int(random.bounded(13)) - 6;
            const QRgb c = row[x];
            row[x] = qRgb(qBound(0, qRed(c) + grain, 255), qBound(0, qGreen(c) + grain, 255),
                          qBound(0, qBlue(c) + grain, 255));
        }
    }
    return image;
}

QPixmap plain(int width, int height, const QColor &color = Qt::darkCyan)
{
    QPixmap pixmap(width, height);
    pixmap.fill(color);
    return pixmap;
}

// Sends a vertical wheel turn, 120 units to a notch. sendEvent() delivers it before returning, so
// callers can check the zoom on the next line, even on a canvas that was never shown.
void wheel(QWidget *widget, const QPointF &at, int delta)
{
    QWheelEvent event(at, widget->mapToGlobal(at), QPoint(), QPoint(0, delta), Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
    QApplication::sendEvent(widget, &event);
}

// The image point shown at widget point p.
QPointF imagePointAt(const ImageCanvasWidget &canvas, const QPointF &p)
{
    // Undoes the drawing: subtract the corner of the drawn rectangle, then divide by the scale. At
    // a scale of 0.4167 with the corner near (82, 15), widget point (600, 180) is about image
    // point (1243, 396).
    return (p - canvas.imageRect().topLeft()) / canvas.zoom();
}

} // namespace

class TestImageCanvasWidget : public QObject
{
    Q_OBJECT

    std::unique_ptr<ImageCanvasWidget> m_canvas;

    // m_canvas owns the widget, so the pointer is good until the next call or cleanup().
    ImageCanvasWidget *canvas(const QSize &size)
    {
        m_canvas = std::make_unique<ImageCanvasWidget>();
        m_canvas->resize(size);
        return m_canvas.get();
    }

private Q_SLOTS:
    void initTestCase() { UiTest::applyAppLook(); }
    // Runs after each test and data row, also when a failed check has returned early, so a switch
    // to English cannot leak into the next test.
    void cleanup()
    {
        m_canvas.reset();
        ShareUi::useLanguage(QStringLiteral("zh_CN"));
    }

    void fitsTheImage_data()
    {
        QTest::addColumn<QSize>("image");
        QTest::addColumn<QSize>("widget");
        QTest::addColumn<double>("factor");
        // Fitting takes the smallest of 1, (width - 30) / image width and (height - 30) / image
        // height: here min(1, 800 / 4000, 500 / 3000), so the height decides.
        QTest::newRow("large photo") << QSize(4000, 3000) << QSize(830, 530) << 500.0 / 3000;
        QTest::newRow("small image at its own size") << QSize(100, 80) << QSize(130, 110) << 1.0;
        // 90 / 100 for the width, 70 / 80 for the height: the smaller one wins.
        QTest::newRow("small image in a smaller canvas") << QSize(100, 80) << QSize(120, 100) << 0.875;
        QTest::newRow("tall image") << QSize(600, 2000) << QSize(830, 530) << 500.0 / 2000;
        // 25 - 30 leaves no room, and the scale falls back to 1 instead of going negative.
        QTest::newRow("canvas too small to fit: 100 %") << QSize(100, 80) << QSize(25, 25) << 1.0;
    }
    void fitsTheImage()
    {
        QFETCH(QSize, image);
        QFETCH(QSize, widget);
        QFETCH(double, factor);
        ImageCanvasWidget *c = canvas(widget);
        QSignalSpy zoom(c, &ImageCanvasWidget::zoomChanged);
        c->setPixmap(plain(image.width(), image.height()));
        QCOMPARE(zoom.count(), 1);
        QCOMPARE(zoom.first().first().toDouble(), factor);
        QVERIFY(c->isFitMode());
        // Centred.
        const QRect drawn = c->imageRect();
        QVERIFY(qAbs(drawn.center().x() - QRect(QPoint(), widget).center().x()) <= 1);
        QVERIFY(qAbs(drawn.center().y() - QRect(QPoint(), widget).center().y()) <= 1);
    }

    void statusLineOfAFittedPhoto()
    {
        // The encoded bytes are kept because the status line reports their size, not that of the
        // decoded pixels.
        const QByteArray bytes = TestImages::encode(landscape(4000, 3000), "JPEG", 88);
        QPixmap photo;
        QVERIFY(photo.loadFromData(bytes));
        ImageCanvasWidget *c = canvas(QSize(830, 530));
        QString line;
        // The lambda refers to locals of this test, so the canvas must not emit zoomChanged once
        // the test has returned.
        connect(c, &ImageCanvasWidget::zoomChanged, c, [&](double factor) {
            line = MediaPreviewDialog::zoomStatusText(factor, c->pixmap().size(), bytes.size());
        });
        c->setPixmap(photo);
        QCOMPARE(line, QStringLiteral("17% | 4000 × 3000 像素 | %1 KB").arg(bytes.size() / 1024));
        UiTest::saveScreenshot(c, "imagecanvas_photo_fitted");

        c->rotateClockwise(); // the line names the image as it was handed over
        // Turned, the side of 4000 has to fit the height: 500 / 4000 is 12.5 %, shown as 13.
        QCOMPARE(line, QStringLiteral("13% | 4000 × 3000 像素 | %1 KB").arg(bytes.size() / 1024));
        UiTest::saveScreenshot(c, "imagecanvas_photo_rotated");
        c->rotateCounterClockwise();
        c->showActualSize();
        QCOMPARE(line, QStringLiteral("100% | 4000 × 3000 像素 | %1 KB").arg(bytes.size() / 1024));
        wheel(c, QPointF(600, 200), 120 * 3);
        UiTest::saveScreenshot(c, "imagecanvas_photo_zoomed");

        ShareUi::useLanguage(QStringLiteral("en"));
        QCOMPARE(MediaPreviewDialog::zoomStatusText(500.0 / 3000, QSize(4000, 3000), 2048),
                 QStringLiteral("17% | 4000 × 3000 px | 2 KB"));
    }

    void zoomButtonsStopAtTheirLimits()
    {
        ImageCanvasWidget *c = canvas(QSize(400, 300));
        c->setPixmap(plain(100, 80));
        c->showActualSize();
        QSignalSpy zoom(c, &ImageCanvasWidget::zoomChanged);
        // 1.25^13 is about 18.19 and still below the limit; a fourteenth step would give 22.7 and
        // is cut to 20.
        for (int i = 0; i < 13; ++i)
            c->zoomIn();
        QVERIFY(qAbs(c->zoom() - std::pow(1.25, 13)) < 1e-9);
        c->zoomIn();
        QCOMPARE(c->zoom(), 20.0);
        c->zoomIn(); // at the limit: the value stays, the signal still comes
        QCOMPARE(c->zoom(), 20.0);
        // 13 + 1 + 1 calls; showActualSize() ran before the spy existed and is not counted.
        QCOMPARE(zoom.count(), 15);
        QVERIFY(!c->isFitMode());
        for (int i = 0; i < 40; ++i)
            c->zoomOut();
        QCOMPARE(c->zoom(), 0.05);
    }

    void wheelZoom_data()
    {
        QTest::addColumn<int>("delta");
        QTest::addColumn<double>("factor");
        // The factor is 1.15^(delta / 120), so a delta of 30 is a quarter of a notch, about 1.036.
        // Forty notches make about 268 or 1 / 268, past the limit in both directions.
        QTest::newRow("one notch up") << 120 << 1.15;
        QTest::newRow("one notch down") << -120 << 1 / 1.15;
        QTest::newRow("fine-grained step") << 30 << std::pow(1.15, 0.25);
        QTest::newRow("far up stops at 30") << 120 * 40 << 30.0;
        QTest::newRow("far down stops at 0.05") << -120 * 40 << 0.05;
    }
    void wheelZoom()
    {
        QFETCH(int, delta);
        QFETCH(double, factor);
        ImageCanvasWidget *c = canvas(QSize(830, 530));
        c->setPixmap(plain(400, 300));
        // The image fits with room to spare and is not enlarged, so the wheel starts from 1 and
        // the expected factor is also the resulting scale.
        QCOMPARE(c->zoom(), 1.0);
        QSignalSpy zoom(c, &ImageCanvasWidget::zoomChanged);
        wheel(c, QPointF(415, 265), delta);
        QVERIFY(qAbs(c->zoom() - factor) < 1e-9);
        QCOMPARE(zoom.count(), 1);
        QVERIFY(!c->isFitMode());
    }

    void wheelAboveTheButtonLimitComesBackTo20()
    {
        ImageCanvasWidget *c = canvas(QSize(830, 530));
        c->setPixmap(plain(40, 30));
        wheel(c, QPointF(415, 265), 120 * 40);
        QCOMPARE(c->zoom(), 30.0);
        // The button limit is lower than the wheel's, so zooming in from above it reduces the
        // scale.
        c->zoomIn();
        QCOMPARE(c->zoom(), 20.0);
    }

    void wheelKeepsThePointUnderTheCursor_data()
    {
        QTest::addColumn<QPointF>("cursor");
        QTest::addColumn<int>("delta");
        QTest::newRow("up on the right") << QPointF(600, 180) << 120;
        QTest::newRow("several notches on the left") << QPointF(250, 400) << 360;
        QTest::newRow("down") << QPointF(500, 300) << -240;
        QTest::newRow("fine steps") << QPointF(333, 222) << 45;
    }
    void wheelKeepsThePointUnderTheCursor()
    {
        QFETCH(QPointF, cursor);
        QFETCH(int, delta);
        ImageCanvasWidget *c = canvas(QSize(830, 530));
        c->setPixmap(plain(1600, 1200));
        const QPointF before = imagePointAt(*c, cursor);
        // The first turn starts from the centred fit, the second from the offset the first one
        // left, so the anchor is tested from both.
        wheel(c, cursor, delta);
        wheel(c, cursor, delta);
        const QPointF after = imagePointAt(*c, cursor);
        // a widget pixel of rounding, in image pixels
        QVERIFY2(qAbs(after.x() - before.x()) * c->zoom() <= 1.5 && qAbs(after.y() - before.y()) * c->zoom() <= 1.5,
                 qPrintable(QStringLiteral("(%1, %2) moved to (%3, %4)")
                                .arg(before.x()).arg(before.y()).arg(after.x()).arg(after.y())));
    }

    void rotation()
    {
        QImage source(1000, 2000, QImage::Format_RGB32);
        source.fill(Qt::white);
        // The temporary painter ends with this statement, which frees the image before it is
        // converted to a pixmap.
        QPainter(&source).fillRect(0, 0, 200, 200, Qt::red); // a corner to follow
        ImageCanvasWidget *c = canvas(QSize(830, 530));
        c->setPixmap(QPixmap::fromImage(source));
        QCOMPARE(c->zoom(), 0.25);

        c->rotateClockwise(); // a portrait image turned once is fitted anew
        QCOMPARE(c->rotation(), 90);
        // The turned picture is 2000 x 1000: min(800 / 2000, 500 / 1000) is 0.4, which gives 800 x
        // 400.
        QCOMPARE(c->imageRect().size(), QSize(800, 400));
        QCOMPARE(c->zoom(), 0.4);
        const QImage turned = c->grab().toImage();
        const QRect shown = c->imageRect();
        // The red square is 80 pixels wide at this scale, so a point 10 pixels in from the corner
        // is well inside it.
        QCOMPARE(QColor(turned.pixel(shown.right() - 10, shown.top() + 10)), QColor(Qt::red)); // top-left went top-right

        for (int i = 0; i < 3; ++i)
            c->rotateClockwise();
        QCOMPARE(c->rotation(), 0);
        QCOMPARE(c->zoom(), 0.25);
        c->rotateCounterClockwise();
        QCOMPARE(c->rotation(), 270);
        QCOMPARE(c->pixmap().toImage(), source); // the original is never touched

        c->zoomIn(); // not fitting: a turn keeps scale and offset
        const double zoom = c->zoom();
        c->rotateClockwise();
        QCOMPARE(c->zoom(), zoom);
        QCOMPARE(c->rotation(), 0);
    }

    void dragPansAndEndsFitting()
    {
        ImageCanvasWidget *c = canvas(QSize(830, 530));
        c->setPixmap(plain(1600, 1200));
        // A visible widget gets its resize events at once, and the checks after the resizes below
        // depend on that.
        c->show();
        QVERIFY(QTest::qWaitForWindowExposed(c));
        const double fitted = c->zoom();
        QTest::mousePress(c, Qt::LeftButton, Qt::NoModifier, QPoint(100, 100));
        QCOMPARE(c->cursor().shape(), Qt::ClosedHandCursor);
        // The offset counts from the press at (100, 100): (30, -10) after the first move, (60, 20)
        // after the second.
        QTest::mouseMove(c, QPoint(130, 90));
        QTest::mouseMove(c, QPoint(160, 120));
        QTest::mouseRelease(c, Qt::LeftButton, Qt::NoModifier, QPoint(160, 120));
        QCOMPARE(c->cursor().shape(), Qt::OpenHandCursor);
        QCOMPARE(c->offset(), QPoint(60, 20));
        QVERIFY(!c->isFitMode());

        QTest::mouseMove(c, QPoint(300, 300)); // no button held: no panning
        QCOMPARE(c->offset(), QPoint(60, 20));

        c->resize(600, 400); // not fitting any more: scale and offset stay
        QCOMPARE(c->zoom(), fitted);
        QCOMPARE(c->offset(), QPoint(60, 20));

        QTest::mouseDClick(c, Qt::LeftButton, Qt::NoModifier, QPoint(200, 200));
        QCOMPARE(c->offset(), QPoint(0, 0));
        QVERIFY(c->isFitMode());
        // 570 / 1600 is 0.356 and 370 / 1200 is 0.308, so the height decides.
        QCOMPARE(c->zoom(), 370.0 / 1200);
        c->resize(830, 530); // fitting again: follows the size
        QCOMPARE(c->zoom(), 500.0 / 1200);
    }

    void withoutAnImage()
    {
        ImageCanvasWidget *c = canvas(QSize(830, 530));
        QSignalSpy zoom(c, &ImageCanvasWidget::zoomChanged);
        wheel(c, QPointF(100, 100), 120);
        c->fitToWindow();
        c->rotateClockwise();
        QCOMPARE(zoom.count(), 0);
        QVERIFY(c->isFitMode());
        QCOMPARE(c->rotation(), 0);
        c->zoomIn(); // the buttons still change the scale
        QCOMPARE(zoom.count(), 1);
        QCOMPARE(c->zoom(), 1.25);

        UiTest::saveScreenshot(c, "imagecanvas_empty_zh");
        ShareUi::useLanguage(QStringLiteral("en"));
        c->update();
        UiTest::saveScreenshot(c, "imagecanvas_empty_en");
        const QImage shot = c->grab().toImage();
        // Row 265 is half the height of 530, and x covers the pixels around the centre at 415. One
        // pixel unlike the background proves that something is drawn, not in which language.
        bool text = false; // the message is drawn in the middle
        for (int x = 300; x < 530 && !text; ++x)
            text = shot.pixelColor(x, 265) != QColor(QStringLiteral("#0f172a"));
        QVERIFY(text);
    }
};

// The Q_OBJECT class is defined in a .cpp file, so its moc file has to be included after it.
QTEST_MAIN(TestImageCanvasWidget)
#include "tst_imagecanvaswidget.moc"
