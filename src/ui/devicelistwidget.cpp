/*
 * Keeps one list row per peer and the record behind it, and swaps the list for a searching panel
 * while there are no rows. A row carries just the device id in its UserRole data; the record
 * itself is looked up in m_records, so the two have to change together. Records enter through
 * addOrUpdateDevice, which merges duplicates before present writes the row, and leave through
 * removeDevice. A change of selection is passed on as the selected record, while the two header
 * buttons become requests that the owner answers.
 */
#include "ui/devicelistwidget.h"

#include "app/languagemanager.h"
#include "ui/nofocusdelegate.h"
#include "ui/placeholderpanel.h"

#include <QHBoxLayout>
#include <QInputDialog>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>

namespace {

// MainWindow::addManualDevice builds ids with this same prefix; the two must stay equal, or typed
// addresses would be taken for discovered peers.
const QString ManualPrefix = QStringLiteral("manual-");

bool isManualId(const QString &id)
{
    return id.startsWith(ManualPrefix);
}

} // namespace

DeviceListWidget::DeviceListWidget(QWidget *parent)
    : QWidget(parent)
{
    // A plain QWidget subclass paints no style sheet background without this attribute.
    setAttribute(Qt::WA_StyledBackground);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    layout->addWidget(buildHeader());

    m_list = new QListWidget(this);
    m_list->setObjectName(QStringLiteral("deviceList"));
    m_list->setIconSize(QSize(36, 36));
    m_list->setSelectionMode(QAbstractItemView::SingleSelection);
    // Each of the three lines is cut with an ellipsis at the right (the tooltip has them
    // whole): a wrapped long name would push the address out of the row.
    m_list->setWordWrap(false);
    m_list->setTextElideMode(Qt::ElideRight);
    m_list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_list->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    // A view does not take ownership of its delegate, so the list is made its parent to have it
    // freed.
    m_list->setItemDelegate(new NoFocusDelegate(m_list));
    connect(m_list, &QListWidget::itemSelectionChanged, this, &DeviceListWidget::onItemSelectionChanged);
    layout->addWidget(m_list, 1);

    m_emptyWidget = buildEmptyPanel();
    // The list and this panel have the same stretch, and updateEmptyState shows one of them at a
    // time, so the visible one gets the whole room below the header.
    layout->addWidget(m_emptyWidget, 1);
    updateEmptyState();
}

QWidget *DeviceListWidget::buildHeader()
{
    auto *header = new QWidget(this);
    auto *row = new QHBoxLayout(header);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(6);

    auto *caption = new QLabel(QStringLiteral("<b>%1</b>").arg(LanguageManager::text(QStringLiteral("局域网在线电脑"))), header);
    caption->setTextFormat(Qt::RichText);
    caption->setStyleSheet(QStringLiteral("font-size: 12px;"));
    row->addWidget(caption);
    row->addStretch();

    auto *add = new QPushButton(LanguageManager::text(QStringLiteral("添加")), header);
    add->setObjectName(QStringLiteral("addDeviceBtn"));
    add->setIcon(QIcon(QStringLiteral(":/icons/add_white.svg")));
    add->setIconSize(QSize(14, 14));
    add->setToolTip(LanguageManager::text(QStringLiteral("手动输入目标电脑的局域网 IP 直连添加")));
    add->setMinimumWidth(58);
    add->setCursor(Qt::PointingHandCursor);
    connect(add, &QPushButton::clicked, this, &DeviceListWidget::onManualAddClicked);
    row->addWidget(add);

    auto *refresh = new QPushButton(LanguageManager::text(QStringLiteral("刷新")), header);
    refresh->setObjectName(QStringLiteral("refreshBtn"));
    refresh->setIcon(QIcon(QStringLiteral(":/icons/refresh.svg")));
    refresh->setIconSize(QSize(14, 14));
    refresh->setMinimumWidth(50);
    refresh->setCursor(Qt::PointingHandCursor);
    connect(refresh, &QPushButton::clicked, this, &DeviceListWidget::refreshRequested);
    row->addWidget(refresh);
    return header;
}

QWidget *DeviceListWidget::buildEmptyPanel()
{
    auto *panel = new QWidget(this);
    panel->setObjectName(QStringLiteral("deviceEmptyWidget"));
    panel->setAttribute(Qt::WA_StyledBackground);
    panel->setStyleSheet(QStringLiteral(
        "QWidget#deviceEmptyWidget { background-color: #ffffff; border: 1px dashed #dcdfe6; border-radius: 8px; } "
        "QLabel { border: none; background: transparent; }"));
    QVBoxLayout *column = PlaceholderPanel::fill(
        panel, {QStringLiteral(":/icons/radar_blue.svg"), QSize(56, 56), LanguageManager::text(QStringLiteral("正在搜索局域网中的电脑...")),
                QStringLiteral("font-size: 14px; font-weight: 600; color: #475569;"),
                LanguageManager::text(QStringLiteral("请确保对方也已打开本软件\n且处于同一局域网 / Wi-Fi 下")),
                QStringLiteral("font-size: 12px; color: #94a3b8; line-height: 1.5;"), true});
    column->setSpacing(8);
    column->setContentsMargins(16, 20, 16, 20);
    return panel;
}

// Finds the rows that stand for this peer, by id or by the same address and port, keeps the first
// and removes the others. Example: a peer listed under id A restarts as id B on the same address
// and port. Row A matches by address, record A is dropped, record B is stored, and the row is
// rewritten in place, so its position and selection stay.
void DeviceListWidget::addOrUpdateDevice(const DeviceInfo &device)
{
    if (device.ip.isEmpty())
        return;
    QListWidgetItem *target = nullptr;
    // The index advances only when the row stays: after removeRow the next row has moved up into
    // this index, and stepping on would skip it.
    for (int row = 0; row < m_list->count();) {
        QListWidgetItem *item = m_list->item(row);
        const QString id = item->data(Qt::UserRole).toString();
        const DeviceInfo record = recordOf(item);
        const bool matches = id == device.id
            || (!record.ip.isEmpty() && record.ip == device.ip && record.tcpPort == device.tcpPort);
        if (!matches) {
            ++row;
        } else if (!target) {
            target = item;
            ++row;
        } else {
            // The record goes with its row, as m_records may hold listed ids only. If this was the
            // new record's own id, the insert below puts it back.
            m_records.remove(id);
            removeRow(row);
        }
    }
    if (target) {
        const QString oldId = target->data(Qt::UserRole).toString();
        if (!isManualId(oldId) && isManualId(device.id)) {
            updateEmptyState(); // a typed address never replaces what discovery found
            return;
        }
        // The kept row is about to carry the new id; the record under the old one would be left
        // without a row.
        if (oldId != device.id)
            m_records.remove(oldId);
    }
    m_records.insert(device.id, device);
    if (!target) {
        target = new QListWidgetItem;
        m_list->addItem(target);
    }
    present(target, device);
    updateEmptyState();
}

// An id that is not listed changes nothing. The record is removed before the row, and if the row
// was selected, removeRow clears the selection, so listeners receive a default record rather than
// the lost peer.
void DeviceListWidget::removeDevice(const QString &id)
{
    m_records.remove(id);
    for (int row = 0; row < m_list->count(); ++row) {
        if (m_list->item(row)->data(Qt::UserRole).toString() == id) {
            removeRow(row);
            break;
        }
    }
    updateEmptyState();
}

void DeviceListWidget::removeRow(int row)
{
    // The view would select the next row in its place: a target the user never chose.
    if (m_list->currentRow() == row || m_list->item(row)->isSelected()) {
        // Clearing the current item and the selection reaches onItemSelectionChanged while the row
        // still exists, which tells listeners that no target is chosen.
        m_list->setCurrentItem(nullptr);
        m_list->clearSelection();
    }
    // takeItem hands the item over to the caller, so it has to be deleted here.
    delete m_list->takeItem(row);
}

QListWidgetItem *DeviceListWidget::selectedItem() const
{
    // The list is in single selection mode, so the first selected item is the only one.
    const QList<QListWidgetItem *> selected = m_list->selectedItems();
    return selected.isEmpty() ? nullptr : selected.first();
}

DeviceInfo DeviceListWidget::recordOf(const QListWidgetItem *item) const
{
    // Both a null item and an id without a record give a default record, so callers need no null
    // check.
    return item ? m_records.value(item->data(Qt::UserRole).toString()) : DeviceInfo();
}

DeviceInfo DeviceListWidget::selectedDevice() const
{
    return recordOf(selectedItem());
}

bool DeviceListWidget::hasSelection() const
{
    return selectedItem() != nullptr;
}

void DeviceListWidget::updateEmptyState()
{
    const bool empty = m_list->count() == 0;
    m_list->setVisible(!empty);
    m_emptyWidget->setVisible(empty);
}

void DeviceListWidget::onItemSelectionChanged()
{
    // Runs when the selection is cleared too; the signal then carries a default record.
    Q_EMIT selectedDeviceChanged(selectedDevice());
}

void DeviceListWidget::onManualAddClicked()
{
    bool ok = false;
    const QString ip = QInputDialog::getText(this, LanguageManager::text(QStringLiteral("添加局域网电脑")),
                                             LanguageManager::text(QStringLiteral("请输入对方电脑的 IP 地址 (例如 192.168.3.211):")),
                                             QLineEdit::Normal, QString(), &ok)
                           .trimmed();
    // Cancelling leaves ok false, and an entry of nothing but spaces is empty after trimming;
    // neither is passed on. The form of the address is not checked here.
    if (ok && !ip.isEmpty())
        Q_EMIT manualAddRequested(ip);
}

// Writes the id and everything visible into the row. It must run whenever the record changes,
// since the row's text is a copy. The name, address, port and system are filled in by one arg
// call, so a percent sign in a peer's name is not taken for a later placeholder.
void DeviceListWidget::present(QListWidgetItem *item, const DeviceInfo &device) const
{
    const QString system = device.os.isEmpty() ? LanguageManager::text(QStringLiteral("局域网设备")) : device.os;
    const QString port = QString::number(device.tcpPort);
    item->setData(Qt::UserRole, device.id);
    item->setIcon(QIcon(QStringLiteral(":/icons/computer.svg")));
    item->setText(QStringLiteral("%1\n    IP: %2:%3\n    [%4]").arg(device.name, device.ip, port, system));
    // Peer-given text: escaped so a tooltip never renders it as rich text.
    item->setToolTip(Qt::convertFromPlainText(
        LanguageManager::text(QStringLiteral("设备 ID: %1\nIP: %2\n端口: %3\n系统: %4")).arg(device.id, device.ip, port, system)));
    // At least 68 px, and room for the three lines in the row's box (style sheet: margin
    // 3, border 1 and padding 8 above and below) with a little to spare, or the view cuts
    // the last line.
    item->setSizeHint(QSize(0, std::max(68, 3 * m_list->fontMetrics().lineSpacing() + 2 * (3 + 1 + 8) + 6)));
}
