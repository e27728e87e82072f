#pragma once

#include "protocol/deviceinfo.h"
#include "protocol/transferprotocol.h"
#include "security/framesealer.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>

class QClipboard;
class QImage;
class QSettings;
class QTimer;

// The clipboard and note service: one history of every note sent or received
// (newest first, kept in "quick_notes.json"), the two clipboard switches, auto-sync of
// copied text and images to every online peer, typed notes to one peer, and notes
// handed in by the peer receiver and the web server. Main thread only.
//
// Echo rules: a note written into the clipboard by this service is not sent back
// (a short suppression window, then the last received text / image hash), a text or
// image just sent is not sent again (last sent text / image hash), and clipboard
// changes within EchoWindowMs of any send are dropped.
// Clipboard contents marked secret (SecretClipboard) are never sent.
class ClipboardSyncManager : public QObject
{
    Q_OBJECT
public:
    // Wall-clock milliseconds since the epoch (note stamps and the echo window).
    using Clock = std::function<qint64()>;

    static constexpr int MaxHistory = 200;
    // Longest text (UTF-16 code units) that auto-sync sends; also the cap on phone notes.
    static constexpr int MaxTextLength = 524288;
    static constexpr int MaxImageSide = 1600;
    static constexpr qint64 MaxPngBytes = 921600;     // larger PNGs go as JPEG
    static constexpr qint64 MaxImageBytes = 2097152;  // encoded bytes of one image note
    static constexpr int JpegQuality = 82;
    static constexpr qint64 EchoWindowMs = 800;

    struct Options
    {
        QString historyPath;       // empty: "quick_notes.json" in the app-data folder
        QString settingsFile;      // INI file; empty: the user's settings store
        bool useClipboard = true;  // false: act as if the application had no clipboard
        Clock clock;               // empty: the system clock
        int saveDelayMs = 400;     // debounce of history saves
        int connectTimeoutMs = 5000;
        int textSuppressMs = 150;  // clipboard notifications ignored after writing a received text
        int imageSuppressMs = 180; // ... and a received image
        FrameSealer sealer;        // seals outgoing notes; default: the process-wide security store
    };

    static ClipboardSyncManager *instance();

    // The user's files and settings, the application's clipboard.
    explicit ClipboardSyncManager(QObject *parent = nullptr);
    explicit ClipboardSyncManager(const Options &options, QObject *parent = nullptr);
    // Writes a pending save.
    ~ClipboardSyncManager() override;

    // ---- history and switches ----
    QList<TransferProtocol::QuickNoteItem> history() const { return m_noteHistory; }
    bool isAutoSyncEnabled() const { return m_autoSyncEnabled; }
    bool isAutoCopyReceived() const { return m_autoCopyReceived; }
    void setAutoSyncEnabled(bool enabled);
    void setAutoCopyReceived(bool enabled);

    void addToHistory(const TransferProtocol::QuickNoteItem &note);
    // Removes the first note whose id matches exactly; signals even when none did.
    void removeNote(const QString &id);
    void clearHistory();
    void scheduleSave();
    // Creates the file's folder when missing.
    QString historyFilePath() const;

    // ---- peers ----
    void setLocalDevice(const DeviceInfo &device);
    void setTargetDevices(const QList<DeviceInfo> &devices);
    // Record the note in the history, then deliver it on a connection of its own.
    // Nothing happens for a blank text, an empty ip or port 0.
    void sendText(const QString &text, const QString &ip, quint16 port, const QString &name, bool isAutoSync);
    void sendImage(const QImage &image, const QString &ip, quint16 port, const QString &name, bool isAutoSync);
    // A note from a peer or a phone: echo bookkeeping, the clipboard when auto-copy
    // is on, the history, then noteReceived.
    void handleIncomingNote(const TransferProtocol::QuickNoteItem &note);

    // PNG when it fits MaxPngBytes, else JPEG; at most MaxImageSide pixels a side.
    // Empty for a null image or one still above MaxImageBytes.
    static QByteArray encodeImage(const QImage &image);

public Q_SLOTS:
    // Writes the file now; false when it could not be written.
    bool saveHistory();
    void onClipboardChanged();

Q_SIGNALS:
    void noteReceived(const TransferProtocol::QuickNoteItem &note);
    void noteSent(const TransferProtocol::QuickNoteItem &note);
    void historyChanged();
    void autoSyncStateChanged(bool enabled);
    void sendStatusMessage(const QString &msg, bool isError);

private:
    void loadHistory();
    bool loadHistoryFile(); // false when the file is missing or holds no JSON array
    void migrateLegacyNotes();
    void saveSettings();
    void flushPendingSave();
    QClipboard *clipboard() const;
    void suppressClipboardFor(int ms);
    TransferProtocol::QuickNoteItem outgoingNote(const QString &ip, const QString &name, bool isAutoSync) const;
    void sendNoteToDevice(const TransferProtocol::QuickNoteItem &note, const QString &ip, quint16 port,
                          const QString &name);

    const Options m_options;
    const Clock m_clock;

    bool m_autoSyncEnabled = false;
    bool m_autoCopyReceived = true;
    bool m_suppressClipboardChange = false;
    DeviceInfo m_localDevice;
    QList<DeviceInfo> m_targetDevices;
    QList<TransferProtocol::QuickNoteItem> m_noteHistory; // newest first
    QString m_lastReceivedText;
    QString m_lastSentText;
    QString m_lastReceivedImageHash;
    QString m_lastSentImageHash;
    qint64 m_lastSyncTime = 0;
    std::unique_ptr<QSettings> m_settings;
    QTimer *m_saveTimer = nullptr;
};
