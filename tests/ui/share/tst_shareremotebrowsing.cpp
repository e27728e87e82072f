// Browsing another computer's shares from the tab against a real serving side in the
// test's own network namespace: the peer receiver (share requests) on 45455 and the
// web server on 8080, both on this HOME's registry.

#include <QtTest>

#include "shareuitestsupport.h"
#include "testfiles.h"
#include "testimages.h"
#include "uitestsupport.h"

#include "clipboard/clipboardsyncmanager.h"
#include "clipboard/secretclipboard.h"
#include "security/sharesecuritymanager.h"
#include "sharing/sharemanager.h"
#include "sharing/sharerequesthandler.h"
#include "transfer/transferreceiver.h"
#include "ui/share/mediapreviewdialog.h"
#include "ui/share/shareviewwidget.h"
#include "web/webtransferserver.h"

#include <QClipboard>
#include <QComboBox>
#include <QListWidget>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QTableWidget>

using ShareUi::remoteTable;
using ShareUi::rowNamed;
using ShareUi::translated;

namespace {

} // namespace

// The serving side and its two shares are set up once for the whole run, while each case gets a
// new tab that starts at the peer's share list. Both sides use the same ShareManager instance, so
// the tests can look up ids the tab is expected to receive over the network.
class TestShareRemoteBrowsing : public QObject
{
    Q_OBJECT

    QString m_root;
    std::unique_ptr<TransferReceiver> m_receiver;
    std::unique_ptr<WebTransferServer> m_web;
    // Works with m_web through a plain pointer and must go first. cleanup() sees to that after
    // each case, and the reverse order of member destruction does so too.
    std::unique_ptr<ShareViewWidget> m_tab;
    QList<QUrl> m_opened;

    ShareManager *registry() const { return ShareManager::instance(); }
    QTableWidget *table() const { return remoteTable(m_tab.get()); }

    // Waits, serving events, until the condition holds.
    template<typename Done>
    bool waitFor(Done done, int ms = 10000)
    {
        // The condition is evaluated many times, so it has to bear repeated calls. qWait() keeps
        // the event loop running, without which neither the tab nor the servers in this process
        // could make progress.
        QElapsedTimer timer;
        timer.start();
        while (!done() && timer.elapsed() < ms)
            QTest::qWait(10);
        // Asked once more after the loop, so a condition that came true during the last wait still
        // counts.
        return done();
    }

    // Calls the slot directly instead of sending mouse events. The row must already be listed,
    // which is why the tests wait for the right listing before each call.
    void open(const QString &name) { m_tab->onRemoteItemDoubleClicked(rowNamed(table(), name), 1); }
    // The listing of that folder has arrived: every row is an entry of it.
    bool showsListing(const QString &shareId, const QString &subPath)
    {
        // The tab's location alone doesn't prove that the rows have arrived, so they are inspected
        // as well. An empty table counts as not yet loaded, which means this can't be used to wait
        // for an empty folder.
        if (m_tab->isAtShareList() || m_tab->currentShareIdentifier() != shareId || m_tab->currentFolder() != subPath
            || table()->rowCount() == 0)
            return false;
        QStringList shareIds;
        for (const auto &share : registry()->shares())
            shareIds << share.id;
        for (int row = 0; row < table()->rowCount(); ++row) {
            // A row's parent folder must equal subPath: "photos/lake.png" gives "photos", and
            // "readme.md" gives an empty string, the share's root. A share id without a slash
            // gives an empty string too, so leftover rows of the share list are ruled out by id.
            const QString path = table()->item(row, 0)->data(Qt::UserRole).toString();
            if (shareIds.contains(path) || path.section('/', 0, -2) != subPath)
                return false;
        }
        return true;
    }
    bool showsShareList() { return m_tab->isAtShareList() && rowNamed(table(), "Media") >= 0; }

    // addShare() is given no id, so tests find the one the registry assigned by the share's name.
    // The result is empty if there is no such share.
    QString shareId(const QString &name) const
    {
        for (const auto &share : registry()->shares())
            if (share.name == name)
                return share.id;
        return QString();
    }

    void refresh()
    {
        // The peer is typed in as a name with the loopback address in brackets. No port is part of
        // it, so the servers have to listen on the ports the tab expects.
        m_tab->findChild<QComboBox *>()->setEditText("Peer (127.0.0.1)");
        m_tab->onRefreshRemoteClicked();
        // init() ends with this wait. If it fails, QtTest counts init() as failed and skips the
        // case instead of running it on an empty table.
        QVERIFY(waitFor([this] { return showsShareList(); }));
    }

    MediaPreviewDialog *openPreview(const QString &name)
    {
        // The preview is opened for a single selected file, so an earlier selection is cleared
        // first.
        table()->clearSelection();
        table()->selectRow(rowNamed(table(), name));
        QTest::keyClick(m_tab.get(), Qt::Key_Space);
        // More than one preview may be a child of the tab; the last in the list is taken as the
        // one just opened. Null means the key opened nothing.
        const QList<MediaPreviewDialog *> dialogs = m_tab->findChildren<MediaPreviewDialog *>();
        return dialogs.isEmpty() ? nullptr : dialogs.last();
    }

private Q_SLOTS:
    void initTestCase()
    {
        UiTest::applyAppLook();
        m_root = QDir(qEnvironmentVariable("HB_TEST_TMP")).filePath("peer");
        QVERIFY(TestFiles::put(m_root + "/media/photos/sunset.jpg", TestImages::encoded(1600, 900, QColor("#f97316"), "JPEG")));
        QVERIFY(TestFiles::put(m_root + "/media/photos/lake.png", TestImages::encoded(800, 1000, QColor("#0ea5e9"))));
        QVERIFY(TestFiles::put(m_root + "/media/readme.md", "# Notes\nline two\n第三行\n"));
        // Zero bytes are no playable video, so the preview has to choose its page by the file's
        // name. The same goes for movie.mp4 below.
        QVERIFY(TestFiles::put(m_root + "/media/clip.mp4", QByteArray(4096, '\0')));
        QFile big(m_root + "/media/huge.png");
        QVERIFY(big.open(QIODevice::WriteOnly) && big.resize(100LL * 1024 * 1024)); // sparse
        big.close();
        QVERIFY(TestFiles::put(m_root + "/locked/secret.txt", "secret"));
        QVERIFY(TestFiles::put(m_root + "/locked/movie.mp4", QByteArray(2048, '\0')));
        QVERIFY(registry()->addShare("Media", m_root + "/media", false, false, QString()));
        // The "&" and "=" are chosen to break a URL in which the password isn't encoded.
        QVERIFY(registry()->addShare("Locked", m_root + "/locked", false, true, "p&ss=1"));
        m_receiver = std::make_unique<TransferReceiver>();
        // Attached before the server starts, so that no request can arrive without a handler for
        // it.
        ShareRequestHandler::attach(m_receiver.get(), registry());
        QVERIFY(m_receiver->startServer());
        // Checks the actual port, since a receiver listening anywhere else would leave the tab
        // waiting for an answer.
        QCOMPARE(m_receiver->serverPort(), quint16(45455));
        m_web = std::make_unique<WebTransferServer>(registry(), ShareSecurityManager::instance());
        QVERIFY(m_web->start(8080));
        QCOMPARE(m_web->port(), quint16(8080));
    }
    void init()
    {
        ShareViewWidget::Services services;
        services.webServer = m_web.get();
        // Addresses the tab wants opened are recorded and reported as opened, so this callback
        // starts no browser or player.
        services.openUrl = [this](const QUrl &url) {
            m_opened << url;
            return true;
        };
        m_tab = std::make_unique<ShareViewWidget>(services);
        m_tab->resize(1180, 660);
        m_tab->show();
        QVERIFY(QTest::qWaitForWindowExposed(m_tab.get()));
        refresh();
    }
    // Takes any preview still open along, as the dialogs are children of the tab.
    void cleanup() { m_tab.reset(); }
    void cleanupTestCase()
    {
        m_web.reset();
        m_receiver.reset();
    }

    // Wrong password: asked again; right one: listed, and kept for this computer and
    // share (no question when the share is entered again).
    void passwordsAreAskedOnceAndCached()
    {
        const QString locked = shareId("Locked");
        ShareUi::ModalAnswerer answerer;
        // The replies are queued before the share is opened and used up in order, one for each
        // password question.
        answerer.thenType("wrong").thenType("p&ss=1");
        open("Locked");
        QVERIFY(waitFor([&] { return showsListing(locked, QString()); }));
        QCOMPARE(answerer.labels.value(0),
                 translated("共享文件夹「%1」受密码保护，请输入访问 PIN 码/密码:").arg("Locked"));
        QCOMPARE(answerer.labels.value(1), translated("共享文件夹访问密码错误或需要密码，请重新输入:"));
        // Only the password that worked is kept; the rejected "wrong" must not be.
        QCOMPARE(m_tab->cachedPassword(locked), QStringLiteral("p&ss=1"));
        m_tab->onBackButtonClicked();
        QVERIFY(waitFor([this] { return showsShareList(); }));
        open("Locked");
        QVERIFY(waitFor([&] { return showsListing(locked, QString()); }));
        // Still two questions after the second visit, so the password came from the cache.
        QCOMPARE(answerer.count(), 2);
        // The password part of a stream address is encoded.
        QVERIFY(m_tab->streamUrl("secret.txt").endsWith("&password=p%26ss%3D1"));
    }

    void foldersOpenAndThumbnailsArrive()
    {
        const QString media = shareId("Media");
        open("Media");
        QVERIFY(waitFor([&] { return showsListing(media, QString()); }));
        open("photos");
        QVERIFY(waitFor([&] { return showsListing(media, "photos"); }));
        // The thumbnails bring the pictures' sizes with them.
        QVERIFY(waitFor([this] {
            // The listing itself can arrive without sizes; a width above 0 in both entries shows
            // that both thumbnails have come in.
            const auto listing = m_tab->currentListing();
            return listing.size() == 2 && listing.at(0).width > 0 && listing.at(1).width > 0;
        }));
        auto *view = m_tab->findChild<QListWidget *>("remoteIconView");
        // The item texts are checked before the view button is clicked, so the sizes must have
        // reached the icon view whether or not it is the one on show.
        for (int i = 0; i < view->count(); ++i)
            QVERIFY(view->item(i)->text().contains(QStringLiteral("×")));
        m_tab->findChild<QPushButton *>("viewModeBtn")->click();
        QVERIFY(!UiTest::saveScreenshot(m_tab.get(), "sharetab_remote_thumbnails").isEmpty());
        // Back goes up one level at a time: from photos to the root of the share, then to the list
        // of shares.
        m_tab->onBackButtonClicked();
        QVERIFY(waitFor([&] { return showsListing(media, QString()); }));
        m_tab->onBackButtonClicked();
        QVERIFY(waitFor([this] { return showsShareList(); }));
    }

    // Space opens the preview of the one selected file; each kind on its page.
    void previewPages_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<int>("page");
        QTest::addColumn<QString>("shot");
        QTest::newRow("image") << "photos/sunset.jpg" << int(MediaPreviewDialog::ImagePage) << "preview_image";
        QTest::newRow("text") << "readme.md" << int(MediaPreviewDialog::TextPage) << "preview_text";
        QTest::newRow("video") << "clip.mp4" << int(MediaPreviewDialog::StreamPage) << "preview_video";
    }
    void previewPages()
    {
        QFETCH(QString, file);
        QFETCH(int, page);
        QFETCH(QString, shot);
        open("Media");
        QVERIFY(waitFor([&] { return showsListing(shareId("Media"), QString()); }));
        if (file.contains('/')) {
            open("photos");
            QVERIFY(waitFor([&] { return showsListing(shareId("Media"), "photos"); }));
        }
        // Rows carry only the last part of the path: "photos/sunset.jpg" is looked up as
        // "sunset.jpg", and a name without a slash stays whole.
        MediaPreviewDialog *dialog = openPreview(file.section('/', -1));
        QVERIFY(dialog);
        // The page is waited for because the content is fetched over the network after the dialog
        // has opened.
        QVERIFY(waitFor([&] { return dialog->currentPage() == page; }));
        if (page == MediaPreviewDialog::TextPage)
            QCOMPARE(dialog->findChild<QPlainTextEdit *>()->toPlainText(), QStringLiteral("# Notes\nline two\n第三行\n"));
        // Compared byte for byte with the file on disk, so the preview must have received the
        // original picture and not its smaller thumbnail.
        if (page == MediaPreviewDialog::ImagePage)
            QCOMPARE(dialog->fetchedData(), TestFiles::read(m_root + "/media/" + file));
        QTest::qWait(50);
        QVERIFY(!UiTest::saveScreenshot(dialog, "sharetab_" + shot).isEmpty());
        dialog->close();
    }

    void hugeImageIsRefusedAtTheLimit()
    {
        open("Media");
        QVERIFY(waitFor([&] { return showsListing(shareId("Media"), QString()); }));
        MediaPreviewDialog *dialog = openPreview("huge.png");
        QVERIFY(dialog);
        // The sparse file is 100 MB, well over the limit of 64, and takes up next to no disk
        // space.
        const QString limit = translated("文件超过 %1 MB 的预览上限，请下载到本地查看").arg(64);
        QVERIFY(waitFor([&] { return dialog->statusText().contains(limit); }));
        // A refusal leaves the dialog on its loading page with the reason as status text, and no
        // part of the file is kept.
        QCOMPARE(dialog->currentPage(), int(MediaPreviewDialog::LoadingPage));
        QVERIFY(dialog->fetchedData().isEmpty());
        QVERIFY(!UiTest::saveScreenshot(dialog, "sharetab_preview_refused").isEmpty());
        dialog->close();
    }

    // "Download" in the dialog copies the previewed file, whatever is selected now.
    void downloadFromTheDialogCopiesThatFile()
    {
        const QString save = QDir(qEnvironmentVariable("HB_TEST_TMP")).filePath("save");
        QDir().mkpath(save);
        m_tab->setSaveDirectory(save);
        open("Media");
        QVERIFY(waitFor([&] { return showsListing(shareId("Media"), QString()); }));
        MediaPreviewDialog *dialog = openPreview("clip.mp4");
        QVERIFY(dialog);
        // Moves the selection to another file after the preview has opened. A download that went
        // by the selection would now save readme.md.
        table()->clearSelection();
        table()->selectRow(rowNamed(table(), "readme.md"));
        // Set up before the click, so the signal can't be missed.
        QSignalSpy finished(m_tab.get(), &ShareViewWidget::copyFinished);
        ShareUi::childWithText<QPushButton>(dialog, translated("下载到本地"))->click();
        QVERIFY(finished.wait(10000));
        QVERIFY(QFile::exists(save + "/clip.mp4"));
        QVERIFY(!QFile::exists(save + "/readme.md"));
    }

    // A stream address with the share's password stays on this computer: the clipboard
    // holds it, marked secret, and a peer receiving the clipboard gets no note of it.
    void streamAddressWithPasswordIsNotSynced()
    {
        QProcess peer;
        const QString save = QDir(qEnvironmentVariable("HB_TEST_TMP")).filePath("peer-save");
        QDir().mkpath(save);
        // The peer is a process of its own with a different port base, so it doesn't collide with
        // the receiver on 45455 in this process.
        peer.start(qEnvironmentVariable("HB_BINARY_DIR") + "/tests/tools/hb-peer",
                   {"recv", "--save", save, "--port-base", "45470"});
        QVERIFY(peer.waitForStarted());
        QByteArray out;
        // Output is collected in one buffer, since a word may arrive in pieces and the final check
        // needs everything the peer has printed. Sending before the peer reports its server as
        // started would lose the first text.
        QVERIFY(waitFor([&] {
            out += peer.readAllStandardOutput();
            return out.contains("serverStarted");
        }));
        qint64 now = 1'000'000;
        ClipboardSyncManager::Options options;
        options.historyPath = QDir(qEnvironmentVariable("HB_TEST_TMP")).filePath("notes.json");
        options.settingsFile = QDir(qEnvironmentVariable("HB_TEST_TMP")).filePath("clip.ini");
        // Each reading moves the clock on by 2000, from 1000000 to 1002000 and so forth, so no two
        // clipboard changes seem to happen at the same time. The variable is captured by reference
        // and therefore declared before the manager.
        options.clock = [&now] { return now += 2000; };
        ClipboardSyncManager sync(options);
        sync.setAutoSyncEnabled(true);
        sync.setTargetDevices({DeviceInfo{"p", "Peer", "127.0.0.1", 45470, "linux", 0}});

        ShareUi::ModalAnswerer answerer;
        answerer.thenType("p&ss=1");
        open("Locked");
        QVERIFY(waitFor([&] { return showsListing(shareId("Locked"), QString()); }));
        const QString stream = m_tab->streamUrl("movie.mp4");
        QVERIFY(stream.contains("&password="));
        QApplication::clipboard()->setText("before");
        QVERIFY(waitFor([&] { return (out += peer.readAllStandardOutput()).contains("before"); }));
        // Through the item menu of the video.
        table()->clearSelection();
        table()->selectRow(rowNamed(table(), "movie.mp4"));
        // Queued before the menu is requested, as the menu is answered while the next call is
        // still running.
        answerer.thenChoose(translated("复制局域网串流地址"));
        m_tab->onContextMenuRequested(table()->visualItemRect(table()->item(rowNamed(table(), "movie.mp4"), 0)).center());
        QCOMPARE(QApplication::clipboard()->text(), stream);
        QVERIFY(SecretClipboard::isSecret(QApplication::clipboard()->mimeData()));
        // A plain text sent afterwards marks the end of the wait. "before" showed that syncing
        // works, and once "after" has arrived, an address sent between the two should have shown
        // up as well.
        QApplication::clipboard()->setText("after");
        QVERIFY(waitFor([&] { return (out += peer.readAllStandardOutput()).contains("after"); }));
        // Looks for two parts of the address, the file name and the parameter name, so an altered
        // or partial copy is caught too.
        QVERIFY2(!out.contains("movie.mp4") && !out.contains("password"), out.constData());
        // Closes the peer's standard input and gives it up to 5 seconds to end; a process still
        // running after that is killed when the QProcess is destroyed.
        peer.closeWriteChannel();
        peer.waitForFinished(5000);
    }
};

QTEST_MAIN(TestShareRemoteBrowsing)
#include "tst_shareremotebrowsing.moc"
