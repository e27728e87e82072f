// The folder-sharing tab without a peer: its frame, the local share card on a real
// registry in the test's folder, the target rule, drop-box uploads and the copy
// signals (the client's answers are handed to the tab as the client would).

#include <QtTest>

#include "shareuitestsupport.h"
#include "testfiles.h"
#include "uitestsupport.h"
#include "webserverfixture.h"

#include "sharing/shareclient.h"
#include "ui/share/sharetableitem.h"
#include "ui/share/shareviewwidget.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMimeData>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalSpy>
#include <QSplitter>
#include <QStackedWidget>
#include <QTableWidget>

using ShareUi::remoteTable;
using ShareUi::rowNamed;
using ShareUi::translated;
using TransferProtocol::SharedFolder;
using TransferProtocol::ShareItemEntry;

namespace {

// Fields not set here keep their defaults. The name may be empty, which copySignalsFollowTheClient
// uses.
SharedFolder remoteShare(const QString &id, const QString &name, bool upload, bool password)
{
    SharedFolder share;
    share.id = id;
    share.name = name;
    share.allowUpload = upload;
    share.requiresPassword = password;
    return share;
}

ShareItemEntry entry(const QString &path, bool isDir, qint64 size, qint64 modified)
{
    ShareItemEntry e;
    // Takes the part after the last slash: "sub/a.txt" gives "a.txt", and a path without a slash
    // is its own name.
    e.name = path.section(QLatin1Char('/'), -1);
    e.path = path;
    e.isDir = isDir;
    e.size = size;
    e.lastModified = modified;
    return e;
}

// Reads the rows from top to bottom as they are sorted at the moment. Every row needs an item in
// column c, since item() returns null for an empty cell.
QStringList columnTexts(QTableWidget *table, int c)
{
    QStringList out;
    for (int row = 0; row < table->rowCount(); ++row)
        out << table->item(row, c)->text();
    return out;
}

} // namespace

// The local card is tested against the real ShareManager: a case changes the registry or works the
// card, then reads the table or the registry. The remote side is played by hand, by calling the
// tab's slots and emitting the client's signals. Dialogs and menus block inside the call that
// opens them, so their answers are queued in a ModalAnswerer beforehand, and what they showed is
// read from its seen and labels lists once the call returns.
class TestShareViewWidget : public QObject
{
    Q_OBJECT

    std::unique_ptr<WebServerFixture> m_f;
    ShareClient *m_client = nullptr; // owned by the tab
    // Declared after m_f, so it is destroyed first even without cleanup(); the tab holds plain
    // pointers to objects the fixture owns.
    std::unique_ptr<ShareViewWidget> m_tab;

    ShareManager *shares() const { return m_f->shares.get(); }
    QString folder(const QString &name) const
    {
        // mkpath() makes missing parents too and succeeds for a folder that exists, so asking
        // twice for the same name gives the same path.
        const QString path = m_f->dir + QLatin1Char('/') + name;
        QDir().mkpath(path);
        return path;
    }
    QTableWidget *localTable() const { return m_tab->findChild<QTableWidget *>("localShareTable"); }

    void makeTab()
    {
        ShareViewWidget::Services services;
        services.shares = shares();
        services.security = m_f->security.get();
        services.webServer = m_f->server.get();
        // Once the tab is destroyed this pointer dangles until the next makeTab(). A case that
        // resets m_tab must therefore call makeTab() before it touches m_client again.
        m_client = new ShareClient;
        services.client = m_client;
        // Records the address instead of starting a file manager, and returns true to report that
        // opening worked.
        services.openUrl = [this](const QUrl &url) {
            opened << url;
            return true;
        };
        m_tab = std::make_unique<ShareViewWidget>(services);
        m_tab->resize(1180, 640);
    }

    // The tab inside share "s1" of the peer typed as address, its listing given.
    void enterRemoteShare(const QString &address, const SharedFolder &share,
                          const QList<ShareItemEntry> &entries = {}, const QString &password = QString())
    {
        auto *combo = m_tab->findChild<QComboBox *>();
        combo->setEditText(address);
        // The share is listed next to "s0", so the row to open has to be found by its id; its
        // position depends on the table's sorting.
        m_tab->onShareListLoaded(address, {remoteShare("s0", "Other", false, false), share});
        // The answerer lives only as long as this function. Dialogs met here are therefore not in
        // the lists of an answerer the calling case creates afterwards, whose entries start at
        // index 0.
        ShareUi::ModalAnswerer answerer;
        // The password is queued before the double click because the prompt runs inside that call;
        // typing it afterwards would be too late. An unprotected share gets no queued answer.
        if (share.requiresPassword)
            answerer.thenType(password);
        auto *table = remoteTable(m_tab.get());
        for (int row = 0; row < table->rowCount(); ++row) {
            // Column 0 carries the share's id in its UserRole data, so shares can be told apart
            // even if their names are equal or empty.
            if (table->item(row, 0)->data(Qt::UserRole).toString() == share.id)
                m_tab->onRemoteItemDoubleClicked(row, 2);
        }
        m_client->cancelDownload(); // the listing request itself goes nowhere here
        // The empty path is the root of the share. A case that needs a subfolder calls
        // onDirectoryLoaded again with its path, as uploadButtonSendsTheChosenFolder does with
        // "sub".
        m_tab->onDirectoryLoaded(share.id, QString(), entries);
    }

    // Drag events straight to the tab (QObject::event is public), without a drag manager.
    void deliver(QEvent *event) { static_cast<QObject *>(m_tab.get())->event(event); }

public:
    // Addresses the tab asked to open, in order. init() clears the list, so the counts belong to a
    // single case.
    QList<QUrl> opened;

private Q_SLOTS:
    void initTestCase()
    {
        UiTest::applyAppLook();
        // Makes the list type known to the meta-object system, so that signals carrying it can be
        // queued or recorded by a spy.
        qRegisterMetaType<QList<SharedFolder>>();
    }
    void init()
    {
        m_f = WebServerFixture::forNextCase();
        opened.clear();
        makeTab();
    }
    void cleanup()
    {
        // The tab goes first because it points at the registry, the security manager and the web
        // server of the fixture. In the other order its destructor would run with dangling
        // pointers.
        m_tab.reset();
        m_f.reset();
        ShareUi::useLanguage(QStringLiteral("zh_CN"));
    }

    // The children the main window and the style sheet rely on, and how they start.
    void frameStartsAtTheShareList()
    {
        // The name is passed on as the failure message, so a missing child is named in the test
        // output instead of only failing the loop.
        for (const char *name : {"remoteCard", "localCard", "refreshRemoteBtn", "toggleLocalPanelBtn", "backDirBtn",
                                 "viewModeBtn", "remoteIconView", "dropBoxUploadBtn", "previewRemoteBtn",
                                 "copyToLocalBtn", "localShareTable", "addLocalShareBtn", "closeLocalPanelBtn"})
            QVERIFY2(m_tab->findChild<QWidget *>(name), name);
        for (const char *name : {"backDirBtn", "dropBoxUploadBtn", "previewRemoteBtn", "copyToLocalBtn"})
            QVERIFY2(!m_tab->findChild<QWidget *>(name)->isEnabled(), name);
        QTableWidget *table = remoteTable(m_tab.get());
        QVERIFY(table);
        // Column 2 holds the modification time, so the table starts with the newest entries on
        // top.
        QCOMPARE(table->horizontalHeader()->sortIndicatorSection(), 2);
        QCOMPARE(table->horizontalHeader()->sortIndicatorOrder(), Qt::DescendingOrder);
        QCOMPARE(m_tab->findChild<QStackedWidget *>()->currentWidget(), table);
        QVERIFY(m_tab->isAtShareList());
        QVERIFY(m_tab->acceptDrops());
    }

    void viewModeSwitchesPagesAndLabel()
    {
        auto *button = m_tab->findChild<QPushButton *>("viewModeBtn");
        auto *stack = m_tab->findChild<QStackedWidget *>();
        button->click();
        QVERIFY(m_tab->isIconMode());
        QCOMPARE(stack->currentWidget()->objectName(), QStringLiteral("remoteIconView"));
        // The button names the mode a click would lead to, not the one shown: in the thumbnail
        // view it offers the detailed list, and back there the thumbnails.
        QCOMPARE(button->text(), translated("详细列表"));
        button->click();
        QCOMPARE(stack->currentWidget(), remoteTable(m_tab.get()));
        QCOMPARE(button->text(), translated("缩略图模式"));
    }

    void localPanelCollapsesAndComesBack()
    {
        // The window has to be on screen, since isVisible() is false for any child of a hidden
        // window and the splitter gets its real sizes only when laid out.
        m_tab->show();
        QVERIFY(QTest::qWaitForWindowExposed(m_tab.get()));
        auto *splitter = m_tab->findChild<QSplitter *>();
        auto *card = m_tab->findChild<QWidget *>("localCard");
        auto *toggle = m_tab->findChild<QPushButton *>("toggleLocalPanelBtn");
        // If the 50 pixels were remembered on closing, the panel would come back about that wide
        // and miss the 330 to 390 accepted at the end.
        splitter->setSizes({700, 50}); // too narrow to be remembered
        m_tab->findChild<QPushButton *>("closeLocalPanelBtn")->click();
        QVERIFY(!card->isVisible());
        QCOMPARE(toggle->text(), translated("展开本机共享 ◀"));
        toggle->click();
        QVERIFY(card->isVisible());
        QCOMPARE(toggle->text(), translated("收起本机共享 ⇥"));
        // The width held from construction (the splitter then fits the handle in).
        QVERIFY2(qAbs(splitter->sizes().value(1) - 360) <= 30, qPrintable(QString::number(splitter->sizes().value(1))));
    }

    // Folders stay above files in both directions; sizes and times sort by number,
    // names and types by text ignoring case.
    void detailTableSortsFoldersFirst_data()
    {
        QTest::addColumn<int>("column");
        QTest::addColumn<int>("order");
        QTest::addColumn<QStringList>("names");
        QTest::newRow("size up") << 1 << int(Qt::AscendingOrder)
                                 << QStringList{"Alpha", "beta", "b.txt", "A.txt", "big.bin"};
        // Both folders have size 0, so turning the direction round leaves them in place, while the
        // files go from 10, 20, 3000 to 3000, 20, 10.
        QTest::newRow("size down") << 1 << int(Qt::DescendingOrder)
                                   << QStringList{"Alpha", "beta", "big.bin", "A.txt", "b.txt"};
        QTest::newRow("name up") << 0 << int(Qt::AscendingOrder)
                                 << QStringList{"Alpha", "beta", "A.txt", "b.txt", "big.bin"};
        // Here the folders have different keys and swap among themselves, but as a group they stay
        // above the files. A plain reversal would have put them at the bottom.
        QTest::newRow("name down") << 0 << int(Qt::DescendingOrder)
                                   << QStringList{"beta", "Alpha", "big.bin", "b.txt", "A.txt"};
        // By time the folders are 50 and 100, so beta leads; the files follow with 300, 500 and
        // 900.
        QTest::newRow("time up") << 2 << int(Qt::AscendingOrder)
                                 << QStringList{"beta", "Alpha", "b.txt", "big.bin", "A.txt"};
        // The .bin file comes before the two .txt files. Those tie on type, as the two folders do,
        // and A.txt is expected ahead of b.txt.
        QTest::newRow("type up") << 3 << int(Qt::AscendingOrder)
                                 << QStringList{"Alpha", "beta", "big.bin", "A.txt", "b.txt"};
    }
    void detailTableSortsFoldersFirst()
    {
        QFETCH(int, column);
        QFETCH(int, order);
        QFETCH(QStringList, names);
        // Going up, these values put the files in a different order for each column: b, A, big by
        // size; A, b, big by name; b, big, A by time; big, A, b by type. Sorting by the wrong
        // column therefore cannot pass.
        enterRemoteShare("10.0.0.2", remoteShare("s1", "Docs", false, false),
                         {entry("Alpha", true, 0, 100), entry("beta", true, 0, 50), entry("A.txt", false, 20, 900),
                          entry("b.txt", false, 10, 300), entry("big.bin", false, 3000, 500)});
        QTableWidget *table = remoteTable(m_tab.get());
        table->sortByColumn(column, Qt::SortOrder(order));
        QCOMPARE(columnTexts(table, 0), names);
    }

    // The thumbnail view lists folders first, then files newest first.
    void listingOrderIsFoldersThenNewest()
    {
        // The folder "z" has the oldest time, 1, and still has to lead. The files then run 900,
        // 500, 500, 100, and the two that tie at 500 come out in the order given.
        enterRemoteShare("10.0.0.2", remoteShare("s1", "Docs", false, false),
                         {entry("z", true, 0, 1), entry("old.txt", false, 1, 100), entry("new.txt", false, 1, 900),
                          entry("same1.txt", false, 1, 500), entry("same2.txt", false, 1, 500)});
        auto *view = m_tab->findChild<QListWidget *>("remoteIconView");
        QStringList names;
        // A card's text can go on after a line break, so only its first line, the name, is
        // compared.
        for (int i = 0; i < view->count(); ++i)
            names << view->item(i)->text().section(QLatin1Char('\n'), 0, 0);
        QCOMPARE(names, (QStringList{"z", "new.txt", "same1.txt", "same2.txt", "old.txt"}));
    }

    // ---- the target rule ----

    void targetAddress_data()
    {
        QTest::addColumn<QString>("typed"); // empty: the first device stays chosen
        QTest::addColumn<QString>("ip");
        QTest::addColumn<int>("port");
        // Nothing is typed, so address and port both come from the selected device, and 45460 is
        // not the default port.
        QTest::newRow("device item") << "" << "10.0.0.7" << 45460;
        // No device has this address, so the port falls back to 45455. Getting 45460 here would
        // mean the port was taken from the device still selected.
        QTest::newRow("bare address typed over it") << "10.0.0.9" << "10.0.0.9" << 45455;
        // The address belongs to Lab, so Lab's port 45470 is used although Studio is the selected
        // item.
        QTest::newRow("address of a known device") << "10.0.0.8" << "10.0.0.8" << 45470;
        QTest::newRow("name and address") << "Office (10.0.0.3)" << "10.0.0.3" << 45455;
        QTest::newRow("last pair wins") << "A (1.1.1.1) B (10.0.0.4)" << "10.0.0.4" << 45455;
        // The last closing bracket stands before the last opening one, so there is no pair to look
        // into, and the whole text is taken with its outer spaces trimmed.
        QTest::newRow("close before open") << "  x) (y  " << "x) (y" << 45455;
        QTest::newRow("typed port") << "10.0.0.5:45456" << "10.0.0.5" << 45456;
        QTest::newRow("name, address and port") << "B (10.0.0.6:45457)" << "10.0.0.6" << 45457;
    }
    void targetAddress()
    {
        QFETCH(QString, typed);
        QFETCH(QString, ip);
        QFETCH(int, port);
        DeviceInfo a{"a", "Studio", "10.0.0.7", 45460, "linux", 0};
        DeviceInfo b{"b", "Lab", "10.0.0.8", 45470, "linux", 0};
        m_tab->setDevices({a, b});
        auto *combo = m_tab->findChild<QComboBox *>();
        QCOMPARE(combo->currentIndex(), 0);
        // setEditText() changes the text but leaves currentIndex at 0, so the typed text has to
        // win over the device that is still selected.
        if (!typed.isEmpty())
            combo->setEditText(typed);
        QCOMPARE(m_tab->targetIp(), ip);
        // The port is converted because QCOMPARE wants both sides to have the same type, and the
        // test column is an int.
        QCOMPARE(int(m_tab->targetPort()), port);
    }

    void setDevicesKeepsTheChoice()
    {
        auto *combo = m_tab->findChild<QComboBox *>();
        QSignalSpy changed(combo, &QComboBox::currentIndexChanged);
        DeviceInfo a{"a", "Studio", "10.0.0.7", 45455, "linux", 0};
        DeviceInfo b{"b", "Lab", "10.0.0.8", 45455, "linux", 0};
        m_tab->setDevices({a, b});
        combo->setCurrentIndex(1);
        // Choosing Lab did emit the signal. The spy is emptied here so that the final count covers
        // the two refreshes alone.
        changed.clear();
        // Lab moves from index 1 to index 0. Keeping the index instead of the device would
        // silently switch the target to Studio.
        m_tab->setDevices({b, a});
        QCOMPARE(combo->currentText(), QStringLiteral("Lab (10.0.0.8)"));
        QCOMPARE(combo->currentIndex(), 0);
        m_tab->setDevices({a});
        QCOMPARE(combo->currentText(), QStringLiteral("Lab (10.0.0.8)")); // kept as typed text
        QCOMPARE(m_tab->targetIp(), QStringLiteral("10.0.0.8"));
        // Neither the reordering nor the loss of the chosen device may look like a choice made by
        // the user.
        QCOMPARE(changed.count(), 0);
    }

    // ---- drop-box uploads ----

    void dragEnterNeedsADropBoxShare_data()
    {
        QTest::addColumn<int>("where"); // 0 share list, 1 read-only share, 2 drop box
        QTest::addColumn<bool>("accepted");
        QTest::newRow("share list") << 0 << false;
        QTest::newRow("read-only share") << 1 << false;
        QTest::newRow("drop box") << 2 << true;
    }
    void dragEnterNeedsADropBoxShare()
    {
        QFETCH(int, where);
        QFETCH(bool, accepted);
        // The value 0 enters nothing and stays at the share list; 1 and 2 enter the same share and
        // differ only in allowUpload.
        if (where > 0)
            enterRemoteShare("10.0.0.2", remoteShare("s1", "Inbox", where == 2, false));
        QMimeData mime;
        // A web link is enough for the drag to be accepted over a drop box. Whether there are
        // local files among the addresses is sorted out at the drop, as dropOfWebLinksDoesNothing
        // shows.
        mime.setUrls({QUrl("https://example.org/a")});
        QDragEnterEvent event(QPoint(5, 5), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
        // Starts from "not accepted", so a true result can only come from the tab.
        event.ignore();
        deliver(&event);
        QCOMPARE(event.isAccepted(), accepted);
    }

    void dropAsksThenHandsTheFilesOn_data()
    {
        QTest::addColumn<bool>("yes");
        QTest::newRow("yes") << true;
        QTest::newRow("no") << false;
    }
    void dropAsksThenHandsTheFilesOn()
    {
        QFETCH(bool, yes);
        const QString dir = folder("out");
        QStringList paths;
        for (const char *name : {"one.txt", "two.txt", "three.txt"}) {
            QVERIFY(TestFiles::put(dir + "/" + name, name));
            paths << dir + "/" + name;
        }
        // The folder goes in second place: one.txt, album, two.txt, three.txt. The question counts
        // it like a file, which makes the 4 expected below.
        paths.insert(1, folder("out/album"));
        // A stale device item under the typed address: the upload goes where the user typed.
        m_tab->setDevices({DeviceInfo{"a", "Old", "10.0.0.7", 45455, "linux", 0}});
        // The address is inside the brackets and the name before it contains markup. The password
        // has an "&" that must reach the upload signal unchanged.
        enterRemoteShare("Box <b>peer</b> (10.0.0.2)", remoteShare("s1", "Inbox <i>x</i>", true, true), {},
                         "pa&ss");
        QSignalSpy requested(m_tab.get(), &ShareViewWidget::dropBoxUploadRequested);
        QMimeData mime;
        QList<QUrl> urls;
        for (const QString &path : paths)
            urls << QUrl::fromLocalFile(path);
        // Makes five addresses of which four are local. The web link sits in the middle, so the
        // expected list also shows that skipping it keeps the order of the others.
        urls.insert(2, QUrl("https://example.org/skipped"));
        mime.setUrls(urls);
        ShareUi::ModalAnswerer press;
        Qt::TextFormat format = Qt::AutoText;
        // The text format is read while the box is still open, because the box may be gone once
        // the drop returns. It must be plain text, as the share's name contains tags.
        press.then([&format, yes](QWidget *w) {
            auto *box = qobject_cast<QMessageBox *>(w);
            format = box->textFormat();
            box->button(yes ? QMessageBox::Yes : QMessageBox::No)->click();
        });
        QDropEvent drop(QPointF(5, 5), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
        deliver(&drop);
        QCOMPARE(press.labels.value(0), translated("确定要将拖拽的 %1 个文件/文件夹投递到远端共享「%2」吗？")
                                            .arg(4)
                                            .arg("Inbox <i>x</i>"));
        QCOMPARE(press.seen.value(0), translated("投递确认"));
        QCOMPARE(format, Qt::PlainText);
        QCOMPARE(requested.count(), yes ? 1 : 0);
        if (yes) {
            const QList<QVariant> args = requested.first();
            QCOMPARE(args.at(0).toString(), QStringLiteral("10.0.0.2"));
            QCOMPARE(args.at(1).toString(), QStringLiteral("s1"));
            QCOMPARE(args.at(2).toString(), QString());
            QCOMPARE(args.at(3).toString(), QStringLiteral("pa&ss"));
            QCOMPARE(args.at(4).toStringList(), paths);
        }
    }

    void dropOfWebLinksDoesNothing()
    {
        enterRemoteShare("10.0.0.2", remoteShare("s1", "Inbox", true, false));
        QSignalSpy requested(m_tab.get(), &ShareViewWidget::dropBoxUploadRequested);
        ShareUi::ModalAnswerer answerer;
        QMimeData mime;
        mime.setUrls({QUrl("https://example.org/a")});
        QDropEvent drop(QPointF(5, 5), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
        deliver(&drop);
        // Runs the event loop for a moment, so a dialog opened with a delay would still be noticed
        // before the count is checked.
        QTest::qWait(30);
        QCOMPARE(answerer.count(), 0);
        QCOMPARE(requested.count(), 0);
    }

    // The button's menu: a folder chosen in the dialog goes out without a question,
    // into the folder being shown.
    void uploadButtonSendsTheChosenFolder()
    {
        const QString chosen = folder("pick/me");
        enterRemoteShare("10.0.0.2", remoteShare("s1", "Inbox", true, false));
        // Moves into "sub", so the path in the signal can be told from the empty path of the
        // share's root.
        m_tab->onDirectoryLoaded("s1", "sub", {});
        auto *button = m_tab->findChild<QPushButton *>("dropBoxUploadBtn");
        QVERIFY(button->isEnabled());
        QSignalSpy requested(m_tab.get(), &ShareViewWidget::dropBoxUploadRequested);
        ShareUi::ModalAnswerer answerer;
        // Two answers are queued for one click: the first picks the menu entry, the second handles
        // the file dialog that the entry opens.
        answerer.thenChoose(translated("投递本地文件夹..."));
        answerer.then([chosen](QWidget *w) {
            auto *dialog = qobject_cast<QFileDialog *>(w);
            QVERIFY(dialog);
            dialog->setDirectory(chosen);
            dialog->selectFile(chosen);
            // accept() is protected in QFileDialog but public in QDialog. The cast makes the call
            // possible, and as the function is virtual the file dialog's own version still runs.
            static_cast<QDialog *>(dialog)->accept();
        });
        button->click();
        QCOMPARE(answerer.seen.value(0), translated("投递本地文件...") + "|" + translated("投递本地文件夹..."));
        QCOMPARE(answerer.seen.value(1), translated("选择要投递到远端共享文件夹的文件夹"));
        QCOMPARE(requested.count(), 1);
        QCOMPARE(requested.first().at(2).toString(), QStringLiteral("sub"));
        // Both sides are resolved to their canonical form, so a symbolic link in the temporary
        // path or a trailing slash makes no difference.
        QCOMPARE(QDir(requested.first().at(4).toStringList().value(0)).canonicalPath(), QDir(chosen).canonicalPath());
    }

    // ---- copy signals ----

    void copySignalsFollowTheClient()
    {
        QSignalSpy started(m_tab.get(), &ShareViewWidget::copyStarted);
        QSignalSpy progress(m_tab.get(), &ShareViewWidget::copyProgressUpdated);
        QSignalSpy finished(m_tab.get(), &ShareViewWidget::copyFinished);
        // The share has no name here, so copyStarted has to carry the general words for a remote
        // share instead of an empty text.
        enterRemoteShare("10.0.0.2", remoteShare("s1", QString(), false, false));
        Q_EMIT m_client->downloadStarted(2, 30);
        Q_EMIT m_client->downloadProgress(1, 2, "a.txt", 5, 10, 5, 30);
        Q_EMIT m_client->downloadFinished("/save");
        QCOMPARE(started.value(0).value(0).toString(), translated("远程共享"));
        // All seven values pass through the tab unchanged and in the same order.
        QCOMPARE(progress.value(0), (QList<QVariant>{1, 2, "a.txt", qint64(5), qint64(10), qint64(5), qint64(30)}));
        QCOMPARE(finished.value(0).value(0).toString(), QStringLiteral("/save"));
    }

    // The status line shows the failure first, then the main window hears of it; the
    // service's message reaches the user translated.
    void failureGoesToStatusThenCopyFailed()
    {
        ShareUi::useLanguage(QStringLiteral("en"));
        // The tab is built again after the language switch, so its labels are created in English.
        m_tab.reset();
        makeTab();
        // Just a starting value that keeps the pointer from being null. The loop looks for the
        // label that shows the ready text, which must happen before the failure replaces that
        // text.
        auto *status = m_tab->findChildren<QLabel *>().last();
        for (QLabel *label : m_tab->findChildren<QLabel *>()) {
            if (label->text() == translated("就绪"))
                status = label;
        }
        QStringList order;
        // The status label is read at the moment the signal arrives. If the tab emitted first and
        // wrote the status afterwards, the first entry would still be the ready text.
        connect(m_tab.get(), &ShareViewWidget::copyFailed, this, [&](const QString &message) {
            order << status->text() << message;
        });
        // One message inside another: the part after the colon is a text of its own, so both parts
        // have to be translated separately and put together again.
        const QString error = QStringLiteral("对方取消了共享传输: 访问密码错误，无法下载文件");
        Q_EMIT m_client->requestFailed(error);
        // The signal carries the message as the client gave it; the translation applies to the
        // status line.
        QCOMPARE(order.value(1), error);
        QCOMPARE(order.value(0), translated("● 请求失败: %1")
                                     .arg(translated("对方取消了共享传输: %1").arg(translated("访问密码错误，无法下载文件"))));
        // If a translation were missing, both sides of the comparison above would hold the same
        // Chinese text and agree. This check catches that.
        QVERIFY(!order.value(0).contains(QStringLiteral("访问")));
    }

    // ---- the local card ----

    void modeColumnShowsAccess_data()
    {
        QTest::addColumn<bool>("upload");
        QTest::addColumn<bool>("password");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("colour");
        QTest::newRow("read-only") << false << false << translated("只读") << "#475569";
        QTest::newRow("read-only protected") << false << true << translated("只读") + translated(" · 密码保护") << "#d97706";
        QTest::newRow("drop box") << true << false << translated("投递箱") << "#16a34a";
        // The text names both properties, but the colour follows the upload right first: a
        // protected drop box is green like an open one, and amber is left to protected read-only
        // shares.
        QTest::newRow("drop box protected") << true << true << translated("投递箱") + translated(" · 密码保护") << "#16a34a";
    }
    void modeColumnShowsAccess()
    {
        QFETCH(bool, upload);
        QFETCH(bool, password);
        QFETCH(QString, text);
        QFETCH(QString, colour);
        // The password "1" is passed in every row, so the column has to follow the flag and not
        // whether a password text was given.
        QVERIFY(shares()->addShare("S", folder("s"), upload, password, "1"));
        QTableWidget *table = localTable();
        QCOMPARE(table->rowCount(), 1);
        QCOMPARE(table->item(0, 1)->text(), text);
        QCOMPARE(table->item(0, 1)->foreground().color(), QColor(colour));
        QCOMPARE(table->item(0, 2)->text(), shares()->shares().first().localPath);
        // The row carries the share's id, which stays valid when the table is sorted or the share
        // is renamed.
        QCOMPARE(table->item(0, 0)->data(Qt::UserRole).toString(), shares()->shares().first().id);
    }

    // Changes made elsewhere (a second start with --share, the phone dialog) redraw
    // the table, and the user's sort column is kept.
    void tableFollowsTheRegistry()
    {
        QTableWidget *table = localTable();
        // Sorts by path, largest first. The shares are added as a, b, c and must show as c, b, a;
        // the order of adding or the default sorting would give something else.
        table->sortByColumn(2, Qt::DescendingOrder);
        QVERIFY(shares()->addShare("a", folder("a"), false, false, QString()));
        QVERIFY(shares()->addShare("b", folder("b"), false, false, QString()));
        QVERIFY(shares()->addShare("c", folder("c"), false, false, QString()));
        QCOMPARE(columnTexts(table, 0), (QStringList{"c", "b", "a"}));
        // Index 1 counts in the registry, not in the table. The share gets a new name but keeps
        // its folder "b", so its row stays in the middle.
        QVERIFY(shares()->updateShare(shares()->shares().at(1).id, "renamed", true, false, QString()));
        QCOMPARE(columnTexts(table, 0), (QStringList{"c", "renamed", "a"}));
        QVERIFY(shares()->removeShare(shares()->shares().first().id));
        QCOMPARE(table->rowCount(), 2);
    }

    void addingThroughTheCard()
    {
        const QString dir = folder("Photos");
        ShareUi::ModalAnswerer answerer;
        // Used for both attempts. It finds the fields by their placeholder texts in the current
        // language, and the last line saves, which closes the first dialog.
        const auto fill = [dir](QWidget *w) {
            auto *dialog = qobject_cast<QDialog *>(w);
            QVERIFY(dialog);
            ShareUi::editWithPlaceholder(dialog, translated("请选择要共享的本地磁盘目录"))->setText(dir);
            ShareUi::editWithPlaceholder(dialog, translated("例如：设计素材、文档中心、投递箱"))->setText("Holiday");
            ShareUi::childWithText<QRadioButton>(
                dialog, translated("投递箱模式 (DropBox - 允许局域网设备直接向此文件夹投递/上传文件)"))
                ->setChecked(true);
            ShareUi::childWithText<QPushButton>(dialog, translated("保存配置"))->click();
        };
        // The dialog runs inside click(), so the answer has to be waiting. When click() returns,
        // the share has already been saved and can be checked at once.
        answerer.then(fill);
        m_tab->findChild<QPushButton *>("addLocalShareBtn")->click();
        QCOMPARE(shares()->shares().size(), 1);
        QCOMPARE(shares()->shares().first().name, QStringLiteral("Holiday"));
        QVERIFY(shares()->shares().first().allowUpload);
        QCOMPARE(localTable()->rowCount(), 1);

        // The same folder again: the registry's refusal, as it comes.
        answerer.then(fill).then([](QWidget *w) {
            // The second save is followed by a message box, so another answer is chained to close
            // it; otherwise the call below would wait for it.
            QCOMPARE(w->windowTitle(), translated("添加共享失败"));
            qobject_cast<QDialog *>(w)->accept();
        });
        m_tab->onAddLocalShareClicked();
        // Index 2 is the third window of this case: the first dialog, the second dialog, then the
        // refusal.
        QCOMPARE(answerer.labels.value(2), translated("该文件夹已被共享，无需重复添加"));
        QCOMPARE(shares()->shares().size(), 1);
    }

    void editingThroughTheCard()
    {
        QVERIFY(shares()->addShare("Docs", folder("docs"), false, false, QString()));
        const QString id = shares()->shares().first().id;
        ShareUi::ModalAnswerer answerer;
        answerer.then([](QWidget *w) {
            auto *dialog = qobject_cast<QDialog *>(w);
            QCOMPARE(dialog->windowTitle(), translated("配置共享权限与安全"));
            ShareUi::childWithText<QCheckBox>(
                dialog, translated("开启访问密码保护 (未输入正确密码前禁止查看目录内容与下载投递)"))
                ->setChecked(true);
            ShareUi::editWithPlaceholder(dialog, translated("请输入数字 PIN 码或自定义访问密码"))->setText("4321");
            ShareUi::childWithText<QPushButton>(dialog, translated("保存配置"))->click();
        });
        m_tab->onEditLocalShare(id);
        QVERIFY(shares()->findShare(id).requiresPassword);
        QCOMPARE(shares()->findShare(id).password, QStringLiteral("4321"));
        QCOMPARE(localTable()->item(0, 1)->text(), translated("只读") + translated(" · 密码保护"));
        // An id can be out of date when the share was removed in the meantime, so it is looked up
        // before a dialog is built. The count of 1 below is the dialog from the edit above.
        m_tab->onEditLocalShare(QStringLiteral("unknown")); // nothing opens
        QTest::qWait(20);
        QCOMPARE(answerer.count(), 1);
    }

    void stoppingAsksFirst_data()
    {
        QTest::addColumn<bool>("yes");
        QTest::newRow("no keeps it") << false;
        QTest::newRow("yes stops it") << true;
    }
    void stoppingAsksFirst()
    {
        QFETCH(bool, yes);
        QVERIFY(shares()->addShare("Docs", folder("docs"), false, false, QString()));
        ShareUi::ModalAnswerer answerer;
        // The menu entry leads to a question, so the answers are queued in that order; index 1 in
        // the checks below is the question.
        answerer.thenChoose(translated("停止共享此文件夹"));
        answerer.thenPress(yes ? QMessageBox::Yes : QMessageBox::No);
        QTableWidget *table = localTable();
        // Cell positions are needed for the click, and they are only reliable once the table is
        // laid out in a shown window.
        m_tab->show();
        QVERIFY(QTest::qWaitForWindowExposed(m_tab.get()));
        // visualItemRect() gives viewport coordinates, the same ones a table uses when it reports
        // a context menu request.
        m_tab->onLocalContextMenuRequested(table->visualItemRect(table->item(0, 2)).center());
        QCOMPARE(answerer.seen.value(1), translated("确认停止共享"));
        QCOMPARE(answerer.labels.value(1),
                 translated("确定要停止共享该文件夹吗？\n对方将无法再查看或复制该文件夹中的内容。"));
        QCOMPARE(shares()->shares().size(), yes ? 0 : 1);
        QCOMPARE(table->rowCount(), yes ? 0 : 1);
    }

    void localMenusByWhereTheClickIs()
    {
        QVERIFY(shares()->addShare("Docs", folder("docs"), false, false, QString()));
        m_tab->show();
        QVERIFY(QTest::qWaitForWindowExposed(m_tab.get()));
        QTableWidget *table = localTable();
        ShareUi::ModalAnswerer answerer;
        answerer.thenChoose(translated("在文件资源管理器中打开"));
        m_tab->onLocalContextMenuRequested(table->visualItemRect(table->item(0, 1)).center());
        // With a single row, a point 4 pixels above the viewport's lower edge hits no item, so the
        // menu offers to add a share instead of acting on one.
        m_tab->onLocalContextMenuRequested(QPoint(10, table->viewport()->height() - 4)); // below the last row
        // Menu entries are recorded as one text joined by "|", with "-" for a separator.
        QCOMPARE(answerer.seen.value(0),
                 QStringList({translated("在文件资源管理器中打开"), translated("共享设置与权限..."),
                              translated("生成专属短链与二维码..."), translated("复制本地路径"), "-",
                              translated("停止共享此文件夹")})
                     .join('|'));
        QCOMPARE(answerer.seen.value(1), translated("添加共享文件夹..."));
        QCOMPARE(opened.value(0), QUrl::fromLocalFile(shares()->shares().first().localPath));
        // A double click on any cell opens the row's folder.
        m_tab->onLocalShareDoubleClicked(0, 2);
        // One address comes from the menu entry and one from the double click; the menu below the
        // last row added none.
        QCOMPARE(opened.size(), 2);
    }

    // The tab with local shares and inside a remote drop box, in Chinese and English.
    void screenshots_data()
    {
        QTest::addColumn<QString>("language");
        QTest::newRow("zh") << "zh_CN";
        QTest::newRow("en") << "en";
    }
    void screenshots()
    {
        QFETCH(QString, language);
        ShareUi::useLanguage(language);
        // The tab made by init() already has its texts in the previous language, so it is replaced
        // after the switch.
        m_tab.reset();
        makeTab();
        QVERIFY(shares()->addShare("设计素材 Design assets for the spring campaign", folder("design"), false, false, ""));
        QVERIFY(shares()->addShare("投递箱", folder("inbox"), true, true, "1234"));
        // The long name above and the long path here show how the columns cope with text wider
        // than their cells.
        QVERIFY(shares()->addShare("Docs", folder("a/very/long/path/to/the/documents/of/the/team"), false, true, "9"));
        m_tab->setDevices({DeviceInfo{"a", "Studio-PC", "10.0.0.7", 45455, "linux", 0}});
        m_tab->onShareListLoaded("10.0.0.7", {remoteShare("s0", "Photos", false, false),
                                              remoteShare("s1", "Inbox", true, true),
                                              remoteShare("s2", "Private <b>docs</b>", false, true)});
        // This picture has to be taken before enterRemoteShare, which replaces the list with one
        // of its own and then opens "s1".
        QVERIFY(!UiTest::saveScreenshot(m_tab.get(), ShareUi::shotName("sharetab_share_list", language)).isEmpty());
        // The share is given without a password this time, so no prompt has to be answered on the
        // way in.
        enterRemoteShare("10.0.0.7", remoteShare("s1", "Inbox", true, false),
                         {entry("Albums", true, 0, 1700000000000), entry("report-2024-final.pdf", false, 2400000, 1700000500000),
                          entry("clip.mp4", false, 73400320, 1700000900000), entry("notes.txt", false, 512, 1600000000000)});
        QTableWidget *table = remoteTable(m_tab.get());
        // Folders come first and then the newest file, so row 0 is "Albums" and row 1 is clip.mp4,
        // whose time ends in 900000 against 500000 for the report.
        table->selectRow(1);
        QVERIFY(!UiTest::saveScreenshot(m_tab.get(), ShareUi::shotName("sharetab_drop_box", language)).isEmpty());
        m_tab->findChild<QPushButton *>("viewModeBtn")->click();
        QVERIFY(!UiTest::saveScreenshot(m_tab.get(), ShareUi::shotName("sharetab_cards", language)).isEmpty());
        // The view is not switched back, so the last picture shows the cards spread over the width
        // that the closed panel gives up.
        m_tab->findChild<QPushButton *>("closeLocalPanelBtn")->click();
        QVERIFY(!UiTest::saveScreenshot(m_tab.get(), ShareUi::shotName("sharetab_local_collapsed", language)).isEmpty());
    }
};

// The class is declared in a .cpp file, so its meta-object code has to be included after it;
// without the .moc line the program would not link.
QTEST_MAIN(TestShareViewWidget)
#include "tst_shareviewwidget.moc"
