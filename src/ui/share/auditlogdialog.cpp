/*
 * Shows a share security manager's visitor log, blocked addresses and share tokens on three tabs,
 * and sends the user's changes back to it. The manager holds the data; the tables and the list are
 * copies, rebuilt whole by the refresh methods. Blocking, unblocking and revoking only call the
 * manager, and the view follows when its signal arrives; clearing the log is the exception and
 * refreshes directly. The pages must be built before the signals are connected and the first
 * refresh runs, because the refresh methods write straight into their widgets. The log is sorted
 * by the table widget, the tokens by this code before the rows are filled.
 */
#include "ui/share/auditlogdialog.h"

#include "app/languagemanager.h"
#include "security/sharesecuritymanager.h"

#include <QApplication>
#include <QClipboard>
#include <QDateTime>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QTabWidget>
#include <QTableWidget>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <limits>

const char AuditLogDialog::SecondaryButtonStyle[] =
    "QPushButton { background-color: #ffffff; color: #334155; border: 1px solid #cbd5e1; border-radius: 6px; "
    "padding: 5px 12px; font-size: 11px; }QPushButton:hover { background-color: #f8fafc; color: #0f172a; }";
const char AuditLogDialog::PrimaryButtonStyle[] =
    "QPushButton { background-color: #2563eb; color: #ffffff; border: none; border-radius: 6px; "
    "padding: 5px 12px; font-weight: 600; font-size: 11px; }QPushButton:hover { background-color: #1d4ed8; }";

namespace {

const char NoteStyle[] = "color: #64748b; font-size: 12px;";
constexpr int LogRowHeight = 34;
// Leaves room for the row's buttons: 26 pixels high plus the cell's 2 pixel margins above and
// below make 30.
constexpr int TokenRowHeight = 46;
const QColor AlertColor(QStringLiteral("#dc2626"));

// The time column orders by the real instant: its text has no year.
class TimestampTableItem : public QTableWidgetItem
{
public:
    TimestampTableItem(const QString &text, qint64 ms)
        : QTableWidgetItem(text)
        , timestampMs(ms)
    {
    }
    ~TimestampTableItem() override = default;

    // Called by the table widget when it sorts the time column. As text, "01-01 00:00:05" would
    // come before "12-31 23:59:59" even when it is the later moment, five seconds into the next
    // year; the milliseconds keep the two in their true order.
    bool operator<(const QTableWidgetItem &other) const override
    {
        // The other cell arrives as the base type, so its stamp can only be read after the cast. A
        // plain item falls back to the ordinary comparison by text.
        if (const auto *stamped = dynamic_cast<const TimestampTableItem *>(&other))
            return timestampMs < stamped->timestampMs;
        return QTableWidgetItem::operator<(other);
    }

    qint64 timestampMs;
};

// The web server logs its action words untranslated; these mark refusals whatever
// the interface language.
bool isAlertAction(const QString &action)
{
    // A substring match, so a longer phrase holding either word counts too. The words must stay
    // identical to those in the logged actions; passing them through the translation here would
    // stop them matching in other languages.
    return action.contains(QStringLiteral("黑名单")) || action.contains(QStringLiteral("无效"));
}

// The button is created without a parent, so the caller must add it to a layout that ends up in
// the dialog, which then owns it.
QPushButton *styledButton(const QString &text, const char *style)
{
    auto *button = new QPushButton(text);
    button->setStyleSheet(QLatin1String(style));
    return button;
}

void prepareHeader(QTableWidget *table, const QStringList &labels, int minimumSection)
{
    // The columns must exist before the labels are set: labels beyond the current column count are
    // ignored.
    table->setColumnCount(int(labels.size()));
    table->setHorizontalHeaderLabels(labels);
    // Cells are read-only because their text serves as data: the address to block is read back
    // from the log table.
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->setSelectionBehavior(QAbstractItemView::SelectRows);
    QHeaderView *header = table->horizontalHeader();
    header->setMinimumSectionSize(minimumSection);
    header->setHighlightSections(false);
    // The token table never turns on the widget's own sorting, so its arrow has to be enabled
    // here.
    header->setSortIndicatorShown(true);
    header->setCursor(Qt::PointingHandCursor);
    table->verticalHeader()->setVisible(false);
}

// An expiry of zero or less means the token never expires. Mapping it to the largest value sorts
// such tokens after every dated one when ascending and before them when descending.
qint64 expiryKey(const ShareToken &token)
{
    return token.expiresAt <= 0 ? std::numeric_limits<qint64>::max() : token.expiresAt;
}

// Returns a negative, zero or positive result for the given column; anything other than 0 or 1
// compares expiry. Texts that differ only in case count as equal, which leaves their order to the
// stable sort in refreshTokens.
int compareTokens(const ShareToken &a, const ShareToken &b, int column)
{
    switch (column) {
    case 0:
        return QString::compare(a.token, b.token, Qt::CaseInsensitive);
    case 1:
        return QString::compare(a.displayName, b.displayName, Qt::CaseInsensitive);
    default: {
        // For expiries 0 and 1700000000000 the keys are the maximum and 1700000000000, so the
        // result is 1 and the permanent token goes last. Comparing instead of subtracting avoids
        // squeezing a 64-bit difference into an int.
        const qint64 x = expiryKey(a), y = expiryKey(b);
        return x < y ? -1 : (x > y ? 1 : 0);
    }
    }
}

} // namespace

QString AuditLogDialog::shortLinkUrl(const QString &baseUrl, const QString &token)
{
    // Drops a single trailing slash so the joined link has no double one: "base/" and "ab12" give
    // "base/s/ab12", the same as "base" does.
    const QString base = baseUrl.endsWith(QLatin1Char('/')) ? baseUrl.chopped(1) : baseUrl;
    // Both values are filled in by one call, so a percent sequence inside the base is not taken
    // for a placeholder.
    return QStringLiteral("%1/s/%2").arg(base, token);
}

// A null manager selects the process-wide one. The dialog does not delete the manager, which must
// stay alive as long as the dialog can call it.
AuditLogDialog::AuditLogDialog(const QString &webBaseUrl, QWidget *parent, ShareSecurityManager *security)
    : QDialog(parent)
    , m_security(security ? security : ShareSecurityManager::instance())
    , webBaseUrl(webBaseUrl)
{
    setWindowTitle(LanguageManager::text(QStringLiteral("访客安全审计、IP 黑名单与分享短链管理")));
    setWindowIcon(QIcon(QStringLiteral(":/icons/settings.svg")));
    resize(780, 520);

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(16, 16, 16, 16);
    layout->setSpacing(12);
    auto *tabs = new QTabWidget;
    tabs->addTab(buildLogPage(), LanguageManager::text(QStringLiteral("访客审计日志")));
    tabs->addTab(buildBlacklistPage(), LanguageManager::text(QStringLiteral("IP 黑名单")));
    tabs->addTab(buildTokenPage(), LanguageManager::text(QStringLiteral("分享短链管理")));
    layout->addWidget(tabs);
    QPushButton *close = styledButton(LanguageManager::text(QStringLiteral("关闭")), SecondaryButtonStyle);
    layout->addWidget(close, 0, Qt::AlignRight);
    connect(close, &QPushButton::clicked, this, &QDialog::accept);

    // Having the dialog as receiver ends these connections when it is destroyed, so a longer-lived
    // manager never calls into a deleted dialog.
    connect(m_security, &ShareSecurityManager::auditLogAdded, this, &AuditLogDialog::refreshLogs);
    connect(m_security, &ShareSecurityManager::blockedIpsChanged, this, &AuditLogDialog::refreshBlacklist);
    connect(m_security, &ShareSecurityManager::tokensChanged, this, &AuditLogDialog::refreshTokens);

    // The signals report only later changes, so the present state has to be fetched once.
    refreshLogs();
    refreshBlacklist();
    refreshTokens();
}

QWidget *AuditLogDialog::buildLogPage()
{
    auto *page = new QWidget;
    auto *layout = new QVBoxLayout(page);
    layout->setSpacing(8);

    auto *row = new QHBoxLayout;
    auto *note = new QLabel(LanguageManager::text(
        QStringLiteral("记录手机/浏览器端近期扫码访问、预览、下载、上传与拦截事件（最多保留最近 500 条）：")));
    note->setStyleSheet(QLatin1String(NoteStyle));
    note->setWordWrap(true); // longer in most translations than the dialog is wide
    row->addWidget(note, 1);
    QPushButton *block = styledButton(LanguageManager::text(QStringLiteral("拉黑选中 IP")), SecondaryButtonStyle);
    QPushButton *clear = styledButton(LanguageManager::text(QStringLiteral("清空日志")), SecondaryButtonStyle);
    row->addWidget(block);
    row->addWidget(clear);
    layout->addLayout(row);

    logTable = new QTableWidget;
    // The column order is fixed by position elsewhere: refreshLogs fills the cells by number, and
    // onBlockSelectedIp takes the address from column 1.
    prepareHeader(logTable,
                  {LanguageManager::text(QStringLiteral("时间")), LanguageManager::text(QStringLiteral("访客 IP")),
                   LanguageManager::text(QStringLiteral("操作类型")), LanguageManager::text(QStringLiteral("目标对象")),
                   LanguageManager::text(QStringLiteral("详情"))},
                  88);
    logTable->setSelectionMode(QAbstractItemView::SingleSelection);
    QHeaderView *header = logTable->horizontalHeader();
    const int widths[] = {125, 130, 110};
    for (int column = 0; column < 3; ++column) {
        header->setSectionResizeMode(column, QHeaderView::Interactive);
        header->resizeSection(column, widths[column]);
    }
    // Target and details share whatever width the first three columns leave, and follow the dialog
    // when it is resized.
    header->setSectionResizeMode(3, QHeaderView::Stretch);
    header->setSectionResizeMode(4, QHeaderView::Stretch);
    logTable->verticalHeader()->setDefaultSectionSize(LogRowHeight);
    // Set before sorting is enabled, because enabling it sorts at once by the indicator.
    // Descending time puts the newest visit on top.
    header->setSortIndicator(0, Qt::DescendingOrder);
    logTable->setSortingEnabled(true);
    layout->addWidget(logTable);

    connect(block, &QPushButton::clicked, this, &AuditLogDialog::onBlockSelectedIp);
    connect(clear, &QPushButton::clicked, this, [this] {
        m_security->clearAuditLogs();
        refreshLogs(); // the manager announces nothing for this
    });
    return page;
}

QWidget *AuditLogDialog::buildBlacklistPage()
{
    auto *page = new QWidget;
    auto *layout = new QVBoxLayout(page);
    layout->setSpacing(10);

    auto *row = new QHBoxLayout;
    blockIpEdit = new QLineEdit;
    blockIpEdit->setPlaceholderText(LanguageManager::text(QStringLiteral("输入要拦截的局域网 IP（如 192.168.1.88）...")));
    blockIpEdit->setFixedHeight(32);
    row->addWidget(blockIpEdit, 1);
    QPushButton *add = styledButton(LanguageManager::text(QStringLiteral("加入黑名单")), PrimaryButtonStyle);
    QPushButton *remove = styledButton(LanguageManager::text(QStringLiteral("解除选中拉黑")), SecondaryButtonStyle);
    row->addWidget(add);
    row->addWidget(remove);
    layout->addLayout(row);

    auto *note = new QLabel(LanguageManager::text(
        QStringLiteral("黑名单中的 IP 访问 Web 扫码页、短链分享、下载或 WebSocket 时会被直接拦截返回 403。")));
    note->setStyleSheet(QLatin1String(NoteStyle));
    note->setWordWrap(true);
    layout->addWidget(note);

    blacklistList = new QListWidget;
    layout->addWidget(blacklistList);

    connect(add, &QPushButton::clicked, this, &AuditLogDialog::onBlockManualIp);
    connect(remove, &QPushButton::clicked, this, &AuditLogDialog::onUnblockSelectedIp);
    return page;
}

QWidget *AuditLogDialog::buildTokenPage()
{
    auto *page = new QWidget;
    auto *layout = new QVBoxLayout(page);

    tokenTable = new QTableWidget;
    prepareHeader(tokenTable,
                  {LanguageManager::text(QStringLiteral("短链码")), LanguageManager::text(QStringLiteral("分享目标")),
                   LanguageManager::text(QStringLiteral("有效期")), LanguageManager::text(QStringLiteral("复制链接")),
                   LanguageManager::text(QStringLiteral("撤销"))},
                  84);
    tokenTable->setStyleSheet(QStringLiteral("QTableWidget::item { padding: 4px 8px; }"));
    QHeaderView *header = tokenTable->horizontalHeader();
    // The first three columns match the cases of compareTokens and can be sorted; the last two
    // hold buttons. Their fixed widths fit the buttons plus 4 pixels on each side: 68 + 8 = 76
    // within 96, and 62 + 8 = 70 within 84.
    header->setSectionResizeMode(0, QHeaderView::Interactive);
    header->resizeSection(0, 125);
    header->setSectionResizeMode(1, QHeaderView::Stretch);
    header->setSectionResizeMode(2, QHeaderView::Interactive);
    header->resizeSection(2, 145);
    header->setSectionResizeMode(3, QHeaderView::Fixed);
    header->resizeSection(3, 96);
    header->setSectionResizeMode(4, QHeaderView::Fixed);
    header->resizeSection(4, 84);
    // The header emits sectionClicked only while its sections are clickable, and the sorting of
    // this table depends on that signal.
    header->setSectionsClickable(true);
    // Takes the same two members refreshTokens sorts by, so the arrow agrees with the first fill.
    header->setSortIndicator(tokenSortColumn, tokenSortOrder);
    tokenTable->verticalHeader()->setMinimumSectionSize(TokenRowHeight);
    tokenTable->verticalHeader()->setDefaultSectionSize(TokenRowHeight);
    layout->addWidget(tokenTable);

    connect(header, &QHeaderView::sectionClicked, this, &AuditLogDialog::onTokenHeaderClicked);
    return page;
}

void AuditLogDialog::refreshLogs()
{
    const QList<WebAuditLog> logs = m_security->auditLogs(); // newest first
    const int count = int(logs.size());
    // With sorting on, setting a cell in the sorted column could move the row at once, and the
    // remaining cells would land in a different visitor's row.
    logTable->setSortingEnabled(false);
    logTable->setRowCount(count);
    for (int row = 0; row < count; ++row) {
        // Walks the list backwards, oldest entry first: with three logs, row 0 takes index 2 and
        // row 2 takes index 0. The order on screen is settled by the sort at the end.
        const WebAuditLog &log = logs.at(count - 1 - row);
        const QString time = QDateTime::fromMSecsSinceEpoch(log.timestamp).toString(QStringLiteral("MM-dd HH:mm:ss"));
        logTable->setItem(row, 0, new TimestampTableItem(time, log.timestamp));
        logTable->setItem(row, 1, new QTableWidgetItem(log.ip));
        auto *action = new QTableWidgetItem(log.action);
        if (isAlertAction(log.action))
            action->setForeground(AlertColor);
        logTable->setItem(row, 2, action);
        logTable->setItem(row, 3, new QTableWidgetItem(log.target));
        logTable->setItem(row, 4, new QTableWidgetItem(log.detail));
    }
    // Sorts again by whatever the header shows.
    logTable->setSortingEnabled(true);
}

void AuditLogDialog::refreshBlacklist()
{
    // The entries are shown exactly as the manager gives them, since onUnblockSelectedIp hands the
    // text back as the address.
    blacklistList->clear();
    blacklistList->addItems(m_security->blockedIps());
}

void AuditLogDialog::onBlockSelectedIp()
{
    const int row = logTable->currentRow();
    // The current row is -1 when there is none, for example in an empty log.
    if (row < 0)
        return;
    const QTableWidgetItem *item = logTable->item(row, 1);
    if (!item || item->text().isEmpty())
        return;
    // Copied before the question is shown. The box runs its own event loop, in which a new log
    // entry can rebuild the table, deleting this item and putting another visitor in the same row.
    const QString ip = item->text();
    QMessageBox box(QMessageBox::Question, LanguageManager::text(QStringLiteral("拉黑访客 IP")),
                    LanguageManager::text(QStringLiteral(
                        "确定将 IP \"%1\" 加入黑名单？拉黑后其所有 HTTP/Web 下载及扫码访问请求将被拒绝。"))
                        .arg(ip),
                    QMessageBox::Yes | QMessageBox::No, this);
    // The address comes from the log, so it is displayed literally and never interpreted as
    // markup.
    box.setTextFormat(Qt::PlainText);
    box.setDefaultButton(QMessageBox::NoButton);
    // Any result other than Yes leaves the blacklist as it was.
    if (box.exec() == QMessageBox::Yes)
        m_security->blockIp(ip);
}

void AuditLogDialog::onBlockManualIp()
{
    // Surrounding spaces from typing or pasting are removed, and input of spaces alone counts as
    // empty.
    const QString ip = blockIpEdit->text().trimmed();
    if (ip.isEmpty())
        return;
    m_security->blockIp(ip);
    blockIpEdit->clear();
}

void AuditLogDialog::onUnblockSelectedIp()
{
    // The text is passed as a copy of its own, so it stays valid even if the manager's signal
    // refills the list, and deletes the item, during the call.
    if (const QListWidgetItem *item = blacklistList->currentItem())
        m_security->unblockIp(item->text());
}

void AuditLogDialog::refreshTokens()
{
    QList<ShareToken> tokens = m_security->tokens(); // newest first
    const int column = tokenSortColumn;
    const bool ascending = tokenSortOrder == Qt::AscendingOrder;
    // Descending order flips the comparison instead of reversing the result. Equal tokens
    // therefore stay newest first in both directions, for instance several that never expire.
    std::stable_sort(tokens.begin(), tokens.end(), [column, ascending](const ShareToken &a, const ShareToken &b) {
        const int c = compareTokens(a, b, column);
        return ascending ? c < 0 : c > 0;
    });

    // Emptying the table first lets the view delete the old button cells later, never
    // inside the click that led here (a revoke).
    tokenTable->setRowCount(0);
    tokenTable->setRowCount(int(tokens.size()));
    for (int row = 0; row < tokens.size(); ++row) {
        const ShareToken &token = tokens.at(row);
        tokenTable->setRowHeight(row, TokenRowHeight);
        tokenTable->setItem(row, 0, new QTableWidgetItem(token.token));
        tokenTable->setItem(row, 1, new QTableWidgetItem(token.displayName));
        const QString validity =
            token.expiresAt <= 0
                ? LanguageManager::text(QStringLiteral("永久有效"))
                : QDateTime::fromMSecsSinceEpoch(token.expiresAt).toString(QStringLiteral("yyyy-MM-dd HH:mm"));
        tokenTable->setItem(row, 2, new QTableWidgetItem(validity));

        // The link is built with the row and stored by value in the click handler, which therefore
        // needs neither the list nor the row number later.
        const QString link = shortLinkUrl(webBaseUrl, token.token);
        auto *copy = new QPushButton(LanguageManager::text(QStringLiteral("复制")));
        copy->setFixedSize(68, 26);
        copy->setCursor(Qt::PointingHandCursor);
        copy->setStyleSheet(QStringLiteral(
            "QPushButton { background-color: #ffffff; color: #2563eb; border: 1px solid #cbd5e1; border-radius: 5px; "
            "padding: 0px 8px; font-size: 11px; font-weight: 500; }"
            "QPushButton:hover { background-color: #eff6ff; border-color: #93c5fd; }"));
        connect(copy, &QPushButton::clicked, copy, [copy, link] {
            QApplication::clipboard()->setText(link);
            copy->setText(LanguageManager::text(QStringLiteral("已复制")));
            // The button is the timer's context: if the table is rebuilt within the 1.5 seconds
            // and the button deleted, the call is dropped instead of touching freed memory.
            QTimer::singleShot(1500, copy, [copy] { copy->setText(LanguageManager::text(QStringLiteral("复制"))); });
        });
        tokenTable->setCellWidget(row, 3, tokenButtonCell(copy));

        auto *revoke = new QPushButton(LanguageManager::text(QStringLiteral("撤销")));
        revoke->setFixedSize(62, 26);
        revoke->setCursor(Qt::PointingHandCursor);
        revoke->setStyleSheet(QStringLiteral(
            "QPushButton { background-color: #ffffff; color: #dc2626; border: 1px solid #fecaca; border-radius: 5px; "
            "padding: 0px 8px; font-size: 11px; font-weight: 500; }"
            "QPushButton:hover { background-color: #fef2f2; border-color: #f87171; }"));
        // The handler needs its own copy, because the reference points into a list that ends with
        // this method. Revoking by token text rather than by row also stays right whatever the
        // sort order.
        const QString text = token.token;
        connect(revoke, &QPushButton::clicked, this, [this, text] { m_security->revokeToken(text); });
        tokenTable->setCellWidget(row, 4, tokenButtonCell(revoke));
    }
}

// A cell widget is stretched to fill its cell, so the button sits centred in a wrapper and keeps
// its fixed size. The table takes ownership of the wrapper, and with it the button.
QWidget *AuditLogDialog::tokenButtonCell(QWidget *button)
{
    auto *cell = new QWidget(tokenTable);
    cell->setObjectName(QStringLiteral("tableOpWidget"));
    cell->setStyleSheet(QStringLiteral("background: transparent;"));
    auto *layout = new QHBoxLayout(cell);
    layout->setContentsMargins(4, 2, 4, 2);
    layout->setAlignment(Qt::AlignCenter);
    layout->addWidget(button);
    return cell;
}

// Clicking the sorted column reverses it, while a new column starts in its own default order. From
// ascending column 0, a click on column 2 gives descending expiry, with permanent tokens on top; a
// second click puts the earliest expiry first.
void AuditLogDialog::onTokenHeaderClicked(int section)
{
    if (section >= 0 && section <= 2) {
        if (section == tokenSortColumn) {
            tokenSortOrder = tokenSortOrder == Qt::AscendingOrder ? Qt::DescendingOrder : Qt::AscendingOrder;
        } else {
            tokenSortColumn = section;
            tokenSortOrder = section == 2 ? Qt::DescendingOrder : Qt::AscendingOrder;
        }
        // The header may already have moved its arrow on the click, so it is set again from the
        // two members, which decide the actual order.
        tokenTable->horizontalHeader()->setSortIndicator(tokenSortColumn, tokenSortOrder);
        refreshTokens();
        return;
    }
    // The button columns do not sort: put back the indicator the click moved.
    tokenTable->horizontalHeader()->setSortIndicator(tokenSortColumn, tokenSortOrder);
}
