#include "clipboard/clipboardsyncmanager.h"
#include "platform/settingsstore.h"

#include "clipboard/clipboardlogging.h"
#include "clipboard/secretclipboard.h"
#include "peer/peersocket.h"
#include "platform/sha256.h"
#include "security/securityutils.h"

#include <QBuffer>
#include <QClipboard>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMimeData>
#include <QSettings>
#include <QTcpSocket>
#include <QTimer>
#include <QUuid>

using TransferProtocol::QuickNoteItem;

namespace {
const char AutoSyncKey[] = "clipboardAutoSync";
const char AutoCopyKey[] = "clipboardAutoCopyReceived";
const char LegacyNotesKey[] = "quickNotes";
const char HistoryFileName[] = "quick_notes.json";
const char ImageType[] = "image";
// The socket says nothing when a connection attempt is abandoned; this stands in
// for its error text then.
const char ConnectTimeoutText[] = "Socket operation timed out";

qint64 systemClockMs()
{
    return QDateTime::currentMSecsSinceEpoch();
}

QByteArray encodeAs(const QImage &image, const char *format, int quality)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    if (!image.save(&buffer, format, quality))
        return QByteArray();
    return bytes;
}
} // namespace

ClipboardSyncManager *ClipboardSyncManager::instance()
{
    static ClipboardSyncManager *manager = new ClipboardSyncManager;
    return manager;
}

ClipboardSyncManager::ClipboardSyncManager(QObject *parent)
    : ClipboardSyncManager(Options(), parent)
{
}

ClipboardSyncManager::ClipboardSyncManager(const Options &options, QObject *parent)
    : QObject(parent)
    , m_options(options)
    , m_clock(options.clock ? options.clock : Clock(systemClockMs))
    , m_settings(SettingsStore::open(options.settingsFile))
{
    m_saveTimer = new QTimer(this);
    m_saveTimer->setSingleShot(true);
    m_saveTimer->setInterval(m_options.saveDelayMs);
    connect(m_saveTimer, &QTimer::timeout, this, &ClipboardSyncManager::saveHistory);

    loadHistory();

    if (QClipboard *cb = clipboard())
        connect(cb, &QClipboard::dataChanged, this, &ClipboardSyncManager::onClipboardChanged);
    // The process-wide instance is never deleted: write a pending save on the way out.
    if (QCoreApplication *app = QCoreApplication::instance())
        connect(app, &QCoreApplication::aboutToQuit, this, &ClipboardSyncManager::flushPendingSave);
}

ClipboardSyncManager::~ClipboardSyncManager()
{
    flushPendingSave();
}

QClipboard *ClipboardSyncManager::clipboard() const
{
    if (!m_options.useClipboard || !qobject_cast<QGuiApplication *>(QCoreApplication::instance()))
        return nullptr;
    return QGuiApplication::clipboard();
}

// ---- switches ----

void ClipboardSyncManager::setAutoSyncEnabled(bool enabled)
{
    if (enabled == m_autoSyncEnabled)
        return;
    m_autoSyncEnabled = enabled;
    saveSettings();
    Q_EMIT autoSyncStateChanged(enabled);
}

void ClipboardSyncManager::setAutoCopyReceived(bool enabled)
{
    if (enabled == m_autoCopyReceived)
        return;
    m_autoCopyReceived = enabled;
    saveSettings();
}

void ClipboardSyncManager::saveSettings()
{
    m_settings->setValue(QLatin1String(AutoSyncKey), m_autoSyncEnabled);
    m_settings->setValue(QLatin1String(AutoCopyKey), m_autoCopyReceived);
    m_settings->sync();
}

// ---- history ----

QString ClipboardSyncManager::historyFilePath() const
{
    if (m_options.historyPath.isEmpty())
        return SecurityUtils::appDataFilePath(QLatin1String(HistoryFileName));
    QDir().mkpath(QFileInfo(m_options.historyPath).absolutePath());
    return m_options.historyPath;
}

void ClipboardSyncManager::loadHistory()
{
    m_autoSyncEnabled = m_settings->value(QLatin1String(AutoSyncKey), false).toBool();
    m_autoCopyReceived = m_settings->value(QLatin1String(AutoCopyKey), true).toBool();
    m_noteHistory.clear();
    if (!loadHistoryFile())
        migrateLegacyNotes();
}

bool ClipboardSyncManager::loadHistoryFile()
{
    QFile file(historyFilePath());
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const QJsonDocument doc = QJsonDocument::fromJson(file.readAll());
    if (!doc.isArray())
        return false;
    const QJsonArray array = doc.array();
    for (const QJsonValue &value : array) {
        const QuickNoteItem note = QuickNoteItem::fromJson(value.toObject());
        if (!note.id.isEmpty() && !note.text.isEmpty())
            m_noteHistory.append(note);
    }
    return true;
}

// Notes of older versions lived in the settings as an array of text notes.
void ClipboardSyncManager::migrateLegacyNotes()
{
    const int count = m_settings->beginReadArray(QLatin1String(LegacyNotesKey));
    for (int i = 0; i < count; ++i) {
        m_settings->setArrayIndex(i);
        QuickNoteItem note;
        note.id = m_settings->value(QStringLiteral("id")).toString();
        note.senderName = m_settings->value(QStringLiteral("senderName")).toString();
        note.senderIp = m_settings->value(QStringLiteral("senderIp")).toString();
        note.targetName = m_settings->value(QStringLiteral("targetName")).toString();
        note.text = m_settings->value(QStringLiteral("text")).toString();
        note.timestamp = m_settings->value(QStringLiteral("timestamp"), 0).toLongLong();
        note.isOutgoing = m_settings->value(QStringLiteral("isOutgoing"), false).toBool();
        note.isAutoSync = m_settings->value(QStringLiteral("isAutoSync"), false).toBool();
        if (!note.id.isEmpty() && !note.text.isEmpty())
            m_noteHistory.append(note);
    }
    m_settings->endArray();
    if (m_noteHistory.isEmpty())
        return;
    // The old copy goes only once the new one is on disk.
    if (!saveHistory())
        return;
    m_settings->remove(QLatin1String(LegacyNotesKey));
    m_settings->sync();
    qCInfo(lcClipboard) << "[ClipboardSyncManager] Moved" << m_noteHistory.size() << "notes from the settings to" << historyFilePath();
}

void ClipboardSyncManager::addToHistory(const QuickNoteItem &note)
{
    m_noteHistory.prepend(note);
    while (m_noteHistory.size() > MaxHistory)
        m_noteHistory.removeLast();
    scheduleSave();
    Q_EMIT historyChanged();
}

void ClipboardSyncManager::removeNote(const QString &id)
{
    for (qsizetype i = 0; i < m_noteHistory.size(); ++i) {
        if (m_noteHistory.at(i).id == id) {
            m_noteHistory.removeAt(i);
            break;
        }
    }
    scheduleSave();
    Q_EMIT historyChanged();
}

void ClipboardSyncManager::clearHistory()
{
    m_noteHistory.clear();
    scheduleSave();
    Q_EMIT historyChanged();
}

void ClipboardSyncManager::scheduleSave()
{
    if (m_saveTimer)
        m_saveTimer->start();
    else
        saveHistory();
}

bool ClipboardSyncManager::saveHistory()
{
    QJsonArray array;
    const qsizetype count = qMin<qsizetype>(m_noteHistory.size(), MaxHistory);
    for (qsizetype i = 0; i < count; ++i)
        array.append(m_noteHistory.at(i).toJson());
    const QString path = historyFilePath();
    // It holds clipboard contents: replaced in one step, readable by the user only.
    if (!SecurityUtils::writeFileAtomically(path, QJsonDocument(array).toJson(QJsonDocument::Compact), true)) {
        qCWarning(lcClipboard) << "[ClipboardSyncManager] Could not write" << path;
        return false;
    }
    return true;
}

void ClipboardSyncManager::flushPendingSave()
{
    if (!m_saveTimer || !m_saveTimer->isActive())
        return;
    m_saveTimer->stop();
    saveHistory();
}

// ---- peers ----

void ClipboardSyncManager::setLocalDevice(const DeviceInfo &device)
{
    m_localDevice = device;
}

void ClipboardSyncManager::setTargetDevices(const QList<DeviceInfo> &devices)
{
    m_targetDevices = devices;
}

QByteArray ClipboardSyncManager::encodeImage(const QImage &image)
{
    if (image.isNull())
        return QByteArray();
    QImage work = image;
    if (work.width() > MaxImageSide || work.height() > MaxImageSide)
        work = work.scaled(MaxImageSide, MaxImageSide, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    const QByteArray png = encodeAs(work, "PNG", -1);
    if (!png.isEmpty() && png.size() <= MaxPngBytes)
        return png;
    const QByteArray jpeg = encodeAs(work, "JPEG", JpegQuality);
    if (jpeg.isEmpty() || jpeg.size() > MaxImageBytes)
        return QByteArray();
    return jpeg;
}

QuickNoteItem ClipboardSyncManager::outgoingNote(const QString &ip, const QString &name, bool isAutoSync) const
{
    QuickNoteItem note;
    note.id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    note.senderName = m_localDevice.name.isEmpty() ? QStringLiteral("本机") : m_localDevice.name;
    note.senderIp = m_localDevice.ip;
    note.targetName = name.isEmpty() ? ip : name;
    note.timestamp = m_clock();
    note.isOutgoing = true;
    note.isAutoSync = isAutoSync;
    return note;
}

void ClipboardSyncManager::sendText(const QString &text, const QString &ip, quint16 port, const QString &name,
                                    bool isAutoSync)
{
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty() || ip.isEmpty() || port == 0)
        return;
    QuickNoteItem note = outgoingNote(ip, name, isAutoSync);
    note.text = text;
    m_lastSentText = trimmed;
    m_lastSyncTime = note.timestamp;
    addToHistory(note);
    Q_EMIT noteSent(note);
    sendNoteToDevice(note, ip, port, name);
}

void ClipboardSyncManager::sendImage(const QImage &image, const QString &ip, quint16 port, const QString &name,
                                     bool isAutoSync)
{
    if (image.isNull() || ip.isEmpty() || port == 0)
        return;
    const QByteArray bytes = encodeImage(image);
    if (bytes.isEmpty()) {
        Q_EMIT sendStatusMessage(QStringLiteral("剪贴板图片压缩后仍超过 2MB 限制，建议使用文件互传发送"), true);
        return;
    }
    QuickNoteItem note = outgoingNote(ip, name, isAutoSync);
    note.text = QStringLiteral("[截图/图片 %1x%2 · %3 KB]")
                    .arg(image.width())
                    .arg(image.height())
                    .arg(qMax<qsizetype>(1, bytes.size() / 1024));
    note.noteType = QLatin1String(ImageType);
    note.imageBase64 = QString::fromLatin1(bytes.toBase64());
    m_lastSentImageHash = Sha256::hexHash(bytes);
    m_lastSyncTime = note.timestamp;
    addToHistory(note);
    Q_EMIT noteSent(note);
    sendNoteToDevice(note, ip, port, name);
}

// One connection per note; nothing is read back.
void ClipboardSyncManager::sendNoteToDevice(const QuickNoteItem &note, const QString &ip, quint16 port,
                                            const QString &name)
{
    const QByteArray frame = m_options.sealer.makeSecurePacket(
        TransferProtocol::QuickNote, QJsonDocument(note.toJson()).toJson(QJsonDocument::Compact));

    auto *socket = new QTcpSocket(this);
    PeerSocket::prepare(socket);
    auto *timer = new QTimer(socket);
    timer->setSingleShot(true);
    timer->setInterval(m_options.connectTimeoutMs);

    // One message per note, whichever way the attempt fails.
    auto fail = [this, socket, timer, ip, port, name](const QString &reason) {
        timer->stop();
        socket->disconnect(this);
        socket->abort();
        qCWarning(lcClipboard).nospace() << "[ClipboardSyncManager] Note to " << ip << ':' << port << " failed: " << reason;
        Q_EMIT sendStatusMessage(QStringLiteral("向 %1 发送便签失败: %2").arg(name, reason), true);
        socket->deleteLater();
    };

    connect(timer, &QTimer::timeout, this, [socket, fail] {
        if (socket->state() != QAbstractSocket::ConnectedState)
            fail(QLatin1String(ConnectTimeoutText));
    });
    connect(socket, &QTcpSocket::connected, this, [socket, timer, frame] {
        timer->stop();
        socket->write(frame);
        socket->flush();
    });
    connect(socket, &QTcpSocket::bytesWritten, this, [socket] {
        if (socket->bytesToWrite() == 0)
            socket->disconnectFromHost();
    });
    connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    connect(socket, &QTcpSocket::errorOccurred, this, [socket, fail] { fail(socket->errorString()); });

    timer->start();
    socket->connectToHost(ip, port);
}

// ---- clipboard ----

void ClipboardSyncManager::suppressClipboardFor(int ms)
{
    m_suppressClipboardChange = true;
    QTimer::singleShot(ms, this, [this] { m_suppressClipboardChange = false; });
}

void ClipboardSyncManager::handleIncomingNote(const QuickNoteItem &incoming)
{
    QuickNoteItem note = incoming;
    note.isOutgoing = false;
    if (note.timestamp == 0)
        note.timestamp = m_clock();

    QClipboard *cb = clipboard();
    if (note.noteType == QLatin1String(ImageType) && !note.imageBase64.isEmpty()) {
        const QByteArray bytes = QByteArray::fromBase64(note.imageBase64.toLatin1());
        m_lastReceivedImageHash = Sha256::hexHash(bytes);
        const QImage image = QImage::fromData(bytes);
        if (!image.isNull() && m_autoCopyReceived && cb) {
            suppressClipboardFor(m_options.imageSuppressMs);
            cb->setImage(image);
        }
    } else {
        m_lastReceivedText = note.text.trimmed();
        if (m_autoCopyReceived && !note.text.isEmpty() && cb) {
            suppressClipboardFor(m_options.textSuppressMs);
            cb->setText(note.text);
        }
    }
    addToHistory(note);
    Q_EMIT noteReceived(note);
}

void ClipboardSyncManager::onClipboardChanged()
{
    if (!m_autoSyncEnabled || m_suppressClipboardChange)
        return;
    QClipboard *cb = clipboard();
    if (!cb)
        return;
    const qint64 now = m_clock();
    if (now - m_lastSyncTime < EchoWindowMs)
        return; // dropped, not postponed

    const QMimeData *mime = cb->mimeData();
    if (SecretClipboard::isSecret(mime))
        return; // a password or a link that carries one stays on this computer
    if (mime && mime->hasImage()) {
        const QImage image = cb->image();
        const QByteArray bytes = encodeImage(image);
        if (!bytes.isEmpty()) {
            const QString hash = Sha256::hexHash(bytes);
            if (hash != m_lastReceivedImageHash && hash != m_lastSentImageHash && !m_targetDevices.isEmpty()) {
                m_lastSentImageHash = hash;
                m_lastSyncTime = now;
                const QList<DeviceInfo> targets = m_targetDevices;
                for (const DeviceInfo &peer : targets)
                    sendImage(image, peer.ip, peer.tcpPort, peer.name, true);
            }
            return;
        }
        // No usable image (or too large to send): the clipboard's text may still go.
    }

    const QString text = cb->text().trimmed();
    if (text.isEmpty() || text == m_lastReceivedText || text == m_lastSentText || text.size() > MaxTextLength
        || m_targetDevices.isEmpty())
        return;
    m_lastSentText = text;
    m_lastSyncTime = now;
    const QList<DeviceInfo> targets = m_targetDevices;
    for (const DeviceInfo &peer : targets)
        sendText(text, peer.ip, peer.tcpPort, peer.name, true);
}
