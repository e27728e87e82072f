// The main window's tray for real: under tests/tools/tray-session (an Xvfb screen, a
// private session bus with a StatusNotifier watcher and a notification server) and in a
// network namespace of its own. The menu Qt exports is read and clicked over D-Bus as
// a panel does; notices are read from the notification server. Run three times: with
// the watcher from the start, with one that appears late, and with none.

#include "platform/desktopintegration.h"
#include "protocol/transferprotocol.h"
#include "transfer/sendentries.h"
#include "transfer/transfersender.h"
#include "ui/floatingdropwidget.h"
#include "clipboard/clipboardsyncmanager.h"
#include "web/webtransferserver.h"

#include "mainwindowtestsupport.h"
#include "modalanswer.h"
#include "modaldialogs.h"
#include "testfiles.h"
#include "traybus.h"
#include "uilanguages.h"
#include "uitestsupport.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QDialog>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

using namespace MainWindowTest;

namespace {

// Turns one level of menu entries into a flat list that QCOMPARE can check for content and order
// at once. A separator becomes "-", so its position counts too: an item, a separator and another
// item give {"A", "-", "B"}. Submenus are not descended into; pass their own entries for that.
QStringList shownTexts(const QJsonArray &entries)
{
    QStringList texts;
    for (const QJsonValue &entry : entries) {
        const QJsonObject e = entry.toObject();
        texts << (e.value(QStringLiteral("type")).toString() == QLatin1String("separator") ? QStringLiteral("-")
                                                                                          : e.value(QStringLiteral("text")).toString());
    }
    return texts;
}

// Looks an item up by its shown, already translated text. Each call reads the menu anew over
// D-Bus, so the result reflects the state at that moment, not that of an earlier snapshot. With
// equal texts the first in depth-first order wins; no match gives an empty object.
QJsonObject entry(const QString &shown)
{
    // A std::function, since the lambda has to call itself by name for the submenus.
    const std::function<QJsonObject(const QJsonObject &)> find = [&](const QJsonObject &node) -> QJsonObject {
        for (const QJsonValue &child : TrayBus::entries(node)) {
            if (child[QStringLiteral("text")].toString() == shown)
                return child.toObject();
            const QJsonObject deeper = find(child.toObject());
            // An empty object means "not below this child", so the search goes on with the next
            // sibling.
            if (!deeper.isEmpty())
                return deeper;
        }
        return {};
    };
    return find(TrayBus::menu());
}

// The toggle state of an item: 1 checked, 0 unchecked. A missing item, or one without a toggle
// state, gives -1, so comparing with 0 fails for it instead of passing as unchecked.
int mark(const QString &shown)
{
    return entry(shown).value(QStringLiteral("toggle-state")).toInt(-1);
}

} // namespace

class TestMainWindowTray : public QObject
{
    Q_OBJECT

    QString m_watcher;
    // Replaced by init() for each case, which also deletes the previous case's directory with its
    // inbox and sent files.
    std::unique_ptr<QTemporaryDir> m_tmp;
    // What openUrl() was handed in the current case; init() empties it.
    QList<QUrl> m_opened;

    // The long default keeps the "no tray, show the window" fallback out of the cases that have or
    // await a tray. A case that wants the fallback passes a short wait.
    std::unique_ptr<MainWindow> makeWindow(int trayWaitMs = 30000)
    {
        MainWindow::Config config = quietConfig();
        config.trayWaitMs = trayWaitMs;
        return std::make_unique<MainWindow>(config);
    }

    // The folder name carries markup characters on purpose: a notice that names it must show "in
    // &lt;b&gt;&amp;box" in its body, which notices() compares.
    QString inbox() const { return QDir(m_tmp->path()).filePath(QStringLiteral("in <b>&box")); }

    // False for a late watcher as well as for none, so the menu cases run in one of the three
    // sessions.
    bool hasWatcher() const { return m_watcher == QLatin1String("yes"); }

    // A transfer from the test's own sender into the window, accepted without a dialog.
    bool receiveOne(const QString &name)
    {
        // Counted before the sender starts: records of earlier transfers stay in the history, so
        // success is growth, not a particular size.
        const qsizetype before = TransferHistoryManager::instance()->records().size();
        const QString file = QDir(m_tmp->path()).filePath(name);
        TestFiles::write(file, "content");
        // A local object that has to outlive the transfer, which is why the waiting is done in
        // here and not left to the caller. The autoAccept setting must be on before the call.
        TransferSender sender;
        sender.startTransfer(QStringLiteral("127.0.0.1"), WindowPort,
                             SendEntries::manifest(QStringLiteral("s"), QStringLiteral("S"), SendEntries::fromPaths({file})));
        QDeadlineTimer deadline(10000);
        // Sender and window share this thread's event loop, so qWait() is what lets the transfer
        // advance; a blocking sleep would stall both ends. After ten seconds without a new record
        // the result is false.
        while (TransferHistoryManager::instance()->records().size() == before && !deadline.hasExpired())
            QTest::qWait(10);
        return TransferHistoryManager::instance()->records().size() > before;
    }

    // Picks notices by their exact title. Callers compare the size of the result, so 1 proves that
    // a notice came and that it was not doubled.
    static QJsonArray noticesTitled(const QString &summary)
    {
        QJsonArray out;
        for (const QJsonValue &notice : TrayBus::notices()) {
            if (notice[QStringLiteral("summary")].toString() == summary)
                out.append(notice);
        }
        return out;
    }

public Q_SLOTS:
    // QDesktopServices calls this by name through the meta-object, so it must be a slot. It is a
    // public one because Qt Test runs private slots as cases.
    void openUrl(const QUrl &url) { m_opened << url; }

private Q_SLOTS:
    void initTestCase()
    {
        // A skip in initTestCase() skips all the cases, so a run outside the tray session neither
        // fails nor touches the desktop.
        if (!TrayBus::available())
            QSKIP("runs under tests/tools/tray-session");
        // Compared with "yes", "late" and "none"; each case skips itself when the session is not
        // the one it needs.
        m_watcher = qEnvironmentVariable("HB_TRAYBUS_WATCHER");
        UiTest::applyAppLook();
        prepareProgram();
        // Diverts file URLs to openUrl(), so that clicking a notice records the folder instead of
        // starting a file manager.
        QDesktopServices::setUrlHandler(QStringLiteral("file"), this, "openUrl");
    }

    void cleanupTestCase()
    {
        // The registered handler points at this object, so it is taken out before the object goes
        // away.
        QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
    }

    void init()
    {
        // HB_TEST_TMP overrides the system's temporary directory. The directory has to exist
        // first, since inbox() builds its path from it.
        m_tmp = std::make_unique<QTemporaryDir>(QDir(qEnvironmentVariable("HB_TEST_TMP", QDir::tempPath())).filePath("tray-XXXXXX"));
        QVERIFY(QDir().mkpath(inbox()));
        resetSettings(inbox());
        m_opened.clear();
    }

    // The panel's menu: its thirteen items in order, the header with this computer's
    // name and address, and marks that match the window without switching anything.
    void menu()
    {
        if (!hasWatcher())
            QSKIP("no watcher from the start in this session");
        // The window owns the tray icon, so it is made first and the case then waits for its item
        // to turn up on the bus.
        auto window = makeWindow();
        QVERIFY(TrayBus::waitForItem());
        const QJsonObject root = TrayBus::menu();
        const QString name = window->deviceName();
        // Begins with a separator because the header is taken off the shown list before the two
        // are compared.
        QStringList expected = {QStringLiteral("-"),
                                text("显示主界面"),
                                text("打开接收目录"),
                                text("手机扫码互传..."),
                                text("显示桌面拖放悬浮球"),
                                QStringLiteral("-"),
                                text("自动接收文件 (免弹窗确认)"),
                                text("开机自动启动并在后台运行"),
                                QStringLiteral("-"),
                                text("检查新版本..."),
                                text("更新日志..."),
                                text("关于 Halcyonbridge..."),
                                QStringLiteral("-"),
                                text("系统设置..."),
                                text("界面语言 / Language"),
                                text("退出程序")};
        QStringList shown = shownTexts(TrayBus::entries(root));
        const QString header = shown.takeFirst();
        // The address in the brackets depends on the machine, so just the name, the opening
        // bracket and the closing one are checked.
        QVERIFY2(header.startsWith(name + QStringLiteral(" (")) && header.endsWith(QLatin1Char(')')), qPrintable(header));
        QCOMPARE(shown, expected);
        // The menu protocol may leave out a property that has its default value, and "enabled"
        // defaults to true. A missing property is therefore read as true, and the header must
        // state false explicitly.
        QCOMPARE(TrayBus::entries(root).at(0)[QStringLiteral("enabled")].toBool(true), false);
        for (const char *checkable : {"显示桌面拖放悬浮球", "自动接收文件 (免弹窗确认)", "开机自动启动并在后台运行"})
            QCOMPARE(mark(text(checkable)), 0);
        const QJsonObject languages = entry(text("界面语言 / Language"));
        QCOMPARE(languages[QStringLiteral("children-display")].toString(), QStringLiteral("submenu"));
        QStringList names;
        for (const LanguageManager::Language &language : LanguageManager::availableLanguages())
            names << language.second;
        // Also proves the order of the languages and that the submenu holds no separators or extra
        // items.
        QCOMPARE(shownTexts(TrayBus::entries(languages)), names);
        QCOMPARE(mark(QStringLiteral("简体中文")), 1);
        QCOMPARE(mark(QStringLiteral("English")), 0);

        // A blank name field reads "本机"; the tooltip names the computer and its port.
        nameEdit(window.get())->setText(QStringLiteral("   "));
        // The menu is fetched again here, as root still holds the texts from before the edit.
        QVERIFY(shownTexts(TrayBus::entries(TrayBus::menu())).first().startsWith(text("本机") + QStringLiteral(" (")));
        // A StatusNotifier tooltip is a structure of icon name, icon pixmaps, title and
        // description. Fields 2 and 3 are joined so that the port may stand in either.
        const QJsonArray tip = TrayBus::properties()[QStringLiteral("ToolTip")].toArray();
        const QString tipText = tip.at(2).toString() + tip.at(3).toString();
        QVERIFY2(tipText.contains(QString::number(WindowPort)), qPrintable(tipText));
    }

    // Stands among the private slots, yet Qt Test does not run it: a case has to return void and
    // take no parameters.
    static QLineEdit *nameEdit(MainWindow *window)
    {
        return window->findChild<QLineEdit *>(QStringLiteral("deviceNameEdit"));
    }

    // The switches of the menu reach the window, the settings and the desktop; opening
    // the menu only shows their state.
    void switches()
    {
        if (!hasWatcher())
            QSKIP("no watcher from the start in this session");
        auto window = makeWindow();
        QVERIFY(TrayBus::waitForItem());
        // Found by object name, so renaming the check box in the window breaks this lookup.
        auto *autoAccept = window->findChild<QCheckBox *>(QStringLiteral("mainAutoAcceptCheck"));
        QVERIFY(TrayBus::click(text("自动接收文件 (免弹窗确认)")));
        // QTRY_VERIFY keeps the event loop running until the state changes, so the check does not
        // rely on the action being finished when click() returns.
        QTRY_VERIFY(autoAccept->isChecked());
        // Read through a newly opened store: the switch is saved at once, without the window
        // having to close.
        QCOMPARE(SettingsStore::open()->value(QStringLiteral("autoAccept")).toBool(), true);
        QCOMPARE(mark(text("自动接收文件 (免弹窗确认)")), 1);
        QCOMPARE(mark(text("自动接收文件 (免弹窗确认)")), 1); // reading twice switches nothing
        // The opposite direction: a change made in the window has to show in the next reading of
        // the menu.
        autoAccept->setChecked(false);
        QCOMPARE(mark(text("自动接收文件 (免弹窗确认)")), 0);

        // Asks the desktop integration itself rather than the menu's mark. The entry must be off
        // at the start, and the second click below switches it off again, so nothing is left
        // behind for other cases.
        const DesktopIntegration desktop;
        QVERIFY(!desktop.isAutoStartEnabled());
        QVERIFY(TrayBus::click(text("开机自动启动并在后台运行")));
        QTRY_VERIFY(desktop.isAutoStartEnabled());
        QCOMPARE(mark(text("开机自动启动并在后台运行")), 1);
        QVERIFY(TrayBus::click(text("开机自动启动并在后台运行")));
        QTRY_VERIFY(!desktop.isAutoStartEnabled());

        QVERIFY(TrayBus::click(text("显示桌面拖放悬浮球")));
        // The floating widget is a top-level window, so it is looked for among the application's
        // windows and not among the main window's children. The first match is kept.
        FloatingDropWidget *floating = nullptr;
        for (QWidget *w : QApplication::topLevelWidgets())
            floating = floating ? floating : qobject_cast<FloatingDropWidget *>(w);
        QVERIFY(floating);
        QTRY_VERIFY(floating->isVisible());
        QCOMPARE(mark(text("显示桌面拖放悬浮球")), 1);
        QVERIFY(TrayBus::click(text("显示桌面拖放悬浮球")));
        QTRY_VERIFY(!floating->isVisible());
        QCOMPARE(SettingsStore::open()->value(QStringLiteral("showFloatingDropWidget")).toBool(), false);

        // The icon and the first item bring the window forward.
        QVERIFY(!window->isVisible());
        QVERIFY(TrayBus::activate());
        QTRY_VERIFY(window->isVisible());
        window->hide();
        QVERIFY(TrayBus::click(text("显示主界面")));
        QTRY_VERIFY(window->isVisible());
        UiTest::saveScreenshot(window.get(), QStringLiteral("mainwindowtray_shown"));
    }

    // Each dialog item opens its dialog; the update item opens one at a time.
    void dialogs_data()
    {
        // The item column holds the translated text that click() looks for, the other the class
        // name by which the dialog is recognised.
        QTest::addColumn<QString>("item");
        QTest::addColumn<QString>("dialogClass");
        QTest::newRow("phone") << text("手机扫码互传...") << "MobileTransferDialog";
        QTest::newRow("settings") << text("系统设置...") << "SettingsDialog";
        QTest::newRow("about") << text("关于 Halcyonbridge...") << "AboutDialog";
        QTest::newRow("changelog") << text("更新日志...") << "ChangelogDialog";
        QTest::newRow("update") << text("检查新版本...") << "UpdateDialog";
    }

    void dialogs()
    {
        if (!hasWatcher())
            QSKIP("no watcher from the start in this session");
        QFETCH(QString, item);
        QFETCH(QString, dialogClass);
        auto window = makeWindow();
        QVERIFY(TrayBus::waitForItem());
        // Declared before the answer, which gets a pointer into it, so the bytes outlive their
        // user.
        const QByteArray className = dialogClass.toLatin1();
        QString screenshot;
        // Set up before the click, since a modal dialog keeps its own event loop running and has
        // to be closed from inside it. The row's tag gives each dialog its own picture.
        ModalAnswer answer(className.constData(), [&](QWidget *dialog) {
            screenshot = UiTest::saveScreenshot(dialog, QStringLiteral("mainwindowtray_%1").arg(QTest::currentDataTag()));
            dialog->close();
        });
        QVERIFY(TrayBus::click(item));
        QTRY_VERIFY(answer.answered());
        // Tells a dialog that was merely met from one whose picture was really saved.
        QVERIFY(!screenshot.isEmpty());
    }

    // The menu as the panel pops it up, in Chinese and in English.
    void menuScreenshots_data()
    {
        QTest::addColumn<QString>("language");
        QTest::newRow("zh_CN") << "zh_CN";
        QTest::newRow("en") << "en";
    }

    void menuScreenshots()
    {
        if (!hasWatcher())
            QSKIP("no watcher from the start in this session");
        QFETCH(QString, language);
        // Must come before the window is made, because the menu takes its texts in the language in
        // force at that time; text() below then looks for the same language.
        UiTest::LanguageScope scope(language);
        auto window = makeWindow();
        QVERIFY(TrayBus::waitForItem());
        QMenu *menu = nullptr;
        // The menu is recognised by its third action: 0 is the header, 1 the separator, 2 the item
        // that shows the window. Moving these items in the menu means changing this index too.
        for (QMenu *candidate : window->findChildren<QMenu *>()) {
            if (!candidate->actions().isEmpty() && candidate->actions().at(2)->text() == text("显示主界面"))
                menu = candidate;
        }
        QVERIFY(menu);
        // popup() returns at once, where exec() would block until the menu closed and leave no
        // chance for the picture.
        menu->popup(QPoint(40, 40));
        QVERIFY(QTest::qWaitForWindowExposed(menu));
        QVERIFY(!UiTest::saveScreenshot(menu, QStringLiteral("mainwindowtray_menu_%1").arg(language)).isEmpty());
        menu->hide();
    }

    // A language from the menu is saved; the restart is only offered, and a No keeps
    // the program running. The current language asks nothing.
    void language()
    {
        if (!hasWatcher())
            QSKIP("no watcher from the start in this session");
        auto window = makeWindow();
        QVERIFY(TrayBus::waitForItem());
        // Listens from before the click, so a restart requested at any point up to the check is
        // counted.
        QSignalSpy restart(LanguageManager::instance(), &LanguageManager::restartRequested);
        UiTest::MessageBoxSeen seen;
        ModalAnswer answer("QMessageBox", UiTest::answerMessageBox(&seen, QMessageBox::No));
        QVERIFY(TrayBus::click(QStringLiteral("English")));
        QTRY_VERIFY(answer.answered());
        QCOMPARE(seen.title, text("语言已切换"));
        // The new language is in force for the manager although the answer was No: that answer
        // declines the restart, not the choice.
        QCOMPARE(LanguageManager::instance()->currentLanguage(), QStringLiteral("en"));
        QCOMPARE(restart.size(), 0);
        // Set back so that the Chinese item is the current language again for the second half, and
        // so that the following cases do not start in English.
        LanguageManager::instance()->setLanguage(QStringLiteral("zh_CN"));

        ModalAnswer none("QMessageBox", UiTest::answerMessageBox(&seen, QMessageBox::No), 500);
        QVERIFY(TrayBus::click(QStringLiteral("简体中文")));
        // That no box appears cannot be polled for. The case waits a fixed 600 ms, longer than the
        // 500 passed to the answer, and then checks that none was met.
        QTest::qWait(600);
        QVERIFY(!none.answered());
    }

    // Notices: shown while the window is not in front, with markup escaped; a click
    // shows the window and opens the folder of the notice. A peer's note in front gives
    // none; a phone's note is shown all the same.
    void notices()
    {
        if (!hasWatcher())
            QSKIP("no watcher from the start in this session");
        // Has to be on before receiveOne(), or the incoming transfer would ask in a dialog that
        // nobody answers here.
        SettingsStore::open()->setValue(QStringLiteral("autoAccept"), true);
        auto window = makeWindow();
        QVERIFY(TrayBus::waitForItem());
        QVERIFY(receiveOne(QStringLiteral("first.txt")));
        QJsonArray received;
        // The assignment inside the condition fetches the notices afresh on every retry and leaves
        // the last result for the checks below. The window has not been shown yet, so it is not in
        // front.
        QTRY_VERIFY((received = noticesTitled(text("接收完成"))).size() == 1);
        const QJsonObject notice = received.first().toObject();
        // The path goes into the sentence first and the whole is escaped afterwards, which covers
        // the sentence and the folder name alike.
        QCOMPARE(notice[QStringLiteral("body")].toString(),
                 text("对方发送的文件已全部接收完毕，保存在：%1").arg(inbox()).toHtmlEscaped());
        QCOMPARE(notice[QStringLiteral("expire_timeout")].toInt(), 6000);
        // Clicked by the id under which the server lists the notice. The click has two effects,
        // which are waited for separately: the folder is opened and the window shown.
        QVERIFY(TrayBus::clickNotice(notice[QStringLiteral("id")].toInt()));
        QTRY_COMPARE(m_opened.size(), 1);
        QCOMPARE(m_opened.first(), QUrl::fromLocalFile(inbox()));
        QTRY_VERIFY(window->isVisible());

        window->activateWindow();
        // The second reception must find the window really in front. Both the widget's and the
        // application's idea of focus have to agree first, or a notice could still appear.
        QTRY_VERIFY(window->isActiveWindow() && QGuiApplication::focusWindow() == window->windowHandle());
        QVERIFY(receiveOne(QStringLiteral("second.txt")));
        TransferProtocol::QuickNoteItem note;
        note.senderName = QStringLiteral("<i>Bob</i>");
        note.text = QStringLiteral("hello");
        // Emitting the signals from here replaces a real peer and a real phone. The peer's note
        // goes first, the phone's second.
        Q_EMIT ClipboardSyncManager::instance()->noteReceived(note);
        Q_EMIT WebTransferServer::instance()->noteReceivedFromMobile(QStringLiteral("<script>x</script>"), QStringLiteral("10.0.0.9"));
        QJsonArray phone;
        // This also serves as a time mark: the phone's notice was triggered last, so once it is
        // there, the missing notices of the earlier events can be judged below.
        QTRY_VERIFY((phone = noticesTitled(text("收到来自手机的便签 (%1)").arg(QStringLiteral("10.0.0.9")))).size() == 1);
        QCOMPARE(phone.first()[QStringLiteral("body")].toString(),
                 text("%1\n(已存入便签历史，已自动复制)").arg(QStringLiteral("<script>x</script>")).toHtmlEscaped());
        QCOMPARE(phone.first()[QStringLiteral("expire_timeout")].toInt(), 5000);
        QCOMPARE(noticesTitled(text("接收完成")).size(), 1); // the second reception, in front: none
        QCOMPARE(noticesTitled(text("收到来自 %1 的%2").arg(note.senderName, text("便签文本"))).size(), 0);

        // The same note as before, now with the window hidden: the one difference is the window's
        // state, and this time a notice is due.
        window->hide();
        Q_EMIT ClipboardSyncManager::instance()->noteReceived(note);
        QJsonArray peer;
        QTRY_VERIFY((peer = noticesTitled(text("收到来自 %1 的%2").arg(note.senderName, text("便签文本")))).size() == 1);
        QVERIFY(peer.first()[QStringLiteral("body")].toString().startsWith(QStringLiteral("hello")));
    }

    // Closing hides to the tray, with its balloon once per process; with the setting
    // off, closing ends the program.
    void closeToTray()
    {
        if (!hasWatcher())
            QSKIP("no watcher from the start in this session");
        auto window = makeWindow();
        QVERIFY(TrayBus::waitForItem());
        const QString title = text("后台静默运行中");
        // Two rounds, because the balloon must appear for the first closing and stay away for the
        // second. An earlier case that closed a window to the tray would use the balloon up and
        // fail this one.
        for (int i = 0; i < 2; ++i) {
            window->show();
            QVERIFY(QTest::qWaitForWindowExposed(window.get()));
            // A close event starts out accepted, so finding it not accepted shows that the window
            // refused it and hid instead.
            QCloseEvent close;
            QApplication::sendEvent(window.get(), &close);
            QVERIFY(!close.isAccepted());
            QVERIFY(!window->isVisible());
        }
        QTRY_COMPARE(noticesTitled(title).size(), 1);
        QCOMPARE(noticesTitled(title).first()[QStringLiteral("expire_timeout")].toInt(), 3000);

        // Changed while the window exists: the setting is looked at when the window closes, not
        // just when it is made.
        SettingsStore::open()->setValue(QStringLiteral("minimizeToTrayOnClose"), false);
        window->show();
        QCloseEvent close;
        QApplication::sendEvent(window.get(), &close);
        QVERIFY(close.isAccepted());
    }

    // A panel that starts after the program: its icon appears once the panel does, and
    // a window started hidden stays hidden.
    void lateTray()
    {
        if (m_watcher != QLatin1String("late"))
            QSKIP("the session's watcher is not late");
        auto window = makeWindow();
        // Half of the 30 seconds that makeWindow() grants the tray, so the window cannot have
        // shown itself by timeout before the check below.
        QVERIFY(TrayBus::waitForItem(15000));
        // Leaves a little time in which a window wrongly shown by the icon's arrival would become
        // visible.
        QTest::qWait(100);
        QVERIFY(!window->isVisible());
    }

    // No tray at all: a window started hidden shows itself once the wait is over, and
    // closing it ends the program.
    void noTrayShowsTheWindow()
    {
        if (m_watcher != QLatin1String("none"))
            QSKIP("the session has a watcher");
        // A short wait, so that the fallback comes soon. The window must be hidden at first, which
        // tells showing after the wait from showing at once.
        auto window = makeWindow(1500);
        QVERIFY(!window->isVisible());
        QTRY_VERIFY_WITH_TIMEOUT(window->isVisible(), 10000);
        QCloseEvent close;
        QApplication::sendEvent(window.get(), &close);
        // The setting that closeToTray() turns off is untouched here, so the lack of a tray alone
        // makes closing final.
        QVERIFY(close.isAccepted());
    }
};

// The class with Q_OBJECT is defined in this source file, so its generated meta-object code has to
// be included after it.
QTEST_MAIN(TestMainWindowTray)
#include "tst_mainwindowtray.moc"
