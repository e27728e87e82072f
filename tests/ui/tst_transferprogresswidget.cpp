/*
 * Drives a transfer card purely through its public calls and button clicks, then compares what its
 * child labels, buttons and progress bar show, looked up by object name. The table tests carry a
 * small function per row, which the test body runs on a fresh card before reading the result back.
 * Expected texts are Chinese, so they depend on the application-wide language chosen before the
 * first test. The last test switches that language and leaves it on English; Qt Test runs slots in
 * declaration order, so a text-comparing test placed after it would have to set the language
 * again.
 */
#include "app/languagemanager.h"
#include "ui/transferprogresswidget.h"

#include "uitestsupport.h"

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>

#include <functional>

using Steps = std::function<void(TransferProgressWidget &)>;
// Lets Steps travel through QVariant as a data column. The macro has to stand at global scope, so
// the alias is declared outside the anonymous namespace too.
Q_DECLARE_METATYPE(Steps)

namespace {

// The LL suffix makes the product 64-bit; 6 * GiB is 6442450944, beyond a 32-bit int.
constexpr qint64 GiB = 1024LL * 1024 * 1024;

// The name must match an existing QLabel, since the result is dereferenced unchecked. Reading the
// text works on a card that was never shown.
QString text(TransferProgressWidget &card, const char *name)
{
    return card.findChild<QLabel *>(QLatin1String(name))->text();
}

QPushButton *button(TransferProgressWidget &card, const char *name)
{
    return card.findChild<QPushButton *>(QLatin1String(name));
}

// "shown text" of a button, "-" when hidden.
QString look(QPushButton *b)
{
    // isVisible() is true only when the ancestors are shown as well, so the card needs show()
    // before this is called; otherwise each button reads as "-".
    return b->isVisible() ? b->text() + (b->isEnabled() ? QString() : QStringLiteral(" (disabled)")) : QStringLiteral("-");
}

QString badge(TransferProgressWidget &card)
{
    QLabel *label = card.findChild<QLabel *>(QStringLiteral("transferBadgeLabel"));
    return label->isVisible() ? label->text() : QStringLiteral("-");
}

// Reads the colour back out of the title's style sheet: takes what follows the first "color: " and
// cuts it at the next semicolon, so "color: #2563eb; ..." gives "#2563eb". Another property ending
// in "color: " placed earlier in the sheet would be picked up instead.
QString titleColour(TransferProgressWidget &card)
{
    const QString style = card.findChild<QLabel *>(QStringLiteral("transferTitleLabel"))->styleSheet();
    return style.section(QStringLiteral("color: "), 1).section(QLatin1Char(';'), 0, 0);
}

} // namespace

class TestTransferProgressWidget : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // Runs once before the tests, so cards are built with the language already in place.
    void initTestCase()
    {
        UiTest::applyAppLook();
        LanguageManager::instance()->setLanguage(QStringLiteral("zh_CN"));
    }

    void statesShowTheirTitleDetailAndButtons_data()
    {
        QTest::addColumn<Steps>("steps");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("colour");
        QTest::addColumn<QString>("detail");
        QTest::addColumn<QStringList>("buttons"); // open folder, pause, cancel

        // Mode 1 is the sending direction and offers pause; mode 2, used by the receiving row,
        // leaves the pause button hidden.
        const auto send = [](TransferProgressWidget &c) { c.startTransfer(1, QStringLiteral("Alpha")); };
        QTest::newRow("idle") << Steps([](TransferProgressWidget &) {}) << "就绪" << "#0f172a" << "选择目标设备并添加文件即可开始传输"
                              << QStringList{"-", "-", "-"};
        QTest::newRow("sending") << Steps(send) << "● 正在向 [Alpha] 发送文件..." << "#2563eb" << "准备中..."
                                 << QStringList{"-", "暂停", "取消传输"};
        QTest::newRow("receiving") << Steps([](TransferProgressWidget &c) { c.startTransfer(2, QStringLiteral("Beta")); })
                                   << "● 正在接收来自 [Beta] 的文件..." << "#2563eb" << "准备中..." << QStringList{"-", "-", "取消传输"};
        // A click only emits a request. The title and the button text change when the owner
        // answers with setPaused().
        QTest::newRow("pause click alone changes nothing")
            << Steps([&](TransferProgressWidget &c) { send(c); button(c, "pauseTransferBtn")->click(); })
            << "● 正在向 [Alpha] 发送文件..." << "#2563eb" << "准备中..." << QStringList{"-", "暂停", "取消传输"};
        QTest::newRow("paused") << Steps([&](TransferProgressWidget &c) { send(c); c.setPaused(true); })
                                << "● 已暂停发送（可点击继续恢复）" << "#d97706" << "准备中..." << QStringList{"-", "继续", "取消传输"};
        // setPaused(false) gets no peer name, so the card must remember it from the start call.
        // The progress update made while paused also has to leave its file name in the detail line
        // after resuming.
        QTest::newRow("continued restores the running title")
            << Steps([&](TransferProgressWidget &c) {
                   send(c);
                   c.setPaused(true);
                   c.updateProgress(1, 3, QStringLiteral("a.txt"), 0, 0, 10, 100);
                   c.setPaused(false);
               })
            << "● 正在向 [Alpha] 发送文件..." << "#2563eb" << "正在传输: a.txt" << QStringList{"-", "暂停", "取消传输"};
        // With no transfer running there is no title to restore: the idle text and hidden buttons
        // stay, and just the colour moves to the running blue.
        QTest::newRow("continue before any start only recolours")
            << Steps([](TransferProgressWidget &c) { c.setPaused(false); }) << "就绪" << "#2563eb"
            << "选择目标设备并添加文件即可开始传输" << QStringList{"-", "-", "-"};
        // A non-empty folder path is what brings up the open-folder button; the next row passes an
        // empty one and it stays hidden.
        QTest::newRow("completed into a folder") << Steps([](TransferProgressWidget &c) {
            c.startTransfer(2, QStringLiteral("Beta"));
            c.setCompleted(QStringLiteral("/tmp/received"));
        }) << "● 传输完成" << "#059669" << "所有文件均已成功传输" << QStringList{"打开接收文件夹", "-", "-"};
        QTest::newRow("completed send") << Steps([&](TransferProgressWidget &c) { send(c); c.setCompleted(QString()); })
                                        << "● 传输完成" << "#059669" << "所有文件均已成功传输" << QStringList{"-", "-", "-"};
        QTest::newRow("failed") << Steps([&](TransferProgressWidget &c) { send(c); c.setFailed(QStringLiteral("连接被重置")); })
                                << "● 传输失败" << "#dc2626" << "错误原因: 连接被重置" << QStringList{"-", "-", "-"};
        QTest::newRow("cancelled without reason") << Steps([&](TransferProgressWidget &c) { send(c); c.setCancelled(QString()); })
                                                  << "● 传输已中断" << "#d97706" << "用户取消了传输" << QStringList{"-", "-", "-"};
        // The reason must reach the label unaltered, tags included. This compares the stored
        // string and does not check how the label renders it.
        QTest::newRow("cancelled with the peer's reason")
            << Steps([&](TransferProgressWidget &c) { send(c); c.setCancelled(QStringLiteral("<b>对方拒绝了</b>")); })
            << "● 传输已中断" << "#d97706" << "<b>对方拒绝了</b>" << QStringList{"-", "-", "-"};
        // After the click the cancel button is disabled and relabelled and pause disappears, while
        // the title keeps saying the transfer runs until an end state is set.
        QTest::newRow("cancel click waits for the end state")
            << Steps([&](TransferProgressWidget &c) { send(c); button(c, "cancelTransferBtn")->click(); })
            << "● 正在向 [Alpha] 发送文件..." << "#2563eb" << "准备中..." << QStringList{"-", "-", "正在取消... (disabled)"};
        // The same card is reused for the next transfer, so starting has to undo the disabled
        // button and its waiting label.
        QTest::newRow("next start re-enables cancel") << Steps([&](TransferProgressWidget &c) {
            send(c);
            button(c, "cancelTransferBtn")->click();
            c.setCancelled(QString());
            send(c);
        }) << "● 正在向 [Alpha] 发送文件..." << "#2563eb" << "准备中..." << QStringList{"-", "暂停", "取消传输"};
        QTest::newRow("start hides the open-folder button") << Steps([&](TransferProgressWidget &c) {
            c.setCompleted(QStringLiteral("/tmp/received"));
            send(c);
        }) << "● 正在向 [Alpha] 发送文件..." << "#2563eb" << "准备中..." << QStringList{"-", "暂停", "取消传输"};
    }

    void statesShowTheirTitleDetailAndButtons()
    {
        QFETCH(Steps, steps);
        QFETCH(QString, title);
        QFETCH(QString, colour);
        QFETCH(QString, detail);
        QFETCH(QStringList, buttons);
        TransferProgressWidget card;
        card.show();
        steps(card);
        QCOMPARE(text(card, "transferTitleLabel"), title);
        QCOMPARE(titleColour(card), colour);
        QCOMPARE(text(card, "transferDetailLabel"), detail);
        // The extra parentheses keep the commas inside the braces from being read as macro
        // argument separators. The order matches the buttons column.
        QCOMPARE((QStringList{look(button(card, "openReceivedDirBtn")), look(button(card, "pauseTransferBtn")),
                              look(button(card, "cancelTransferBtn"))}),
                 buttons);
    }

    // The signal carries the wanted state, not the current one: true from a running card, false
    // from a paused one. The setPaused(true) between the clicks plays the owner's part, so the
    // second click asks for the opposite.
    void buttonsAskTheMainWindow()
    {
        TransferProgressWidget card;
        card.show();
        QSignalSpy pause(&card, &TransferProgressWidget::pauseToggled);
        QSignalSpy cancel(&card, &TransferProgressWidget::cancelClicked);
        card.startTransfer(1, QStringLiteral("Alpha"));
        button(card, "pauseTransferBtn")->click();
        card.setPaused(true);
        button(card, "pauseTransferBtn")->click();
        QCOMPARE(pause.count(), 2);
        QCOMPARE(pause.at(0).at(0).toBool(), true);
        QCOMPARE(pause.at(1).at(0).toBool(), false);
        QCOMPARE(text(card, "transferSpeedValue"), QStringLiteral("0 B/s (已暂停)"));
        button(card, "cancelTransferBtn")->click();
        QCOMPARE(cancel.count(), 1);
    }

    // The different notices share one label, so these rows fix which call replaces, keeps or hides
    // the text of an earlier one.
    void lastBadgeWins_data()
    {
        QTest::addColumn<Steps>("steps");
        QTest::addColumn<QString>("shown");
        QTest::newRow("resume") << Steps([](TransferProgressWidget &c) { c.showFastTransferInfo("a.bin", 1024, false); })
                                << "断点续传已激活";
        QTest::newRow("skip") << Steps([](TransferProgressWidget &c) { c.showFastTransferInfo("a.bin", 0, true); }) << "极速秒传";
        QTest::newRow("resume then verified") << Steps([](TransferProgressWidget &c) {
            c.showFastTransferInfo("a.bin", 1024, false);
            c.setIntegrityResult("a.bin", true);
        }) << "✓ SHA-256 校验通过";
        // Emptying the queue may clear the badge only while the queue text is the one on show.
        // Here the resume notice has replaced it, so a count of 0 must leave it alone.
        QTest::newRow("queue then resume, queue emptied") << Steps([](TransferProgressWidget &c) {
            c.setQueueCount(2);
            c.showFastTransferInfo("a.bin", 1024, false);
            c.setQueueCount(0);
        }) << "断点续传已激活";
        // In the reverse order the queue text overwrote the resume notice, which is not brought
        // back when the queue empties.
        QTest::newRow("resume then queue, queue emptied") << Steps([](TransferProgressWidget &c) {
            c.showFastTransferInfo("a.bin", 1024, false);
            c.setQueueCount(3);
            c.setQueueCount(0);
        }) << "-";
        QTest::newRow("queue") << Steps([](TransferProgressWidget &c) { c.setQueueCount(3); }) << "队列排队中: 3 个任务";
        // An integrity result outlives both failure and completion, whereas cancelling or starting
        // anew clears the badge.
        QTest::newRow("mismatch survives failure") << Steps([](TransferProgressWidget &c) {
            c.setIntegrityResult("a.bin", false);
            c.setFailed("x");
        }) << "⚠ 完整性校验不匹配";
        QTest::newRow("verified survives completion") << Steps([](TransferProgressWidget &c) {
            c.setIntegrityResult("a.bin", true);
            c.setCompleted(QString());
        }) << "✓ SHA-256 校验通过";
        QTest::newRow("cancel hides it") << Steps([](TransferProgressWidget &c) {
            c.setIntegrityResult("a.bin", true);
            c.setCancelled(QString());
        }) << "-";
        QTest::newRow("start hides it") << Steps([](TransferProgressWidget &c) {
            c.setQueueCount(1);
            c.startTransfer(1, "Alpha");
        }) << "-";
    }

    void lastBadgeWins()
    {
        QFETCH(Steps, steps);
        QFETCH(QString, shown);
        TransferProgressWidget card;
        card.show();
        steps(card);
        QCOMPARE(badge(card), shown);
    }

    void fastTransferDetail()
    {
        TransferProgressWidget card;
        // A file name containing "%2" must come through literally; filling placeholders one arg()
        // at a time would replace it with the next value. 3 * 1024 * 1024 bytes reads as 3.00 MB.
        card.showFastTransferInfo(QStringLiteral("%2.iso"), 3 * 1024 * 1024, false);
        QCOMPARE(text(card, "transferDetailLabel"), QStringLiteral("断点续传: %2.iso 已跳过 3.00 MB，从断点处继续高速传输..."));
        card.showFastTransferInfo(QStringLiteral("b.iso"), 0, true);
        QCOMPARE(text(card, "transferDetailLabel"), QStringLiteral("秒传已跳过完整文件: b.iso"));
    }

    void percentFromTheTransferTotals_data()
    {
        QTest::addColumn<qint64>("done");
        QTest::addColumn<qint64>("total");
        QTest::addColumn<QString>("percent");
        QTest::addColumn<QString>("bytes");
        // 5/6 is 83.3%, shown as 83%, with byte counts too large for 32-bit arithmetic.
        QTest::newRow("6 GiB at 5 GiB") << 5 * GiB << 6 * GiB << "83%" << "5.00 GB / 6.00 GB";
        // 2/3 is 66.67%, so rounding to nearest would give 67%.
        QTest::newRow("truncated") << qint64(2) << qint64(3) << "66%" << "2 B / 3 B";
        // 7/5 would be 140%; the percentage is capped at 100 while the byte label still reports
        // the real numbers.
        QTest::newRow("past the total") << qint64(7) << qint64(5) << "100%" << "7 B / 5 B";
        // A total of 0 allows no division, so the 50% left by the earlier update stays.
        QTest::newRow("no total keeps the bar") << qint64(10) << qint64(0) << "50%" << "10 B / 0 B";
    }

    void percentFromTheTransferTotals()
    {
        QFETCH(qint64, done);
        QFETCH(qint64, total);
        QFETCH(QString, percent);
        QFETCH(QString, bytes);
        TransferProgressWidget card;
        card.startTransfer(1, QStringLiteral("Alpha"));
        // Puts the card at 50% first, so the rows prove that the second call replaces that value,
        // or keeps it when the total is 0.
        card.updateProgress(1, 2, QStringLiteral("first"), 0, 0, 50, 100);
        card.updateProgress(2, 2, QStringLiteral("second"), 1, 1, done, total);
        QCOMPARE(text(card, "transferPercentLabel"), percent);
        // chopped(1) drops the percent sign, tying the bar's value to the same number as the
        // label.
        QCOMPARE(card.findChild<QProgressBar *>()->value(), percent.chopped(1).toInt());
        QCOMPARE(text(card, "transferBytesValue"), bytes);
        QCOMPARE(text(card, "transferFilesValue"), QStringLiteral("2 / 2"));
    }

    // Completion forces 100% from a bar at 10%, yet the file counter stays at the last reported 1
    // / 4. reset() then clears the byte counts and returns the mode to idle.
    void completionFillsTheBar()
    {
        TransferProgressWidget card;
        card.startTransfer(2, QStringLiteral("Beta"));
        card.updateProgress(1, 4, QStringLiteral("a"), 0, 0, 10, 100);
        card.setCompleted(QString());
        QCOMPARE(text(card, "transferPercentLabel"), QStringLiteral("100%"));
        QCOMPARE(text(card, "transferEtaValue"), QStringLiteral("00:00"));
        QCOMPARE(text(card, "transferFilesValue"), QStringLiteral("1 / 4"));
        card.reset();
        QCOMPARE(text(card, "transferBytesValue"), QStringLiteral("0 B / 0 B"));
        QCOMPARE(card.mode(), int(TransferProgressWidget::Idle));
    }

    // Checks only that each image was saved; the appearance is left to whoever looks at the files.
    void screenshots()
    {
        for (const QString &language : {QStringLiteral("zh_CN"), QStringLiteral("en")}) {
            LanguageManager::instance()->setLanguage(language);
            // The card reads time through this variable by reference, so it is declared first and
            // outlives the card.
            qint64 now = 0;
            TransferProgressWidget card([&now] { return now; });
            card.setFixedWidth(620);
            QVERIFY(!UiTest::saveScreenshot(&card, "progress_idle_" + language).isEmpty());
            card.startTransfer(1, QStringLiteral("DESKTOP-7Q2M9K-设计部-王小明的工作站"));
            card.setQueueCount(2);
            for (int second = 1; second <= 3; ++second) {
                // Moves the injected clock by 1000 per update without waiting. Each step adds 38
                // MiB, ending at 114 MiB of 6 GiB, about 1.9%.
                now = second * 1000;
                card.updateProgress(3, 12, QStringLiteral("项目资料/2024 年度总结/Final Presentation (v7) 最终版.pptx"), 0, 0,
                                    second * 38LL * 1024 * 1024, 6 * GiB);
            }
            QVERIFY(!UiTest::saveScreenshot(&card, "progress_sending_" + language).isEmpty());
            card.setPaused(true);
            QVERIFY(!UiTest::saveScreenshot(&card, "progress_paused_" + language).isEmpty());
            card.startTransfer(2, QStringLiteral("Beta"));
            card.showFastTransferInfo(QStringLiteral("video/holiday-2023.mp4"), 700LL * 1024 * 1024, false);
            // Set after the start, which would hide it, and before completion, which keeps it. It
            // replaces the resume badge from the line above.
            card.setIntegrityResult(QStringLiteral("video/holiday-2023.mp4"), true);
            card.setCompleted(QStringLiteral("/home/user/Downloads/Halcyonbridge"));
            QVERIFY(!UiTest::saveScreenshot(&card, "progress_completed_" + language).isEmpty());
            card.startTransfer(2, QStringLiteral("Beta"));
            card.setIntegrityResult(QStringLiteral("a.bin"), false);
            card.setFailed(QStringLiteral("文件 a.bin 的 SHA-256 与发送方不一致，已删除不完整的文件以免保存损坏的数据"));
            QVERIFY(!UiTest::saveScreenshot(&card, "progress_failed_" + language).isEmpty());
        }
    }
};

// Provides main() with the application object that widgets need. The moc output is included below
// because the Q_OBJECT class is defined in a .cpp.
QTEST_MAIN(TestTransferProgressWidget)
#include "tst_transferprogresswidget.moc"
