#include <QtTest>

#include "traybus.h"

#include <QAction>
#include <QApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QMenu>
#include <QPainter>
#include <QSystemTrayIcon>

// The tray harness itself (tray-session, traybus.py, support/traybus.h), on a small
// tray icon of its own: a two-entry menu read and clicked over D-Bus as a panel does,
// a click on the icon, its tooltip, and a notice with escaped text that reaches the
// test notification server and is clicked there. Run three times: with the watcher,
// with one that appears late, and with none, where Qt reports that there is no tray.
class TestTrayHarness : public QObject
{
    Q_OBJECT

    QString m_watcher; // the session's: yes, late or none

    static QIcon icon()
    {
        QPixmap pixmap(32, 32);
        pixmap.fill(QColor(0x25, 0x63, 0xeb));
        return QIcon(pixmap);
    }

private Q_SLOTS:
    void initTestCase()
    {
        if (!TrayBus::available())
            QSKIP("runs under tests/tools/tray-session");
        m_watcher = qEnvironmentVariable("HB_TRAYBUS_WATCHER");
    }

    void noWatcherNoTray()
    {
        if (m_watcher != QLatin1String("none"))
            QSKIP("the session has a watcher");
        QVERIFY(!QSystemTrayIcon::isSystemTrayAvailable());
    }

    // A panel that starts after the program (a tray that appears late at login). Qt
    // decides once per process whether the StatusNotifier tray is there, at its first
    // tray call, so a program waiting for a late tray asks the bus for the watcher
    // (as here) and touches QSystemTrayIcon only once it is there.
    void lateWatcherFoundOnceItAppears()
    {
        if (m_watcher != QLatin1String("late"))
            QSKIP("the session's watcher is not late");
        QDBusConnectionInterface *bus = QDBusConnection::sessionBus().interface();
        const QString watcher = QStringLiteral("org.kde.StatusNotifierWatcher");
        QVERIFY(!bus->isServiceRegistered(watcher));
        QTRY_VERIFY_WITH_TIMEOUT(bus->isServiceRegistered(watcher), 10000);
        QVERIFY(QSystemTrayIcon::isSystemTrayAvailable());
        QSystemTrayIcon tray(icon());
        tray.show();
        QVERIFY(TrayBus::waitForItem());
    }

    void menuReadAndClicked()
    {
        if (m_watcher != QLatin1String("yes"))
            QSKIP("no watcher from the start in this session");
        QVERIFY(QSystemTrayIcon::isSystemTrayAvailable());
        QVERIFY(QSystemTrayIcon::supportsMessages());

        QMenu menu;
        QAction *open = menu.addAction(QStringLiteral("显示主界面"));
        QAction *autoAccept = menu.addAction(QStringLiteral("Auto-accept <files> && notes")); // "&&": a plain "&"
        autoAccept->setCheckable(true);
        autoAccept->setChecked(true);
        QSignalSpy opened(open, &QAction::triggered);
        QSignalSpy toggled(autoAccept, &QAction::toggled);
        int menuShown = 0;
        connect(&menu, &QMenu::aboutToShow, this, [&] { ++menuShown; });

        QSystemTrayIcon tray(icon());
        tray.setToolTip(QStringLiteral("Halcyonbridge\n设备名称: test"));
        tray.setContextMenu(&menu);
        QSignalSpy activated(&tray, &QSystemTrayIcon::activated);
        tray.show();
        QVERIFY(TrayBus::waitForItem());

        QJsonArray entries = TrayBus::entries(TrayBus::menu());
        QCOMPARE(entries.size(), 2);
        QCOMPARE(entries.at(0)[QStringLiteral("text")].toString(), QStringLiteral("显示主界面"));
        QVERIFY(!entries.at(0).toObject().contains(QStringLiteral("toggle-type")));
        QCOMPARE(entries.at(1)[QStringLiteral("text")].toString(), QStringLiteral("Auto-accept <files> & notes"));
        QCOMPARE(entries.at(1)[QStringLiteral("toggle-type")].toString(), QStringLiteral("checkmark"));
        QCOMPARE(entries.at(1)[QStringLiteral("toggle-state")].toInt(), 1);
        QVERIFY(menuShown >= 1); // reading the menu opens it, as a panel does

        QVERIFY(TrayBus::click(QStringLiteral("显示主界面")));
        QTRY_COMPARE(opened.size(), 1);
        QVERIFY(TrayBus::click(QStringLiteral("Auto-accept <files> & notes")));
        QTRY_COMPARE(toggled.size(), 1);
        QCOMPARE(toggled.at(0).at(0).toBool(), false);
        QCOMPARE(TrayBus::entries(TrayBus::menu()).at(1)[QStringLiteral("toggle-state")].toInt(), 0);

        QVERIFY(TrayBus::activate());
        QTRY_COMPARE(activated.size(), 1);
        QCOMPARE(activated.at(0).at(0).value<QSystemTrayIcon::ActivationReason>(), QSystemTrayIcon::Trigger);

        const QJsonArray toolTip = TrayBus::properties()[QStringLiteral("ToolTip")].toArray();
        QCOMPARE(toolTip.size(), 4);
        QVERIFY2(toolTip.at(2).toString().contains(QStringLiteral("设备名称: test"))
                     || toolTip.at(3).toString().contains(QStringLiteral("设备名称: test")),
                 qPrintable(QJsonDocument(toolTip).toJson(QJsonDocument::Compact)));
    }

    void noticeReachesTheServerEscaped()
    {
        if (m_watcher != QLatin1String("yes"))
            QSKIP("no watcher from the start in this session");
        QSystemTrayIcon tray(icon());
        QSignalSpy clicked(&tray, &QSystemTrayIcon::messageClicked);
        tray.show();
        QVERIFY(TrayBus::waitForItem());

        // A peer's file name: the notification server may read the body as markup.
        const QString fileName = QStringLiteral("<b>a&b</b>.txt");
        tray.showMessage(QStringLiteral("收到文件"), QStringLiteral("已保存: %1").arg(fileName.toHtmlEscaped()),
                         QSystemTrayIcon::Information, 6000);
        QJsonArray notices;
        QTRY_VERIFY((notices = TrayBus::notices()).size() == 1);
        const QJsonObject notice = notices.at(0).toObject();
        QCOMPARE(notice[QStringLiteral("summary")].toString(), QStringLiteral("收到文件"));
        QCOMPARE(notice[QStringLiteral("body")].toString(), QStringLiteral("已保存: &lt;b&gt;a&amp;b&lt;/b&gt;.txt"));
        QCOMPARE(notice[QStringLiteral("app_icon")].toString(), QStringLiteral("dialog-information"));
        QCOMPARE(notice[QStringLiteral("expire_timeout")].toInt(), 6000);

        QVERIFY(TrayBus::clickNotice(notice[QStringLiteral("id")].toInt()));
        QTRY_COMPARE(clicked.size(), 1);
    }
};

QTEST_MAIN(TestTrayHarness)
#include "tst_trayharness.moc"
