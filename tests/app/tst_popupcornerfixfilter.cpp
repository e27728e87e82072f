/*
 * Checks that PopupCornerFixFilter, installed once on the application for all cases, makes menus
 * and combo box popups frameless and translucent and leaves other widgets alone. Each case
 * polishes or shows a widget, then reads its marker property and window state.
 */
#include <QtTest>

#include "app/popupcornerfixfilter.h"

#include <QComboBox>
#include <QFrame>
#include <QGraphicsOpacityEffect>
#include <QListView>
#include <QMenu>

class TestPopupCornerFixFilter : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // Owned by the application object and never removed.
    void initTestCase() { qApp->installEventFilter(new PopupCornerFixFilter(qApp)); }

    void menuBecomesFramelessAndTranslucent()
    {
        QMenu menu;
        menu.addAction(QStringLiteral("一"));
        // The effect and the filled background are set first so that their removal can be seen.
        menu.setGraphicsEffect(new QGraphicsOpacityEffect);
        menu.setAutoFillBackground(true);
        menu.ensurePolished();
        QVERIFY(menu.property("_hb_popup_corner_fixed").toBool());
        QVERIFY(menu.windowFlags().testFlag(Qt::FramelessWindowHint));
        QVERIFY(menu.windowFlags().testFlag(Qt::NoDropShadowWindowHint));
        QVERIFY(menu.testAttribute(Qt::WA_TranslucentBackground));
        QCOMPARE(menu.graphicsEffect(), nullptr);
        QVERIFY(!menu.autoFillBackground());
    }

    void comboPopupFrameLosesItsFrame()
    {
        QComboBox combo;
        combo.addItems({QStringLiteral("一"), QStringLiteral("二")});
        combo.show();
        combo.showPopup();
        // The view's parent is Qt's private popup window, recognised by class name because its
        // type isn't public.
        QWidget *container = combo.view()->parentWidget();
        QVERIFY(container->inherits("QComboBoxPrivateContainer"));
        QTRY_VERIFY(container->isVisible());
        QVERIFY(container->property("_hb_popup_corner_fixed").toBool());
        QVERIFY(container->windowFlags().testFlag(Qt::FramelessWindowHint));
        auto *frame = qobject_cast<QFrame *>(container);
        QVERIFY(frame);
        QCOMPARE(frame->frameShape(), QFrame::NoFrame);
        QCOMPARE(frame->lineWidth(), 0);
        combo.hidePopup();
    }

    void otherWidgetsUntouched()
    {
        QFrame frame;
        frame.setFrameShape(QFrame::Box);
        frame.setAutoFillBackground(true);
        frame.show();
        // An invalid property means the marker was never set, which is stricter than being false.
        QVERIFY(!frame.property("_hb_popup_corner_fixed").isValid());
        QVERIFY(!frame.testAttribute(Qt::WA_TranslucentBackground));
        QVERIFY(frame.autoFillBackground());
        QCOMPARE(frame.frameShape(), QFrame::Box);
    }
};

QTEST_MAIN(TestPopupCornerFixFilter)
#include "tst_popupcornerfixfilter.moc"
