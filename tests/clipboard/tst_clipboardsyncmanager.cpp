/*
 * Runs ClipboardSyncManager against real files, the application clipboard and loopback TCP
 * connections. init gives each test a new folder and security manager; the test then builds its
 * manager, usually with make or makeSyncing, and judges it by its signals, its history, the saved
 * JSON and the bytes a FakePeer collected. The manager's clock is m_now, which tests move by hand,
 * so limits of the echo window can be hit exactly. Save delays and sockets run in real time and
 * need the event loop. Destroying a manager writes a save that is still pending, and several tests
 * read the file only after that.
 */
#include <QtTest>

#include "clipboard/clipboardsyncmanager.h"
#include "clipboard/secretclipboard.h"
#include "platform/sha256.h"
#include "protocol/framereader.h"
#include "security/sharesecuritymanager.h"

#include <QBuffer>
#include <QClipboard>
#include <QGuiApplication>
#include <QImage>
#include <QImageReader>
#include <QMimeData>
#include <QRandomGenerator>
#include <QSettings>
#include <QTcpServer>
#include <QTcpSocket>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>

using TransferProtocol::QuickNoteItem;

namespace {
constexpr qint64 T0 = 1700000000000; // the test clock's start, ms since the epoch
const QString SharedWords = QStringLiteral("shared words");

// The pattern is regular, so PNG packs it well even at 1600 pixels wide. The seed shifts red and
// green, giving a different picture of the same size, while equal arguments give equal pixels, as
// the tests that copy an image again require.
QImage gradient(int width, int height, int seed = 0)
{
    QImage image(width, height, QImage::Format_RGB32);
    for (int y = 0; y < height; ++y) {
        QRgb *line = reinterpret_cast<QRgb *>(image.scanLine(y));
        for (int x = 0; x < width; ++x)
            line[x] = qRgb((x + seed) % 256, (y * 3 + seed) % 256, (x + y) % 256);
    }
    return image;
}

// Random pixels: PNG cannot shrink them. Saturated (each channel 0 or 255) they are
// the worst case for JPEG too: at 1600 by 1600 still above 2 MiB.
QImage noise(int width, int height, bool saturated = false)
{
    // The fixed seed gives the same pixels on each run, so the encoded sizes cannot drift across
    // the limits under test.
    QRandomGenerator gen(42);
    QImage image(width, height, QImage::Format_RGB32);
    for (int y = 0; y < height; ++y) {
        QRgb *line = reinterpret_cast<QRgb *>(image.scanLine(y));
        for (int x = 0; x < width; ++x) {
            const quint32 r = gen.generate();
            // Saturated pixels use the three lowest bits: r = 5 gives red 255, green 0, blue 255.
            // Otherwise the low 24 bits are the colour itself, and the top byte is set to opaque.
            line[x] = saturated ? qRgb(r & 1 ? 255 : 0, r & 2 ? 255 : 0, r & 4 ? 255 : 0) : 0xff000000u | (r & 0xffffffu);
        }
    }
    return image;
}

// A quality of -1 leaves the choice to Qt. The result is empty if the format cannot be written.
QByteArray encoded(const QImage &image, const char *format, int quality = -1)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format, quality);
    return bytes;
}

// Gives the received-image cases a JPEG even for a small picture, for which encodeImage would
// choose PNG.
QByteArray jpegBytes(const QImage &image)
{
    return encoded(image, "JPEG", 90);
}

QByteArray readFile(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// A missing file and one that holds no array both give an empty array, so tests that must tell
// these apart check QFile::exists as well.
QJsonArray readArray(const QString &path)
{
    return QJsonDocument::fromJson(readFile(path)).array();
}

void writeFile(const QString &path, const QByteArray &data)
{
    QFile f(path);
    // A failure here marks the test as failed but returns only from this helper; the calling test
    // runs on.
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(data);
}

QuickNoteItem textNote(const QString &id, const QString &text, qint64 timestamp = T0)
{
    QuickNoteItem n;
    n.id = id;
    n.senderName = QStringLiteral("Peer");
    n.senderIp = QStringLiteral("127.0.0.1");
    n.text = text;
    n.timestamp = timestamp;
    return n;
}

QuickNoteItem imageNote(const QByteArray &bytes)
{
    // The text must not be empty, because the manager drops notes without text when it loads the
    // history.
    QuickNoteItem n = textNote(QStringLiteral("img"), QStringLiteral("[image]"));
    n.noteType = QStringLiteral("image");
    n.imageBase64 = QString::fromLatin1(bytes.toBase64());
    return n;
}

QStringList ids(const QList<QuickNoteItem> &notes)
{
    QStringList out;
    for (const QuickNoteItem &n : notes)
        out << n.id;
    return out;
}

// Collects every byte each incoming connection carried, once the sender closed it.
class FakePeer : public QObject
{
public:
    FakePeer()
    {
        // Port 0 lets the system choose a free one, which device() and port() then report.
        QVERIFY(m_server.listen(QHostAddress::LocalHost, 0));
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            // One newConnection signal may stand for several waiting connections, so the queue is
            // emptied each time.
            while (QTcpSocket *s = m_server.nextPendingConnection()) {
                connect(s, &QTcpSocket::readyRead, this, [this, s] { m_open[s] += s->readAll(); });
                connect(s, &QTcpSocket::disconnected, this, [this, s] {
                    // Adds what was still unread at the close. take() also removes the entry, so a
                    // later socket that happens to get the same address starts with no bytes. The
                    // socket is deleted later because this runs inside its own signal.
                    streams.append(m_open.take(s) + s->readAll());
                    s->deleteLater();
                });
            }
        });
    }
    DeviceInfo device(const QString &name) const
    {
        DeviceInfo d;
        d.name = name;
        d.ip = QStringLiteral("127.0.0.1");
        d.tcpPort = m_server.serverPort();
        return d;
    }
    quint16 port() const { return m_server.serverPort(); }

    QList<QByteArray> streams; // one per finished connection

private:
    QTcpServer m_server;
    QHash<QTcpSocket *, QByteArray> m_open;
};

// A listener whose accept queue is full: the kernel drops further connection
// attempts, so they get no answer at all.
class SilentListener
{
public:
    SilentListener()
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        // The port in addr is zero, so the kernel picks one, and getsockname reads it back. If any
        // call fails, m_full stays false and the test that needs this listener is skipped.
        if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr *>(&addr), len) != 0 || ::listen(m_fd, 0) != 0
            || ::getsockname(m_fd, reinterpret_cast<sockaddr *>(&addr), &len) != 0)
            return;
        m_port = ntohs(addr.sin_port);
        // Nothing ever accepts, so each connection that succeeds takes up a place in the queue.
        // The first one without an answer in 300 ms shows that the queue is full. If all eight
        // succeed, this kernel cannot give the silent case and isFull() stays false.
        for (int i = 0; i < 8; ++i) {
            auto filler = std::make_unique<QTcpSocket>();
            filler->connectToHost(QHostAddress::LocalHost, m_port);
            if (!filler->waitForConnected(300)) {
                m_full = true;
                return;
            }
            // Kept open, since these connections are what fills the queue.
            m_fillers.push_back(std::move(filler));
        }
    }
    ~SilentListener()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    bool isFull() const { return m_full; }
    quint16 port() const { return m_port; }

private:
    int m_fd = -1;
    quint16 m_port = 0;
    bool m_full = false;
    std::vector<std::unique_ptr<QTcpSocket>> m_fillers;
};

// Exactly one complete frame and nothing after it.
bool singleFrame(const QByteArray &stream, TransferProtocol::Frame *frame)
{
    FrameReader reader;
    reader.append(stream);
    if (reader.next(frame) != FrameReader::Status::Frame)
        return false;
    TransferProtocol::Frame extra;
    // NeedMore would also be the answer to the beginning of a second frame, so the buffer must be
    // empty as well.
    return reader.next(&extra) == FrameReader::Status::NeedMore && reader.pendingBytes() == 0;
}

// What happens in echoMatrix before the user copies something: the first three notes arrive from a
// peer, the last three leave from here.
enum class Prior { ReceivedText, ReceivedPng, ReceivedJpeg, SentByHand, AutoSyncedText, AutoSyncedImage };
} // namespace

// Lets Prior be used as a test data column. The macro has to stand at global scope, outside the
// unnamed namespace.
Q_DECLARE_METATYPE(Prior)

class TestClipboardSyncManager : public QObject
{
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> m_tmp;
    std::unique_ptr<ShareSecurityManager> m_security; // whose link settings seal the notes
    // The manager reads this through the clock function in its options, so a change takes effect
    // at once in a manager that already exists.
    qint64 m_now = T0;

    // The "notes" folder does not exist at first, so the manager must create it when it saves;
    // tests that prepare a history file call mkpath themselves.
    QString historyPath() const { return m_tmp->filePath("notes/quick_notes.json"); }
    QString settingsPath() const { return m_tmp->filePath("settings.ini"); }

    ClipboardSyncManager::Options options(bool withClipboard = false)
    {
        ClipboardSyncManager::Options o;
        o.historyPath = historyPath();
        o.settingsFile = settingsPath();
        o.useClipboard = withClipboard;
        // The lambda holds a pointer to this test object and the sealer below gets a plain pointer
        // to m_security. A manager must therefore be gone before init replaces that object, which
        // is why the tests keep their managers local.
        o.clock = [this] { return m_now; };
        // With zero delays the suppression after a clipboard write ends in the next passes of the
        // event loop, so settle() is enough and no real time has to pass.
        o.textSuppressMs = 0;
        o.imageSuppressMs = 0;
        o.sealer = FrameSealer(m_security.get());
        return o;
    }
    std::unique_ptr<ClipboardSyncManager> make(bool withClipboard = false)
    {
        return std::make_unique<ClipboardSyncManager>(options(withClipboard));
    }
    // An auto-syncing manager on the application clipboard, sending to the given peers.
    std::unique_ptr<ClipboardSyncManager> makeSyncing(const QList<DeviceInfo> &targets)
    {
        // The clipboard must be switched on here, as make() leaves it out by default. An empty
        // list of targets is allowed and stands for no peer being online.
        auto m = make(true);
        m->setAutoSyncEnabled(true);
        m->setTargetDevices(targets);
        return m;
    }
    // Lets zero-length timers (the clipboard suppression) run.
    static void settle()
    {
        for (int i = 0; i < 3; ++i)
            QCoreApplication::processEvents();
    }
    static QClipboard *clipboard() { return QGuiApplication::clipboard(); }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(QGuiApplication::clipboard());
    }
    void init()
    {
        // Replacing the old folder deletes it, so no history or settings carry over. It has to
        // come before the security manager, whose file lies inside it.
        m_tmp = std::make_unique<QTemporaryDir>();
        QVERIFY(m_tmp->isValid());
        m_security = std::make_unique<ShareSecurityManager>(m_tmp->filePath("security.json"));
        m_now = T0;
        // The clipboard outlives the single tests. It is cleared while no manager is listening, so
        // the change itself sends nothing.
        clipboard()->clear();
    }

    // ---- history ----

    void historyIsNewestFirstAndCappedAfterAddition()
    {
        auto m = make();
        // The signal is expected once per addition, including the one that pushes out an old note.
        QSignalSpy changed(m.get(), &ClipboardSyncManager::historyChanged);
        // The loop includes its upper bound and so adds one note more than fits: n0 to n200, 201
        // notes for 200 places.
        for (int i = 0; i <= ClipboardSyncManager::MaxHistory; ++i)
            m->addToHistory(textNote(QStringLiteral("n%1").arg(i), QStringLiteral("t")));
        QCOMPARE(changed.count(), ClipboardSyncManager::MaxHistory + 1);
        const QList<QuickNoteItem> h = m->history();
        QCOMPARE(h.size(), ClipboardSyncManager::MaxHistory);
        QCOMPARE(h.first().id, QStringLiteral("n200"));
        QCOMPARE(h.last().id, QStringLiteral("n1")); // n0, the oldest, went
        // Destroying the manager forces the delayed save, so the file can be read without waiting.
        m.reset();
        const QJsonArray file = readArray(historyPath());
        QCOMPARE(file.size(), ClipboardSyncManager::MaxHistory);
        QCOMPARE(file.first().toObject().value("id").toString(), QStringLiteral("n200"));
    }

    void longerFileLoadsWholeAndTrimsAtNextAddition()
    {
        QJsonArray array;
        for (int i = 0; i < 250; ++i)
            array.append(textNote(QStringLiteral("f%1").arg(i), QStringLiteral("t")).toJson());
        // Three entries that loading must drop: one without an id, one without text, and one that
        // is not an object. They sit among the first entries so that a wrong skip would shift
        // those behind them.
        array.insert(3, textNote(QString(), QStringLiteral("no id")).toJson());
        array.insert(5, textNote(QStringLiteral("no-text"), QString()).toJson());
        array.insert(7, QJsonValue(42));
        QDir().mkpath(QFileInfo(historyPath()).absolutePath());
        writeFile(historyPath(), QJsonDocument(array).toJson());

        auto m = make();
        QCOMPARE(m->history().size(), 250);
        // f3 stood at index 4 in the file, behind the entry without an id, and is back at 3 once
        // that is dropped.
        QCOMPARE(m->history().at(3).id, QStringLiteral("f3"));
        QCOMPARE(m->history().last().id, QStringLiteral("f249"));

        m->addToHistory(textNote(QStringLiteral("new"), QStringLiteral("t")));
        // The 250 loaded notes and the new one make 251. Trimming takes the oldest from the end
        // and leaves "new" and f0 to f198.
        QCOMPARE(m->history().size(), ClipboardSyncManager::MaxHistory);
        QCOMPARE(m->history().first().id, QStringLiteral("new"));
        m.reset();
        QCOMPARE(readArray(historyPath()).size(), ClipboardSyncManager::MaxHistory);
    }

    void burstOfChangesIsSavedOnceAndReloads()
    {
        auto o = options();
        // Long enough for the three additions to fall inside one delay, and short enough to wait
        // for.
        o.saveDelayMs = 50;
        auto m = std::make_unique<ClipboardSyncManager>(o);
        QuickNoteItem image = imageNote(ClipboardSyncManager::encodeImage(gradient(8, 8)));
        image.isOutgoing = true;
        image.isAutoSync = true;
        m->addToHistory(textNote(QStringLiteral("abc"), QStringLiteral("lower")));
        m->addToHistory(textNote(QStringLiteral("ABC"), QStringLiteral("upper")));
        m->addToHistory(image);
        QVERIFY2(!QFile::exists(historyPath()), "a burst is written once, after the delay");
        QTRY_VERIFY(QFile::exists(historyPath()));
        QCOMPARE(readArray(historyPath()).size(), 3);
        // The mask covers the bits of the group and of others, so only the owner may have any
        // access to the notes.
        QCOMPARE(QFile::permissions(historyPath()) & 0x0077, QFileDevice::Permissions());
        // No line break in the file means the JSON is written in compact form.
        QVERIFY(!readFile(historyPath()).contains('\n'));

        auto reloaded = make();
        QCOMPARE(reloaded->history().size(), 3);
        // Comparing the JSON covers every stored field at once, including the image data and the
        // two flags set above.
        for (int i = 0; i < 3; ++i)
            QCOMPARE(reloaded->history().at(i).toJson(), m->history().at(i).toJson());

        // Removal: exact id only; an unknown id still signals and saves.
        QSignalSpy changed(m.get(), &ClipboardSyncManager::historyChanged);
        m->removeNote(QStringLiteral("abc"));
        // "ABC" survives the removal of "abc", because ids are compared with case.
        QCOMPARE(ids(m->history()), QStringList({"img", "ABC"}));
        // The file is deleted so that a new one can only come from a later save. The removal above
        // has not been written yet, as the event loop has not run since.
        QVERIFY(QFile::remove(historyPath()));
        m->removeNote(QStringLiteral("missing"));
        QCOMPARE(changed.count(), 2);
        QCOMPARE(m->history().size(), 2);
        QTRY_VERIFY(QFile::exists(historyPath()));
        QCOMPARE(readArray(historyPath()).size(), 2);

        m->clearHistory();
        QCOMPARE(changed.count(), 3);
        // Clearing goes through the same delay as other changes, so the old content may still be
        // there for a moment.
        QTRY_COMPARE(readArray(historyPath()).size(), 0);
    }

    void pendingSaveIsWrittenAtExit()
    {
        auto m = make(); // 400 ms delay
        m->addToHistory(textNote(QStringLiteral("last"), QStringLiteral("t")));
        // The event loop has not run, so the save timer cannot have fired; the file checked below
        // comes from the destructor.
        QVERIFY(!QFile::exists(historyPath()));
        m.reset();
        QCOMPARE(readArray(historyPath()).size(), 1);
    }

    void legacyMigration_data()
    {
        QTest::addColumn<QByteArray>("file"); // null: no file
        QTest::addColumn<bool>("unwritable");
        QTest::addColumn<QStringList>("legacy"); // "id|text"
        QTest::addColumn<QStringList>("expectedIds");
        QTest::addColumn<bool>("keyRemoved");

        // Only "a" and "b" can be migrated: the second entry has no id and the third no text.
        const QStringList mixed{"a|first", "|no id", "c|", "b|second"};
        QTest::newRow("no file: valid entries migrate") << QByteArray() << false << mixed
                                                        << QStringList{"a", "b"} << true;
        QTest::newRow("object instead of array") << QByteArray("{\"x\":1}") << false << mixed
                                                 << QStringList{"a", "b"} << true;
        QTest::newRow("not JSON") << QByteArray("[{") << false << mixed << QStringList{"a", "b"} << true;
        // An empty array is a valid history, one the user may have cleared, so the old notes must
        // not come back. The object and the broken JSON above count as no history.
        QTest::newRow("empty array wins over legacy") << QByteArray("[]") << false << mixed << QStringList()
                                                      << false;
        QTest::newRow("all entries invalid") << QByteArray() << false << QStringList{"|x", "y|"} << QStringList()
                                             << false;
        // The notes are shown, but their only stored copy is still the old key, so it must stay
        // until a write has succeeded.
        QTest::newRow("file cannot be written: legacy kept") << QByteArray() << true << mixed
                                                              << QStringList{"a", "b"} << false;
    }
    void legacyMigration()
    {
        QFETCH(QByteArray, file);
        QFETCH(bool, unwritable);
        QFETCH(QStringList, legacy);
        QFETCH(QStringList, expectedIds);
        QFETCH(bool, keyRemoved);

        {
            // The settings object lives in its own block because its destructor writes the file,
            // which must be complete before the manager reads it.
            QSettings s(settingsPath(), QSettings::IniFormat);
            s.beginWriteArray("quickNotes");
            for (int i = 0; i < legacy.size(); ++i) {
                s.setArrayIndex(i);
                // "|no id" splits into an empty id and the text "no id".
                const QStringList parts = legacy.at(i).split('|');
                s.setValue("id", parts.at(0));
                s.setValue("text", parts.at(1));
                s.setValue("senderName", "Old PC");
                s.setValue("senderIp", "192.168.1.9");
                s.setValue("targetName", "Here");
                s.setValue("timestamp", T0 + i);
                s.setValue("isOutgoing", true);
                s.setValue("isAutoSync", true);
            }
            s.endArray();
        }
        auto o = options();
        if (unwritable) {
            // A folder cannot be created below a plain file, so the write fails for root too,
            // which removing write permission would not ensure.
            writeFile(m_tmp->filePath("blocker"), "a file, not a folder");
            o.historyPath = m_tmp->filePath("blocker/quick_notes.json");
        } else if (!file.isNull()) {
            QDir().mkpath(QFileInfo(historyPath()).absolutePath());
            writeFile(historyPath(), file);
        }

        ClipboardSyncManager m(o);
        QCOMPARE(ids(m.history()), expectedIds);
        // A new object is needed to read the settings as the manager left them.
        QSettings s(settingsPath(), QSettings::IniFormat);
        QCOMPARE(!s.childGroups().contains("quickNotes"), keyRemoved);
        if (keyRemoved) {
            // Written at once, not after the save delay.
            const QJsonArray written = readArray(historyPath());
            QCOMPARE(written.size(), expectedIds.size());
            const QuickNoteItem first = QuickNoteItem::fromJson(written.first().toObject());
            QCOMPARE(first.toJson(), m.history().first().toJson());
            QCOMPARE(first.senderName, QStringLiteral("Old PC"));
            QCOMPARE(first.senderIp, QStringLiteral("192.168.1.9"));
            QCOMPARE(first.targetName, QStringLiteral("Here"));
            // "a" had index 0, so its time is T0 + 0; the old time is kept and not replaced by the
            // clock.
            QCOMPARE(first.timestamp, T0);
            QVERIFY(first.isOutgoing && first.isAutoSync);
            QCOMPARE(first.noteType, QStringLiteral("text"));
        } else if (file.isNull() && !unwritable) {
            QVERIFY2(!QFile::exists(historyPath()), "nothing migrated, nothing written");
        }
    }

    void switchesAreSavedTogetherAndOnlyOnChange()
    {
        auto m = make();
        // The defaults without a settings file: sending is off, copying received notes is on.
        QVERIFY(!m->isAutoSyncEnabled());
        QVERIFY(m->isAutoCopyReceived());
        QSignalSpy state(m.get(), &ClipboardSyncManager::autoSyncStateChanged);

        m->setAutoSyncEnabled(true);
        QCOMPARE(state.count(), 1);
        QCOMPARE(state.at(0).at(0).toBool(), true);
        {
            QSettings s(settingsPath(), QSettings::IniFormat);
            // Only the sync switch was changed, yet both values are in the file, so one save
            // stores the complete pair.
            QCOMPARE(s.value("clipboardAutoSync").toBool(), true);
            QCOMPARE(s.value("clipboardAutoCopyReceived").toBool(), true);
        }
        // With the file gone, any write by the next two calls would show as a new file.
        QVERIFY(QFile::remove(settingsPath()));
        m->setAutoSyncEnabled(true);
        m->setAutoCopyReceived(true);
        QCOMPARE(state.count(), 1);
        QVERIFY2(!QFile::exists(settingsPath()), "an unchanged switch writes nothing");

        // This switch is saved without a signal, as autoSyncStateChanged belongs to the other one.
        m->setAutoCopyReceived(false);
        QCOMPARE(state.count(), 1);
        auto reloaded = make();
        QVERIFY(reloaded->isAutoSyncEnabled());
        QVERIFY(!reloaded->isAutoCopyReceived());
    }

    // ---- image encoding ----

    void encodeImage_data()
    {
        QTest::addColumn<QImage>("image");
        QTest::addColumn<QByteArray>("format"); // "" = refused
        QTest::addColumn<QSize>("size");

        QTest::newRow("null") << QImage() << QByteArray() << QSize();
        QTest::newRow("small: PNG") << gradient(320, 200) << QByteArray("png") << QSize(320, 200);
        // The longer side is reduced to 1600, a factor of 0.4, so 3000 becomes 1200. In the next
        // row the height is the longer side and the factor is 0.5, so 900 becomes 450.
        QTest::newRow("large screenshot scaled to 1600 wide") << gradient(4000, 3000) << QByteArray("png")
                                                             << QSize(1600, 1200);
        QTest::newRow("tall image scaled to 1600 high") << gradient(900, 3200) << QByteArray("png")
                                                        << QSize(450, 1600);
        // Random pixels need about 640 * 640 * 3 = 1228800 bytes as PNG, above the limit, while
        // the size in pixels needs no scaling.
        QTest::newRow("PNG above 921600 bytes: JPEG") << noise(640, 640) << QByteArray("jpeg") << QSize(640, 640);
        QTest::newRow("JPEG above 2 MiB: refused") << noise(1600, 1600, true) << QByteArray() << QSize();
    }
    void encodeImage()
    {
        QFETCH(QImage, image);
        QFETCH(QByteArray, format);
        QFETCH(QSize, size);
        // The fixtures must really cross the thresholds they stand for.
        if (format == "jpeg")
            QVERIFY(encoded(image, "PNG").size() > ClipboardSyncManager::MaxPngBytes);
        // The null image is left out, because it is refused for having no content and not for its
        // size.
        if (format.isEmpty() && !image.isNull())
            QVERIFY(encoded(image, "JPEG", ClipboardSyncManager::JpegQuality).size() > ClipboardSyncManager::MaxImageBytes);

        const QByteArray bytes = ClipboardSyncManager::encodeImage(image);
        if (format.isEmpty()) {
            QVERIFY(bytes.isEmpty());
            return;
        }
        QVERIFY(bytes.size() <= (format == "png" ? ClipboardSyncManager::MaxPngBytes
                                                 : ClipboardSyncManager::MaxImageBytes));
        // QBuffer needs an array it may modify, and bytes is const.
        QByteArray copy = bytes;
        QBuffer buffer(&copy);
        QImageReader reader(&buffer);
        // The reader recognises the format from the data itself, so this checks what was really
        // encoded.
        QCOMPARE(reader.format(), format);
        QCOMPARE(reader.read().size(), size);
    }

    // ---- delivery ----

    void noteArrivesAsOneFrame_data()
    {
        QTest::addColumn<bool>("image");
        QTest::addColumn<bool>("sealed");
        QTest::newRow("text, plain") << false << false;
        QTest::newRow("image, plain") << true << false;
        QTest::newRow("text, link encryption on") << false << true;
    }
    void noteArrivesAsOneFrame()
    {
        QFETCH(bool, image);
        QFETCH(bool, sealed);
        const QString phrase = QStringLiteral("note test phrase");
        if (sealed) {
            m_security->setEncryptionKeyPhrase(phrase);
            m_security->setEncryptionEnabled(true);
        }

        FakePeer peer;
        auto m = make();
        QSignalSpy sent(m.get(), &ClipboardSyncManager::noteSent);
        QSignalSpy status(m.get(), &ClipboardSyncManager::sendStatusMessage);
        DeviceInfo local;
        local.name = QStringLiteral("My PC");
        local.ip = QStringLiteral("127.0.0.1");
        m->setLocalDevice(local);
        if (image)
            m->sendImage(gradient(300, 200), "127.0.0.1", peer.port(), "Peer", false);
        else
            m->sendText(QStringLiteral("hello 你好"), "127.0.0.1", peer.port(), "Peer", false);

        // The signal and the history entry are there as soon as the call returns, before the
        // connection has been made. Delivery follows in the event loop.
        QCOMPARE(sent.count(), 1);
        QCOMPARE(m->history().size(), 1);
        const QuickNoteItem note = m->history().first();
        QCOMPARE(sent.at(0).at(0).value<QuickNoteItem>().toJson(), note.toJson());
        QCOMPARE(note.senderName, QStringLiteral("My PC"));
        QCOMPARE(note.targetName, QStringLiteral("Peer"));
        QVERIFY(note.isOutgoing && !note.isAutoSync);
        QCOMPARE(note.timestamp, T0);
        // The id must parse as a UUID and be written without the braces that QUuid adds by
        // default.
        QVERIFY(!QUuid::fromString(note.id).isNull() && !note.id.startsWith('{'));

        // FakePeer lists a stream only after the sender has closed, so this also checks that the
        // connection is not left open.
        QTRY_COMPARE(peer.streams.size(), 1);
        TransferProtocol::Frame frame;
        QVERIFY2(singleFrame(peer.streams.first(), &frame), "one complete frame per connection");
        QByteArray payload = frame.payload;
        if (sealed) {
            QCOMPARE(frame.type, TransferProtocol::EncryptedFrame);
            // A separate manager with its own file shares nothing with the sender but the phrase,
            // as a real peer would. Opening the frame must give back both the original packet type
            // and the payload.
            ShareSecurityManager opener(m_tmp->filePath("opener.json"));
            opener.setEncryptionKeyPhrase(phrase);
            TransferProtocol::PacketType inner;
            QVERIFY(opener.decryptFrame(frame.payload, &inner, &payload));
            QCOMPARE(inner, TransferProtocol::QuickNote);
        } else {
            QCOMPARE(frame.type, TransferProtocol::QuickNote);
        }
        // The peer receives exactly the note kept in the history, as compact JSON, whether it was
        // sealed or not.
        QCOMPARE(payload, QJsonDocument(note.toJson()).toJson(QJsonDocument::Compact));
        QCOMPARE(status.count(), 0);
    }

    void imageNoteDescribesTheImageAsPassed_data()
    {
        QTest::addColumn<QImage>("image");
        QTest::addColumn<QString>("dimensions");
        QTest::addColumn<QSize>("sentSize");
        // The note's text names the size of the picture as it was passed in, although the one sent
        // is scaled to 1600 by 1200.
        QTest::newRow("screenshot 4000x3000") << gradient(4000, 3000) << "4000x3000" << QSize(1600, 1200);
        QTest::newRow("under 2 KiB says 1 KB") << gradient(16, 16) << "16x16" << QSize(16, 16);
    }
    void imageNoteDescribesTheImageAsPassed()
    {
        QFETCH(QImage, image);
        QFETCH(QString, dimensions);
        QFETCH(QSize, sentSize);
        FakePeer peer;
        auto m = make();
        m->sendImage(image, "127.0.0.1", peer.port(), QString(), false);
        QCOMPARE(m->history().size(), 1);
        const QuickNoteItem note = m->history().first();
        const QByteArray bytes = QByteArray::fromBase64(note.imageBase64.toLatin1());
        // Encoding the same picture twice gives the same bytes, so the note can be compared with a
        // second call.
        QCOMPARE(bytes, ClipboardSyncManager::encodeImage(image));
        QCOMPARE(note.noteType, QStringLiteral("image"));
        // The division rounds down, so 1500 bytes give 1 KB; 900 bytes would give 0 and are raised
        // to 1.
        QCOMPARE(note.text, QStringLiteral("[截图/图片 %1 · %2 KB]").arg(dimensions).arg(qMax(1, int(bytes.size() / 1024))));
        QCOMPARE(QImage::fromData(bytes).size(), sentSize);
        // setLocalDevice was not called, so the built-in name for this computer is used.
        QCOMPARE(note.senderName, QStringLiteral("本机"));
        QCOMPARE(note.targetName, QStringLiteral("127.0.0.1")); // no name: the ip
    }

    void oversizeImageIsRefusedWithMessage()
    {
        FakePeer peer;
        auto m = make();
        QSignalSpy status(m.get(), &ClipboardSyncManager::sendStatusMessage);
        QSignalSpy changed(m.get(), &ClipboardSyncManager::historyChanged);
        m->sendImage(noise(1600, 1600, true), "127.0.0.1", peer.port(), "Peer", false);
        QCOMPARE(status.count(), 1);
        QCOMPARE(status.at(0).at(0).toString(), QStringLiteral("剪贴板图片压缩后仍超过 2MB 限制，建议使用文件互传发送"));
        // The second argument marks the message as an error, as it does for a failed connection.
        QCOMPARE(status.at(0).at(1).toBool(), true);
        // A refused picture must leave no entry in the history, since nothing was sent.
        QCOMPARE(changed.count(), 0);
    }

    void sendWithoutTargetOrContentDoesNothing_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QImage>("image");
        QTest::addColumn<QString>("ip");
        QTest::addColumn<int>("port");
        // Both send calls must do nothing in each row: here for lack of content, in the other two
        // rows for lack of a target although the content is fine.
        QTest::newRow("blank text, null image") << " \n\t" << QImage() << "127.0.0.1" << 45455;
        QTest::newRow("empty ip") << "hi" << gradient(8, 8) << "" << 45455;
        QTest::newRow("port 0") << "hi" << gradient(8, 8) << "127.0.0.1" << 0;
    }
    void sendWithoutTargetOrContentDoesNothing()
    {
        QFETCH(QString, text);
        QFETCH(QImage, image);
        QFETCH(QString, ip);
        QFETCH(int, port);
        auto m = make();
        QSignalSpy sent(m.get(), &ClipboardSyncManager::noteSent);
        QSignalSpy status(m.get(), &ClipboardSyncManager::sendStatusMessage);
        m->sendText(text, ip, quint16(port), "Peer", false);
        m->sendImage(image, ip, quint16(port), "Peer", false);
        QCOMPARE(sent.count(), 0);
        QCOMPARE(status.count(), 0);
        QVERIFY(m->history().isEmpty());
    }

    void unreachablePeerReportsFailure_data()
    {
        QTest::addColumn<bool>("silent"); // false: the port refuses; true: no answer at all
        QTest::addColumn<QString>("reason");
        QTest::newRow("connection refused") << false << "Connection refused";
        QTest::newRow("no answer within the connect limit") << true << "Socket operation timed out";
    }
    void unreachablePeerReportsFailure()
    {
        QFETCH(bool, silent);
        QFETCH(QString, reason);
        std::unique_ptr<SilentListener> listener;
        quint16 port = 0;
        if (silent) {
            listener = std::make_unique<SilentListener>();
            if (!listener->isFull())
                QSKIP("this kernel answers connections beyond a full accept queue");
            port = listener->port();
        } else {
            // Listening briefly yields a port that was free a moment ago. The server closes at the
            // end of this block, and connections to that port are then refused.
            QTcpServer closed;
            QVERIFY(closed.listen(QHostAddress::LocalHost, 0));
            port = closed.serverPort();
        }
        auto o = options();
        // The refusal must be reported within the 10 seconds waited below, far less than this
        // limit of ten minutes, so the report cannot come from the timeout.
        o.connectTimeoutMs = silent ? 200 : 600000; // a refusal must not wait for the limit
        ClipboardSyncManager m(o);
        QSignalSpy sent(&m, &ClipboardSyncManager::noteSent);
        QSignalSpy status(&m, &ClipboardSyncManager::sendStatusMessage);
        m.sendText("lost", "127.0.0.1", port, "Peer", false);
        // noteSent means the note was handed over for sending, not that it arrived; the failure
        // comes later as a status message.
        QCOMPARE(sent.count(), 1);
        QCOMPARE(status.count(), 0);
        QVERIFY(status.wait(10000));
        QCOMPARE(status.at(0).at(0).toString(), QStringLiteral("向 Peer 发送便签失败: %1").arg(reason));
        QCOMPARE(status.at(0).at(1).toBool(), true);
        // The sockets are children of the manager and may be deleted only in a later pass of the
        // event loop, hence the wait.
        QTRY_COMPARE(m.findChildren<QTcpSocket *>().size(), 0); // released on this path too
        QCOMPARE(status.count(), 1);
        QCOMPARE(m.history().size(), 1); // stays as sent
        QVERIFY(m.history().first().isOutgoing);
    }

    // ---- incoming ----

    void incomingNoteIsStampedMarkedAndCopied()
    {
        auto m = make(true);
        QSignalSpy received(m.get(), &ClipboardSyncManager::noteReceived);
        bool inHistoryFirst = false;
        // Records, while the signal is being emitted, whether the note is already in the history,
        // since receivers may look it up there.
        connect(m.get(), &ClipboardSyncManager::noteReceived, this,
                [&](const QuickNoteItem &n) { inHistoryFirst = m->history().first().id == n.id; });
        // A time of 0 asks for a stamp from the local clock. The outgoing flag is the sender's
        // view and must be reset here, while the auto-sync flag is kept.
        QuickNoteItem note = textNote("in1", "  padded text\n", 0);
        note.isOutgoing = true;
        note.isAutoSync = true;
        // Moved so that the stamp differs from T0, the default time of the test notes.
        m_now = T0 + 5;
        m->handleIncomingNote(note);
        QCOMPARE(received.count(), 1);
        QVERIFY(inHistoryFirst);
        const QuickNoteItem stored = m->history().first();
        QCOMPARE(stored.timestamp, T0 + 5);
        QVERIFY(!stored.isOutgoing);
        QVERIFY(stored.isAutoSync);
        // The clipboard gets the text exactly as received; blanks are ignored only when texts are
        // compared or auto-sent.
        QCOMPARE(clipboard()->text(), QStringLiteral("  padded text\n"));

        // An image that does not decode: kept in the history, clipboard untouched.
        m->handleIncomingNote(imageNote("not an image"));
        QCOMPARE(received.count(), 2);
        QCOMPARE(m->history().size(), 2);
        QCOMPARE(clipboard()->text(), QStringLiteral("  padded text\n"));

        // Auto-copy off: history only.
        m->setAutoCopyReceived(false);
        m->handleIncomingNote(textNote("in2", "quiet", T0 - 1));
        // A note that brings its own time keeps it, even if that is older than the notes below it:
        // the order follows arrival.
        QCOMPARE(m->history().first().timestamp, T0 - 1);
        QCOMPARE(clipboard()->text(), QStringLiteral("  padded text\n"));
    }

    // ---- auto-sync and echo suppression ----

    void autoSyncSendsToEveryPeer()
    {
        FakePeer alpha, beta;
        auto m = makeSyncing({alpha.device("Alpha"), beta.device("Beta")});
        // The manager reacts to the clipboard's change signal inside this call, so the history can
        // be read right after it.
        clipboard()->setText(QStringLiteral("  a word  "));
        const QList<QuickNoteItem> h = m->history();
        // Each peer gets a note of its own, so one copy makes two history entries.
        QCOMPARE(h.size(), 2);
        QCOMPARE(h.at(1).targetName, QStringLiteral("Alpha")); // list order: Alpha first, so older
        QCOMPARE(h.at(0).targetName, QStringLiteral("Beta"));
        for (const QuickNoteItem &n : h) {
            QCOMPARE(n.text, QStringLiteral("a word"));
            QVERIFY(n.isAutoSync && n.isOutgoing);
        }
        QTRY_COMPARE(alpha.streams.size(), 1);
        QTRY_COMPARE(beta.streams.size(), 1);
        for (const QByteArray &stream : {alpha.streams.first(), beta.streams.first()}) {
            TransferProtocol::Frame frame;
            QVERIFY(singleFrame(stream, &frame));
            QCOMPARE(frame.type, TransferProtocol::QuickNote);
            QCOMPARE(QuickNoteItem::fromJson(QJsonDocument::fromJson(frame.payload).object()).text,
                     QStringLiteral("a word"));
        }
    }

    // What happened before, then what the user copies a second later.
    void echoMatrix_data()
    {
        QTest::addColumn<bool>("autoCopy");
        QTest::addColumn<Prior>("prior");
        QTest::addColumn<QVariant>("copied"); // QString or QImage
        QTest::addColumn<int>("priorSends");
        QTest::addColumn<int>("copySends");

        const QImage a = gradient(64, 48);
        const QImage b = gradient(64, 48, 99);
        // The picture as a receiver decodes it from the JPEG, which is what the user would copy
        // again from the clipboard.
        const QImage jpegA = QImage::fromData(jpegBytes(a));
        const QVariant same(SharedWords), padded(QStringLiteral("  shared words\n")),
            other(QStringLiteral("other words"));

        QTest::newRow("received text written to clipboard, copied again") << true << Prior::ReceivedText << same << 0 << 0;
        // With auto-copy off the received text never reached the clipboard, but it must still be
        // remembered, or the user's copy would send it back to where it came from.
        QTest::newRow("received text not written, copied by user") << false << Prior::ReceivedText << same << 0 << 0;
        QTest::newRow("received text, copied with blanks") << true << Prior::ReceivedText << padded << 0 << 0;
        QTest::newRow("received text, new text copied") << true << Prior::ReceivedText << other << 0 << 1;
        QTest::newRow("received image written to clipboard, copied again") << true << Prior::ReceivedPng << QVariant(a) << 0 << 0;
        QTest::newRow("received image not written, copied by user") << false << Prior::ReceivedPng << QVariant(a) << 0 << 0;
        QTest::newRow("received image, new image copied") << true << Prior::ReceivedPng << QVariant(b) << 0 << 1;
        // A remembered image does not hold back text: the two kinds are compared separately.
        QTest::newRow("received image, text copied") << true << Prior::ReceivedPng << same << 0 << 1;
        // The copied pixels are encoded anew as PNG, so their bytes differ from the received JPEG
        // and the picture goes out once. The 0 before it shows that writing the picture to the
        // clipboard on arrival did not send it.
        QTest::newRow("received JPEG: not bounced, but re-encodes as new") << true << Prior::ReceivedJpeg << QVariant(jpegA) << 0 << 1;
        QTest::newRow("text sent by hand, copied") << true << Prior::SentByHand << same << 1 << 0;
        QTest::newRow("text sent by hand, copied with blanks") << true << Prior::SentByHand << padded << 1 << 0;
        QTest::newRow("auto-synced text copied again") << true << Prior::AutoSyncedText << same << 1 << 0;
        QTest::newRow("auto-synced text, new text copied") << true << Prior::AutoSyncedText << other << 1 << 1;
        QTest::newRow("auto-synced image copied again") << true << Prior::AutoSyncedImage << QVariant(a) << 1 << 0;
        QTest::newRow("auto-synced image, new image copied") << true << Prior::AutoSyncedImage << QVariant(b) << 1 << 1;
    }
    void echoMatrix()
    {
        QFETCH(bool, autoCopy);
        QFETCH(Prior, prior);
        QFETCH(QVariant, copied);
        QFETCH(int, priorSends);
        QFETCH(int, copySends);
        const QImage a = gradient(64, 48);

        FakePeer peer;
        auto m = makeSyncing({peer.device("Peer")});
        m->setAutoCopyReceived(autoCopy);
        QSignalSpy sent(m.get(), &ClipboardSyncManager::noteSent);
        switch (prior) {
        case Prior::ReceivedText:
            // Blanks around the received text check that both sides are trimmed before they are
            // compared.
            m->handleIncomingNote(textNote("in", QStringLiteral(" %1 ").arg(SharedWords)));
            break;
        case Prior::ReceivedPng:
            m->handleIncomingNote(imageNote(ClipboardSyncManager::encodeImage(a)));
            break;
        case Prior::ReceivedJpeg:
            m->handleIncomingNote(imageNote(jpegBytes(a)));
            break;
        case Prior::SentByHand:
            m->sendText(SharedWords, "127.0.0.1", peer.port(), "Peer", false);
            break;
        case Prior::AutoSyncedText:
            clipboard()->setText(SharedWords);
            break;
        case Prior::AutoSyncedImage:
            clipboard()->setImage(a);
            break;
        }
        QCOMPARE(sent.count(), priorSends);
        // Ends the suppression that a clipboard write of the manager started. Otherwise the copy
        // below could be dropped for that reason and not for its content.
        settle();
        // A second is beyond the 800 ms echo window, so only the comparison of contents can still
        // hold back the copy.
        m_now += 1000;
        sent.clear();
        if (copied.typeId() == QMetaType::QImage)
            clipboard()->setImage(copied.value<QImage>());
        else
            clipboard()->setText(copied.toString());
        QCOMPARE(sent.count(), copySends);
    }

    void changesWithinEchoWindowAreDropped_data()
    {
        QTest::addColumn<int>("afterMs");
        QTest::addColumn<int>("sends");
        QTest::newRow("500 ms: dropped") << 500 << 0;
        QTest::newRow("799 ms: dropped") << 799 << 0;
        QTest::newRow("800 ms: handled") << 800 << 1;
    }
    void changesWithinEchoWindowAreDropped()
    {
        QFETCH(int, afterMs);
        QFETCH(int, sends);
        FakePeer peer;
        auto m = makeSyncing({peer.device("Peer")});
        // Sending by hand starts the echo window. The text copied later is different, so only the
        // time since this call decides whether it is sent.
        m->sendText("typed", "127.0.0.1", peer.port(), "Peer", false);
        QSignalSpy sent(m.get(), &ClipboardSyncManager::noteSent);
        m_now += afterMs;
        clipboard()->setText("copied");
        QCOMPARE(sent.count(), sends);
    }

    void autoSyncOffOrNoPeerLeavesNoTrace()
    {
        FakePeer peer;
        auto m = makeSyncing({});
        QSignalSpy sent(m.get(), &ClipboardSyncManager::noteSent);
        const QImage image = gradient(64, 48);
        // With no peer this picture reaches nobody. It must not be remembered as sent, or copying
        // it again below would be taken for an echo and dropped.
        clipboard()->setImage(image); // no peer online
        m->setAutoSyncEnabled(false);
        m->setTargetDevices({peer.device("Peer")});
        // The same rule for text: what is copied while the switch is off must still go out when it
        // is copied again later.
        clipboard()->setText("while off");
        QCOMPARE(sent.count(), 0);

        m->setAutoSyncEnabled(true);
        clipboard()->setImage(image);
        // The count is 1 after the new copy; switching auto-sync on did not send the text already
        // on the clipboard.
        QCOMPARE(sent.count(), 1);
        m_now += 1000;
        clipboard()->setText("while off");
        QCOMPARE(sent.count(), 2);
    }

    // Links that carry a share password are put on the clipboard marked secret; they
    // stay on this computer, and what is copied next goes as usual.
    void secretClipboardIsNeverSent_data()
    {
        QTest::addColumn<int>("form");
        QTest::newRow("text through SecretClipboard") << 0;
        QTest::newRow("image marked secret") << 1;
        QTest::newRow("marker with blanks and a line end") << 2;
    }
    void secretClipboardIsNeverSent()
    {
        QFETCH(int, form);
        FakePeer peer;
        auto m = makeSyncing({peer.device("Peer")});
        QSignalSpy sent(m.get(), &ClipboardSyncManager::noteSent);
        const QString link = QStringLiteral("http://192.168.1.5:8080/api/stream?shareId=s&path=a.mp4&password=1234");
        if (form == 0) {
            // The usual way for the program to place such a link. The other forms build the marked
            // data by hand, to cover images and a marker value with blanks around it.
            SecretClipboard::setText(link);
            QCOMPARE(clipboard()->text(), link);
        } else {
            auto *mime = new QMimeData;
            if (form == 1)
                mime->setImageData(gradient(64, 48));
            else
                mime->setText(link);
            mime->setData(SecretClipboard::HintFormat, form == 1 ? QByteArray("secret") : QByteArray(" secret\n"));
            // The clipboard takes ownership of the data object, so it is not deleted here.
            clipboard()->setMimeData(mime);
        }
        QVERIFY(SecretClipboard::isSecret(clipboard()->mimeData()));
        QCOMPARE(sent.count(), 0);
        // The link is kept out of the history as well, and so out of the saved file.
        QVERIFY(m->history().isEmpty());

        // Moves past the echo window, so that the plain text is judged by its own content.
        m_now += 1000;
        clipboard()->setText(QStringLiteral("plain words"));
        QVERIFY(!SecretClipboard::isSecret(clipboard()->mimeData()));
        QCOMPARE(sent.count(), 1);
        QTRY_COMPARE(peer.streams.size(), 1);
        // The one stream received belongs to the plain text, and no part of the link travelled
        // with it.
        QVERIFY(!peer.streams.first().contains("password"));
    }

    void autoSyncFallsBackToTextWhenImageTooLarge()
    {
        FakePeer peer;
        auto m = makeSyncing({peer.device("Peer")});
        QSignalSpy sent(m.get(), &ClipboardSyncManager::noteSent);
        QSignalSpy status(m.get(), &ClipboardSyncManager::sendStatusMessage);
        auto *mime = new QMimeData;
        // Too large even as JPEG, so only the text next to it can be sent.
        mime->setImageData(noise(1600, 1600, true));
        mime->setText("caption");
        clipboard()->setMimeData(mime);
        QCOMPARE(sent.count(), 1);
        QCOMPARE(m->history().first().noteType, QStringLiteral("text"));
        QCOMPARE(m->history().first().text, QStringLiteral("caption"));
        // Unlike sendImage called by hand, auto-sync says nothing about the refused picture.
        QCOMPARE(status.count(), 0);

        // Each copy from here on is placed outside the echo window, so only its length decides.
        m_now += 1000;
        clipboard()->setText(QString(ClipboardSyncManager::MaxTextLength + 1, QChar('x')));
        QCOMPARE(sent.count(), 1); // too long for auto-sync
        m_now += 1000;
        // The limit itself is still allowed; one character more, as above, is not sent.
        clipboard()->setText(QString(ClipboardSyncManager::MaxTextLength, QChar('x')));
        QCOMPARE(sent.count(), 2);
    }
};

// This test needs a GUI application, because the clipboard does not exist without one.
QTEST_MAIN(TestClipboardSyncManager)
#include "tst_clipboardsyncmanager.moc"
