/*
 * Shows the clipboard page: switches and target choice on top, a note editor on the left and the
 * history on the right. The widget stores no notes itself; user actions go to the
 * ClipboardSyncManager, and its historyChanged signal leads back, through a timer, to a full
 * rebuild of the list. setDevices supplies the online peers, and the combo box holds just their
 * ids, which findTarget turns back into an address when something is sent. The id last chosen is
 * remembered apart from the combo box, so a choice can outlast a peer's absence. The interface has
 * to exist before the manager's signals are connected, since their handlers use its widgets.
 */
#include "ui/buttonwidth.h"
#include "ui/clipboard/clipboardsyncwidget.h"

#include "app/languagemanager.h"
#include "clipboard/clipboardsyncmanager.h"
#include "ui/clipboard/notecard.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QHBoxLayout>
#include <QIcon>
#include <QImage>
#include <QKeySequence>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QShortcut>
#include <QSplitter>
#include <QTimer>
#include <QVBoxLayout>

using TransferProtocol::QuickNoteItem;

namespace {
// The name in each of these card rules must equal the object name given to namedCard, or the card
// is drawn without its frame.
const char TopCardStyle[] =
    "QWidget#clipboardTopCard { background-color: #ffffff; border: 1px solid #e2e8f0; border-radius: 8px; }";
const char LeftCardStyle[] =
    "QWidget#noteLeftCard { background-color: #ffffff; border: 1px solid #e2e8f0; border-radius: 8px; }";
const char RightCardStyle[] =
    "QWidget#noteRightCard { background-color: #ffffff; border: 1px solid #e2e8f0; border-radius: 8px; }";
const char CheckBoxStyle[] = "QCheckBox { font-size: 12px; font-weight: 500; color: #334155; }";
const char TargetLabelStyle[] = "color: #64748b; font-size: 12px; font-weight: 500;";
const char ComboStyle[] =
    "QComboBox { background: #f8fafc; border: 1px solid #cbd5e1; border-radius: 5px; padding: 2px 8px; "
    "font-size: 12px; }"
    "QComboBox::drop-down { border: none; }";
const char CardTitleStyle[] = "font-size: 13px; color: #1e293b;";
const char HintStyle[] = "font-size: 11px; color: #94a3b8;";
const char NoteEditStyle[] =
    "QPlainTextEdit { background-color: #f8fafc; border: 1px solid #cbd5e1; border-radius: 6px; padding: 10px; "
    "font-size: 13px; line-height: 1.5; color: #1e293b; }"
    "QPlainTextEdit:focus { border-color: #3b82f6; background-color: #ffffff; }";
const char CharCountStyle[] = "color: #64748b; font-size: 12px;";
const char ClearInputStyle[] =
    "QPushButton { background-color: #ffffff; border: 1px solid #cbd5e1; border-radius: 6px; color: #475569; "
    "font-size: 11px; font-weight: 500; padding: 4px 10px; }"
    "QPushButton:hover { background-color: #f1f5f9; color: #0f172a; }";
const char SendImageStyle[] =
    "QPushButton { background-color: #ffffff; border: 1px solid #cbd5e1; border-radius: 6px; color: #2563eb; "
    "font-size: 11px; font-weight: 600; padding: 4px 10px; }"
    "QPushButton:hover { background-color: #eff6ff; border-color: #93c5fd; }"
    "QPushButton:disabled { color: #94a3b8; }";
const char SendNoteStyle[] =
    "QPushButton { background-color: #2563eb; color: #ffffff; border: none; border-radius: 6px; font-size: 11px; "
    "font-weight: 600; padding: 4px 14px; }"
    "QPushButton:hover { background-color: #1d4ed8; }"
    "QPushButton:pressed { background-color: #1e40af; }"
    "QPushButton:disabled { background-color: #93c5fd; color: #ffffff; }";
const char ClearHistoryStyle[] =
    "QPushButton { background-color: #ffffff; border: 1px solid #cbd5e1; border-radius: 5px; color: #64748b; "
    "font-size: 11px; padding: 2px 8px; }"
    "QPushButton:hover { background-color: #fee2e2; border-color: #fca5a5; color: #dc2626; }";
const char HistoryListStyle[] =
    "QListWidget#clipboardHistoryList { background: transparent; border: none; outline: none; }";
const char EmptyHistoryStyle[] = "color: #94a3b8; font-size: 13px; line-height: 1.6; padding: 40px;";
// Shared by the three buttons below the editor, so that they form an even row.
constexpr int EditorButtonHeight = 32;

// Texts on a card show the card's white, not the application's grey ground.
const char CardTextStyle[] = "QWidget#%1 QLabel, QWidget#%1 QCheckBox { background: transparent; }";

// Both places of %1 in CardTextStyle take the name: "noteLeftCard" gives rules for
// "QWidget#noteLeftCard QLabel" and "QWidget#noteLeftCard QCheckBox". Limiting the style to the
// name keeps the border off the widgets inside the card.
QWidget *namedCard(const char *name, const char *style, QWidget *parent)
{
    auto *card = new QWidget(parent);
    card->setObjectName(QLatin1String(name));
    // Makes Qt paint the style sheet's background and border on a bare QWidget.
    card->setAttribute(Qt::WA_StyledBackground, true);
    card->setStyleSheet(QLatin1String(style) + QLatin1String(CardTextStyle).arg(QLatin1String(name)));
    return card;
}

// The text format is left on automatic detection, which the card titles need for their <b> tags to
// show as bold.
QLabel *styledLabel(const QString &text, const char *style, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    label->setStyleSheet(QLatin1String(style));
    return label;
}

// The column layout of one of the two cards below the top card, starting with the title
// row; *header receives that row, for what stands at its right.
QVBoxLayout *titledColumn(QWidget *card, const QString &title, QHBoxLayout **header)
{
    auto *layout = new QVBoxLayout(card);
    layout->setContentsMargins(14, 14, 14, 14);
    layout->setSpacing(10);
    *header = new QHBoxLayout;
    (*header)->addWidget(styledLabel(title, CardTitleStyle, card));
    (*header)->addStretch();
    // The stretch is already in the row, so a widget the caller adds to *header later lands at the
    // right edge.
    layout->addLayout(*header);
    return layout;
}

// Sets no width. Callers do that last, through ButtonWidth::atLeast, once text and icon are in
// place.
QPushButton *editorButton(const QString &text, const char *style, QWidget *parent)
{
    auto *button = new QPushButton(text, parent);
    button->setFixedHeight(EditorButtonHeight);
    button->setStyleSheet(QLatin1String(style));
    return button;
}
} // namespace

// The ordinary way in, working on the shared manager; the other constructor accepts a given one.
ClipboardSyncWidget::ClipboardSyncWidget(QWidget *parent)
    : ClipboardSyncWidget(ClipboardSyncManager::instance(), parent)
{
}

// The manager is neither owned nor checked: it must not be null, since setupUi already reads its
// switches, and it has to outlive the widget.
ClipboardSyncWidget::ClipboardSyncWidget(ClipboardSyncManager *manager, QWidget *parent)
    : QWidget(parent)
    , m_manager(manager)
{
    setupUi();
    // A burst of changes (an auto-sync note to every online peer) is drawn once, on the
    // next turn of the event loop: a full list of cards takes a while to build.
    m_rebuildTimer = new QTimer(this);
    // Must exist before the first rebuildHistoryList below, which stops it.
    m_rebuildTimer->setSingleShot(true);
    m_rebuildTimer->setInterval(0);
    connect(m_rebuildTimer, &QTimer::timeout, this, &ClipboardSyncWidget::rebuildHistoryList);
    connect(m_manager, &ClipboardSyncManager::historyChanged, this, &ClipboardSyncWidget::onHistoryChanged);
    // The resulting toggle hands the service the value it already has, which does nothing.
    connect(m_manager, &ClipboardSyncManager::autoSyncStateChanged, this, [this](bool enabled) {
        if (m_autoSyncCheckBox->isChecked() != enabled)
            m_autoSyncCheckBox->setChecked(enabled);
    });
    // Called directly instead of through the timer, so notes the manager already holds are there
    // from the start and either the list or the empty text is hidden before the page is shown.
    rebuildHistoryList();
}

// ---- layout ----

void ClipboardSyncWidget::setupUi()
{
    auto *root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(12);
    root->addWidget(createTopCard());

    auto *splitter = new QSplitter(Qt::Horizontal, this);
    // Dragging the handle cannot squeeze either card away completely.
    splitter->setChildrenCollapsible(false);
    splitter->addWidget(createEditorCard());
    splitter->addWidget(createHistoryCard());
    splitter->setStretchFactor(0, 45);
    splitter->setStretchFactor(1, 55);
    root->addWidget(splitter, 1);
}

QWidget *ClipboardSyncWidget::createTopCard()
{
    QWidget *card = namedCard("clipboardTopCard", TopCardStyle, this);
    auto *layout = new QHBoxLayout(card);
    layout->setContentsMargins(14, 8, 14, 8);
    layout->setSpacing(12);

    m_autoSyncCheckBox = new QCheckBox(LanguageManager::text(QStringLiteral("自动实时同步剪贴板 (复制即自动发送给选中电脑)")), card);
    // Set before the connection is made, so taking over the manager's value does not send it
    // straight back. The second switch follows the same order.
    m_autoSyncCheckBox->setChecked(m_manager->isAutoSyncEnabled());
    m_autoSyncCheckBox->setStyleSheet(QLatin1String(CheckBoxStyle));
    connect(m_autoSyncCheckBox, &QCheckBox::toggled, this, &ClipboardSyncWidget::onAutoSyncToggled);
    layout->addWidget(m_autoSyncCheckBox);

    m_autoCopyCheckBox = new QCheckBox(LanguageManager::text(QStringLiteral("收到便签后自动写入本机剪贴板")), card);
    m_autoCopyCheckBox->setChecked(m_manager->isAutoCopyReceived());
    m_autoCopyCheckBox->setStyleSheet(QLatin1String(CheckBoxStyle));
    connect(m_autoCopyCheckBox, &QCheckBox::toggled, this, &ClipboardSyncWidget::onAutoCopyReceivedToggled);
    layout->addWidget(m_autoCopyCheckBox);

    layout->addStretch();
    layout->addWidget(styledLabel(LanguageManager::text(QStringLiteral("目标电脑:")), TargetLabelStyle, card));

    m_targetDeviceCombo = new QComboBox(card);
    m_targetDeviceCombo->setFixedHeight(30);
    // A peer's long name is elided in the box instead of widening the card (and with it
    // the main window past a small screen).
    m_targetDeviceCombo->setMinimumWidth(120);
    m_targetDeviceCombo->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    m_targetDeviceCombo->setMinimumContentsLength(16);
    m_targetDeviceCombo->setStyleSheet(QLatin1String(ComboStyle));
    // Reacts to the user and to setTargetDevice; setDevices blocks this signal while it refills
    // the box.
    connect(m_targetDeviceCombo, &QComboBox::currentIndexChanged, this, &ClipboardSyncWidget::onTargetDeviceChanged);
    layout->addWidget(m_targetDeviceCombo);
    return card;
}

QWidget *ClipboardSyncWidget::createEditorCard()
{
    QWidget *card = namedCard("noteLeftCard", LeftCardStyle, this);
    // Filled in by titledColumn, which creates the row.
    QHBoxLayout *header = nullptr;
    QVBoxLayout *layout = titledColumn(card, LanguageManager::text(QStringLiteral("<b>发送文字便签</b>")), &header);
    header->addWidget(styledLabel(LanguageManager::text(QStringLiteral("按 Ctrl+Enter 快速发送")), HintStyle, card));

    m_noteEdit = new QPlainTextEdit(card);
    m_noteEdit->setPlaceholderText(LanguageManager::text(
        QStringLiteral("在此直接输入或粘贴文本、代码段、网址链接、备忘密码等...\n点击下方蓝色按钮即可一键直达目标电脑，对方可一键复制。")));
    m_noteEdit->setStyleSheet(QLatin1String(NoteEditStyle));
    connect(m_noteEdit, &QPlainTextEdit::textChanged, this, &ClipboardSyncWidget::updateCharCount);
    // Ctrl with the main Return key or the keypad's Enter key.
    for (const QKeySequence &keys : {QKeySequence(Qt::CTRL | Qt::Key_Return), QKeySequence(Qt::CTRL | Qt::Key_Enter)}) {
        auto *shortcut = new QShortcut(keys, m_noteEdit);
        // Works wherever the focus is in the active window. The shortcuts do not go through the
        // send button and still fire while that is disabled, so onSendNoteClicked has to check for
        // a target itself.
        shortcut->setContext(Qt::WindowShortcut);
        connect(shortcut, &QShortcut::activated, this, &ClipboardSyncWidget::onSendNoteClicked);
    }
    layout->addWidget(m_noteEdit, 1);

    auto *bottom = new QHBoxLayout;
    // The editor has not reported a change yet, so the count of 0 is written by hand;
    // updateCharCount takes over from the first edit.
    m_charCountLabel = styledLabel(LanguageManager::text(QStringLiteral("共 %1 个字")).arg(0), CharCountStyle, card);
    bottom->addWidget(m_charCountLabel);
    bottom->addStretch();

    m_clearInputButton = editorButton(LanguageManager::text(QStringLiteral("清空内容")), ClearInputStyle, card);
    m_clearInputButton->setIcon(QIcon(QStringLiteral(":/icons/delete.svg")));
    m_clearInputButton->setIconSize(QSize(14, 14));
    // Comes after text, style and icon because it reads the size hint: if the hint is 95, the
    // minimum is 95 and not 82. Setting the icon later would leave it out of that sum.
    ButtonWidth::atLeast(m_clearInputButton, 82);
    connect(m_clearInputButton, &QPushButton::clicked, this, &ClipboardSyncWidget::onClearInputClicked);
    bottom->addWidget(m_clearInputButton);

    m_sendImageButton = editorButton(LanguageManager::text(QStringLiteral("发送截图/图片")), SendImageStyle, card);
    m_sendImageButton->setToolTip(LanguageManager::text(QStringLiteral("直接把当前系统剪贴板里的截图/图片发送给对方电脑")));
    m_sendImageButton->setCursor(Qt::PointingHandCursor);
    // With 0 the button's own size hint alone decides the minimum.
    ButtonWidth::atLeast(m_sendImageButton, 0);
    connect(m_sendImageButton, &QPushButton::clicked, this, &ClipboardSyncWidget::onSendClipboardImageClicked);
    bottom->addWidget(m_sendImageButton);

    m_sendNoteButton = editorButton(LanguageManager::text(QStringLiteral("发送便签到选中电脑")), SendNoteStyle, card);
    m_sendNoteButton->setIcon(QIcon(QStringLiteral(":/icons/send_white.svg")));
    m_sendNoteButton->setIconSize(QSize(16, 16));
    ButtonWidth::atLeast(m_sendNoteButton, 150);
    m_sendNoteButton->setCursor(Qt::PointingHandCursor);
    connect(m_sendNoteButton, &QPushButton::clicked, this, &ClipboardSyncWidget::onSendNoteClicked);
    bottom->addWidget(m_sendNoteButton);
    layout->addLayout(bottom);
    return card;
}

QWidget *ClipboardSyncWidget::createHistoryCard()
{
    QWidget *card = namedCard("noteRightCard", RightCardStyle, this);
    QHBoxLayout *header = nullptr;
    QVBoxLayout *layout = titledColumn(card, LanguageManager::text(QStringLiteral("<b>便签与剪贴板历史</b>")), &header);
    m_clearHistoryButton = new QPushButton(LanguageManager::text(QStringLiteral("清空历史")), card);
    m_clearHistoryButton->setIcon(QIcon(QStringLiteral(":/icons/delete.svg")));
    m_clearHistoryButton->setIconSize(QSize(13, 13));
    m_clearHistoryButton->setFixedHeight(26);
    m_clearHistoryButton->setStyleSheet(QLatin1String(ClearHistoryStyle));
    connect(m_clearHistoryButton, &QPushButton::clicked, this, &ClipboardSyncWidget::onClearHistoryClicked);
    header->addWidget(m_clearHistoryButton);

    m_historyList = new QListWidget(card);
    m_historyList->setObjectName(QStringLiteral("clipboardHistoryList"));
    m_historyList->setSelectionMode(QAbstractItemView::NoSelection);
    m_historyList->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    // Cards take the list's width and follow it; they never scroll sideways.
    m_historyList->setResizeMode(QListView::Adjust);
    m_historyList->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_historyList->setStyleSheet(QLatin1String(HistoryListStyle));
    // List and empty text share this column, and rebuildHistoryList shows exactly one of them.
    layout->addWidget(m_historyList, 1);

    m_emptyHistoryLabel = styledLabel(
        LanguageManager::text(QStringLiteral("暂无历史便签。\n在左侧编写文本发送，或复制文本后将自动记录于此。")),
        EmptyHistoryStyle, card);
    m_emptyHistoryLabel->setAlignment(Qt::AlignCenter);
    m_emptyHistoryLabel->setWordWrap(true); // longer translations must not widen the card
    layout->addWidget(m_emptyHistoryLabel);
    return card;
}

// ---- history ----

void ClipboardSyncWidget::rebuildHistoryList()
{
    // Drops a rebuild that is still queued, as this call already shows the current state.
    m_rebuildTimer->stop();
    // The cards go later (one of them may still be on the stack): they must not reach
    // their items, which go now.
    for (int i = 0; i < m_historyList->count(); ++i) {
        // The heightChanged lambda connected below keeps a bare pointer to the item. Disconnecting
        // the card from this widget removes that lambda, while the card's link to the manager
        // stays.
        if (QWidget *card = m_historyList->itemWidget(m_historyList->item(i)))
            card->disconnect(this);
    }
    m_historyList->clear();
    // Cards appear in the order the manager returns the notes.
    const QList<QuickNoteItem> notes = m_manager->history();
    const bool empty = notes.isEmpty();
    m_historyList->setVisible(!empty);
    m_emptyHistoryLabel->setVisible(empty);
    m_clearHistoryButton->setEnabled(!empty);
    for (const QuickNoteItem &note : notes) {
        // Giving the list as parent appends the item at once, and it must be in the list before
        // setItemWidget can attach a card to it.
        auto *item = new QListWidgetItem(m_historyList);
        QWidget *card = createNoteCard(note);
        item->setSizeHint(itemSizeHint(card));
        m_historyList->setItemWidget(item, card);
        // Without this a row would keep the height measured at creation and cut off or pad a card
        // that changes later. The cast is valid because createNoteCard makes a NoteCard.
        connect(qobject_cast<NoteCard *>(card), &NoteCard::heightChanged, this,
                [item, card] { item->setSizeHint(itemSizeHint(card)); });
    }
}

// The card's height; its width is the list's (a width of 0 lets the row span it).
QSize ClipboardSyncWidget::itemSizeHint(const QWidget *card)
{
    return QSize(0, card->sizeHint().height());
}

// A removal goes straight to the manager, and the list here changes only when historyChanged comes
// back. As that merely starts the timer, the card is not torn down while its own signal is still
// being handled.
QWidget *ClipboardSyncWidget::createNoteCard(const QuickNoteItem &note)
{
    auto *card = new NoteCard(note, this);
    connect(card, &NoteCard::removeRequested, m_manager, &ClipboardSyncManager::removeNote);
    return card;
}

void ClipboardSyncWidget::onHistoryChanged()
{
    // Starting a timer that is already running restarts it, so several changes in one turn end in
    // a single timeout.
    m_rebuildTimer->start();
}

void ClipboardSyncWidget::onClearHistoryClicked()
{
    // With nothing to clear, the user is not asked.
    if (m_manager->history().isEmpty())
        return;
    const QMessageBox::StandardButton answer = QMessageBox::question(
        this, LanguageManager::text(QStringLiteral("确认清空")),
        LanguageManager::text(QStringLiteral("确定要清空全部便签和剪贴板历史记录吗？")),
        QMessageBox::Yes | QMessageBox::No);
    // Closing the question or answering No leaves the history alone. The history can change while
    // the question is open; Yes clears what it holds at that moment.
    if (answer == QMessageBox::Yes)
        m_manager->clearHistory();
}

// ---- switches ----

void ClipboardSyncWidget::onAutoSyncToggled(bool checked)
{
    m_manager->setAutoSyncEnabled(checked);
}

void ClipboardSyncWidget::onAutoCopyReceivedToggled(bool checked)
{
    m_manager->setAutoCopyReceived(checked);
}

// ---- target ----

void ClipboardSyncWidget::setDevices(const QList<DeviceInfo> &devices)
{
    // Kept because the combo box stores only ids; findTarget takes address and port from this
    // copy, so they are as recent as the last call.
    m_onlineDevices = devices;
    // Has to be read before the box is cleared.
    const QString previousId =
        m_targetDeviceCombo->currentIndex() >= 0 ? m_targetDeviceCombo->currentData().toString() : QString();

    // Clearing the box and adding the first item both change the current index. Unblocked,
    // onTargetDeviceChanged would replace the remembered id with the first peer's on each refresh.
    // Since the block lasts until the function returns, falling back to another peer does not
    // change m_selectedDeviceId either.
    const QSignalBlocker blocker(m_targetDeviceCombo);
    m_targetDeviceCombo->clear();
    int selected = -1;
    for (const DeviceInfo &device : devices) {
        m_targetDeviceCombo->addItem(QStringLiteral("%1 (%2)").arg(device.name, device.ip), device.id);
        // Two ids can match: the peer shown until now and the one last chosen. Say B was chosen
        // and went offline, so A is shown. When the list A, B arrives, A matches first and B after
        // it, and B is selected again; in the order B, A it stays with A. Peers without an id are
        // passed over, as they would equal an unset choice.
        if (!device.id.isEmpty() && (device.id == previousId || device.id == m_selectedDeviceId))
            selected = m_targetDeviceCombo->count() - 1; // the last match wins
    }

    const bool any = !devices.isEmpty();
    // With no match the first peer is selected. With no peers at all, a placeholder with an empty
    // id fills the box, which findTarget treats as no target.
    if (any)
        m_targetDeviceCombo->setCurrentIndex(selected >= 0 ? selected : 0);
    else
        m_targetDeviceCombo->addItem(LanguageManager::text(QStringLiteral("暂无在线电脑")), QString());
    m_targetDeviceCombo->setEnabled(any);
    m_sendNoteButton->setEnabled(any);
    m_sendImageButton->setEnabled(any);
}

// The id is remembered even when no such peer is listed, so a later setDevices can still select
// it. If it is listed, changing the index reports back through onTargetDeviceChanged, which stores
// the same id again.
void ClipboardSyncWidget::setTargetDevice(const QString &id)
{
    m_selectedDeviceId = id;
    for (int i = 0; i < m_targetDeviceCombo->count(); ++i) {
        if (m_targetDeviceCombo->itemData(i).toString() == id) {
            m_targetDeviceCombo->setCurrentIndex(i);
            return;
        }
    }
}

void ClipboardSyncWidget::onTargetDeviceChanged(int index)
{
    // An index of -1 means nothing is selected, and the remembered id is then kept.
    if (index >= 0 && index < m_targetDeviceCombo->count())
        m_selectedDeviceId = m_targetDeviceCombo->itemData(index).toString();
}

// Resolves what the box shows, not m_selectedDeviceId, so a note goes to the peer the user sees.
// Returns false for no selection, for the placeholder and for an id missing from the device list;
// *device is written only when the result is true.
bool ClipboardSyncWidget::findTarget(DeviceInfo *device) const
{
    const QString id = m_targetDeviceCombo->currentIndex() >= 0 ? m_targetDeviceCombo->currentData().toString() : QString();
    if (id.isEmpty())
        return false;
    for (const DeviceInfo &candidate : m_onlineDevices) {
        if (candidate.id == id) {
            *device = candidate;
            return true;
        }
    }
    return false;
}

void ClipboardSyncWidget::showNoTargetMessage()
{
    QMessageBox::information(this, LanguageManager::text(QStringLiteral("提示")),
                             LanguageManager::text(QStringLiteral("请先在右上角选择目标电脑（需确保对方在线）。")));
}

// ---- sending ----

void ClipboardSyncWidget::onSendNoteClicked()
{
    // Spaces and line breaks at the ends are not sent, those inside are: "  a b\n" goes out as "a
    // b". A text of nothing but blanks counts as empty and only returns the focus to the editor.
    const QString text = m_noteEdit->toPlainText().trimmed();
    if (text.isEmpty()) {
        m_noteEdit->setFocus();
        return;
    }
    DeviceInfo target;
    // Checked before the editor is cleared, so the typed text survives when there is no target.
    if (!findTarget(&target)) {
        showNoTargetMessage();
        return;
    }
    m_manager->sendText(text, target.ip, target.tcpPort, target.name, false);
    // Clearing also sets the character count back to 0, through textChanged.
    m_noteEdit->clear();
    m_noteEdit->setFocus();
}

void ClipboardSyncWidget::onSendClipboardImageClicked()
{
    // The target is checked first, so a missing peer is reported before a missing picture.
    DeviceInfo target;
    if (!findTarget(&target)) {
        showNoTargetMessage();
        return;
    }
    const QClipboard *clipboard = QGuiApplication::clipboard();
    // Read at the moment of the click. The image is null when the clipboard holds something other
    // than a picture, and that case ends in the message below.
    const QImage image = clipboard ? clipboard->image() : QImage();
    if (image.isNull()) {
        QMessageBox::information(
            this, LanguageManager::text(QStringLiteral("剪贴板暂无图片")),
            LanguageManager::text(QStringLiteral("当前系统剪贴板中没有图片或截图内容，请先截图或复制图片后再试。")));
        return;
    }
    m_manager->sendImage(image, target.ip, target.tcpPort, target.name, false);
}

// ---- editor ----

void ClipboardSyncWidget::onClearInputClicked()
{
    // The count follows by itself, as clearing emits textChanged.
    m_noteEdit->clear();
    m_noteEdit->setFocus();
}

void ClipboardSyncWidget::updateCharCount()
{
    // Counts UTF-16 units of the untrimmed text, blanks and line breaks included: "你好", a line
    // break and "a" make 4, and an emoji outside the basic plane counts as 2. The number can thus
    // be higher than the length of what is sent.
    m_charCountLabel->setText(LanguageManager::text(QStringLiteral("共 %1 个字")).arg(m_noteEdit->toPlainText().size()));
}
