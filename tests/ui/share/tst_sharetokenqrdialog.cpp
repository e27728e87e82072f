/*
 * Opens the share link dialog over a real ShareSecurityManager from a fixture made anew for each
 * case, and compares what the user sees with the tokens the manager holds. A case usually calls
 * open(), wraps the dialog in View to find its widgets, then clicks or selects and reads the
 * widgets and security().tokens() again. Time comes from m_now through a callback, so expiry can
 * be checked to the millisecond. QR pictures are written to a PNG and read back by the external
 * zbarimg program; without it the whole suite is skipped.
 */
#include <QtTest>

#include "shareuitestsupport.h"
#include "uitestsupport.h"
#include "webserverfixture.h"
#include "webtestsupport.h"

#include "ui/share/sharetokenqrdialog.h"

#include <QClipboard>
#include <QComboBox>
#include <QLabel>
#include <QProcess>
#include <QPushButton>

using ShareUi::translated;

namespace {

// In milliseconds, like m_now and expiresAt, so a one-day link ends at m_now + 24 * 3600000 =
// m_now + 86400000.
constexpr qint64 Hour = 3600000;

// Holds borrowed pointers found once at construction, so it must not be used after its dialog is
// gone. A widget that was not found stays null.
struct View
{
    explicit View(ShareTokenQrDialog *d)
        : dialog(d)
        , combo(d->findChild<QComboBox *>())
        , url(d->findChild<QLineEdit *>())
        , regenerate(ShareUi::childWithText<QPushButton>(d, translated("重新生成")))
    {
        // The labels are told apart by shape. One that is 248 by 248, by actual or minimum size,
        // is the QR picture; of the rest, a horizontally centred one is the expiry line. If
        // several fit, the last one found wins.
        for (QLabel *label : d->findChildren<QLabel *>()) {
            if (label->size() == QSize(248, 248) || label->minimumSize() == QSize(248, 248))
                qr = label;
            else if (label->alignment() & Qt::AlignHCenter)
                expiry = label;
        }
    }
    QPushButton *button(const char *text) const
    {
        return ShareUi::childWithText<QPushButton>(dialog, translated(text));
    }

    ShareTokenQrDialog *dialog;
    QComboBox *combo;
    QLineEdit *url;
    QPushButton *regenerate;
    QLabel *qr = nullptr;
    QLabel *expiry = nullptr;
};

// What zbarimg reads from the picture; empty when it finds no code.
QString decodeQr(const QPixmap &pixmap, const QString &dir)
{
    // The name is the same on every call, so a second decode in one case overwrites the first
    // picture and cannot read a stale one.
    const QString path = dir + "/qr.png";
    if (!pixmap.save(path))
        return QString();
    QProcess zbar;
    // With --raw the output is the bare content without the code type in front, and -q drops the
    // statistics; trimmed() then removes the line end.
    zbar.start(QStringLiteral("zbarimg"), {"--raw", "-q", path});
    // This is also false when the program could not be started, so that case ends in an empty
    // string too.
    if (!zbar.waitForFinished(30000))
        return QString();
    return QString::fromUtf8(zbar.readAllStandardOutput()).trimmed();
}

} // namespace

class TestShareTokenQrDialog : public QObject
{
    Q_OBJECT

    std::unique_ptr<WebServerFixture> m_f;
    // Not reset between cases: a case that moves it on leaves the later ones starting from there,
    // which is why expiry is compared relative to m_now.
    qint64 m_now = 1714980000000;

    ShareSecurityManager &security() { return *m_f->security; }
    std::unique_ptr<ShareTokenQrDialog> open(const QString &base = QStringLiteral("http://192.168.1.10:8080"),
                                             const QString &name = QStringLiteral("设计素材"))
    {
        // The dialog gets a plain pointer to the fixture's manager, so it must be destroyed before
        // cleanup() drops the fixture. The cases do this by keeping it in a local variable.
        return std::make_unique<ShareTokenQrDialog>(base, "share-1", "", false, name, nullptr, m_f->security.get());
    }
    int validTokens()
    {
        int valid = 0;
        // Asks the manager about each listed token, so one that is still listed but no longer
        // accepted is not counted.
        for (const ShareToken &t : security().tokens())
            valid += security().validateToken(t.token) ? 1 : 0;
        return valid;
    }

private Q_SLOTS:
    void initTestCase()
    {
        UiTest::applyAppLook();
        if (QStandardPaths::findExecutable("zbarimg").isEmpty())
            QSKIP("zbarimg (zbar-tools) is not installed");
    }
    // The lambda reads m_now at each call, so raising the member in the middle of a case moves the
    // manager's clock as well.
    void init() { m_f = WebServerFixture::forNextCase([this] { return m_now; }); }
    void cleanup()
    {
        m_f.reset();
        ShareUi::useLanguage(QStringLiteral("zh_CN"));
    }

    void opensWithOneDayLink()
    {
        auto dialog = open();
        View v(dialog.get());
        QVERIFY(v.combo && v.url && v.qr && v.expiry && v.regenerate);
        QCOMPARE(v.combo->currentIndex(), 1);
        const QList<ShareToken> tokens = security().tokens();
        QCOMPARE(tokens.size(), 1);
        const ShareToken &t = tokens.first();
        QCOMPARE(t.shareId, QStringLiteral("share-1"));
        QCOMPARE(t.subPath, QString());
        QCOMPARE(t.displayName, QStringLiteral("设计素材"));
        QVERIFY(!t.isSingleFile);
        QCOMPARE(t.expiresAt, m_now + 24 * Hour);
        QCOMPARE(v.url->text(), "http://192.168.1.10:8080/s/" + t.token);
        QCOMPARE(dialog->currentToken(), t.token);
        QCOMPARE(v.expiry->text(), translated("有效期至：%1 | 短链码：%2")
                                        .arg(QDateTime::fromMSecsSinceEpoch(t.expiresAt).toString("yyyy-MM-dd HH:mm"),
                                             t.token));
    }

    void qrCodeReadsAsTheShownLink()
    {
        auto dialog = open();
        View v(dialog.get());
        QCOMPARE(decodeQr(v.qr->pixmap(), m_f->dir), v.url->text());
        QVERIFY(v.qr->pixmap().width() <= ShareTokenQrDialog::QrSize);
        v.regenerate->click();
        QCOMPARE(decodeQr(v.qr->pixmap(), m_f->dir), v.url->text());
    }

    // Only the link shown last stays valid.
    void newLinksReplaceTheOldOne_data()
    {
        QTest::addColumn<QList<int>>("choices"); // combo indexes chosen in turn; -1 = "重新生成"
        QTest::addColumn<qint64>("hours");       // of the link left
        QTest::newRow("regenerate twice") << QList<int>{-1, -1} << qint64(24);
        // The three choices each make a new link after the opening one. Index 3 comes last and has
        // no expiry, so hours is 0.
        QTest::newRow("one hour, a week, forever") << QList<int>{0, 2, 3} << qint64(0);
        // Regenerating keeps the validity selected in the combo: 7 * 24 = 168 hours, not the 24 of
        // the opening link.
        QTest::newRow("a week, then regenerate") << QList<int>{2, -1} << qint64(168);
        QTest::newRow("one hour") << QList<int>{0} << qint64(1);
    }
    void newLinksReplaceTheOldOne()
    {
        QFETCH(QList<int>, choices);
        QFETCH(qint64, hours);
        auto dialog = open();
        View v(dialog.get());
        QSet<QString> seen{dialog->currentToken()};
        for (int choice : choices) {
            // A minute passes before each step, so the expiry shows which link it was counted
            // from. After two regenerations it must be the start + 120000 + 86400000; an expiry
            // carried over from the opening link would be 120000 short.
            m_now += 60000;
            if (choice < 0)
                v.regenerate->click();
            else
                v.combo->setCurrentIndex(choice);
            QVERIFY(!seen.contains(dialog->currentToken()));
            seen.insert(dialog->currentToken());
        }
        QCOMPARE(validTokens(), 1);
        QCOMPARE(security().tokens().size(), 1);
        const ShareToken left = security().tokens().first();
        QCOMPARE(left.token, dialog->currentToken());
        QCOMPARE(left.expiresAt, hours ? m_now + hours * Hour : 0);
        QVERIFY(v.url->text().endsWith("/s/" + left.token));
    }

    void choosingTheSameValidityMakesNothing()
    {
        auto dialog = open();
        View v(dialog.get());
        QSignalSpy changed(&security(), &ShareSecurityManager::tokensChanged);
        const QString token = dialog->currentToken();
        // Index 1 is already current, so QComboBox emits no change. The spy was set up after the
        // dialog opened, so the opening link is not in its count.
        v.combo->setCurrentIndex(1);
        QCOMPARE(changed.count(), 0);
        QCOMPARE(dialog->currentToken(), token);
    }

    void linksOfOthersStay()
    {
        const ShareToken other = security().createToken("share-2", "", false, "Other", 0);
        auto dialog = open();
        View v(dialog.get());
        v.regenerate->click();
        dialog.reset(); // closing leaves the last link
        // The two are the token of "share-2" and the dialog's last link; the dialog's first link
        // was replaced by the click.
        QCOMPARE(validTokens(), 2);
        QVERIFY(security().validateToken(other.token));
    }

    void permanentLink()
    {
        auto dialog = open();
        View v(dialog.get());
        v.combo->setCurrentIndex(3);
        QCOMPARE(security().tokens().first().expiresAt, 0);
        QCOMPARE(v.expiry->text(),
                 QStringLiteral("永久有效（可在安全审计面板随时撤销）| 短链码：") + dialog->currentToken());
    }

    void baseWithTrailingSlash()
    {
        auto dialog = open(QStringLiteral("http://10.0.0.7:8081/"));
        View v(dialog.get());
        // Exactly one slash may stand before "s"; plain joining would give "8081//s/".
        QCOMPARE(v.url->text(), "http://10.0.0.7:8081/s/" + dialog->currentToken());
    }

    void titleShowsTheNameAsText()
    {
        auto dialog = open(QStringLiteral("http://h:8080"), QStringLiteral("<b>资料</b> & more"));
        QLabel *title = ShareUi::childWithText<QLabel>(dialog.get(), QStringLiteral("🔗 专属外链目标：<b>资料</b> & more"));
        QVERIFY(title);
        // With automatic format detection QLabel would take the <b> in the name for markup and
        // hide the tags.
        QCOMPARE(title->textFormat(), Qt::PlainText);
    }

    void copyTheLink()
    {
        auto dialog = open();
        View v(dialog.get());
        // The pointer is kept because the click changes the button's text, after which a search
        // for the old text would fail.
        QPushButton *copy = v.button("复制短链");
        copy->click();
        QCOMPARE(QApplication::clipboard()->text(), v.url->text());
        QCOMPARE(copy->text(), translated("✓ 已复制"));
        QTRY_COMPARE_WITH_TIMEOUT(copy->text(), translated("复制短链"), 5000);
    }

    // The link shown opens the share on a real web server; the one it replaced does not.
    void linkOpensOnTheWebServer()
    {
        QVERIFY(QDir().mkpath(m_f->dir + "/share"));
        // The share is read-only and protected by a password, yet the link has to answer 200
        // although curl sends no password.
        QVERIFY(m_f->shares->addShare("Docs", m_f->dir + "/share", false, true, "pin"));
        const QString shareId = m_f->shares->shares().first().id;
        QVERIFY(m_f->server->start(8080));
        ShareTokenQrDialog dialog(m_f->server->serverUrl("127.0.0.1"), shareId, "", false, "Docs", nullptr,
                                  m_f->security.get());
        View v(&dialog);
        const QString first = v.url->text();
        // The body goes to /dev/null and -w prints the status code, so the output is just those
        // three digits.
        const auto status = [](const QString &url) {
            return WebTest::curl({"-o", "/dev/null", "-w", "%{http_code}", url}).output;
        };
        QCOMPARE(status(first), QByteArray("200"));
        v.regenerate->click();
        QCOMPARE(status(v.url->text()), QByteArray("200"));
        QCOMPARE(status(first), QByteArray("404"));
    }

    void screenshots_data()
    {
        QTest::addColumn<QString>("language");
        QTest::newRow("Chinese") << "zh_CN";
        QTest::newRow("English") << "en";
        QTest::newRow("Korean") << "ko";
    }
    void screenshots()
    {
        QFETCH(QString, language);
        ShareUi::useLanguage(language);
        auto dialog = open(QStringLiteral("http://192.168.1.10:8080"),
                           QStringLiteral("设计素材 Design Assets 2024 - 最终交付版本"));
        View v(dialog.get());
        UiTest::saveScreenshot(dialog.get(), ShareUi::shotName("sharetokenqr_day", language));
        // Decoding the grabbed label rather than its pixmap also covers any scaling or clipping
        // done while painting.
        QCOMPARE(decodeQr(v.qr->grab(), m_f->dir), v.url->text()); // as drawn on screen
        v.combo->setCurrentIndex(3);
        // The click comes just before the second picture, which therefore shows the button in its
        // "copied" state.
        v.button("复制短链")->click();
        UiTest::saveScreenshot(dialog.get(), ShareUi::shotName("sharetokenqr_permanent", language));
    }
};

QTEST_MAIN(TestShareTokenQrDialog)
#include "tst_sharetokenqrdialog.moc"
