/*
 * Drives a DeviceListWidget through its public calls and through child widgets found by object
 * name, checking its rows, the selection signal, the empty panel and the dialog for typing an
 * address. Small builders make the device records, and rows() turns the list back into strings, so
 * a merge case is just a list of updates and the strings expected afterwards. The expected texts
 * are Chinese, so init() sets that language again before each test. The last test saves pictures
 * in two languages instead of comparing texts.
 */
#include "app/languagemanager.h"
#include "ui/devicelistwidget.h"

#include "modalanswer.h"
#include "uitestsupport.h"

#include <QInputDialog>
#include <QListWidget>
#include <QPushButton>
#include <QTextDocument>
#include <QSignalSpy>

namespace {

DeviceInfo peer(const QString &id, const QString &name, const QString &ip, quint16 port = 45455, const QString &os = {})
{
    DeviceInfo d;
    d.id = id;
    d.name = name;
    d.ip = ip;
    d.tcpPort = port;
    d.os = os;
    return d;
}

// Differs from a peer() record for the same address in two fields: the id is "manual-" plus the
// address, and the name is the address itself. The port is peer()'s default 45455, which is what
// lets a discovered computer match this entry by address and port.
DeviceInfo manual(const QString &ip)
{
    return peer(QStringLiteral("manual-") + ip, ip, ip);
}

// The lookup goes by object name, so the widget has to keep calling its list "deviceList"; under
// another name this returns null.
QListWidget *listOf(DeviceListWidget &widget)
{
    return widget.findChild<QListWidget *>(QStringLiteral("deviceList"));
}

// "id name" of every row, in order, with the name the row's record holds.
QStringList rows(DeviceListWidget &widget)
{
    QStringList out;
    QListWidget *list = listOf(widget);
    for (int i = 0; i < list->count(); ++i) {
        // Selecting the row makes selectedDevice() answer for it, so the check reads the widget's
        // own record and not just the item's text.
        list->setCurrentRow(i);
        const DeviceInfo record = widget.selectedDevice();
        // A record that does not belong to its item adds an extra string, so the caller's
        // comparison fails with that text in the output.
        if (record.id != list->item(i)->data(Qt::UserRole).toString())
            out << QStringLiteral("row without its record");
        out << record.id + QLatin1Char(' ') + record.name;
    }
    // The walk changes the selection row by row, so a test that counts selectedDeviceChanged must
    // not call rows() between its counts.
    list->clearSelection();
    return out;
}

} // namespace

class TestDeviceListWidget : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        UiTest::applyAppLook();
    }

    // Qt Test calls this before each test function and each data row, so a test that switches the
    // language cannot affect the Chinese texts the next one expects.
    void init()
    {
        LanguageManager::instance()->setLanguage(QStringLiteral("zh_CN"));
    }

    void mergesEntriesByIdOrAddressAndPort_data()
    {
        QTest::addColumn<QList<DeviceInfo>>("updates");
        QTest::addColumn<QStringList>("expected");
        const DeviceInfo alpha = peer("a1", "Alpha", "192.168.1.20");
        // Alpha arrives last but has the address and port of the typed entry in row 1, so it takes
        // that row over and Gamma stays behind it.
        QTest::newRow("discovered replaces the typed entry in its row")
            << QList<DeviceInfo>{peer("b", "Beta", "192.168.1.5"), manual("192.168.1.20"), peer("c", "Gamma", "192.168.1.9"), alpha}
            << QStringList{"b Beta", "a1 Alpha", "c Gamma"};
        QTest::newRow("typed entry never replaces a discovered one")
            << QList<DeviceInfo>{alpha, manual("192.168.1.20")} << QStringList{"a1 Alpha"};
        // Port 45456 against the typed entry's 45455: the address alone does not make two records
        // the same computer.
        QTest::newRow("same address, other port: two rows")
            << QList<DeviceInfo>{manual("192.168.1.20"), peer("a1", "Alpha", "192.168.1.20", 45456)}
            << QStringList{"manual-192.168.1.20 192.168.1.20", "a1 Alpha"};
        // The id changes from a1 to a2 while address and port stay, so the match is by address and
        // the new id replaces the old one in row 0.
        QTest::newRow("restarted peer takes over its row")
            << QList<DeviceInfo>{alpha, peer("b", "Beta", "192.168.1.5"), peer("a2", "Alpha", "192.168.1.20")}
            << QStringList{"a2 Alpha", "b Beta"};
        QTest::newRow("update keeps the position")
            << QList<DeviceInfo>{alpha, peer("b", "Beta", "192.168.1.5"), peer("c", "Gamma", "192.168.1.9"),
                                 peer("b", "Beta renamed", "192.168.1.5")}
            << QStringList{"a1 Alpha", "b Beta renamed", "c Gamma"};
        QTest::newRow("further matching rows are dropped")
            << QList<DeviceInfo>{alpha, peer("c", "Gamma", "192.168.1.9"), peer("b", "Beta", "192.168.1.5"),
                                 peer("b", "Beta moved", "192.168.1.9")}
            << QStringList{"a1 Alpha", "b Beta moved"};
        QTest::newRow("record without an address is ignored")
            << QList<DeviceInfo>{peer("x", "Nowhere", QString())} << QStringList{};
    }

    void mergesEntriesByIdOrAddressAndPort()
    {
        QFETCH(QList<DeviceInfo>, updates);
        QFETCH(QStringList, expected);
        DeviceListWidget widget;
        // isVisible() is false for a child of a hidden window, so without this the two visibility
        // checks below would mean nothing.
        widget.show();
        for (const DeviceInfo &d : updates)
            widget.addOrUpdateDevice(d);
        QCOMPARE(rows(widget), expected);
        QCOMPARE(listOf(widget)->isVisible(), !expected.isEmpty());
        QCOMPARE(widget.findChild<QWidget *>(QStringLiteral("deviceEmptyWidget"))->isVisible(), expected.isEmpty());
    }

    // Without a system the same placeholder text is expected in the row and in the tooltip. The
    // markup case leaves out the port, so its row also shows peer()'s default 45455.
    void rowShowsNameAddressAndSystem_data()
    {
        QTest::addColumn<DeviceInfo>("device");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("toolTipLine");
        QTest::newRow("with system") << peer("a1", "Alpha", "192.168.1.20", 45455, "Debian GNU/Linux 12")
                                     << "Alpha\n    IP: 192.168.1.20:45455\n    [Debian GNU/Linux 12]"
                                     << "系统: Debian GNU/Linux 12";
        QTest::newRow("without system") << peer("a1", "Alpha", "192.168.1.20", 45460)
                                        << "Alpha\n    IP: 192.168.1.20:45460\n    [局域网设备]"
                                        << "系统: 局域网设备";
        QTest::newRow("markup in the name stays text") << peer("<b>x</b>", "<img src=x>", "10.0.0.1")
                                                        << "<img src=x>\n    IP: 10.0.0.1:45455\n    [局域网设备]"
                                                        << "设备 ID: <b>x</b>";
    }

    void rowShowsNameAddressAndSystem()
    {
        QFETCH(DeviceInfo, device);
        QFETCH(QString, text);
        QFETCH(QString, toolTipLine);
        DeviceListWidget widget;
        widget.addOrUpdateDevice(device);
        const QListWidgetItem *item = listOf(widget)->item(0);
        QCOMPARE(item->text(), text);
        QVERIFY(item->sizeHint().height() >= 68);
        // The tooltip is rich text, so it is rendered before comparing. An id "<b>x</b>" put in
        // unescaped would come out as "x" and the expected line would be missing.
        QTextDocument tip;
        tip.setHtml(item->toolTip());
        QVERIFY2(tip.toPlainText().split(QLatin1Char('\n')).contains(toolTipLine), qPrintable(tip.toPlainText()));
    }

    // Follows one selection through an update, a typed duplicate and a removal. The signal count
    // is compared after steps that must stay silent too, so an extra emission fails here.
    void selectionFollowsTheSelectedRow()
    {
        DeviceListWidget widget;
        QSignalSpy changed(&widget, &DeviceListWidget::selectedDeviceChanged);
        widget.addOrUpdateDevice(peer("a1", "Alpha", "192.168.1.20"));
        widget.addOrUpdateDevice(peer("b", "Beta", "192.168.1.5"));
        QVERIFY(!widget.hasSelection());
        // With nothing selected the answer is an empty record that still carries the default port,
        // so callers must look at the address or hasSelection(), not at the port.
        QCOMPARE(widget.selectedDevice().tcpPort, quint16(45455));
        QVERIFY(widget.selectedDevice().ip.isEmpty());

        listOf(widget)->setCurrentRow(0);
        // A count of exactly 1 also proves that adding the two rows above emitted nothing.
        QCOMPARE(changed.count(), 1);
        QCOMPARE(changed.last().at(0).value<DeviceInfo>().id, QStringLiteral("a1"));

        // An update in place keeps the row selected and says nothing.
        widget.addOrUpdateDevice(peer("a1", "Alpha 2", "192.168.1.20", 45455, "Windows 11"));
        QCOMPARE(changed.count(), 1);
        QCOMPARE(widget.selectedDevice().name, QStringLiteral("Alpha 2"));

        // A typed entry for that address changes neither the row nor its record.
        widget.addOrUpdateDevice(manual("192.168.1.20"));
        QCOMPARE(widget.selectedDevice().id, QStringLiteral("a1"));
        // The typed entry has an empty system, so a record overwritten by it would show here even
        // if its id had been kept.
        QCOMPARE(widget.selectedDevice().os, QStringLiteral("Windows 11"));

        // Removing the selected row emits once, with the empty record. Beta is still listed but
        // must not become the selection by itself.
        widget.removeDevice(QStringLiteral("a1"));
        QCOMPARE(changed.count(), 2);
        const DeviceInfo none = changed.last().at(0).value<DeviceInfo>();
        QVERIFY(none.id.isEmpty() && none.ip.isEmpty());
        QCOMPARE(none.tcpPort, quint16(45455));
        QVERIFY(!widget.hasSelection());
        QCOMPARE(listOf(widget)->count(), 1);
    }

    void emptyPanelShowsExactlyWhenNoRow()
    {
        DeviceListWidget widget;
        widget.show();
        QWidget *panel = widget.findChild<QWidget *>(QStringLiteral("deviceEmptyWidget"));
        QVERIFY(panel->isVisible());
        widget.addOrUpdateDevice(peer("a1", "Alpha", "192.168.1.20"));
        QVERIFY(!panel->isVisible() && listOf(widget)->isVisible());
        // An id that is not in the list must change nothing; the one remaining row keeps the panel
        // hidden.
        widget.removeDevice(QStringLiteral("unknown"));
        QVERIFY(!panel->isVisible());
        widget.removeDevice(QStringLiteral("a1"));
        QVERIFY(panel->isVisible() && !listOf(widget)->isVisible());
    }

    void manualAddEmitsTheTrimmedAddress_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<bool>("confirm");
        QTest::addColumn<QStringList>("emitted");
        QTest::newRow("blanks around") << "  192.168.3.211 " << true << QStringList{"192.168.3.211"};
        // Confirmed, but nothing is left after trimming, so no signal is expected, just as when
        // cancelled.
        QTest::newRow("blanks only") << "   " << true << QStringList{};
        QTest::newRow("cancelled") << "192.168.3.211" << false << QStringList{};
        QTest::newRow("not checked further") << "pc.local" << true << QStringList{"pc.local"};
    }

    void manualAddEmitsTheTrimmedAddress()
    {
        QFETCH(QString, typed);
        QFETCH(bool, confirm);
        QFETCH(QStringList, emitted);
        DeviceListWidget widget;
        widget.show();
        QSignalSpy spy(&widget, &DeviceListWidget::manualAddRequested);
        QString title, label;
        // Set up before the click, because the checks straight after it rely on the dialog having
        // been answered. Title and label are copied out here while the dialog still exists.
        ModalAnswer answer("QInputDialog", [&](QWidget *window) {
            auto *dialog = static_cast<QInputDialog *>(window);
            title = dialog->windowTitle();
            label = dialog->labelText();
            dialog->setTextValue(typed);
            confirm ? dialog->accept() : dialog->reject();
        });
        widget.findChild<QPushButton *>(QStringLiteral("addDeviceBtn"))->click();
        QVERIFY(answer.answered());
        QCOMPARE(title, QStringLiteral("添加局域网电脑"));
        QCOMPARE(label, QStringLiteral("请输入对方电脑的 IP 地址 (例如 192.168.3.211):"));
        // One string for each emission, so an empty expected list means that the signal must not
        // come at all, not that it comes with an empty text.
        QStringList got;
        for (const QList<QVariant> &args : spy)
            got << args.at(0).toString();
        QCOMPARE(got, emitted);
    }

    void screenshots()
    {
        for (const QString &language : {QStringLiteral("zh_CN"), QStringLiteral("en")}) {
            LanguageManager::instance()->setLanguage(language);
            // Built anew after the language is set, so each picture shows a widget made in that
            // language. The long first name shows how a row copes with a width of 300.
            DeviceListWidget widget;
            widget.resize(300, 420);
            QVERIFY(!UiTest::saveScreenshot(&widget, "devicelist_empty_" + language).isEmpty());
            widget.addOrUpdateDevice(peer("a1", "DESKTOP-7Q2M9K-设计部-王小明的工作站", "192.168.1.20", 45455, "Windows 11 Pro"));
            widget.addOrUpdateDevice(peer("b", "Beta", "192.168.1.5", 45456, "Debian GNU/Linux 12 (bookworm)"));
            widget.addOrUpdateDevice(manual("10.0.0.77"));
            listOf(widget)->setCurrentRow(0);
            QVERIFY(!UiTest::saveScreenshot(&widget, "devicelist_peers_" + language).isEmpty());
        }
    }
};

QTEST_MAIN(TestDeviceListWidget)
#include "tst_devicelistwidget.moc"
