/*
 * Runs UpdateDialog through its states and compares the texts, visibility and result code it ends
 * up with. A test builds a fresh dialog, usually looks its widgets up through Parts, calls
 * showUpdate(), showAlreadyLatest() or showCheckFailed(), and reads the same widgets again. The
 * expected texts are Chinese, so initTestCase() must select zh_CN first; only englishScreenshots()
 * works in another language. Screenshots count as checks too, because an empty return from
 * saveScreenshot() fails the test.
 */
#include <QtTest>

#include "app/appinfo.h"
#include "app/languagemanager.h"
#include "ui/updatedialog.h"
#include "languagescope.h"
#include "uitestsupport.h"

#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>

namespace {

UpdateInfo fullOffer()
{
    UpdateInfo info;
    info.version = QStringLiteral("1.3.0");
    info.releaseDate = QStringLiteral("2026-12-01");
    info.size = QStringLiteral("25.3 MB");
    info.downloadUrl = QStringLiteral("https://download.halcyonbridge.example/halcyonbridge/Halcyonbridge-1.3.0.exe");
    // The last entry holds a tag and an ampersand. showUpdate() compares the notes with the raw
    // entries, so reading them as HTML would lose the "<b>" and fail there.
    info.changelog = {QStringLiteral("新增文件夹拖放到悬浮球直接发送"), QStringLiteral("修复大文件续传偶发校验失败"),
                      QStringLiteral("<b>不是粗体</b> & 原样显示")};
    return info;
}

// The dialog's parts, found by their object names.
struct Parts
{
    // findChild() gives null for a name that does not exist, so a renamed widget shows up as a
    // null pointer here. The widgets belong to the dialog: the pointers are valid only while it
    // lives.
    explicit Parts(UpdateDialog &dialog)
        : header(dialog.findChild<QLabel *>(QStringLiteral("updateHeaderLabel")))
        , info(dialog.findChild<QLabel *>(QStringLiteral("updateInfoLabel")))
        , notes(dialog.findChild<QPlainTextEdit *>(QStringLiteral("updateNotesEdit")))
        , close(dialog.findChild<QPushButton *>(QStringLiteral("updateCloseButton")))
        , upgrade(dialog.findChild<QPushButton *>(QStringLiteral("upgradeButton")))
    {
    }
    bool complete() const { return header && info && notes && close && upgrade; }

    QLabel *header;
    QLabel *info;
    QPlainTextEdit *notes;
    QPushButton *close;
    QPushButton *upgrade;
};

// Built from AppInfo::VERSION, so a new application version needs no change in the expected lines.
QString currentLine()
{
    return QStringLiteral("当前版本 v%1").arg(AppInfo::VERSION);
}

} // namespace

class TestUpdateDialog : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // Qt Test calls this once, before the first test function.
    void initTestCase()
    {
        UiTest::applyAppLook();
        LanguageManager::instance()->setLanguage(QStringLiteral("zh_CN"));
    }

    void startsInTheCheckingState()
    {
        UpdateDialog dialog;
        Parts parts(dialog);
        QVERIFY(parts.complete());
        QCOMPARE(dialog.windowTitle(), QStringLiteral("检查更新"));
        QCOMPARE(dialog.minimumWidth(), 440);
        QVERIFY(!(dialog.windowFlags() & Qt::WindowContextHelpButtonHint));
        QCOMPARE(parts.header->text(), QStringLiteral("正在检查更新…"));
        QCOMPARE(parts.header->textFormat(), Qt::PlainText);
        QCOMPARE(parts.info->text(), currentLine());
        QCOMPARE(parts.close->text(), QStringLiteral("关闭"));
        QCOMPARE(parts.notes->accessibleName(), QStringLiteral("更新日志"));
        // Keep this before the visibility checks. isVisible() is true only inside a shown window,
        // and this test never calls show() itself, so the check of the close button relies on the
        // dialog having been shown for the screenshot. isHidden() tells whether the widget itself
        // is hidden, whatever the state of its window.
        QVERIFY(!UiTest::saveScreenshot(&dialog, QStringLiteral("update-checking")).isEmpty());
        QVERIFY(parts.notes->isHidden());
        QVERIFY(parts.upgrade->isHidden());
        QVERIFY(parts.close->isVisible());
    }

    void showUpdate_data()
    {
        QTest::addColumn<UpdateInfo>("info");
        QTest::addColumn<QString>("infoLine");
        QTest::addColumn<bool>("notesShown");
        // Each variant is a copy with fields taken away or put back: bare loses date, size and
        // notes, and dateOnly is bare with its date restored. The info line should then drop
        // exactly the parts that are empty, along with their " · " separators.
        UpdateInfo bare = fullOffer();
        bare.releaseDate.clear();
        bare.size.clear();
        bare.changelog.clear();
        UpdateInfo dateOnly = bare;
        dateOnly.releaseDate = QStringLiteral("2026-12-01");
        // The offer writes its size as "25.3 MB" with an ordinary space, while the expected line
        // has a no-break space (U+00A0) between number and unit. The two look alike in an editor
        // but do not compare equal.
        QTest::newRow("date, size and notes")
            << fullOffer() << currentLine() + QStringLiteral(" · 发布于 2026-12-01 · 下载大小 25.3\u00a0MB") << true;
        QTest::newRow("date only") << dateOnly << currentLine() + QStringLiteral(" · 发布于 2026-12-01") << false;
        QTest::newRow("no date, size or notes") << bare << currentLine() << false;
    }
    void showUpdate()
    {
        QFETCH(UpdateInfo, info);
        QFETCH(QString, infoLine);
        QFETCH(bool, notesShown);
        UpdateDialog dialog;
        Parts parts(dialog);
        // Without show() the isVisible() checks below would be false in every row, even for
        // widgets that the offer reveals.
        dialog.show();
        dialog.showUpdate(info);
        QCOMPARE(dialog.windowTitle(), QStringLiteral("发现新版本 - Halcyonbridge"));
        QCOMPARE(parts.header->text(), QStringLiteral("发现新版本：v1.3.0"));
        QCOMPARE(parts.info->text(), infoLine);
        QCOMPARE(parts.notes->isVisible(), notesShown);
        // Also holds for the rows without notes: joining an empty list gives an empty string, so
        // the hidden field must be empty as well.
        QCOMPARE(parts.notes->toPlainText(), info.changelog.join(QLatin1Char('\n')));
        QCOMPARE(parts.close->text(), QStringLiteral("稍后再说"));
        QVERIFY(parts.close->isVisible());
        QVERIFY(parts.upgrade->isVisible());
        // Only one row has notes, so the screenshot name is used once.
        if (notesShown)
            QVERIFY(!UiTest::saveScreenshot(&dialog, QStringLiteral("update-offer")).isEmpty());
    }

    void upToDateKeepsTheVersionLine()
    {
        UpdateDialog dialog;
        Parts parts(dialog);
        dialog.showAlreadyLatest();
        QCOMPARE(parts.header->text(), QStringLiteral("Halcyonbridge 已是最新版本。"));
        QCOMPARE(parts.info->text(), currentLine());
        QVERIFY(!UiTest::saveScreenshot(&dialog, QStringLiteral("update-latest")).isEmpty());
        QVERIFY(parts.upgrade->isHidden());
    }

    // A failure after an offer changes header and info only.
    void failureAfterAnOffer()
    {
        // First half: a failure with no offer before it leaves the upgrade button hidden.
        UpdateDialog dialog;
        Parts parts(dialog);
        dialog.show();
        dialog.showCheckFailed(QStringLiteral("检查更新网络超时，请检查网络！"));
        QCOMPARE(parts.header->text(), QStringLiteral("检查更新失败"));
        QCOMPARE(parts.info->text(), QStringLiteral("检查更新网络超时，请检查网络！"));
        QVERIFY(!UiTest::saveScreenshot(&dialog, QStringLiteral("update-failed")).isEmpty());
        QVERIFY(parts.upgrade->isHidden());

        // Second half, on the same dialog: the offer's title, notes and both buttons must survive
        // the failure, so the user can still upgrade.
        dialog.showUpdate(fullOffer());
        // The tags must reach the label unchanged; the PlainText check below makes sure they are
        // shown as characters and not as italics.
        const QString message = QStringLiteral("<i>Host download.halcyonbridge.example not found</i>");
        dialog.showCheckFailed(message);
        QCOMPARE(parts.header->text(), QStringLiteral("检查更新失败"));
        QCOMPARE(parts.info->text(), message);
        QCOMPARE(parts.info->textFormat(), Qt::PlainText);
        QCOMPARE(dialog.windowTitle(), QStringLiteral("发现新版本 - Halcyonbridge"));
        QVERIFY(parts.upgrade->isVisible());
        QVERIFY(parts.notes->isVisible());
        QCOMPARE(parts.close->text(), QStringLiteral("稍后再说"));
    }

    void upgradeOpensTheOfferedAddress_data()
    {
        QTest::addColumn<bool>("opens");
        QTest::newRow("opened: the dialog closes accepted") << true;
        QTest::newRow("cannot open: stays open with a notice") << false;
    }
    void upgradeOpensTheOfferedAddress()
    {
        QFETCH(bool, opens);
        UpdateDialog dialog;
        Parts parts(dialog);
        QList<QUrl> opened;
        // Stands in for the system's URL handler: it records the address and reports the row's
        // outcome, so no browser starts during the test.
        dialog.setUrlOpener([&](const QUrl &url) {
            opened << url;
            return opens;
        });
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        const UpdateInfo info = fullOffer();
        dialog.showUpdate(info);
        QTest::mouseClick(parts.upgrade, Qt::LeftButton);
        // Compares the whole list, so a second call of the opener would fail as well. A mismatch
        // leaves the function here, which keeps first() below from running on an empty list.
        QCOMPARE(opened, QList<QUrl>{QUrl(info.downloadUrl)});
        QCOMPARE(opened.first().toString(), info.downloadUrl);
        if (opens) {
            QVERIFY(!dialog.isVisible());
            QCOMPARE(dialog.result(), int(QDialog::Accepted));
        } else {
            QVERIFY(dialog.isVisible());
            QCOMPARE(parts.header->text(), QStringLiteral("无法打开更新下载链接。"));
            QVERIFY(!UiTest::saveScreenshot(&dialog, QStringLiteral("update-open-failed")).isEmpty());
        }
    }

    void closeRejects()
    {
        UpdateDialog dialog;
        dialog.show();
        dialog.showUpdate(fullOffer());
        // The temporary Parts is gone after this statement, but the button it points to is owned
        // by the dialog.
        QTest::mouseClick(Parts(dialog).close, Qt::LeftButton);
        QVERIFY(!dialog.isVisible());
        QCOMPARE(dialog.result(), int(QDialog::Rejected));
    }

    void englishScreenshots()
    {
        // The dialogs live in inner blocks, so both are destroyed before this scope ends.
        UiTest::LanguageScope scope(QStringLiteral("en"));
        {
            UpdateDialog dialog;
            Parts parts(dialog);
            QCOMPARE(parts.info->text(), QStringLiteral("Current version v%1").arg(AppInfo::VERSION));
            QVERIFY(!UiTest::saveScreenshot(&dialog, QStringLiteral("update-checking-en")).isEmpty());
            UpdateInfo info = fullOffer();
            // The notes come from the offer itself, so an English screenshot needs English
            // entries.
            info.changelog = {QStringLiteral("Drop folders onto the floating target to send them"),
                              QStringLiteral("Fixed an occasional verification failure when resuming large files")};
            dialog.showUpdate(info);
            QVERIFY(!UiTest::saveScreenshot(&dialog, QStringLiteral("update-offer-en")).isEmpty());
            // showCheckFailed() shows its message as given, so the caller has to translate it
            // first; the Chinese sentence is the key for text().
            dialog.showCheckFailed(LanguageManager::text(QStringLiteral("检查更新网络超时，请检查网络！")));
            QVERIFY(!UiTest::saveScreenshot(&dialog, QStringLiteral("update-failed-en")).isEmpty());
        }
        {
            // A fresh dialog, because the one above has been through an offer and a failure, which
            // would leave its upgrade button in the picture.
            UpdateDialog dialog;
            dialog.showAlreadyLatest();
            QVERIFY(!UiTest::saveScreenshot(&dialog, QStringLiteral("update-latest-en")).isEmpty());
        }
    }
};

// Widgets need a QApplication, which this macro creates.
QTEST_MAIN(TestUpdateDialog)
#include "tst_updatedialog.moc"
