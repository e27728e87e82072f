/*
 * Drives an AuditLogDialog through its visible widgets and checks both what it shows and what it
 * changes in the ShareSecurityManager behind it. A new fixture is built before each case, with a
 * clock that reads m_now, so times and expiry are set by the test. A case usually fills the
 * manager with records, links or blocked addresses, opens the dialog, and then wraps it in a View
 * that finds the widgets. The interface language is shared by the whole process, so a case sets it
 * before the View looks anything up, and cleanup puts it back. One case also starts the web server
 * and sends it requests with curl.
 */
#include <QtTest>

#include "shareuitestsupport.h"
#include "uitestsupport.h"
#include "webserverfixture.h"
#include "webtestsupport.h"

#include "ui/share/auditlogdialog.h"

#include <QClipboard>
#include <QHeaderView>
#include <QListWidget>
#include <QPushButton>
#include <QTabWidget>
#include <QTableWidget>

using ShareUi::translated;

namespace {

// In milliseconds: 60 * 60 * 1000.
constexpr qint64 Hour = 3600000;

// Builds the instant from local time, because the dialog's texts are compared as local times. The
// expected strings then hold in whatever time zone the test runs.
qint64 localMs(int year, int month, int day, int hour, int minute)
{
    return QDateTime(QDate(year, month, day), QTime(hour, minute)).toMSecsSinceEpoch();
}

// Finds the dialog's widgets once, at construction, and keeps plain pointers to them. It must not
// be used after the dialog is gone, and the language must not change between opening the dialog
// and building the View, since the lookups compare translated texts.
struct View
{
    explicit View(AuditLogDialog *d)
        : dialog(d)
        , tabs(d->findChild<QTabWidget *>())
        , blacklist(d->findChild<QListWidget *>())
        , blockEdit(ShareUi::editWithPlaceholder(d, translated("输入要拦截的局域网 IP（如 192.168.1.88）...")))
    {
        // The tables are told apart by the header of their first column. If neither text matches,
        // log or tokens stays null, which the layout case checks for.
        for (QTableWidget *table : d->findChildren<QTableWidget *>()) {
            const QString first = table->horizontalHeaderItem(0)->text();
            if (first == translated("时间"))
                log = table;
            else if (first == translated("短链码"))
                tokens = table;
        }
    }
    // Looks the button up by its translated text at the time of the call. The result is null when
    // no button has that text, so a changed label shows up in the cases that click it.
    QPushButton *button(const char *text) const { return ShareUi::childWithText<QPushButton>(dialog, translated(text)); }
    // A missing item gives an empty string instead of being skipped, so an index in the result is
    // also the row number. Cases use indexOf on it to find a row.
    QStringList column(QTableWidget *table, int c) const
    {
        QStringList out;
        for (int row = 0; row < table->rowCount(); ++row)
            out << (table->item(row, c) ? table->item(row, c)->text() : QString());
        return out;
    }
    // Sorted, so a comparison does not depend on the order in which the list shows the addresses.
    QStringList blocked() const
    {
        QStringList out;
        for (int i = 0; i < blacklist->count(); ++i)
            out << blacklist->item(i)->text();
        out.sort();
        return out;
    }
    // The button in a token row's cell.
    QPushButton *tokenButton(int row, int c) const
    {
        // The cell holds a container widget with the button inside it, so the button is searched
        // for below the cell widget. A cell without a widget gives null.
        QWidget *cell = tokens->cellWidget(row, c);
        return cell ? cell->findChild<QPushButton *>() : nullptr;
    }
    // Sends a real mouse click to the middle of a section, so the header's own sorting runs as it
    // does for a user. The click goes to the viewport, and the position is in viewport
    // coordinates, which take scrolling into account.
    void clickHeader(QTableWidget *table, int section) const
    {
        QHeaderView *header = table->horizontalHeader();
        const QPoint at(header->sectionViewportPosition(section) + header->sectionSize(section) / 2, header->height() / 2);
        QTest::mouseClick(header->viewport(), Qt::LeftButton, Qt::NoModifier, at);
    }

    AuditLogDialog *dialog;
    QTabWidget *tabs;
    QListWidget *blacklist;
    QLineEdit *blockEdit;
    QTableWidget *log = nullptr;
    QTableWidget *tokens = nullptr;
};

} // namespace

class TestAuditLogDialog : public QObject
{
    Q_OBJECT

    std::unique_ptr<WebServerFixture> m_f;
    // The test's clock, in milliseconds since the epoch. The fixture reads it through a lambda, so
    // a new value counts from the next reading on.
    qint64 m_now = 0;

    // Refers to the manager of the current case, so it is valid only between init and cleanup.
    ShareSecurityManager &security() { return *m_f->security; }
    std::unique_ptr<AuditLogDialog> open(const QString &base = QStringLiteral("http://192.168.1.10:8080"))
    {
        auto dialog = std::make_unique<AuditLogDialog>(base, nullptr, m_f->security.get());
        dialog->show();
        // QVERIFY contains a plain return, which does not compile in a function that returns a
        // value, hence the lambda. A failure is recorded, but the dialog is still returned.
        [&] { QVERIFY(QTest::qWaitForWindowExposed(dialog.get())); }();
        return dialog;
    }
    // Moves the clock on by one second after the record, so successive records get different
    // times: 09:30:00, then 09:30:01. This makes their order by time definite.
    void log(const QString &ip, const QString &action, const QString &target = QString(),
             const QString &detail = QString())
    {
        security().addAuditLog(ip, action, target, detail);
        m_now += 1000;
    }

private Q_SLOTS:
    void initTestCase() { UiTest::applyAppLook(); }
    void init()
    {
        // The clock is set before the fixture is built, so nothing in the fixture can read the
        // value left by the case before.
        m_now = localMs(2024, 5, 6, 9, 30);
        m_f = WebServerFixture::forNextCase([this] { return m_now; });
    }
    void cleanup()
    {
        // The dialogs are local to the cases and already destroyed here, so the manager outlives
        // the dialogs that point to it.
        m_f.reset();
        ShareUi::useLanguage(QStringLiteral("zh_CN"));
    }

    void layout()
    {
        auto dialog = open();
        View v(dialog.get());
        QVERIFY(v.log && v.tokens && v.blacklist && v.blockEdit);
        QCOMPARE(dialog->windowTitle(), translated("访客安全审计、IP 黑名单与分享短链管理"));
        QCOMPARE(v.tabs->count(), 3);
        // The log opens with the newest record on top, and the links open sorted by validity with
        // the longest first. Later cases count their header clicks from this state.
        QCOMPARE(v.log->horizontalHeader()->sortIndicatorSection(), 0);
        QCOMPARE(v.log->horizontalHeader()->sortIndicatorOrder(), Qt::DescendingOrder);
        QCOMPARE(v.tokens->horizontalHeader()->sortIndicatorSection(), 2);
        QCOMPARE(v.tokens->horizontalHeader()->sortIndicatorOrder(), Qt::DescendingOrder);
        QCOMPARE(v.log->rowCount(), 0);
    }

    // The web server stores its action words in Chinese; refusals are red whatever
    // the interface language, and only in the action cell.
    void refusalsAreRed_data()
    {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("action");
        QTest::addColumn<bool>("red");
        // Three languages with two refusals and two ordinary actions each give twelve rows.
        for (const char *language : {"zh_CN", "en", "ko"}) {
            QTest::addRow("%s blocked", language) << language << "黑名单拦截" << true;
            QTest::addRow("%s invalid link", language) << language << "访问无效短链" << true;
            QTest::addRow("%s home page", language) << language << "访问主页" << false;
            QTest::addRow("%s upload", language) << language << "上传文件" << false;
        }
    }
    void refusalsAreRed()
    {
        QFETCH(QString, language);
        QFETCH(QString, action);
        QFETCH(bool, red);
        // Must come before the dialog is opened, so that its headers and the View's lookups use
        // the same language.
        ShareUi::useLanguage(language);
        log("192.168.1.20", action, "/s/abc", "Mozilla/5.0");
        auto dialog = open();
        View v(dialog.get());
        QCOMPARE(v.log->rowCount(), 1);
        QCOMPARE(v.log->item(0, 2)->text(), action); // shown as stored
        // A default brush means the item has no colour of its own. The loop expects it in the
        // other columns too, so a whole row painted red would fail.
        const QBrush expected = red ? QBrush(QColor(QStringLiteral("#dc2626"))) : QBrush();
        for (int c = 0; c < 5; ++c)
            QCOMPARE(v.log->item(0, c)->foreground(), c == 2 ? expected : QBrush());
    }

    void timeColumnOrdersByTheRealInstant()
    {
        // The column shows no year, so sorting its text would put "12-31" above "01-01" in
        // descending order. The record from 2024 has to be on top, which only works if the full
        // time is compared.
        m_now = localMs(2023, 12, 31, 23, 59);
        log("10.0.0.1", "访问主页");
        m_now = localMs(2024, 1, 1, 0, 1);
        log("10.0.0.2", "访问主页");
        auto dialog = open();
        View v(dialog.get());
        QCOMPARE(v.column(v.log, 0), (QStringList{"01-01 00:01:00", "12-31 23:59:00"})); // newest first
        // The column is already sorted descending, so one click turns it to ascending and the 2023
        // record comes first.
        v.clickHeader(v.log, 0);
        QCOMPARE(v.column(v.log, 1), (QStringList{"10.0.0.1", "10.0.0.2"}));
    }

    void userSortSurvivesNewRecords()
    {
        log("10.0.0.3", "访问主页");
        log("10.0.0.1", "下载文件");
        auto dialog = open();
        View v(dialog.get());
        v.clickHeader(v.log, 1);
        // The direction after the click is read from the header instead of being assumed, and the
        // expected list is reversed to suit it.
        const Qt::SortOrder order = v.log->horizontalHeader()->sortIndicatorOrder();
        QCOMPARE(v.log->horizontalHeader()->sortIndicatorSection(), 1);
        log("10.0.0.2", "上传文件"); // arrives while the dialog is open
        QStringList expected{"10.0.0.1", "10.0.0.2", "10.0.0.3"};
        if (order == Qt::DescendingOrder)
            std::reverse(expected.begin(), expected.end());
        // Compared without waiting, so the dialog has to take over the record while addAuditLog is
        // still running.
        QCOMPARE(v.column(v.log, 1), expected);
    }

    void blockTheSelectedVisitor_data()
    {
        QTest::addColumn<int>("answer");
        QTest::addColumn<bool>("blocked");
        QTest::newRow("yes") << int(QMessageBox::Yes) << true;
        QTest::newRow("no") << int(QMessageBox::No) << false;
    }
    void blockTheSelectedVisitor()
    {
        QFETCH(int, answer);
        QFETCH(bool, blocked);
        log("192.168.1.20", "访问主页");
        log("192.168.1.30", "下载文件");
        auto dialog = open();
        View v(dialog.get());
        v.log->setCurrentCell(v.column(v.log, 1).indexOf("192.168.1.20"), 3);
        // The braces are needed: with round brackets this line would declare a function with a
        // parameter named answer. The object must exist before the click, because the click does
        // not return until the message box is closed.
        ShareUi::MessageBoxAnswerer answerer{QMessageBox::StandardButton(answer)};
        v.button("拉黑选中 IP")->click();
        QCOMPARE(answerer.count(), 1);
        QCOMPARE(answerer.titles.first(), translated("拉黑访客 IP"));
        QVERIFY(answerer.texts.first().contains("\"192.168.1.20\""));
        QCOMPARE(security().isIpBlocked("192.168.1.20"), blocked);
        QCOMPARE(security().isIpBlocked("192.168.1.30"), false);
        QCOMPARE(v.blocked(), blocked ? QStringList{"192.168.1.20"} : QStringList{});
    }

    void blockWithoutASelectionAsksNothing()
    {
        auto dialog = open();
        View v(dialog.get());
        ShareUi::MessageBoxAnswerer answerer(QMessageBox::Yes);
        // Both ways of having no selection are tried, an empty log and a filled log without a
        // current cell. In neither may a question open or an address be blocked.
        v.button("拉黑选中 IP")->click(); // empty log
        log("192.168.1.20", "访问主页");
        v.log->setCurrentCell(-1, -1);
        v.button("拉黑选中 IP")->click(); // no row chosen
        QCOMPARE(answerer.count(), 0);
        QVERIFY(security().blockedIps().isEmpty());
    }

    void blockATypedAddress_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QStringList>("blocked");
        QTest::addColumn<QString>("left"); // what the field holds afterwards
        // The first row shows that blanks around the address are removed and the field is emptied.
        // Blanks alone block nothing and stay in the field. The last row shows that the text is
        // not checked for being an address.
        QTest::newRow("blanks trimmed") << "  192.168.1.88  " << QStringList{"192.168.1.88"} << "";
        QTest::newRow("only blanks") << "   " << QStringList{} << "   ";
        QTest::newRow("any text") << "abc" << QStringList{"abc"} << "";
    }
    void blockATypedAddress()
    {
        QFETCH(QString, typed);
        QFETCH(QStringList, blocked);
        QFETCH(QString, left);
        auto dialog = open();
        View v(dialog.get());
        QSignalSpy changed(&security(), &ShareSecurityManager::blockedIpsChanged);
        v.blockEdit->setText(typed);
        v.button("加入黑名单")->click();
        QCOMPARE(security().blockedIps(), blocked);
        QCOMPARE(v.blocked(), blocked);
        QCOMPARE(v.blockEdit->text(), left);
        // One signal is expected for an accepted entry and none for a refused one, which equals
        // the size of the expected list.
        QCOMPARE(changed.count(), blocked.size());
    }

    void unblockTheSelectedEntry()
    {
        security().blockIp("10.1.1.1");
        security().blockIp("10.2.2.2");
        auto dialog = open();
        View v(dialog.get());
        QCOMPARE(v.blocked(), (QStringList{"10.1.1.1", "10.2.2.2"}));
        // A list can have a current item without a click, so it is cleared to test the button with
        // nothing chosen.
        v.blacklist->setCurrentItem(nullptr);
        v.button("解除选中拉黑")->click(); // nothing chosen
        QCOMPARE(security().blockedIps().size(), 2);
        v.blacklist->setCurrentItem(v.blacklist->findItems("10.2.2.2", Qt::MatchExactly).first());
        v.button("解除选中拉黑")->click();
        QCOMPARE(security().blockedIps(), QStringList{"10.1.1.1"});
        QCOMPARE(v.blocked(), QStringList{"10.1.1.1"});
    }

    void clearTheLog()
    {
        log("10.0.0.1", "访问主页");
        auto dialog = open();
        View v(dialog.get());
        QCOMPARE(v.log->rowCount(), 1);
        v.button("清空日志")->click();
        QCOMPARE(v.log->rowCount(), 0);
        // The stored log is checked as well as the table, since emptying only the view would pass
        // the line before.
        QVERIFY(security().auditLogs().isEmpty());
    }

    void shortLinkOrder_data()
    {
        // The clicks are header sections pressed in turn, starting from the order the dialog opens
        // with. The section and order columns hold what the sort indicator must show at the end.
        QTest::addColumn<QList<int>>("clicks");
        QTest::addColumn<QStringList>("names");
        QTest::addColumn<int>("section");
        QTest::addColumn<int>("order");
        const int desc = Qt::DescendingOrder, asc = Qt::AscendingOrder;
        // links: "b-day" 24 h, "A-hour" 1 h, "c-ever" permanent, "d-week" 168 h
        QTest::newRow("by validity, permanent first") << QList<int>{} << QStringList{"c-ever", "d-week", "b-day", "A-hour"}
                                                      << 2 << desc;
        // The table already sorts by validity, so one click reverses it: 1 h, 24 h, 168 h, then
        // permanent, which counts as longer than any period.
        QTest::newRow("validity again: permanent last") << QList<int>{2} << QStringList{"A-hour", "b-day", "d-week", "c-ever"}
                                                        << 2 << asc;
        QTest::newRow("by target, ignoring case") << QList<int>{1} << QStringList{"A-hour", "b-day", "c-ever", "d-week"}
                                                  << 1 << asc;
        QTest::newRow("target twice") << QList<int>{1, 1} << QStringList{"d-week", "c-ever", "b-day", "A-hour"} << 1 << desc;
        // After the click on 1, clicks on the button columns 3 and 4 must leave both the rows and
        // the indicator as they were.
        QTest::newRow("button columns change nothing") << QList<int>{1, 3, 4}
                                                       << QStringList{"A-hour", "b-day", "c-ever", "d-week"} << 1 << asc;
        // Validity starts descending again when it is reached from another column, whereas the
        // target column starts ascending.
        QTest::newRow("back to validity: descending") << QList<int>{0, 2}
                                                      << QStringList{"c-ever", "d-week", "b-day", "A-hour"} << 2 << desc;
    }
    void shortLinkOrder()
    {
        QFETCH(QList<int>, clicks);
        QFETCH(QStringList, names);
        QFETCH(int, section);
        QFETCH(int, order);
        // The links are created in an order that matches none of the expected ones, so an unsorted
        // table fails. A validity of 0 makes a link permanent.
        security().createToken("s", "", false, "b-day", 24);
        security().createToken("s", "", false, "A-hour", 1);
        security().createToken("s", "", false, "c-ever", 0);
        security().createToken("s", "", false, "d-week", 168);
        auto dialog = open();
        View v(dialog.get());
        for (int s : clicks)
            v.clickHeader(v.tokens, s);
        QCOMPARE(v.column(v.tokens, 1), names);
        QCOMPARE(v.tokens->horizontalHeader()->sortIndicatorSection(), section);
        QCOMPARE(int(v.tokens->horizontalHeader()->sortIndicatorOrder()), order);
    }

    void shortLinkOrderByToken()
    {
        QStringList made;
        for (int i = 0; i < 5; ++i)
            made << security().createToken("s", "", false, QStringLiteral("n%1").arg(i), 24).token;
        auto dialog = open();
        View v(dialog.get());
        v.clickHeader(v.tokens, 0);
        // The tokens are generated, so the expected order has to be worked out here. It ignores
        // case, as the column is expected to.
        std::sort(made.begin(), made.end(), [](const QString &a, const QString &b) {
            return QString::compare(a, b, Qt::CaseInsensitive) < 0;
        });
        QCOMPARE(v.column(v.tokens, 0), made);
    }

    void shortLinkRows()
    {
        const ShareToken dated = security().createToken("s", "Films/a.mkv", true, "a.mkv", 24);
        const ShareToken permanent = security().createToken("s", "", false, "<b>资料</b>", 0);
        auto dialog = open();
        View v(dialog.get());
        // The permanent link comes first although it was created second, because it has the longer
        // validity.
        QCOMPARE(v.column(v.tokens, 0), (QStringList{permanent.token, dated.token}));
        QCOMPARE(v.column(v.tokens, 1), (QStringList{"<b>资料</b>", "a.mkv"}));
        // Creating a link does not move the clock, so m_now is still the creation time. From
        // 2024-05-06 09:30, 24 hours lead to 2024-05-07 09:30.
        QCOMPARE(v.column(v.tokens, 2),
                 (QStringList{translated("永久有效"),
                              QDateTime::fromMSecsSinceEpoch(m_now + 24 * Hour).toString("yyyy-MM-dd HH:mm")}));
        QCOMPARE(v.tokens->rowHeight(0), 46);
        QCOMPARE(v.tokens->cellWidget(0, 3)->objectName(), QStringLiteral("tableOpWidget"));

        // A link that expires while the program runs keeps its row.
        m_now += 48 * Hour;
        // The clock is now 48 hours on, past the 24 hours of validity. The link is looked up
        // before the refresh, so the row has to survive even after the manager has refused it.
        QVERIFY(!security().validateToken(dated.token));
        dialog->refreshTokens();
        QCOMPARE(v.tokens->rowCount(), 2);
    }

    void copyALink_data()
    {
        QTest::addColumn<QString>("base");
        // Both forms of the base must give the same address, with a single slash before "s".
        QTest::newRow("base without slash") << "http://192.168.1.10:8080";
        QTest::newRow("base with slash") << "http://192.168.1.10:8080/";
    }
    void copyALink()
    {
        QFETCH(QString, base);
        const ShareToken token = security().createToken("s", "", false, "Docs", 24);
        auto dialog = open(base);
        View v(dialog.get());
        QPushButton *copy = v.tokenButton(0, 3);
        QCOMPARE(copy->text(), translated("复制"));
        copy->click();
        QCOMPARE(QApplication::clipboard()->text(), "http://192.168.1.10:8080/s/" + token.token);
        QCOMPARE(copy->text(), translated("已复制"));
        // The label goes back by itself after a while. The 5 seconds are the longest wait allowed,
        // not the expected delay.
        QTRY_COMPARE_WITH_TIMEOUT(copy->text(), translated("复制"), 5000);
    }

    void revokeALink()
    {
        const ShareToken keep = security().createToken("s", "", false, "Keep", 24);
        const ShareToken drop = security().createToken("s", "", false, "Drop", 24);
        auto dialog = open();
        View v(dialog.get());
        // Both links have the same validity, so the sort does not settle which is first and the
        // row is found by name.
        const int row = v.column(v.tokens, 1).indexOf("Drop");
        QPointer<QPushButton> copy = v.tokenButton(row, 3);
        copy->click(); // its timer goes with the button
        QPointer<QPushButton> revoke = v.tokenButton(row, 4);
        revoke->click();
        // The table is rebuilt during this button's click. Deleting the button right there would
        // destroy an object whose signal is still being delivered, so it must still exist at this
        // point.
        QVERIFY(revoke); // the clicked button outlives its own click
        QVERIFY(!security().validateToken(drop.token));
        QVERIFY(security().validateToken(keep.token));
        QCOMPARE(v.column(v.tokens, 1), QStringList{"Keep"});
        // Waiting runs the event loop, which carries out the postponed deletion.
        QTRY_VERIFY(!revoke);
        QVERIFY(!copy);
        // One remaining row with two button columns makes two containers. A larger number would
        // mean that those of the removed row were left behind.
        QCOMPARE(v.tokens->findChildren<QWidget *>("tableOpWidget").size(), 2);
        QCOMPARE(v.tokenButton(0, 3)->text(), translated("复制"));
    }

    // The dialog follows what the web server records and refuses while it is open.
    void liveWithTheWebServer()
    {
        QVERIFY(m_f->server->start(8080));
        auto dialog = open();
        View v(dialog.get());
        // curl throws the page away and prints only the status code, so the output can be compared
        // as a number in text form.
        WebTest::CurlResult home = WebTest::curl({"-o", "/dev/null", "-w", "%{http_code}", m_f->url("/")});
        QCOMPARE(home.output, QByteArray("200"));
        QTRY_COMPARE(v.log->rowCount(), 1);
        QCOMPARE(v.log->item(0, 1)->text(), QStringLiteral("127.0.0.1"));
        QCOMPARE(v.log->item(0, 2)->text(), QStringLiteral("访问主页"));

        ShareUi::MessageBoxAnswerer answerer(QMessageBox::Yes);
        v.log->setCurrentCell(0, 0);
        v.button("拉黑选中 IP")->click();
        QCOMPARE(answerer.count(), 1);
        // The refused request is itself recorded, so the log grows to two rows.
        WebTest::CurlResult refused = WebTest::curl({"-o", "/dev/null", "-w", "%{http_code}", m_f->url("/")});
        QCOMPARE(refused.output, QByteArray("403"));
        QTRY_COMPARE(v.log->rowCount(), 2);
        // This case does not advance m_now, so time does not settle which record is on top. The
        // row is found by its action instead.
        const int blockedRow = v.column(v.log, 2).indexOf(QStringLiteral("黑名单拦截"));
        QVERIFY(blockedRow >= 0);
        QCOMPARE(v.log->item(blockedRow, 2)->foreground().color(), QColor(QStringLiteral("#dc2626")));

        // The address just blocked is the only entry, so row 0 is the right one. The next request
        // must be let in again without a restart of the server.
        v.blacklist->setCurrentRow(0);
        v.button("解除选中拉黑")->click();
        WebTest::CurlResult again = WebTest::curl({"-o", "/dev/null", "-w", "%{http_code}", m_f->url("/")});
        QCOMPARE(again.output, QByteArray("200"));
    }

    void screenshots_data()
    {
        QTest::addColumn<QString>("language");
        QTest::newRow("Chinese") << "zh_CN";
        QTest::newRow("English") << "en";
        QTest::newRow("Vietnamese") << "vi";
    }
    void screenshots()
    {
        QFETCH(QString, language);
        ShareUi::useLanguage(language);
        // The sample records mix long names, empty details and both kinds of refusal, so the
        // pictures show how the columns cope with them.
        log("192.168.1.23", "访问主页", "/", "Mozilla/5.0 (iPhone; CPU iPhone OS 17_4 like Mac OS X) AppleWebKit/605.1.15");
        log("192.168.1.23", "流媒体预览", "旅行 Vlog 2024 - 第三集 京都.mp4", "视频素材");
        log("192.168.1.41", "下载文件", "季度报告 Q3.pdf", "文档中心");
        log("192.168.1.41", "上传文件", "IMG_20240506_093012.HEIC", "投递箱");
        log("192.168.1.77", "黑名单拦截", "/api/download", "");
        log("192.168.1.90", "访问无效短链", "/s/Zx81kQ2pLm", "");
        log("192.168.1.23", "访问专属短链", "设计素材", "token=Ab3dE…");
        security().blockIp("192.168.1.77");
        security().blockIp("192.168.1.200");
        security().createToken("s", "", false, "设计素材", 24);
        security().createToken("s", "clips/a.mp4", true, "旅行 Vlog 2024 - 第三集 京都.mp4", 1);
        security().createToken("s", "", false, "Documents & Reports", 0);
        auto dialog = open();
        View v(dialog.get());
        UiTest::saveScreenshot(dialog.get(), ShareUi::shotName("auditlog_log", language));
        v.tabs->setCurrentIndex(1);
        v.blacklist->setCurrentRow(0);
        UiTest::saveScreenshot(dialog.get(), ShareUi::shotName("auditlog_blacklist", language));
        v.tabs->setCurrentIndex(2);
        // Pressed just before the picture, so that it shows a button in its copied state beside
        // the others.
        v.tokenButton(0, 3)->click();
        UiTest::saveScreenshot(dialog.get(), ShareUi::shotName("auditlog_tokens", language));

        v.tabs->setCurrentIndex(0);
        v.log->setCurrentCell(0, 1);
        ShareUi::MessageBoxAnswerer answerer(QMessageBox::No);
        // Runs while the box is still open and before it is answered, which is the only time it
        // can be captured.
        answerer.onShown = [language](QMessageBox *box) {
            UiTest::saveScreenshot(box, ShareUi::shotName("auditlog_confirm", language));
        };
        // The answer is No, so this step only produces the picture and blocks nobody.
        v.button("拉黑选中 IP")->click();
        QCOMPARE(answerer.count(), 1);
    }
};

// Supplies main() with an application object and runs the private slots above. The class is
// declared in a source file, so its generated moc code has to be included after it.
QTEST_MAIN(TestAuditLogDialog)
#include "tst_auditlogdialog.moc"
