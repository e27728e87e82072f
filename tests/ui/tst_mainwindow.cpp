// The main window with its real services, in a network namespace of its own (it binds
// the program's fixed ports): the receiver on 45470, discovery on 45454 with timers out
// of reach, the web server on 8080. The peer it sends to is a TransferReceiver of the
// test on 127.0.0.1:45455, found by the window's own probe; the peer that sends to it
// is the test's TransferSender, or a scripted connection where the bytes must be wrong.

#include "app/languagemanager.h"
#include "platform/settingsstore.h"
#include "protocol/transferprotocol.h"
#include "platform/sha256.h"
#include "transfer/transferhistorymanager.h"
#include "transfer/sendentries.h"
#include "transfer/transferreceiver.h"
#include "transfer/transfersender.h"
#include "ui/clipboard/clipboardsyncwidget.h"
#include "ui/devicelistwidget.h"
#include "ui/elidedlabel.h"
#include "ui/floatingdropwidget.h"
#include "ui/mainwindow.h"
#include "ui/share/shareconfigdialog.h"
#include "ui/share/shareviewwidget.h"
#include "app/peerservices.h"
#include "web/webtransferserver.h"
#include "sharing/sharemanager.h"
#include "ui/transferprogresswidget.h"

#include "mainwindowtestsupport.h"
#include "modalanswer.h"
#include "modaldialogs.h"
#include "peerwire.h"
#include "testfiles.h"
#include "uilanguages.h"
#include "uitestsupport.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QDialog>
#include <QHeaderView>
#include <QHostInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QMenu>
#include <QMimeData>
#include <QNetworkDatagram>
#include <QPushButton>
#include <QScrollArea>
#include <QSettings>
#include <QSignalSpy>
#include <QSplitter>
#include <QLayout>
#include <QTabWidget>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QUdpSocket>
#include <QUuid>

#include <memory>

using TransferProtocol::TransferFileEntry;
using TransferProtocol::TransferManifest;

namespace {

using namespace MainWindowTest;

const QString Loopback = QStringLiteral("127.0.0.1");
// The window announces 127.0.0.1 here (no other address) and never probes itself.
const QString PeerIp = QStringLiteral("127.0.0.2");

// The test's computer "PeerB" that the window sends to, on 127.0.0.1:45455, where the
// window's probe of an address typed by hand finds it. Requests are answered by
// `answer` from the event loop (true: into the peer's folder).
struct Peer
{
    Peer()
    {
        DeviceInfo self;
        self.id = QStringLiteral("peer-b");
        self.name = QStringLiteral("PeerB");
        self.ip = PeerIp;
        self.os = QStringLiteral("Linux");
        receiver.setLocalDevice(self);
        receiver.setSaveDirectory(save.path());
        QObject::connect(&receiver, &TransferReceiver::transferRequestReceived, &receiver,
                         [this](const QString &, const QString &, const TransferManifest &manifest) {
                             requests.append(manifest);
                             if (!answer)
                                 return;
                             QTimer::singleShot(0, &receiver, [this] {
                                 const auto [accept, reason] = answer();
                                 receiver.respondToRequest(accept, QString(), reason);
                             });
                         });
        started = receiver.startServer(TransferReceiver::DefaultPort) && receiver.serverPort() == 45455;
    }

    QTemporaryDir save{QDir(qEnvironmentVariable("HB_TEST_TMP", QDir::tempPath())).filePath("peer-XXXXXX")};
    TransferReceiver receiver;
    QList<TransferManifest> requests;
    std::function<std::pair<bool, QString>()> answer = [] { return std::make_pair(true, QString()); };
    bool started = false;
};

QStringList paths(const QList<TransferFileEntry> &entries)
{
    QStringList out;
    for (const TransferFileEntry &e : entries)
        out << e.path;
    return out;
}

// A folder's files come in the order of the folder walk: its first n entries sorted.
QStringList inWalkOrder(QStringList names, int n)
{
    std::sort(names.begin(), names.begin() + n);
    return names;
}

QStringList column(const QTableWidget *table, int c)
{
    QStringList out;
    for (int row = 0; row < table->rowCount(); ++row)
        out << table->item(row, c)->text();
    return out;
}

QList<TransferRecord> history()
{
    return TransferHistoryManager::instance()->records();
}

// What every record of an ended transfer says of its outcome and its peer.
void compareRecord(const TransferRecord &r, TransferRecord::Direction direction, TransferRecord::Status status,
                   const QString &detail, const QString &peerName, const QString &peerIp, qint64 totalBytes)
{
    QCOMPARE(r.direction, qint32(direction));
    QCOMPARE(r.status, qint32(status));
    QCOMPARE(r.statusDetail, detail);
    QCOMPARE(r.peerName, peerName);
    QCOMPARE(r.peerIp, peerIp);
    QCOMPARE(r.totalBytes, totalBytes);
    QVERIFY(r.id.size() > 0);
}

} // namespace

class TestMainWindow : public QObject
{
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> m_tmp;
    QDir m_dir;

    std::unique_ptr<MainWindow> makeWindow() { return std::make_unique<MainWindow>(quietConfig()); }

    template <typename T>
    static T *child(MainWindow *window, const char *name)
    {
        T *widget = window->findChild<T *>(QLatin1String(name));
        if (!widget)
            qWarning("no %s", name);
        return widget;
    }

    static QTableWidget *table(MainWindow *w) { return child<QTableWidget>(w, "pendingFileTable"); }
    static QPushButton *sendButton(MainWindow *w) { return child<QPushButton>(w, "sendButton"); }
    static QListWidget *deviceRows(MainWindow *w) { return child<QListWidget>(w, "deviceList"); }

    // Waits until the list names a peer whose row text holds name, and selects it.
    static bool selectPeer(MainWindow *w, const QString &name)
    {
        QListWidget *rows = deviceRows(w);
        QDeadlineTimer deadline(5000);
        while (!deadline.hasExpired()) {
            for (int i = 0; i < rows->count(); ++i) {
                if (rows->item(i)->text().contains(name)) {
                    rows->setCurrentRow(i);
                    return w->findChild<DeviceListWidget *>()->selectedDevice().name == name;
                }
            }
            QTest::qWait(10);
        }
        return false;
    }

    // Another computer's heartbeat, sent until the window lists it: the window's sweep of
    // the loopback /24 at start can fill its socket's buffer for a moment.
    static bool announce(MainWindow *w, QUdpSocket *from, const QJsonObject &beat)
    {
        const QByteArray datagram = QJsonDocument(beat).toJson(QJsonDocument::Compact);
        const QString name = beat.value("name").toString();
        QDeadlineTimer deadline(5000);
        while (!deadline.hasExpired()) {
            from->writeDatagram(datagram, QHostAddress::LocalHost, 45454);
            QTest::qWait(20);
            QListWidget *rows = deviceRows(w);
            for (int i = 0; i < rows->count(); ++i) {
                if (rows->item(i)->text().contains(name))
                    return selectPeer(w, name);
            }
        }
        return false;
    }

    // Adds the test's peer by its address and selects it once the probe has found it.
    static bool choosePeer(MainWindow *w)
    {
        w->addManualDevice(PeerIp);
        return selectPeer(w, QStringLiteral("PeerB"));
    }

    // Waits for the pending list to hold count entries (folder walks run on a worker).
    static bool waitPending(MainWindow *w, int count)
    {
        QDeadlineTimer deadline(5000);
        while (table(w)->rowCount() != count && !deadline.hasExpired())
            QTest::qWait(5);
        QTest::qWait(0);
        return table(w)->rowCount() == count && sendButton(w)->text() != text("正在读取所选文件...");
    }

    QString makeFile(const QString &relative, qint64 size)
    {
        const QString path = m_dir.filePath(relative);
        return TestFiles::put(path, QByteArray(size, 'x')) ? path : QString();
    }

    // Docs/a.txt 10 B, Docs/sub/b.txt 20 B and c.txt 5 B.
    QStringList makeDocs()
    {
        makeFile(QStringLiteral("Docs/a.txt"), 10);
        makeFile(QStringLiteral("Docs/sub/b.txt"), 20);
        makeFile(QStringLiteral("Docs/.hidden"), 7);
        return {m_dir.filePath(QStringLiteral("Docs")), makeFile(QStringLiteral("c.txt"), 5)};
    }

    static bool waitRecords(int count, int ms = 10000)
    {
        QDeadlineTimer deadline(ms);
        while (history().size() < count && !deadline.hasExpired())
            QTest::qWait(10);
        return history().size() == count;
    }

private Q_SLOTS:
    void initTestCase()
    {
        UiTest::applyAppLook();
        prepareProgram();
    }

    void init()
    {
        m_tmp = std::make_unique<QTemporaryDir>(QDir(qEnvironmentVariable("HB_TEST_TMP", QDir::tempPath())).filePath("mw-XXXXXX"));
        m_dir = QDir(m_tmp->path());
        resetSettings(m_dir.filePath(QStringLiteral("inbox")));
    }

    // Identity: a new id at every start; the saved name, else host-pid (not saved).
    void identity()
    {
        const std::unique_ptr<QSettings> settings = SettingsStore::open();
        QString firstId;
        {
            auto window = makeWindow();
            firstId = window->deviceId();
            QVERIFY(!QUuid::fromString(firstId).isNull());
            QVERIFY(!firstId.contains(QLatin1Char('{')));
            QCOMPARE(window->deviceName(), QStringLiteral("%1-%2").arg(QHostInfo::localHostName())
                                               .arg(QCoreApplication::applicationPid() % 1000));
            QCOMPARE(child<QLineEdit>(window.get(), "deviceNameEdit")->text(), window->deviceName());
            QVERIFY(!settings->contains(QStringLiteral("deviceName")));
        }
        settings->setValue(QStringLiteral("deviceName"), QStringLiteral("书房电脑"));
        auto window = makeWindow();
        QVERIFY(window->deviceId() != firstId);
        QCOMPARE(window->deviceName(), QStringLiteral("书房电脑"));
        QCOMPARE(child<QLabel>(window.get(), "listenLabel")->text(), text("TCP监听: %1").arg(WindowPort));
        QCOMPARE(child<ElidedLabel>(window.get(), "saveDirLabel")->fullText(),
                 QDir::toNativeSeparators(m_dir.filePath(QStringLiteral("inbox"))));
    }

    // The window at start: the tabs in order, the list empty behind its placeholder,
    // remove and send disabled, no sort indicator.
    void layoutAtStart()
    {
        auto window = makeWindow();
        QCOMPARE(window->windowTitle(), text("局域网极速文件传输工具"));
        QCOMPARE(window->size(), QSize(960, 680));
        auto *tabs = child<QTabWidget>(window.get(), "mainTabWidget");
        QStringList titles;
        for (int i = 0; i < tabs->count(); ++i)
            titles << tabs->tabText(i);
        QCOMPARE(titles, (QStringList{text("极速互传"), text("局域网文件夹共享"), text("剪贴板与便签"), text("传输历史")}));
        for (const char *name : {"topPanel", "progressCard", "addFilesBtn", "addFolderBtn", "clearFilesBtn", "changeSaveDirBtn"})
            QVERIFY2(window->findChild<QWidget *>(QLatin1String(name)), name);
        QVERIFY(!child<QPushButton>(window.get(), "removeFilesBtn")->isEnabled());
        QVERIFY(!sendButton(window.get())->isEnabled());
        QCOMPARE(sendButton(window.get())->text(), text("请先在左侧选择目标电脑"));
        QVERIFY(!table(window.get())->horizontalHeader()->isSortIndicatorShown());
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
        auto *placeholder = child<QWidget>(window.get(), "fileEmptyPlaceholder");
        QVERIFY(placeholder->isVisible());
        QCOMPARE(placeholder->geometry(), table(window.get())->viewport()->rect());
        UiTest::saveScreenshot(window.get(), QStringLiteral("mainwindow_start"));
    }

    // The command of a second start: folders' files first (hidden ones skipped), then
    // the files; missing paths skipped; the button names the peer and the count.
    void sendCommand()
    {
        Peer peer;
        QVERIFY(peer.started);
        auto window = makeWindow();
        QVERIFY(choosePeer(window.get()));
        const QStringList docs = makeDocs();
        window->handleCommand(QStringLiteral("send"), {docs.at(1), QStringLiteral("/missing"), docs.at(0)});
        QVERIFY(waitPending(window.get(), 3));
        QCOMPARE(inWalkOrder(column(table(window.get()), 0), 2),
                 (QStringList{QStringLiteral("Docs/a.txt"), QStringLiteral("Docs/sub/b.txt"), QStringLiteral("c.txt")}));
        QCOMPARE(column(table(window.get()), 1).last(), QStringLiteral("5 B"));
        QCOMPARE(column(table(window.get()), 2).last(), docs.at(1));
        QCOMPARE(sendButton(window.get())->text(), text("发送给 [%1] (%2 个文件)").arg(QStringLiteral("PeerB")).arg(3));
        QVERIFY(sendButton(window.get())->isEnabled());

        // Sent as shown: 35 bytes in three files.
        sendButton(window.get())->click();
        QVERIFY(waitRecords(1));
        QCOMPARE(peer.requests.size(), 1);
        QCOMPARE(peer.requests.first().totalBytes, 35);
        QCOMPARE(paths(peer.requests.first().files), column(table(window.get()), 0));
        QCOMPARE(TestFiles::read(QDir(peer.save.path()).filePath(QStringLiteral("Docs/sub/b.txt"))), QByteArray(20, 'x'));

        // Another action only brings the window forward; "Send" is not "send".
        window->handleCommand(QStringLiteral("Send"), {docs.at(1)});
        window->handleCommand(QStringLiteral("show"), {docs.at(1)});
        QTest::qWait(50);
        QCOMPARE(table(window.get())->rowCount(), 3);
        QVERIFY(window->isVisible());
    }

    // Drops: folders' entries before loose files'; the same file twice is two rows.
    void dropsAndDuplicates()
    {
        auto window = makeWindow();
        const QStringList docs = makeDocs();
        QMimeData data;
        data.setUrls({QUrl::fromLocalFile(docs.at(1)), QUrl::fromLocalFile(docs.at(0)), QUrl(QStringLiteral("https://x/y"))});
        // A drop goes where the drag entered: on the list, then on the window itself.
        const auto dropOn = [&](QWidget *target) {
            QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
            QApplication::sendEvent(target, &enter);
            QVERIFY(enter.isAccepted());
            QDropEvent drop(QPointF(10, 10), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
            QApplication::sendEvent(target, &drop);
            QVERIFY(drop.isAccepted());
        };
        dropOn(table(window.get())->viewport());
        QVERIFY(waitPending(window.get(), 3));
        QCOMPARE(column(table(window.get()), 0).last(), QStringLiteral("c.txt"));
        dropOn(child<QWidget>(window.get(), "topPanel"));
        QVERIFY(waitPending(window.get(), 6));
        QCOMPARE(inWalkOrder(column(table(window.get()), 0).mid(3), 2),
                 (QStringList{QStringLiteral("Docs/a.txt"), QStringLiteral("Docs/sub/b.txt"), QStringLiteral("c.txt")}));
    }

    // Header clicks sort the list itself (stable, case-insensitive); size first descends.
    void sorting()
    {
        auto window = makeWindow();
        const QStringList files = {makeFile(QStringLiteral("b.txt"), 30), makeFile(QStringLiteral("A.txt"), 10),
                                   makeFile(QStringLiteral("c.txt"), 30), makeFile(QStringLiteral("d.txt"), 20)};
        window->handleCommand(QStringLiteral("send"), files);
        QVERIFY(waitPending(window.get(), 4));
        QHeaderView *header = table(window.get())->horizontalHeader();
        const auto names = [&] { return column(table(window.get()), 0); };
        Q_EMIT header->sectionClicked(1);
        QCOMPARE(names(), (QStringList{"b.txt", "c.txt", "d.txt", "A.txt"}));
        QVERIFY(header->isSortIndicatorShown());
        QCOMPARE(header->sortIndicatorOrder(), Qt::DescendingOrder);
        Q_EMIT header->sectionClicked(1);
        QCOMPARE(names(), (QStringList{"A.txt", "d.txt", "b.txt", "c.txt"}));
        Q_EMIT header->sectionClicked(0);
        QCOMPARE(names(), (QStringList{"A.txt", "b.txt", "c.txt", "d.txt"}));
        // Added later: sorted in.
        window->handleCommand(QStringLiteral("send"), {makeFile(QStringLiteral("B0.txt"), 1)});
        QVERIFY(waitPending(window.get(), 5));
        QCOMPARE(names(), (QStringList{"A.txt", "b.txt", "B0.txt", "c.txt", "d.txt"}));
    }

    // Removing selected rows keeps the total of the rest; the menu offers what applies.
    void removeAndClear()
    {
        Peer peer;
        auto window = makeWindow();
        QVERIFY(choosePeer(window.get()));
        QStringList files;
        for (int i = 0; i < 5; ++i)
            files << makeFile(QStringLiteral("f%1.bin").arg(i), 100 + i);
        window->handleCommand(QStringLiteral("send"), files);
        QVERIFY(waitPending(window.get(), 5));
        QTableWidget *t = table(window.get());
        auto *remove = child<QPushButton>(window.get(), "removeFilesBtn");
        t->selectionModel()->select(t->model()->index(1, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
        t->selectionModel()->select(t->model()->index(3, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
        QCOMPARE(remove->text(), text("删除选中 (%1)").arg(2));
        QVERIFY(remove->isEnabled());
        window->activateWindow();
        remove->click();
        QCOMPARE(column(t, 0), (QStringList{"f0.bin", "f2.bin", "f4.bin"}));
        QCOMPARE(remove->text(), text("删除选中"));
        QVERIFY(!remove->isEnabled());
        sendButton(window.get())->click();
        QVERIFY(waitRecords(1));
        QCOMPARE(history().first().totalBytes, 100 + 102 + 104);

        QStringList menuItems;
        const auto readMenu = [&](QWidget *menu) {
            for (QAction *a : static_cast<QMenu *>(menu)->actions())
                menuItems << a->text();
            static_cast<QMenu *>(menu)->close();
        };
        {
            ModalAnswer answer("QMenu", readMenu);
            Q_EMIT t->customContextMenuRequested(QPoint(5, 5));
            QCOMPARE(menuItems, QStringList{text("清空全部清单")});
        }
        child<QPushButton>(window.get(), "clearFilesBtn")->click();
        QCOMPARE(t->rowCount(), 0);
        QCOMPARE(sendButton(window.get())->text(), text("发送给 [%1] (%2 个文件)").arg(QStringLiteral("PeerB")).arg(0));
        QVERIFY(!sendButton(window.get())->isEnabled());
        menuItems.clear();
        ModalAnswer none("QMenu", readMenu, 300);
        Q_EMIT t->customContextMenuRequested(QPoint(5, 5));
        QTest::qWait(350);
        QVERIFY(!none.answered()); // an empty list shows no menu
    }

    // How a send ends, one record each; the next queued job starts once the sender is
    // idle; a cancel drops the queue and the peer is asked nothing more.
    void sendQueueOutcomes_data()
    {
        QTest::addColumn<QString>("outcome");
        QTest::newRow("finished") << "finished";
        QTest::newRow("refused, one queued") << "refused";
        QTest::newRow("refused without reason") << "refused-silently";
        QTest::newRow("cancelled, two queued") << "cancelled";
    }

    void sendQueueOutcomes()
    {
        QFETCH(QString, outcome);
        Peer peer;
        QVERIFY(peer.started);
        auto window = makeWindow();
        QVERIFY(choosePeer(window.get()));
        window->handleCommand(QStringLiteral("send"), {makeFile(QStringLiteral("first.bin"), 200000)});
        QVERIFY(waitPending(window.get(), 1));
        QPushButton *send = sendButton(window.get());
        auto *card = window->findChild<TransferProgressWidget *>();

        if (outcome == QLatin1String("finished")) {
            send->click();
            QVERIFY(waitRecords(1));
            const TransferRecord r = history().first();
            compareRecord(r, TransferRecord::Send, TransferRecord::Success, text("发送成功"), QStringLiteral("PeerB"),
                          PeerIp, 200000);
            QVERIFY(r.durationMs >= 1);
            QCOMPARE(r.avgSpeed, r.totalBytes * 1000 / r.durationMs);
            QCOMPARE(r.files.first().localPath, m_dir.filePath(QStringLiteral("first.bin")));
            QVERIFY(r.timestamp > 0 && r.timestamp <= QDateTime::currentMSecsSinceEpoch());
            return;
        }

        if (outcome.startsWith(QLatin1String("refused"))) {
            const QString reason = outcome == QLatin1String("refused") ? QStringLiteral("正忙 <b>busy</b>") : QString();
            int asked = 0;
            peer.answer = [&] { return ++asked == 1 ? std::make_pair(false, reason) : std::make_pair(true, QString()); };
            send->click();
            send->click(); // queued behind the first
            QVERIFY(waitRecords(2));
            QCOMPARE(peer.requests.size(), 2); // the queued job reached the peer
            const TransferRecord refused = history().last();
            QCOMPARE(refused.status, qint32(TransferRecord::Canceled));
            QCOMPARE(refused.statusDetail, reason.isEmpty() ? QStringLiteral("用户拒绝接收传输请求。") : reason);
            QCOMPARE(refused.durationMs, 0);
            QCOMPARE(refused.avgSpeed, 0);
            QCOMPARE(history().first().status, qint32(TransferRecord::Success));
            return;
        }

        // Cancelled: the first request waits for an answer that never comes.
        peer.answer = nullptr;
        send->click();
        QTRY_COMPARE(peer.requests.size(), 1);
        send->click();
        send->click();
        QPushButton *cancel = card->findChild<QPushButton *>(QStringLiteral("cancelTransferBtn"));
        QVERIFY(cancel && cancel->isVisible());
        cancel->click();
        QVERIFY(waitRecords(1));
        QCOMPARE(history().first().status, qint32(TransferRecord::Canceled));
        QCOMPARE(history().first().statusDetail, text("用户主动取消"));
        QCOMPARE(history().first().durationMs, 0);
        // The next send is the next the peer hears of: the two dropped jobs never come.
        peer.answer = [] { return std::make_pair(true, QString()); };
        window->handleCommand(QStringLiteral("send"), {makeFile(QStringLiteral("after.bin"), 10)});
        QVERIFY(waitPending(window.get(), 2));
        send->click();
        QVERIFY(waitRecords(2));
        QCOMPARE(peer.requests.size(), 2);
        QCOMPARE(peer.requests.last().totalFiles, 2);
        QCOMPARE(history().size(), 2);
    }

    // The peer list: a typed address and the computer discovery finds there merge into
    // one entry of the window's list (handed to the floating target); a lost one goes.
    void deviceMerge()
    {
        auto window = makeWindow();
        auto *floating = window->findChild<FloatingDropWidget *>();
        QVERIFY(!floating); // top-level: not a child
        QUdpSocket other;
        QVERIFY(other.bind(QHostAddress(QStringLiteral("127.0.0.3")), 45454, QAbstractSocket::ShareAddress));
        window->addManualDevice(QStringLiteral("127.0.0.3"));
        window->addManualDevice(QStringLiteral("127.0.0.3"));
        QCOMPARE(SettingsStore::open()->value(QStringLiteral("recentIps")).toStringList(), QStringList{"127.0.0.3"});
        QListWidget *rows = deviceRows(window.get());
        QCOMPARE(rows->count(), 1);
        QVERIFY(rows->item(0)->text().contains(text("电脑 (%1)").arg(QStringLiteral("127.0.0.3"))));

        const QJsonObject beat{{"action", "heartbeat"}, {"id", "dev-c"},  {"name", "PeerC"}, {"ip", "127.0.0.3"},
                               {"tcpPort", 45455},      {"os", "Linux"}, {"lastSeen", 1}};
        QVERIFY(announce(window.get(), &other, beat));
        QCOMPARE(rows->count(), 1);
        QCOMPARE(window->findChild<DeviceListWidget *>()->selectedDevice().id, QStringLiteral("dev-c"));
        auto *notes = window->findChild<ClipboardSyncWidget *>();
        QCOMPARE(notes->targetDeviceCombo()->itemData(0).toString(), QStringLiteral("dev-c"));

        QJsonObject bye{{"action", "goodbye"}, {"id", "dev-c"}};
        other.writeDatagram(QJsonDocument(bye).toJson(QJsonDocument::Compact), QHostAddress::LocalHost, 45454);
        QTRY_COMPARE(rows->count(), 0);
        QCOMPARE(sendButton(window.get())->text(), text("请先在左侧选择目标电脑"));
    }

    // A request is asked in a dialog shown from the event loop; the record holds the
    // paths the files were saved at, a unique name included.
    void receiveAccepted()
    {
        auto window = makeWindow();
        const QString inbox = m_dir.filePath(QStringLiteral("inbox"));
        QVERIFY(TestFiles::put(QDir(inbox).filePath(QStringLiteral("Docs/a.txt")), "older"));
        const QStringList docs = makeDocs();

        TransferSender sender;
        QSignalSpy finished(&sender, &TransferSender::transferFinished);
        QString asked;
        ModalAnswer answer("TransferRequestDialog", [&](QWidget *dialog) {
            asked = dialog->windowTitle();
            UiTest::saveScreenshot(dialog, QStringLiteral("mainwindow_request_dialog"));
            static_cast<QDialog *>(dialog)->accept();
        });
        sender.startTransfer(Loopback, WindowPort,
                             SendEntries::manifest(QStringLiteral("id-s"), QStringLiteral("Sender <i>S</i>"),
                                                   SendEntries::fromPaths(docs)));
        QVERIFY(waitRecords(1));
        QCOMPARE(asked, text("收到文件传输请求"));
        QCOMPARE(finished.size(), 1);
        const TransferRecord r = history().first();
        compareRecord(r, TransferRecord::Receive, TransferRecord::Success, text("接收成功 (完整性校验通过)"),
                      QStringLiteral("Sender <i>S</i>"), Loopback, 35);
        QCOMPARE(r.saveDir, inbox);
        QStringList saved;
        for (const TransferFileEntry &f : r.files)
            saved << f.localPath;
        saved.sort();
        QCOMPARE(saved, (QStringList{QDir(inbox).filePath(QStringLiteral("Docs/a_1.txt")),
                                     QDir(inbox).filePath(QStringLiteral("Docs/sub/b.txt")), QDir(inbox).filePath(QStringLiteral("c.txt"))}));
        QCOMPARE(TestFiles::read(saved.first()), QByteArray(10, 'x'));
        QVERIFY(r.durationMs >= 1);
    }

    // A reception with a file that failed its check is not a success; one refused in
    // the dialog answers the sender with the default refusal.
    void receiveFailedOrRefused()
    {
        auto window = makeWindow();
        {
            ModalAnswer answer("TransferRequestDialog", [](QWidget *d) { static_cast<QDialog *>(d)->accept(); });
            auto peer = PeerWire::End::connectTo(WindowPort);
            QVERIFY(peer->waitConnected());
            const QByteArray good("good data"), bad("bad data");
            const QJsonArray files{QJsonObject{{"path", "good.txt"}, {"size", good.size()}},
                                   QJsonObject{{"path", "bad.txt"}, {"size", bad.size()}}};
            peer->send(TransferProtocol::TransferRequest,
                       QJsonObject{{"senderId", "w"}, {"senderName", "Wire"}, {"totalFiles", 2},
                                   {"totalBytes", good.size() + bad.size()}, {"files", files}});
            QVERIFY(peer->waitFrames(1));
            QVERIFY(PeerWire::object(peer->frames.at(0)).value("accepted").toBool());
            const auto sendFile = [&](int index, const QString &path, const QByteArray &data, const QByteArray &digest) {
                peer->send(TransferProtocol::FileHeader,
                           QJsonObject{{"path", path}, {"size", data.size()}, {"index", index}, {"quickSig", ""}});
                QVERIFY(peer->waitFrames(int(peer->frames.size()) + 1));
                peer->send(TransferProtocol::FileData, data);
                peer->send(TransferProtocol::FileEnd, QJsonObject{{"index", index}, {"sha256", QString::fromLatin1(digest)}});
            };
            sendFile(0, QStringLiteral("good.txt"), good, Sha256::hexHash(good).toLatin1());
            sendFile(1, QStringLiteral("bad.txt"), bad, QByteArray(64, '0'));
            peer->send(TransferProtocol::TransferComplete);
            QVERIFY(waitRecords(1));
        }
        const TransferRecord r = history().first();
        compareRecord(r, TransferRecord::Receive, TransferRecord::Failed,
                      text("接收未完成：%1 个文件未通过校验或未能保存").arg(1), QStringLiteral("Wire"), Loopback, 17);
        QCOMPARE(r.files.at(0).localPath, m_dir.filePath(QStringLiteral("inbox/good.txt")));
        QVERIFY(r.files.at(1).localPath.isEmpty());

        ModalAnswer refuse("TransferRequestDialog", [](QWidget *d) { static_cast<QDialog *>(d)->reject(); });
        TransferSender sender;
        QSignalSpy rejected(&sender, &TransferSender::requestRejected);
        sender.startTransfer(Loopback, WindowPort,
                             SendEntries::manifest(QStringLiteral("id-s"), QStringLiteral("S"),
                                                   SendEntries::fromPaths({makeFile(QStringLiteral("x.txt"), 3)})));
        QTRY_COMPARE(rejected.size(), 1);
        QCOMPARE(rejected.first().first().toString(), QStringLiteral("用户拒绝接收传输请求。"));
    }

    // "share" switches to the sharing tab when there is one and offers to share the first
    // path when it is a folder; a folder shared already is refused with the registry's text.
    void shareCommand()
    {
        ShareManager *shares = ShareManager::instance();
        for (const TransferProtocol::SharedFolder &share : shares->shares())
            shares->removeShare(share.id);
        auto window = makeWindow();
        const QString folder = m_dir.filePath(QStringLiteral("Photos"));
        QVERIFY(QDir().mkpath(folder));
        QString proposed;
        {
            ModalAnswer answer("ShareConfigDialog", [&](QWidget *dialog) {
                proposed = static_cast<ShareConfigDialog *>(dialog)->shareName();
                static_cast<QDialog *>(dialog)->accept();
            });
            window->handleCommand(QStringLiteral("share"), {folder, QStringLiteral("/ignored")});
            QVERIFY(answer.answered());
        }
        QCOMPARE(proposed, QStringLiteral("Photos"));
        QCOMPARE(shares->shares().size(), 1);
        QCOMPARE(QDir(shares->shares().first().localPath).canonicalPath(), QDir(folder).canonicalPath());

        UiTest::MessageBoxSeen seen;
        {
            ModalAnswer again("ShareConfigDialog", [](QWidget *dialog) { static_cast<QDialog *>(dialog)->accept(); });
            ModalAnswer warning("QMessageBox", UiTest::answerMessageBox(&seen, QMessageBox::Ok));
            window->handleCommand(QStringLiteral("share"), {folder});
        }
        QCOMPARE(seen.title, text("添加共享失败"));
        QVERIFY(!seen.text.isEmpty());
        QCOMPARE(shares->shares().size(), 1);

        // A file, or nothing: no dialog.
        ModalAnswer none("ShareConfigDialog", [](QWidget *dialog) { static_cast<QDialog *>(dialog)->reject(); }, 300);
        window->handleCommand(QStringLiteral("share"), {makeFile(QStringLiteral("a.txt"), 1)});
        window->handleCommand(QStringLiteral("share"), {});
        QTest::qWait(350);
        QVERIFY(!none.answered());
    }

    // Saving the settings dialog moves the receiver, the phone uploads and the label to
    // its folder and flips the window's auto-accept box; the receiver then accepts alone.
    void settingsApplied()
    {
        auto window = makeWindow();
        const QString folder = m_dir.filePath(QStringLiteral("elsewhere"));
        QVERIFY(QDir().mkpath(folder));
        auto *autoAccept = child<QCheckBox>(window.get(), "mainAutoAcceptCheck");
        QVERIFY(!autoAccept->isChecked());
        QSignalSpy toggled(autoAccept, &QCheckBox::toggled);
        ModalAnswer answer("SettingsDialog", [&](QWidget *dialog) {
            dialog->findChild<QLineEdit *>(QStringLiteral("saveDirEdit"))->setText(folder);
            dialog->findChild<QCheckBox *>(QStringLiteral("autoAcceptCheck"))->setChecked(true);
            dialog->findChild<QPushButton *>(QStringLiteral("saveSettingsBtn"))->click();
        });
        child<QPushButton>(window.get(), "settingsBtn")->click();
        QVERIFY(answer.answered());
        QVERIFY(autoAccept->isChecked());
        QCOMPARE(toggled.size(), 0); // set with its signals blocked: nothing written twice
        QCOMPARE(child<ElidedLabel>(window.get(), "saveDirLabel")->fullText(), QDir::toNativeSeparators(folder));
        QCOMPARE(WebTransferServer::instance()->saveDirectory(), folder);

        TransferSender sender;
        ModalAnswer noDialog("TransferRequestDialog", [](QWidget *d) { static_cast<QDialog *>(d)->reject(); }, 5000);
        sender.startTransfer(Loopback, WindowPort,
                             SendEntries::manifest(QStringLiteral("id-s"), QStringLiteral("S"),
                                                   SendEntries::fromPaths({makeFile(QStringLiteral("x.txt"), 3)})));
        QVERIFY(waitRecords(1));
        QVERIFY(!noDialog.answered());
        QCOMPARE(TestFiles::read(QDir(folder).filePath(QStringLiteral("x.txt"))), QByteArray(3, 'x'));
    }

    // The phone button starts a stopped web server before it shows the phone dialog.
    void phoneDialogStartsTheServer()
    {
        auto window = makeWindow();
        WebTransferServer::instance()->stop();
        bool listening = false;
        ModalAnswer answer("MobileTransferDialog", [&](QWidget *dialog) {
            listening = WebTransferServer::instance()->isListening();
            static_cast<QDialog *>(dialog)->reject();
        });
        child<QPushButton>(window.get(), "mobileTransferBtn")->click();
        QVERIFY(answer.answered());
        QVERIFY(listening);
    }

    // A phone's upload: the card follows it, a finished one is recorded once, an
    // interrupted one shows the failure and records nothing.
    void phoneUploads()
    {
        auto window = makeWindow();
        WebTransferServer *web = WebTransferServer::instance();
        auto *card = window->findChild<TransferProgressWidget *>();
        const auto title = [&] { return card->findChild<QLabel *>(QStringLiteral("transferTitleLabel"))->text(); };
        Q_EMIT web->uploadStarted(QStringLiteral("clip.mp4"), 1000, QStringLiteral("10.0.0.7"));
        QVERIFY(title().contains(QStringLiteral("10.0.0.7")));
        Q_EMIT web->uploadProgress(QStringLiteral("clip.mp4"), 500, 1000);
        QCOMPARE(card->findChild<QLabel *>(QStringLiteral("transferPercentLabel"))->text(), QStringLiteral("50%"));
        Q_EMIT web->uploadFinished(QStringLiteral("clip.mp4"), 1000, false, QString());
        QVERIFY(card->findChild<QLabel *>(QStringLiteral("transferDetailLabel"))->text().contains(text("手机端文件上传中断或失败")));
        QVERIFY(history().isEmpty());

        Q_EMIT web->uploadFinished(QStringLiteral("photo.jpg"), 1234, true, QString());
        Q_EMIT web->fileUploaded(QStringLiteral("photo.jpg"), 1234);
        QCOMPARE(history().size(), 1);
        const TransferRecord r = history().first();
        compareRecord(r, TransferRecord::Receive, TransferRecord::Success, text("手机Web上传完成"),
                      text("手机端 (Web扫码)"), text("Web扫码直传"), 1234);
        QCOMPARE(r.durationMs, 0);
        QCOMPARE(r.avgSpeed, 0);
        QCOMPARE(r.saveDir, web->saveDirectory());
        QCOMPARE(r.files.first().localPath, QDir(web->saveDirectory()).filePath(QStringLiteral("photo.jpg")));
        UiTest::saveScreenshot(window.get(), QStringLiteral("mainwindow_phone_upload"));
    }

    // Without a tray, closing the window ends the program.
    void closingWithoutTrayQuits()
    {
        auto window = makeWindow();
        window->show();
        QCloseEvent close;
        QApplication::sendEvent(window.get(), &close);
        QVERIFY(close.isAccepted());
    }

    // The share tab's requests: a drop-box upload goes to the peer as a transfer into
    // its share (under the name and port the window knows it by), one without files
    // is refused with a warning; a finished copy from a peer's share is recorded.
    void shareTabRequests()
    {
        ShareManager *shares = ShareManager::instance();
        for (const TransferProtocol::SharedFolder &share : shares->shares())
            shares->removeShare(share.id);
        const QString dropBox = m_dir.filePath(QStringLiteral("dropbox"));
        QVERIFY(QDir().mkpath(dropBox));
        QVERIFY(shares->addShare(QStringLiteral("Inbox"), dropBox, true, false, QString()));
        const QString shareId = shares->shares().first().id;

        Peer peer;
        PeerServices::connectReceiver(&peer.receiver);
        auto window = makeWindow();
        QVERIFY(choosePeer(window.get()));
        auto *view = window->findChild<ShareViewWidget *>();
        QVERIFY(view);

        UiTest::MessageBoxSeen seen;
        {
            ModalAnswer warning("QMessageBox", UiTest::answerMessageBox(&seen, QMessageBox::Ok));
            Q_EMIT view->dropBoxUploadRequested(PeerIp, shareId, QString(), QString(), {m_dir.filePath(QStringLiteral("gone"))});
            QTRY_VERIFY(warning.answered());
        }
        QCOMPARE(seen.text, text("所选路径中未包含可投递的文件。"));

        QSignalSpy delivered(&peer.receiver, &TransferReceiver::dropBoxFilesReceived);
        Q_EMIT view->dropBoxUploadRequested(PeerIp, shareId, QStringLiteral("sub"), QString(),
                                            {makeFile(QStringLiteral("drop/a.txt"), 4)});
        QVERIFY(waitRecords(1));
        QCOMPARE(delivered.size(), 1); // the refused request never left
        QCOMPARE(delivered.first().first().toString(), QStringLiteral("Inbox"));
        QCOMPARE(history().first().peerName, QStringLiteral("PeerB"));
        QCOMPARE(history().first().status, qint32(TransferRecord::Success));
        // The sender is done once its last frame left; the peer still checks and moves the file.
        QTRY_COMPARE(TestFiles::read(QDir(dropBox).filePath(QStringLiteral("sub/a.txt"))), QByteArray(4, 'x'));

        Q_EMIT view->copyStarted(QStringLiteral("PeerB"));
        Q_EMIT view->copyFinished(dropBox);
        QCOMPARE(history().size(), 2);
        compareRecord(history().first(), TransferRecord::Receive, TransferRecord::Success, text("共享文件复制成功"),
                      text("局域网共享下载"), QStringLiteral("-"), 0);
        QCOMPARE(history().first().saveDir, dropBox);
    }

    // The window in both languages at its start size and at 800 × 600, with a peer
    // and files whose names are far too long for their columns.
    void screenshots_data()
    {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QSize>("size");
        for (const char *code : {"zh_CN", "en"}) {
            QTest::addRow("%s 960x680", code) << QString::fromLatin1(code) << QSize(960, 680);
            QTest::addRow("%s 800x600", code) << QString::fromLatin1(code) << QSize(800, 600);
        }
    }

    void screenshots()
    {
        QFETCH(QString, language);
        QFETCH(QSize, size);
        UiTest::LanguageScope scope(language);
        auto window = makeWindow();
        QUdpSocket other;
        QVERIFY(other.bind(QHostAddress(QStringLiteral("127.0.0.4")), 45454, QAbstractSocket::ShareAddress));
        const QJsonObject beat{{"action", "heartbeat"},
                               {"id", "long"},
                               {"name", "研发部-张三的超长名字工作站-Workstation-with-a-very-long-name-2024"},
                               {"ip", "127.0.0.4"},
                               {"tcpPort", 45455},
                               {"os", "Linux"},
                               {"lastSeen", 1}};
        QVERIFY(announce(window.get(), &other, beat));
        window->handleCommand(QStringLiteral("send"),
                              {makeFile(QStringLiteral("项目资料/第一季度/一个名字非常非常长的财务报表汇总文件-final-version-v2-reviewed.xlsx"), 123456789),
                               makeFile(QStringLiteral("a.txt"), 12)});
        QVERIFY(waitPending(window.get(), 2));
        window->resize(size);
        QTest::qWait(50);
        QCOMPARE(window->size(), size); // the layout lets the window be this small
        const QString name = QStringLiteral("mainwindow_%1_%2x%3").arg(language).arg(size.width()).arg(size.height());
        UiTest::saveScreenshot(window.get(), name);
        auto *tabs = child<QTabWidget>(window.get(), "mainTabWidget");
        for (int i = 1; i < tabs->count(); ++i) {
            tabs->setCurrentIndex(i);
            UiTest::saveScreenshot(window.get(), name + QStringLiteral("_tab%1").arg(i));
        }
        tabs->setCurrentIndex(0);
        // Nothing in the top panel and the transfer tab is cut off at the right.
        const QWidget *top = child<QWidget>(window.get(), "topPanel");
        for (const QWidget *w : top->findChildren<QWidget *>()) {
            if (w->isVisible())
                QVERIFY2(w->geometry().right() <= top->width(), qPrintable(w->objectName() + " " + w->metaObject()->className()));
        }
        QVERIFY(sendButton(window.get())->geometry().right() <= sendButton(window.get())->parentWidget()->width());
    }
};

QTEST_MAIN(TestMainWindow)
#include "tst_mainwindow.moc"
