/*
 * Checks a widget that shows transfer records from a history store as a sortable, filterable tree.
 * A test describes records with R, and Fixture puts them in a real store, builds the view on it
 * and shows it. The test then works the filters, headers and row buttons and reads the rows back
 * as texts. Buttons that open a modal box block until it is answered, so the ModalAnswer is set up
 * before the click. Expected texts are Chinese, so the language has to be set before a view is
 * built.
 */
#include "app/languagemanager.h"
#include "transfer/transferhistorymanager.h"
#include "ui/transferhistorywidget.h"

#include "modalanswer.h"
#include "uitestsupport.h"

#include <QComboBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTreeWidget>

#include <memory>

namespace {

// Without a local path the entry stands for a file whose place on this machine is unknown; the
// resend test relies on that.
TransferProtocol::TransferFileEntry file(const QString &path, qint64 size = 10, const QString &localPath = {})
{
    TransferProtocol::TransferFileEntry f;
    f.path = path;
    f.size = size;
    f.localPath = localPath;
    return f;
}

// A record in short form, filled by position: R{name, timestamp} is a successful send of 100 bytes
// in one second. A new field belongs at the end, because one in the middle would shift the values
// in the longer initializers.
struct R
{
    QString name;
    qint64 timestamp;
    qint32 direction = TransferRecord::Send;
    qint32 status = TransferRecord::Success;
    qint64 bytes = 100;
    qint64 durationMs = 1000;
    qint64 speed = 100;
    QString ip = QStringLiteral("192.168.1.20");
    QList<TransferProtocol::TransferFileEntry> files = {file(QStringLiteral("a.txt"))};
    QString detail;
    QString saveDir;

    // The file count is taken from the list, so the two cannot disagree. No id is set here.
    TransferRecord record() const
    {
        TransferRecord r;
        r.peerName = name;
        r.peerIp = ip;
        r.timestamp = timestamp;
        r.direction = direction;
        r.status = status;
        r.totalBytes = bytes;
        r.durationMs = durationMs;
        r.avgSpeed = speed;
        r.files = files;
        r.totalFiles = int(files.size());
        r.statusDetail = detail;
        r.saveDir = saveDir;
        return r;
    }
};

// A history store of its own in a temporary folder, and the view on it.
struct Fixture
{
    QTemporaryDir dir;
    TransferHistoryManager history{dir.filePath(QStringLiteral("transfer_history.json"))};
    // Declared after the store, so it is destroyed first and does not outlive the store it shows.
    std::unique_ptr<TransferHistoryWidget> view;

    // Records given newest first, as the store keeps them.
    explicit Fixture(const QList<R> &records)
    {
        // Goes through the list backwards: for {e, d, c, b, a} the record a is added first and e
        // last.
        for (auto it = records.crbegin(); it != records.crend(); ++it)
            history.addRecord(it->record());
        // Built only when the records are in, so the first display already has them all.
        view = std::make_unique<TransferHistoryWidget>(&history);
        view->resize(1100, 520);
        view->show();
        // Visibility checks and mouse clicks on the header need a window that is really on screen
        // and laid out.
        QVERIFY(QTest::qWaitForWindowExposed(view.get()));
    }

    QTreeWidget *tree() const { return view->findChild<QTreeWidget *>(QStringLiteral("historyTree")); }
    QString summary() const { return view->findChild<QLabel *>(QStringLiteral("historySummaryLabel"))->text(); }
    bool emptyPanelShown() const { return view->findChild<QWidget *>(QStringLiteral("historyEmptyPanel"))->isVisible(); }

    // Peer names of the top-level rows, in view order.
    QStringList names() const
    {
        QStringList out;
        for (int i = 0; i < tree()->topLevelItemCount(); ++i)
            out << tree()->topLevelItem(i)->text(TransferHistoryWidget::PeerColumn).section(QStringLiteral(" ("), 0, 0);
        return out;
    }

    // Texts of the buttons in a row's action cell.
    QStringList actions(QTreeWidgetItem *item) const
    {
        QStringList out;
        // A cell without a widget gives an empty list, which callers read as no actions.
        if (QWidget *cell = tree()->itemWidget(item, TransferHistoryWidget::ActionColumn)) {
            // Buttons without a text are told apart by their tooltip.
            for (QPushButton *b : cell->findChildren<QPushButton *>())
                out << (b->text().isEmpty() ? b->toolTip() : b->text());
        }
        return out;
    }

    // Clicks the middle of the section with a real mouse event, so the header's own click handling
    // takes part. The position is relative to the viewport, and the section has to lie inside the
    // visible width.
    void clickHeader(int section) const
    {
        QHeaderView *header = tree()->header();
        const QPoint at(header->sectionViewportPosition(section) + header->sectionSize(section) / 2, header->height() / 2);
        QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, at);
    }
};

// Four records that differ in what the filters look at: two sends and two receptions, two
// networks, and the statuses success, failed, cancelled, success. Sizes stay at the default 100
// bytes, so the two successes add up to the 200 B in the summary.
QList<R> filterRecords()
{
    R alpha{QStringLiteral("Alpha"), 5000};
    alpha.files = {file(QStringLiteral("docs/report.pdf"))};
    R beta{QStringLiteral("Beta"), 4000, TransferRecord::Receive, TransferRecord::Failed};
    beta.ip = QStringLiteral("192.168.1.30");
    beta.files = {file(QStringLiteral("photo.jpg"))};
    beta.detail = QStringLiteral("磁盘已满");
    R gamma{QStringLiteral("Gamma"), 3000, TransferRecord::Send, TransferRecord::Canceled};
    gamma.ip = QStringLiteral("10.0.0.7");
    gamma.files = {file(QStringLiteral("Video/clip.MP4"))};
    R delta{QStringLiteral("Delta"), 2000, TransferRecord::Receive};
    delta.ip = QStringLiteral("10.0.0.8");
    delta.files = {file(QStringLiteral("Notes.txt"), 10, QStringLiteral("/home/u/Downloads/Notes.txt"))};
    return {alpha, beta, gamma, delta};
}

} // namespace

class TestTransferHistoryWidget : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        UiTest::applyAppLook();
        // Row texts, tooltips and button labels are looked up in Chinese below.
        LanguageManager::instance()->setLanguage(QStringLiteral("zh_CN"));
    }

    void filtersAndSearchNarrowTheRows_data()
    {
        // Positions in the two filter boxes: 0 is everything; 1 and 2 are sends and receptions, or
        // successes and the rest.
        QTest::addColumn<int>("direction");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("search");
        QTest::addColumn<QStringList>("shown");
        QTest::newRow("everything") << 0 << 0 << "" << QStringList{"Alpha", "Beta", "Gamma", "Delta"};
        QTest::newRow("sends") << 1 << 0 << "" << QStringList{"Alpha", "Gamma"};
        QTest::newRow("receptions") << 2 << 0 << "" << QStringList{"Beta", "Delta"};
        QTest::newRow("successes") << 0 << 1 << "" << QStringList{"Alpha", "Delta"};
        QTest::newRow("failed or cancelled") << 0 << 2 << "" << QStringList{"Beta", "Gamma"};
        QTest::newRow("failed sends") << 1 << 2 << "" << QStringList{"Gamma"};
        QTest::newRow("part of an address") << 0 << 0 << "168.1" << QStringList{"Alpha", "Beta"};
        // Trimmed and compared without case, the search finds Video/clip.MP4.
        QTest::newRow("path, blanks and case") << 0 << 0 << "  CLIP.mp4 " << QStringList{"Gamma"};
        // The word occurs only in Delta's local path, not in its transfer path Notes.txt.
        QTest::newRow("local path") << 0 << 0 << "downloads" << QStringList{"Delta"};
        QTest::newRow("status detail") << 0 << 0 << "磁盘" << QStringList{"Beta"};
        QTest::newRow("peer name") << 0 << 0 << "alp" << QStringList{"Alpha"};
        QTest::newRow("nothing matches") << 0 << 0 << "zzz" << QStringList{};
    }

    void filtersAndSearchNarrowTheRows()
    {
        QFETCH(int, direction);
        QFETCH(int, status);
        QFETCH(QString, search);
        QFETCH(QStringList, shown);
        Fixture f(filterRecords());
        // Each change takes effect at once, so the rows can be compared right after the last one.
        // The three conditions narrow together: failed sends leave just Gamma.
        f.view->findChild<QComboBox *>(QStringLiteral("historyDirectionFilter"))->setCurrentIndex(direction);
        f.view->findChild<QComboBox *>(QStringLiteral("historyStatusFilter"))->setCurrentIndex(status);
        f.view->findChild<QLineEdit *>(QStringLiteral("historySearchEdit"))->setText(search);
        QCOMPARE(f.names(), shown);
        // Panel and tree take turns: exactly one of them is visible.
        QCOMPARE(f.emptyPanelShown(), shown.isEmpty());
        QCOMPARE(f.tree()->isVisible(), !shown.isEmpty());
        // Counted over the whole store, whatever is shown; total of the successes only.
        QCOMPARE(f.summary(), QStringLiteral("共 4 条记录 · 累计传输 200 B"));
    }

    void summaryCountsEveryRecordAndSuccessfulBytes_data()
    {
        QTest::addColumn<QList<R>>("records");
        QTest::addColumn<QString>("summary");
        // Sizes are 100, 10 and 5 bytes. The count includes all three records but the total only
        // the first, so 100 B and not 115 B.
        R ok{QStringLiteral("A"), 3}, failed{QStringLiteral("B"), 2, 0, TransferRecord::Failed, 10},
            canceled{QStringLiteral("C"), 1, 0, TransferRecord::Canceled, 5};
        QTest::newRow("mixed") << QList<R>{ok, failed, canceled} << "共 3 条记录 · 累计传输 100 B";
        QTest::newRow("empty") << QList<R>{} << "共 0 条记录 · 累计传输 0 B";
    }

    void summaryCountsEveryRecordAndSuccessfulBytes()
    {
        QFETCH(QList<R>, records);
        QFETCH(QString, summary);
        Fixture f(records);
        QCOMPARE(f.summary(), summary);
        QCOMPARE(f.emptyPanelShown(), records.isEmpty());
    }

    // Time, size and speed start with the largest value, the other sortable columns ascending. A
    // click on the current column turns the order round, and the action column does not sort.
    void headerClicksSortStably_data()
    {
        QTest::addColumn<QList<int>>("clicks");
        QTest::addColumn<QStringList>("order");
        QTest::addColumn<int>("column");
        QTest::addColumn<int>("sortOrder");
        const int asc = Qt::AscendingOrder, desc = Qt::DescendingOrder;
        QTest::newRow("newest first at start") << QList<int>{} << QStringList{"e", "D", "c", "B", "a"} << 0 << desc;
        // One click is enough to flip, because the view starts out sorted by time.
        QTest::newRow("time flips") << QList<int>{0} << QStringList{"a", "B", "c", "D", "e"} << 0 << asc;
        QTest::newRow("time flips back") << QList<int>{0, 0} << QStringList{"e", "D", "c", "B", "a"} << 0 << desc;
        // Taking case into account would put the capitals first: B, D, a, c, e.
        QTest::newRow("peer starts ascending, ignoring case") << QList<int>{1} << QStringList{"a", "B", "c", "D", "e"} << 1 << asc;
        QTest::newRow("peer flips") << QList<int>{1, 1} << QStringList{"e", "D", "c", "B", "a"} << 1 << desc;
        QTest::newRow("content ascending") << QList<int>{2} << QStringList{"D", "c", "e", "B", "a"} << 2 << asc;
        // Sizes are 900, 300, 300, 50 and 10; e stays before D as in the store.
        QTest::newRow("size largest first, ties in store order") << QList<int>{3} << QStringList{"c", "e", "D", "B", "a"} << 3 << desc;
        // D leads with 300. B and e share 200, and B took two seconds against one, so it comes
        // first. The unsuccessful c and a go to the end in store order.
        QTest::newRow("speed fastest first, then longest, none below") << QList<int>{4} << QStringList{"D", "B", "e", "c", "a"} << 4 << desc;
        // Success, then failed, then cancelled; the three successes keep their store order.
        QTest::newRow("status success first") << QList<int>{5} << QStringList{"e", "D", "B", "c", "a"} << 5 << asc;
        QTest::newRow("actions change nothing") << QList<int>{6} << QStringList{"e", "D", "c", "B", "a"} << 0 << desc;
        QTest::newRow("actions keep another column") << QList<int>{3, 6} << QStringList{"c", "e", "D", "B", "a"} << 3 << desc;
    }

    void headerClicksSortStably()
    {
        QFETCH(QList<int>, clicks);
        QFETCH(QStringList, order);
        QFETCH(int, column);
        QFETCH(int, sortOrder);
        // Newest first. Sizes tie for e, D; speeds: D 300, B and e 200 (B 2 s, e 1 s), c and a none.
        R e{QStringLiteral("e"), 50, 0, TransferRecord::Success, 300, 1000, 200};
        e.files = {file(QStringLiteral("m.txt"))};
        R d{QStringLiteral("D"), 40, 1, TransferRecord::Success, 300, 1000, 300};
        d.files = {file(QStringLiteral("B.txt"))};
        // Has the highest stored speed, 900, but failed. It shows that speed counts only for
        // successful transfers, or c would lead the speed column.
        R c{QStringLiteral("c"), 30, 0, TransferRecord::Failed, 900, 1000, 900};
        c.files = {file(QStringLiteral("k.txt"))};
        R b{QStringLiteral("B"), 20, 1, TransferRecord::Success, 50, 2000, 200};
        b.files = {file(QStringLiteral("x.txt"))};
        R a{QStringLiteral("a"), 10, 0, TransferRecord::Canceled, 10, 0, 0};
        a.files = {file(QStringLiteral("z.txt"))};
        // Timestamps fall from 50 to 10, so the given order is also newest first.
        Fixture f({e, d, c, b, a});
        for (int section : clicks)
            f.clickHeader(section);
        QCOMPARE(f.names(), order);
        QCOMPARE(f.view->sortColumn(), column);
        QCOMPARE(int(f.view->sortOrder()), sortOrder);
        // The arrow in the header must agree with the order the view reports, also after a click
        // on the action column, which must leave both alone.
        QCOMPARE(f.tree()->header()->sortIndicatorSection(), column);
        QCOMPARE(int(f.tree()->header()->sortIndicatorOrder()), sortOrder);
    }

    void rowShowsTheRecord_data()
    {
        QTest::addColumn<R>("record");
        QTest::addColumn<QStringList>("columns"); // 1 to 5
        QTest::addColumn<QString>("statusColour");
        // 2048 bytes show as 2.0 KB, 40960 bytes per second as 40.0 KB/s, and 0.05 seconds as 0.1
        // rather than 0.0.
        R fast{QStringLiteral("Alpha"), 1, 0, TransferRecord::Success, 2048, 50, 40960};
        QTest::newRow("50 ms shows 0.1 s") << fast << QStringList{"Alpha (192.168.1.20)", "a.txt", "2.0 KB", "0.1秒 (40.0 KB/s)", "✓ 成功"}
                                           << "#059669";
        R sameIp = fast;
        // A peer known only by its address is shown once, without the address again in brackets.
        sameIp.name = sameIp.ip;
        sameIp.files = {file("a/b.txt"), file("c.txt")};
        QTest::newRow("address as name, several files")
            << sameIp << QStringList{"192.168.1.20", "a/b.txt 等 2 个文件", "2.0 KB", "0.1秒 (40.0 KB/s)", "✓ 成功"} << "#059669";
        // A duration and a speed are given, yet the column must show a dash, since the transfer
        // failed.
        R failed{QStringLiteral("Beta"), 1, 1, TransferRecord::Failed, 10, 5000, 2};
        failed.ip.clear();
        failed.files.clear();
        QTest::newRow("failed, no address, no files") << failed << QStringList{"Beta", "(无文件)", "10 B", "-", "✗ 失败"} << "#dc2626";
        R canceled{QStringLiteral("Gamma"), 1, 0, TransferRecord::Canceled};
        QTest::newRow("cancelled") << canceled << QStringList{"Gamma (192.168.1.20)", "a.txt", "100 B", "-", "⊘ 已取消"} << "#d97706";
        R odd = canceled;
        // No known status has this value; the row must fall back to the look of a failure.
        odd.status = 7;
        QTest::newRow("unknown status counts as failed") << odd << QStringList{"Gamma (192.168.1.20)", "a.txt", "100 B", "-", "✗ 失败"}
                                                         << "#dc2626";
    }

    void rowShowsTheRecord()
    {
        QFETCH(R, record);
        QFETCH(QStringList, columns);
        QFETCH(QString, statusColour);
        Fixture f({record});
        QTreeWidgetItem *row = f.tree()->topLevelItem(0);
        QStringList got;
        // Column 0 is left out here because it also holds the time; its direction is checked below
        // by its beginning.
        for (int c = 1; c <= 5; ++c)
            got << row->text(c);
        QCOMPARE(got, columns);
        QCOMPARE(row->foreground(5).color().name(), statusColour);
        QVERIFY(row->text(0).startsWith(record.direction == 0 ? QStringLiteral("发送 (") : QStringLiteral("接收 (")));
        // One child row for each file, so none for the record without files.
        QCOMPARE(row->childCount(), record.files.size());
    }

    void actionsDependOnTheRecord_data()
    {
        QTest::addColumn<R>("record");
        QTest::addColumn<QStringList>("actions");
        QTest::addColumn<QStringList>("fileActions");
        R send{QStringLiteral("Alpha"), 1};
        // The list with one empty string means one file row without buttons; the empty list in the
        // next case means no file rows at all.
        QTest::newRow("send") << send << QStringList{"重发", "从历史中移除此条记录"} << QStringList{""};
        R empty = send;
        empty.files.clear();
        QTest::newRow("send without files") << empty << QStringList{"从历史中移除此条记录"} << QStringList{};
        R received{QStringLiteral("Beta"), 1, 1};
        // A marker only: the folder does not exist until the test runs, which then puts its path
        // in here.
        received.saveDir = QStringLiteral("SAVEDIR");
        received.files = {file("in.txt"), file("gone.txt")};
        // Only in.txt is created in the folder, so only its row offers to locate the file.
        QTest::newRow("reception") << received << QStringList{"📂 目录", "从历史中移除此条记录"} << QStringList{"定位", ""};
    }

    void actionsDependOnTheRecord()
    {
        QFETCH(R, record);
        QFETCH(QStringList, actions);
        QFETCH(QStringList, fileActions);
        QTemporaryDir saved;
        // Opening for writing is enough to create the file; the temporary object closes it again.
        QFile(saved.filePath("in.txt")).open(QIODevice::WriteOnly);
        if (record.saveDir == QLatin1String("SAVEDIR"))
            record.saveDir = saved.path();
        Fixture f({record});
        QTreeWidgetItem *row = f.tree()->topLevelItem(0);
        QCOMPARE(f.actions(row), actions);
        // One string per file row, the labels joined by commas; a row without buttons gives an
        // empty string.
        QStringList files;
        for (int i = 0; i < row->childCount(); ++i)
            files << f.actions(row->child(i)).join(QLatin1Char(','));
        QCOMPARE(files, fileActions);
    }

    void removeGoesThroughTheStore()
    {
        Fixture f(filterRecords());
        QSignalSpy changed(&f.history, &TransferHistoryManager::historyChanged);
        // Row 1 in the view and record 1 in the store are both Beta. The id is taken now, while
        // the record still exists.
        const QString id = f.history.records().at(1).id;
        QPushButton *remove = nullptr;
        // The remove button shows no text, so the tooltip identifies it.
        for (QPushButton *b : f.tree()->itemWidget(f.tree()->topLevelItem(1), 6)->findChildren<QPushButton *>())
            if (b->toolTip() == QStringLiteral("从历史中移除此条记录"))
                remove = b;
        QTest::mouseClick(remove, Qt::LeftButton); // rebuilds the tree under the click
        QCOMPARE(changed.count(), 1);
        QCOMPARE(f.history.records().size(), 3);
        QVERIFY(std::none_of(f.history.records().cbegin(), f.history.records().cend(), [&](const TransferRecord &r) { return r.id == id; }));
        QCOMPARE(f.names(), (QStringList{"Alpha", "Gamma", "Delta"}));
        // Carries out pending deleteLater() calls now, so the second comparison sees the tree
        // after widgets waiting to be deleted are gone.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCOMPARE(f.names(), (QStringList{"Alpha", "Gamma", "Delta"}));
    }

    void clearAsksFirst_data()
    {
        QTest::addColumn<int>("answer");
        QTest::addColumn<int>("left");
        QTest::newRow("no keeps the store") << int(QMessageBox::No) << 4;
        QTest::newRow("yes clears it") << int(QMessageBox::Yes) << 0;
    }

    void clearAsksFirst()
    {
        QFETCH(int, answer);
        QFETCH(int, left);
        Fixture f(filterRecords());
        QString question;
        // Joins title, text and a note on the default button into one string, so a single
        // comparison covers them all. The clearing cannot be undone, which is why No has to be the
        // default.
        ModalAnswer answering("QMessageBox", [&](QWidget *window) {
            auto *box = static_cast<QMessageBox *>(window);
            question = box->windowTitle() + QLatin1Char('|') + box->text()
                + (box->defaultButton() == box->button(QMessageBox::No) ? QStringLiteral("|no by default") : QString());
            box->button(QMessageBox::StandardButton(answer))->click();
        });
        for (QPushButton *b : f.view->findChildren<QPushButton *>())
            if (b->text() == QStringLiteral("清空历史"))
                b->click();
        // Without this check the row answered with No would pass its counts even if no question
        // ever came up.
        QVERIFY(answering.answered());
        QCOMPARE(question, QStringLiteral("清空历史记录|确定要清空所有传输历史记录吗？此操作无法恢复。|no by default"));
        QCOMPARE(f.history.records().size(), left);
        QCOMPARE(f.tree()->topLevelItemCount(), left);
    }

    void resendOffersTheFilesThatRemain_data()
    {
        QTest::addColumn<QStringList>("present"); // of a.txt, b.txt
        QTest::addColumn<QStringList>("emitted");
        QTest::addColumn<bool>("notice");
        QTest::newRow("all there") << QStringList{"a.txt", "b.txt"} << QStringList{"a.txt", "b.txt"} << false;
        QTest::newRow("some moved") << QStringList{"b.txt"} << QStringList{"b.txt"} << false;
        QTest::newRow("all moved") << QStringList{} << QStringList{} << true;
    }

    void resendOffersTheFilesThatRemain()
    {
        QFETCH(QStringList, present);
        QFETCH(QStringList, emitted);
        QFETCH(bool, notice);
        QTemporaryDir dir;
        for (const QString &name : present)
            QVERIFY(QFile(dir.filePath(name)).open(QIODevice::WriteOnly));
        R send{QStringLiteral("Alpha"), 1};
        // c.txt has no local path, so it is not offered in any row, not even when the other two
        // files are there.
        send.files = {file("a.txt", 1, dir.filePath("a.txt")), file("b.txt", 1, dir.filePath("b.txt")), file("c.txt")};
        Fixture f({send});
        QSignalSpy spy(f.view.get(), &TransferHistoryWidget::retransferFilesRequested);
        QString shownNotice;
        ModalAnswer answering("QMessageBox", [&](QWidget *window) {
            auto *box = static_cast<QMessageBox *>(window);
            shownNotice = box->windowTitle() + QLatin1Char('|') + box->text();
            box->button(QMessageBox::Ok)->click();
        }, notice ? 10000 : 100);
        f.actions(f.tree()->topLevelItem(0)); // the buttons exist
        for (QPushButton *b : f.tree()->itemWidget(f.tree()->topLevelItem(0), 6)->findChildren<QPushButton *>())
            if (b->text() == QStringLiteral("重发"))
                b->click();
        // The notice appears only when nothing is left to send; a file missing among others passes
        // without a box.
        QCOMPARE(answering.answered(), notice);
        if (notice)
            QCOMPARE(shownNotice, QStringLiteral("提示|源文件已在本地移动或删除，无法重新发送。"));
        // Collects the paths of all emissions and keeps just the file names, because the folder
        // differs from run to run.
        QStringList got;
        for (const QList<QVariant> &args : spy)
            for (const QString &path : args.at(0).toStringList())
                got << QFileInfo(path).fileName();
        QCOMPARE(got, emitted);
        // All remaining files come in one signal, and an empty list is not sent at all.
        QCOMPARE(spy.count(), emitted.isEmpty() ? 0 : 1);
    }

    void screenshots()
    {
        QTemporaryDir dir;
        QVERIFY(QFile(dir.filePath("设计稿 v3.psd")).open(QIODevice::WriteOnly));
        // The numbers fit together: 6 GiB in 95 seconds is about 67.8 million bytes per second.
        // The long name and paths show how the columns cope with wide texts.
        R big{QStringLiteral("DESKTOP-7Q2M9K-设计部-王小明的工作站"), QDateTime(QDate(2024, 5, 20), QTime(14, 32)).toMSecsSinceEpoch(), 0,
              TransferRecord::Success, 6LL * 1024 * 1024 * 1024, 95000, 67800000};
        // Both entries point to the one file created above, so the record has local files that
        // exist.
        big.files = {file("项目资料/2024 年度总结/Final Presentation (v7) 最终版.pptx", 5LL * 1024 * 1024 * 1024, dir.filePath("设计稿 v3.psd")),
                     file("项目资料/设计稿 v3.psd", 1024 * 1024 * 1024, dir.filePath("设计稿 v3.psd"))};
        R in{QStringLiteral("Beta"), QDateTime(QDate(2024, 5, 20), QTime(9, 5)).toMSecsSinceEpoch(), 1, TransferRecord::Failed, 52428800, 3000, 0};
        in.ip = QStringLiteral("192.168.1.5");
        in.files = {file("设计稿 v3.psd", 52428800)};
        in.saveDir = dir.path();
        R canceled{QStringLiteral("手机端 (Web扫码)"), QDateTime(QDate(2024, 5, 19), QTime(21, 40)).toMSecsSinceEpoch(), 1,
                   TransferRecord::Canceled, 1200, 10, 0};
        canceled.ip = QStringLiteral("192.168.1.101");
        canceled.files = {file("IMG_2024.HEIC", 1200)};
        canceled.saveDir = dir.path();
        // English comes last and stays set, so a test added after this one has to choose its own
        // language.
        for (const QString &language : {QStringLiteral("zh_CN"), QStringLiteral("en")}) {
            LanguageManager::instance()->setLanguage(language);
            // Built anew for each language, after the switch, so all its texts are in that
            // language.
            Fixture f({big, in, canceled});
            f.tree()->topLevelItem(0)->setExpanded(true);
            QVERIFY(!UiTest::saveScreenshot(f.view.get(), "history_" + language).isEmpty());
            // Matches no record, which brings up the empty panel for the second picture.
            f.view->findChild<QLineEdit *>()->setText(QStringLiteral("nothing like this"));
            QVERIFY(!UiTest::saveScreenshot(f.view.get(), "history_empty_" + language).isEmpty());
        }
    }
};

QTEST_MAIN(TestTransferHistoryWidget)
#include "tst_transferhistorywidget.moc"
