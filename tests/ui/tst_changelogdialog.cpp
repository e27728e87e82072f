/*
 * Checks the changelog dialog by reducing its widgets to plain Card values and comparing those.
 * readCards() finds the card frames by object name, sorts them by position and copies out texts
 * and tag colours, so the result stays usable after the dialog is gone. The tests then compare
 * card order, entry counts and tag colours, the latter in several languages, and cover closing and
 * screenshots. Indexes into the result count from the newest card: 0 is v1.2.1 and 3 is v1.0.0.
 */
#include <QtTest>

#include "app/languagemanager.h"
#include "ui/changelogdialog.h"
#include "languagescope.h"
#include "uitestsupport.h"

#include <QFrame>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>

namespace {

const QString BlueTag = QStringLiteral("#eff6ff");
const QString GreenTag = QStringLiteral("#f0fdf4");
const QString YellowTag = QStringLiteral("#fefce8");

struct Card
{
    QString version;
    QString badge;
    QString badgeStyle;
    QString date;
    QString highlight; // empty when the card has none
    QStringList tags;
    // Holds one of the three constants per tag, at the same index as the tag's text, or an empty
    // string for a style with none of them.
    QStringList tagColours;
    QStringList entries;
};

// A missing label and an empty label both give an empty string, which is how an absent highlight
// is read.
QString labelText(const QFrame *card, const QString &name)
{
    const auto *label = card->findChild<QLabel *>(name);
    return label ? label->text() : QString();
}

QString tagColour(const QString &style)
{
    for (const QString &colour : {BlueTag, GreenTag, YellowTag}) {
        if (style.contains(colour))
            return colour;
    }
    return {};
}

// The cards of a dialog, top to bottom, as a reader sees them.
QList<Card> readCards(const ChangelogDialog &dialog)
{
    QList<Card> cards;
    QList<QFrame *> frames = dialog.findChildren<QFrame *>(QStringLiteral("versionCard"));
    // findChildren() follows the object tree, not the screen, so the vertical position decides.
    // y() is relative to the parent, which means the frames must share one parent and be laid out
    // for the order to hold.
    std::sort(frames.begin(), frames.end(), [](QFrame *a, QFrame *b) { return a->y() < b->y(); });
    for (const QFrame *frame : frames) {
        Card card;
        card.version = labelText(frame, QStringLiteral("versionLabel"));
        card.badge = labelText(frame, QStringLiteral("badgeLabel"));
        card.badgeStyle = frame->findChild<QLabel *>(QStringLiteral("badgeLabel"))->styleSheet();
        card.date = labelText(frame, QStringLiteral("dateLabel"));
        card.highlight = labelText(frame, QStringLiteral("highlightLabel"));
        for (const QLabel *tag : frame->findChildren<QLabel *>(QStringLiteral("tagLabel"))) {
            card.tags << tag->text();
            card.tagColours << tagColour(tag->styleSheet());
        }
        for (const QLabel *entry : frame->findChildren<QLabel *>(QStringLiteral("entryLabel")))
            card.entries << entry->text();
        cards << card;
    }
    return cards;
}

} // namespace

class TestChangelogDialog : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        UiTest::applyAppLook();
        LanguageManager::instance()->setLanguage(QStringLiteral("zh_CN"));
    }

    void fourCardsNewestFirst()
    {
        ChangelogDialog dialog;
        QCOMPARE(dialog.windowTitle(), QStringLiteral("更新历史与版本说明"));
        QCOMPARE(dialog.size(), QSize(540, 600));
        QVERIFY(!UiTest::saveScreenshot(&dialog, QStringLiteral("changelog")).isEmpty());

        const QList<Card> cards = readCards(dialog);
        QCOMPARE(cards.size(), 4);
        const QStringList versions{"v1.2.1", "v1.2.0", "v1.1.0", "v1.0.0"};
        const QStringList badges{"当前版本", "历史版本", "历史版本", "初始发布"};
        // Each entry has exactly one tag, so the same count is checked for both lists. The current
        // version has neither.
        const QList<int> entryCounts{0, 10, 6, 5};
        for (int i = 0; i < 4; ++i) {
            QCOMPARE(cards[i].version, versions[i]);
            QCOMPARE(cards[i].badge, badges[i]);
            QCOMPARE(cards[i].date, QStringLiteral("2026-11"));
            QCOMPARE(cards[i].entries.size(), entryCounts[i]);
            QCOMPARE(cards[i].tags.size(), entryCounts[i]);
            // Only the current version's badge is blue.
            QCOMPARE(cards[i].badgeStyle.contains(QStringLiteral("#dbeafe")), i == 0);
        }
        QVERIFY(cards[0].highlight.isEmpty());
        QCOMPARE(cards[1].highlight, QStringLiteral("全面升级安全防护、超大文件稳定性、跨平台 Web 协同与 6 国多语言体验！"));
        QVERIFY(cards[2].highlight.isEmpty());
        QCOMPARE(cards[3].highlight, QStringLiteral("Halcyonbridge 首个正式版发布，带来极致顺滑的局域网免流量传输体验。"));

        // A card without entries or highlight holds its header row only.
        const QList<QFrame *> frames = dialog.findChildren<QFrame *>(QStringLiteral("versionCard"));
        const auto current = std::find_if(frames.begin(), frames.end(), [](QFrame *frame) {
            return labelText(frame, QStringLiteral("versionLabel")) == QLatin1String("v1.2.1");
        });
        QVERIFY(current != frames.end());
        // The three are the version, badge and date labels; an empty highlight or entry label left
        // in the card would raise the count.
        QCOMPARE((*current)->findChildren<QLabel *>().size(), 3);

        QCOMPARE(cards[1].entries.first(),
                 QStringLiteral("新增多语言国际化支持，内置简体中文、繁體中文、English、日本語、Tiếng Việt、한국어 6 种语言一键切换。"));
        QCOMPARE(cards[1].entries[3],
                 QStringLiteral("新增专属短链二维码分享 (/s/<token>)、Web 访客审计日志与 IP 黑名单拦截，支持随时撤销外链与拉黑访客。"));
        QCOMPARE(cards[3].entries.last(), QStringLiteral("Windows 资源管理器鼠标右键快捷一键发送菜单集成。"));
    }

    // Tag colours follow the tag, not the text: v1.1.0's last entry is a fix that begins with "优化".
    void tagColours_data()
    {
        QTest::addColumn<QString>("language");
        QTest::newRow("zh_CN") << "zh_CN";
        QTest::newRow("en") << "en";
        QTest::newRow("ja") << "ja";
    }
    void tagColours()
    {
        QFETCH(QString, language);
        // The cards are read inside the lambda so that the dialog, and then the language scope,
        // end before anything is compared. Card holds copies, so nothing in it refers to the
        // closed dialog.
        const QList<Card> cards = [&language] {
            UiTest::LanguageScope scope(language);
            ChangelogDialog dialog;
            return readCards(dialog);
        }();

        // v1.1.0 has six tags: four new features, one improvement and one fix. Their colours must
        // be the same in each language, while the words are compared in Chinese; elsewhere it is
        // enough that the Chinese word is gone.
        QCOMPARE(cards[2].tagColours, (QStringList{BlueTag, BlueTag, BlueTag, BlueTag, GreenTag, YellowTag}));
        if (language == QLatin1String("zh_CN"))
            QCOMPARE(cards[2].tags, (QStringList{"新特性", "新特性", "新特性", "新特性", "优化", "修复"}));
        else
            QVERIFY(!cards[2].tags.contains(QStringLiteral("新特性")));
        // Seven blue, two green and one yellow make the ten tags that fourCardsNewestFirst()
        // counts for v1.2.0.
        QCOMPARE(cards[1].tagColours, (QStringList{BlueTag, BlueTag, BlueTag, BlueTag, BlueTag, BlueTag, BlueTag,
                                                   GreenTag, GreenTag, YellowTag}));
    }

    void entriesAreShownAsPlainText()
    {
        ChangelogDialog dialog;
        // One entry has a word in angle brackets after /s/; as rich text that part would be taken
        // for a tag and not shown.
        for (const QLabel *label : dialog.findChildren<QLabel *>(QStringLiteral("entryLabel")))
            QCOMPARE(label->textFormat(), Qt::PlainText);
    }

    void okCloses()
    {
        ChangelogDialog dialog;
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        QTest::mouseClick(dialog.findChild<QPushButton *>(QStringLiteral("changelogOkButton")), Qt::LeftButton);
        QVERIFY(!dialog.isVisible());
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
    }

    // The window, and the whole column of cards unscrolled, in Chinese and English.
    void screenshots_data()
    {
        QTest::addColumn<QString>("language");
        QTest::newRow("zh_CN") << "zh_CN";
        QTest::newRow("en") << "en";
        QTest::newRow("vi") << "vi";
    }
    void screenshots()
    {
        QFETCH(QString, language);
        UiTest::LanguageScope scope(language);
        const QString suffix = language == QLatin1String("zh_CN") ? QString() : QLatin1Char('-') + language;
        ChangelogDialog dialog;
        QVERIFY(!UiTest::saveScreenshot(&dialog, QStringLiteral("changelog") + suffix).isEmpty());
        auto *content = dialog.findChild<QWidget *>(QStringLiteral("scrollContent"));
        QVERIFY(content);
        // The scroll area shows only part of this widget, so it is given the full height its
        // wrapped text needs at the present width. This comes after the window's own screenshot,
        // which must show the normal size.
        content->resize(content->width(), content->heightForWidth(content->width()));
        QVERIFY(!UiTest::saveScreenshot(content, QStringLiteral("changelog-cards") + suffix).isEmpty());
    }
};

QTEST_MAIN(TestChangelogDialog)
#include "tst_changelogdialog.moc"
