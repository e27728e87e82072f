/*
 * Feeds a FloatingDropWidget hand-made mouse, drag and menu events and checks which computer
 * becomes its target, what it emits and what its two labels say. Events go straight to the widget
 * with sendEvent, so their effects can be checked right after the call. Where a menu opens, a
 * ModalAnswer set up beforehand reads its entries, may trigger one, and closes it. The language is
 * set once for the whole run, and the picture test at the end changes it.
 */
#include "app/languagemanager.h"
#include "ui/floatingdropwidget.h"

#include "modalanswer.h"
#include "uitestsupport.h"

#include <QLabel>
#include <QMenu>
#include <QMimeData>
#include <QSignalSpy>

namespace {

DeviceInfo peer(const QString &id, const QString &name, const QString &ip = QStringLiteral("192.168.1.20"))
{
    DeviceInfo d;
    d.id = id;
    d.name = name;
    d.ip = ip;
    return d;
}

QString status(FloatingDropWidget &w)
{
    return w.findChild<QLabel *>(QStringLiteral("floatingStatusLabel"))->text();
}

QString title(FloatingDropWidget &w)
{
    return w.findChild<QLabel *>(QStringLiteral("floatingTitleLabel"))->text();
}

// The texts of a menu's entries ("---" for a separator, "(off)" after a disabled one).
QStringList entries(const QMenu *menu)
{
    QStringList out;
    for (const QAction *a : menu->actions())
        out << (a->isSeparator() ? QStringLiteral("---") : a->text() + (a->isEnabled() ? QString() : QStringLiteral(" (off)")));
    return out;
}

// Takes a global position and works out the local one at the moment of sending. That matters in a
// drag: the widget moves with the mouse, so a local position worked out earlier would be out of
// date. The buttons argument is the state after the event, so a release passes Qt::NoButton.
void mouse(QWidget *w, QEvent::Type type, const QPoint &global, Qt::MouseButtons buttons)
{
    QMouseEvent event(type, w->mapFromGlobal(QPointF(global)), QPointF(global), Qt::LeftButton, buttons, Qt::NoModifier);
    QApplication::sendEvent(w, &event);
}

// Drops data with these URLs on the widget's centre.
void drop(FloatingDropWidget &w, const QList<QUrl> &urls)
{
    QMimeData data;
    data.setUrls(urls);
    const QPoint at = w.rect().center();
    QDragEnterEvent enter(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&w, &enter);
    QDropEvent dropped(QPointF(at), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&w, &dropped);
}

} // namespace

class TestFloatingDropWidget : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        UiTest::applyAppLook();
        LanguageManager::instance()->setLanguage(QStringLiteral("zh_CN"));
    }

    // Each row gives the target before the update, the new list, and the target and status
    // expected after it. An empty expected id means that no target is set.
    void targetFollowsTheComputersOnline_data()
    {
        QTest::addColumn<QString>("target");
        QTest::addColumn<QList<DeviceInfo>>("devices");
        QTest::addColumn<QString>("expected"); // id
        QTest::addColumn<QString>("status");
        const DeviceInfo a = peer("a", "Alpha"), b = peer("b", "Beta", "192.168.1.5");
        QTest::newRow("lone computer becomes the target") << "" << QList<DeviceInfo>{a} << "a" << "→ Alpha";
        QTest::newRow("two computers, none chosen") << "" << QList<DeviceInfo>{a, b} << "" << "在线 2 台 · 点击选目标";
        QTest::newRow("nobody online") << "" << QList<DeviceInfo>{} << "" << "暂无在线电脑";
        // Same id, new name: the target is kept but its record is replaced by the one from the
        // list, so the status shows the new name.
        QTest::newRow("target stays, refreshed") << "a" << QList<DeviceInfo>{peer("a", "Alpha renamed"), b} << "a" << "→ Alpha renamed";
        QTest::newRow("target gone, two left") << "a" << QList<DeviceInfo>{b, peer("c", "Gamma")} << "" << "在线 2 台 · 点击选目标";
        QTest::newRow("target gone, one left takes over") << "a" << QList<DeviceInfo>{b} << "b" << "→ Beta";
        QTest::newRow("target gone, nobody left") << "a" << QList<DeviceInfo>{} << "" << "暂无在线电脑";
    }

    void targetFollowsTheComputersOnline()
    {
        QFETCH(QString, target);
        QFETCH(QList<DeviceInfo>, devices);
        QFETCH(QString, expected);
        QFETCH(QString, status);
        FloatingDropWidget w;
        // Set before the list arrives, so that setDevices() has an earlier target to keep, refresh
        // or drop.
        if (!target.isEmpty())
            w.setTargetDevice(peer(target, "Old name"));
        w.setDevices(devices);
        QCOMPARE(w.targetDevice().id, expected);
        // The fetched variable hides the helper of the same name, hence the leading colons.
        QCOMPARE(::status(w), status);
    }

    // The arrow and the start of the name must survive, the text must end in the ellipsis
    // character U+2026, and it must fit into 118 pixels in the label's own font.
    void longTargetNameIsElided()
    {
        FloatingDropWidget w;
        w.setDevices({peer("a", "DESKTOP-7Q2M9K-设计部-王小明的工作站-备用")});
        QLabel *label = w.findChild<QLabel *>(QStringLiteral("floatingStatusLabel"));
        QVERIFY(label->text().startsWith(QStringLiteral("→ DESKTOP")));
        QVERIFY(label->text().endsWith(QChar(0x2026)));
        QVERIFY(label->fontMetrics().horizontalAdvance(label->text()) <= 118);
    }

    void pressAndReleaseCloseTogetherIsAClick_data()
    {
        QTest::addColumn<QPoint>("offset");
        QTest::addColumn<int>("online");
        QTest::addColumn<bool>("menu");
        // The row names add up both axes: |2| + |1| = 3 is still a click, while |3| + |-1| = 4
        // below is a drag.
        QTest::newRow("3 px apart") << QPoint(2, 1) << 1 << true;
        QTest::newRow("same place") << QPoint(0, 0) << 2 << true;
        QTest::newRow("4 px apart is a drag") << QPoint(3, -1) << 1 << false;
        // A click with nobody online opens no menu, though the press and release are in the same
        // place.
        QTest::newRow("nobody online") << QPoint(0, 0) << 0 << false;
    }

    void pressAndReleaseCloseTogetherIsAClick()
    {
        QFETCH(QPoint, offset);
        QFETCH(int, online);
        QFETCH(bool, menu);
        FloatingDropWidget w;
        QList<DeviceInfo> devices;
        for (int i = 0; i < online; ++i)
            devices << peer(QString::number(i), QStringLiteral("PC %1").arg(i));
        w.setDevices(devices);
        w.move(300, 300);
        w.show();
        // The position is read next, so the window has to be on screen first. It is read back
        // rather than taken as 300, 300 because the window system may place the window elsewhere.
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        const QPoint start = w.frameGeometry().topLeft();
        const QPoint press = w.mapToGlobal(QPoint(40, 30));
        QStringList shown;
        // The menu is read and closed without a choice. Where none should open, the helper gets
        // 200 instead of 10000, and the test waits 250 ms below before it checks that nothing was
        // answered.
        ModalAnswer answering("QMenu", [&](QWidget *window) {
            shown = entries(static_cast<QMenu *>(window));
            window->close();
        }, menu ? 10000 : 200);
        mouse(&w, QEvent::MouseButtonPress, press, Qt::LeftButton);
        QCOMPARE(w.cursor().shape(), Qt::ClosedHandCursor);
        mouse(&w, QEvent::MouseMove, press + offset, Qt::LeftButton);
        mouse(&w, QEvent::MouseButtonRelease, press + offset, Qt::NoButton);
        if (!menu)
            QTest::qWait(250);
        QCOMPARE(answering.answered(), menu);
        // Holds for a click as well: the 3 px case opens the menu and still leaves the window
        // moved by (2, 1).
        QCOMPARE(w.frameGeometry().topLeft(), start + offset); // it follows the mouse from the first move
        QCOMPARE(w.cursor().shape(), Qt::OpenHandCursor);
        if (menu)
            QCOMPARE(shown.first(), QStringLiteral("选择默认接收电脑: (off)"));
    }

    // Covers the ways a drop can end: sent to the target, sent to a computer picked in a menu,
    // main window requested because nobody is online, or nothing at all because no local file was
    // among the URLs.
    void dropGoesToTheTarget_data()
    {
        QTest::addColumn<QList<DeviceInfo>>("devices");
        QTest::addColumn<QString>("target");
        QTest::addColumn<bool>("local");
        QTest::addColumn<QString>("sentTo");   // id, empty: nothing sent
        QTest::addColumn<bool>("restore");
        QTest::addColumn<bool>("menu");       // the send menu opened (its second entry is chosen)
        const DeviceInfo a = peer("a", "Alpha"), b = peer("b", "Beta", "192.168.1.5");
        QTest::newRow("nobody online opens the main window") << QList<DeviceInfo>{} << "" << true << "" << true << false;
        QTest::newRow("lone computer") << QList<DeviceInfo>{a} << "" << true << "a" << false << false;
        QTest::newRow("chosen target") << QList<DeviceInfo>{a, b} << "b" << true << "b" << false << false;
        QTest::newRow("two online, none chosen: menu picks") << QList<DeviceInfo>{a, b} << "" << true << "b" << false << true;
        QTest::newRow("web links only") << QList<DeviceInfo>{a} << "" << false << "" << false << false;
    }

    void dropGoesToTheTarget()
    {
        QFETCH(QList<DeviceInfo>, devices);
        QFETCH(QString, target);
        QFETCH(bool, local);
        QFETCH(QString, sentTo);
        QFETCH(bool, restore);
        QFETCH(bool, menu);
        FloatingDropWidget w;
        w.setDevices(devices);
        // Comes after setDevices(), which leaves the target empty when two computers are listed;
        // this is what tells the chosen-target case from the menu case.
        if (!target.isEmpty())
            w.setTargetDevice(peer(target, "Beta"));
        w.show();
        QSignalSpy dropped(&w, &FloatingDropWidget::filesDropped);
        QSignalSpy restored(&w, &FloatingDropWidget::restoreMainWindowRequested);
        QStringList shown;
        ModalAnswer answering("QMenu", [&](QWidget *window) {
            auto *m = static_cast<QMenu *>(window);
            shown = entries(m);
            // Index 0 is the disabled heading and 1 is Alpha, so 2 picks Beta, the id b that the
            // data row expects.
            m->actions().at(2)->trigger();
            m->close();
        }, menu ? 10000 : 100);
        // The web link stands between the two local paths, so the expected list shows that it is
        // left out while the order of the others is kept and a folder path is passed on like a
        // file.
        const QList<QUrl> urls = local ? QList<QUrl>{QUrl::fromLocalFile("/tmp/a.txt"), QUrl("https://example.com/x"),
                                                     QUrl::fromLocalFile("/tmp/folder")}
                                       : QList<QUrl>{QUrl("https://example.com/x")};
        drop(w, urls);
        if (!menu)
            QTest::qWait(150);
        QCOMPARE(answering.answered(), menu);
        QCOMPARE(restored.count(), restore ? 1 : 0);
        QCOMPARE(dropped.count(), sentTo.isEmpty() ? 0 : 1);
        if (!sentTo.isEmpty()) {
            QCOMPARE(dropped.first().at(0).toStringList(), (QStringList{"/tmp/a.txt", "/tmp/folder"}));
            QCOMPARE(dropped.first().at(1).value<DeviceInfo>().id, sentTo);
            // For the menu case this shows that the computer picked for one drop also stays as the
            // target afterwards.
            QCOMPARE(w.targetDevice().id, sentTo);
        }
        if (menu)
            QCOMPARE(shown, (QStringList{"发送到哪台在线电脑？ (off)", "Alpha (192.168.1.20)", "Beta (192.168.1.5)"}));
        // drop() sends no leave event, so the widget has to take back its release hint while
        // handling the drop itself.
        QCOMPARE(title(w), QStringLiteral("拖拽极速快传"));
    }

    // Plain text must be refused without touching the title, while a file URL is accepted and
    // changes it. The leave event then has to restore the title, since no drop follows.
    void dragOverShowsTheReleaseHint()
    {
        FloatingDropWidget w;
        QMimeData urls, text;
        urls.setUrls({QUrl::fromLocalFile("/tmp/a.txt")});
        text.setText(QStringLiteral("hello"));
        QDragEnterEvent plain(QPoint(5, 5), Qt::CopyAction, &text, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(&w, &plain);
        QVERIFY(!plain.isAccepted());
        QCOMPARE(title(w), QStringLiteral("拖拽极速快传"));
        QDragEnterEvent files(QPoint(5, 5), Qt::CopyAction, &urls, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(&w, &files);
        QVERIFY(files.isAccepted());
        QCOMPARE(title(w), QStringLiteral("松手立即发送"));
        QDragLeaveEvent leave;
        QApplication::sendEvent(&w, &leave);
        QCOMPARE(title(w), QStringLiteral("拖拽极速快传"));
    }

    void rightClickMenu_data()
    {
        QTest::addColumn<QList<DeviceInfo>>("devices");
        QTest::addColumn<QString>("choose");
        QTest::addColumn<QStringList>("shown");
        // An ampersand in a menu text marks a shortcut key, so the name R&D must be doubled to
        // R&&D to be shown as written. The tags need no such change, because menu entries are
        // plain text.
        const DeviceInfo a = peer("a", "Alpha"), b = peer("b", "R&D <b>lab</b>", "192.168.1.5");
        QTest::newRow("nobody online, hide") << QList<DeviceInfo>{} << "隐藏桌面悬浮球"
                                             << QStringList{"当前局域网暂无在线电脑 (off)", "---", "打开主窗口", "隐藏桌面悬浮球"};
        // A lone computer is already the target, hence its check mark. The next row lists two
        // computers with none chosen, so neither is marked.
        QTest::newRow("target marked, open main window") << QList<DeviceInfo>{a} << "打开主窗口"
                                                         << QStringList{"选择默认接收电脑: (off)", "✓ Alpha (192.168.1.20)", "---", "打开主窗口", "隐藏桌面悬浮球"};
        QTest::newRow("choose a target, names as written")
            << QList<DeviceInfo>{a, b} << "R&&D <b>lab</b> (192.168.1.5)"
            << QStringList{"选择默认接收电脑: (off)", "Alpha (192.168.1.20)", "R&&D <b>lab</b> (192.168.1.5)", "---", "打开主窗口", "隐藏桌面悬浮球"};
    }

    void rightClickMenu()
    {
        QFETCH(QList<DeviceInfo>, devices);
        QFETCH(QString, choose);
        QFETCH(QStringList, shown);
        FloatingDropWidget w;
        w.setDevices(devices);
        w.show();
        QSignalSpy restored(&w, &FloatingDropWidget::restoreMainWindowRequested);
        QSignalSpy hidden(&w, &FloatingDropWidget::hiddenByUser);
        QSignalSpy dropped(&w, &FloatingDropWidget::filesDropped);
        QStringList got;
        ModalAnswer answering("QMenu", [&](QWidget *window) {
            auto *m = static_cast<QMenu *>(window);
            got = entries(m);
            // Triggers the entry by its exact text, so the choice in the data row must be written
            // as the menu holds it, doubled ampersand included.
            for (QAction *a : m->actions())
                if (a->text() == choose)
                    a->trigger();
            m->close();
        });
        QContextMenuEvent event(QContextMenuEvent::Mouse, QPoint(10, 10), w.mapToGlobal(QPoint(10, 10)));
        QApplication::sendEvent(&w, &event);
        QVERIFY(answering.answered());
        QCOMPARE(got, shown);
        QCOMPARE(restored.count(), choose == QStringLiteral("打开主窗口") ? 1 : 0);
        QCOMPARE(hidden.count(), choose == QStringLiteral("隐藏桌面悬浮球") ? 1 : 0);
        // Whichever entry is chosen, the widget is expected to be gone exactly when hiddenByUser
        // was emitted.
        QCOMPARE(w.isVisible(), hidden.isEmpty());
        QCOMPARE(dropped.count(), 0);
        // Just one data row has two computers, and it picks b. Together with the count of 0 above,
        // choosing here sets the target and sends nothing.
        if (devices.size() == 2)
            QCOMPARE(w.targetDevice().id, QStringLiteral("b"));
    }

    // A simulated double click also contains ordinary presses and releases. No computers are set,
    // so these open no menu that would have to be answered.
    void doubleClickRestoresTheMainWindow()
    {
        FloatingDropWidget w;
        QSignalSpy restored(&w, &FloatingDropWidget::restoreMainWindowRequested);
        QTest::mouseDClick(&w, Qt::LeftButton);
        QCOMPARE(restored.count(), 1);
    }

    void firstShowingPlacesItAtTheCorner()
    {
        FloatingDropWidget w;
        w.showAtCorner();
        const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
        // QRect::right() is left + width - 1. For an area of 1920 x 1080 at the origin, x is 1919
        // - 196 - 28 = 1695 and y is 1079 - 62 - 48 = 969.
        QCOMPARE(w.pos(), QPoint(area.right() - 196 - 28, area.bottom() - 62 - 48));
        // Moved, hidden and shown again, it must stay at 10, 10: the corner applies to the first
        // showing, and a place the user chose is kept.
        w.move(10, 10);
        w.hide();
        w.showAtCorner();
        QCOMPARE(w.pos(), QPoint(10, 10));
        QVERIFY(w.windowFlags() & Qt::WindowStaysOnTopHint);
    }

    // Takes one widget through its states for each language. It leaves English set, and
    // initTestCase() does not run again, so a test with Chinese texts has to be declared above
    // this one.
    void screenshots()
    {
        for (const QString &language : {QStringLiteral("zh_CN"), QStringLiteral("en")}) {
            LanguageManager::instance()->setLanguage(language);
            FloatingDropWidget w;
            QVERIFY(!UiTest::saveScreenshot(&w, "floating_none_" + language).isEmpty());
            w.setDevices({peer("a", "Alpha"), peer("b", "Beta", "192.168.1.5")});
            QVERIFY(!UiTest::saveScreenshot(&w, "floating_two_" + language).isEmpty());
            w.setTargetDevice(peer("a", "DESKTOP-7Q2M9K-设计部-王小明的工作站"));
            QVERIFY(!UiTest::saveScreenshot(&w, "floating_target_" + language).isEmpty());
            QMimeData data;
            data.setUrls({QUrl::fromLocalFile("/tmp/a.txt")});
            QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
            QApplication::sendEvent(&w, &enter);
            QVERIFY(!UiTest::saveScreenshot(&w, "floating_hover_" + language).isEmpty());
            // Ends the hover state, so the release hint is gone before the menu is opened.
            QDragLeaveEvent leave;
            QApplication::sendEvent(&w, &leave);
            QString menuShot;
            ModalAnswer answering("QMenu", [&](QWidget *menu) {
                menuShot = UiTest::saveScreenshot(menu, "floating_menu_" + language);
                menu->close();
            });
            // The picture's path is set inside the callback, so a text that is not empty proves
            // both that the menu opened and that its picture was saved.
            w.showDeviceMenu(w.mapToGlobal(QPoint(0, 0)), {});
            QVERIFY(!menuShot.isEmpty());
        }
    }
};

QTEST_MAIN(TestFloatingDropWidget)
#include "tst_floatingdropwidget.moc"
