/*
 * Runs a tab with two halves: a browser for the folders another computer shares and a table of
 * this computer's own shares. The place reached in the browser is kept in atShareList,
 * currentShareId, currentShare and currentSubPath; requests go out through ShareClient, and its
 * signals later refill a table and a card view with the same entries. The selection is read from
 * the view iconMode shows, and the buttons and status text follow from it. Passwords are cached by
 * address and share for listings, thumbnails, copies, stream links and uploads. Changes to local
 * shares go to ShareManager, whose signal rebuilds the local table.
 */
#include "ui/share/shareviewwidget.h"

#include "app/languagemanager.h"
#include "clipboard/secretclipboard.h"
#include "security/sharesecuritymanager.h"
#include "sharing/shareclient.h"
#include "sharing/sharemanager.h"
#include "ui/share/auditlogdialog.h"
#include "ui/share/mediapreviewdialog.h"
#include "ui/share/remotelistingtexts.h"
#include "ui/share/sharecarddelegate.h"
#include "ui/share/shareconfigdialog.h"
#include "ui/share/sharetableitem.h"
#include "ui/share/sharetokenqrdialog.h"
#include "web/webtransferserver.h"

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QCursor>
#include <QDateTime>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QInputDialog>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMessageBox>
#include <QMimeData>
#include <QPainter>
#include <QPushButton>
#include <QSplitter>
#include <QStackedWidget>
#include <QTableWidget>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>

using TransferProtocol::SharedFolder;
using TransferProtocol::ShareItemEntry;

namespace {

// Items carry their own path or id because sorting moves the rows: a row number says nothing about
// a position in currentEntries or remoteShares.
constexpr int PathRole = Qt::UserRole;             // share id at the share-list level
constexpr int IsDirRole = ShareCardDelegate::IsDirRole;
constexpr int WidthRole = ShareCardDelegate::WidthRole;
constexpr int HeightRole = ShareCardDelegate::HeightRole;
constexpr int DurationRole = ShareCardDelegate::DurationRole;
// Has the same value as LocalPathRole below. The two do not clash, as one is used on the target
// selector and the other on the local table.
constexpr int PortRole = Qt::UserRole + 1;          // target selector: the peer's announced port
constexpr int LocalPathRole = Qt::UserRole + 1;     // local table: the share's folder

// The one error text that leads to a password prompt instead of a status message.
// onDirectoryBrowseFailed() compares it exactly.
const char PasswordRequired[] = "PASSWORD_REQUIRED";

// The 11 px size and the weight of 600 are repeated in the fitStyledText() call for this button.
// Change them together, or the reserved width no longer fits the text.
const char DropBoxButtonStyle[] =
    "QPushButton { border: 1px solid #16a34a; background: #f0fdf4; color: #15803d; border-radius: 6px; "
    "padding: 0 12px; font-weight: 600; font-size: 11px; }"
    "QPushButton:hover { background: #dcfce7; border-color: #15803d; color: #14532d; }"
    "QPushButton:disabled { background: #f8fafc; color: #94a3b8; border-color: #e2e8f0; font-weight: normal; }";
const char PreviewButtonStyle[] =
    "QPushButton { border: 1px solid #cbd5e1; background: #ffffff; color: #1e293b; border-radius: 6px; "
    "padding: 0 12px; font-weight: 500; font-size: 11px; }"
    "QPushButton:hover { background: #eff6ff; color: #2563eb; border-color: #93c5fd; }"
    "QPushButton:disabled { background: #f8fafc; color: #94a3b8; border-color: #e2e8f0; }";
const char SecurityButtonStyle[] =
    "QPushButton { border: 1px solid #cbd5e1; background: #ffffff; color: #334155; font-size: 11px; "
    "font-weight: 500; border-radius: 5px; padding: 0 8px; }"
    "QPushButton:hover { background: #f1f5f9; color: #2563eb; border-color: #93c5fd; }";
const char CloseLocalButtonStyle[] =
    "QPushButton { border: 1px solid #e2e8f0; background: #f8fafc; color: #64748b; font-size: 11px; "
    "font-weight: 500; border-radius: 5px; padding: 0 8px; }"
    "QPushButton:hover { background: #f1f5f9; color: #ef4444; border-color: #fca5a5; }";
const char LocalTableStyle[] = "QTableWidget#localShareTable { font-size: 12px; }"
                                "QTableWidget#localShareTable QHeaderView::section { font-size: 11px; }"
                                "QTableWidget#localShareTable::item { font-size: 12px; padding: 2px 6px; }";
const char LocalNoteStyle[] = "color: #475569; font-size: 11px; background: #fffbeb; border: 1px solid #fef3c7; "
                               "border-radius: 6px; padding: 8px 10px; line-height: 1.5;";

// Folding the case here lets the suffix lists below hold lower-case entries only; "CLIP.MP4" and
// "clip.mp4" are treated alike.
QString suffixLower(const QString &name)
{
    return RemoteListingTexts::suffixOf(name).toLower();
}

// A null objectName or icon leaves that part out. The button is returned without a parent and gets
// one when the row holding it is added to the card's layout.
QPushButton *iconButton(const QString &text, const char *objectName, const char *icon, int iconSide, int height)
{
    auto *button = new QPushButton(text);
    if (objectName)
        button->setObjectName(QLatin1String(objectName));
    if (icon) {
        button->setIcon(QIcon(QLatin1String(icon)));
        button->setIconSize(QSize(iconSide, iconSide));
    }
    button->setFixedHeight(height);
    button->setCursor(Qt::PointingHandCursor);
    return button;
}

// The placeholder of a file whose thumbnail has not arrived.
QPixmap placeholderPicture(const QString &name)
{
    const QString ext = suffixLower(name);
    QColor background("#2b2d42");
    QString label = LanguageManager::text(QStringLiteral("文件"));
    // These lists choose only the label and the background. wantsThumbnail() has a longer list of
    // its own, so a webp file shows the generic label until its picture arrives.
    if (QStringList{"mp4", "mkv", "avi", "mov"}.contains(ext)) {
        background = QColor("#1e293b");
        label = LanguageManager::text(QStringLiteral("视频"));
    } else if (QStringList{"png", "jpg", "jpeg"}.contains(ext)) {
        background = QColor("#334155");
        label = LanguageManager::text(QStringLiteral("图片"));
    }
    QPixmap picture(170, 110);
    picture.fill(background);
    QPainter painter(&picture);
    painter.setRenderHint(QPainter::Antialiasing);
    QFont font = painter.font();
    font.setPixelSize(18);
    font.setBold(true);
    painter.setFont(font);
    painter.setPen(QColor("#94a3b8"));
    painter.drawText(picture.rect(), Qt::AlignCenter, label);
    return picture;
}

// Limits which files onDirectoryLoaded() requests a picture for; a file with another suffix keeps
// its placeholder.
bool wantsThumbnail(const QString &name)
{
    static const QStringList suffixes = {"mp4", "mkv", "avi", "mov", "wmv", "flv", "png", "jpg", "jpeg", "webp"};
    return suffixes.contains(suffixLower(name));
}

// Zero stands for an unknown figure, and the fullest form is tried first. With a size text of "5
// MB", 1920 by 1080 and no duration, the first two tests fail and the result is "5 MB ·
// 1920×1080"; with no figures at all it is the size alone.
QString cardSubtitle(const QString &sizeText, int width, int height, qint64 durationMs)
{
    if (durationMs > 0 && width > 0 && height > 0)
        return LanguageManager::text(QStringLiteral("%1 · %2\n时长 %3"))
            .arg(sizeText, RemoteListingTexts::resolutionTag(width, height),
                 RemoteListingTexts::durationText(durationMs));
    if (durationMs > 0)
        return LanguageManager::text(QStringLiteral("%1 · 时长 %2"))
            .arg(sizeText, RemoteListingTexts::durationText(durationMs));
    if (width > 0 && height > 0)
        return QStringLiteral("%1 · %2×%3").arg(sizeText).arg(width).arg(height);
    return sizeText;
}

// A host and port typed as "host:port" (IPv4 or a name; one colon only).
QPair<QString, quint16> splitHostPort(const QString &address)
{
    const int colon = address.lastIndexOf(QLatin1Char(':'));
    // The first and the last colon coincide only when there is exactly one, so an IPv6 address
    // passes through whole. "pc1:9000" gives pc1 and 9000; "pc1:70000" fails the range check and
    // comes back unsplit with port 0, which callers read as no port given.
    if (colon > 0 && address.indexOf(QLatin1Char(':')) == colon) {
        bool ok = false;
        const uint port = address.mid(colon + 1).toUInt(&ok);
        if (ok && port > 0 && port <= 65535)
            return {address.left(colon).trimmed(), quint16(port)};
    }
    return {address, 0};
}

// Peer-supplied texts never reach a rich-text label.
QMessageBox::StandardButton askYesNo(QWidget *parent, const QString &title, const QString &text)
{
    QMessageBox box(QMessageBox::Question, title, text, QMessageBox::Yes | QMessageBox::No, parent);
    box.setTextFormat(Qt::PlainText);
    // Callers compare the result with Yes, so dismissing the box counts as a refusal.
    return QMessageBox::StandardButton(box.exec());
}

QString askPassword(QWidget *parent, const QString &title, const QString &label, bool *ok)
{
    QInputDialog dialog(parent);
    dialog.setWindowTitle(title);
    dialog.setLabelText(label);
    dialog.setTextEchoMode(QLineEdit::Password);
    dialog.setTextValue(QString());
    // QInputDialog gives no direct access to its label, so the label is found among the children
    // once its text has been set. The prompt can contain a share name sent by the other computer.
    const QList<QLabel *> labels = dialog.findChildren<QLabel *>();
    for (QLabel *child : labels)
        child->setTextFormat(Qt::PlainText);
    *ok = dialog.exec() == QDialog::Accepted;
    // Cancelling and confirming an empty field both return an empty string; ok is what tells them
    // apart.
    return *ok ? dialog.textValue() : QString();
}

// A style sheet's bold font is not in the button's size hint: room for the text as drawn.
void fitStyledText(QPushButton *button, int pixelSize, int weight)
{
    QFont font = button->font();
    font.setPixelSize(pixelSize);
    font.setWeight(QFont::Weight(weight));
    const int text = QFontMetrics(font).horizontalAdvance(button->text());
    // The width is a minimum worked out from the present text: 60 px of text with an 18 px icon
    // gives 60 + 18 + 4 + 24 + 8 = 114. A button whose text changes needs another call, as
    // updateSelectionStatus() makes for copyToLocalBtn.
    button->setMinimumWidth(text + button->iconSize().width() + 4 + 24 + 8);
}

// A white card of the tab (the application's style sheet draws it by its name).
QWidget *newCard(const char *objectName, QVBoxLayout **layout)
{
    // The layout handed back through the second parameter is installed on the card and owned by
    // it. The card has no parent itself until the splitter takes it in.
    auto *card = new QWidget;
    card->setObjectName(QLatin1String(objectName));
    *layout = new QVBoxLayout(card);
    (*layout)->setContentsMargins(14, 14, 14, 14);
    (*layout)->setSpacing(10);
    return card;
}

// The row has no margins because the card's layout already keeps 14 px around its contents. It has
// no parent until a card's layout takes it over.
QHBoxLayout *newRow(int spacing)
{
    auto *row = new QHBoxLayout;
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(spacing);
    return row;
}

// The size is set on the item and not left to the style sheet alone: refreshLocalSharesTable()
// measures the access column with item->font().
QTableWidgetItem *localItem(const QString &text, int pixelSize)
{
    auto *item = new QTableWidgetItem(text);
    QFont font = item->font();
    font.setPixelSize(pixelSize);
    item->setFont(font);
    return item;
}

} // namespace

// Empty Services make the other constructor use its defaults, among them the shared ShareManager,
// a ShareClient of its own and the desktop's URL opener.
ShareViewWidget::ShareViewWidget(QWidget *parent)
    : ShareViewWidget(Services(), parent)
{
}

// m_webServer and m_security may stay null. The web server is looked up when one of the dialogs
// that need it is opened, so building the tab does not ask for its shared instance.
ShareViewWidget::ShareViewWidget(const Services &services, QWidget *parent)
    : QWidget(parent)
    , m_shares(services.shares ? services.shares : ShareManager::instance())
    , m_security(services.security)
    , m_webServer(services.webServer)
    , m_player(services.player)
    , m_openUrl(services.openUrl ? services.openUrl : UrlOpener(openWithDesktop))
{
    setAcceptDrops(true);
    shareClient = services.client ? services.client : new ShareClient(this);
    // A client passed in without a parent is adopted and destroyed with this widget; one that
    // already has a parent stays with its owner.
    if (!shareClient->parent())
        shareClient->setParent(this);
    connectClient();
    setupUi();
    // Needs localShareTable, which setupUi() creates. Later rebuilds come from the sharesChanged
    // connection, so this call covers the shares that exist already.
    refreshLocalSharesTable();
}

ShareViewWidget::~ShareViewWidget() = default;

// Links the client's answers to the views and passes the progress of a copy on as signals of this
// widget. Requests return before their answers, so whatever follows a request has to start from
// one of these connections.
void ShareViewWidget::connectClient()
{
    connect(shareClient, &ShareClient::shareListLoaded, this, &ShareViewWidget::onShareListLoaded);
    connect(shareClient, &ShareClient::directoryLoaded, this, &ShareViewWidget::onDirectoryLoaded);
    connect(shareClient, &ShareClient::directoryBrowseFailed, this,
            [this](const QString &shareId, const QString &subPath, const QString &error) {
                onDirectoryBrowseFailed(shareId, subPath, error);
            });
    connect(shareClient, &ShareClient::thumbnailLoaded, this, &ShareViewWidget::onThumbnailLoaded);
    connect(shareClient, &ShareClient::requestFailed, this, &ShareViewWidget::onRequestFailed);
    // The name is read when the download starts. Going back to the share list clears
    // currentShareName, and the generic text then stands in.
    connect(shareClient, &ShareClient::downloadStarted, this, [this](int, qint64) {
        Q_EMIT copyStarted(currentShareName.isEmpty() ? LanguageManager::text(QStringLiteral("远程共享"))
                                                    : currentShareName);
    });
    connect(shareClient, &ShareClient::downloadProgress, this, &ShareViewWidget::copyProgressUpdated);
    connect(shareClient, &ShareClient::downloadFinished, this, &ShareViewWidget::copyFinished);
    // A second receiver of requestFailed. Direct connections run in the order they were made, so
    // the status line already shows the error when copyFailed goes out.
    connect(shareClient, &ShareClient::requestFailed, this, &ShareViewWidget::copyFailed);
    // The methods that add, edit or remove a share leave the table alone and rely on this
    // connection to show the result.
    connect(m_shares, &ShareManager::sharesChanged, this, &ShareViewWidget::refreshLocalSharesTable);
}

// ---- frame and views -------------------------------------------------------------

void ShareViewWidget::setupUi()
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(14, 14, 14, 14);
    layout->setSpacing(10);
    splitter = new QSplitter(Qt::Horizontal);
    splitter->setHandleWidth(8);

    QWidget *remoteCard = buildRemoteCard();
    localCard = buildLocalCard();
    splitter->addWidget(remoteCard);
    splitter->addWidget(localCard);
    splitter->setStretchFactor(0, 6);
    splitter->setStretchFactor(1, 4);
    // 380 is also the width onToggleLocalPanel() falls back to when it has no usable width to
    // restore.
    splitter->setSizes({600, 380});
    layout->addWidget(splitter);

    // Made after both cards are built, since a change of target runs onRefreshRemoteClicked(),
    // which uses the status label and may start a request.
    connect(targetCombo, &QComboBox::currentIndexChanged, this, &ShareViewWidget::onTargetDeviceChanged);
}

QWidget *ShareViewWidget::buildRemoteCard()
{
    QVBoxLayout *layout = nullptr;
    QWidget *card = newCard("remoteCard", &layout);

    auto *targetRow = newRow(8);
    auto *targetCaption = new QLabel(LanguageManager::text(QStringLiteral("<b>浏览电脑:</b>")));
    targetCaption->setStyleSheet(QStringLiteral("color: #334155; font-size: 12px;"));
    targetCombo = new QComboBox;
    // The user may type an address that belongs to no item. Therefore targetIp() and targetPort()
    // compare the shown text with the item's before they use the item's data.
    targetCombo->setEditable(true);
    targetCombo->setFixedHeight(32);
    targetCombo->setMinimumWidth(220);
    targetCombo->lineEdit()->setPlaceholderText(LanguageManager::text(QStringLiteral("选择或输入对方 IP")));
    refreshRemoteBtn =
        iconButton(LanguageManager::text(QStringLiteral("刷新")), "refreshRemoteBtn", ":/icons/refresh.svg", 15, 32);
    toggleLocalPanelBtn =
        iconButton(LanguageManager::text(QStringLiteral("收起本机共享 ⇥")), "toggleLocalPanelBtn", nullptr, 0, 32);
    toggleLocalPanelBtn->setToolTip(
        LanguageManager::text(QStringLiteral("收起右侧「本机共享管理」面板，扩大远程浏览区域")));
    targetRow->addWidget(targetCaption);
    targetRow->addWidget(targetCombo, 1);
    targetRow->addWidget(refreshRemoteBtn);
    targetRow->addWidget(toggleLocalPanelBtn);
    connect(refreshRemoteBtn, &QPushButton::clicked, this, &ShareViewWidget::onRefreshRemoteClicked);
    connect(toggleLocalPanelBtn, &QPushButton::clicked, this, &ShareViewWidget::onToggleLocalPanel);

    auto *pathRow = newRow(8);
    backDirBtn = iconButton(LanguageManager::text(QStringLiteral("← 返回上级")), "backDirBtn", nullptr, 0, 30);
    backDirBtn->setEnabled(false);
    breadcrumbLabel = new QLabel(LanguageManager::text(QStringLiteral("共享根目录")));
    breadcrumbLabel->setTextFormat(Qt::PlainText);
    breadcrumbLabel->setFixedHeight(30);
    breadcrumbLabel->setStyleSheet(
        QStringLiteral("color: #2563eb; font-weight: bold; padding: 2px 10px; background: #eff6ff; "
                       "border: 1px solid #dbeafe; border-radius: 6px;"));
    breadcrumbLabel->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed); // a long path never widens the card
    viewModeBtn = iconButton(LanguageManager::text(QStringLiteral("缩略图模式")), "viewModeBtn", nullptr, 0, 30);
    viewModeBtn->setToolTip(LanguageManager::text(QStringLiteral("在详细列表与大图预览卡片之间切换")));
    pathRow->addWidget(backDirBtn);
    pathRow->addWidget(breadcrumbLabel, 1);
    pathRow->addWidget(viewModeBtn);
    connect(backDirBtn, &QPushButton::clicked, this, &ShareViewWidget::onBackButtonClicked);
    connect(viewModeBtn, &QPushButton::clicked, this, &ShareViewWidget::onToggleViewMode);

    viewStack = new QStackedWidget;

    remoteTable = new QTableWidget(0, 4);
    remoteTable->setHorizontalHeaderLabels({LanguageManager::text(QStringLiteral("名称")),
                                            LanguageManager::text(QStringLiteral("大小")),
                                            LanguageManager::text(QStringLiteral("修改时间")),
                                            LanguageManager::text(QStringLiteral("类型"))});
    QHeaderView *header = remoteTable->horizontalHeader();
    header->setSectionResizeMode(0, QHeaderView::Stretch);
    // The name column takes the spare width, while the other three keep a width the user can drag.
    for (int column = 1; column < 4; ++column)
        header->setSectionResizeMode(column, QHeaderView::Interactive);
    header->setMinimumSectionSize(84);
    remoteTable->setColumnWidth(1, 96);
    remoteTable->setColumnWidth(2, 145);
    remoteTable->setColumnWidth(3, 125);
    header->setHighlightSections(false);
    header->setFixedHeight(34);
    header->setSortIndicatorShown(true);
    header->setCursor(Qt::PointingHandCursor);
    remoteTable->verticalHeader()->setDefaultSectionSize(36);
    remoteTable->verticalHeader()->hide();
    remoteTable->setShowGrid(false);
    remoteTable->setSelectionBehavior(QAbstractItemView::SelectRows);
    remoteTable->setSelectionMode(QAbstractItemView::ExtendedSelection);
    remoteTable->setEditTriggers(QAbstractItemView::NoEditTriggers);
    remoteTable->setContextMenuPolicy(Qt::CustomContextMenu);
    remoteTable->setIconSize(QSize(28, 28));
    remoteTable->setSortingEnabled(true);
    // Newest first is the starting order. Each load switches sorting off and on again, which sorts
    // by the header's current indicator, so an order the user picks later outlasts a reload.
    remoteTable->sortByColumn(2, Qt::DescendingOrder);
    connect(remoteTable, &QTableWidget::cellDoubleClicked, this, &ShareViewWidget::onRemoteItemDoubleClicked);
    connect(remoteTable, &QTableWidget::itemSelectionChanged, this, &ShareViewWidget::updateSelectionStatus);
    connect(remoteTable, &QTableWidget::customContextMenuRequested, this, &ShareViewWidget::onContextMenuRequested);

    remoteIconView = new QListWidget;
    remoteIconView->setObjectName(QStringLiteral("remoteIconView"));
    remoteIconView->setViewMode(QListView::IconMode);
    remoteIconView->setResizeMode(QListView::Adjust);
    remoteIconView->setIconSize(QSize(170, 96));
    remoteIconView->setGridSize(QSize(ShareCardDelegate::CardWidth, ShareCardDelegate::CardHeight));
    remoteIconView->setSpacing(8);
    remoteIconView->setWordWrap(true);
    remoteIconView->setSelectionMode(QAbstractItemView::ExtendedSelection);
    remoteIconView->setContextMenuPolicy(Qt::CustomContextMenu);
    // The cards cannot be dragged around, so they keep the order in which onDirectoryLoaded()
    // added them: folders first, then by time.
    remoteIconView->setMovement(QListView::Static);
    remoteIconView->setMouseTracking(true); // the cards' hover outline
    remoteIconView->setItemDelegate(new ShareCardDelegate(remoteIconView));
    connect(remoteIconView, &QListWidget::itemDoubleClicked, this, &ShareViewWidget::onIconItemDoubleClicked);
    connect(remoteIconView, &QListWidget::itemSelectionChanged, this, &ShareViewWidget::updateSelectionStatus);
    connect(remoteIconView, &QListWidget::customContextMenuRequested, this,
            &ShareViewWidget::onContextMenuRequested);

    // onToggleViewMode() selects by position: 0 must be the table and 1 the cards.
    viewStack->addWidget(remoteTable);
    viewStack->addWidget(remoteIconView);

    auto *actionRow = newRow(10);
    statusLabel = new QLabel(LanguageManager::text(QStringLiteral("就绪")));
    statusLabel->setTextFormat(Qt::PlainText);
    statusLabel->setStyleSheet(
        QStringLiteral("color: #64748b; font-size: 12px; background: transparent; padding-left: 2px;"));
    // Long messages wrap onto a second line instead of widening the card.
    statusLabel->setWordWrap(true);
    statusLabel->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    statusLabel->setMinimumWidth(40);
    dropBoxUploadBtn = iconButton(LanguageManager::text(QStringLiteral("投递文件至此文件夹...")), "dropBoxUploadBtn",
                                  ":/icons/send.svg", 18, 36);
    dropBoxUploadBtn->setEnabled(false);
    dropBoxUploadBtn->setStyleSheet(QLatin1String(DropBoxButtonStyle));
    fitStyledText(dropBoxUploadBtn, 11, QFont::DemiBold);
    previewRemoteBtn = iconButton(LanguageManager::text(QStringLiteral("在线预览")), "previewRemoteBtn",
                                  ":/icons/eye.svg", 18, 36);
    previewRemoteBtn->setEnabled(false);
    previewRemoteBtn->setStyleSheet(QLatin1String(PreviewButtonStyle));
    copyToLocalBtn = iconButton(LanguageManager::text(QStringLiteral("复制到本地")), "copyToLocalBtn",
                                ":/icons/download_white.svg", 18, 36);
    copyToLocalBtn->setEnabled(false);
    actionRow->addWidget(statusLabel, 1);
    actionRow->addWidget(dropBoxUploadBtn);
    actionRow->addWidget(previewRemoteBtn);
    actionRow->addWidget(copyToLocalBtn);
    connect(dropBoxUploadBtn, &QPushButton::clicked, this, &ShareViewWidget::onDropBoxUploadClicked);
    connect(previewRemoteBtn, &QPushButton::clicked, this, &ShareViewWidget::onPreviewClicked);
    connect(copyToLocalBtn, &QPushButton::clicked, this, &ShareViewWidget::onCopySelectedClicked);

    layout->addLayout(targetRow);
    layout->addLayout(pathRow);
    layout->addWidget(viewStack, 1);
    layout->addLayout(actionRow);
    return card;
}

QWidget *ShareViewWidget::buildLocalCard()
{
    QVBoxLayout *layout = nullptr;
    QWidget *card = newCard("localCard", &layout);

    auto *headerRow = newRow(8);
    auto *title = new QLabel(LanguageManager::text(QStringLiteral("<b>本机共享管理</b>")));
    title->setStyleSheet(QStringLiteral("font-size: 13px; color: #0f172a;"));
    auto *securityBtn = iconButton(LanguageManager::text(QStringLiteral("访客与安全")), nullptr, nullptr, 0, 30);
    securityBtn->setToolTip(LanguageManager::text(QStringLiteral("查看 Web 访客审计日志、管理 IP 黑名单与分享短链")));
    securityBtn->setStyleSheet(QLatin1String(SecurityButtonStyle));
    auto *addBtn = iconButton(LanguageManager::text(QStringLiteral("添加共享...")), "addLocalShareBtn",
                              ":/icons/add_white.svg", 14, 30);
    fitStyledText(addBtn, 11, QFont::DemiBold);
    auto *closeBtn = iconButton(LanguageManager::text(QStringLiteral("收起 ⇥")), "closeLocalPanelBtn", nullptr, 0, 30);
    closeBtn->setToolTip(LanguageManager::text(QStringLiteral("收起本机共享面板，扩大远程浏览区域")));
    closeBtn->setStyleSheet(QLatin1String(CloseLocalButtonStyle));
    headerRow->addWidget(title);
    headerRow->addStretch();
    headerRow->addWidget(securityBtn);
    headerRow->addWidget(addBtn);
    headerRow->addWidget(closeBtn);
    connect(securityBtn, &QPushButton::clicked, this, &ShareViewWidget::openSecurityDialog);
    connect(addBtn, &QPushButton::clicked, this, &ShareViewWidget::onAddLocalShareClicked);
    // Shares the toggle slot with the button on the other card. This button lies inside the panel
    // and can be clicked only while that is visible, so from here the slot always hides it.
    connect(closeBtn, &QPushButton::clicked, this, &ShareViewWidget::onToggleLocalPanel);

    localShareTable = new QTableWidget(0, 3);
    // The selectors in LocalTableStyle use this name; changing it in one place alone would leave
    // the table without that style.
    localShareTable->setObjectName(QStringLiteral("localShareTable"));
    localShareTable->setHorizontalHeaderLabels({LanguageManager::text(QStringLiteral("共享名称")),
                                                LanguageManager::text(QStringLiteral("权限与安全")),
                                                LanguageManager::text(QStringLiteral("本地路径"))});
    QHeaderView *header = localShareTable->horizontalHeader();
    header->setFixedHeight(32);
    header->setSectionResizeMode(0, QHeaderView::Interactive);
    header->setSectionResizeMode(1, QHeaderView::Interactive);
    header->setSectionResizeMode(2, QHeaderView::Stretch);
    header->setMinimumSectionSize(96);
    localShareTable->setColumnWidth(0, 128);
    localShareTable->setColumnWidth(1, 122);
    header->setHighlightSections(false);
    header->setSortIndicatorShown(true);
    header->setCursor(Qt::PointingHandCursor);
    localShareTable->verticalHeader()->setDefaultSectionSize(34);
    localShareTable->verticalHeader()->hide();
    localShareTable->setShowGrid(false);
    localShareTable->setWordWrap(false);
    localShareTable->setTextElideMode(Qt::ElideMiddle);
    localShareTable->setIconSize(QSize(14, 14));
    localShareTable->setStyleSheet(QLatin1String(LocalTableStyle));
    localShareTable->setSelectionMode(QAbstractItemView::SingleSelection);
    localShareTable->setSelectionBehavior(QAbstractItemView::SelectRows);
    localShareTable->setEditTriggers(QAbstractItemView::NoEditTriggers);
    localShareTable->setContextMenuPolicy(Qt::CustomContextMenu);
    localShareTable->setSortingEnabled(true);
    // With sorting on, rows do not follow ShareManager's order. Actions on a row therefore read
    // the id or the path stored in its first cell.
    localShareTable->sortByColumn(0, Qt::AscendingOrder);
    connect(localShareTable, &QTableWidget::customContextMenuRequested, this,
            &ShareViewWidget::onLocalContextMenuRequested);
    connect(localShareTable, &QTableWidget::cellDoubleClicked, this, &ShareViewWidget::onLocalShareDoubleClicked);

    auto *note = new QLabel(LanguageManager::text(
        QStringLiteral("<b>共享说明：</b><br>添加到上方的文件夹，局域网内的其它电脑连接后即可实时查看与复制。<br>💡 "
                       "<b>操作提示：</b>双击打开目录；<b>右键点击项目</b>可进行设置、打开目录或停止共享。")));
    note->setWordWrap(true);
    note->setStyleSheet(QLatin1String(LocalNoteStyle));

    layout->addLayout(headerRow);
    layout->addWidget(localShareTable, 1);
    layout->addWidget(note);
    return card;
}

void ShareViewWidget::onToggleViewMode()
{
    iconMode = !iconMode;
    viewModeBtn->setText(iconMode ? LanguageManager::text(QStringLiteral("详细列表"))
                                  : LanguageManager::text(QStringLiteral("缩略图模式")));
    viewStack->setCurrentIndex(iconMode ? 1 : 0);
    // Each view keeps a selection of its own, so the buttons and the status text have to be worked
    // out again for the view now shown.
    updateSelectionStatus();
}

void ShareViewWidget::onToggleLocalPanel()
{
    if (!splitter || !localCard)
        return;
    if (localCard->isVisible()) {
        const QList<int> sizes = splitter->sizes();
        // The width is read before the card is hidden, because the splitter reports 0 for a hidden
        // widget. One of 60 px or less is not remembered, so a panel squeezed almost shut does not
        // come back that way.
        if (sizes.size() > 1 && sizes.at(1) > 60)
            localPanelWidth = sizes.at(1);
        localCard->hide();
        toggleLocalPanelBtn->setText(LanguageManager::text(QStringLiteral("展开本机共享 ◀")));
        toggleLocalPanelBtn->setToolTip(LanguageManager::text(QStringLiteral("点击展开「本机共享管理」面板")));
        return;
    }
    localCard->show();
    toggleLocalPanelBtn->setText(LanguageManager::text(QStringLiteral("收起本机共享 ⇥")));
    toggleLocalPanelBtn->setToolTip(
        LanguageManager::text(QStringLiteral("点击收起「本机共享管理」面板，扩大远程浏览区域")));
    // A remembered 300 in a splitter 1000 px wide gives 700 and 300; a remembered 100 is too
    // narrow and is replaced by 380. In a narrow window the left side asks for at least 400, and
    // if the sum exceeds the space QSplitter shares it out in proportion.
    const int width = localPanelWidth > 120 ? localPanelWidth : 380;
    splitter->setSizes({std::max(splitter->width() - width, 400), width});
}

void ShareViewWidget::setDevices(const QList<DeviceInfo> &list)
{
    // Kept apart from the selector's items so that targetPort() can find the announced port for an
    // address typed by hand.
    devices = list;
    const QString remembered = targetCombo->currentText();
    // Clearing and refilling would emit currentIndexChanged, and each update of the device list
    // would then contact the target anew. The blocker lasts to the end of the method, so restoring
    // the old choice sends no request either.
    const QSignalBlocker blocker(targetCombo);
    targetCombo->clear();
    for (const DeviceInfo &device : list) {
        targetCombo->addItem(QStringLiteral("%1 (%2)").arg(device.name, device.ip), device.ip);
        targetCombo->setItemData(targetCombo->count() - 1, int(device.tcpPort), PortRole);
    }
    if (remembered.isEmpty())
        return;
    // A device still listed under the same name and address is selected again, now with its new
    // port. Otherwise the old text is put back as typed, so an address being entered survives the
    // update. The current index may then belong to a different device, the case targetIp() guards
    // against.
    const int found = targetCombo->findText(remembered, Qt::MatchExactly | Qt::MatchCaseSensitive);
    if (found >= 0)
        targetCombo->setCurrentIndex(found);
    else
        targetCombo->setEditText(remembered);
}

// ---- target and addresses ---------------------------------------------------------

QString ShareViewWidget::targetIp() const
{
    if (!targetCombo)
        return QString();
    const int index = targetCombo->currentIndex();
    const QString shown = targetCombo->currentText();
    // The current item counts only while its text is what the selector shows: an
    // address typed over it names another computer.
    if (index >= 0 && targetCombo->itemText(index) == shown) {
        // Items added by setDevices() keep the bare address in their data, so the label "name
        // (address)" need not be taken apart here.
        const QString address = targetCombo->itemData(index).toString().trimmed();
        if (!address.isEmpty())
            return address;
    }
    QString t = shown.trimmed();
    // Typed text may have the form of a label: "Desk (pc1:9000)" is cut to "pc1:9000", and the
    // port is then split off to leave pc1. The last parentheses count, so a name with parentheses
    // of its own does not disturb this.
    const int open = t.lastIndexOf(QLatin1Char('('));
    const int close = t.lastIndexOf(QLatin1Char(')'));
    if (open >= 0 && close >= 0 && open < close)
        t = t.mid(open + 1, close - open - 1).trimmed();
    return splitHostPort(t).first;
}

// Tries in turn the selected device's port, a port typed after a colon, the port announced by a
// device with the typed address, and DefaultPeerPort. The parsing must stay in step with
// targetIp(), or address and port could belong to different computers.
quint16 ShareViewWidget::targetPort() const
{
    if (!targetCombo)
        return DefaultPeerPort;
    const int index = targetCombo->currentIndex();
    const QString shown = targetCombo->currentText();
    if (index >= 0 && targetCombo->itemText(index) == shown
        && !targetCombo->itemData(index).toString().trimmed().isEmpty()) {
        const uint port = targetCombo->itemData(index, PortRole).toUInt();
        // A device that announced no usable port, such as 0, is contacted on the default one.
        return port > 0 && port <= 65535 ? quint16(port) : DefaultPeerPort;
    }
    QString t = shown.trimmed();
    const int open = t.lastIndexOf(QLatin1Char('('));
    const int close = t.lastIndexOf(QLatin1Char(')'));
    if (open >= 0 && close >= 0 && open < close)
        t = t.mid(open + 1, close - open - 1).trimmed();
    const QPair<QString, quint16> typed = splitHostPort(t);
    // "pc1:9000" ends here with 9000. A bare "pc1" has second == 0 and goes on to the devices
    // known from discovery.
    if (typed.second > 0)
        return typed.second;
    // A bare address of a computer that discovery found: the port it announced.
    for (const DeviceInfo &device : devices) {
        if (device.ip == typed.first && device.tcpPort > 0)
            return device.tcpPort;
    }
    return DefaultPeerPort;
}

// The address is part of the key, so a share with the same id on another computer does not get
// this one's password. The port is not part of it, and the address is the one the selector shows
// at the time of the call.
QString ShareViewWidget::passwordKey(const QString &shareId) const
{
    return targetIp() + QLatin1Char(':') + shareId;
}

// Empty when nothing has been entered for the share; streamUrl() then leaves the password out of
// the link.
QString ShareViewWidget::cachedPassword(const QString &shareId) const
{
    return passwordCache.value(passwordKey(shareId));
}

QString ShareViewWidget::streamUrl(const QString &path) const
{
    // The stream is served on PeerWebPort, not on the port used for listings. Share id and path go
    // in through one arg() call, because encoded text contains sequences such as %20 that a
    // further arg() would take for a place marker. Slashes in the path stay unencoded.
    QString url = QStringLiteral("http://%1:%2/api/stream?shareId=%3&path=%4")
                      .arg(targetIp())
                      .arg(PeerWebPort)
                      .arg(QString::fromLatin1(QUrl::toPercentEncoding(currentShareId)),
                           QString::fromLatin1(QUrl::toPercentEncoding(path, "/")));
    const QString password = cachedPassword(currentShareId);
    // copyStreamUrl() recognises a link with a password by the text "&password=". Encoding turns
    // any & in the id or the path into %26, so neither can produce a false match.
    if (!password.isEmpty())
        url += QStringLiteral("&password=") + QString::fromLatin1(QUrl::toPercentEncoding(password));
    return url;
}

QString ShareViewWidget::previewPageUrl(const QString &path) const
{
    return MediaPreviewDialog::previewPageUrl(streamUrl(path));
}

// The constructor puts in the desktop opener when none is supplied, so m_openUrl can be called
// without a check.
bool ShareViewWidget::openUrl(const QString &url) const
{
    return m_openUrl(QUrl(url, QUrl::TolerantMode));
}

// Turns an error that arrives as source text into the user's language. Whole messages are compared
// first, then the templates, whose variable part can be a file name or another message.
QString ShareViewWidget::serviceMessage(const QString &error)
{
    // Messages of the share client and of the serving side, as they arrive.
    static const char *const messages[] = {
        HB_TR_NOOP("协议握手错误"),
        HB_TR_NOOP("网络连接错误"),
        HB_TR_NOOP("与对方的连接意外中断，下载未完成"),
        HB_TR_NOOP("共享文件 SHA-256 校验失败，数据可能已损坏"),
        HB_TR_NOOP("共享文件夹不存在或已被停止共享"),
        HB_TR_NOOP("共享文件夹不存在"),
        HB_TR_NOOP("访问密码错误，无法下载文件"),
        HB_TR_NOOP("未找到所选文件或共享已失效"),
        HB_TR_NOOP("本地共享目录不存在"),
        HB_TR_NOOP("禁止访问非法越界路径"),
        HB_TR_NOOP("目录不存在"),
        HB_TR_NOOP("指定的文件夹不存在或不是有效目录"),
        HB_TR_NOOP("该文件夹已被共享，无需重复添加"),
        HB_TR_NOOP("未找到指定的共享文件夹"),
    };
    static const char *const templates[] = {
        HB_TR_NOOP("对方取消了共享传输: %1"),
        HB_TR_NOOP("拒收含非法越界路径的共享文件: %1"),
        HB_TR_NOOP("无法创建本地文件: %1"),
        HB_TR_NOOP("无法创建或写入本地临时文件: %1"),
    };
    for (const char *message : messages) {
        if (error == QString::fromUtf8(message))
            return LanguageManager::text(error);
    }
    for (const char *form : templates) {
        const QString source = QString::fromUtf8(form);
        // The fixed part in front of %1 identifies the template. A template added here needs text
        // before its %1, since an empty prefix would match every error.
        const QString prefix = source.left(source.indexOf(QLatin1String("%1")));
        // The rest after the prefix is translated in its turn, which covers one message wrapped in
        // another. Each step removes a prefix that is not empty, so the recursion ends.
        if (error.startsWith(prefix))
            return LanguageManager::text(source).arg(serviceMessage(error.mid(prefix.size())));
    }
    // An error that fits neither list is still looked up as a whole, for instance the file name
    // left over from a template.
    return LanguageManager::text(error);
}

// ---- browsing ---------------------------------------------------------------------

void ShareViewWidget::requestShareList(const QString &ip)
{
    shareClient->requestShareList(ip, targetPort());
}

// Address and port are read from the selector at the time of the call. The answer comes later
// through onDirectoryLoaded() or onDirectoryBrowseFailed(); until then the views keep their old
// contents.
void ShareViewWidget::requestListing(const QString &shareId, const QString &subPath, const QString &password)
{
    shareClient->browseDirectory(targetIp(), targetPort(), shareId, subPath, password);
}

void ShareViewWidget::onRefreshRemoteClicked()
{
    if (!targetCombo || !statusLabel || !shareClient)
        return;
    const QString ip = targetIp();
    if (ip.isEmpty()) {
        statusLabel->setText(LanguageManager::text(QStringLiteral("请先选择或输入要浏览的目标电脑 IP")));
        return;
    }
    // Thumbnails still under way belong to the listing about to be replaced.
    shareClient->cancelThumbnails();
    statusLabel->setText(LanguageManager::text(QStringLiteral("正在连接对方共享服务...")));
    // Refreshing reloads the level the user is on: the list of shares, or the current folder with
    // the password cached for its share.
    if (atShareList)
        requestShareList(ip);
    else
        requestListing(currentShareId, currentSubPath, cachedPassword(currentShareId));
}

void ShareViewWidget::onTargetDeviceChanged(int)
{
    onRefreshRemoteClicked();
}

void ShareViewWidget::onRemoteItemDoubleClicked(int row, int)
{
    // Of a row's four cells only the first carries the path and folder roles, so it is read
    // whichever column was clicked.
    QTableWidgetItem *item = remoteTable->item(row, 0);
    if (!item)
        return;
    enterItem(item->data(PathRole).toString(), item->data(IsDirRole).toBool());
}

void ShareViewWidget::onIconItemDoubleClicked(QListWidgetItem *item)
{
    if (!item)
        return;
    enterItem(item->data(PathRole).toString(), item->data(IsDirRole).toBool());
}

// What path means depends on the level: a share id in the share list, a path relative to the share
// below it. A share or a folder leads to a request for its listing, a file to the preview.
void ShareViewWidget::enterItem(const QString &path, bool isDir)
{
    if (atShareList) {
        currentShareId = path;
        // Reset first, so an id that is not in remoteShares leaves an empty share without upload
        // rights and not the details of the one opened before.
        currentShare = SharedFolder();
        currentShareName.clear();
        for (const SharedFolder &share : std::as_const(remoteShares)) {
            if (share.id == currentShareId) {
                currentShare = share;
                currentShareName = share.name;
                break;
            }
        }
        atShareList = false;
        currentSubPath.clear();
        const QString key = passwordKey(currentShareId);
        QString password = passwordCache.value(key);
        // Asked for once per address and share; later visits take the cached password.
        if (currentShare.requiresPassword && password.isEmpty()) {
            bool ok = false;
            password = askPassword(
                this, LanguageManager::text(QStringLiteral("访问验证")),
                LanguageManager::text(QStringLiteral("共享文件夹「%1」受密码保护，请输入访问 PIN 码/密码:"))
                    .arg(currentShareName),
                &ok);
            // The views still show the share list, so atShareList must be set back, or the next
            // double-click would treat a share id as a path.
            if (!ok) {
                atShareList = true;
                return;
            }
            // Stored before anyone knows whether it is right. If the other side rejects it,
            // onDirectoryBrowseFailed() removes it and asks again.
            passwordCache.insert(key, password);
        }
        requestListing(currentShareId, QString(), password);
        return;
    }
    // Sub-folders need no prompt of their own, as the password belongs to the share as a whole.
    if (isDir) {
        currentSubPath = path;
        requestListing(currentShareId, path, cachedPassword(currentShareId));
        return;
    }
    previewRemoteFile(path);
}

void ShareViewWidget::onBackButtonClicked()
{
    if (atShareList)
        return;
    shareClient->cancelThumbnails();
    const QString ip = targetIp();
    // An empty sub-path is the top of the share, and one step up from there is the share list.
    // Resetting currentShare also takes away the right to upload.
    if (currentSubPath.isEmpty()) {
        atShareList = true;
        currentShareId.clear();
        currentShareName.clear();
        currentShare = SharedFolder();
        requestShareList(ip);
        return;
    }
    const int slash = currentSubPath.lastIndexOf(QLatin1Char('/'));
    // From "a/b/c" the step leads to "a/b"; "a" has no slash and leads to the empty path, the top
    // of the share.
    currentSubPath = slash < 0 ? QString() : currentSubPath.left(slash);
    requestListing(currentShareId, currentSubPath, cachedPassword(currentShareId));
}

// On return the signals of both views are still blocked and the table's sorting is off. The caller
// must restore all three after filling the views, as both loading methods do.
void ShareViewWidget::clearViews()
{
    remoteTable->blockSignals(true);
    remoteIconView->blockSignals(true);
    remoteTable->clearSelection();
    remoteIconView->clearSelection();
    // With sorting on, setting a cell in the sorted column can move the new row at once, and the
    // cells set after it under the same row number would land in another row.
    remoteTable->setSortingEnabled(false);
    remoteTable->setRowCount(0);
    remoteIconView->clear();
}

void ShareViewWidget::onShareListLoaded(const QString &, const QList<SharedFolder> &shares)
{
    // While this is set, updateSelectionStatus() and selectedRemotePaths() return early, so
    // nothing is worked out from half-filled views.
    populatingViews = true;
    atShareList = true;
    currentShareId.clear();
    currentShareName.clear();
    currentSubPath.clear();
    // enterItem() looks up the opened share here by id to learn its name, whether it takes uploads
    // and whether it needs a password.
    remoteShares = shares;
    updateBreadcrumb();
    clearViews();

    for (const SharedFolder &share : shares) {
        QString access;
        QString subtitle;
        QString icon;
        QString colour;
        // The combined case has to be tested first. A drop-box keeps its green inbox icon even
        // when protected, and only the text mentions the password; a plain share leaves icon empty
        // and keeps the default colour.
        if (share.allowUpload && share.requiresPassword) {
            access = LanguageManager::text(QStringLiteral("投递箱 (密码保护)"));
            subtitle = LanguageManager::text(QStringLiteral("(投递箱 · 密码保护)"));
            icon = QStringLiteral(":/icons/inbox.svg");
            colour = QStringLiteral("#16a34a");
        } else if (share.allowUpload) {
            access = LanguageManager::text(QStringLiteral("投递箱 (允许上传)"));
            subtitle = LanguageManager::text(QStringLiteral("(投递箱)"));
            icon = QStringLiteral(":/icons/inbox.svg");
            colour = QStringLiteral("#16a34a");
        } else if (share.requiresPassword) {
            access = LanguageManager::text(QStringLiteral("受密码保护"));
            subtitle = LanguageManager::text(QStringLiteral("(受密码保护)"));
            icon = QStringLiteral(":/icons/lock_amber.svg");
            colour = QStringLiteral("#d97706");
        } else {
            access = LanguageManager::text(QStringLiteral("共享文件夹"));
            subtitle = LanguageManager::text(QStringLiteral("(共享文件夹)"));
        }
        const int row = remoteTable->rowCount();
        remoteTable->insertRow(row);
        auto *name = new ShareTableItem(share.name, ShareTableItem::NameKind, true, 0);
        name->setIcon(RemoteListingTexts::folderIcon());
        name->setData(PathRole, share.id);
        name->setData(IsDirRole, true);
        remoteTable->setItem(row, 0, name);
        // Shares have no size or time here, so these cells all carry 0 and compare as equal when
        // the user sorts by such a column.
        remoteTable->setItem(row, 1, new ShareTableItem(QStringLiteral("--"), ShareTableItem::SizeKind, true, 0));
        remoteTable->setItem(row, 2, new ShareTableItem(QStringLiteral("--"), ShareTableItem::TimeKind, true, 0));
        auto *type = new ShareTableItem(access, ShareTableItem::TypeKind, true, 0);
        if (!icon.isEmpty()) {
            type->setIcon(QIcon(icon));
            type->setForeground(QColor(colour));
        }
        remoteTable->setItem(row, 3, type);

        auto *card = new QListWidgetItem(share.name + QLatin1Char('\n') + subtitle);
        card->setData(PathRole, share.id);
        card->setData(IsDirRole, true);
        remoteIconView->addItem(card);
    }

    // Sorting comes back while signals are still blocked, so the one sort over the complete rows
    // causes no selection updates.
    remoteTable->setSortingEnabled(true);
    remoteTable->blockSignals(false);
    remoteIconView->blockSignals(false);
    // Must be cleared before the next call, which would otherwise return at once. That call is
    // needed because no selection signal got through during the refill.
    populatingViews = false;
    updateSelectionStatus();
}

void ShareViewWidget::onDirectoryLoaded(const QString &shareId, const QString &subPath,
                                        const QList<ShareItemEntry> &entries)
{
    populatingViews = true;
    atShareList = false;
    // The position is taken from the answer and not from the last click, so the breadcrumb and
    // later requests match the entries shown. Name and rights of the share remain those
    // enterItem() stored.
    currentShareId = shareId;
    currentSubPath = subPath;
    currentEntries = entries;
    // The card view shows exactly this order, while the table sorts its rows itself. Folders come
    // before files and newer before older; entries with equal times keep the order in which they
    // arrived.
    std::stable_sort(currentEntries.begin(), currentEntries.end(), [](const ShareItemEntry &a, const ShareItemEntry &b) {
        if (a.isDir != b.isDir)
            return a.isDir;
        return a.lastModified > b.lastModified;
    });
    updateBreadcrumb();
    clearViews();

    QStringList thumbnailPaths;
    for (const ShareItemEntry &entry : std::as_const(currentEntries)) {
        const QString size = entry.isDir ? QStringLiteral("--") : RemoteListingTexts::sizeText(entry.size);
        // Times are milliseconds since the epoch and are shown in local time; zero or less counts
        // as unknown.
        const QString time = entry.lastModified > 0 ? QDateTime::fromMSecsSinceEpoch(entry.lastModified)
                                                          .toLocalTime()
                                                          .toString(QStringLiteral("yyyy/MM/dd hh:mm"))
                                                    : QStringLiteral("--");
        QPixmap picture;
        bool cached = false;
        if (!entry.isDir) {
            // onThumbnailLoaded() stores pictures under the same key of share id, colon and path.
            // A hit saves both the placeholder and a new request.
            const auto hit = thumbnailCache.constFind(shareId + QLatin1Char(':') + entry.path);
            cached = hit != thumbnailCache.constEnd();
            picture = cached ? *hit : placeholderPicture(entry.name);
        }
        // Table and card items have no common base class, so a generic lambda gives both the same
        // roles. onThumbnailLoaded() relies on finding them on either item.
        const auto setRoles = [&entry](auto *item) {
            item->setData(PathRole, entry.path);
            item->setData(IsDirRole, entry.isDir);
            item->setData(WidthRole, entry.width);
            item->setData(HeightRole, entry.height);
            item->setData(DurationRole, entry.durationMs);
        };

        const int row = remoteTable->rowCount();
        remoteTable->insertRow(row);
        auto *name = new ShareTableItem(entry.name, ShareTableItem::NameKind, entry.isDir, 0);
        name->setIcon(entry.isDir ? RemoteListingTexts::folderIcon() : QIcon(picture));
        setRoles(name);
        remoteTable->setItem(row, 0, name);
        // The text is for the eye and the last argument for sorting: a file of 900 bytes ranks
        // below one of 2000 however the two are written.
        remoteTable->setItem(row, 1, new ShareTableItem(size, ShareTableItem::SizeKind, entry.isDir, entry.size));
        remoteTable->setItem(row, 2,
                             new ShareTableItem(time, ShareTableItem::TimeKind, entry.isDir, entry.lastModified));
        remoteTable->setItem(row, 3,
                             new ShareTableItem(RemoteListingTexts::entryTypeText(entry.name, entry.isDir, entry.width,
                                                                                  entry.height, entry.durationMs),
                                                ShareTableItem::TypeKind, entry.isDir, 0));

        const QString subtitle =
            entry.isDir ? QString() : cardSubtitle(size, entry.width, entry.height, entry.durationMs);
        auto *card = new QListWidgetItem(entry.name + QLatin1Char('\n') + subtitle);
        setRoles(card);
        if (!entry.isDir)
            card->setIcon(QIcon(picture));
        remoteIconView->addItem(card);

        // Folders, pictures already cached and files of other types are left out, so opening a
        // folder again asks only for what is still lacking.
        if (!entry.isDir && !cached && wantsThumbnail(entry.name))
            thumbnailPaths.append(entry.path);
    }

    remoteTable->setSortingEnabled(true);
    remoteTable->blockSignals(false);
    remoteIconView->blockSignals(false);
    populatingViews = false;
    updateSelectionStatus();
    // Sent after the items are in place, because onThumbnailLoaded() finds them by their path.
    requestThumbnailsFor(shareId, thumbnailPaths);
}

void ShareViewWidget::requestThumbnailsFor(const QString &shareId, const QStringList &paths)
{
    const QString ip = targetIp();
    // Without paths or without an address there is nothing to ask for; a folder of documents sends
    // no thumbnail request.
    if (paths.isEmpty() || ip.isEmpty())
        return;
    shareClient->requestThumbnails(ip, targetPort(), shareId, paths, cachedPassword(shareId));
}

void ShareViewWidget::onThumbnailLoaded(const QString &shareId, const QString &relPath, const QPixmap &pixmap,
                                        int width, int height, qint64 durationMs)
{
    // Without a picture the answer is dropped whole, its width, height and duration included.
    if (pixmap.isNull())
        return;
    // Cached before the views are searched: a picture arriving after the user has left the folder
    // is still used on the next visit.
    thumbnailCache.insert(shareId + QLatin1Char(':') + relPath, pixmap);
    // Stays -1 if the path is no longer in currentEntries, and the card then shows "--" as its
    // size.
    qint64 size = -1;
    for (ShareItemEntry &entry : currentEntries) {
        if (entry.path != relPath)
            continue;
        // Zero means that the answer has no such figure; a value known from the listing must not
        // be overwritten with it. What is stored here later reaches the preview dialog through
        // entryForPath().
        if (width > 0)
            entry.width = width;
        if (height > 0)
            entry.height = height;
        if (durationMs > 0)
            entry.durationMs = durationMs;
        size = entry.size;
        break;
    }
    const auto takeFigures = [&](auto *item) {
        if (width > 0)
            item->setData(WidthRole, width);
        if (height > 0)
            item->setData(HeightRole, height);
        if (durationMs > 0)
            item->setData(DurationRole, durationMs);
    };
    // Sorting may have moved the row since the request was made, so it is searched for by path.
    for (int row = 0; row < remoteTable->rowCount(); ++row) {
        QTableWidgetItem *item = remoteTable->item(row, 0);
        if (!item || item->data(PathRole).toString() != relPath)
            continue;
        item->setIcon(QIcon(pixmap));
        takeFigures(item);
        // The type text is built from the roles just updated on the name cell. Changing it can
        // move the row if the table is sorted by type, so nothing after this may rely on the row
        // number; the loop ends here.
        if (QTableWidgetItem *type = remoteTable->item(row, 3))
            type->setText(RemoteListingTexts::entryTypeText(item->text(), false, item->data(WidthRole).toInt(),
                                                            item->data(HeightRole).toInt(),
                                                            item->data(DurationRole).toLongLong()));
        break;
    }
    for (int i = 0; i < remoteIconView->count(); ++i) {
        QListWidgetItem *card = remoteIconView->item(i);
        if (card->data(PathRole).toString() != relPath)
            continue;
        card->setIcon(QIcon(pixmap));
        takeFigures(card);
        const QString sizeText = size > 0 ? RemoteListingTexts::sizeText(size) : QStringLiteral("--");
        // Rebuilds the text of two lines that onDirectoryLoaded() gave the card. The name is the
        // last part of the path: "a/b/clip.mp4" gives "clip.mp4".
        card->setText(relPath.section(QLatin1Char('/'), -1) + QLatin1Char('\n')
                      + cardSubtitle(sizeText, card->data(WidthRole).toInt(), card->data(HeightRole).toInt(),
                                     card->data(DurationRole).toLongLong()));
        break;
    }
}

void ShareViewWidget::onDirectoryBrowseFailed(const QString &shareId, const QString &subPath, const QString &error)
{
    // Other errors go to the status line and leave the position and the views as they are.
    if (error != QLatin1String(PasswordRequired)) {
        onRequestFailed(error);
        return;
    }
    const QString ip = targetIp();
    // Must have the form passwordKey() builds, or the password entered below would not be found
    // again.
    const QString key = ip + QLatin1Char(':') + shareId;
    // Removed before asking, so a rejected password is not used again if the user cancels.
    passwordCache.remove(key);
    bool ok = false;
    const QString password =
        askPassword(this, LanguageManager::text(QStringLiteral("密码验证")),
                    LanguageManager::text(QStringLiteral("共享文件夹访问密码错误或需要密码，请重新输入:")), &ok);
    // Cancelling and leaving the field empty both give up on this share and load the share list
    // again.
    if (!ok || password.isEmpty()) {
        atShareList = true;
        updateBreadcrumb();
        requestShareList(ip);
        return;
    }
    passwordCache.insert(key, password);
    // Repeats the request for the same folder. If the password is wrong again the answer leads
    // back here, so the prompt returns until the listing loads or the user gives up.
    requestListing(shareId, subPath, password);
}

void ShareViewWidget::onRequestFailed(const QString &error)
{
    statusLabel->setText(LanguageManager::text(QStringLiteral("● 请求失败: %1")).arg(serviceMessage(error)));
}

void ShareViewWidget::updateBreadcrumb()
{
    if (atShareList) {
        backDirBtn->setEnabled(false);
        breadcrumbLabel->setText(LanguageManager::text(QStringLiteral("全部共享文件夹")));
        return;
    }
    backDirBtn->setEnabled(true);
    // Share "Photos" with sub-path "a/b" reads "Photos / a/b". One arg() call fills both places,
    // so a share name containing "%2" is shown as it is.
    breadcrumbLabel->setText(currentSubPath.isEmpty() ? currentShareName
                                                      : QStringLiteral("%1 / %2").arg(currentShareName, currentSubPath));
}

// Null if the path is not in the current listing. The pointer leads into currentEntries and is
// valid only until the next listing replaces it, so copy the entry when it is needed for longer.
const ShareItemEntry *ShareViewWidget::entryForPath(const QString &path) const
{
    for (const ShareItemEntry &entry : currentEntries) {
        if (entry.path == path)
            return &entry;
    }
    return nullptr;
}

// Outside buildRemoteCard() this is the only method here that enables or shows the three action
// buttons. It runs after a load, a change of view and a change of selection, and also writes the
// status text, replacing whatever message stood there.
void ShareViewWidget::updateSelectionStatus()
{
    if (populatingViews || !copyToLocalBtn || !previewRemoteBtn || !statusLabel)
        return;
    const bool upload = canUpload();
    dropBoxUploadBtn->setVisible(upload);
    dropBoxUploadBtn->setEnabled(upload);

    const QStringList paths = selectedRemotePaths();
    const int n = int(paths.size());
    // Copying takes any number of files and folders, whereas the preview below needs exactly one
    // item and that item must be a file.
    copyToLocalBtn->setEnabled(n >= 1 && !atShareList);

    bool previewable = false;
    bool media = false;
    if (n == 1 && !atShareList) {
        if (const ShareItemEntry *entry = entryForPath(paths.first())) {
            previewable = !entry->isDir;
            media = previewable && MediaPreviewDialog::mediaKindForFile(entry->name) == MediaPreviewDialog::MediaKind;
        }
    }
    previewRemoteBtn->setEnabled(previewable);
    previewRemoteBtn->setText(media ? LanguageManager::text(QStringLiteral("媒体播放 / 预览"))
                                    : LanguageManager::text(QStringLiteral("在线预览")));
    previewRemoteBtn->setIcon(QIcon(media ? QStringLiteral(":/icons/play.svg") : QStringLiteral(":/icons/eye.svg")));

    // Without a selection the status line describes the folder: the count of its entries and
    // whether it takes uploads. In the share list it tells the user how to open a share.
    if (n == 0 || atShareList) {
        copyToLocalBtn->setText(LanguageManager::text(QStringLiteral("复制到本地")));
        fitStyledText(copyToLocalBtn, 11, QFont::DemiBold);
        if (atShareList)
            statusLabel->setText(LanguageManager::text(QStringLiteral("提示：双击共享文件夹即可进入查看内容")));
        else if (currentShare.allowUpload)
            statusLabel->setText(
                LanguageManager::text(
                    QStringLiteral("共 %1 个项目 (投递箱模式：支持拖拽或点击【投递文件】直接上传)"))
                    .arg(currentEntries.size()));
        else
            statusLabel->setText(
                LanguageManager::text(QStringLiteral("共 %1 个项目 (只读模式：支持双击文件直接在线即时预览)"))
                    .arg(currentEntries.size()));
        return;
    }
    copyToLocalBtn->setText(LanguageManager::text(QStringLiteral("复制到本地 (%1项)")).arg(n));
    // The count makes the text longer, so the minimum width is worked out again; going back to no
    // selection shrinks it in the same way.
    fitStyledText(copyToLocalBtn, 11, QFont::DemiBold);
    statusLabel->setText(
        media ? LanguageManager::text(
                    QStringLiteral("已选中音视频，支持右键一键调用播放器秒播，或点击【媒体播放 / 预览】查看详情"))
              : LanguageManager::text(QStringLiteral("已选中 %1 项 (支持双击在线即时预览或点击复制)")).arg(n));
}

QStringList ShareViewWidget::selectedRemotePaths() const
{
    QStringList paths;
    // In the share list the path role holds share ids, which must not reach code that expects
    // paths.
    if (populatingViews || atShareList)
        return paths;
    // Only the view on screen counts. The hidden one may still have a selection from before the
    // switch.
    if (iconMode) {
        const QList<QListWidgetItem *> items = remoteIconView->selectedItems();
        for (const QListWidgetItem *item : items) {
            const QString path = item->data(PathRole).toString();
            if (!path.isEmpty())
                paths.append(path);
        }
        return paths;
    }
    // Gives one index per selected row, in column 0, where the path is stored.
    const QModelIndexList rows = remoteTable->selectionModel()->selectedRows(0);
    for (const QModelIndex &index : rows) {
        if (index.row() >= remoteTable->rowCount())
            continue;
        const QTableWidgetItem *item = remoteTable->item(index.row(), 0);
        const QString path = item ? item->data(PathRole).toString() : QString();
        if (!path.isEmpty())
            paths.append(path);
    }
    return paths;
}

// ---- item actions -----------------------------------------------------------------

QString ShareViewWidget::computerName() const
{
    const QString text = targetCombo->currentText();
    const int open = text.lastIndexOf(QLatin1Char('('));
    // "Desk (pc1)" gives "Desk". A text that begins with the parenthesis has no name in front of
    // it and is returned whole, as is a bare address.
    return open > 0 ? text.left(open).trimmed() : text;
}

void ShareViewWidget::copyStreamUrl(const QString &url)
{
    // A link that carries the share's password stays on this computer.
    if (url.contains(QLatin1String("&password=")))
        SecretClipboard::setText(url);
    else
        QGuiApplication::clipboard()->setText(url);
}

void ShareViewWidget::onContextMenuRequested(const QPoint &pos)
{
    if (atShareList)
        return;
    const QStringList paths = selectedRemotePaths();
    // Both views are connected to this slot, so the sender tells which one was clicked. A scroll
    // area reports the position relative to its viewport; mapping from the view itself would shift
    // the menu by the frame and the header.
    auto *view = qobject_cast<QWidget *>(sender());
    QWidget *viewport = view;
    if (auto *scroll = qobject_cast<QAbstractScrollArea *>(view))
        viewport = scroll->viewport();
    const QPoint at = viewport ? viewport->mapToGlobal(pos) : QCursor::pos();

    QMenu menu(this);
    if (currentShare.allowUpload) {
        menu.addAction(QIcon(QStringLiteral(":/icons/send.svg")),
                       LanguageManager::text(QStringLiteral("投递文件至此文件夹...")), this,
                       &ShareViewWidget::onDropBoxUploadClicked);
        menu.addSeparator();
    }
    if (!paths.isEmpty()) {
        const ShareItemEntry *entry = paths.size() == 1 ? entryForPath(paths.first()) : nullptr;
        // A path without an entry is treated as a file here. previewRemoteFile() looks it up again
        // and does nothing if it is missing.
        const bool singleFile = paths.size() == 1 && !(entry && entry->isDir);
        if (singleFile) {
            const QString path = paths.first();
            // Both links are built now and captured by value, so the actions use the address and
            // the password that were current when the menu opened.
            const QString stream = streamUrl(path);
            const QString page = previewPageUrl(path);
            if (MediaPreviewDialog::mediaKindForFile(path) == MediaPreviewDialog::MediaKind) {
                QAction *play = menu.addAction(
                    QIcon(QStringLiteral(":/icons/play.svg")),
                    LanguageManager::text(QStringLiteral("快捷播放 (调用 %1 零等待)"))
                        .arg(MediaPreviewDialog::externalPlayerName(m_player)),
                    this, [this, stream] { MediaPreviewDialog::openInExternalPlayer(stream, m_player); });
                QFont bold = play->font();
                bold.setBold(true);
                play->setFont(bold);
                menu.addAction(QIcon(QStringLiteral(":/icons/open_in_new.svg")),
                               LanguageManager::text(QStringLiteral("在浏览器中网页秒播 (免下载)")), this,
                               [this, page] { openUrl(page); });
                menu.addAction(QIcon(QStringLiteral(":/icons/search.svg")),
                               LanguageManager::text(QStringLiteral("媒体详情与串流设置...")), this,
                               [this, path] { previewRemoteFile(path); });
                menu.addAction(QIcon(QStringLiteral(":/icons/copy.svg")),
                               LanguageManager::text(QStringLiteral("复制局域网串流地址")), this, [this, stream] {
                                   copyStreamUrl(stream);
                                   statusLabel->setText(
                                       LanguageManager::text(QStringLiteral("已复制视频/音频串流播放地址至剪贴板")));
                               });
            } else {
                QAction *preview = menu.addAction(QIcon(QStringLiteral(":/icons/eye.svg")),
                                                  LanguageManager::text(QStringLiteral("在线预览 (免存盘)")), this,
                                                  [this, path] { previewRemoteFile(path); });
                QFont bold = preview->font();
                bold.setBold(true);
                preview->setFont(bold);
            }
            menu.addSeparator();
        }
        menu.addAction(QIcon(QStringLiteral(":/icons/download.svg")),
                       LanguageManager::text(QStringLiteral("复制到本地保存目录 (%1 项)")).arg(paths.size()), this,
                       &ShareViewWidget::onCopySelectedClicked);
    }
    // With nothing selected in a share that takes no uploads no action was added, and no menu is
    // shown.
    if (menu.actions().isEmpty())
        return;
    menu.exec(at);
}

void ShareViewWidget::onPreviewClicked()
{
    // The Space key leads here as well. The selection is read anew, so the preview opens only if
    // exactly one item is selected at this moment.
    const QStringList paths = selectedRemotePaths();
    if (paths.size() == 1)
        previewRemoteFile(paths.first());
}

// Double-click, button, Space key and context menu all end up here, so the checks stand in this
// method: a known file, inside a share, with a target address.
void ShareViewWidget::previewRemoteFile(const QString &path)
{
    if (atShareList || path.isEmpty())
        return;
    const ShareItemEntry *found = entryForPath(path);
    if (!found || found->isDir)
        return;
    if (targetIp().isEmpty())
        return;
    // A copy, because the pointer leads into currentEntries, which the next listing replaces.
    const ShareItemEntry entry = *found;
    MediaPreviewDialog::Options options;
    options.player = m_player;
    options.openUrl = m_openUrl;
    auto *dialog = new MediaPreviewDialog(entry.name, entry.size, streamUrl(path), computerName(), entry.width,
                                          entry.height, entry.durationMs, this, options);
    connect(dialog, &MediaPreviewDialog::downloadRequested, this, [this, path](const QString &, const QString &) {
        copyItems({path});
    });
    // The window is not modal and outlives this method, so it deletes itself on closing. As a
    // child of this widget it is also destroyed together with the tab.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->show();
}

void ShareViewWidget::keyPressEvent(QKeyEvent *event)
{
    // The enabled state of the button is the condition: it means that a single file is selected.
    // In other cases the key is left to the base class.
    if (event->key() == Qt::Key_Space && previewRemoteBtn && previewRemoteBtn->isEnabled()) {
        onPreviewClicked();
        event->accept();
        return;
    }
    QWidget::keyPressEvent(event);
}

void ShareViewWidget::onCopySelectedClicked()
{
    // The button is disabled in the share list and without a selection, and the context menu
    // offers the copy only for selected items. The two messages answer calls that come in spite of
    // that.
    if (atShareList) {
        QMessageBox::information(
            this, LanguageManager::text(QStringLiteral("提示")),
            LanguageManager::text(QStringLiteral("请双击进入某个共享文件夹后，再选择要复制的文件或子文件夹。")));
        return;
    }
    const QStringList paths = selectedRemotePaths();
    if (paths.isEmpty()) {
        QMessageBox::information(this, LanguageManager::text(QStringLiteral("提示")),
                                 LanguageManager::text(QStringLiteral("请先选中要复制到本地的文件或文件夹。")));
        return;
    }
    copyItems(paths);
}

void ShareViewWidget::copyItems(const QStringList &paths)
{
    const QString ip = targetIp();
    if (ip.isEmpty()) {
        QMessageBox::warning(this, LanguageManager::text(QStringLiteral("提示")),
                             LanguageManager::text(QStringLiteral("无法获取目标设备的IP地址，请先选择有效设备。")));
        return;
    }
    // With no folder preset the user is asked on each copy, as the choice is not stored in
    // saveDir. Cancelling the dialog ends the copy before anything is requested.
    QString folder = saveDir;
    if (folder.isEmpty()) {
        folder = QFileDialog::getExistingDirectory(this, LanguageManager::text(QStringLiteral("选择本地保存目录")),
                                                   QString(), QFileDialog::ShowDirsOnly);
        if (folder.isEmpty())
            return;
    }
    statusLabel->setText(LanguageManager::text(QStringLiteral("正在请求复制选中的 %1 项到本地...")).arg(paths.size()));
    // Returns before the copy is done; start, progress and end are reported through the client's
    // signals connected in connectClient().
    shareClient->downloadItems(ip, targetPort(), currentShareId, paths, folder, cachedPassword(currentShareId));
}

void ShareViewWidget::cancelCopy()
{
    if (!shareClient)
        return;
    shareClient->cancelDownload();
    shareClient->cancelThumbnails();
}

// ---- drop-box uploads -------------------------------------------------------------

bool ShareViewWidget::canUpload() const
{
    // atShareList has to be tested too: currentShare can still hold the share opened last when the
    // list is loaded again, and its upload right must not apply there.
    return !atShareList && currentShare.allowUpload;
}

QString ShareViewWidget::uploadPassword() const
{
    return passwordCache.value(passwordKey(currentShareId));
}

void ShareViewWidget::dragEnterEvent(QDragEnterEvent *event)
{
    // A refusal here keeps the drag from being accepted over the tab, so outside a drop-box
    // nothing can be dropped on it.
    if (event->mimeData()->hasUrls() && canUpload())
        event->acceptProposedAction();
    else
        event->ignore();
}

void ShareViewWidget::dropEvent(QDropEvent *event)
{
    // Tested again, since the place being browsed may have changed between the entry of the drag
    // and the drop.
    if (!canUpload())
        return;
    const QString ip = targetIp();
    if (ip.isEmpty())
        return;
    QStringList paths;
    const QList<QUrl> urls = event->mimeData()->urls();
    for (const QUrl &url : urls) {
        // Links to web pages and other addresses that are not local files are skipped; if nothing
        // else was dropped the event is not accepted.
        if (url.isLocalFile())
            paths.append(url.toLocalFile());
    }
    if (paths.isEmpty())
        return;
    // Accepted before the question is asked. The answer decides only whether the upload is
    // requested, not whether the drop was valid.
    event->acceptProposedAction();
    // The count is inserted first and the name last. The name comes from the other computer, and a
    // "%2" in it would be replaced if another arg() followed.
    const auto answer = askYesNo(
        this, LanguageManager::text(QStringLiteral("投递确认")),
        LanguageManager::text(QStringLiteral("确定要将拖拽的 %1 个文件/文件夹投递到远端共享「%2」吗？"))
            .arg(paths.size())
            .arg(currentShare.name));
    // This widget does no sending itself: the signal carries address, share, folder, password and
    // local paths to whoever is connected to it.
    if (answer == QMessageBox::Yes)
        Q_EMIT dropBoxUploadRequested(ip, currentShareId, currentSubPath, uploadPassword(), paths);
}

void ShareViewWidget::onDropBoxUploadClicked()
{
    if (!canUpload())
        return;
    const QString ip = targetIp();
    if (ip.isEmpty())
        return;
    // Files and folders need different file dialogs, so the user first says which of the two is to
    // be sent.
    QMenu menu(this);
    QAction *files = menu.addAction(QIcon(QStringLiteral(":/icons/file.svg")),
                                    LanguageManager::text(QStringLiteral("投递本地文件...")));
    QAction *folder = menu.addAction(QIcon(QStringLiteral(":/icons/folder.svg")),
                                     LanguageManager::text(QStringLiteral("投递本地文件夹...")));
    // Null when the menu is dismissed. Neither branch runs then, paths stays empty and nothing is
    // emitted.
    QAction *chosen = menu.exec(QCursor::pos());
    QStringList paths;
    if (chosen == files) {
        paths = QFileDialog::getOpenFileNames(
            this, LanguageManager::text(QStringLiteral("选择要投递到远端共享文件夹的文件")));
    } else if (chosen == folder) {
        const QString dir = QFileDialog::getExistingDirectory(
            this, LanguageManager::text(QStringLiteral("选择要投递到远端共享文件夹的文件夹")), QString(),
            QFileDialog::ShowDirsOnly);
        if (!dir.isEmpty())
            paths.append(dir);
    }
    if (!paths.isEmpty())
        Q_EMIT dropBoxUploadRequested(ip, currentShareId, currentSubPath, uploadPassword(), paths);
}

// ---- local shares -----------------------------------------------------------------

void ShareViewWidget::refreshLocalSharesTable()
{
    const QList<SharedFolder> shares = m_shares->shares();
    // Off while the rows are filled, for the same reason as in clearViews(): a row moved halfway
    // would get the remaining cells of another share.
    localShareTable->setSortingEnabled(false);
    localShareTable->setRowCount(0);
    for (int i = 0; i < shares.size(); ++i) {
        const SharedFolder &share = shares.at(i);
        localShareTable->insertRow(i);
        localShareTable->setRowHeight(i, 34);

        QTableWidgetItem *name = localItem(share.name, 12);
        name->setIcon(RemoteListingTexts::folderIcon());
        // Id and folder are kept on the first cell, where the double-click and the context menu
        // look for them.
        name->setData(Qt::UserRole, share.id);
        name->setData(LocalPathRole, share.localPath);
        localShareTable->setItem(i, 0, name);

        QString mode = share.allowUpload ? LanguageManager::text(QStringLiteral("投递箱"))
                                         : LanguageManager::text(QStringLiteral("只读"));
        if (share.requiresPassword)
            mode += LanguageManager::text(QStringLiteral(" · 密码保护"));
        QTableWidgetItem *access = localItem(mode, 11);
        // Taking uploads decides the icon and the colour even when the share is protected as well;
        // the password is then mentioned in the text only.
        if (share.allowUpload) {
            access->setIcon(QIcon(QStringLiteral(":/icons/inbox.svg")));
            access->setForeground(QColor("#16a34a"));
        } else if (share.requiresPassword) {
            access->setIcon(QIcon(QStringLiteral(":/icons/lock_amber.svg")));
            access->setForeground(QColor("#d97706"));
        } else {
            access->setIcon(QIcon(QStringLiteral(":/icons/eye.svg")));
            access->setForeground(QColor("#475569"));
        }
        localShareTable->setItem(i, 1, access);

        QTableWidgetItem *path = localItem(share.localPath, 11);
        path->setToolTip(share.localPath);
        path->setForeground(QColor("#64748b"));
        localShareTable->setItem(i, 2, path);
    }
    // The access texts are short: never cut them in the middle.
    int needed = 0;
    for (int row = 0; row < localShareTable->rowCount(); ++row) {
        const QTableWidgetItem *item = localShareTable->item(row, 1);
        // The additions make 14 + 4 + 12 + 8 = 38 px, the first 14 being the table's icon width. A
        // text of 90 px needs 128, so a column still at its first width of 122 is widened.
        needed = std::max(needed, QFontMetrics(item->font()).horizontalAdvance(item->text()) + 14 + 4 + 12 + 8);
    }
    // The column is only ever widened here, so a larger width set by the user stays.
    if (localShareTable->columnWidth(1) < needed)
        localShareTable->setColumnWidth(1, needed);
    // Switching it on sorts the rows at once by the header's indicator, which keeps the user's
    // order through the rebuild.
    localShareTable->setSortingEnabled(true);
}

void ShareViewWidget::onAddLocalShareClicked()
{
    ShareConfigDialog dialog(this);
    if (dialog.exec() != QDialog::Accepted)
        return;
    QString error;
    // The dialog collects the values and ShareManager decides on them. A refusal comes back as
    // source text, which serviceMessage() translates; on success the table follows through
    // sharesChanged.
    if (!m_shares->addShare(dialog.shareName(), dialog.localPath(), dialog.allowUpload(), dialog.requiresPassword(),
                            dialog.password(), &error))
        QMessageBox::warning(this, LanguageManager::text(QStringLiteral("添加共享失败")), serviceMessage(error));
}

void ShareViewWidget::onEditLocalShare(const QString &shareId)
{
    // Fetched anew by id, since the row or menu that led here may be older than the list. An empty
    // id means the share is gone, and nothing is opened.
    const SharedFolder share = m_shares->findShare(shareId);
    if (share.id.isEmpty())
        return;
    ShareConfigDialog dialog(share, this);
    if (dialog.exec() != QDialog::Accepted)
        return;
    QString error;
    // No path is passed on: editing changes name, rights and password, while the folder stays the
    // one the share was made with.
    if (!m_shares->updateShare(shareId, dialog.shareName(), dialog.allowUpload(), dialog.requiresPassword(),
                               dialog.password(), &error))
        QMessageBox::warning(this, LanguageManager::text(QStringLiteral("修改共享失败")), serviceMessage(error));
}

// Takes the id rather than a row, because the table may be rebuilt or sorted while the question is
// open.
void ShareViewWidget::onRemoveLocalShare(const QString &shareId)
{
    const auto answer = askYesNo(
        this, LanguageManager::text(QStringLiteral("确认停止共享")),
        LanguageManager::text(QStringLiteral("确定要停止共享该文件夹吗？\n对方将无法再查看或复制该文件夹中的内容。")));
    if (answer == QMessageBox::Yes)
        m_shares->removeShare(shareId);
}

void ShareViewWidget::onOpenLocalShare(const QString &localPath)
{
    m_openUrl(QUrl::fromLocalFile(localPath));
}

void ShareViewWidget::onLocalShareDoubleClicked(int row, int)
{
    if (row < 0)
        return;
    const QTableWidgetItem *item = localShareTable->item(row, 0);
    if (!item)
        return;
    // Comes from the first cell's data and not from the path column, so the column's display can
    // change without affecting what is opened.
    const QString path = item->data(LocalPathRole).toString();
    if (!path.isEmpty())
        onOpenLocalShare(path);
}

void ShareViewWidget::onLocalContextMenuRequested(const QPoint &pos)
{
    const QList<SharedFolder> shares = m_shares->shares();
    // Gives -1 for a click below the last row. The share then stays empty, and the menu offers
    // adding a folder instead of actions on one.
    const int row = localShareTable->rowAt(pos.y());
    SharedFolder share;
    if (row >= 0) {
        if (const QTableWidgetItem *item = localShareTable->item(row, 0)) {
            // The row leads to the id, and the id to the share. If it is no longer in the list the
            // click is treated like one on an empty area.
            const QString id = item->data(Qt::UserRole).toString();
            for (const SharedFolder &candidate : shares) {
                if (candidate.id == id) {
                    share = candidate;
                    break;
                }
            }
        }
    }
    QMenu menu(this);
    if (share.id.isEmpty()) {
        menu.addAction(QIcon(QStringLiteral(":/icons/add.svg")),
                       LanguageManager::text(QStringLiteral("添加共享文件夹...")), this,
                       &ShareViewWidget::onAddLocalShareClicked);
    } else {
        // A right-click may hit a row other than the selected one; selecting it shows which share
        // the menu applies to.
        localShareTable->selectRow(row);
        QAction *open = menu.addAction(QIcon(QStringLiteral(":/icons/folder_open.svg")),
                                       LanguageManager::text(QStringLiteral("在文件资源管理器中打开")), this,
                                       [this, path = share.localPath] { onOpenLocalShare(path); });
        QFont bold = open->font();
        bold.setWeight(QFont::Bold);
        open->setFont(bold);
        menu.addAction(QIcon(QStringLiteral(":/icons/settings.svg")),
                       LanguageManager::text(QStringLiteral("共享设置与权限...")), this,
                       [this, id = share.id] { onEditLocalShare(id); });
        // The lambda holds its own copy of the share, so the dialog gets these values even if the
        // list changes while the menu is open.
        menu.addAction(QIcon(QStringLiteral(":/icons/smartphone.svg")),
                       LanguageManager::text(QStringLiteral("生成专属短链与二维码...")), this,
                       [this, share] { openShortLinkDialog(share); });
        menu.addAction(QIcon(QStringLiteral(":/icons/copy.svg")), LanguageManager::text(QStringLiteral("复制本地路径")),
                       this, [path = share.localPath] { QGuiApplication::clipboard()->setText(path); });
        menu.addSeparator();
        menu.addAction(QIcon(QStringLiteral(":/icons/delete.svg")),
                       LanguageManager::text(QStringLiteral("停止共享此文件夹")), this,
                       [this, id = share.id] { onRemoveLocalShare(id); });
    }
    // The position is relative to the viewport, as for rowAt() above. A chosen action runs before
    // exec() returns, while the menu is still alive.
    menu.exec(localShareTable->viewport()->mapToGlobal(pos));
}

void ShareViewWidget::openSecurityDialog()
{
    // A web server passed in at construction is preferred; without one the shared instance is
    // fetched now. openShortLinkDialog() does the same.
    WebTransferServer *server = m_webServer ? m_webServer : WebTransferServer::instance();
    AuditLogDialog dialog(server->serverUrl(QString()), this, m_security);
    dialog.exec();
}

void ShareViewWidget::openShortLinkDialog(const SharedFolder &share)
{
    WebTransferServer *server = m_webServer ? m_webServer : WebTransferServer::instance();
    // The empty sub-path with isFile false makes the link point at the top folder of the share.
    // The dialog creates its first link in its constructor, so opening it is enough to put a
    // 24-hour link into service.
    ShareTokenQrDialog dialog(server->serverUrl(QString()), share.id, QString(), false, share.name, this,
                              m_security);
    dialog.exec();
}
