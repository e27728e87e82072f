/*
 * Tests the about dialog through its widgets: children are looked up by object name, their text
 * and geometry compared, and their buttons clicked. The expected strings are assembled from the
 * AppInfo constants, so a new version number needs no edit here. The language is shared state that
 * has to be set before a dialog is built: initTestCase() sets Chinese for the class, and one test
 * switches to English for its own dialog.
 */
#include <QtTest>

#include "app/appinfo.h"
#include "app/languagemanager.h"
#include "ui/aboutdialog.h"
#include "languagescope.h"
#include "uitestsupport.h"

#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>

class TestAboutDialog : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        UiTest::applyAppLook();
        LanguageManager::instance()->setLanguage(QStringLiteral("zh_CN"));
    }

    void showsTheBuiltInValues()
    {
        AboutDialog dialog;
        QCOMPARE(dialog.windowTitle(), QStringLiteral("关于 Halcyonbridge"));
        QCOMPARE(dialog.width(), 460);
        const auto *version = dialog.findChild<QLabel *>(QStringLiteral("aboutVersionLabel"));
        QVERIFY(version);
        // The three-argument arg() fills all places in one pass, so a percent sign inside a
        // version or date is not taken for a place marker.
        QCOMPARE(version->text(), QStringLiteral("v%1 (%2 架构 / 构建于 %3)")
                                      .arg(AppInfo::VERSION, AboutDialog::architectureText(), AppInfo::BUILD_DATE));
        QCOMPARE(AboutDialog::architectureText(), QStringLiteral("x64")); // this machine builds for x86_64

        QStringList texts;
        for (const QLabel *label : dialog.findChildren<QLabel *>())
            texts << label->text();
        QVERIFY(texts.contains(AppInfo::NAME));
        QVERIFY(texts.contains(AppInfo::TAGLINE));
        QVERIFY(texts.contains(AppInfo::COPYRIGHT));
        QVERIFY(!UiTest::saveScreenshot(&dialog, QStringLiteral("about")).isEmpty());
        QCOMPARE(dialog.width(), 460);
    }

    // Rendered at twice its size on a plain display (offscreen: ratio 1), shown at 52 by 52.
    void logoIsSharp()
    {
        // On a display with ratio 2 the checks below could not tell a logo doubled on purpose from
        // ordinary scaling, so ratio 1 is a precondition. 104 pixels at ratio 2.0 cover 52 logical
        // pixels, exactly the label's size.
        QCOMPARE(qApp->devicePixelRatio(), 1.0);
        AboutDialog dialog;
        const auto *logo = dialog.findChild<QLabel *>(QStringLiteral("aboutLogo"));
        QVERIFY(logo);
        QCOMPARE(logo->size(), QSize(52, 52));
        QCOMPARE(logo->pixmap().size(), QSize(104, 104));
        QCOMPARE(logo->pixmap().devicePixelRatio(), 2.0);
    }

    void buttonsRequestWhileTheBoxStaysOpen()
    {
        AboutDialog dialog;
        QList<QUrl> opened;
        dialog.setUrlOpener([&](const QUrl &url) {
            opened << url;
            return true;
        });
        QSignalSpy update(&dialog, &AboutDialog::checkUpdateRequested);
        QSignalSpy changelog(&dialog, &AboutDialog::openChangelogRequested);
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));

        QTest::mouseClick(dialog.findChild<QPushButton *>(QStringLiteral("aboutCheckUpdateButton")), Qt::LeftButton);
        QTest::mouseClick(dialog.findChild<QPushButton *>(QStringLiteral("aboutChangelogButton")), Qt::LeftButton);
        QCOMPARE(update.size(), 1);
        QCOMPARE(changelog.size(), 1);
        QTest::mouseClick(dialog.findChild<QPushButton *>(QStringLiteral("aboutHomepageButton")), Qt::LeftButton);
        // The list must hold this one address, so neither of the two earlier clicks may have
        // opened anything.
        QCOMPARE(opened, QList<QUrl>{QUrl(AppInfo::HOMEPAGE_URL)});
        QVERIFY(dialog.isVisible());

        QTest::mouseClick(dialog.findChild<QPushButton *>(QStringLiteral("aboutCloseButton")), Qt::LeftButton);
        QVERIFY(!dialog.isVisible());
        // A dialog's result starts as Rejected, so this shows that the button accepts the dialog
        // and does not merely hide it.
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
    }

    // The first link shows the web site's host, not the whole address.
    void linksLine()
    {
        AboutDialog dialog;
        QList<QUrl> opened;
        dialog.setUrlOpener([&](const QUrl &url) {
            opened << url;
            return true;
        });
        auto *links = dialog.findChild<QLabel *>(QStringLiteral("aboutLinksLabel"));
        QVERIFY(links);
        QTextDocument document;
        document.setHtml(links->text());
        const QString host = QUrl(AppInfo::HOMEPAGE_URL).host();
        QCOMPARE(document.toPlainText().simplified(),
                 QStringLiteral("%1 · %2").arg(host, AppInfo::SUPPORT_EMAIL));
        QVERIFY(links->text().contains(QStringLiteral("href=\"%1\"").arg(AppInfo::HOMEPAGE_URL)));
        QVERIFY(links->text().contains(QStringLiteral("href=\"mailto:%1\"").arg(AppInfo::SUPPORT_EMAIL)));
        // If the label opened links itself, it would not emit linkActivated and the opener set
        // above would be passed over.
        QVERIFY(!links->openExternalLinks());

        // Emitting the signal by hand takes the place of a click, so no link position inside the
        // label has to be computed.
        Q_EMIT links->linkActivated(QStringLiteral("mailto:%1").arg(AppInfo::SUPPORT_EMAIL));
        QCOMPARE(opened, QList<QUrl>{QUrl(QStringLiteral("mailto:%1").arg(AppInfo::SUPPORT_EMAIL))});
    }

    void english()
    {
        // Declared before the dialog, so the dialog is built in English and destroyed before the
        // scope ends.
        UiTest::LanguageScope scope(QStringLiteral("en"));
        AboutDialog dialog;
        const auto *version = dialog.findChild<QLabel *>(QStringLiteral("aboutVersionLabel"));
        QCOMPARE(version->text(), QStringLiteral("v%1 (%2, built %3)")
                                      .arg(AppInfo::VERSION, AboutDialog::architectureText(), AppInfo::BUILD_DATE));
        QVERIFY(!UiTest::saveScreenshot(&dialog, QStringLiteral("about-en")).isEmpty());
    }
};

QTEST_MAIN(TestAboutDialog)
#include "tst_aboutdialog.moc"
