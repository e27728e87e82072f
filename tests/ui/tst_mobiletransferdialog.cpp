/*
 * Checks the dialog that shows a phone the web server's address as text and as a QR code, against
 * a real server on port 8080. Each case gets a fresh server from init() and makes its dialog on
 * it, then changes the server, emits its signals or clicks the buttons, and reads the dialog's
 * widgets. The QR picture is compared pixel by pixel with the encoder's matrix and also read by
 * zbarimg, so the encoder is not judged by itself alone. URLs the dialog would open are collected
 * in a list instead.
 */
#include <QtTest>

#include "app/languagemanager.h"
#include "ui/web/mobiletransferdialog.h"
#include "uilanguages.h"
#include "uitestsupport.h"
#include "web/qrcodegenerator.h"
#include "webserverfixture.h"
#include "webtestsupport.h"

#include <QClipboard>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStandardPaths>

#include <memory>

// Runs in a network namespace of its own: the server listens on the program's port
// 8080, and with only the loopback interface up its address is 127.0.0.1.
namespace {
// As rich text this name would turn into an image element; the banner has to show its characters
// as they are.
const QString Markup = QStringLiteral("<img src=x onerror=alert(1)>.jpg");

// Brought to one pixel format, the same as the screenshot's, since the pictures are compared with
// == and by exact pixel values.
QImage shownQr(const MobileTransferDialog &dialog)
{
    return dialog.qrLabel()->pixmap().toImage().convertToFormat(QImage::Format_RGB32);
}

// What zbarimg reads in the picture; empty when it finds no code.
QString decodeQr(const QImage &image, const QString &path)
{
    // zbarimg reads files, so the picture is written out first. Any failure ends in an empty
    // string, which no expected address equals.
    if (!image.save(path))
        return QString();
    QProcess zbar;
    // --raw leaves out the symbol type that would otherwise precede the text. The line break after
    // it is trimmed below.
    zbar.start(QStringLiteral("zbarimg"), {QStringLiteral("--raw"), QStringLiteral("-q"), path});
    if (!zbar.waitForFinished(30000) || zbar.exitCode() != 0)
        return QString();
    return QString::fromUtf8(zbar.readAllStandardOutput()).trimmed();
}

// Every module a square of scale × scale pixels of one pure colour, dark exactly where
// the symbol has a dark module, inside a light margin.
bool isCrispSymbol(const QImage &image, const QrCodeGenerator::Matrix &modules, int margin, int scale)
{
    // The margin lies on both sides. A symbol of 25 modules with a margin of 2 gives 29, and at
    // scale 7 a picture of 203 pixels.
    const int side = int(modules.size()) + 2 * margin;
    if (image.width() != side * scale || image.height() != side * scale)
        return false;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            // Divide first, then subtract the margin: with scale 7 and margin 2, y = 0 gives row
            // -2 and y = 14 gives row 0. Subtracting pixels first would round small negative
            // values to row 0 and take margin for symbol.
            const int row = y / scale - margin, col = x / scale - margin;
            // The bounds are settled before modules[row][col] is read; the margin has no modules
            // to look up and is expected white.
            const bool inside = row >= 0 && col >= 0 && row < modules.size() && col < modules.size();
            const QRgb expected = inside && modules[row][col] ? qRgb(0, 0, 0) : qRgb(255, 255, 255);
            if (image.pixel(x, y) != expected)
                return false;
        }
    }
    return true;
}

// Whether the picture appears unscaled somewhere in the screenshot.
bool containsUnscaled(const QImage &screen, const QImage &picture)
{
    // Tries every position, the last one that fits included. A picture larger than the screenshot
    // leaves no position and gives false. One resampled pixel is enough to spoil a match.
    for (int y = 0; y + picture.height() <= screen.height(); ++y) {
        for (int x = 0; x + picture.width() <= screen.width(); ++x) {
            if (screen.copy(x, y, picture.width(), picture.height()) == picture)
                return true;
        }
    }
    return false;
}
} // namespace

class TestMobileTransferDialog : public QObject
{
    Q_OBJECT

    std::unique_ptr<WebServerFixture> m_f;
    // Addresses handed to the dialog's URL opener in the current case, in order.
    QList<QUrl> m_opened;

    // Owned by the fixture, so the pointer is valid between init() and cleanup().
    WebTransferServer *server() const { return m_f->server.get(); }
    // The dialog works on the fixture's server, so it must not outlive it; as a local of each case
    // it is gone before cleanup(). The opener records the URL and reports success, so no browser
    // or file manager starts.
    std::unique_ptr<MobileTransferDialog> makeDialog()
    {
        auto dialog = std::make_unique<MobileTransferDialog>(server());
        dialog->setUrlOpener([this](const QUrl &url) {
            m_opened << url;
            return true;
        });
        return dialog;
    }
    QString artifact(const QString &name) const { return m_f->dir + QLatin1Char('/') + name; }

private Q_SLOTS:
    void initTestCase()
    {
        UiTest::applyAppLook();
        // Fails here rather than in each decoding case; with initTestCase() failed, no case runs.
        QVERIFY2(!QStandardPaths::findExecutable(QStringLiteral("zbarimg")).isEmpty(),
                 "zbarimg (Debian package zbar-tools) reads the QR codes");
    }
    void init()
    {
        m_f = WebServerFixture::forNextCase();
        m_opened.clear();
        QVERIFY(server()->start(8080));
        // The expected addresses are written with 8080, so a server that ended up on another port
        // has to fail here and not in the cases.
        QCOMPARE(server()->port(), quint16(8080));
    }
    // Lets go of the server, and with it of the port, which the next init() needs again.
    void cleanup() { m_f.reset(); }

    void showsTheAddressAsTextAndQrCode_data()
    {
        QTest::addColumn<QString>("host"); // pinned; empty: none
        QTest::addColumn<QString>("url");
        QTest::addColumn<int>("scale"); // pixels per module in 212 pixels with a margin of 2
        // The rows sit on both sides of the steps where the symbol grows: 25 and 26 characters, 41
        // and 42. The scale is the largest whole number that fits: versions 2, 3 and 4 have 25, 29
        // and 33 modules, with the margins 29, 33 and 37, and 212 divided by these gives 7, 6 and
        // 5.
        QTest::newRow("no network address: 127.0.0.1, version 2") << "" << "http://127.0.0.1:8080" << 7;
        QTest::newRow("25 characters: version 2") << "192.168.10.23" << "http://192.168.10.23:8080" << 7;
        QTest::newRow("26 characters: version 3") << "192.168.100.23" << "http://192.168.100.23:8080" << 6;
        QTest::newRow("41 characters: version 3") << "halcyon-workstation-00002.lan"
                                                 << "http://halcyon-workstation-00002.lan:8080" << 6;
        QTest::newRow("42 characters: version 4") << "halcyon-workstation-000002.lan"
                                                 << "http://halcyon-workstation-000002.lan:8080" << 5;
    }
    void showsTheAddressAsTextAndQrCode()
    {
        QFETCH(QString, host);
        QFETCH(QString, url);
        QFETCH(int, scale);
        // Pinned before the dialog is made, so this covers the address it starts with;
        // followsTheServer() covers later changes.
        server()->setPreferredHost(host);
        auto dialog = makeDialog();
        QCOMPARE(dialog->urlEdit()->text(), url);
        QVERIFY(dialog->urlEdit()->isReadOnly());

        const QImage qr = shownQr(*dialog);
        // The expected matrix comes from the program's own encoder, which shows that the dialog
        // draws it faithfully. Whether the code says the right thing is left to the decoding
        // below.
        const QrCodeGenerator::Matrix modules = QrCodeGenerator::encode(url.toUtf8(), QrCodeGenerator::LevelM);
        QVERIFY2(isCrispSymbol(qr, modules, MobileTransferDialog::QrMargin, scale),
                 qPrintable(QStringLiteral("%1 modules, %2 px").arg(modules.size()).arg(qr.width())));
        QCOMPARE(decodeQr(qr, artifact(QStringLiteral("qr.png"))), url);

        // On screen: the same picture, unscaled, still readable.
        dialog->show();
        QVERIFY(QTest::qWaitForWindowExposed(dialog.get()));
        const QImage screen = dialog->qrLabel()->grab().toImage().convertToFormat(QImage::Format_RGB32);
        // Needed beside the decoding, because a slightly scaled or blurred code may well still be
        // readable.
        QVERIFY(containsUnscaled(screen, qr));
        QCOMPARE(decodeQr(screen, artifact(QStringLiteral("qr-screen.png"))), url);
    }

    void statusNamesThePort()
    {
        auto dialog = makeDialog();
        QCOMPARE(dialog->statusLabel()->text(),
                 QStringLiteral("● 局域网服务运行中 (端口: 8080) | 确保手机与电脑连入同一 Wi-Fi"));
        QCOMPARE(dialog->windowTitle(), QStringLiteral("手机扫码免安装互传"));
        // The dialog is not shown, so isVisible() would be false in any case. isVisibleTo() tells
        // whether the banner would appear along with the dialog.
        QVERIFY(!dialog->uploadBanner()->isVisibleTo(dialog.get()));
    }

    void followsTheServer()
    {
        auto dialog = makeDialog();
        QVERIFY(server()->start(8090)); // a restart on another port
        QCOMPARE(dialog->urlEdit()->text(), QStringLiteral("http://127.0.0.1:8090"));
        QVERIFY2(dialog->statusLabel()->text().contains(QStringLiteral("(端口: 8090)")), qPrintable(dialog->statusLabel()->text()));
        QCOMPARE(decodeQr(shownQr(*dialog), artifact(QStringLiteral("qr.png"))), QStringLiteral("http://127.0.0.1:8090"));

        // The surrounding blanks must not reach the address, and the port stays the one of the
        // restart.
        server()->setPreferredHost(QStringLiteral("  10.20.30.40 "));
        QCOMPARE(dialog->urlEdit()->text(), QStringLiteral("http://10.20.30.40:8090"));
        QCOMPARE(decodeQr(shownQr(*dialog), artifact(QStringLiteral("qr.png"))), QStringLiteral("http://10.20.30.40:8090"));

        // Stopping is not followed, and closing the dialog leaves the server alone.
        server()->stop();
        // The address stays on display after the stop, although nobody answers there.
        QCOMPARE(dialog->urlEdit()->text(), QStringLiteral("http://10.20.30.40:8090"));
        QVERIFY(server()->start(8080));
        dialog->show();
        dialog->close();
        // Destroyed before the check, so that neither closing nor the destructor may stop the
        // server.
        dialog.reset();
        QVERIFY(server()->isListening());
    }

    void copyButtonCopiesAndFlashes()
    {
        auto dialog = makeDialog();
        QPushButton *copy = dialog->copyButton();
        QCOMPARE(copy->text(), QStringLiteral("复制"));
        // Kept to compare with at the end: the flash has to restore the exact style, not just
        // remove its colour.
        const QString normalStyle = copy->styleSheet();
        // Emptied so that the address found afterwards can only come from the click.
        QGuiApplication::clipboard()->clear();

        QElapsedTimer clock;
        // Started before the click, so the measured time cannot come out shorter than the timer's
        // own.
        clock.start();
        copy->click();
        QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("http://127.0.0.1:8080"));
        QCOMPARE(copy->text(), QStringLiteral("✓ 已复制"));
        QVERIFY(copy->styleSheet().contains(QLatin1String("#15803d")));
        // The timer is looked up as a child of the button, so giving it another parent breaks this
        // case.
        auto *flash = copy->findChild<QTimer *>();
        QVERIFY(flash && flash->isSingleShot());
        QCOMPARE(flash->interval(), MobileTransferDialog::CopyFlashMs);
        // Attached after the click yet in time: the timer fires from the event loop, which does
        // not run before wait().
        QSignalSpy restored(flash, &QTimer::timeout);
        QVERIFY(restored.wait(MobileTransferDialog::CopyFlashMs + 2000));
        QVERIFY(clock.elapsed() >= MobileTransferDialog::CopyFlashMs * 95 / 100); // a coarse timer may fire 5% early
        QCOMPARE(copy->text(), QStringLiteral("复制"));
        QCOMPARE(copy->styleSheet(), normalStyle);
    }

    void openInBrowserHandsOverTheAddress()
    {
        auto dialog = makeDialog();
        QCOMPARE(dialog->openBrowserButton()->text(), QStringLiteral("打开测试"));
        dialog->openBrowserButton()->click();
        // Comparing the whole list also rules out a second opening.
        QCOMPARE(m_opened, QList<QUrl>{QUrl(QStringLiteral("http://127.0.0.1:8080"))});
    }

    void uploadBannerNamesTheLatestFile_data()
    {
        QTest::addColumn<QStringList>("uploads");
        QTest::addColumn<QString>("shown");
        QTest::newRow("one file") << QStringList{"photo.jpg"} << "✓ 手机已成功上传: photo.jpg";
        QTest::newRow("the second of two") << QStringList{"first.jpg", "second.mp4"} << "✓ 手机已成功上传: second.mp4";
        QTest::newRow("a name with markup shows literally") << QStringList{Markup} << "✓ 手机已成功上传: " + Markup;
        // Guards against a name being filled in as a template: its own %1 or %2 must survive and
        // not be replaced by a later argument.
        QTest::newRow("a name with a placeholder") << QStringList{"%1 %2.txt"} << "✓ 手机已成功上传: %1 %2.txt";
    }
    void uploadBannerNamesTheLatestFile()
    {
        QFETCH(QStringList, uploads);
        QFETCH(QString, shown);
        auto dialog = makeDialog();
        dialog->show();
        QVERIFY(!dialog->uploadBanner()->isVisible());
        QCOMPARE(dialog->uploadLabel()->text(), QStringLiteral("✓ 手机已成功上传文件"));
        // Emitted in order without a pause, so the label has to follow each signal and end with
        // the last name.
        for (const QString &name : uploads)
            Q_EMIT server()->fileUploaded(name, 1234);
        QVERIFY(dialog->uploadBanner()->isVisible());
        QCOMPARE(dialog->uploadLabel()->text(), shown);
        // The text alone would not show the difference, since text() returns the raw string for
        // rich text as well. The format is what makes the markup appear literally.
        QCOMPARE(dialog->uploadLabel()->textFormat(), Qt::PlainText);
    }

    void openFolderOpensTheSaveFolder_data()
    {
        QTest::addColumn<bool>("exists");
        QTest::newRow("existing folder") << true;
        QTest::newRow("missing folder: nothing") << false;
    }
    void openFolderOpensTheSaveFolder()
    {
        QFETCH(bool, exists);
        auto dialog = makeDialog();
        Q_EMIT server()->fileUploaded(QStringLiteral("a.txt"), 1);
        // Removed after the dialog is made and the upload reported, so the folder's existence has
        // to be examined at the moment of the click. The expected list is then empty: the opener
        // is not called at all.
        if (!exists)
            QVERIFY(QDir(m_f->saveDir()).removeRecursively());
        dialog->openFolderButton()->click();
        QCOMPARE(m_opened, exists ? QList<QUrl>{QUrl::fromLocalFile(m_f->saveDir())} : QList<QUrl>{});
    }

    // A real phone client: curl uploads to the address the dialog shows.
    void uploadFromARealClientShowsTheBanner()
    {
        auto dialog = makeDialog();
        dialog->show();
        QVERIFY(QTest::qWaitForWindowExposed(dialog.get()));
        const QString address = dialog->urlEdit()->text();
        const QByteArray data = WebTest::patterned(300000);
        const QString source = artifact(QStringLiteral("upload.bin"));
        QFile file(source);
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write(data) == data.size());
        // Closed before curl starts, so that the data is fully written when the other process
        // reads the file.
        file.close();

        // A name with a blank and Chinese characters has to survive percent-encoding, the server's
        // decoding and the file system.
        const QString name = QStringLiteral("手机照片 01.jpg");
        // With --fail an HTTP error status gives a nonzero exit code, so a refused upload is
        // caught here and not first by a missing banner.
        const WebTest::CurlResult reply = WebTest::curl(
            {"--data-binary", "@" + source, "--fail",
             address + "/api/upload?filename=" + QString::fromLatin1(QUrl::toPercentEncoding(name))
                 + "&size=" + QString::number(data.size())});
        QVERIFY2(reply.exitCode == 0, reply.error.constData());
        // Keeps serving until the banner shows; the check after it decides whether it did or the
        // waiting just ended.
        WebTest::serveUntil([&] { return dialog->uploadBanner()->isVisible(); });
        QVERIFY(dialog->uploadBanner()->isVisible());
        QCOMPARE(dialog->uploadLabel()->text(), QStringLiteral("✓ 手机已成功上传: ") + name);

        QFile saved(m_f->saveDir() + QLatin1Char('/') + name);
        QVERIFY(saved.open(QIODevice::ReadOnly));
        QVERIFY(saved.readAll() == data);
        QVERIFY(UiTest::saveScreenshot(dialog.get(), QStringLiteral("mobile_dialog_real_upload")).size());
    }

    // ---- look ----

    void screenshotsOfTheMainStates_data() { UiTest::addLanguageRows(); }
    void screenshotsOfTheMainStates()
    {
        QFETCH(QString, language);
        // In force before the dialog is made and until the case ends, so all three pictures are in
        // one language.
        const UiTest::LanguageScope scope(language);
        const QString suffix = QLatin1Char('_') + language;

        // A pinned address makes the text and the code in the pictures the same on every machine.
        server()->setPreferredHost(QStringLiteral("192.168.31.108"));
        auto dialog = makeDialog();
        QVERIFY(!UiTest::saveScreenshot(dialog.get(), QStringLiteral("mobile_dialog") + suffix).isEmpty());
        Q_EMIT server()->fileUploaded(QStringLiteral("IMG_20240611_183045_家庭聚会合影（原图）.jpg"), 4812345);
        QVERIFY(!UiTest::saveScreenshot(dialog.get(), QStringLiteral("mobile_dialog_uploaded") + suffix).isEmpty());
        // The states add up: this last picture shows the banner of the upload together with the
        // copied button. It has to be taken before the flash is over.
        dialog->copyButton()->click();
        QVERIFY(!UiTest::saveScreenshot(dialog.get(), QStringLiteral("mobile_dialog_copied") + suffix).isEmpty());
    }
};

// The generated meta-object code follows the class, because the class with Q_OBJECT is defined in
// this source file and not in a header.
QTEST_MAIN(TestMobileTransferDialog)
#include "tst_mobiletransferdialog.moc"
