#pragma once

#include "protocol/deviceinfo.h"
#include "protocol/transferprotocol.h"
#include "transfer/networkdiscovery.h"
#include "transfer/transferreceiver.h"
#include "transfer/transferrecord.h"
#include "ui/queuedsend.h"
#include "ui/updateinfo.h"

#include <QList>
#include <QMainWindow>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QSystemTrayIcon>

#include <memory>
#include <optional>

class ClipboardSyncWidget;
class DeviceListWidget;
class ElidedLabel;
class FloatingDropWidget;
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QAction;
class QMenu;
class QSettings;
class QTimer;
class QTabWidget;
class QTableWidget;
class QVBoxLayout;
class QWidget;
class SendEntriesLoader;
class ShareViewWidget;
class TransferHistoryWidget;
class TransferProgressWidget;
class TransferRequestDialog;
class TransferSender;
class UpdateDialog;

// The program's main window and the owner of the peer services. It gives this computer
// its identity for the run (a device id new at every start, the saved name or
// host-pid), builds the top panel, the tabs and the progress card, creates and wires
// the receiver, discovery, the web server and the sender, and keeps the list of files
// to send, the send queue and the list of peers. Every transfer that ends is written
// to the history once.
//
// All of it runs on the GUI thread. A service's signal reaches its handler inside the
// service's own call, so whatever would re-enter the service (the next queued send,
// the modal request dialog) is posted to the event loop instead.
class MainWindow : public QMainWindow
{
    Q_OBJECT
public:
    // The program's fixed ports are defaults; tests give others.
    struct Config
    {
        quint16 receiverPort = TransferReceiver::DefaultPort;
        quint16 webPort = 8080;
        NetworkDiscovery::Config discovery;
        // With no tray on the desktop yet, how long to keep looking for one before a
        // window started hidden is shown.
        int trayWaitMs = 30000;
    };

    explicit MainWindow(QWidget *parent = nullptr);
    explicit MainWindow(const Config &config, QWidget *parent = nullptr);
    ~MainWindow() override;

    // A computer typed in by the user: probed, remembered under "recentIps" and listed.
    void addManualDevice(const QString &ip);

    QString deviceId() const { return m_deviceId; }
    QString deviceName() const { return m_deviceName; }

public Q_SLOTS:
    // From a second start or the command line: brings the window forward; "send" adds
    // the paths to the list of files to send (folders' files first), "share" asks to
    // share the first path when it is a folder.
    void handleCommand(const QString &action, const QStringList &paths);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void closeEvent(QCloseEvent *event) override;
    void dragEnterEvent(QDragEnterEvent *event) override;
    void dragMoveEvent(QDragMoveEvent *event) override;
    void dropEvent(QDropEvent *event) override;
    void showEvent(QShowEvent *event) override;

private Q_SLOTS:
    void onAddFiles();
    void onAddFolder();
    void onRemoveSelectedFiles();
    void onClearFiles();
    void onSendFiles();
    void onDeviceNameEdited();
    void onChangeDefaultDir();
    void onAutoAcceptToggled(bool checked);
    void onOpenMobileTransfer();
    void onOpenSettings();
    void onOpenAbout();
    void onOpenChangelog();
    void onCheckUpdate();
    void onSenderWaitingForAccept();
    void onSenderRejected(const QString &reason);
    void onSenderProgressUpdated(int currentFileIndex, int totalFiles, const QString &currentFileName,
                                 qint64 fileBytesSent, qint64 fileTotalBytes, qint64 totalBytesSent, qint64 totalBytes);
    void onSenderFinished();
    void onSenderError(const QString &error);
    void onReceiverRequest(const QString &senderName, const QString &senderIp,
                           const TransferProtocol::TransferManifest &manifest);
    void onReceiverProgressUpdated(int currentFileIndex, int totalFiles, const QString &currentFileName,
                                   qint64 fileBytesReceived, qint64 fileTotalBytes, qint64 totalBytesReceived,
                                   qint64 totalBytes);
    void onReceiverError(const QString &error);

private:
    // An incoming request waiting to be shown; serial tells a newer one apart.
    struct IncomingRequest
    {
        QString senderName;
        QString senderIp;
        TransferProtocol::TransferManifest manifest;
        quint64 serial = 0;
    };

    // ---- construction ----
    void setupUi();
    void fitSpacing();
    QWidget *buildTopPanel();
    QWidget *buildTransferTab();
    QWidget *buildPendingPane();
    void buildPendingPlaceholder();
    void setupCoreServices();
    void connectReceiver();
    void connectSender();
    void fillAdapterCombo();
    void createFloatingDropWidget();

    // ---- pending list ----
    void addFilesToPendingList(const QStringList &paths);
    void addFolderToPendingList(const QString &folder);
    // Files and folders in the given order, walked off the GUI thread.
    void addPathsToPendingList(const QStringList &paths);
    void appendPendingEntries(const QList<TransferProtocol::TransferFileEntry> &entries);
    void appendPendingRow(const TransferProtocol::TransferFileEntry &entry);
    void rebuildPendingTable();
    void sortPendingFiles(int column, Qt::SortOrder order);
    void onPendingHeaderClicked(int column);
    void onPendingSelectionChanged();
    void showPendingContextMenu(const QPoint &pos);
    void onRetransferFilesRequested(const QStringList &paths);
    void updateSendButton();
    void updatePlaceholder();
    void setRemoveButton(int selected);

    // ---- sending ----
    void startSendTo(const DeviceInfo &device, const TransferProtocol::TransferManifest &manifest);
    void processSendQueue();
    void scheduleSendQueue();
    void recordSend(TransferRecord::SendEnd end, const QString &detail);
    void onSenderPausedChanged(bool paused);
    void onSenderResumeNotified(int fileIndex, const QString &fileName, qint64 resumeOffset, bool isSkipped);
    void onSenderCanceled();
    void cancelActiveTransfers();
    void onPauseToggled(bool paused);
    void onFloatingFilesDropped(const QStringList &localPaths, const DeviceInfo &target);
    void onDropBoxUploadRequested(const QString &targetIp, const QString &shareId, const QString &subPath,
                                  const QString &password, const QStringList &filePaths);
    void onShareCopyStarted(const QString &peerName);
    void onShareCopyProgress(int currentIndex, int totalFiles, const QString &currentFile, qint64 fileBytes,
                             qint64 fileTotal, qint64 totalBytes, qint64 totalOfAll);
    void onShareCopyFinished(const QString &savedDir);
    void onShareCopyFailed(const QString &errorMsg);
    void showTransferTooltip(const QString &text, int currentFileIndex, int totalFiles, const QString &currentFileName,
                             qint64 bytesDone, qint64 totalBytes);

    // ---- receiving and the peer list ----
    void onReceiverServerStarted(ushort port);
    void presentIncomingRequest();
    void onReceiverTransferStarted();
    void onReceiverResumeNotified(int fileIndex, const QString &fileName, qint64 resumeOffset, bool isSkipped);
    void onReceiverChecksumVerified(int fileIndex, const QString &fileName, bool valid);
    void onReceiveSessionFinished(const QString &savedDirectory, const QString &peerName, const QString &peerIp,
                                  const TransferProtocol::TransferManifest &manifest, qint64 startTimeMs,
                                  int remainingActive);
    void onReceiveSessionCanceled(const QString &reason, const QString &peerName, const QString &peerIp,
                                  const TransferProtocol::TransferManifest &manifest, qint64 startTimeMs,
                                  int remainingActive);
    void onDropBoxFilesReceived(const QString &shareName, const QString &senderName, int totalFiles,
                                qint64 totalBytes);
    void onReceiverActiveCountChanged();
    void recordReceiveError();
    void forgetCurrentReceive();
    void onPingDeviceDiscovered(const DeviceInfo &device);
    void onDeviceDiscovered(const DeviceInfo &device);
    void onDeviceUpdated(const DeviceInfo &device);
    void onDeviceLost(const QString &deviceId);
    // Overwrites the first entry with device's address; appends when there is none and
    // append is set. True when an entry was written.
    bool storeDevice(const DeviceInfo &device, bool append);
    void distributeDevices();
    void onTargetDeviceChanged(const DeviceInfo &device);
    void onRefreshRequested();

    // ---- tray ----
    void setupTrayIcon();
    void waitForTray();
    void createTrayIcon();
    QMenu *buildTrayMenu();
    void refreshTrayMenu();
    void onTrayActivated(QSystemTrayIcon::ActivationReason reason);
    void onTrayMessageClicked();
    // A balloon of the tray, its text escaped for a notification server that reads
    // markup; false when there is no tray that shows them.
    bool showNotice(const QString &title, const QString &text, int ms);

    // ---- actions, settings and updates ----
    void onTrayAutoAcceptToggled(bool checked);
    void onTrayAutoStartToggled(bool checked);
    void onLanguageChosen(const QString &code);
    void onSettingsApplied(const QString &saveDir, bool autoAccept);
    void applySaveDirectory(const QString &folder);
    UpdateDialog *openUpdateDialog();
    void onStartupUpdateCheck();
    void onUpdateAvailable(const UpdateInfo &info, bool isManual);
    void onUpdateAlreadyLatest(bool isManual);
    void onUpdateCheckFailed(const QString &errorMsg, bool isManual);
    void shareFolder(const QString &folder);

    // ---- phones and notes ----
    void onWebUploadStarted(const QString &fileName, qint64 totalBytes, const QString &clientIp);
    void onWebUploadResumed(const QString &fileName, qint64 offset, qint64 totalBytes);
    void onWebUploadProgress(const QString &fileName, qint64 bytesReceived, qint64 totalBytes);
    void onWebUploadFinished(const QString &fileName, qint64 totalBytes, bool success, const QString &errorMsg);
    void onWebFileUploaded(const QString &fileName, qint64 size);
    void onWebDropBoxFileReceived(const QString &shareName, const QString &fileName, qint64 size);
    void onMobileNoteReceived(const QString &text, const QString &senderIp);
    void onNoteReceived(const TransferProtocol::QuickNoteItem &note);

    // ---- window, notices and commands ----
    void onNetworkAdapterChanged(int index);
    void toggleFloatingDropWidget();
    void onFloatingDropHidden();
    void openSaveDirectory();
    void setSaveDirectoryLabel(const QString &folder);
    void showMainWindow();
    bool isForegroundWindow() const;
    void showTrayNotification(const QString &title, const QString &text, const QString &folder);
    // This computer's name and address as the tray shows them.
    QString trayDeviceName() const;
    QString trayAddress() const;
    void updateTrayToolTip();
    void updateListenLabel();

    const Config m_config;
    QList<QueuedSend> m_sendQueue;
    std::unique_ptr<QSettings> m_settings;
    QString m_deviceId;
    QString m_deviceName;
    quint16 m_tcpPort = TransferReceiver::DefaultPort;
    NetworkDiscovery *m_discovery = nullptr;
    TransferSender *m_sender = nullptr;
    TransferReceiver *m_receiver = nullptr;
    QSystemTrayIcon *m_trayIcon = nullptr;
    QMenu *m_trayMenu = nullptr;
    QAction *m_trayHeader = nullptr;
    QAction *m_trayFloating = nullptr;
    QAction *m_trayAutoAccept = nullptr;
    QAction *m_trayAutoStart = nullptr;
    QTimer *m_trayWait = nullptr;
    bool m_trayIsStatusNotifier = false; // else an XEmbed tray, whose balloons read markup in titles too
    bool m_quitting = false; // the application is quitting: closing the window ends it
    QPointer<UpdateDialog> m_updateDialog;
    QVBoxLayout *m_centralLayout = nullptr;
    QString m_lastNoticeFolder;

    QLineEdit *m_deviceNameEdit = nullptr;
    QComboBox *m_adapterCombo = nullptr;
    QLabel *m_listenLabel = nullptr;
    ElidedLabel *m_saveDirLabel = nullptr;
    QCheckBox *m_autoAcceptCheck = nullptr;
    DeviceListWidget *m_deviceList = nullptr;
    QTableWidget *m_pendingTable = nullptr;
    QWidget *m_placeholder = nullptr;
    QWidget *m_placeholderIcon = nullptr;
    QPushButton *m_removeButton = nullptr;
    QPushButton *m_sendButton = nullptr;
    TransferProgressWidget *m_progressCard = nullptr;
    ShareViewWidget *m_shareView = nullptr;
    ClipboardSyncWidget *m_clipboardView = nullptr;
    TransferHistoryWidget *m_historyView = nullptr;
    QTabWidget *m_tabWidget = nullptr;
    QWidget *m_transferTab = nullptr;
    QWidget *m_shareTab = nullptr; // the folder-sharing tab (its scroll area)
    FloatingDropWidget *m_floatingDrop = nullptr; // top-level, owned here

    QList<TransferProtocol::TransferFileEntry> m_pendingFiles;
    qint64 m_pendingTotal = 0;
    int m_sortColumn = -1;
    Qt::SortOrder m_sortOrder = Qt::AscendingOrder;
    SendEntriesLoader *m_entriesLoader = nullptr;

    QList<DeviceInfo> m_devices;
    qint64 m_sendStartTime = 0;
    TransferProtocol::TransferManifest m_currentSend; // its file list: not recorded yet
    DeviceInfo m_currentTarget;
    bool m_sendQueueScheduled = false;

    TransferProtocol::TransferManifest m_currentReceive; // its file list: presented, not ended
    QString m_currentReceivePeerName;
    QString m_currentReceivePeerIp;
    qint64 m_receivePresentedTime = 0;
    QString m_receiveError; // the first error of the current receive, recorded if it ended it
    std::optional<IncomingRequest> m_incomingRequest;
    quint64 m_requestSerial = 0;
    QPointer<TransferRequestDialog> m_requestDialog;
};
