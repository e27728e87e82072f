/*
 * Joins the window's widgets with the services that find peers, send, receive, serve phones and
 * sync notes. The constructor builds the widgets first and the services after them, because
 * service signals write straight into the widgets. Files to send gather in m_pendingFiles, which
 * the table mirrors row for row; a send becomes a manifest that starts at once or waits in
 * m_sendQueue. Sends, receives, share copies and phone uploads share one progress card and end as
 * history records. Steps that must not run inside a service's own signal are posted to the event
 * loop.
 */
#include "ui/mainwindow.h"

#include "app/languagemanager.h"
#include "app/peerservices.h"
#include "clipboard/clipboardsyncmanager.h"
#include "platform/desktopintegration.h"
#include "platform/settingsstore.h"
#include "platform/trayavailability.h"
#include "sharing/sharemanager.h"
#include "transfer/sendentries.h"
#include "transfer/speedcalculator.h"
#include "transfer/transferhistorymanager.h"
#include "transfer/transfersender.h"
#include "ui/clipboard/clipboardsyncwidget.h"
#include "ui/compactbutton.h"
#include "ui/devicelistwidget.h"
#include "ui/elidedlabel.h"
#include "ui/floatingdropwidget.h"
#include "ui/placeholderpanel.h"
#include "ui/sendentriesloader.h"
#include "ui/transferhistorywidget.h"
#include "ui/transferprogresswidget.h"
#include "ui/transferrequestdialog.h"
#include "ui/aboutdialog.h"
#include "ui/changelogdialog.h"
#include "ui/settingsdialog.h"
#include "ui/share/shareconfigdialog.h"
#include "ui/share/shareviewwidget.h"
#include "ui/updatechecker.h"
#include "ui/updatedialog.h"
#include "ui/web/mobiletransferdialog.h"
#include "ui/uilogging.h"
#include "web/webtransferserver.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QCoreApplication>
#include <QDateTime>
#include <QDebug>
#include <QDesktopServices>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QHostInfo>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QMimeData>
#include <QPushButton>
#include <QScrollArea>
#include <QSettings>
#include <QShortcut>
#include <QSplitter>
#include <QSystemTrayIcon>
#include <QTabWidget>
#include <QTableWidget>
#include <QTimer>
#include <QUrl>
#include <QUuid>
#include <QVBoxLayout>
#include <QWindow>

#include <algorithm>

using TransferProtocol::TransferFileEntry;
using TransferProtocol::TransferManifest;

namespace {

qint64 nowMs()
{
    return QDateTime::currentMSecsSinceEpoch();
}

// A button with an icon gives up its text before the window gets too narrow for it.
QPushButton *makeButton(const QString &text, const QString &objectName, const QString &icon, int iconSize, int height,
                        QWidget *parent, bool compactable = true)
{
    // A button without an icon has nothing to shrink to, so it stays a plain QPushButton, which
    // keeps its text. The caller can ask for the same with compactable set to false.
    QPushButton *button = icon.isEmpty() || !compactable ? new QPushButton(QIcon(icon), text, parent)
                                                         : new CompactButton(QIcon(icon), text, parent);
    if (!objectName.isEmpty())
        button->setObjectName(objectName);
    button->setIconSize(QSize(iconSize, iconSize));
    button->setFixedHeight(height);
    button->setCursor(Qt::PointingHandCursor);
    return button;
}

// A tab page of another part of the program, which may need more room than a small
// window has: it scrolls there instead of making the window larger.
QScrollArea *scrollable(QWidget *page, QWidget *parent)
{
    auto *area = new QScrollArea(parent);
    area->setFrameShape(QFrame::NoFrame);
    area->setWidgetResizable(true);
    area->setWidget(page);
    // Without this the viewport would paint its own background over that of the tab.
    area->viewport()->setAutoFillBackground(false);
    area->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; }"));
    return area;
}

// In pixels. updateSendButton cuts the peer's name to this, so a long name cannot widen the button
// and with it the window.
constexpr int SendButtonNameWidth = 180;
constexpr QSize StartSize(960, 680);
constexpr QSize MinimumSize(800, 600); // pixels of a peer's name on the send button

QLabel *makeCaption(const QString &text, const char *weight, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    label->setStyleSheet(QStringLiteral("color: #475569; font-weight: %1; font-size: 12px;").arg(QLatin1String(weight)));
    return label;
}

// A vertical layout on widget with these margins all round and this spacing.
QVBoxLayout *columnOn(QWidget *widget, int margin, int spacing)
{
    auto *column = new QVBoxLayout(widget);
    column->setContentsMargins(margin, margin, margin, margin);
    column->setSpacing(spacing);
    return column;
}

// A horizontal row without margins.
QHBoxLayout *row(int spacing)
{
    auto *layout = new QHBoxLayout;
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(spacing);
    return layout;
}

// A tab shows "&" as a mnemonic mark unless it is doubled ("Clipboard & notes").
QString tabTitle(QString text)
{
    return text.replace(QLatin1Char('&'), QStringLiteral("&&"));
}

// A tooltip that shows a name exactly as it is, markup and all.
QString plainToolTip(const QString &text)
{
    return QStringLiteral("<p style='white-space:pre'>%1</p>").arg(text.toHtmlEscaped());
}

const char *const OutlinedButtonStyle =
    "QPushButton { background-color: #ffffff; border: 1px solid #cbd5e1; border-radius: 6px; color: #334155; "
    "font-weight: 500; font-size: 11px; padding: 0 10px; }"
    "QPushButton:hover { background-color: #eff6ff; color: #2563eb; border-color: #93c5fd; }";

constexpr int TableRowHeight = 36;
constexpr int TrayWaitTickMs = 1000;
constexpr int StartupUpdateCheckMs = 3000;
constexpr int NoticeMs = 6000;
constexpr int PhoneNoticeMs = 5000;
constexpr int HideNoticeMs = 3000;

// The hide-to-tray balloon is shown once per process, whichever window hides.
bool g_hideNoticeShown = false;

// The first n characters of a note, trimmed, and "..." when it had more.
QString preview(const QString &text, int n)
{
    // The length is compared before trimming: with n = 40 a note of 40 characters is shown whole,
    // and one of 41 gets its first 40 and the dots.
    return text.left(n).trimmed() + (text.size() > n ? QStringLiteral("...") : QString());
}

const char *const TrayMenuStyle =
    "QMenu { background-color: #ffffff; border: 1px solid #cbd5e1; border-radius: 8px; padding: 6px; "
    "font-family: 'Microsoft YaHei UI'; font-size: 13px; }"
    "QMenu::item { padding: 6px 24px 6px 20px; border-radius: 4px; color: #1e293b; }"
    "QMenu::item:selected { background-color: #f1f5f9; color: #2563eb; }"
    "QMenu::item:disabled { color: #64748b; font-weight: bold; background: transparent; padding-left: 14px; }"
    "QMenu::separator { height: 1px; background: #e2e8f0; margin: 4px 8px; }";

} // namespace

MainWindow::MainWindow(QWidget *parent)
    : MainWindow(Config(), parent)
{
}

// The order matters. The device name is read before setupUi, which puts it into the name field;
// the entries loader exists before updateSendButton asks whether it is busy; the services come
// after the widgets their signals and settings touch; the floating widget is made last and is
// handed the peers known by then.
MainWindow::MainWindow(const Config &config, QWidget *parent)
    : QMainWindow(parent)
    , m_config(config)
    , m_settings(SettingsStore::open())
{
    qDebug() << "[MainWindow] Constructor started";
    qDebug() << "[MainWindow] Setting window attributes...";
    setAcceptDrops(true);
    setWindowTitle(LanguageManager::text(QStringLiteral("局域网极速文件传输工具")));
    setWindowIcon(QIcon(QStringLiteral(":/app_icon.png")));
    // Not what the layout would ask with its full margins: below the start size the
    // margins shrink (fitSpacing), so the window fits a small screen.
    setMinimumSize(MinimumSize);
    resize(StartSize);

    qDebug() << "[MainWindow] Generating deviceId...";
    // A new id for each run. Peers that listed the earlier run recognise this one by its address
    // and port, as DeviceListWidget does here.
    m_deviceId = QUuid::createUuid().toString(QUuid::WithoutBraces);

    qDebug() << "[MainWindow] Reading deviceName from settings...";
    m_deviceName = m_settings->value(QStringLiteral("deviceName")).toString();
    if (m_deviceName.isEmpty()) {
        qDebug() << "[MainWindow] Querying localHostName...";
        // Process 12345 on a machine called desk becomes "desk-345", which helps to tell two
        // instances on one machine apart. The name is not stored here, so it changes with each
        // start until the user sets one.
        m_deviceName = QStringLiteral("%1-%2").arg(QHostInfo::localHostName()).arg(QCoreApplication::applicationPid() % 1000);
    }
    qDebug() << "[MainWindow] Initialized deviceName:" << m_deviceName;

    m_entriesLoader = new SendEntriesLoader(this);
    connect(m_entriesLoader, &SendEntriesLoader::busyChanged, this, &MainWindow::updateSendButton);

    qDebug() << "[MainWindow] Calling setupUi()...";
    setupUi();
    qDebug() << "[MainWindow] Calling setupCoreServices()...";
    setupCoreServices();
    qDebug() << "[MainWindow] Calling setupTrayIcon()...";
    setupTrayIcon();
    // A quit (the tray's item, SIGTERM, the session ending) closes the window for good
    // instead of hiding it to the tray, which would call the quit off.
    qApp->installEventFilter(this);

    createFloatingDropWidget();
    qDebug() << "[MainWindow] Constructor finished.";
}

// Takes things apart in a fixed order: first the signals are cut, then the floating window goes,
// then the tray icon, and at last discovery and the receiver stop. The three shared instances are
// not owned by the window, so they are disconnected but neither stopped nor deleted.
MainWindow::~MainWindow()
{
    // Nothing a service says while it stops may reach a window being taken apart.
    for (QObject *service : {static_cast<QObject *>(m_receiver), static_cast<QObject *>(m_sender),
                             static_cast<QObject *>(m_discovery)}) {
        if (service)
            service->disconnect(this);
    }
    WebTransferServer::instance()->disconnect(this);
    ClipboardSyncManager::instance()->disconnect(this);
    UpdateChecker::instance()->disconnect(this);
    if (m_floatingDrop) {
        // It was created without a parent, so no other object would delete it.
        m_floatingDrop->close();
        delete m_floatingDrop;
        m_floatingDrop = nullptr;
    }
    if (m_trayIcon)
        m_trayIcon->hide();
    if (m_discovery)
        m_discovery->stop();
    if (m_receiver)
        m_receiver->stopServer();
}

// ---- construction: widgets ----

void MainWindow::setupUi()
{
    auto *central = new QWidget(this);
    setCentralWidget(central);
    m_centralLayout = new QVBoxLayout(central);
    QVBoxLayout *layout = m_centralLayout;
    // fitSpacing writes to m_centralLayout without a check, so the layout has to be assigned
    // before this call.
    fitSpacing();

    layout->addWidget(buildTopPanel());
    qDebug() << "[MainWindow] setupUi step 1: topPanel done";

    m_tabWidget = new QTabWidget(central);
    m_tabWidget->setObjectName(QStringLiteral("mainTabWidget"));
    m_transferTab = buildTransferTab();
    m_tabWidget->addTab(m_transferTab, QIcon(QStringLiteral(":/icons/transfer.svg")),
                        tabTitle(LanguageManager::text(QStringLiteral("极速互传"))));

    m_shareView = new ShareViewWidget(this);
    m_shareTab = scrollable(m_shareView, m_tabWidget);
    m_tabWidget->addTab(m_shareTab, QIcon(QStringLiteral(":/icons/folder.svg")),
                        tabTitle(LanguageManager::text(QStringLiteral("局域网文件夹共享"))));
    connect(m_shareView, &ShareViewWidget::copyStarted, this, &MainWindow::onShareCopyStarted);
    connect(m_shareView, &ShareViewWidget::copyProgressUpdated, this, &MainWindow::onShareCopyProgress);
    connect(m_shareView, &ShareViewWidget::copyFinished, this, &MainWindow::onShareCopyFinished);
    connect(m_shareView, &ShareViewWidget::copyFailed, this, &MainWindow::onShareCopyFailed);
    connect(m_shareView, &ShareViewWidget::dropBoxUploadRequested, this, &MainWindow::onDropBoxUploadRequested);

    m_clipboardView = new ClipboardSyncWidget(this);
    m_tabWidget->addTab(scrollable(m_clipboardView, m_tabWidget), QIcon(QStringLiteral(":/icons/notes.svg")),
                        tabTitle(LanguageManager::text(QStringLiteral("剪贴板与便签"))));

    m_historyView = new TransferHistoryWidget(this);
    connect(m_historyView, &TransferHistoryWidget::retransferFilesRequested, this,
            &MainWindow::onRetransferFilesRequested);
    m_tabWidget->addTab(scrollable(m_historyView, m_tabWidget), QIcon(QStringLiteral(":/icons/history.svg")),
                        tabTitle(LanguageManager::text(QStringLiteral("传输历史"))));
    // The tabs take the spare height; the progress card below has stretch 0 and keeps to its own.
    layout->addWidget(m_tabWidget, 1);

    m_progressCard = new TransferProgressWidget(central);
    m_progressCard->setObjectName(QStringLiteral("progressCard"));
    connect(m_progressCard, &TransferProgressWidget::pauseToggled, this, &MainWindow::onPauseToggled);
    connect(m_progressCard, &TransferProgressWidget::cancelClicked, this, &MainWindow::cancelActiveTransfers);
    layout->addWidget(m_progressCard, 0);
    // Gives the send button its first text, which depends on the device list, the loader and the
    // pending list; these exist by now.
    updateSendButton();
    qDebug() << "[MainWindow] setupUi finished successfully";
}

QWidget *MainWindow::buildTopPanel()
{
    auto *panel = new QWidget(this);
    panel->setObjectName(QStringLiteral("topPanel"));
    panel->setAttribute(Qt::WA_StyledBackground);
    auto *column = new QVBoxLayout(panel);
    column->setContentsMargins(16, 12, 16, 12);
    column->setSpacing(10);

    QHBoxLayout *row1 = row(10);
    row1->addWidget(makeCaption(LanguageManager::text(QStringLiteral("本机名称:")), "600", panel));
    m_deviceNameEdit = new QLineEdit(m_deviceName, panel);
    m_deviceNameEdit->setObjectName(QStringLiteral("deviceNameEdit"));
    m_deviceNameEdit->setFixedHeight(32);
    m_deviceNameEdit->setFixedWidth(135);
    m_deviceNameEdit->setToolTip(LanguageManager::text(QStringLiteral("修改后按回车保存并向局域网广播新名称")));
    // Fires on Enter and also when the field loses the focus, so the slot has to cope with a name
    // that has not changed.
    connect(m_deviceNameEdit, &QLineEdit::editingFinished, this, &MainWindow::onDeviceNameEdited);
    row1->addWidget(m_deviceNameEdit);
    row1->addSpacing(4);
    row1->addWidget(makeCaption(LanguageManager::text(QStringLiteral("本机 IP:")), "600", panel));
    m_adapterCombo = new QComboBox(panel);
    m_adapterCombo->setObjectName(QStringLiteral("adapterCombo"));
    m_adapterCombo->setFixedHeight(32);
    // 220 px where there is room; a small window squeezes it (the address stays legible).
    m_adapterCombo->setMinimumWidth(150);
    m_adapterCombo->setMaximumWidth(320);
    m_adapterCombo->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // The width follows the minimum contents length instead of the longest entry, so an adapter
    // with a long name does not push the buttons out of the row.
    m_adapterCombo->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    m_adapterCombo->setMinimumContentsLength(12);
    m_adapterCombo->setToolTip(LanguageManager::text(QStringLiteral("当前对外传输与监听绑定的物理网卡 IP")));
    connect(m_adapterCombo, &QComboBox::currentIndexChanged, this, &MainWindow::onNetworkAdapterChanged);
    row1->addWidget(m_adapterCombo, 1);
    m_listenLabel = new QLabel(panel);
    m_listenLabel->setObjectName(QStringLiteral("listenLabel"));
    m_listenLabel->setStyleSheet(QStringLiteral("color: #059669; font-weight: bold; font-size: 11px; background-color: "
                                                "#ecfdf5; border: 1px solid #a7f3d0; border-radius: 12px; padding: 3px 9px;"));
    row1->addWidget(m_listenLabel);
    row1->addStretch();

    // It has no icon, so makeButton returns a plain button, and this one keeps its text when the
    // others in the row turn into icons.
    auto *floating = makeButton(LanguageManager::text(QStringLiteral("悬浮球")), QStringLiteral("floatingDropBtn"), QString(), 0, 30, panel);
    floating->setToolTip(LanguageManager::text(QStringLiteral("开启/隐藏桌面置顶拖拽极速快传悬浮球")));
    floating->setStyleSheet(QLatin1String(OutlinedButtonStyle));
    connect(floating, &QPushButton::clicked, this, &MainWindow::toggleFloatingDropWidget);
    row1->addWidget(floating);
    auto *mobile = makeButton(LanguageManager::text(QStringLiteral("手机扫码互传")), QStringLiteral("mobileTransferBtn"),
                              QStringLiteral(":/icons/smartphone_white.svg"), 16, 30, panel);
    mobile->setToolTip(LanguageManager::text(QStringLiteral("用手机微信或自带相机扫码，免安装极速收发照片、视频与文件")));
    mobile->setStyleSheet(QStringLiteral(
        "QPushButton { background-color: #2563eb; color: #ffffff; border: none; border-radius: 6px; font-weight: 600; "
        "font-size: 11px; padding: 0 12px; } QPushButton:hover { background-color: #1d4ed8; }"));
    connect(mobile, &QPushButton::clicked, this, &MainWindow::onOpenMobileTransfer);
    row1->addWidget(mobile);
    auto *settings = makeButton(LanguageManager::text(QStringLiteral("设置")), QStringLiteral("settingsBtn"),
                                QStringLiteral(":/icons/settings.svg"), 15, 30, panel);
    settings->setToolTip(LanguageManager::text(QStringLiteral("设置文件管理器右键菜单、开机自启、保存路径与常规选项")));
    settings->setStyleSheet(QStringLiteral(
        "QPushButton { background-color: #ffffff; border: 1px solid #cbd5e1; border-radius: 6px; color: #334155; "
        "font-weight: 500; font-size: 11px; padding: 0 12px; }"
        "QPushButton:hover { background-color: #f1f5f9; color: #0f172a; border-color: #94a3b8; }"));
    connect(settings, &QPushButton::clicked, this, &MainWindow::onOpenSettings);
    row1->addWidget(settings);
    column->addLayout(row1);
    // Called once the row holds its buttons, as the whole row is judged together.
    CompactButton::keepFitting(panel, row1);

    auto *divider = new QFrame(panel);
    divider->setFrameShape(QFrame::HLine);
    divider->setFixedHeight(1);
    divider->setStyleSheet(QStringLiteral("background-color: #f1f5f9; border: none;"));
    column->addWidget(divider);

    QHBoxLayout *row2 = row(10);
    row2->addWidget(makeCaption(LanguageManager::text(QStringLiteral("接收保存目录:")), "500", panel));
    // Cut in the middle, so both the start of the path and the last folder stay readable.
    m_saveDirLabel = new ElidedLabel(Qt::ElideMiddle, panel);
    m_saveDirLabel->setObjectName(QStringLiteral("saveDirLabel"));
    m_saveDirLabel->setStyleSheet(QStringLiteral("color: #334155; font-size: 12px; font-weight: 500; background-color: "
                                                 "#f8fafc; border: 1px solid #e2e8f0; border-radius: 6px; padding: 3px 10px;"));
    m_saveDirLabel->setToolTip(LanguageManager::text(QStringLiteral("接收文件时默认存放的本地目录")));
    row2->addWidget(m_saveDirLabel, 1);
    auto *change = makeButton(LanguageManager::text(QStringLiteral("更改目录...")), QStringLiteral("changeSaveDirBtn"),
                              QStringLiteral(":/icons/folder.svg"), 15, 28, panel);
    connect(change, &QPushButton::clicked, this, &MainWindow::onChangeDefaultDir);
    row2->addWidget(change);
    auto *open = makeButton(LanguageManager::text(QStringLiteral("打开文件夹")), QStringLiteral("changeSaveDirBtn"),
                            QStringLiteral(":/icons/open_in_new.svg"), 15, 28, panel);
    open->setToolTip(LanguageManager::text(QStringLiteral("在文件管理器中打开当前保存目录")));
    connect(open, &QPushButton::clicked, this, &MainWindow::openSaveDirectory);
    row2->addWidget(open);
    row2->addStretch();
    m_autoAcceptCheck = new QCheckBox(LanguageManager::text(QStringLiteral("自动接收文件 (局域网已知电脑免弹窗确认)")), panel);
    m_autoAcceptCheck->setObjectName(QStringLiteral("mainAutoAcceptCheck"));
    m_autoAcceptCheck->setStyleSheet(QStringLiteral("color: #334155; font-size: 12px; font-weight: 500;"));
    // Set before the signal is connected; otherwise restoring the stored value would run
    // onAutoAcceptToggled and write it back.
    m_autoAcceptCheck->setChecked(m_settings->value(QStringLiteral("autoAccept"), false).toBool());
    connect(m_autoAcceptCheck, &QCheckBox::toggled, this, &MainWindow::onAutoAcceptToggled);
    row2->addWidget(m_autoAcceptCheck);
    column->addLayout(row2);
    CompactButton::keepFitting(panel, row2);
    return panel;
}

// Builds the tab from a device column on the left and the pending files on the right. Both are
// needed to send: the selection on the left and the list on the right decide together, in
// updateSendButton, whether the send button can be pressed.
QWidget *MainWindow::buildTransferTab()
{
    auto *page = new QWidget(this);
    QVBoxLayout *layout = columnOn(page, 14, 10);

    auto *splitter = new QSplitter(Qt::Horizontal, page);
    splitter->setHandleWidth(8);
    splitter->setChildrenCollapsible(false);

    auto *left = new QWidget(splitter);
    left->setMinimumWidth(280);
    QVBoxLayout *leftLayout = columnOn(left, 0, 8);
    qDebug() << "[MainWindow] Creating DeviceListWidget...";
    m_deviceList = new DeviceListWidget(left);
    qDebug() << "[MainWindow] DeviceListWidget created.";
    // The same signal is connected again in setupCoreServices, to onTargetDeviceChanged. This
    // connection concerns the send button alone; the other one passes the choice on to the notes
    // tab and the floating widget.
    connect(m_deviceList, &DeviceListWidget::selectedDeviceChanged, this, &MainWindow::updateSendButton);
    connect(m_deviceList, &DeviceListWidget::refreshRequested, this, &MainWindow::onRefreshRequested);
    connect(m_deviceList, &DeviceListWidget::manualAddRequested, this, &MainWindow::addManualDevice);
    leftLayout->addWidget(m_deviceList);
    qDebug() << "[MainWindow] setupUi step 2: leftContainer done";

    splitter->addWidget(left);
    splitter->addWidget(buildPendingPane());
    splitter->setStretchFactor(0, 1);
    splitter->setStretchFactor(1, 2);
    // The starting split, about one third for the devices. Later resizing shares the change 1 to 2
    // by the stretch factors above.
    splitter->setSizes({320, 680});
    layout->addWidget(splitter);
    return page;
}

// Builds the buttons, the table of files to send and the send button. Row n of the table stands
// for m_pendingFiles[n], and removal relies on it, so whatever reorders or shortens one must do
// the same to the other.
QWidget *MainWindow::buildPendingPane()
{
    auto *right = new QWidget(this);
    QVBoxLayout *layout = columnOn(right, 0, 10);

    QHBoxLayout *header = row(8);
    auto *title = new QLabel(QStringLiteral("<b>%1</b>").arg(LanguageManager::text(QStringLiteral("待发送文件清单")).toHtmlEscaped()), right);
    title->setTextFormat(Qt::RichText);
    title->setStyleSheet(QStringLiteral("color: #334155; font-size: 12px; font-weight: 600;"));
    header->addWidget(title);
    header->addStretch();
    auto *addFiles = makeButton(LanguageManager::text(QStringLiteral("添加文件...")), QStringLiteral("addFilesBtn"),
                                QStringLiteral(":/icons/file_white.svg"), 16, 30, right);
    auto *addFolder = makeButton(LanguageManager::text(QStringLiteral("添加文件夹...")), QStringLiteral("addFolderBtn"),
                                 QStringLiteral(":/icons/folder.svg"), 16, 30, right);
    m_removeButton = makeButton(LanguageManager::text(QStringLiteral("删除选中")), QStringLiteral("removeFilesBtn"),
                                QStringLiteral(":/icons/delete.svg"), 15, 30, right);
    // setRemoveButton turns it on as soon as rows are selected.
    m_removeButton->setEnabled(false);
    auto *clear = makeButton(LanguageManager::text(QStringLiteral("清空")), QStringLiteral("clearFilesBtn"),
                             QStringLiteral(":/icons/delete.svg"), 15, 30, right);
    connect(addFiles, &QPushButton::clicked, this, &MainWindow::onAddFiles);
    connect(addFolder, &QPushButton::clicked, this, &MainWindow::onAddFolder);
    connect(m_removeButton, &QPushButton::clicked, this, &MainWindow::onRemoveSelectedFiles);
    connect(clear, &QPushButton::clicked, this, &MainWindow::onClearFiles);
    for (QPushButton *button : {addFiles, addFolder, m_removeButton, clear})
        header->addWidget(button);
    layout->addLayout(header);
    CompactButton::keepFitting(right, header);

    m_pendingTable = new QTableWidget(0, 3, right);
    m_pendingTable->setObjectName(QStringLiteral("pendingFileTable"));
    m_pendingTable->setHorizontalHeaderLabels(
        {LanguageManager::text(QStringLiteral("名称 / 相对路径")), LanguageManager::text(QStringLiteral("大小")), LanguageManager::text(QStringLiteral("本地绝对路径"))});
    QHeaderView *columns = m_pendingTable->horizontalHeader();
    columns->setSectionResizeMode(0, QHeaderView::Stretch);
    columns->setSectionResizeMode(1, QHeaderView::Interactive);
    columns->setSectionResizeMode(2, QHeaderView::Stretch);
    columns->resizeSection(1, 110);
    columns->setMinimumSectionSize(90);
    columns->setFixedHeight(36);
    columns->setHighlightSections(false);
    // Clicks go to onPendingHeaderClicked, which sorts m_pendingFiles and rebuilds the rows. The
    // table's own sorting must stay off, because it would move rows without moving the entries
    // behind them.
    columns->setSectionsClickable(true);
    columns->setSortIndicatorShown(false);
    columns->setCursor(Qt::PointingHandCursor);
    m_pendingTable->verticalHeader()->setDefaultSectionSize(TableRowHeight);
    m_pendingTable->verticalHeader()->setVisible(false);
    m_pendingTable->setShowGrid(false);
    m_pendingTable->setSelectionMode(QAbstractItemView::ExtendedSelection);
    m_pendingTable->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_pendingTable->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_pendingTable->setContextMenuPolicy(Qt::CustomContextMenu);
    m_pendingTable->setAcceptDrops(true); // drops reach the event filter on the viewport
    m_pendingTable->setWordWrap(false);
    m_pendingTable->setTextElideMode(Qt::ElideMiddle); // long paths keep their start and their file name
    // Both the table and its viewport are watched, and eventFilter treats drags over either in the
    // same way.
    m_pendingTable->installEventFilter(this);
    m_pendingTable->viewport()->installEventFilter(this);
    connect(columns, &QHeaderView::sectionClicked, this, &MainWindow::onPendingHeaderClicked);
    connect(m_pendingTable, &QTableWidget::itemSelectionChanged, this, &MainWindow::onPendingSelectionChanged);
    connect(m_pendingTable, &QWidget::customContextMenuRequested, this, &MainWindow::showPendingContextMenu);
    layout->addWidget(m_pendingTable, 1);

    buildPendingPlaceholder();
    updatePlaceholder();

    for (const QKeySequence &keys : {QKeySequence(QKeySequence::Delete), QKeySequence(Qt::Key_Backspace)}) {
        auto *shortcut = new QShortcut(keys, m_pendingTable);
        // With the window context the keys work while the focus is on another widget of the
        // window. With no row selected the slot removes nothing.
        shortcut->setContext(Qt::WindowShortcut);
        connect(shortcut, &QShortcut::activated, this, &MainWindow::onRemoveSelectedFiles);
    }

    auto *sendRow = new QHBoxLayout;
    sendRow->addStretch();
    // Not compactable: its text tells which computer is chosen and how many files would go, and
    // updateSendButton keeps rewriting it.
    m_sendButton = makeButton(LanguageManager::text(QStringLiteral("发送给选中的电脑")), QStringLiteral("sendButton"),
                              QStringLiteral(":/icons/send_white.svg"), 18, 38, right, false);
    m_sendButton->setEnabled(false);
    connect(m_sendButton, &QPushButton::clicked, this, &MainWindow::onSendFiles);
    sendRow->addWidget(m_sendButton);
    layout->addLayout(sendRow);
    return right;
}

// Puts a hint over the empty table. It is a child of the viewport, so it covers the rows' area and
// leaves the column headers visible.
void MainWindow::buildPendingPlaceholder()
{
    QWidget *viewport = m_pendingTable->viewport();
    auto *viewportLayout = new QVBoxLayout(viewport);
    viewportLayout->setContentsMargins(0, 0, 0, 0);
    m_placeholder = new QWidget(viewport);
    m_placeholder->setObjectName(QStringLiteral("fileEmptyPlaceholder"));
    // Clicks and drags pass through to the viewport, where the event filter waits for drops.
    m_placeholder->setAttribute(Qt::WA_TransparentForMouseEvents);
    m_placeholder->setAttribute(Qt::WA_StyledBackground);
    m_placeholder->setStyleSheet(QStringLiteral("QWidget#fileEmptyPlaceholder { background-color: #ffffff; border: none; } "
                                                "QLabel { background-color: transparent; }"));
    QVBoxLayout *column = PlaceholderPanel::fill(
        m_placeholder, {QStringLiteral(":/icons/folder_open_gray.svg"), QSize(64, 64), LanguageManager::text(QStringLiteral("暂无待发送文件")),
                        QStringLiteral("color: #475569; font-size: 14px; font-weight: 600;"),
                        LanguageManager::text(QStringLiteral("支持直接拖拽文件或文件夹到此处")),
                        QStringLiteral("color: #64748b; font-size: 13px; font-weight: 500;")});
    column->setContentsMargins(20, 6, 20, 6); // the picture still fits the list's height at the start size
    column->setSpacing(8);
    // Relies on PlaceholderPanel::fill putting the picture first in its column. updatePlaceholder
    // hides this widget when the list is low, so another order there would hide a text instead.
    m_placeholderIcon = column->itemAt(0)->widget();
    auto *more = new QLabel(LanguageManager::text(QStringLiteral("也可点击上方「添加文件」「添加文件夹」按钮进行选择")), m_placeholder);
    more->setStyleSheet(QStringLiteral("color: #94a3b8; font-size: 12px;"));
    more->setAlignment(Qt::AlignCenter);
    column->addWidget(more, 0, Qt::AlignCenter);
    viewportLayout->addWidget(m_placeholder);
    m_placeholder->raise();
}

// ---- construction: services ----

void MainWindow::setupCoreServices()
{
    // Starts the services in order of need: the receiver provides the port and the save folder,
    // discovery announces that port, the phone server takes over the name and the folder, and the
    // sender and the update check come last. The widgets have to exist already, as several of
    // these lines read or write them.
    m_receiver = new TransferReceiver(this);
    PeerServices::connectReceiver(m_receiver); // its notes, share requests and drop boxes
    const QString savedDir = m_settings->value(QStringLiteral("saveDir")).toString();
    // Without a stored folder the receiver keeps its own default, which the lines below read back
    // for the label and the other services.
    if (!savedDir.isEmpty())
        m_receiver->setSaveDirectory(savedDir);
    setSaveDirectoryLabel(m_receiver->saveDirectory());
    m_receiver->setAutoAccept(m_autoAcceptCheck->isChecked());
    // Connected before the server starts, so the serverStarted signal that brings the port cannot
    // be missed.
    connectReceiver();
    m_receiver->startServer(m_config.receiverPort);
    m_shareView->setSaveDirectory(m_receiver->saveDirectory());

    // m_tcpPort is what onReceiverServerStarted has stored so far. A port reported later reaches
    // discovery through that same slot.
    m_discovery = new NetworkDiscovery(m_deviceId, m_deviceName, m_tcpPort, m_config.discovery, this);
    m_receiver->setLocalDevice(m_discovery->localDevice());
    ClipboardSyncManager::instance()->setLocalDevice(m_discovery->localDevice());
    connect(m_discovery, &NetworkDiscovery::deviceDiscovered, this, &MainWindow::onDeviceDiscovered);
    connect(m_discovery, &NetworkDiscovery::deviceUpdated, this, &MainWindow::onDeviceUpdated);
    connect(m_discovery, &NetworkDiscovery::deviceLost, this, &MainWindow::onDeviceLost);
    connect(m_deviceList, &DeviceListWidget::selectedDeviceChanged, this, &MainWindow::onTargetDeviceChanged);
    connect(ClipboardSyncManager::instance(), &ClipboardSyncManager::noteReceived, this, &MainWindow::onNoteReceived);

    WebTransferServer *web = WebTransferServer::instance();
    web->setDeviceName(m_deviceName);
    web->setSaveDirectory(m_receiver->saveDirectory());
    if (m_adapterCombo->currentIndex() >= 0)
        web->setPreferredHost(m_adapterCombo->currentData().toString());
    web->start(m_config.webPort);
    connect(web, &WebTransferServer::uploadStarted, this, &MainWindow::onWebUploadStarted);
    connect(web, &WebTransferServer::uploadResumed, this, &MainWindow::onWebUploadResumed);
    connect(web, &WebTransferServer::uploadProgress, this, &MainWindow::onWebUploadProgress);
    connect(web, &WebTransferServer::uploadFinished, this, &MainWindow::onWebUploadFinished);
    connect(web, &WebTransferServer::fileUploaded, this, &MainWindow::onWebFileUploaded);
    connect(web, &WebTransferServer::dropBoxFileReceived, this, &MainWindow::onWebDropBoxFileReceived);
    connect(web, &WebTransferServer::noteReceivedFromMobile, this, &MainWindow::onMobileNoteReceived);

    // Needs m_discovery, which it gives the first address, and runs before discovery starts so
    // that the choice is already in place.
    fillAdapterCombo();
    updateTrayToolTip();
    m_discovery->start();

    // Addresses typed in earlier runs are tried again; addManualDevice is what stores them.
    const QStringList recent = m_settings->value(QStringLiteral("recentIps")).toStringList();
    for (const QString &ip : recent)
        m_discovery->addPeer(ip);
    m_discovery->sweepSubnet();

    m_sender = new TransferSender(this);
    connectSender();

    UpdateChecker *updates = UpdateChecker::instance();
    connect(updates, &UpdateChecker::updateAvailable, this, &MainWindow::onUpdateAvailable);
    connect(updates, &UpdateChecker::alreadyLatest, this, &MainWindow::onUpdateAlreadyLatest);
    connect(updates, &UpdateChecker::checkFailed, this, &MainWindow::onUpdateCheckFailed);
    QTimer::singleShot(StartupUpdateCheckMs, this, &MainWindow::onStartupUpdateCheck);
    updateListenLabel();
}

// The receiver's signals form a chain. A request is shown to the user by presentIncomingRequest,
// the start and progress signals drive the card, and finished, cancelled or failed sessions are
// written to the history and then forgotten. A failure takes two signals: errorOccurred stores the
// text, and activeTransferCountChanged leads to the record.
void MainWindow::connectReceiver()
{
    using R = TransferReceiver;
    connect(m_receiver, &R::serverStarted, this, &MainWindow::onReceiverServerStarted);
    connect(m_receiver, &R::transferRequestReceived, this, &MainWindow::onReceiverRequest);
    connect(m_receiver, &R::transferStarted, this, &MainWindow::onReceiverTransferStarted);
    connect(m_receiver, &R::progressUpdated, this, &MainWindow::onReceiverProgressUpdated);
    connect(m_receiver, &R::resumeNotified, this, &MainWindow::onReceiverResumeNotified);
    connect(m_receiver, &R::checksumVerified, this, &MainWindow::onReceiverChecksumVerified);
    connect(m_receiver, &R::sessionFinished, this, &MainWindow::onReceiveSessionFinished);
    connect(m_receiver, &R::dropBoxFilesReceived, this, &MainWindow::onDropBoxFilesReceived);
    connect(m_receiver, &R::sessionCanceled, this, &MainWindow::onReceiveSessionCanceled);
    connect(m_receiver, &R::errorOccurred, this, &MainWindow::onReceiverError);
    connect(m_receiver, &R::activeTransferCountChanged, this, &MainWindow::onReceiverActiveCountChanged);
    connect(m_receiver, &R::pingDeviceDiscovered, this, &MainWindow::onPingDeviceDiscovered);
}

// Four of these signals end a send: rejected, finished, cancelled and error. Each of their
// handlers calls recordSend, which writes one record per send however many of them arrive.
void MainWindow::connectSender()
{
    using S = TransferSender;
    connect(m_sender, &S::waitingForAccept, this, &MainWindow::onSenderWaitingForAccept);
    connect(m_sender, &S::pausedChanged, this, &MainWindow::onSenderPausedChanged);
    connect(m_sender, &S::requestRejected, this, &MainWindow::onSenderRejected);
    connect(m_sender, &S::progressUpdated, this, &MainWindow::onSenderProgressUpdated);
    connect(m_sender, &S::resumeNotified, this, &MainWindow::onSenderResumeNotified);
    connect(m_sender, &S::transferFinished, this, &MainWindow::onSenderFinished);
    connect(m_sender, &S::transferCanceled, this, &MainWindow::onSenderCanceled);
    connect(m_sender, &S::errorOccurred, this, &MainWindow::onSenderError);
}

void MainWindow::fillAdapterCombo()
{
    // Filling the box would fire currentIndexChanged and run onNetworkAdapterChanged half-way
    // through. The signal is blocked, and the first address is given to discovery by hand below.
    const QSignalBlocker block(m_adapterCombo);
    m_adapterCombo->clear();
    // The second part of a pair is the text shown, and the first part is the address kept as the
    // entry's data; the address is what the rest of the window reads.
    for (const QPair<QString, QString> &address : NetworkDiscovery::availableAddresses())
        m_adapterCombo->addItem(address.second, address.first);
    if (m_adapterCombo->count() > 0) {
        m_adapterCombo->setCurrentIndex(0);
        m_discovery->setPreferredIp(m_adapterCombo->itemData(0).toString());
    }
}

// The widget gets no parent, so it is a window of its own that stays on screen while the main
// window is hidden; the destructor deletes it. It is shown at the start only if it was left
// showing, and the stored default is hidden.
void MainWindow::createFloatingDropWidget()
{
    m_floatingDrop = new FloatingDropWidget;
    m_floatingDrop->setDevices(m_devices);
    connect(m_floatingDrop, &FloatingDropWidget::filesDropped, this, &MainWindow::onFloatingFilesDropped);
    connect(m_floatingDrop, &FloatingDropWidget::restoreMainWindowRequested, this, &MainWindow::showMainWindow);
    connect(m_floatingDrop, &FloatingDropWidget::hiddenByUser, this, &MainWindow::onFloatingDropHidden);
    if (m_settings->value(QStringLiteral("showFloatingDropWidget"), false).toBool())
        m_floatingDrop->showAtCorner();
}

// Gives a typed address a row at once, without waiting for the peer to answer. Discovery is asked
// to look at the address as well, and when it reports a peer there on the same port,
// DeviceListWidget lets that record take over the row.
void MainWindow::addManualDevice(const QString &ip)
{
    if (m_discovery)
        m_discovery->addPeer(ip);
    QStringList recent = m_settings->value(QStringLiteral("recentIps")).toStringList();
    // An address is stored once, however often it is typed.
    if (!recent.contains(ip)) {
        recent.append(ip);
        m_settings->setValue(QStringLiteral("recentIps"), recent);
    }
    DeviceInfo device;
    // The prefix is the one DeviceListWidget tests for when it decides that a typed entry may not
    // replace a discovered one.
    device.id = QStringLiteral("manual-%1").arg(ip);
    device.name = LanguageManager::text(QStringLiteral("电脑 (%1)")).arg(ip);
    device.ip = ip;
    device.tcpPort = TransferReceiver::DefaultPort;
    device.os = LanguageManager::text(QStringLiteral("局域网设备"));
    device.lastSeen = 0;
    m_deviceList->addOrUpdateDevice(device);
    updateSendButton();
    storeDevice(device, true);
    m_shareView->setDevices(m_devices);
}

void MainWindow::onRefreshRequested()
{
    if (m_discovery)
        m_discovery->sweepSubnet();
}

// ---- event overrides ----

bool MainWindow::eventFilter(QObject *watched, QEvent *event)
{
    // Application events are only watched. False lets the quit go on, and closeEvent then finds
    // m_quitting set and lets the window close.
    if (watched == qApp) {
        if (event->type() == QEvent::Quit)
            m_quitting = true;
        return false;
    }
    const bool viewport = m_pendingTable && watched == m_pendingTable->viewport();
    // Keeps the hint over the whole viewport when the splitter or the window changes the table's
    // size.
    if (viewport && event->type() == QEvent::Resize && m_placeholder)
        m_placeholder->setGeometry(m_pendingTable->viewport()->rect());
    if (m_pendingTable && (viewport || watched == m_pendingTable)) {
        switch (event->type()) {
        case QEvent::DragEnter:
        case QEvent::DragMove: {
            // QDragEnterEvent derives from QDragMoveEvent, so one cast serves both events.
            auto *drag = static_cast<QDragMoveEvent *>(event);
            if (drag->mimeData()->hasUrls()) {
                // Returning true keeps the event from the table, whose own drag handling could
                // refuse files from outside.
                drag->acceptProposedAction();
                return true;
            }
            break;
        }
        case QEvent::Drop:
            // A drop on the table takes the same path as a drop elsewhere on the window. The table
            // must not handle it as well, hence the true below.
            dropEvent(static_cast<QDropEvent *>(event));
            return true;
        default:
            break;
        }
    }
    return QMainWindow::eventFilter(watched, event);
}

void MainWindow::showEvent(QShowEvent *event)
{
    QMainWindow::showEvent(event);
    // The viewport's size may not be final before the window is shown, so the hint is measured
    // again here.
    updatePlaceholder();
}

void MainWindow::resizeEvent(QResizeEvent *event)
{
    QMainWindow::resizeEvent(event);
    fitSpacing();
    updatePlaceholder();
}

void MainWindow::fitSpacing()
{
    // The full margins from the start size up; a smaller window (down to its minimum)
    // keeps less room around the three blocks and between them.
    const bool roomy = width() >= StartSize.width() && height() >= StartSize.height();
    const int margin = roomy ? 16 : 12;
    m_centralLayout->setContentsMargins(margin, margin, margin, margin);
    m_centralLayout->setSpacing(roomy ? 14 : 10);
}

// A close hides the window if the user wants that, a tray icon is visible to bring it back, and
// the program is not already quitting. In other cases the close is accepted and ends the program.
void MainWindow::closeEvent(QCloseEvent *event)
{
    const bool toTray = m_settings->value(QStringLiteral("minimizeToTrayOnClose"), true).toBool();
    if (!m_quitting && toTray && m_trayIcon && m_trayIcon->isVisible()) {
        if (!g_hideNoticeShown) {
            showNotice(LanguageManager::text(QStringLiteral("后台静默运行中")),
                       LanguageManager::text(QStringLiteral("局域网传输与文件夹共享服务正在后台运行，您可双击托盘图标重新打开窗口。")),
                       HideNoticeMs);
            // Set whether or not the balloon could be shown, so there is a single attempt per
            // process.
            g_hideNoticeShown = true;
        }
        hide();
        event->ignore();
        return;
    }
    // Closing for good ends the program even if the floating widget is still on screen. During a
    // quit that is already running no second one is asked for.
    event->accept();
    if (!m_quitting)
        QCoreApplication::quit();
}

void MainWindow::dragEnterEvent(QDragEnterEvent *event)
{
    if (event->mimeData()->hasUrls())
        event->acceptProposedAction();
}

void MainWindow::dragMoveEvent(QDragMoveEvent *event)
{
    if (event->mimeData()->hasUrls())
        event->acceptProposedAction();
}

void MainWindow::dropEvent(QDropEvent *event)
{
    QStringList folders;
    QStringList files;
    for (const QUrl &url : event->mimeData()->urls()) {
        if (!url.isLocalFile())
            continue;
        const QString path = url.toLocalFile();
        const QFileInfo info(path);
        if (info.isDir())
            folders << path;
        else if (info.isFile())
            files << path;
    }
    addPathsToPendingList(folders + files);
    event->acceptProposedAction();
}

// ---- pending list ----

void MainWindow::onAddFiles()
{
    const QStringList files = QFileDialog::getOpenFileNames(this, LanguageManager::text(QStringLiteral("选择要发送的文件")));
    if (!files.isEmpty())
        addFilesToPendingList(files);
}

void MainWindow::onAddFolder()
{
    const QString folder = QFileDialog::getExistingDirectory(this, LanguageManager::text(QStringLiteral("选择要发送的文件夹")));
    if (!folder.isEmpty())
        addFolderToPendingList(folder);
}

// Filters out folders and paths that no longer exist. That matters for files sent again from the
// history, which may have been deleted since.
void MainWindow::addFilesToPendingList(const QStringList &paths)
{
    QStringList files;
    for (const QString &path : paths) {
        if (QFileInfo(path).isFile())
            files << path;
    }
    addPathsToPendingList(files);
}

void MainWindow::addFolderToPendingList(const QString &folder)
{
    if (QFileInfo(folder).isDir())
        addPathsToPendingList({folder});
}

// The files and folders chosen for the list come through here. The loader turns the paths into
// entries and hands them to appendPendingEntries; a folder is walked, so one path can bring many
// entries.
void MainWindow::addPathsToPendingList(const QStringList &paths)
{
    if (paths.isEmpty())
        return;
    m_entriesLoader->load(paths, [this](const QList<TransferFileEntry> &entries) { appendPendingEntries(entries); });
    // The loader may be busy from now on, and the button has to say so and be disabled.
    updateSendButton();
}

// Extends the list, the byte total and the table together, one entry at a time, so the three agree
// after each step. Duplicates are not looked for here.
void MainWindow::appendPendingEntries(const QList<TransferFileEntry> &entries)
{
    for (const TransferFileEntry &entry : entries) {
        m_pendingFiles.append(entry);
        m_pendingTotal += entry.size;
        appendPendingRow(entry);
    }
    // Once a header has been clicked, new entries are sorted into that order too. This rebuilds
    // the table, so a selection made before is lost.
    if (m_sortColumn >= 0)
        sortPendingFiles(m_sortColumn, m_sortOrder);
    updateSendButton();
}

// Adds the row at the end, so the entry must be the last of m_pendingFiles, or, during a rebuild,
// the next in order.
void MainWindow::appendPendingRow(const TransferFileEntry &entry)
{
    const int row = m_pendingTable->rowCount();
    m_pendingTable->insertRow(row);
    // A relative path with a slash came out of a folder: "photos/a.jpg" gets the folder icon,
    // "a.jpg" the file icon.
    const bool inFolder = entry.path.contains(QLatin1Char('/'));
    auto *name = new QTableWidgetItem(QIcon(inFolder ? QStringLiteral(":/icons/folder.svg") : QStringLiteral(":/icons/file.svg")),
                                      entry.path);
    name->setToolTip(plainToolTip(entry.path));
    auto *size = new QTableWidgetItem(SpeedCalculator::formatSize(entry.size));
    auto *local = new QTableWidgetItem(entry.localPath);
    local->setToolTip(plainToolTip(entry.localPath));
    m_pendingTable->setItem(row, 0, name);
    m_pendingTable->setItem(row, 1, size);
    m_pendingTable->setItem(row, 2, local);
}

void MainWindow::rebuildPendingTable()
{
    {
        // Keeps selection signals quiet while the rows are thrown away and made again. As
        // onPendingSelectionChanged is not told, the remove button is reset by hand afterwards.
        const QSignalBlocker block(m_pendingTable);
        m_pendingTable->setRowCount(0);
        for (const TransferFileEntry &entry : std::as_const(m_pendingFiles))
            appendPendingRow(entry);
    }
    setRemoveButton(0);
}

// Sorts the entries, not the rows, and then rebuilds the table from them. The sort is stable:
// entries that are equal in this column keep the order they had, so sorting by name and then by
// size leaves files of one size in name order.
void MainWindow::sortPendingFiles(int column, Qt::SortOrder order)
{
    // A list of one or none is in order already, and keeping it avoids a rebuild that would drop
    // the selection.
    if (m_pendingFiles.size() < 2 || column < 0 || column > 2)
        return;
    const bool ascending = order == Qt::AscendingOrder;
    std::stable_sort(m_pendingFiles.begin(), m_pendingFiles.end(),
                     [column, ascending](const TransferFileEntry &a, const TransferFileEntry &b) {
                         // Descending uses a true greater-than instead of negating the ascending
                         // test. Negated, two equal entries would each come before the other,
                         // which std::stable_sort does not allow.
                         if (column == 1)
                             return ascending ? a.size < b.size : a.size > b.size;
                         const QString &left = column == 0 ? a.path : a.localPath;
                         const QString &right = column == 0 ? b.path : b.localPath;
                         const int c = QString::compare(left, right, Qt::CaseInsensitive);
                         return ascending ? c < 0 : c > 0;
                     });
    rebuildPendingTable();
}

// A second click on the same column turns the order round; a new column starts with its own
// default, largest first for sizes and A to Z for the two paths. Clicking size, size, name gives
// descending, ascending, ascending.
void MainWindow::onPendingHeaderClicked(int column)
{
    if (column == m_sortColumn) {
        m_sortOrder = m_sortOrder == Qt::AscendingOrder ? Qt::DescendingOrder : Qt::AscendingOrder;
    } else {
        m_sortColumn = column;
        m_sortOrder = column == 1 ? Qt::DescendingOrder : Qt::AscendingOrder;
    }
    QHeaderView *header = m_pendingTable->horizontalHeader();
    header->setSortIndicatorShown(true);
    header->setSortIndicator(m_sortColumn, m_sortOrder);
    sortPendingFiles(m_sortColumn, m_sortOrder);
}

void MainWindow::onRemoveSelectedFiles()
{
    QList<int> rows;
    for (const QModelIndex &index : m_pendingTable->selectionModel()->selectedRows())
        rows << index.row();
    // Removed from the bottom up, so that the row numbers still to come stay right. With rows 1
    // and 3 selected, removing 1 first would turn the old row 3 into row 2, and the wrong entry
    // would go.
    std::sort(rows.begin(), rows.end(), std::greater<int>());
    for (const int row : std::as_const(rows)) {
        // The same index is used for the list and the table, so a row without an entry is left
        // alone in both.
        if (row < 0 || row >= m_pendingFiles.size())
            continue;
        m_pendingTotal -= m_pendingFiles.at(row).size;
        m_pendingFiles.removeAt(row);
        m_pendingTable->removeRow(row);
    }
    // Keeps the total from going below zero, since it becomes the manifest's totalBytes.
    m_pendingTotal = qMax<qint64>(m_pendingTotal, 0);
    updateSendButton();
    setRemoveButton(int(m_pendingTable->selectionModel()->selectedRows().size()));
}

void MainWindow::onClearFiles()
{
    // The chosen sort column is kept, so files added afterwards are sorted like those before.
    m_pendingFiles.clear();
    m_pendingTotal = 0;
    m_pendingTable->setRowCount(0);
    setRemoveButton(0);
    updateSendButton();
}

void MainWindow::onPendingSelectionChanged()
{
    setRemoveButton(int(m_pendingTable->selectionModel()->selectedRows().size()));
}

// The count is the number of selected rows, not cells. Zero disables the button and removes the
// number from its text.
void MainWindow::setRemoveButton(int selected)
{
    m_removeButton->setEnabled(selected > 0);
    m_removeButton->setText(selected > 0 ? LanguageManager::text(QStringLiteral("删除选中 (%1)")).arg(selected)
                                         : LanguageManager::text(QStringLiteral("删除选中")));
}

void MainWindow::showPendingContextMenu(const QPoint &pos)
{
    QMenu menu(this);
    if (m_pendingTable->selectionModel()->hasSelection())
        menu.addAction(LanguageManager::text(QStringLiteral("删除选中项 (Delete)")), this, &MainWindow::onRemoveSelectedFiles);
    if (!m_pendingFiles.isEmpty())
        menu.addAction(LanguageManager::text(QStringLiteral("清空全部清单")), this, &MainWindow::onClearFiles);
    if (!menu.isEmpty())
        menu.exec(m_pendingTable->viewport()->mapToGlobal(pos));
}

void MainWindow::onRetransferFilesRequested(const QStringList &paths)
{
    // The transfer tab is brought to the front first, so the user sees the files arrive in the
    // list.
    m_tabWidget->setCurrentWidget(m_transferTab);
    addFilesToPendingList(paths);
}

// Shows the hint while the list is empty and fits it to the viewport. It runs on each change of
// the list and on each resize or show, and does nothing while the table or the hint has not been
// made.
void MainWindow::updatePlaceholder()
{
    if (!m_placeholder || !m_pendingTable)
        return;
    const bool empty = m_pendingFiles.isEmpty();
    m_placeholder->setVisible(empty);
    if (!empty)
        return;
    const QRect area = m_pendingTable->viewport()->rect();
    if (!area.isEmpty())
        m_placeholder->setGeometry(area);
    // A low list keeps the texts and drops the picture rather than cutting all three.
    m_placeholderIcon->setVisible(true);
    // The picture was made visible just above so that the minimum height counts it; a hidden
    // widget takes no room in a layout. Without that step, a picture hidden once would not come
    // back when the list grows.
    if (m_placeholder->layout()->minimumSize().height() > area.height())
        m_placeholderIcon->setVisible(false);
    m_placeholder->raise();
}

// Chooses the button's state in this order: files still being read, a computer selected, none
// selected. It also refreshes the hint over the table, so code that changes the pending list needs
// to call only this.
void MainWindow::updateSendButton()
{
    updatePlaceholder();
    if (!m_sendButton)
        return;
    if (m_entriesLoader->isBusy()) {
        // Sending now would leave out what the walk has still to find.
        m_sendButton->setEnabled(false);
        m_sendButton->setText(LanguageManager::text(QStringLiteral("正在读取所选文件...")));
    } else if (m_deviceList && m_deviceList->hasSelection()) {
        // With a computer chosen but an empty list, the text names the computer and 0 files, and
        // the button stays disabled.
        m_sendButton->setEnabled(!m_pendingFiles.isEmpty());
        const QString name = m_deviceList->selectedDevice().name;
        m_sendButton->setText(LanguageManager::text(QStringLiteral("发送给 [%1] (%2 个文件)"))
                                  .arg(m_sendButton->fontMetrics().elidedText(name, Qt::ElideRight, SendButtonNameWidth))
                                  .arg(m_pendingFiles.size()));
        m_sendButton->setToolTip(plainToolTip(name));
    } else {
        m_sendButton->setEnabled(false);
        m_sendButton->setText(LanguageManager::text(QStringLiteral("请先在左侧选择目标电脑")));
        m_sendButton->setToolTip(QString());
    }
}

// ---- sending ----

void MainWindow::onSendFiles()
{
    // Checks the button's conditions once more, so the slot does not depend on the button's state
    // being current.
    if (!m_deviceList->hasSelection() || m_pendingFiles.isEmpty() || m_entriesLoader->isBusy())
        return;
    // The manifest is a copy, so the list can be edited while the send runs. The list is not
    // emptied afterwards, and the same files can go to another computer.
    TransferManifest manifest = SendEntries::manifest(m_deviceId, m_deviceName, m_pendingFiles);
    manifest.totalBytes = m_pendingTotal;
    startSendTo(m_deviceList->selectedDevice(), manifest);
}

// Starts the send at once if the sender is idle and nobody is waiting, and queues it otherwise.
// Example: while A is being sent, B and C are queued; when A ends, a posted step starts B. A send
// D that arrives before that step goes behind C although the sender is idle.
void MainWindow::startSendTo(const DeviceInfo &device, const TransferManifest &manifest)
{
    // A job waiting for its turn goes first: the queue's next step is already posted.
    if (!m_sender->isActive() && m_sendQueue.isEmpty()) {
        m_sendStartTime = nowMs();
        // The target and the manifest are kept because the sender's end signals do not carry them,
        // and recordSend needs both.
        m_currentSend = manifest;
        m_currentTarget = device;
        m_progressCard->startTransfer(TransferProgressWidget::Sending, device.name);
        m_sender->startTransfer(device.ip, device.tcpPort, manifest);
        return;
    }
    m_sendQueue.append({device, manifest});
    m_progressCard->setQueueCount(int(m_sendQueue.size()));
    // The sender is idle but jobs are waiting. A step that is already posted is not posted twice,
    // so this costs nothing then and keeps the queue moving otherwise.
    if (!m_sender->isActive())
        scheduleSendQueue();
}

// Posts one queue step. It runs after the current signal handler has returned, so the next send
// does not start from within the sender's own report that the last one ended.
void MainWindow::scheduleSendQueue()
{
    if (m_sendQueueScheduled)
        return;
    m_sendQueueScheduled = true;
    QMetaObject::invokeMethod(this, &MainWindow::processSendQueue, Qt::QueuedConnection);
}

// Starts the oldest waiting job. If the sender is still busy, the queue is left as it is, and the
// handler that ends that send posts a new step.
void MainWindow::processSendQueue()
{
    // Cleared before the early return; otherwise a step that found the sender busy would block
    // later ones.
    m_sendQueueScheduled = false;
    if (m_sendQueue.isEmpty() || m_sender->isActive())
        return;
    const QueuedSend job = m_sendQueue.takeFirst();
    m_sendStartTime = nowMs();
    m_currentSend = job.manifest;
    m_currentTarget = job.device;
    m_progressCard->startTransfer(TransferProgressWidget::Sending, job.device.name);
    if (!m_sendQueue.isEmpty())
        m_progressCard->setQueueCount(int(m_sendQueue.size()));
    m_sender->startTransfer(job.device.ip, job.device.tcpPort, job.manifest);
}

// Writes the history record for the send in m_currentSend. An end can be reported by more than one
// signal, such as an error followed by a cancel; the first handler records it with its own reason,
// and later ones find the file list empty.
void MainWindow::recordSend(TransferRecord::SendEnd end, const QString &detail)
{
    if (m_currentSend.files.isEmpty())
        return; // recorded already by the handler that ran first
    TransferHistoryManager::instance()->addRecord(TransferRecord::sent(
        m_currentTarget.name, m_currentTarget.ip, m_currentSend, m_sendStartTime, nowMs(), end, detail));
    // The empty list is the mark for "recorded", which onSenderCanceled reads too.
    m_currentSend.files.clear();
}

void MainWindow::onSenderWaitingForAccept()
{
    m_progressCard->updateProgress(0, int(m_pendingFiles.size()), LanguageManager::text(QStringLiteral("等待对方确认接收...")), 0, 0, 0,
                                   m_pendingTotal);
}

void MainWindow::onSenderPausedChanged(bool paused)
{
    m_progressCard->setPaused(paused);
}

void MainWindow::onSenderResumeNotified(int, const QString &fileName, qint64 resumeOffset, bool isSkipped)
{
    m_progressCard->showFastTransferInfo(fileName, resumeOffset, isSkipped);
}

void MainWindow::onSenderProgressUpdated(int currentFileIndex, int totalFiles, const QString &currentFileName,
                                         qint64 fileBytesSent, qint64 fileTotalBytes, qint64 totalBytesSent,
                                         qint64 totalBytes)
{
    m_progressCard->updateProgress(currentFileIndex, totalFiles, currentFileName, fileBytesSent, fileTotalBytes,
                                   totalBytesSent, totalBytes);
    showTransferTooltip(LanguageManager::text(QStringLiteral("Halcyonlink - 正在发送 (%1%)\n当前文件: %2 (%3/%4)\n已传输: %5 / %6")),
                        currentFileIndex, totalFiles, currentFileName, totalBytesSent, totalBytes);
}

void MainWindow::onSenderFinished()
{
    m_progressCard->setCompleted(QString());
    showTrayNotification(LanguageManager::text(QStringLiteral("传输完成")), LanguageManager::text(QStringLiteral("您发送给对方的文件已全部成功传输！")), QString());
    updateTrayToolTip();
    // Recorded before the next job starts: the queue step is only posted below, and it overwrites
    // m_currentSend, the target and the start time when it runs.
    recordSend(TransferRecord::SendEnd::Finished, LanguageManager::text(QStringLiteral("发送成功")));
    scheduleSendQueue();
}

void MainWindow::onSenderRejected(const QString &reason)
{
    m_progressCard->setCancelled(reason);
    recordSend(TransferRecord::SendEnd::Rejected, reason);
    updateTrayToolTip();
    scheduleSendQueue(); // runs once the sender has ended this transfer and is idle
}

void MainWindow::onSenderError(const QString &error)
{
    m_progressCard->setFailed(error);
    recordSend(TransferRecord::SendEnd::Failed, error);
    updateTrayToolTip();
    scheduleSendQueue();
}

// Does not post a queue step. A cancel by the user has emptied the queue already, and the handlers
// for a refusal or an error post a step of their own.
void MainWindow::onSenderCanceled()
{
    // After a refusal or an error the card keeps its reason: only a send that nothing
    // else has ended is shown as cancelled here.
    if (!m_currentSend.files.isEmpty())
        m_progressCard->setCancelled(LanguageManager::text(QStringLiteral("您已取消文件传输")));
    recordSend(TransferRecord::SendEnd::Canceled, LanguageManager::text(QStringLiteral("用户主动取消")));
    updateTrayToolTip();
}

void MainWindow::cancelActiveTransfers()
{
    // Emptied before the running send is cancelled, so that its end has no next job to start.
    m_sendQueue.clear();
    if (m_sender->isActive())
        m_sender->cancel();
    if (m_receiver->hasActiveTransfers())
        m_receiver->cancelAllReceives();
    // Receives, share copies and phone uploads use the same card as sends, so its one cancel
    // button has to stop each kind that may be running.
    m_shareView->cancelCopy();
    WebTransferServer *web = WebTransferServer::instance();
    if (web->hasActiveUploads())
        web->cancelAllUploads();
    // Set last, so this text is the one left on the card whatever the cancelled parts reported on
    // the way.
    m_progressCard->setCancelled(LanguageManager::text(QStringLiteral("您已取消文件传输")));
}

void MainWindow::onPauseToggled(bool paused)
{
    // The pause button acts on sends alone; for a receive or a copy it does nothing. The card
    // changes its look when the sender answers with pausedChanged.
    if (!m_sender->isActive())
        return;
    if (paused)
        m_sender->pause();
    else
        m_sender->resume();
}

// Sends dropped files directly, without touching the pending list. Nothing happens for a target
// without an address or a port, since there would be nothing to connect to.
void MainWindow::onFloatingFilesDropped(const QStringList &localPaths, const DeviceInfo &target)
{
    if (localPaths.isEmpty() || target.ip.isEmpty() || target.tcpPort == 0)
        return;
    // The target is captured by value: the files may be read long after the signal's arguments are
    // gone, and the selection may have changed by then.
    m_entriesLoader->load(localPaths, [this, target](const QList<TransferFileEntry> &entries) {
        if (!entries.isEmpty())
            startSendTo(target, SendEntries::manifest(m_deviceId, m_deviceName, entries));
    });
}

// Sends files into a peer's drop box, which is an ordinary send whose manifest also names the
// share, the folder in it and the password. The peer is looked up by address, and a known one
// supplies its port and name; otherwise the view's port and a name made from the address are used.
void MainWindow::onDropBoxUploadRequested(const QString &targetIp, const QString &shareId, const QString &subPath,
                                          const QString &password, const QStringList &filePaths)
{
    // The view's port is the one the peer announced or the user typed, 45455 else.
    DeviceInfo target;
    target.name = LanguageManager::text(QStringLiteral("投递目标 (%1)")).arg(targetIp);
    target.ip = targetIp;
    target.tcpPort = m_shareView->targetPort();
    const auto known = std::find_if(m_devices.cbegin(), m_devices.cend(), [&targetIp](const DeviceInfo &d) {
        return d.ip == targetIp && d.tcpPort != 0;
    });
    if (known != m_devices.cend()) {
        target.tcpPort = known->tcpPort;
        if (!known->name.isEmpty())
            target.name = known->name;
    }
    // Captures copies, as the parameters are references that may be gone when the loader has
    // finished.
    m_entriesLoader->load(filePaths, [=](const QList<TransferFileEntry> &entries) {
        if (entries.isEmpty()) {
            QMessageBox::warning(this, LanguageManager::text(QStringLiteral("提示")),
                                 LanguageManager::text(QStringLiteral("所选路径中未包含可投递的文件。")), QMessageBox::Ok);
            return;
        }
        TransferManifest manifest = SendEntries::manifest(m_deviceId, m_deviceName, entries);
        manifest.targetShareId = shareId;
        manifest.targetSubPath = subPath;
        manifest.password = password;
        // Goes through the same queue as other sends, so it waits if one is running.
        startSendTo(target, manifest);
    });
}

void MainWindow::onShareCopyStarted(const QString &peerName)
{
    m_progressCard->startTransfer(TransferProgressWidget::Receiving,
                                  LanguageManager::text(QStringLiteral("局域网共享: %1")).arg(peerName));
}

void MainWindow::onShareCopyProgress(int currentIndex, int totalFiles, const QString &currentFile, qint64 fileBytes,
                                     qint64 fileTotal, qint64 totalBytes, qint64 totalOfAll)
{
    m_progressCard->updateProgress(currentIndex, totalFiles, currentFile, fileBytes, fileTotal, totalBytes, totalOfAll);
}

void MainWindow::onShareCopyFinished(const QString &savedDir)
{
    m_progressCard->setCompleted(savedDir);
    showTrayNotification(LanguageManager::text(QStringLiteral("共享文件复制完成")),
                         LanguageManager::text(QStringLiteral("从对方电脑复制的文件已全部成功保存！")), savedDir);
    TransferHistoryManager::instance()->addRecord(
        TransferRecord::shareCopy(savedDir, LanguageManager::text(QStringLiteral("局域网共享下载")),
                                  LanguageManager::text(QStringLiteral("共享文件复制成功")), nowMs()));
}

void MainWindow::onShareCopyFailed(const QString &errorMsg)
{
    m_progressCard->setFailed(errorMsg);
}

void MainWindow::showTransferTooltip(const QString &text, int currentFileIndex, int totalFiles,
                                     const QString &currentFileName, qint64 bytesDone, qint64 totalBytes)
{
    if (!m_trayIcon)
        return;
    // A transfer of no bytes counts as 0 percent, which avoids a division by zero. The division
    // drops the fraction: 2 of 3 bytes give 200 / 3 = 66.
    const qint64 percent = totalBytes < 1 ? 0 : bytesDone * 100 / totalBytes;
    m_trayIcon->setToolTip(text.arg(percent)
                               .arg(QFileInfo(currentFileName).fileName())
                               .arg(currentFileIndex)
                               .arg(totalFiles)
                               .arg(SpeedCalculator::formatSize(bytesDone), SpeedCalculator::formatSize(totalBytes)));
}

// ---- receiving ----

void MainWindow::onReceiverServerStarted(ushort port)
{
    // Kept for the listen label and for creating discovery. When the first server starts,
    // discovery does not exist yet and takes the port from here in its constructor.
    m_tcpPort = port;
    updateListenLabel();
    if (m_discovery)
        m_discovery->setTcpPort(port);
}

// Keeps only the newest request and numbers it. If a dialog is open, it is closed and the new
// request is shown after it; if not, the posted step shows it.
void MainWindow::onReceiverRequest(const QString &senderName, const QString &senderIp, const TransferManifest &manifest)
{
    // Shown from the event loop, never inside the receiver's read of the request.
    m_incomingRequest = IncomingRequest{senderName, senderIp, manifest, ++m_requestSerial};
    if (m_requestDialog)
        m_requestDialog->reject(); // the receiver has moved on: the request it shows is gone
    QMetaObject::invokeMethod(this, &MainWindow::presentIncomingRequest, Qt::QueuedConnection);
}

// Shows one request and passes the answer to the receiver. The dialog runs its own event loop, so
// another request can arrive in the middle; the serial number and the check at the end deal with
// that.
void MainWindow::presentIncomingRequest()
{
    if (m_requestDialog || !m_incomingRequest)
        return; // the dialog still open presents the newest once it has closed
    const IncomingRequest request = *m_incomingRequest;
    // Taken out before the dialog opens, so that whatever is found here afterwards is a newer
    // request.
    m_incomingRequest.reset();
    // Kept so that recordReceiveError can name the files and the peer; errorOccurred brings only a
    // text.
    m_currentReceive = request.manifest;
    m_currentReceivePeerName = request.senderName;
    m_currentReceivePeerIp = request.senderIp;
    m_receivePresentedTime = nowMs();

    TransferRequestDialog dialog(request.senderName, request.senderIp, request.manifest, m_receiver->saveDirectory(),
                                 this);
    // Set only while the dialog runs. The dialog lives on the stack, and the pointer must not
    // outlast it.
    m_requestDialog = &dialog;
    const int result = dialog.exec();
    m_requestDialog = nullptr;
    // An answer counts only for the newest request. Example: request 1 is on screen when request 2
    // arrives; the serial becomes 2 and the dialog is closed. As 1 differs from 2, no refusal is
    // sent, since the receiver would apply it to request 2.
    if (request.serial == m_requestSerial) {
        if (result == QDialog::Accepted) {
            m_progressCard->startTransfer(TransferProgressWidget::Receiving, request.senderName);
            m_receiver->respondToRequest(true, dialog.saveDirectory(), QString());
        } else {
            forgetCurrentReceive(); // refused: nothing more comes of it to record
            m_receiver->respondToRequest(false, QString(), QString());
        }
    }
    // A request arrived while the dialog was open, and the step posted for it may have returned at
    // the check above, so a new one is posted.
    if (m_incomingRequest)
        QMetaObject::invokeMethod(this, &MainWindow::presentIncomingRequest, Qt::QueuedConnection);
}

void MainWindow::onReceiverTransferStarted()
{
    m_progressCard->startTransfer(TransferProgressWidget::Receiving, LanguageManager::text(QStringLiteral("局域网设备")));
}

void MainWindow::onReceiverProgressUpdated(int currentFileIndex, int totalFiles, const QString &currentFileName,
                                           qint64 fileBytesReceived, qint64 fileTotalBytes, qint64 totalBytesReceived,
                                           qint64 totalBytes)
{
    m_progressCard->updateProgress(currentFileIndex, totalFiles, currentFileName, fileBytesReceived, fileTotalBytes,
                                   totalBytesReceived, totalBytes);
    showTransferTooltip(LanguageManager::text(QStringLiteral("Halcyonlink - 正在接收 (%1%)\n当前文件: %2 (%3/%4)\n已传输: %5 / %6")),
                        currentFileIndex, totalFiles, currentFileName, totalBytesReceived, totalBytes);
}

void MainWindow::onReceiverResumeNotified(int, const QString &fileName, qint64 resumeOffset, bool isSkipped)
{
    m_progressCard->showFastTransferInfo(fileName, resumeOffset, isSkipped);
}

void MainWindow::onReceiverChecksumVerified(int, const QString &fileName, bool valid)
{
    m_progressCard->setIntegrityResult(fileName, valid);
}

void MainWindow::onReceiveSessionFinished(const QString &savedDirectory, const QString &peerName, const QString &peerIp,
                                          const TransferManifest &manifest, qint64 startTimeMs, int remainingActive)
{
    // Several peers can send at once. The card is completed only when the last session ends, while
    // each session still gets its own notice and record.
    if (remainingActive < 1)
        m_progressCard->setCompleted(savedDirectory);
    showTrayNotification(LanguageManager::text(QStringLiteral("接收完成")),
                         LanguageManager::text(QStringLiteral("对方发送的文件已全部接收完毕，保存在：%1")).arg(savedDirectory), savedDirectory);
    updateTrayToolTip();
    TransferHistoryManager::instance()->addRecord(
        TransferRecord::received(savedDirectory, peerName, peerIp, manifest, startTimeMs, nowMs(),
                                 LanguageManager::text(QStringLiteral("接收成功 (完整性校验通过)")),
                                 LanguageManager::text(QStringLiteral("接收未完成：%1 个文件未通过校验或未能保存"))));
    forgetCurrentReceive();
}

void MainWindow::onReceiveSessionCanceled(const QString &reason, const QString &peerName, const QString &peerIp,
                                          const TransferManifest &manifest, qint64 startTimeMs, int remainingActive)
{
    if (remainingActive <= 0)
        m_progressCard->setCancelled(reason);
    // A session that ended before its file list was known leaves nothing to record.
    if (!manifest.files.isEmpty()) {
        TransferHistoryManager::instance()->addRecord(TransferRecord::receiveEnded(
            TransferRecord::Canceled, reason.isEmpty() ? LanguageManager::text(QStringLiteral("已取消")) : reason, peerName, peerIp,
            manifest, startTimeMs, nowMs()));
    }
    forgetCurrentReceive();
    updateTrayToolTip();
}

void MainWindow::onReceiverError(const QString &error)
{
    m_progressCard->setFailed(error);
    // A file that failed its check leaves the session running, and its end writes the
    // record; an error that ends the session is followed by no end of its own but by
    // the change of the receiver's session count.
    if (!m_currentReceive.files.isEmpty() && m_receiveError.isEmpty())
        m_receiveError = error;
    updateTrayToolTip();
}

void MainWindow::onReceiverActiveCountChanged()
{
    // Posted instead of called, so a finished or cancelled signal of the same session that follows
    // at once can write its own record first. It then clears the stored error, and the posted step
    // finds nothing to do.
    if (!m_receiveError.isEmpty())
        QMetaObject::invokeMethod(this, &MainWindow::recordReceiveError, Qt::QueuedConnection);
}

void MainWindow::recordReceiveError()
{
    // Both parts are needed: an error text, and a request whose files are still remembered.
    if (m_receiveError.isEmpty() || m_currentReceive.files.isEmpty())
        return;
    TransferHistoryManager::instance()->addRecord(
        TransferRecord::receiveEnded(TransferRecord::Failed, m_receiveError, m_currentReceivePeerName,
                                     m_currentReceivePeerIp, m_currentReceive, m_receivePresentedTime, nowMs()));
    forgetCurrentReceive();
}

// Clears the files and the error together. Either one left behind would be joined with the next
// session and give a false record.
void MainWindow::forgetCurrentReceive()
{
    m_currentReceive.files.clear();
    m_receiveError.clear();
}

void MainWindow::onDropBoxFilesReceived(const QString &shareName, const QString &senderName, int totalFiles, qint64)
{
    showTrayNotification(LanguageManager::text(QStringLiteral("投递箱收到新文件")),
                         LanguageManager::text(QStringLiteral("「%1」向投递箱「%2」成功投递了 %3 个文件！")).arg(senderName, shareName).arg(totalFiles),
                         QString());
}

// ---- the peer list ----

bool MainWindow::storeDevice(const DeviceInfo &device, bool append)
{
    // Matched by address and not by id, so the list holds one record per address, and a peer that
    // restarts with a new id replaces its old record. With append false an unknown address is not
    // added; the result tells whether the record was stored.
    const auto same = std::find_if(m_devices.begin(), m_devices.end(),
                                   [&device](const DeviceInfo &d) { return d.ip == device.ip; });
    if (same != m_devices.end()) {
        *same = device;
        return true;
    }
    if (!append)
        return false;
    m_devices.append(device);
    return true;
}

// Hands the current list to the share view, the clipboard manager, the notes tab and the floating
// widget, so that they offer the same computers. Call it after m_devices has changed.
void MainWindow::distributeDevices()
{
    m_shareView->setDevices(m_devices);
    ClipboardSyncManager::instance()->setTargetDevices(m_devices);
    m_clipboardView->setDevices(m_devices);
    if (m_floatingDrop)
        m_floatingDrop->setDevices(m_devices);
}

void MainWindow::onDeviceDiscovered(const DeviceInfo &device)
{
    m_deviceList->addOrUpdateDevice(device);
    storeDevice(device, true);
    distributeDevices();
}

void MainWindow::onDeviceUpdated(const DeviceInfo &device)
{
    m_deviceList->addOrUpdateDevice(device);
    // An update refreshes a known address but adds none; new ones come in through discovery, a
    // ping or a typed address.
    storeDevice(device, false);
    distributeDevices();
}

void MainWindow::onDeviceLost(const QString &deviceId)
{
    // If the lost computer was selected, this clears the selection, and onTargetDeviceChanged then
    // clears the target in the notes tab and the floating widget before the shorter list is handed
    // out.
    m_deviceList->removeDevice(deviceId);
    updateSendButton();
    const auto same = std::find_if(m_devices.cbegin(), m_devices.cend(),
                                   [&deviceId](const DeviceInfo &d) { return d.id == deviceId; });
    if (same != m_devices.cend())
        m_devices.erase(same);
    distributeDevices();
}

void MainWindow::onPingDeviceDiscovered(const DeviceInfo &device)
{
    m_deviceList->addOrUpdateDevice(device);
    updateSendButton();
    storeDevice(device, true);
    m_shareView->setDevices(m_devices); // the notes tab and the drop target wait for discovery
}

// Keeps the notes tab and the floating widget on the computer selected in the list. When the
// selection is cleared the record is a default one, which leaves the floating widget without a
// target.
void MainWindow::onTargetDeviceChanged(const DeviceInfo &device)
{
    m_clipboardView->setTargetDevice(device.id);
    if (m_floatingDrop)
        m_floatingDrop->setTargetDevice(device);
}

// ---- top panel ----

void MainWindow::onDeviceNameEdited()
{
    const QString name = m_deviceNameEdit->text().trimmed();
    // editingFinished can come again with the same text, for example on Enter and then on losing
    // the focus. An empty name is ignored as well, and the old one stays in use.
    if (name.isEmpty() || name == m_deviceName)
        return;
    m_deviceName = name;
    m_settings->setValue(QStringLiteral("deviceName"), name);
    if (m_discovery) {
        m_discovery->setDeviceName(name);
        // Read back from discovery after the name was set there, so the clipboard manager gets the
        // record with the new name.
        ClipboardSyncManager::instance()->setLocalDevice(m_discovery->localDevice());
    }
    WebTransferServer::instance()->setDeviceName(name);
    updateTrayToolTip();
}

void MainWindow::onNetworkAdapterChanged(int index)
{
    // The index is -1 when the box has no entry. Discovery is checked because the box exists
    // before the services do.
    if (index < 0 || !m_discovery)
        return;
    // The address is the entry's data; the visible text is a label for the user.
    const QString address = m_adapterCombo->itemData(index).toString();
    m_discovery->setPreferredIp(address);
    WebTransferServer::instance()->setPreferredHost(address);
    updateListenLabel();
    updateTrayToolTip();
}

void MainWindow::onChangeDefaultDir()
{
    const QString folder = QFileDialog::getExistingDirectory(this, LanguageManager::text(QStringLiteral("选择默认保存目录")),
                                                             m_receiver->saveDirectory(), QFileDialog::ShowDirsOnly);
    if (folder.isEmpty())
        return;
    m_settings->setValue(QStringLiteral("saveDir"), folder);
    applySaveDirectory(folder);
}

// The receive folder of the receiver, the phone uploads, the share copies and the
// label, together.
void MainWindow::applySaveDirectory(const QString &folder)
{
    m_receiver->setSaveDirectory(folder);
    WebTransferServer::instance()->setSaveDirectory(folder);
    m_shareView->setSaveDirectory(folder); // where copies from a peer's share go
    setSaveDirectoryLabel(folder);
}

void MainWindow::setSaveDirectoryLabel(const QString &folder)
{
    m_saveDirLabel->setFullText(QDir::toNativeSeparators(folder)); // its tooltip too
}

void MainWindow::onAutoAcceptToggled(bool checked)
{
    // Reached from the check box and, through that box, from the tray menu. Saving and telling the
    // receiver happen here for both.
    m_settings->setValue(QStringLiteral("autoAccept"), checked);
    if (m_receiver)
        m_receiver->setAutoAccept(checked);
}

void MainWindow::toggleFloatingDropWidget()
{
    if (!m_floatingDrop)
        return;
    // What is visible decides, not the stored setting; the setting only remembers the state for
    // the next start.
    if (m_floatingDrop->isVisible()) {
        m_floatingDrop->hide();
        m_settings->setValue(QStringLiteral("showFloatingDropWidget"), false);
        return;
    }
    // The list is refreshed before the widget is shown, because onPingDeviceDiscovered and
    // addManualDevice change m_devices without telling the widget.
    m_floatingDrop->setDevices(m_devices);
    m_floatingDrop->showAtCorner();
    m_settings->setValue(QStringLiteral("showFloatingDropWidget"), true);
}

void MainWindow::onFloatingDropHidden()
{
    m_settings->setValue(QStringLiteral("showFloatingDropWidget"), false);
}

void MainWindow::openSaveDirectory()
{
    const QString folder = m_receiver ? m_receiver->saveDirectory() : QString();
    // A folder that was deleted or moved since is not opened.
    if (!folder.isEmpty() && QFileInfo(folder).isDir())
        QDesktopServices::openUrl(QUrl::fromLocalFile(folder));
}

// ---- tray ----

void MainWindow::setupTrayIcon()
{
    // Off X11 (and in tests, offscreen) Qt's own answer is all there is.
    const bool x11 = QGuiApplication::platformName() == QLatin1String("xcb");
    // On X11 the program's own test decides whether there is a tray to use. If there is none, only
    // X11 goes on to wait for one; elsewhere the window simply runs without an icon, and closing
    // it ends the program.
    if (x11 ? TrayAvailability::isAvailable() : QSystemTrayIcon::isSystemTrayAvailable()) {
        createTrayIcon();
        return;
    }
    if (!x11)
        return;
    // A panel that starts after us (at login) or never: look again for a while, then
    // make sure a window started hidden does not stay out of reach.
    m_trayWait = new QTimer(this);
    m_trayWait->setInterval(TrayWaitTickMs);
    connect(m_trayWait, &QTimer::timeout, this, &MainWindow::waitForTray);
    m_trayWait->start();
    // Ends the search after the configured time. If waitForTray has made an icon in the meantime,
    // there is nothing left to do.
    QTimer::singleShot(m_config.trayWaitMs, this, [this] {
        if (m_trayIcon)
            return;
        m_trayWait->stop();
        qWarning() << "[MainWindow] No system tray after" << m_config.trayWaitMs << "ms; showing the window";
        if (!isVisible())
            showMainWindow();
    });
}

void MainWindow::waitForTray()
{
    // Runs on each tick. The timer is stopped before the icon is made, so a single icon is
    // created.
    if (m_trayIcon || !TrayAvailability::isAvailable())
        return;
    m_trayWait->stop();
    createTrayIcon();
}

void MainWindow::createTrayIcon()
{
    // Qt has to agree that there is a tray, since the X11 path came here on the program's own
    // test.
    if (!QSystemTrayIcon::isSystemTrayAvailable())
        return;
    // showNotice needs this to decide whether the title must be escaped as well as the text.
    m_trayIsStatusNotifier = TrayAvailability::hasStatusNotifierHost();
    m_trayIcon = new QSystemTrayIcon(QIcon(QStringLiteral(":/app_icon.png")), this);
    updateTrayToolTip();
    m_trayMenu = buildTrayMenu();
    // The menu is built once and its changing parts, the marks and the header, are brought up to
    // date each time it opens.
    connect(m_trayMenu, &QMenu::aboutToShow, this, &MainWindow::refreshTrayMenu);
    m_trayIcon->setContextMenu(m_trayMenu);
    connect(m_trayIcon, &QSystemTrayIcon::activated, this, &MainWindow::onTrayActivated);
    connect(m_trayIcon, &QSystemTrayIcon::messageClicked, this, &MainWindow::onTrayMessageClicked);
    m_trayIcon->show();
}

QMenu *MainWindow::buildTrayMenu()
{
    auto *menu = new QMenu(this);
    menu->setStyleSheet(QLatin1String(TrayMenuStyle));
    const auto item = [menu](const QString &icon, const QString &text) {
        return icon.isEmpty() ? menu->addAction(text) : menu->addAction(QIcon(icon), text);
    };
    const auto checkable = [&item](const QString &icon, const QString &text) {
        QAction *action = item(icon, text);
        action->setCheckable(true);
        return action;
    };

    m_trayHeader = item(QStringLiteral(":/icons/computer.svg"), LanguageManager::text(QStringLiteral("本机设备信息")));
    QFont bold = m_trayHeader->font();
    bold.setWeight(QFont::Bold);
    m_trayHeader->setFont(bold);
    m_trayHeader->setEnabled(false);
    menu->addSeparator();
    connect(item(QStringLiteral(":/icons/computer.svg"), LanguageManager::text(QStringLiteral("显示主界面"))),
            &QAction::triggered, this, &MainWindow::showMainWindow);
    connect(item(QStringLiteral(":/icons/open_in_new.svg"), LanguageManager::text(QStringLiteral("打开接收目录"))),
            &QAction::triggered, this, &MainWindow::openSaveDirectory);
    connect(item(QStringLiteral(":/icons/smartphone.svg"), LanguageManager::text(QStringLiteral("手机扫码互传..."))),
            &QAction::triggered, this, &MainWindow::onOpenMobileTransfer);
    m_trayFloating = checkable(QStringLiteral(":/icons/send.svg"), LanguageManager::text(QStringLiteral("显示桌面拖放悬浮球")));
    // Connected to triggered, which a click fires and setChecked does not. refreshTrayMenu can
    // therefore set the mark without hiding or showing the widget.
    connect(m_trayFloating, &QAction::triggered, this, &MainWindow::toggleFloatingDropWidget);
    menu->addSeparator();
    m_trayAutoAccept = checkable(QString(), LanguageManager::text(QStringLiteral("自动接收文件 (免弹窗确认)")));
    // This entry and the next use toggled, which setChecked fires as well; refreshTrayMenu has to
    // block their signals while it sets the marks.
    connect(m_trayAutoAccept, &QAction::toggled, this, &MainWindow::onTrayAutoAcceptToggled);
    m_trayAutoStart = checkable(QString(), LanguageManager::text(QStringLiteral("开机自动启动并在后台运行")));
    connect(m_trayAutoStart, &QAction::toggled, this, &MainWindow::onTrayAutoStartToggled);
    menu->addSeparator();
    connect(item(QStringLiteral(":/icons/rocket.svg"), LanguageManager::text(QStringLiteral("检查新版本..."))),
            &QAction::triggered, this, &MainWindow::onCheckUpdate);
    connect(item(QStringLiteral(":/icons/history.svg"), LanguageManager::text(QStringLiteral("更新日志..."))),
            &QAction::triggered, this, &MainWindow::onOpenChangelog);
    connect(item(QStringLiteral(":/icons/file.svg"), LanguageManager::text(QStringLiteral("关于 Halcyonbridge..."))),
            &QAction::triggered, this, &MainWindow::onOpenAbout);
    menu->addSeparator();
    connect(item(QStringLiteral(":/icons/settings.svg"), LanguageManager::text(QStringLiteral("系统设置..."))),
            &QAction::triggered, this, &MainWindow::onOpenSettings);
    QMenu *languages = menu->addMenu(LanguageManager::text(QStringLiteral("界面语言 / Language")));
    const QString current = LanguageManager::instance()->currentLanguage();
    for (const LanguageManager::Language &language : LanguageManager::availableLanguages()) {
        QAction *entry = languages->addAction(language.second);
        entry->setCheckable(true);
        entry->setChecked(language.first == current);
        // The code is copied into the lambda, since the loop's reference ends long before the
        // entry is clicked.
        connect(entry, &QAction::triggered, this, [this, code = language.first] { onLanguageChosen(code); });
    }
    connect(item(QString(), LanguageManager::text(QStringLiteral("退出程序"))), &QAction::triggered, qApp,
            &QCoreApplication::quit);
    return menu;
}

void MainWindow::refreshTrayMenu()
{
    m_trayFloating->setChecked(m_floatingDrop && m_floatingDrop->isVisible());
    m_trayHeader->setText(QStringLiteral("%1 (%2)").arg(trayDeviceName(), trayAddress()));
    {
        // Without the block, showing the current state would count as a change and run
        // onTrayAutoAcceptToggled.
        const QSignalBlocker block(m_trayAutoAccept);
        m_trayAutoAccept->setChecked(m_autoAcceptCheck ? m_autoAcceptCheck->isChecked()
                                                       : m_settings->value(QStringLiteral("autoAccept"), false).toBool());
    }
    const QSignalBlocker block(m_trayAutoStart);
    // Asked from the system on each opening, so a change made outside the program shows up here.
    m_trayAutoStart->setChecked(DesktopIntegration().isAutoStartEnabled());
}

void MainWindow::onTrayActivated(QSystemTrayIcon::ActivationReason reason)
{
    // A single and a double click both bring up the window; other kinds, such as the click for the
    // context menu, are left alone.
    if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick)
        showMainWindow();
}

void MainWindow::onTrayMessageClicked()
{
    // A click on a notice shows the window and, if the notice belonged to a folder that still
    // exists, opens that folder too. Notices without a folder leave m_lastNoticeFolder empty.
    showMainWindow();
    if (!m_lastNoticeFolder.isEmpty() && QFileInfo(m_lastNoticeFolder).isDir())
        QDesktopServices::openUrl(QUrl::fromLocalFile(m_lastNoticeFolder));
}

// Shows a balloon at the tray icon and returns false when there is no icon or the system has no
// messages. It does not look at whether the window is in front; showTrayNotification does that.
bool MainWindow::showNotice(const QString &title, const QString &text, int ms)
{
    if (!m_trayIcon || !QSystemTrayIcon::supportsMessages())
        return false;
    // Names and notes come from peers and phones. A notification server may read the
    // body as markup; Qt's own balloon (an XEmbed tray) reads the title as well.
    m_trayIcon->showMessage(m_trayIsStatusNotifier ? title : title.toHtmlEscaped(), text.toHtmlEscaped(),
                            QSystemTrayIcon::Information, ms);
    return true;
}

// ---- actions, settings and updates ----

void MainWindow::onTrayAutoAcceptToggled(bool checked)
{
    if (m_autoAcceptCheck) {
        // The check box holds the state, and setting it to the value it already has fires nothing,
        // so the setting is not written again.
        m_autoAcceptCheck->setChecked(checked); // a change runs onAutoAcceptToggled
        return;
    }
    onAutoAcceptToggled(checked);
}

void MainWindow::onTrayAutoStartToggled(bool checked)
{
    DesktopIntegration().setAutoStartEnabled(checked); // the mark shows the real state next time
}

void MainWindow::onLanguageChosen(const QString &code)
{
    LanguageManager *languages = LanguageManager::instance();
    // On false nothing has been switched, so there is no question about a restart.
    if (!languages->setLanguage(code))
        return;
    const auto answer = QMessageBox::question(this, LanguageManager::text(QStringLiteral("语言已切换")),
                                              LanguageManager::text(QStringLiteral("界面语言已保存，是否立即重启应用以使新语言完整生效？")),
                                              QMessageBox::Yes | QMessageBox::No);
    if (answer == QMessageBox::Yes)
        Q_EMIT languages->restartRequested();
}

void MainWindow::onOpenSettings()
{
    SettingsDialog dialog(this);
    connect(&dialog, &SettingsDialog::openAboutRequested, this, &MainWindow::onOpenAbout);
    connect(&dialog, &SettingsDialog::openChangelogRequested, this, &MainWindow::onOpenChangelog);
    connect(&dialog, &SettingsDialog::checkUpdateRequested, this, &MainWindow::onCheckUpdate);
    // The dialog can be captured by reference because it lives until exec has returned, and its
    // signal comes while it is open.
    connect(&dialog, &SettingsDialog::settingsApplied, this,
            [this, &dialog] { onSettingsApplied(dialog.saveDirectory(), dialog.isAutoAcceptChecked()); });
    dialog.exec();
}

// The dialog has written its keys: the running services and the window follow.
void MainWindow::onSettingsApplied(const QString &saveDir, bool autoAccept)
{
    m_receiver->setAutoAccept(autoAccept);
    applySaveDirectory(saveDir);
    // The dialog has saved the value and the receiver was told above. Unblocked, the box would run
    // onAutoAcceptToggled and do both again.
    const QSignalBlocker block(m_autoAcceptCheck);
    m_autoAcceptCheck->setChecked(autoAccept);
}

void MainWindow::onOpenAbout()
{
    AboutDialog dialog(this);
    connect(&dialog, &AboutDialog::openChangelogRequested, this, &MainWindow::onOpenChangelog);
    connect(&dialog, &AboutDialog::checkUpdateRequested, this, &MainWindow::onCheckUpdate);
    dialog.exec();
}

void MainWindow::onOpenChangelog()
{
    ChangelogDialog dialog(this);
    dialog.exec();
}

void MainWindow::onOpenMobileTransfer()
{
    WebTransferServer *web = WebTransferServer::instance();
    // The phone server gets the current name and folder again before its dialog opens, and it is
    // started here if it is not listening, for example because the start at launch failed.
    web->setDeviceName(m_deviceName);
    web->setSaveDirectory(m_receiver->saveDirectory());
    if (!web->isListening())
        web->start(m_config.webPort);
    MobileTransferDialog dialog(this);
    dialog.exec();
}

UpdateDialog *MainWindow::openUpdateDialog()
{
    // If a modal dialog such as the settings is open, it becomes the parent. As a child of the
    // main window the new dialog would be blocked by that modal one.
    QWidget *parent = QApplication::activeModalWidget() ? QApplication::activeModalWidget() : this;
    auto *dialog = new UpdateDialog(parent);
    m_updateDialog = dialog;
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    // open returns at once, so the caller can start the check or fill in the result while the
    // dialog is on screen.
    dialog->open();
    return dialog;
}

void MainWindow::onCheckUpdate()
{
    // A second request brings the open dialog to the front and starts no second check.
    if (m_updateDialog) {
        m_updateDialog->raise();
        m_updateDialog->activateWindow();
        return;
    }
    // Opened before the check, so that the result handlers find a dialog to write to.
    openUpdateDialog();
    UpdateChecker::instance()->checkForUpdates(true);
}

void MainWindow::onStartupUpdateCheck()
{
    // Skipped if the user has opened the dialog in the first seconds; that check is already
    // running or done.
    if (!m_updateDialog)
        UpdateChecker::instance()->checkForUpdates(false);
}

void MainWindow::onUpdateAvailable(const UpdateInfo &info, bool isManual)
{
    // An open dialog shows the result, whoever asked for it. With none open, an automatic check
    // opens one, while the result of a manual check is dropped, because the user has closed its
    // dialog.
    if (m_updateDialog)
        m_updateDialog->showUpdate(info);
    else if (!isManual)
        openUpdateDialog()->showUpdate(info);
}

void MainWindow::onUpdateAlreadyLatest(bool isManual)
{
    // An automatic check that finds nothing new stays silent.
    if (isManual && m_updateDialog)
        m_updateDialog->showAlreadyLatest();
}

void MainWindow::onUpdateCheckFailed(const QString &errorMsg, bool isManual)
{
    // Likewise a failed automatic check, for example without an internet connection, does not
    // disturb the user.
    if (isManual && m_updateDialog)
        m_updateDialog->showCheckFailed(errorMsg);
}

void MainWindow::shareFolder(const QString &folder)
{
    // Asks for the share's name and rights, then adds it. If the share manager refuses, its reason
    // is shown and nothing is tried again.
    ShareConfigDialog dialog(folder, this);
    if (dialog.exec() != QDialog::Accepted)
        return;
    QString error;
    if (!ShareManager::instance()->addShare(dialog.shareName(), dialog.localPath(), dialog.allowUpload(),
                                            dialog.requiresPassword(), dialog.password(), &error))
        QMessageBox::warning(this, LanguageManager::text(QStringLiteral("添加共享失败")), error, QMessageBox::Ok);
}

// ---- phones and notes ----

void MainWindow::onWebUploadStarted(const QString &fileName, qint64 totalBytes, const QString &clientIp)
{
    m_progressCard->startTransfer(TransferProgressWidget::Receiving,
                                  LanguageManager::text(QStringLiteral("手机端 (Web扫码: %1)")).arg(clientIp));
    m_progressCard->updateProgress(0, 1, fileName, 0, totalBytes, 0, totalBytes);
}

void MainWindow::onWebUploadResumed(const QString &fileName, qint64 offset, qint64 totalBytes)
{
    m_progressCard->startTransfer(TransferProgressWidget::Receiving, LanguageManager::text(QStringLiteral("手机端 (Web扫码)")));
    m_progressCard->showFastTransferInfo(fileName, offset, false);
    m_progressCard->updateProgress(1, 1, fileName, offset, totalBytes, offset, totalBytes);
}

void MainWindow::onWebUploadProgress(const QString &fileName, qint64 bytesReceived, qint64 totalBytes)
{
    m_progressCard->updateProgress(1, 1, fileName, bytesReceived, totalBytes, bytesReceived, totalBytes);
}

void MainWindow::onWebUploadFinished(const QString &, qint64, bool success, const QString &errorMsg)
{
    // A success needs nothing here: onWebFileUploaded completes the card and writes the record.
    if (!success)
        m_progressCard->setFailed(errorMsg.isEmpty() ? LanguageManager::text(QStringLiteral("手机端文件上传中断或失败")) : errorMsg);
}

void MainWindow::onWebFileUploaded(const QString &fileName, qint64 size)
{
    const QString folder = WebTransferServer::instance()->saveDirectory();
    // Takes the card through start, full progress and completion in one go, so it ends in the
    // right state even if another transfer had been using it.
    m_progressCard->startTransfer(TransferProgressWidget::Receiving, LanguageManager::text(QStringLiteral("手机端 (Web扫码)")));
    m_progressCard->updateProgress(1, 1, fileName, size, size, size, size);
    m_progressCard->setCompleted(folder);
    // showNotice does not set the folder, so it is stored here for a click on the notice. Going
    // straight to showNotice also means the notice appears while the window is in front.
    m_lastNoticeFolder = folder;
    showNotice(LanguageManager::text(QStringLiteral("手机文件上传成功")),
               LanguageManager::text(QStringLiteral("收到来自手机的文件: %1\n(已保存至接收目录)")).arg(fileName), PhoneNoticeMs);

    // Built by hand because a phone has no manifest and no peer record: a single file, its full
    // path in the save folder, and descriptive texts for the name and the address.
    TransferRecord record;
    record.timestamp = nowMs();
    record.direction = TransferRecord::Receive;
    record.peerName = LanguageManager::text(QStringLiteral("手机端 (Web扫码)"));
    record.peerIp = LanguageManager::text(QStringLiteral("Web扫码直传"));
    record.files = {TransferFileEntry{fileName, size, QDir(folder).filePath(fileName)}};
    record.totalFiles = 1;
    record.totalBytes = size;
    record.statusDetail = LanguageManager::text(QStringLiteral("手机Web上传完成"));
    record.saveDir = folder;
    TransferHistoryManager::instance()->addRecord(record);
}

void MainWindow::onWebDropBoxFileReceived(const QString &shareName, const QString &fileName, qint64)
{
    const QString title = LanguageManager::text(QStringLiteral("投递箱收到手机上传文件"));
    const QString text = LanguageManager::text(QStringLiteral("手机端向投递箱「%1」投递了文件：%2")).arg(shareName, fileName);
    showNotice(title, text, PhoneNoticeMs);
    showTrayNotification(title, text, QString());
}

void MainWindow::onMobileNoteReceived(const QString &text, const QString &senderIp)
{
    // A click on the notice opens the phone server's save folder, as for an uploaded file.
    m_lastNoticeFolder = WebTransferServer::instance()->saveDirectory();
    showNotice(LanguageManager::text(QStringLiteral("收到来自手机的便签 (%1)")).arg(senderIp),
               LanguageManager::text(QStringLiteral("%1\n(已存入便签历史，已自动复制)")).arg(preview(text, 40)), PhoneNoticeMs);
}

void MainWindow::onNoteReceived(const TransferProtocol::QuickNoteItem &note)
{
    // A peer without a name is shown by its address.
    const QString sender = note.senderName.isEmpty() ? note.senderIp : note.senderName;
    const QString kind = note.isAutoSync ? LanguageManager::text(QStringLiteral("剪贴板内容"))
                                         : LanguageManager::text(QStringLiteral("便签文本"));
    // The hint depends on whether received notes go to the clipboard automatically, so the notice
    // does not promise a paste that would give something else.
    const QString hint = ClipboardSyncManager::instance()->isAutoCopyReceived()
        ? LanguageManager::text(QStringLiteral("\n(已自动存入剪贴板，可直接按 Ctrl+V 粘贴)"))
        : LanguageManager::text(QStringLiteral("\n(已记录至便签历史)"));
    showTrayNotification(LanguageManager::text(QStringLiteral("收到来自 %1 的%2")).arg(sender, kind),
                         preview(note.text, 45) + hint, QString());
}

// ---- window, notices and commands ----

void MainWindow::showMainWindow()
{
    // Removes the minimized state and keeps the others, so a maximized window comes back
    // maximized. show alone would leave a minimized window in the task bar.
    setWindowState((windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
    show();
    raise();
    activateWindow();
}

bool MainWindow::isForegroundWindow() const
{
    // Asks for more than visibility: the window must also be active and hold the keyboard focus.
    // With one of its dialogs in front it does not count, and notices are shown.
    return !isMinimized() && isVisible() && isActiveWindow() && QGuiApplication::focusWindow() == windowHandle();
}

void MainWindow::showTrayNotification(const QString &title, const QString &text, const QString &folder)
{
    // With the window in front the user can see the result there. The stored folder is left alone
    // too, so it still belongs to the last notice shown.
    if (isForegroundWindow())
        return;
    m_lastNoticeFolder = folder;
    showNotice(title, text, NoticeMs);
}

QString MainWindow::trayDeviceName() const
{
    // Takes the name from the field while it exists, and the stored name otherwise; an empty field
    // gives a general text for this computer.
    const QString name = m_deviceNameEdit ? m_deviceNameEdit->text().trimmed() : m_deviceName;
    return name.isEmpty() ? LanguageManager::text(QStringLiteral("本机")) : name;
}

QString MainWindow::trayAddress() const
{
    // The chosen adapter's address comes first, then the one discovery reports, and a text for
    // "offline" if both are empty.
    QString address = m_adapterCombo ? m_adapterCombo->currentData().toString() : QString();
    if (address.isEmpty() && m_discovery)
        address = m_discovery->localDevice().ip;
    return address.isEmpty() ? LanguageManager::text(QStringLiteral("未联网")) : address;
}

// Also puts the idle text back after a transfer, since showTransferTooltip replaces it with the
// progress. The handlers that end a send or a receive call this for that reason.
void MainWindow::updateTrayToolTip()
{
    if (!m_trayIcon)
        return;
    const quint16 port = m_receiver ? m_receiver->serverPort() : m_tcpPort;
    m_trayIcon->setToolTip(LanguageManager::text(QStringLiteral("局域网极速文件传输工具\n设备名称: %1\n网络地址: %2 (TCP 监听: %3)\n局域网互传与共享服务就绪"))
                               .arg(trayDeviceName(), trayAddress())
                               .arg(port));
}

void MainWindow::updateListenLabel()
{
    // Shows the port from the last serverStarted signal, so it has to be refreshed whenever
    // m_tcpPort changes.
    m_listenLabel->setText(LanguageManager::text(QStringLiteral("TCP监听: %1")).arg(m_tcpPort));
}

// Carries out a command given by name with a list of paths. "send" puts the paths into the pending
// list, folders first, and leaves the choice of computer to the user; "share" offers the first
// path as a new share if it is a folder and ignores the rest. With another action the window is
// merely shown.
void MainWindow::handleCommand(const QString &action, const QStringList &paths)
{
    qDebug() << "[MainWindow] command" << action << paths;
    showMainWindow();
    if (action == QLatin1String("send")) {
        m_tabWidget->setCurrentWidget(m_transferTab);
        QStringList folders;
        QStringList files;
        for (const QString &path : paths) {
            const QFileInfo info(path);
            if (info.isDir())
                folders << path;
            else if (info.isFile())
                files << path;
        }
        addPathsToPendingList(folders + files);
    } else if (action == QLatin1String("share")) {
        m_tabWidget->setCurrentWidget(m_shareTab);
        if (!paths.isEmpty() && QFileInfo(paths.first()).isDir())
            shareFolder(paths.first());
    }
}
