/*
 * Shows the transfer history as a filterable, sortable tree: one row per record, with its files as
 * child rows. The history manager owns the data. The widget holds the filter controls and the sort
 * state, and refreshList rebuilds the tree from them and the records. Header clicks, filter
 * changes, typing and the manager's historyChanged signal lead to that same rebuild. Row buttons
 * act on the manager, the desktop or the local files, and resending leaves the widget as a signal
 * carrying the paths.
 */
#include "ui/transferhistorywidget.h"

#include "app/languagemanager.h"
#include "platform/filereveal.h"
#include "transfer/speedcalculator.h"
#include "transfer/transferhistorymanager.h"
#include "ui/placeholderpanel.h"

#include <QComboBox>
#include <QDateTime>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTreeWidget>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>

namespace {

// Stands in cells that have no value of their own, such as the peer and status of a file row.
const QString Dash = QStringLiteral("-");


const QString FilterStyle = QStringLiteral(
    "QComboBox { background-color: #f8fafc; border: 1px solid #cbd5e1; border-radius: 6px; padding: 2px 24px 2px 10px;"
    " font-size: 12px; font-weight: 500; color: #334155; }"
    "QComboBox:hover { border-color: #94a3b8; background-color: #ffffff; }"
    "QComboBox::drop-down { subcontrol-origin: padding; subcontrol-position: top right; width: 20px; border: none; }"
    "QComboBox::down-arrow { image: url(:/icons/arrow_drop_down.svg); width: 16px; height: 16px; }");

// The 38 px item height has to hold the row buttons: 24 px plus 2 px margins above and below makes
// 28. Raise it together with the heights passed in rowActions.
const QString TreeStyle = QStringLiteral(
    "QTreeWidget { background-color: #ffffff; border: none; font-size: 12px; color: #1e293b; }"
    "QTreeWidget::item { height: 38px; border-bottom: 1px solid #f1f5f9; padding: 2px 4px; }"
    "QTreeWidget::item:hover { background-color: #f8fafc; }"
    "QTreeWidget::item:selected { background-color: #eff6ff; color: #1d4ed8; }"
    "QHeaderView::section { background-color: #f8fafc; color: #64748b; font-weight: 600; font-size: 11px;"
    " border: none; border-bottom: 1px solid #e2e8f0; padding: 5px 10px; }"
    "QHeaderView::section:hover { background-color: #eef2f7; color: #0f172a; }"
    "QHeaderView::up-arrow { image: url(:/icons/sort_asc.svg); width: 9px; height: 6px;"
    " subcontrol-origin: padding; subcontrol-position: center right; right: 6px; }"
    "QHeaderView::down-arrow { image: url(:/icons/sort_desc.svg); width: 9px; height: 6px;"
    " subcontrol-origin: padding; subcontrol-position: center right; right: 6px; }");

const QString GreyButton = QStringLiteral(
    "QPushButton { background-color: #f1f5f9; color: #334155; border: 1px solid #cbd5e1; border-radius: 4px;"
    " padding: 0 6px; font-size: 11px; font-weight: 500; }"
    "QPushButton:hover { background-color: #e2e8f0; color: #0f172a; }");
const QString BlueButton = QStringLiteral(
    "QPushButton { background-color: #eff6ff; color: #2563eb; border: 1px solid #bfdbfe; border-radius: 4px;"
    " padding: 0 6px; font-size: 11px; font-weight: 500; }"
    "QPushButton:hover { background-color: #dbeafe; color: #1d4ed8; }");
const QString RemoveButton = QStringLiteral(
    "QPushButton { background: transparent; border: none; border-radius: 4px; padding: 2px; }"
    "QPushButton:hover { background-color: #fee2e2; }");
const QString LocateButton = QStringLiteral(
    "QPushButton { background-color: #f8fafc; color: #475569; border: 1px solid #cbd5e1; border-radius: 3px;"
    " font-size: 11px; padding: 0 4px; }"
    "QPushButton:hover { background-color: #e2e8f0; color: #0f172a; }");

// Gives -1, 0 or 1 using nothing but operator<, so it serves byte counts, timestamps and the
// status enum alike.
template <typename T>
int threeWay(const T &a, const T &b)
{
    return a < b ? -1 : (b < a ? 1 : 0);
}

bool succeeded(const TransferRecord &record)
{
    return record.status == TransferRecord::Success;
}

// The speed a record sorts by: below every real one when it has none to show.
qint64 sortSpeed(const TransferRecord &record)
{
    // A failed or cancelled record, or one under 1 ms, gives -1, so it ranks below a successful
    // one with speed 0. addRecordRow shows a dash on the same condition; keep the two in step.
    return record.durationMs < 1 || !succeeded(record) ? -1 : record.avgSpeed;
}

QPushButton *actionButton(QWidget *parent, const QString &text, const QString &style, int height)
{
    auto *button = new QPushButton(text, parent);
    button->setStyleSheet(style);
    button->setFixedHeight(height);
    button->setCursor(Qt::PointingHandCursor);
    return button;
}

// A white card with a thin border, styled by its name.
QWidget *whiteCard(QWidget *parent, const QString &objectName)
{
    auto *card = new QWidget(parent);
    card->setObjectName(objectName);
    // Has Qt paint the style sheet's background on this bare widget. The rule below selects by
    // object name, so the border is not inherited by the controls inside the card.
    card->setAttribute(Qt::WA_StyledBackground);
    card->setStyleSheet(
        QStringLiteral("QWidget#%1 { background-color: #ffffff; border: 1px solid #e2e8f0; border-radius: 8px; }").arg(objectName));
    return card;
}

// A transparent holder for the buttons of one row (styled by its name).
QWidget *actionHolder(const QMargins &margins, int spacing, QHBoxLayout *&row)
{
    // Created without a parent: the tree takes ownership when the caller passes the holder to
    // setItemWidget. The layout goes back through the row reference so that the caller can add its
    // buttons.
    auto *holder = new QWidget;
    holder->setObjectName(QStringLiteral("tableOpWidget"));
    row = new QHBoxLayout(holder);
    row->setContentsMargins(margins);
    row->setSpacing(spacing);
    return holder;
}

} // namespace

TransferHistoryWidget::TransferHistoryWidget(QWidget *parent)
    : TransferHistoryWidget(TransferHistoryManager::instance(), parent)
{
}

// The history is used without a null check and is read again at each rebuild, so it must be valid
// and outlive the widget's use of it.
TransferHistoryWidget::TransferHistoryWidget(TransferHistoryManager *history, QWidget *parent)
    : QWidget(parent)
    , m_history(history)
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(12);
    // Both cards come before the connections and the first refresh, because building them creates
    // the search field, filters, summary, tree and empty panel that those use.
    layout->addWidget(buildTopCard());
    layout->addWidget(buildTableCard(), 1);

    // Removing a record or clearing the history does not redraw by itself; the list follows
    // through this signal.
    connect(m_history, &TransferHistoryManager::historyChanged, this, &TransferHistoryWidget::refreshList);
    connect(m_search, &QLineEdit::textChanged, this, &TransferHistoryWidget::onSearchTextChanged);
    connect(m_directionFilter, &QComboBox::currentIndexChanged, this, &TransferHistoryWidget::onFilterChanged);
    connect(m_statusFilter, &QComboBox::currentIndexChanged, this, &TransferHistoryWidget::onFilterChanged);
    // Sorting is done on the records, not by the tree, whose own sorting is not switched on. The
    // header just reports clicks and shows the arrow.
    connect(m_tree->header(), &QHeaderView::sectionClicked, this, &TransferHistoryWidget::onHeaderClicked);
    refreshList();
}

QWidget *TransferHistoryWidget::buildTopCard()
{
    QWidget *card = whiteCard(this, QStringLiteral("historyTopCard"));
    auto *row = new QHBoxLayout(card);
    row->setContentsMargins(10, 10, 10, 10);
    row->setSpacing(8);

    m_search = new QLineEdit(card);
    m_search->setObjectName(QStringLiteral("historySearchEdit"));
    m_search->setFixedHeight(32);
    m_search->addAction(QIcon(QStringLiteral(":/icons/search.svg")), QLineEdit::LeadingPosition);
    m_search->setPlaceholderText(LanguageManager::text(QStringLiteral("搜索历史任务、文件名、设备名称或 IP...")));
    m_search->setStyleSheet(QStringLiteral(
        "QLineEdit { background-color: #f8fafc; border: 1px solid #cbd5e1; border-radius: 6px; padding: 0 10px; font-size: 13px; }"
        "QLineEdit:focus { border-color: #2563eb; background-color: #ffffff; }"));
    row->addWidget(m_search, 1);

    m_directionFilter = new QComboBox(card);
    m_directionFilter->setObjectName(QStringLiteral("historyDirectionFilter"));
    // The position of each entry is its meaning: passesFilters reads index 0 as both directions, 1
    // as sent and 2 as received. Reordering the entries means changing that method too.
    m_directionFilter->addItem(LanguageManager::text(QStringLiteral("全部方向")));
    m_directionFilter->addItem(QIcon(QStringLiteral(":/icons/send.svg")), LanguageManager::text(QStringLiteral("仅发出的")));
    m_directionFilter->addItem(QIcon(QStringLiteral(":/icons/download.svg")), LanguageManager::text(QStringLiteral("仅收到的")));
    m_statusFilter = new QComboBox(card);
    m_statusFilter->setObjectName(QStringLiteral("historyStatusFilter"));
    // Also read by index: 0 keeps each status, 1 successes, 2 whatever did not succeed, cancelled
    // transfers included.
    m_statusFilter->addItem(LanguageManager::text(QStringLiteral("全部状态")));
    m_statusFilter->addItem(LanguageManager::text(QStringLiteral("✓ 传输成功")));
    m_statusFilter->addItem(LanguageManager::text(QStringLiteral("✗ 失败或取消")));
    for (QComboBox *filter : {m_directionFilter, m_statusFilter}) {
        filter->setFixedHeight(32);
        filter->setStyleSheet(FilterStyle);
        row->addWidget(filter);
    }

    m_summary = new QLabel(card);
    m_summary->setObjectName(QStringLiteral("historySummaryLabel"));
    m_summary->setTextFormat(Qt::PlainText);
    m_summary->setStyleSheet(QStringLiteral(
        "color: #475569; font-size: 12px; font-weight: 500; background: #f1f5f9; padding: 4px 10px; border-radius: 6px;"));
    row->addWidget(m_summary);

    auto *clear = new QPushButton(QIcon(QStringLiteral(":/icons/delete_white.svg")),
                                  LanguageManager::text(QStringLiteral("清空历史")), card);
    clear->setIconSize(QSize(15, 15));
    clear->setFixedHeight(32);
    clear->setCursor(Qt::PointingHandCursor);
    clear->setStyleSheet(QStringLiteral(
        "QPushButton { background-color: #ef4444; color: white; font-size: 11px; font-weight: 600; border: none;"
        " border-radius: 6px; padding: 0 12px; }"
        "QPushButton:hover { background-color: #dc2626; }"
        "QPushButton:pressed { background-color: #b91c1c; }"));
    connect(clear, &QPushButton::clicked, this, &TransferHistoryWidget::onClearAllClicked);
    row->addWidget(clear);
    return card;
}

// Puts the tree and the empty panel into one card, where refreshList shows one of them at a time.
QWidget *TransferHistoryWidget::buildTableCard()
{
    QWidget *card = whiteCard(this, QStringLiteral("historyTableCard"));
    auto *column = new QVBoxLayout(card);
    column->setContentsMargins(8, 8, 8, 8);

    m_tree = new QTreeWidget(card);
    m_tree->setObjectName(QStringLiteral("historyTree"));
    m_tree->setColumnCount(ColumnCount);
    m_tree->setRootIsDecorated(true);
    m_tree->setAlternatingRowColors(true);
    m_tree->setIndentation(20);
    m_tree->setIconSize(QSize(16, 16));
    m_tree->setStyleSheet(TreeStyle);
    m_tree->setHeaderLabels({LanguageManager::text(QStringLiteral("时间与类型")), LanguageManager::text(QStringLiteral("对方设备")),
                             LanguageManager::text(QStringLiteral("传输内容 / 文件详情")), LanguageManager::text(QStringLiteral("总大小")),
                             LanguageManager::text(QStringLiteral("耗时与均速")), LanguageManager::text(QStringLiteral("状态")),
                             LanguageManager::text(QStringLiteral("操作"))});
    QHeaderView *header = m_tree->header();
    header->setStretchLastSection(false);
    header->setHighlightSections(false);
    header->setSectionsClickable(true);
    header->setSortIndicatorShown(true);
    // Makes the arrow match the order that the first refreshList will use.
    header->setSortIndicator(m_sortColumn, m_sortOrder);
    header->setCursor(Qt::PointingHandCursor);
    header->setMinimumSectionSize(80);
    // Listed in the order of the header labels. The 0 belongs to the content column, which takes
    // the remaining width and so gets no starting size below.
    const int widths[ColumnCount] = {195, 185, 0, 96, 140, 86, 175};
    for (int i = 0; i < ColumnCount; ++i) {
        // The content column stretches, the button column keeps its width, and the user can drag
        // the rest.
        header->setSectionResizeMode(i, i == ContentColumn ? QHeaderView::Stretch
                                        : i == ActionColumn ? QHeaderView::Fixed
                                                            : QHeaderView::Interactive);
        if (widths[i] > 0)
            header->resizeSection(i, widths[i]);
    }
    // The time column fits its texts in languages longer than Chinese.
    const QString longestTime = std::max(LanguageManager::text(QStringLiteral("发送 (%1)")), LanguageManager::text(QStringLiteral("接收 (%1)")),
                                         [](const QString &a, const QString &b) { return a.size() < b.size(); })
                                    .arg(QStringLiteral("2024-12-31 23:59"));
    // Adds one indentation step (20), the icon (16) and 28 more to the text width, 64 in total. A
    // text 150 px wide asks for 214 and beats the default 195; one of 131 px or less leaves the
    // default in place.
    const int timeWidth = m_tree->fontMetrics().horizontalAdvance(longestTime) + m_tree->indentation() + 16 + 28;
    header->resizeSection(TimeColumn, std::max(widths[TimeColumn], timeWidth));
    column->addWidget(m_tree);

    m_emptyPanel = buildEmptyPanel(card);
    // Hidden until refreshList has counted the rows that pass the filters.
    m_emptyPanel->hide();
    column->addWidget(m_emptyPanel);
    return card;
}

QWidget *TransferHistoryWidget::buildEmptyPanel(QWidget *parent)
{
    auto *panel = new QWidget(parent);
    // The style sheet below finds the panel and its labels through this name.
    panel->setObjectName(QStringLiteral("historyEmptyPanel"));
    // On the white card, not the window's grey.
    panel->setStyleSheet(QStringLiteral("#historyEmptyPanel, #historyEmptyPanel QLabel { background: transparent; }"));
    QVBoxLayout *column = PlaceholderPanel::fill(
        panel, {QStringLiteral(":/icons/history_gray.svg"), QSize(48, 48), LanguageManager::text(QStringLiteral("暂无符合条件的传输历史记录")),
                QStringLiteral("font-size: 14px; font-weight: bold; color: #64748b;"),
                LanguageManager::text(QStringLiteral("在局域网内互传文件或从共享文件夹下载后，任务记录将自动保存在这里。")),
                QStringLiteral("font-size: 12px; color: #94a3b8;"), true});
    // Centred in what room there is; a small window still shows the whole of it.
    column->setContentsMargins(20, 24, 20, 24);
    column->setSpacing(10);
    return panel;
}

// Works out a three-way result for the column, then applies the direction. Equal records give
// false both ways, as the sort requires; negating an ascending result for descending order would
// break that.
bool TransferHistoryWidget::compareRecords(const TransferRecord &a, const TransferRecord &b, int column, Qt::SortOrder order)
{
    // A record without files counts as an empty path, which comes first in ascending order.
    const auto firstPath = [](const TransferRecord &r) { return r.files.isEmpty() ? QString() : r.files.first().path; };
    int c = 0;
    switch (column) {
    case PeerColumn:
        // Joining name and address orders peers of the same name by address. The comparison is
        // textual, so an address ending in .10 comes before the same one ending in .9.
        c = QString::compare(a.peerName + QLatin1Char(' ') + a.peerIp, b.peerName + QLatin1Char(' ') + b.peerIp,
                             Qt::CaseInsensitive);
        break;
    case ContentColumn: c = QString::compare(firstPath(a), firstPath(b), Qt::CaseInsensitive); break;
    case SizeColumn: c = threeWay(a.totalBytes, b.totalBytes); break;
    case SpeedColumn:
        // Equal speeds fall back to the duration. This also orders the records that show a dash,
        // since they share the speed -1.
        c = threeWay(sortSpeed(a), sortSpeed(b));
        if (c == 0)
            c = threeWay(a.durationMs, b.durationMs);
        break;
    case StatusColumn: c = threeWay(a.status, b.status); break;
    // The time column ends up here, as does a column without a case of its own.
    default: c = threeWay(a.timestamp, b.timestamp); break;
    }
    return order == Qt::AscendingOrder ? c < 0 : c > 0;
}

// Rebuilds the tree from scratch: filter, sort, then add rows. Expanded rows and the selection do
// not survive it, as the items are new each time.
void TransferHistoryWidget::refreshList()
{
    m_tree->clear(); // row widgets go by deferred deletion: a click inside one may be what rebuilds
    const QList<TransferRecord> &all = m_history->records();
    // The count and the byte total come from the whole history, so filtering does not change them.
    m_summary->setText(LanguageManager::text(QStringLiteral("共 %1 条记录 · 累计传输 %2"))
                           .arg(QString::number(all.size()), SpeedCalculator::formatSize(m_history->totalTransferredBytes())));
    // Trimming makes a search of blanks the same as no search.
    const QString search = m_search->text().trimmed();
    QList<TransferRecord> kept;
    // Sorting works on copies, which leaves the manager's own order alone. The copies die with
    // this call, so row buttons must capture what they need by value.
    std::copy_if(all.cbegin(), all.cend(), std::back_inserter(kept),
                 [&](const TransferRecord &r) { return passesFilters(r, search); });
    // A stable sort keeps records that tie in the column, for example two of the same size, in the
    // order the manager lists them.
    std::stable_sort(kept.begin(), kept.end(), [this](const TransferRecord &a, const TransferRecord &b) {
        return compareRecords(a, b, m_sortColumn, m_sortOrder);
    });
    for (const TransferRecord &record : std::as_const(kept))
        addRecordRow(record);
    // With no row left the panel replaces the tree, whether the history is empty or the filters
    // exclude its records.
    m_tree->setVisible(!kept.isEmpty());
    m_emptyPanel->setVisible(kept.isEmpty());
}

// The direction, status and search conditions must all hold. The search text is expected to be
// trimmed already.
bool TransferHistoryWidget::passesFilters(const TransferRecord &record, const QString &search) const
{
    const int direction = m_directionFilter->currentIndex();
    if ((direction == 1 && record.direction != TransferRecord::Send) || (direction == 2 && record.direction != TransferRecord::Receive))
        return false;
    const int status = m_statusFilter->currentIndex();
    if ((status == 1 && !succeeded(record)) || (status == 2 && succeeded(record)))
        return false;
    if (search.isEmpty())
        return true;
    // Case does not matter, and one matching field is enough. The status detail and local paths
    // are searched too although the row does not display them, so a match may not be visible in
    // it.
    const auto found = [&search](const QString &text) { return text.contains(search, Qt::CaseInsensitive); };
    return found(record.peerName) || found(record.peerIp) || found(record.statusDetail)
        || std::any_of(record.files.cbegin(), record.files.cend(),
                       [&](const TransferProtocol::TransferFileEntry &f) { return found(f.path) || found(f.localPath); });
}

void TransferHistoryWidget::addRecordRow(const TransferRecord &record)
{
    // Constructing the item with the tree as parent appends it, so the order of calls from
    // refreshList is the order on screen.
    auto *item = new QTreeWidgetItem(m_tree);
    const bool send = record.direction == TransferRecord::Send;
    const QString when = QDateTime::fromMSecsSinceEpoch(record.timestamp).toString(QStringLiteral("yyyy-MM-dd hh:mm"));
    item->setIcon(TimeColumn, QIcon(send ? QStringLiteral(":/icons/send.svg") : QStringLiteral(":/icons/download.svg")));
    item->setText(TimeColumn, (send ? LanguageManager::text(QStringLiteral("发送 (%1)")) : LanguageManager::text(QStringLiteral("接收 (%1)"))).arg(when));

    QString peer = record.peerName;
    // The address is left out when it is empty or already serves as the name, which avoids showing
    // it twice.
    if (!record.peerIp.isEmpty() && record.peerIp != record.peerName)
        peer += QStringLiteral(" (%1)").arg(record.peerIp);
    item->setText(PeerColumn, peer);

    // With several files the first path stands for the rest, and the number is the record's
    // totalFiles, not the length of its file list. Both values go in through one arg call, so a
    // "%2" inside a path is not taken for a placeholder.
    if (record.files.isEmpty())
        item->setText(ContentColumn, LanguageManager::text(QStringLiteral("(无文件)")));
    else if (record.files.size() == 1)
        item->setText(ContentColumn, record.files.first().path);
    else
        item->setText(ContentColumn, LanguageManager::text(QStringLiteral("%1 等 %2 个文件"))
                                              .arg(record.files.first().path, QString::number(record.totalFiles)));

    item->setText(SizeColumn, SpeedCalculator::formatSize(record.totalBytes));
    if (record.durationMs < 1 || !succeeded(record)) {
        item->setText(SpeedColumn, Dash);
    } else {
        // The floor keeps a very short transfer from reading as 0.0 seconds: 40 ms would be 0.04
        // and is shown as 0.1. The speed beside it is the recorded average, not recomputed from
        // this value.
        const double seconds = std::max(record.durationMs / 1000.0, 0.1);
        item->setText(SpeedColumn, LanguageManager::text(QStringLiteral("%1秒 (%2/s)"))
                                       .arg(QString::number(seconds, 'f', 1), SpeedCalculator::formatSize(record.avgSpeed)));
    }

    // A status other than success or cancelled is displayed as failed.
    if (record.status == TransferRecord::Success) {
        item->setText(StatusColumn, LanguageManager::text(QStringLiteral("✓ 成功")));
        item->setForeground(StatusColumn, QColor(0x05, 0x96, 0x69));
    } else if (record.status == TransferRecord::Canceled) {
        item->setText(StatusColumn, LanguageManager::text(QStringLiteral("⊘ 已取消")));
        item->setForeground(StatusColumn, QColor(0xd9, 0x77, 0x06));
    } else {
        item->setText(StatusColumn, LanguageManager::text(QStringLiteral("✗ 失败")));
        item->setForeground(StatusColumn, QColor(0xdc, 0x26, 0x26));
    }
    // The tree takes ownership of the holder. The item must already be in the tree, which its
    // constructor saw to.
    m_tree->setItemWidget(item, ActionColumn, rowActions(record));

    for (const TransferProtocol::TransferFileEntry &file : record.files) {
        auto *child = new QTreeWidgetItem(item);
        child->setIcon(TimeColumn, QIcon(QStringLiteral(":/icons/file.svg")));
        // Shows the part after the last slash: "photos/trip/a.jpg" becomes "a.jpg", and a path
        // without a slash stays whole. The content column carries the full path.
        child->setText(TimeColumn, QStringLiteral("  └ %1").arg(file.path.section(QLatin1Char('/'), -1)));
        child->setText(PeerColumn, Dash);
        child->setText(ContentColumn, file.path);
        child->setText(SizeColumn, SpeedCalculator::formatSize(file.size));
        child->setText(SpeedColumn, Dash);
        child->setText(StatusColumn, Dash);
        // The file's own local path wins. Otherwise the save folder and the relative path are
        // joined, so "/data/in" and "photos/a.jpg" give "/data/in/photos/a.jpg". With neither, the
        // location stays empty and the row gets no button.
        const QString location = !file.localPath.isEmpty() ? file.localPath
            : !record.saveDir.isEmpty()                    ? QDir(record.saveDir).filePath(file.path)
                                                           : QString();
        // Existence is tested while the row is built; a file that appears or disappears later
        // changes the button at the next rebuild.
        if (!location.isEmpty() && QFile::exists(location))
            m_tree->setItemWidget(child, ActionColumn, locateAction(location));
    }
}

// Offers the folder button when a save folder is recorded, the resend button for sent records that
// list files, and the remove button in every row.
QWidget *TransferHistoryWidget::rowActions(const TransferRecord &record)
{
    QHBoxLayout *row = nullptr;
    QWidget *holder = actionHolder(QMargins(4, 2, 4, 2), 6, row);
    if (!record.saveDir.isEmpty()) {
        QPushButton *open = actionButton(holder, LanguageManager::text(QStringLiteral("📂 目录")), GreyButton, 24);
        // Copied because the click comes after refreshList has returned and its record is gone.
        const QString dir = record.saveDir;
        connect(open, &QPushButton::clicked, this, [dir] {
            // Checked at the click, since the folder may have been moved meanwhile; in that case
            // nothing opens.
            if (QFileInfo(dir).isDir())
                QDesktopServices::openUrl(QUrl::fromLocalFile(dir));
        });
        row->addWidget(open);
    }
    if (record.direction == TransferRecord::Send && !record.files.isEmpty()) {
        QPushButton *again = actionButton(holder, LanguageManager::text(QStringLiteral("重发")), BlueButton, 24);
        again->setIcon(QIcon(QStringLiteral(":/icons/replay_blue.svg")));
        again->setIconSize(QSize(13, 13));
        // The lambda keeps a whole copy of the record, so its file list is still there at the
        // click.
        connect(again, &QPushButton::clicked, this, [this, record] { retransferRecord(record); });
        row->addWidget(again);
    }
    QPushButton *remove = actionButton(holder, QString(), RemoveButton, 24);
    remove->setIcon(QIcon(QStringLiteral(":/icons/delete.svg")));
    remove->setIconSize(QSize(14, 14));
    remove->setFixedSize(26, 24);
    remove->setToolTip(LanguageManager::text(QStringLiteral("从历史中移除此条记录")));
    const QString id = record.id;
    // Captures just the id. The row itself goes when historyChanged triggers a rebuild, not here.
    connect(remove, &QPushButton::clicked, this, [this, id] { m_history->removeRecord(id); });
    row->addWidget(remove);
    // Keeps the buttons together at the left when the cell is wider than they are.
    row->addStretch();
    return holder;
}

QWidget *TransferHistoryWidget::locateAction(const QString &location)
{
    QHBoxLayout *row = nullptr;
    QWidget *holder = actionHolder(QMargins(4, 1, 4, 1), 6, row);
    QPushButton *locate = actionButton(holder, LanguageManager::text(QStringLiteral("定位")), LocateButton, 22);
    locate->setIcon(QIcon(QStringLiteral(":/icons/search.svg")));
    locate->setIconSize(QSize(13, 13));
    // Converted once to the platform's separators and captured by value for the later click.
    const QString path = QDir::toNativeSeparators(location);
    connect(locate, &QPushButton::clicked, this, [path] { FileReveal::showInFolder(path); });
    row->addWidget(locate);
    row->addStretch();
    return holder;
}

// Collects the files still on disk and asks for them to be sent through the signal; it does no
// sending itself. If one of three files is gone, the other two are requested without a message.
// The notice appears when none is left.
void TransferHistoryWidget::retransferRecord(const TransferRecord &record)
{
    QStringList paths;
    for (const TransferProtocol::TransferFileEntry &file : record.files) {
        // Entries without a local path are passed over as well, since the relative path alone does
        // not locate the source.
        if (!file.localPath.isEmpty() && QFileInfo::exists(file.localPath))
            paths << file.localPath;
    }
    if (!paths.isEmpty()) {
        Q_EMIT retransferFilesRequested(paths);
        return;
    }
    QMessageBox::information(this, LanguageManager::text(QStringLiteral("提示")),
                             LanguageManager::text(QStringLiteral("源文件已在本地移动或删除，无法重新发送。")), QMessageBox::Ok);
}

// The argument is not needed: refreshList reads the search field itself, along with both filters.
void TransferHistoryWidget::onSearchTextChanged(const QString &text)
{
    Q_UNUSED(text)
    refreshList();
}

void TransferHistoryWidget::onFilterChanged()
{
    refreshList();
}

void TransferHistoryWidget::onClearAllClicked()
{
    // No is the default button, so pressing Enter straight away keeps the history. Yes clears the
    // whole history, including records that the current filters hide.
    const auto answer = QMessageBox::question(this, LanguageManager::text(QStringLiteral("清空历史记录")),
                                              LanguageManager::text(QStringLiteral("确定要清空所有传输历史记录吗？此操作无法恢复。")),
                                              QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
    if (answer == QMessageBox::Yes)
        m_history->clearAll();
}

// Updates the sort column and direction, then the arrow, then the rows.
void TransferHistoryWidget::onHeaderClicked(int section)
{
    if (section == ActionColumn) {
        // The header moves its arrow to the clicked section before reporting the click. The button
        // column has nothing to sort by, so the arrow is put back.
        m_tree->header()->setSortIndicator(m_sortColumn, m_sortOrder);
        return;
    }
    if (section == m_sortColumn) {
        m_sortOrder = m_sortOrder == Qt::AscendingOrder ? Qt::DescendingOrder : Qt::AscendingOrder;
    } else {
        m_sortColumn = section;
        // A newly chosen time, size or speed column starts with the newest, largest or fastest;
        // the others start ascending. Clicking size twice therefore gives largest first, then
        // smallest first.
        const bool largestFirst = section == TimeColumn || section == SizeColumn || section == SpeedColumn;
        m_sortOrder = largestFirst ? Qt::DescendingOrder : Qt::AscendingOrder;
    }
    // Overrides the direction the header chose by itself, so that the arrow agrees with
    // m_sortOrder.
    m_tree->header()->setSortIndicator(m_sortColumn, m_sortOrder);
    refreshList();
}
