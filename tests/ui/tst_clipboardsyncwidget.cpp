/*
 * Drives the clipboard tab together with a real ClipboardSyncManager and checks both sides: what
 * the tab shows and what the manager stores or sends. Tests build a manager with makeManager(),
 * hand it to the tab, act through widgets or manager calls, and read the result back. List redraws
 * are deferred, so settle() or layOut() must run between a history change and a look at the cards.
 * NoteSink plays the receiving computer over a local TCP connection. Message boxes and file
 * dialogs block, so an answerer is prepared before the click that opens them.
 */
#include <QtTest>

#include "app/languagemanager.h"
#include "clipboard/clipboardsyncmanager.h"
#include "modalanswer.h"
#include "modaldialogs.h"
#include "protocol/framereader.h"
#include "ui/clipboard/clipboardsyncwidget.h"
#include "ui/clipboard/notecard.h"
#include "uilanguages.h"
#include "uitestsupport.h"

#include <QBuffer>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QImageReader>
#include <QLabel>
#include <QLayout>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTcpServer>
#include <QTcpSocket>

#include <memory>

using TransferProtocol::QuickNoteItem;
using UiTest::MessageBoxSeen;

namespace {
constexpr qint64 T0 = 1700000000000; // 2023-11-14 22:13:20 UTC
// Used as note text to check that content from another computer appears letter for letter and is
// not rendered as an image.
const QString Markup = QStringLiteral("<img src=x onerror=alert(1)>");

// Gives the same pixels for the same arguments, so an image can be compared exactly after a trip
// through PNG or the clipboard. With seed 0 the pixel at (63, 47) is red 252, green 235, blue 110;
// at x 64 red wraps to 0. The format matters too: images in different formats do not compare
// equal, so callers convert to Format_RGB32 first.
QImage gradient(int width, int height, int seed = 0)
{
    QImage image(width, height, QImage::Format_RGB32);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            image.setPixel(x, y, qRgb((x * 4 + seed) % 256, (y * 5 + seed) % 256, (x + y) % 256));
    return image;
}

QByteArray pngBytes(const QImage &image)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

// Builds a complete note, incoming unless told otherwise, and stamped T0, not m_now. Tests that
// need a missing name clear that one field afterwards.
QuickNoteItem note(const QString &id, const QString &text, bool outgoing = false)
{
    QuickNoteItem n;
    n.id = id;
    n.text = text;
    n.senderName = QStringLiteral("Alpha");
    n.senderIp = QStringLiteral("127.0.0.1");
    n.targetName = QStringLiteral("Beta");
    n.timestamp = T0;
    n.isOutgoing = outgoing;
    return n;
}

// The caption is fixed text and says 64x48 whatever the bytes hold, and the bytes need not be an
// image: tests pass plain words to get a note that does not decode. Both the type and the data are
// set because a note with the type alone is shown as text.
QuickNoteItem imageNote(const QString &id, const QByteArray &bytes)
{
    QuickNoteItem n = note(id, QStringLiteral("[截图/图片 64x48 · 1 KB]"));
    n.noteType = QStringLiteral("image");
    n.imageBase64 = QString::fromLatin1(bytes.toBase64());
    return n;
}

// The id also forms the name, so device A is listed as PC-A. The default port serves tests that
// send nothing; those that do send take the port from NoteSink.
DeviceInfo device(const QString &id, quint16 port = 45455)
{
    DeviceInfo d;
    d.id = id;
    d.name = QStringLiteral("PC-") + id;
    d.ip = QStringLiteral("127.0.0.1");
    d.tcpPort = port;
    return d;
}

// A peer's note port: the text of every note frame that arrives.
class NoteSink : public QObject
{
public:
    NoteSink()
    {
        // Port 0 lets the system choose a free port, which device() then passes on, so parallel
        // runs do not collide.
        m_server.listen(QHostAddress::LocalHost, 0);
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *socket = m_server.nextPendingConnection()) {
                // One reader per connection, kept alive by the lambda that captures it. It has to
                // outlast a single readyRead, because a frame can arrive in pieces.
                auto reader = std::make_shared<FrameReader>();
                connect(socket, &QTcpSocket::readyRead, this, [this, socket, reader] {
                    reader->append(socket->readAll());
                    TransferProtocol::Frame frame;
                    // A single read can also complete several frames, so the loop goes on until no
                    // whole frame is left.
                    while (reader->next(&frame) == FrameReader::Status::Frame)
                        texts << QuickNoteItem::fromJson(QJsonDocument::fromJson(frame.payload).object()).text;
                });
                connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            }
        });
    }
    // The leading :: is needed because this method hides the free function of the same name.
    DeviceInfo device(const QString &id) const { return ::device(id, m_server.serverPort()); }

    QStringList texts;

private:
    QTcpServer m_server;
};

// Returns null when the row does not exist or holds no card. A redraw replaces the cards, so a
// pointer from before a history change must not be used after it; ask again by row.
NoteCard *cardAt(ClipboardSyncWidget &tab, int row)
{
    QListWidget *list = tab.historyList();
    return row < list->count() ? qobject_cast<NoteCard *>(list->itemWidget(list->item(row))) : nullptr;
}

// The card's header row, left to right: widgets, and nullptr for the stretch.
// The header's widgets in order, badges and time then the buttons (null: a stretch).
QList<QWidget *> headerRow(const NoteCard *card)
{
    QList<QWidget *> row;
    // Walks the layouts, not the child widgets, because the layouts know the visual order. Item 0
    // of the card's layout is the header, which holds one sub-layout per part; a stretch has no
    // widget, so widget() gives the null that the expected lists contain.
    QLayout *rows = card->copyButton()->parentWidget()->layout()->itemAt(0)->layout();
    for (int r = 0; r < rows->count(); ++r) {
        QLayout *part = rows->itemAt(r)->layout();
        for (int i = 0; i < part->count(); ++i)
            row << part->itemAt(i)->widget();
    }
    return row;
}

// Shows the tab with its cards laid out: the list does that a moment after a resize,
// here at once.
bool layOut(ClipboardSyncWidget &tab)
{
    tab.show();
    if (!QTest::qWaitForWindowExposed(&tab))
        return false;
    // Giving a card its width can change the height its wrapped text needs, which changes the row
    // again. Layout and event handling therefore alternate a few times until the sizes settle.
    for (int i = 0; i < 3; ++i) {
        tab.historyList()->doItemsLayout();
        QCoreApplication::processEvents();
    }
    return true;
}

bool shot(ClipboardSyncWidget &tab, const QString &name)
{
    return layOut(tab) && !UiTest::saveScreenshot(&tab, name).isEmpty();
}

// Lets the tab redraw its list (on the next turn of the event loop) and the old cards go.
void settle()
{
    // Without a running event loop, processEvents() by itself leaves deleteLater() requests
    // waiting, so those events are sent explicitly. The second round picks up whatever the first
    // one posted.
    for (int i = 0; i < 2; ++i) {
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}
} // namespace

class TestClipboardSyncWidget : public QObject
{
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> m_tmp;
    // The managers read the time through this member, so changing it moves the time of a manager
    // that already exists, without any waiting.
    qint64 m_now = T0;

    // The history and settings files lie in the test's temporary folder, so two managers made in
    // one test would share them. The clock option captures this object, and a manager must
    // therefore not outlive it. Only the echo test asks for withClipboard.
    std::unique_ptr<ClipboardSyncManager> makeManager(bool withClipboard = false)
    {
        ClipboardSyncManager::Options o;
        o.historyPath = m_tmp->filePath(QStringLiteral("quick_notes.json"));
        o.settingsFile = m_tmp->filePath(QStringLiteral("settings.ini"));
        o.useClipboard = withClipboard;
        o.clock = [this] { return m_now; };
        o.textSuppressMs = 0;
        o.imageSuppressMs = 0;
        return std::make_unique<ClipboardSyncManager>(o);
    }
    static QClipboard *clipboard() { return QGuiApplication::clipboard(); }
    static QString tr(const char *source) { return LanguageManager::text(QString::fromUtf8(source)); }

private Q_SLOTS:
    void initTestCase()
    {
        // Set before any time is formatted, so that T0 reads 22:13:20 on the card whatever zone
        // the machine is in.
        qputenv("TZ", "UTC");
        UiTest::applyAppLook();
    }
    // Qt Test calls this before every test and every data row, so no row starts with the history,
    // clock or clipboard left by another. Replacing m_tmp also deletes the previous folder.
    void init()
    {
        m_tmp = std::make_unique<QTemporaryDir>();
        QVERIFY(m_tmp->isValid());
        m_now = T0;
        clipboard()->clear();
    }

    // ---- target computer ----

    // Steps: "devices A B" (setDevices with those ids), "pick B" (the user chooses B in
    // the combo), "target B" (setTargetDevice); then the combo's current id.
    void setDevicesKeepsTheChosenTarget_data()
    {
        QTest::addColumn<QStringList>("steps");
        QTest::addColumn<QString>("current");
        QTest::newRow("nothing chosen: the first") << QStringList{"devices A B"} << "A";
        QTest::newRow("the user's choice survives a refill") << QStringList{"devices A B", "pick B", "devices C B A"} << "B";
        QTest::newRow("the user's choice went offline: the first")
            << QStringList{"devices A B", "pick B", "devices C A"} << "C";
        QTest::newRow("target given before the list") << QStringList{"target B", "devices A B"} << "B";
        QTest::newRow("target given while listed selects it") << QStringList{"devices A B C", "target C"} << "C";
        QTest::newRow("unknown target keeps the current entry") << QStringList{"devices A B", "pick B", "target D"} << "B";
        QTest::newRow("unknown target, later brought by a refill")
            << QStringList{"devices A B", "target D", "devices A D"} << "D";
        // This row and the one before refill with the same two ids and differ only in order. The
        // combo still shows A while D is remembered as the wanted target, so either id counts as a
        // match and the later entry in the list is taken: A D selects D, D A selects A.
        QTest::newRow("a later entry matching the previous one wins")
            << QStringList{"devices A B", "target D", "devices D A"} << "A";
        // With only A listed, A is shown, yet B stays remembered and is selected as soon as it is
        // listed again; the next row does the same through an empty list.
        QTest::newRow("a refill never forgets the chosen id")
            << QStringList{"devices A B", "pick B", "devices A", "devices A B"} << "B";
        QTest::newRow("back from no computers online")
            << QStringList{"devices A B", "pick B", "devices", "devices A B"} << "B";
    }
    void setDevicesKeepsTheChosenTarget()
    {
        QFETCH(QStringList, steps);
        QFETCH(QString, current);
        auto manager = makeManager();
        ClipboardSyncWidget tab(manager.get());
        // Plays the steps in order: the first word is the action, the rest are ids, so "devices"
        // without ids passes an empty list.
        for (const QString &step : steps) {
            QStringList words = step.split(QLatin1Char(' '));
            const QString verb = words.takeFirst();
            if (verb == QLatin1String("devices")) {
                QList<DeviceInfo> devices;
                for (const QString &id : words)
                    devices << device(id);
                tab.setDevices(devices);
            } else if (verb == QLatin1String("pick")) {
                // The id must be in the list at this point: findData() gives -1 for an unknown id,
                // and that would clear the selection.
                tab.targetDeviceCombo()->setCurrentIndex(tab.targetDeviceCombo()->findData(words.first()));
            } else {
                tab.setTargetDevice(words.first());
            }
        }
        QCOMPARE(tab.targetDeviceCombo()->currentData().toString(), current);
        QCOMPARE(tab.targetDeviceCombo()->currentText(), QStringLiteral("PC-%1 (127.0.0.1)").arg(current));
    }

    void noComputerOnlineDisablesSending()
    {
        auto manager = makeManager();
        ClipboardSyncWidget tab(manager.get());
        QComboBox *combo = tab.targetDeviceCombo();
        QCOMPARE(combo->count(), 0); // before the first list the buttons are still enabled
        QVERIFY(tab.sendNoteButton()->isEnabled());

        // An empty list leaves one entry in the combo, a placeholder with an empty id, so the
        // count is 1 and not 0. The id is what tells it apart from a computer.
        tab.setDevices({});
        QCOMPARE(combo->count(), 1);
        QCOMPARE(combo->currentText(), QStringLiteral("暂无在线电脑"));
        QVERIFY(combo->currentData().toString().isEmpty());
        QVERIFY(!combo->isEnabled());
        QVERIFY(!tab.sendNoteButton()->isEnabled());
        QVERIFY(!tab.sendImageButton()->isEnabled());

        tab.setDevices({device("A")});
        QVERIFY(combo->isEnabled() && tab.sendNoteButton()->isEnabled() && tab.sendImageButton()->isEnabled());
    }

    // ---- the editor ----

    void characterCounter_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("count");
        QTest::newRow("empty") << "" << 0;
        QTest::newRow("Chinese") << "你好世界" << 4;
        // The count is of UTF-16 units, blanks and line breaks included: 2 spaces, a, a line
        // break, b and 2 spaces make 7. The emoji in the next row is stored as a surrogate pair,
        // hence 2.
        QTest::newRow("blanks and line breaks count") << "  a\nb  " << 7;
        QTest::newRow("an emoji is two code units") << "😀" << 2;
    }
    void characterCounter()
    {
        QFETCH(QString, text);
        QFETCH(int, count);
        auto manager = makeManager();
        ClipboardSyncWidget tab(manager.get());
        QCOMPARE(tab.charCountLabel()->text(), QStringLiteral("共 0 个字"));
        // For the empty row the editor needs other text first; otherwise nothing would change and
        // the label could pass with its initial zero.
        tab.noteEdit()->setPlainText(QStringLiteral("x"));
        tab.noteEdit()->setPlainText(text);
        QCOMPARE(tab.charCountLabel()->text(), QStringLiteral("共 %1 个字").arg(count));
    }

    void sendingANote_data()
    {
        QTest::addColumn<QString>("how"); // "button", "ctrl+return", "ctrl+enter", "return"
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("withTarget");
        QTest::addColumn<QString>("delivered"); // empty: nothing sent
        QTest::addColumn<QString>("message");   // the message box's text, empty: none
        const QString noTarget = QStringLiteral("请先在右上角选择目标电脑（需确保对方在线）。");
        QTest::newRow("button sends the trimmed text") << "button" << "  hello\n" << true << "hello" << "";
        QTest::newRow("Ctrl+Return sends") << "ctrl+return" << "line one\nline two" << true << "line one\nline two" << "";
        QTest::newRow("Ctrl+Enter (keypad) sends") << "ctrl+enter" << "keypad" << true << "keypad" << "";
        QTest::newRow("Return inserts a line break") << "return" << "no send" << true << "" << "";
        QTest::newRow("blanks only are not sent") << "button" << " \n\t " << true << "" << "";
        QTest::newRow("no target asks for one") << "button" << "hello" << false << "" << noTarget;
    }
    void sendingANote()
    {
        QFETCH(QString, how);
        QFETCH(QString, text);
        QFETCH(bool, withTarget);
        QFETCH(QString, delivered);
        QFETCH(QString, message);
        // Declared first and so destroyed last: the sink is still listening while the tab and
        // manager go away.
        NoteSink sink;
        auto manager = makeManager();
        ClipboardSyncWidget tab(manager.get());
        if (withTarget)
            tab.setDevices({sink.device("A")});
        tab.show();
        // Key events and focus checks need the active window, not just a visible one.
        QVERIFY(QTest::qWaitForWindowActive(&tab));
        QSignalSpy sent(manager.get(), &ClipboardSyncManager::noteSent);

        tab.noteEdit()->setPlainText(text);
        // setPlainText() leaves the cursor at the start, but the Return row expects its line break
        // at the end.
        tab.noteEdit()->moveCursor(QTextCursor::End);
        tab.noteEdit()->setFocus();
        MessageBoxSeen seen;
        // Must exist before the click, since a message box runs its own loop and the click returns
        // only once the box is closed. In rows without a box nothing is answered and seen keeps
        // its initial values.
        ModalAnswer answerer("QMessageBox", UiTest::answerMessageBox(&seen, QMessageBox::Ok));
        if (how == QLatin1String("button"))
            tab.sendNoteButton()->click();
        else if (how == QLatin1String("ctrl+return"))
            QTest::keyClick(tab.noteEdit(), Qt::Key_Return, Qt::ControlModifier);
        else if (how == QLatin1String("ctrl+enter"))
            QTest::keyClick(tab.noteEdit(), Qt::Key_Enter, Qt::ControlModifier | Qt::KeypadModifier);
        else
            QTest::keyClick(tab.noteEdit(), Qt::Key_Return);

        QCOMPARE(answerer.answered(), !message.isEmpty());
        if (!message.isEmpty()) {
            QCOMPARE(seen.title, QStringLiteral("提示"));
            QCOMPARE(seen.text, message);
            QCOMPARE(seen.icon, QMessageBox::Information);
        }
        if (delivered.isEmpty()) {
            QCOMPARE(sent.count(), 0);
            QVERIFY(manager->history().isEmpty());
            // When nothing is sent the draft has to survive. The Return row differs by the line
            // break it typed: "no send" becomes "no send" plus a break.
            QCOMPARE(tab.noteEdit()->toPlainText(), how == QLatin1String("return") ? text + QLatin1Char('\n') : text);
        } else {
            QCOMPARE(sent.count(), 1);
            const QuickNoteItem out = sent.at(0).at(0).value<QuickNoteItem>();
            QCOMPARE(out.text, delivered);
            QCOMPARE(out.targetName, QStringLiteral("PC-A"));
            QVERIFY(!out.isAutoSync);
            // The signal is already there, but the bytes still travel through a socket, so this
            // check polls until the sink has decoded them.
            QTRY_COMPARE(sink.texts, QStringList{delivered});
            QVERIFY(tab.noteEdit()->toPlainText().isEmpty());
        }
        if (message.isEmpty())
            QVERIFY(tab.noteEdit()->hasFocus());
    }

    void clearInputEmptiesTheEditor()
    {
        auto manager = makeManager();
        ClipboardSyncWidget tab(manager.get());
        tab.show();
        QVERIFY(QTest::qWaitForWindowActive(&tab));
        tab.noteEdit()->setPlainText(QStringLiteral("draft"));
        // Focus is moved away from the editor on purpose, so that finding it there afterwards
        // proves the clear action put it back.
        tab.clearInputButton()->setFocus();
        tab.clearInputButton()->click();
        QVERIFY(tab.noteEdit()->toPlainText().isEmpty());
        QVERIFY(tab.noteEdit()->hasFocus());
        QCOMPARE(tab.charCountLabel()->text(), QStringLiteral("共 0 个字"));
    }

    void sendingTheClipboardImage_data()
    {
        QTest::addColumn<bool>("withTarget");
        QTest::addColumn<bool>("withImage");
        QTest::addColumn<QString>("title"); // the message box, empty: none and the image is sent
        QTest::addColumn<QString>("message");
        QTest::newRow("image sent") << true << true << "" << "";
        QTest::newRow("no image on the clipboard") << true << false << "剪贴板暂无图片"
                                                   << "当前系统剪贴板中没有图片或截图内容，请先截图或复制图片后再试。";
        QTest::newRow("no target") << false << true << "提示" << "请先在右上角选择目标电脑（需确保对方在线）。";
    }
    void sendingTheClipboardImage()
    {
        QFETCH(bool, withTarget);
        QFETCH(bool, withImage);
        QFETCH(QString, title);
        QFETCH(QString, message);
        NoteSink sink;
        auto manager = makeManager();
        ClipboardSyncWidget tab(manager.get());
        if (withTarget)
            tab.setDevices({sink.device("A")});
        // Without an image the clipboard holds text, so the row covers a clipboard that is filled
        // but has no picture, not just an empty one.
        if (withImage)
            clipboard()->setImage(gradient(64, 48));
        else
            clipboard()->setText(QStringLiteral("only text"));

        MessageBoxSeen seen;
        ModalAnswer answerer("QMessageBox", UiTest::answerMessageBox(&seen, QMessageBox::Ok));
        tab.sendImageButton()->click();
        QCOMPARE(answerer.answered(), !title.isEmpty());
        QCOMPARE(seen.title, title);
        QCOMPARE(seen.text, message);
        if (title.isEmpty()) {
            QCOMPARE(manager->history().size(), 1);
            const QuickNoteItem sent = manager->history().first();
            QCOMPARE(sent.noteType, QStringLiteral("image"));
            QVERIFY(sent.text.startsWith(QStringLiteral("[截图/图片 64x48 · ")));
            QTRY_COMPARE(sink.texts.size(), 1);
        } else {
            QVERIFY(manager->history().isEmpty());
        }
    }

    // ---- switches ----

    void switchesFollowTheService()
    {
        auto manager = makeManager();
        // Turned off before the tab exists, since the constructor is expected to take the switches
        // over from the manager.
        manager->setAutoCopyReceived(false);
        ClipboardSyncWidget tab(manager.get());
        QVERIFY(!tab.autoSyncCheckBox()->isChecked());
        QVERIFY(!tab.autoCopyCheckBox()->isChecked());
        QSignalSpy changes(manager.get(), &ClipboardSyncManager::autoSyncStateChanged);

        tab.autoSyncCheckBox()->click();
        QVERIFY(manager->isAutoSyncEnabled());
        manager->setAutoSyncEnabled(false); // from elsewhere, e.g. the tray
        QVERIFY(!tab.autoSyncCheckBox()->isChecked());
        // One change comes from the click and one from the manager call. A third would mean that
        // updating the checkbox had switched the service again.
        QCOMPARE(changes.count(), 2); // no echo back and forth

        tab.autoCopyCheckBox()->click();
        QVERIFY(manager->isAutoCopyReceived());

        // A new tab starts from the saved switches.
        manager->setAutoSyncEnabled(true);
        ClipboardSyncWidget again(manager.get());
        QVERIFY(again.autoSyncCheckBox()->isChecked());
        QVERIFY(again.autoCopyCheckBox()->isChecked());
    }

    // ---- history ----

    void historyListMirrorsTheService()
    {
        auto manager = makeManager();
        ClipboardSyncWidget tab(manager.get());
        tab.show();
        QVERIFY(!tab.historyList()->isVisible());
        QVERIFY(tab.emptyHistoryLabel()->isVisible());
        QVERIFY(!tab.clearHistoryButton()->isEnabled());

        manager->addToHistory(note("n1", QStringLiteral("first")));
        manager->handleIncomingNote(note("n2", QStringLiteral("second")));
        // Both ways into the history, a direct addition and a received note, are followed by one
        // settle(), because the list is redrawn on a later turn of the event loop.
        settle();
        QVERIFY(tab.historyList()->isVisible());
        QVERIFY(!tab.emptyHistoryLabel()->isVisible());
        QVERIFY(tab.clearHistoryButton()->isEnabled());
        QCOMPARE(tab.historyList()->count(), 2);
        QCOMPARE(cardAt(tab, 0)->textView()->toPlainText(), QStringLiteral("second")); // newest first
        QCOMPARE(cardAt(tab, 1)->textView()->toPlainText(), QStringLiteral("first"));
        QCOMPARE(tab.historyList()->item(0)->sizeHint().height(), cardAt(tab, 0)->sizeHint().height());

        // A burst (an auto-sync note to each online peer) is drawn once.
        QSignalSpy redrawn(tab.historyList()->model(), &QAbstractItemModel::modelReset);
        for (const char *id : {"p1", "p2", "p3"})
            manager->addToHistory(note(id, QStringLiteral("to every peer"), true));
        // The three notes were added without returning to the event loop, so a single model reset
        // must cover them all. Two old notes and three new ones make the 5 rows below.
        settle();
        QCOMPARE(redrawn.count(), 1);
        QCOMPARE(tab.historyList()->count(), 5);

        // A tab made later shows what the service already holds.
        ClipboardSyncWidget later(manager.get());
        // No settle() here: a new tab has to fill its list while it is constructed.
        QCOMPARE(later.historyList()->count(), 5);
    }

    void clearingTheHistoryAsksFirst_data()
    {
        QTest::addColumn<int>("answer");
        QTest::addColumn<bool>("cleared");
        QTest::newRow("Yes empties it") << int(QMessageBox::Yes) << true;
        QTest::newRow("No keeps it") << int(QMessageBox::No) << false;
        QTest::newRow("closing the box keeps it") << int(QMessageBox::NoButton) << false;
    }
    void clearingTheHistoryAsksFirst()
    {
        QFETCH(int, answer);
        QFETCH(bool, cleared);
        auto manager = makeManager();
        ClipboardSyncWidget tab(manager.get());
        tab.show();
        manager->addToHistory(note("n1", QStringLiteral("one")));
        manager->addToHistory(note("n2", QStringLiteral("two")));
        settle();

        MessageBoxSeen seen;
        ModalAnswer answerer("QMessageBox", UiTest::answerMessageBox(&seen, QMessageBox::StandardButton(answer)));
        tab.clearHistoryButton()->click();
        settle();
        QVERIFY(answerer.answered());
        QCOMPARE(seen.title, QStringLiteral("确认清空"));
        QCOMPARE(seen.text, QStringLiteral("确定要清空全部便签和剪贴板历史记录吗？"));
        QCOMPARE(seen.icon, QMessageBox::Question);
        QCOMPARE(seen.buttons, QMessageBox::Yes | QMessageBox::No);
        // The history, the list, the empty label and the button's state have to change together or
        // not at all.
        QCOMPARE(manager->history().isEmpty(), cleared);
        QCOMPARE(tab.historyList()->count(), cleared ? 0 : 2);
        QCOMPARE(tab.emptyHistoryLabel()->isVisible(), cleared);
        QCOMPARE(tab.clearHistoryButton()->isEnabled(), !cleared);
    }

    void clearingAnEmptyHistoryAsksNothing()
    {
        auto manager = makeManager();
        ClipboardSyncWidget tab(manager.get());
        QSignalSpy changed(manager.get(), &ClipboardSyncManager::historyChanged);
        MessageBoxSeen seen;
        ModalAnswer answerer("QMessageBox", UiTest::answerMessageBox(&seen, QMessageBox::Yes));
        // The button is disabled while the history is empty, so a click would do nothing and prove
        // nothing. The slot is called by name instead; the name must match, or invokeMethod()
        // returns false and the test stops here.
        QVERIFY(QMetaObject::invokeMethod(&tab, "onClearHistoryClicked"));
        QCoreApplication::processEvents();
        QVERIFY(!answerer.answered());
        QCOMPARE(changed.count(), 0);
    }

    // ---- cards ----

    void cardsShowWhoWhenAndWhat_data()
    {
        QTest::addColumn<QuickNoteItem>("item");
        QTest::addColumn<QString>("badge");
        QTest::addColumn<bool>("autoBadge");
        QTest::addColumn<QString>("copyText");
        QTest::addColumn<bool>("saveButton");
        QTest::addColumn<bool>("thumbnail");
        QTest::addColumn<QString>("body"); // the text viewer's or the image line's text

        const QByteArray png = pngBytes(gradient(64, 48));
        QuickNoteItem outgoing = note("o", QStringLiteral("to Beta"), true);
        QuickNoteItem noTarget = note("o2", QStringLiteral("to someone"), true);
        noTarget.targetName.clear();
        QuickNoteItem noSender = note("i2", QStringLiteral("from someone"));
        noSender.senderName.clear();
        QuickNoteItem autoSync = note("a", QStringLiteral("copied"));
        autoSync.isAutoSync = true;
        // The type is image and there is data, so this counts as an image note with copy and save
        // buttons, but without a thumbnail because the bytes do not decode.
        QuickNoteItem broken = imageNote("b", "not an image");
        // Here the type says image but the data is empty, and the card falls back to a text note
        // showing the caption.
        QuickNoteItem imageWithoutData = note("e", QStringLiteral("no pixels"));
        imageWithoutData.noteType = QStringLiteral("image");
        QuickNoteItem markup = note("m", Markup);
        markup.senderName = QStringLiteral("<b>Mallory</b>");

        QTest::newRow("outgoing text") << outgoing << " 发送给 Beta " << false << "复制" << false << false << "to Beta";
        QTest::newRow("outgoing, no target name") << noTarget << " 发送给 对方 " << false << "复制" << false << false
                                                  << "to someone";
        QTest::newRow("incoming text") << note("i", QStringLiteral("hello")) << " 来自 Alpha " << false << "复制" << false
                                       << false << "hello";
        QTest::newRow("incoming, no sender name") << noSender << " 来自 远程设备 " << false << "复制" << false << false
                                                  << "from someone";
        QTest::newRow("auto-synced") << autoSync << " 来自 Alpha " << true << "复制" << false << false << "copied";
        QTest::newRow("image") << imageNote("p", png) << " 来自 Alpha " << false << "复制图片" << true << true
                               << "[截图/图片 64x48 · 1 KB]";
        QTest::newRow("image that does not decode") << broken << " 来自 Alpha " << false << "复制图片" << true << false
                                                    << "[截图/图片 64x48 · 1 KB]";
        QTest::newRow("image type without data is a text note")
            << imageWithoutData << " 来自 Alpha " << false << "复制" << false << false << "no pixels";
        QTest::newRow("markup from a peer shows literally")
            << markup << " 来自 <b>Mallory</b> " << false << "复制" << false << false << Markup;
    }
    void cardsShowWhoWhenAndWhat()
    {
        QFETCH(QuickNoteItem, item);
        QFETCH(QString, badge);
        QFETCH(bool, autoBadge);
        QFETCH(QString, copyText);
        QFETCH(bool, saveButton);
        QFETCH(bool, thumbnail);
        QFETCH(QString, body);
        auto manager = makeManager();
        ClipboardSyncWidget tab(manager.get());
        // The card comes back without a parent, which makes the caller its owner; inside the tab
        // the list takes over that role.
        std::unique_ptr<QWidget> widget(tab.createNoteCard(item));
        QVERIFY(widget->parent() == nullptr);
        auto *card = qobject_cast<NoteCard *>(widget.get());
        QVERIFY(card);

        QCOMPARE(card->directionBadge()->text(), badge);
        QCOMPARE(card->directionBadge()->textFormat(), Qt::PlainText);
        QCOMPARE(card->timeLabel()->text(), QStringLiteral("2023-11-14 22:13:20"));
        QCOMPARE(card->copyButton()->text(), copyText);
        QCOMPARE(card->deleteButton()->text(), QStringLiteral("删除"));
        QCOMPARE(card->saveButton() != nullptr, saveButton);
        QCOMPARE(card->thumbnailLabel() != nullptr, thumbnail);

        // The expected order is built from the card's own pointers, so any swapped, extra or
        // absent widget fails the comparison. The null marks the stretch between the time and the
        // buttons.
        QList<QWidget *> expected;
        if (autoBadge)
            expected << card->autoSyncBadge();
        expected << card->directionBadge() << card->timeLabel() << nullptr;
        if (saveButton)
            expected << card->saveButton();
        expected << card->copyButton() << card->deleteButton();
        QCOMPARE(headerRow(card), expected);
        QCOMPARE(card->autoSyncBadge() != nullptr, autoBadge);
        if (autoBadge)
            QCOMPARE(card->autoSyncBadge()->text(), QStringLiteral("剪贴板同步"));

        if (card->isImageNote()) {
            QVERIFY(!card->textView());
            QCOMPARE(card->imageTextLabel()->text(), body);
            QCOMPARE(card->imageTextLabel()->textFormat(), Qt::PlainText);
            if (thumbnail) {
                const QSize shown = card->thumbnailLabel()->pixmap().size();
                // The same scaling rule gives the expected size: the largest 4:3 rectangle that
                // fits the thumbnail limits, even if that means enlarging a small picture.
                QCOMPARE(shown, QSize(64, 48).scaled(NoteCard::ThumbnailWidth, NoteCard::ThumbnailHeight, Qt::KeepAspectRatio));
            }
        } else {
            QVERIFY(!card->imageTextLabel());
            QCOMPARE(card->textView()->toPlainText(), body);
            QVERIFY(card->textView()->isReadOnly());
            QVERIFY(card->textView()->maximumHeight() <= NoteCard::TextViewMaxHeight);
        }
    }

    void textViewerFitsItsTextUpTo100Pixels_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("scrolls");
        QStringList lines;
        for (int i = 0; i < 40; ++i)
            lines << QStringLiteral("line %1").arg(i);
        QTest::newRow("one line: a short viewer") << "a short note" << false;
        QTest::newRow("three lines") << "one\ntwo\nthree" << false;
        QTest::newRow("a long line wraps") << QString(25, QLatin1Char('w')).replace(QLatin1Char('w'), QStringLiteral("word ")) << false;
        QTest::newRow("forty lines scroll inside the card") << lines.join(QLatin1Char('\n')) << true;
    }
    void textViewerFitsItsTextUpTo100Pixels()
    {
        QFETCH(QString, text);
        QFETCH(bool, scrolls);
        auto manager = makeManager();
        ClipboardSyncWidget tab(manager.get());
        manager->addToHistory(note("n", text));
        // The width is fixed before the layout because it decides where the text wraps and so how
        // tall the viewer gets.
        tab.resize(900, 600);
        QVERIFY(layOut(tab));
        NoteCard *card = cardAt(tab, 0);
        QPlainTextEdit *view = card->textView();
        QVERIFY(view->height() <= NoteCard::TextViewMaxHeight);
        // Reaching the height limit and having something to scroll go together: short notes stay
        // below the limit with no scroll range, and forty lines meet it and scroll.
        QCOMPARE(view->height() == NoteCard::TextViewMaxHeight, scrolls);
        QCOMPARE(view->verticalScrollBar()->maximum() > 0, scrolls);
        // The list row is as tall as the card.
        QCOMPARE(tab.historyList()->visualItemRect(tab.historyList()->item(0)).height(), card->sizeHint().height());
    }

    // Names of any length and longer translations: the buttons stay whole and in view.
    void headerKeepsItsButtonsInView_data()
    {
        QTest::addColumn<int>("width");
        QTest::addColumn<bool>("elided");
        QTest::addColumn<bool>("buttonsBelow"); // in a row of their own, under the badges
        QTest::newRow("wide: the name in full") << 1400 << false << false;
        QTest::newRow("narrow: the name cut short") << 420 << true << false;
        QTest::newRow("too narrow for one row: the buttons below") << 300 << true << true;
    }
    void headerKeepsItsButtonsInView()
    {
        QFETCH(int, width);
        QFETCH(bool, elided);
        QFETCH(bool, buttonsBelow);
        auto manager = makeManager();
        ClipboardSyncWidget tab(manager.get());
        QuickNoteItem item = imageNote("p", pngBytes(gradient(64, 48)));
        item.isAutoSync = true;
        // Forty wide letters make the name too long for a narrow card, and the tags around it
        // serve the tooltip check further down.
        item.senderName = QStringLiteral("<b>%1</b>").arg(QString(40, QLatin1Char('M')));
        std::unique_ptr<QWidget> widget(tab.createNoteCard(item));
        auto *card = qobject_cast<NoteCard *>(widget.get());
        card->setMinimumSize(1, 1); // as in the list, which gives a card its width whatever it asks
        card->resize(width, card->sizeHint().height());
        card->show();
        QVERIFY(QTest::qWaitForWindowExposed(card));
        // Shortening the name and moving the buttons depend on the card's width, so the pending
        // events are handled before anything is measured.
        QCoreApplication::processEvents();

        const QString full = QStringLiteral(" 来自 %1 ").arg(item.senderName);
        QCOMPARE(card->directionBadge()->text() != full, elided);
        if (elided) {
            QVERIFY(card->directionBadge()->text().contains(QChar(0x2026)));
            // Tooltips can render rich text, so the full name must be escaped there: its opening
            // tag has to appear as text, and the raw form must be absent.
            QVERIFY(card->directionBadge()->toolTip().contains(item.senderName.toHtmlEscaped()));
            QVERIFY(!card->directionBadge()->toolTip().contains(item.senderName));
        }
        // Positions are converted to the card's coordinates to be comparable. A button whose top
        // is at or under this line is in a row below the badges; in a shared row its top lies
        // above it.
        const int badgeBottom = card->directionBadge()->mapTo(card, QPoint(0, card->directionBadge()->height())).y();
        QWidget *previous = nullptr;
        for (QPushButton *button : {card->saveButton(), card->copyButton(), card->deleteButton()}) {
            // A button narrower than its size hint would cut its label; one whose right edge
            // passes the card's width would be out of view.
            QVERIFY2(button->width() >= button->sizeHint().width(), qPrintable(button->text()));
            QVERIFY(button->mapTo(card, QPoint(button->width(), 0)).x() <= card->width());
            QCOMPARE(button->mapTo(card, QPoint(0, 0)).y() >= badgeBottom, buttonsBelow);
            if (previous) // side by side, never one over the other
                QVERIFY(button->x() >= previous->x() + previous->width());
            previous = button;
        }
    }

    void copyPutsTheNoteOnTheClipboardAndFlashes_data()
    {
        QTest::addColumn<QuickNoteItem>("item");
        QTest::addColumn<QString>("clipboardText"); // empty for images
        QTest::addColumn<bool>("clipboardImage");
        const QByteArray png = pngBytes(gradient(64, 48));
        // Copying keeps the blanks and the line break, unlike sending from the editor, which trims
        // the ends.
        QTest::newRow("text") << note("t", QStringLiteral("  exact text\n")) << "  exact text\n" << false;
        QTest::newRow("image") << imageNote("p", png) << "" << true;
        QTest::newRow("image that does not decode leaves the clipboard") << imageNote("b", "junk") << "" << false;
    }
    void copyPutsTheNoteOnTheClipboardAndFlashes()
    {
        QFETCH(QuickNoteItem, item);
        QFETCH(QString, clipboardText);
        QFETCH(bool, clipboardImage);
        auto manager = makeManager();
        ClipboardSyncWidget tab(manager.get());
        manager->addToHistory(item);
        settle();
        // Set after the card exists and just before the click, so that finding this text later
        // proves the clipboard was left alone.
        clipboard()->setText(QStringLiteral("before"));
        NoteCard *card = cardAt(tab, 0);
        QPushButton *copy = card->copyButton();
        const QString normalText = copy->text();
        const QString normalStyle = copy->styleSheet();

        QElapsedTimer clock;
        clock.start();
        copy->click();
        // The clipboard may hand the image back in another pixel format, and the comparison
        // includes the format, hence the conversion.
        if (clipboardImage)
            QCOMPARE(clipboard()->image().convertToFormat(QImage::Format_RGB32), gradient(64, 48));
        else if (!clipboardText.isEmpty())
            QCOMPARE(clipboard()->text(), clipboardText);
        else
            QCOMPARE(clipboard()->text(), QStringLiteral("before"));

        QCOMPARE(copy->text(), QStringLiteral("已复制"));
        QVERIFY(copy->styleSheet().contains(QLatin1String("#dcfce7")));
        // The timer is a child of the button, so a card that is deleted while the flash is running
        // takes it along.
        auto *flash = copy->findChild<QTimer *>();
        QVERIFY(flash);
        QVERIFY(flash->isSingleShot());
        QCOMPARE(flash->interval(), NoteCard::CopyFlashMs);
        // Attached after the click without missing anything, as no events are handled in between.
        // The two extra seconds only extend the limit for a slow machine; wait() returns as soon
        // as the timer fires.
        QSignalSpy restored(flash, &QTimer::timeout);
        QVERIFY(restored.wait(NoteCard::CopyFlashMs + 2000));
        QVERIFY(clock.elapsed() >= NoteCard::CopyFlashMs * 95 / 100); // a coarse timer may fire 5% early
        QCOMPARE(copy->text(), normalText);
        QCOMPARE(copy->styleSheet(), normalStyle);
    }

    // With auto-sync on, copying a note back from its card goes through the service's
    // echo rules like any clipboard change.
    void copyingACardBackFollowsTheEchoRules_data()
    {
        QTest::addColumn<QString>("before"); // "received text", "received image", "sent", "two received"
        QTest::addColumn<int>("cardRow");
        QTest::addColumn<int>("sends");
        QTest::newRow("the latest received text does not bounce back") << "received text" << 0 << 0;
        QTest::newRow("the latest received image does not bounce back") << "received image" << 0 << 0;
        QTest::newRow("a note just sent is not sent again") << "sent" << 0 << 0;
        QTest::newRow("an older received note goes out as new") << "two received" << 1 << 1;
    }
    void copyingACardBackFollowsTheEchoRules()
    {
        QFETCH(QString, before);
        QFETCH(int, cardRow);
        QFETCH(int, sends);
        NoteSink sink;
        auto manager = makeManager(true);
        manager->setAutoCopyReceived(false); // so the card's copy is the clipboard's first change
        manager->setAutoSyncEnabled(true);
        // The manager needs the device for automatic sends, and the tab needs it in its combo for
        // the manual send of the "sent" row.
        manager->setTargetDevices({sink.device("A")});
        ClipboardSyncWidget tab(manager.get());
        tab.setDevices({sink.device("A")});

        if (before == QLatin1String("received text")) {
            manager->handleIncomingNote(note("in", QStringLiteral("from the peer")));
        } else if (before == QLatin1String("received image")) {
            manager->handleIncomingNote(imageNote("img", ClipboardSyncManager::encodeImage(gradient(64, 48))));
        } else if (before == QLatin1String("sent")) {
            tab.noteEdit()->setPlainText(QStringLiteral("typed here"));
            tab.sendNoteButton()->click();
        } else {
            // The newest note is on top, so row 1 is the older one. The latest received note would
            // be held back as an echo, but the older one counts as new and goes out once.
            manager->handleIncomingNote(note("old", QStringLiteral("older note")));
            manager->handleIncomingNote(note("new", QStringLiteral("newer note")));
        }
        settle();
        m_now += 1000; // past the echo window of any send
        // Created after the setup, so the manual send of the "sent" row is not counted.
        QSignalSpy sent(manager.get(), &ClipboardSyncManager::noteSent);
        cardAt(tab, cardRow)->copyButton()->click();
        QCOMPARE(sent.count(), sends);
        if (sends) {
            QVERIFY(sent.at(0).at(0).value<QuickNoteItem>().isAutoSync);
            QCOMPARE(sent.at(0).at(0).value<QuickNoteItem>().text, QStringLiteral("older note"));
        }
    }

    void savingAnImage_data()
    {
        QTest::addColumn<QString>("fileName"); // empty: the dialog is cancelled
        QTest::addColumn<QByteArray>("format"); // empty: nothing written
        QTest::newRow("png") << "saved.png" << QByteArray("png");
        QTest::newRow("jpg") << "saved.jpg" << QByteArray("jpeg");
        QTest::newRow("unknown ending writes nothing") << "saved.xyz" << QByteArray();
        QTest::newRow("cancelled") << "" << QByteArray();
    }
    void savingAnImage()
    {
        QFETCH(QString, fileName);
        QFETCH(QByteArray, format);
        auto manager = makeManager();
        ClipboardSyncWidget tab(manager.get());
        tab.show();
        const QImage image = gradient(64, 48);
        manager->addToHistory(imageNote("p", pngBytes(image)));
        settle();

        // A folder of its own: an earlier row's file beside it could be picked up by the
        // dialog's list once it has loaded the folder.
        QTemporaryDir folder(m_tmp->filePath(QStringLiteral("save-XXXXXX")));
        QVERIFY(folder.isValid());
        const QString path = fileName.isEmpty() ? QString() : folder.filePath(fileName);
        UiTest::FileDialogSeen seen;
        ModalAnswer answerer("QFileDialog", UiTest::answerFileDialog(&seen, path));
        cardAt(tab, 0)->saveButton()->click();
        QVERIFY(answerer.answered());
        QCOMPARE(seen.caption, QStringLiteral("保存剪贴板图片"));
        QCOMPARE(seen.nameFilters, QStringList{QStringLiteral("图片文件 (*.png *.jpg)")});
        QCOMPARE(seen.proposed.size(), 1);
        QCOMPARE(QFileInfo(seen.proposed.first()).fileName(), QStringLiteral("screenshot.png"));

        if (format.isEmpty()) {
            QCOMPARE(QDir(folder.path()).entryList(QDir::Files), QStringList());
            return;
        }
        // Where the dialog's answer went when it is not there.
        const QStringList files = QDir(folder.path()).entryList(QDir::Files);
        // The size is 0 for a missing file as well as an empty one, so this covers both, and the
        // message lists what was written instead.
        QVERIFY2(QFileInfo(path).size() > 0, qPrintable(QStringLiteral("files: ") + files.join(QLatin1String(", "))));
        QImageReader reader(path);
        QCOMPARE(reader.format(), format);
        const QImage saved = reader.read();
        QCOMPARE(saved.size(), image.size());
        // JPEG loses detail, so only the PNG is compared pixel by pixel; for JPEG the format and
        // size have to do.
        if (format == "png")
            QCOMPARE(saved.convertToFormat(QImage::Format_RGB32), image);
    }

    void deleteRemovesExactlyThatNote()
    {
        auto manager = makeManager();
        ClipboardSyncWidget tab(manager.get());
        manager->addToHistory(note("n1", QStringLiteral("one")));
        // The ids N2 and n2 differ only in case, so a comparison that ignores case would remove
        // the wrong note or both. Newest first, the rows are n2, N2, n1, and row 1 is the one to
        // delete.
        manager->addToHistory(note("N2", QStringLiteral("two")));
        manager->addToHistory(note("n2", QStringLiteral("two, lower-case id")));
        settle();
        QCOMPARE(cardAt(tab, 1)->textView()->toPlainText(), QStringLiteral("two"));

        cardAt(tab, 1)->deleteButton()->click();
        settle();
        QStringList ids;
        for (const QuickNoteItem &n : manager->history())
            ids << n.id;
        QCOMPARE(ids, (QStringList{"n2", "n1"}));
        QCOMPARE(tab.historyList()->count(), 2);
        QCOMPARE(cardAt(tab, 0)->textView()->toPlainText(), QStringLiteral("two, lower-case id"));
        QCOMPARE(cardAt(tab, 1)->textView()->toPlainText(), QStringLiteral("one"));
    }

    // ---- look ----

    void screenshotsOfTheMainStates_data() { UiTest::addLanguageRows(); }
    void screenshotsOfTheMainStates()
    {
        QFETCH(QString, language);
        const UiTest::LanguageScope scope(language);
        const QString suffix = QLatin1Char('_') + language;

        auto manager = makeManager();
        ClipboardSyncWidget tab(manager.get());
        tab.resize(920, 560);
        tab.setDevices({});
        QVERIFY(shot(tab, QStringLiteral("clipboard_tab_empty") + suffix));

        DeviceInfo alpha = device("A");
        alpha.name = QStringLiteral("设计部-王小明的笔记本电脑");
        alpha.ip = QStringLiteral("192.168.31.108");
        tab.setDevices({alpha, device("B")});
        QuickNoteItem link = note("1", QStringLiteral("https://example.com/releases/halcyonbridge/download?build=2024.06"));
        link.senderName = alpha.name;
        manager->addToHistory(link);
        QuickNoteItem sentNote = note("2", QStringLiteral("会议改到下午三点，在三楼的大会议室。\n记得带上投影仪的转接头。"), true);
        sentNote.targetName = alpha.name;
        manager->addToHistory(sentNote);
        QuickNoteItem image = imageNote("3", pngBytes(gradient(320, 180, 40)));
        image.isAutoSync = true;
        // Replaces the fixed 64x48 caption of imageNote(), which would not fit the 320 by 180
        // picture.
        image.text = QStringLiteral("[截图/图片 320x180 · 2 KB]");
        manager->addToHistory(image);
        QuickNoteItem markup = note("4", Markup);
        markup.senderName = QStringLiteral("手机端浏览器");
        manager->addToHistory(markup);
        tab.noteEdit()->setPlainText(QStringLiteral("Wi-Fi 密码: halcyon-2024"));
        QVERIFY(shot(tab, QStringLiteral("clipboard_tab_notes") + suffix));

        // Narrow: the smallest the main window allows its tabs.
        tab.resize(760, 520);
        // shot() lays the cards out again, so the same notes are pictured as they fit the smaller
        // width.
        QVERIFY(shot(tab, QStringLiteral("clipboard_tab_narrow") + suffix));
    }
};

QTEST_MAIN(TestClipboardSyncWidget)
#include "tst_clipboardsyncwidget.moc"
