#pragma once

#include <QAbstractSocket>
#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPixmap>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

#include "peer/incomingfile.h"
#include "protocol/framereader.h"
#include "protocol/transferprotocol.h"
#include "security/asyncsha256.h"

class QTcpSocket;

// The browsing side of folder sharing between computers: the list of a peer's
// shares, the listing of a folder in one, downloads of chosen files and folders with
// resume and SHA-256 verification, and thumbnails. Every exchange opens a connection
// of its own to the peer's transfer port and carries one request in plain frames.
//
// One exchange runs at a time on the main connection; starting one (or
// cancelDownload) drops whatever is in flight without a signal. Each exchange ends
// with exactly one signal, emitted after the client is idle again, so a handler may
// start the next request at once. Thumbnails use a second connection of their own,
// independent of the main one; their failures are silent.
//
// Downloads land under the save folder with the manifest's folders recreated, each
// file through an IncomingFile. A local file of the same size and quick signature is
// skipped; a partial file with a matching sidecar is resumed and then verified as a
// whole on a worker thread; a different local file of the same name is kept and the
// download takes a unique name. Partial files and sidecars outlive failures, except a
// file whose digest did not match or that came short, which is deleted.
class ShareClient : public QObject
{
    Q_OBJECT
public:
    enum Mode { Idle = 0, ShareListMode = 1, ListingMode = 2, DownloadMode = 3 };

    static constexpr int ThumbnailWidth = 180;
    static constexpr int ThumbnailHeight = 120;
    // Received bytes the main connection buffers at most; while a resumed file is
    // verified the rest waits in TCP.
    static constexpr qint64 ReadBufferBytes = 1024 * 1024;

    explicit ShareClient(QObject *parent = nullptr);
    ~ShareClient() override;

    void requestShareList(const QString &ip, quint16 port);
    // subPath empty for the share's root; the password is sent only when not empty.
    void browseDirectory(const QString &ip, quint16 port, const QString &shareId, const QString &subPath,
                         const QString &password);
    void downloadItems(const QString &ip, quint16 port, const QString &shareId, const QStringList &paths,
                       const QString &saveDir, const QString &password);
    // Tells a running download's peer "User cancelled", then drops whatever is in
    // flight. Emits nothing; partial files stay for a later resume.
    void cancelDownload();

    // Replaces any running thumbnail request: one request for all paths at 180 x 120.
    void requestThumbnails(const QString &ip, quint16 port, const QString &shareId, const QStringList &paths,
                           const QString &password);
    // Drops the thumbnail request and its connection; emits nothing.
    void cancelThumbnails();

    int mode() const { return m_mode; }

Q_SIGNALS:
    void shareListLoaded(QString targetIp, QList<TransferProtocol::SharedFolder> shares);
    void directoryLoaded(QString shareId, QString subPath, QList<TransferProtocol::ShareItemEntry> entries);
    // error: the peer's text; "PASSWORD_REQUIRED" for a wrong or missing password.
    void directoryBrowseFailed(QString shareId, QString subPath, QString error);
    void downloadStarted(int totalFiles, qint64 totalBytes);
    // currentFileIndex counts from 1.
    void downloadProgress(int currentFileIndex, int totalFiles, QString currentFileName, qint64 fileBytes,
                          qint64 fileTotal, qint64 totalBytesReceived, qint64 totalBytes);
    void downloadFinished(QString savedDir);
    void requestFailed(QString errorMsg);
    void thumbnailLoaded(QString shareId, QString relPath, QPixmap pixmap, int width = 0, int height = 0,
                         qint64 durationMs = 0);

private Q_SLOTS:
    void onConnected();
    void onReadyRead();
    void onError(QAbstractSocket::SocketError socketError);
    void onDisconnected();
    void onThumbConnected();
    void onThumbReadyRead();
    void onThumbDisconnected();

private:
    void startExchange(Mode mode, const QString &ip, quint16 port);
    void sendPacket(TransferProtocol::PacketType type, const QByteArray &payload);
    // Takes frames while allowed. While a file's digest is checked only FileHeaders are
    // taken (answered at once, so the peer's resume wait does not run out) unless they
    // would reuse the checked file's name; the first frame not taken is held and
    // everything behind it stays in the socket.
    void readFrames();
    bool wouldTouchVerifyingFile(const QByteArray &headerPayload) const;
    void processPacket(const TransferProtocol::Frame &frame);
    void handleShareList(const QByteArray &payload);
    void handleListing(const QByteArray &payload);
    void handleManifest(const QByteArray &payload);
    void handleFileHeader(const QByteArray &payload);
    void handleFileData(const QByteArray &data);
    void handleFileEnd(const QByteArray &payload);
    void handleComplete();
    void onFileChecked(const QString &finalPath, const IncomingFile::Result &result);
    void sendResumeInfo(qint64 offset);
    // Local download failure: Cancel to the peer, idle, then requestFailed.
    void failDownload(const QString &message);
    // Idle, then requestFailed.
    void fail(const QString &message);
    void reset();
    void closeFile();

    QPointer<QTcpSocket> m_socket;
    Mode m_mode = Idle;
    quint64 m_exchange = 0;   // counts resets: a handler may have started the next exchange
    bool m_connected = false; // the current exchange's connection was established
    QString m_targetIp;
    quint16 m_port = 0;
    QString m_shareId;
    QString m_subPath;
    QString m_password;
    QStringList m_paths;
    QString m_saveDir;
    FrameReader m_reader;
    std::optional<TransferProtocol::Frame> m_heldFrame;
    TransferProtocol::TransferManifest m_manifest;
    int m_currentIndex = -1;
    QString m_currentPath; // as the header named it
    qint64 m_fileSize = 0;
    qint64 m_fileReceived = 0;
    qint64 m_totalReceived = 0;
    AsyncSha256 m_hasher; // outlives the files below
    std::unique_ptr<IncomingFile> m_file;     // the file being received
    std::unique_ptr<IncomingFile> m_checking; // the file whose digest is being checked
    bool m_inFinish = false; // inside IncomingFile::finish: its result is not a late one
    bool m_lostWhileVerifying = false;
    bool m_completed = false;

    QPointer<QTcpSocket> m_thumbSocket;
    QString m_thumbIp;
    quint16 m_thumbPort = 0;
    QString m_thumbShareId;
    QString m_thumbPassword;
    QStringList m_thumbPaths;
    FrameReader m_thumbReader;
};
