#pragma once

#include "platform/externalplayer.h"
#include "protocol/deviceinfo.h"
#include "protocol/transferprotocol.h"
#include "ui/urlopener.h"

#include <QHash>
#include <QList>
#include <QPixmap>
#include <QPoint>
#include <QString>
#include <QStringList>
#include <QWidget>

class QComboBox;
class QLabel;
class QListWidget;
class QListWidgetItem;
class QPushButton;
class QSplitter;
class QStackedWidget;
class QTableWidget;
class ShareClient;
class ShareManager;
class ShareSecurityManager;
class WebTransferServer;

// The folder-sharing tab. On the left it browses the shared folders of another
// computer (the peer's share list, then folders inside one share) in a detail table or
// as thumbnail cards, previews and plays its files and copies them into the save
// folder; files dropped on it go into a peer's drop-box share. On the right it manages
// this computer's own shares. The main window turns the five signals into its
// progress card and its sends.
class ShareViewWidget : public QWidget
{
    Q_OBJECT
public:
    static constexpr quint16 DefaultPeerPort = 45455;
    static constexpr quint16 PeerWebPort = 8080;

    // What the tab talks to; every null member is the process-wide service.
    struct Services
    {
        ShareManager *shares = nullptr;
        ShareSecurityManager *security = nullptr;
        WebTransferServer *webServer = nullptr;
        ShareClient *client = nullptr; // null: a client of the tab's own (taken as child when parentless)
        ExternalPlayer player;         // quick play
        UrlOpener openUrl;             // empty: the desktop's handler
    };

    explicit ShareViewWidget(QWidget *parent = nullptr);
    explicit ShareViewWidget(const Services &services, QWidget *parent = nullptr);
    ~ShareViewWidget() override;

    // Where copies from a peer are saved; empty: the user picks a folder at each copy.
    void setSaveDirectory(const QString &directory) { saveDir = directory; }
    QString saveDirectory() const { return saveDir; }
    // Rebuilds the target selector from the peers, keeping the chosen one.
    void setDevices(const QList<DeviceInfo> &devices);
    // Ends a running copy (the peer is told) and the thumbnail requests; emits nothing.
    void cancelCopy();

    // The chosen peer: an address typed into the selector wins over its current item.
    // An address typed as "host:port" gives the host here and the port below.
    QString targetIp() const;
    // The peer's transfer port: the one it announced, the typed one, else 45455. Valid
    // while dropBoxUploadRequested is being handled, for the send it asks for.
    quint16 targetPort() const;
    // The paths (share ids at the share-list level: none) selected in the visible view.
    QStringList selectedRemotePaths() const;

    // Addresses of a file of the current share on the peer's web server, with the
    // cached password appended when there is one.
    QString streamUrl(const QString &path) const;
    QString previewPageUrl(const QString &path) const;

    bool isAtShareList() const { return atShareList; }
    bool isIconMode() const { return iconMode; }
    QString currentShareIdentifier() const { return currentShareId; }
    QString currentFolder() const { return currentSubPath; }
    TransferProtocol::SharedFolder currentRemoteShare() const { return currentShare; }
    QList<TransferProtocol::ShareItemEntry> currentListing() const { return currentEntries; }
    QString cachedPassword(const QString &shareId) const;

Q_SIGNALS:
    void copyStarted(QString peerName);
    void copyProgressUpdated(int curIndex, int totalFiles, QString curFile, qint64 fileBytes, qint64 fileTotal,
                             qint64 totalBytes, qint64 totalTotal);
    void copyFinished(QString savedDir);
    void copyFailed(QString errorMsg);
    void dropBoxUploadRequested(QString targetIp, QString shareId, QString subPath, QString password,
                                QStringList filePaths);

public Q_SLOTS:
    // Frame and views.
    void onToggleViewMode();
    void onToggleLocalPanel();
    // Browsing.
    void onRefreshRemoteClicked();
    void onTargetDeviceChanged(int index);
    void onRemoteItemDoubleClicked(int row, int column);
    void onIconItemDoubleClicked(QListWidgetItem *item);
    void onBackButtonClicked();
    void onShareListLoaded(const QString &targetIp, const QList<TransferProtocol::SharedFolder> &shares);
    void onDirectoryLoaded(const QString &shareId, const QString &subPath,
                           const QList<TransferProtocol::ShareItemEntry> &entries);
    void onDirectoryBrowseFailed(const QString &shareId, const QString &subPath, const QString &error);
    void onThumbnailLoaded(const QString &shareId, const QString &relPath, const QPixmap &pixmap, int width,
                           int height, qint64 durationMs);
    void onRequestFailed(const QString &error);
    void updateBreadcrumb();
    void updateSelectionStatus();
    // Item actions.
    void onContextMenuRequested(const QPoint &pos);
    void onPreviewClicked();
    void onCopySelectedClicked();
    void previewRemoteFile(const QString &path);
    void onDropBoxUploadClicked();
    // Local shares.
    void refreshLocalSharesTable();
    void onAddLocalShareClicked();
    void onEditLocalShare(const QString &shareId);
    void onRemoveLocalShare(const QString &shareId);
    void onOpenLocalShare(const QString &localPath);
    void onLocalShareDoubleClicked(int row, int column);
    void onLocalContextMenuRequested(const QPoint &pos);

protected:
    void keyPressEvent(QKeyEvent *event) override;
    void dragEnterEvent(QDragEnterEvent *event) override;
    void dropEvent(QDropEvent *event) override;

private:
    void connectClient();
    void setupUi();
    QWidget *buildRemoteCard();
    QWidget *buildLocalCard();
    void openSecurityDialog();
    void openShortLinkDialog(const TransferProtocol::SharedFolder &share);
    bool openUrl(const QString &url) const;

    bool canUpload() const;
    QString uploadPassword() const;
    QString passwordKey(const QString &shareId) const;
    void requestShareList(const QString &ip);
    void requestListing(const QString &shareId, const QString &subPath, const QString &password);
    void enterItem(const QString &path, bool isDir);
    void clearViews();
    void requestThumbnailsFor(const QString &shareId, const QStringList &paths);
    const TransferProtocol::ShareItemEntry *entryForPath(const QString &path) const;
    QString computerName() const;
    void copyStreamUrl(const QString &url);
    void copyItems(const QStringList &paths);
    // The service's message as the user reads it.
    static QString serviceMessage(const QString &error);

    ShareManager *const m_shares;
    ShareSecurityManager *const m_security;
    WebTransferServer *const m_webServer;
    const ExternalPlayer m_player;
    const UrlOpener m_openUrl;

    ShareClient *shareClient = nullptr;
    QList<DeviceInfo> devices;
    bool populatingViews = false;
    bool atShareList = true;
    bool iconMode = false;
    QString currentShareId;
    QString currentShareName;
    TransferProtocol::SharedFolder currentShare;
    QString currentSubPath;
    QList<TransferProtocol::SharedFolder> remoteShares;
    QList<TransferProtocol::ShareItemEntry> currentEntries;
    QHash<QString, QString> passwordCache;
    QHash<QString, QPixmap> thumbnailCache;
    int localPanelWidth = 360;
    QString saveDir;

    QSplitter *splitter = nullptr;
    QWidget *localCard = nullptr;
    QComboBox *targetCombo = nullptr;
    QPushButton *refreshRemoteBtn = nullptr;
    QPushButton *toggleLocalPanelBtn = nullptr;
    QPushButton *backDirBtn = nullptr;
    QLabel *breadcrumbLabel = nullptr;
    QPushButton *viewModeBtn = nullptr;
    QStackedWidget *viewStack = nullptr;
    QTableWidget *remoteTable = nullptr;
    QListWidget *remoteIconView = nullptr;
    QLabel *statusLabel = nullptr;
    QPushButton *dropBoxUploadBtn = nullptr;
    QPushButton *previewRemoteBtn = nullptr;
    QPushButton *copyToLocalBtn = nullptr;
    QTableWidget *localShareTable = nullptr;
};
