/*
 * Paints a small always-on-top pill and turns what is dropped on it into a filesDropped signal for
 * the target computer. Its state is the list of computers, the target and the hover flag; whatever
 * changes one of them calls refreshLabels, which rewrites both text lines. With a drop, the target
 * is used if there is one, a lone computer is taken as the target, and among several the menu
 * asks. Mouse presses and moves drag the window, and a release close to the press counts as a
 * click that opens the same menu without files.
 */
#include "ui/floatingdropwidget.h"

#include "app/languagemanager.h"
#include "ui/svgpixmap.h"

#include <QContextMenuEvent>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QMimeData>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>
#include <QToolTip>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>

namespace {

// Room for the status text: 196 px of window less 24 of margins, 36 of icon and 10 of spacing
// leaves 126, so 118 keeps 8 px spare. Change it along with those sizes.
const int StatusWidth = 118;

// A menu entry shows a peer's name as written: '&' is not a mnemonic marker.
QString menuText(const QString &text)
{
    return QString(text).replace(QLatin1Char('&'), QStringLiteral("&&"));
}

} // namespace

FloatingDropWidget::FloatingDropWidget(QWidget *parent)
    : QWidget(parent, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint)
{
    // Lets the desktop show through outside the rounded shape that paintEvent draws.
    setAttribute(Qt::WA_TranslucentBackground);
    setAcceptDrops(true);
    setFixedSize(196, 62);
    setCursor(Qt::OpenHandCursor);
    setToolTip(LanguageManager::text(QStringLiteral("拖拽文件或文件夹到此处即可极速发送\n双击恢复主界面 · 右键切换目标设备/隐藏")));

    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(12, 8, 12, 8);
    layout->setSpacing(10);

    auto *icon = new QLabel(this);
    icon->setFixedSize(36, 36);
    icon->setAlignment(Qt::AlignCenter);
    icon->setStyleSheet(QStringLiteral(
        "background: qlineargradient(x1:0, y1:0, x2:1, y2:1, stop:0 #2563eb, stop:1 #1d4ed8); border-radius: 18px;"));
    // Rendered at twice the density or more, so the picture stays sharp on a scaled screen.
    icon->setPixmap(SvgPixmap::render(QStringLiteral(":/icons/send_white.svg"), QSize(18, 18), std::max(devicePixelRatioF(), 2.0)));
    layout->addWidget(icon);

    auto *texts = new QVBoxLayout;
    texts->setSpacing(2);
    texts->setContentsMargins(0, 0, 0, 0);
    m_title = new QLabel(this);
    m_title->setObjectName(QStringLiteral("floatingTitleLabel"));
    m_status = new QLabel(this);
    m_status->setObjectName(QStringLiteral("floatingStatusLabel"));
    for (QLabel *label : {m_title, m_status})
        label->setTextFormat(Qt::PlainText); // the status line carries a peer's name
    texts->addStretch();
    texts->addWidget(m_title);
    texts->addWidget(m_status);
    texts->addStretch();
    layout->addLayout(texts, 1);
    refreshLabels();
}

// The target is replaced by the new list's copy with the same id, so a changed name or address is
// picked up; if the id is gone, the target is cleared. Then a lone computer is chosen. Example:
// with A as target and a new list of just B, A is dropped and B becomes the target in the same
// call.
void FloatingDropWidget::setDevices(const QList<DeviceInfo> &devices)
{
    m_devices = devices;
    if (hasTarget()) {
        const auto same = std::find_if(m_devices.cbegin(), m_devices.cend(),
                                       [this](const DeviceInfo &d) { return d.id == m_target.id; });
        m_target = same != m_devices.cend() ? *same : DeviceInfo();
    }
    if (!hasTarget() && m_devices.size() == 1)
        m_target = m_devices.first();
    refreshLabels();
}

// A record with an empty id clears the target. The record is not looked up in m_devices.
void FloatingDropWidget::setTargetDevice(const DeviceInfo &device)
{
    m_target = device;
    refreshLabels();
}

void FloatingDropWidget::showAtCorner()
{
    if (!m_positioned) {
        if (const QScreen *screen = QGuiApplication::primaryScreen()) {
            const QRect area = screen->availableGeometry();
            // QRect::right is the last pixel inside the area. On an available area of 1920 by 1040
            // at the origin this gives x = 1919 - 196 - 28 = 1695 and y = 1039 - 62 - 48 = 929.
            move(area.right() - width() - 28, area.bottom() - height() - 48);
        }
        // Later calls leave the window where the user dragged it.
        m_positioned = true;
    }
    show();
    raise();
}

void FloatingDropWidget::refreshLabels()
{
    if (m_dragHover) {
        m_title->setText(LanguageManager::text(QStringLiteral("松手立即发送")));
        m_title->setStyleSheet(QStringLiteral("color: #2563eb; font-size: 12px; font-weight: 700; background: transparent;"));
    } else {
        m_title->setText(LanguageManager::text(QStringLiteral("拖拽极速快传")));
        m_title->setStyleSheet(QStringLiteral("color: #0f172a; font-size: 12px; font-weight: 700; background: transparent;"));
    }
    if (hasTarget()) {
        m_status->setStyleSheet(QStringLiteral("color: #059669; font-size: 11px; font-weight: 600; background: transparent;"));
        m_status->ensurePolished(); // the style sheet's font is the one the text is elided with
        m_status->setText(m_status->fontMetrics().elidedText(QStringLiteral("→ %1").arg(m_target.name), Qt::ElideRight, StatusWidth));
    } else if (!m_devices.isEmpty()) {
        m_status->setStyleSheet(QStringLiteral("color: #2563eb; font-size: 11px; font-weight: 500; background: transparent;"));
        m_status->setText(LanguageManager::text(QStringLiteral("在线 %1 台 · 点击选目标")).arg(m_devices.size()));
    } else {
        m_status->setStyleSheet(QStringLiteral("color: #94a3b8; font-size: 11px; background: transparent;"));
        m_status->setText(LanguageManager::text(QStringLiteral("暂无在线电脑")));
    }
}

void FloatingDropWidget::showDeviceMenu(const QPoint &globalPos, const QStringList &localPaths)
{
    QMenu menu(this);
    menu.setStyleSheet(QStringLiteral(
        "QMenu { background: #ffffff; border: 1px solid #cbd5e1; border-radius: 6px; padding: 4px; }"
        "QMenu::item { padding: 6px 14px; border-radius: 4px; font-size: 12px; color: #1e293b; }"
        "QMenu::item:selected { background: #eff6ff; color: #2563eb; }"));
    const bool withFiles = !localPaths.isEmpty();
    if (!m_devices.isEmpty()) {
        QAction *heading = menu.addAction(withFiles ? LanguageManager::text(QStringLiteral("发送到哪台在线电脑？"))
                                                    : LanguageManager::text(QStringLiteral("选择默认接收电脑:")));
        heading->setEnabled(false);
        for (const DeviceInfo &device : std::as_const(m_devices)) {
            QString text = QStringLiteral("%1 (%2)").arg(device.name, device.ip);
            if (!withFiles && hasTarget() && device.id == m_target.id)
                text.prepend(QStringLiteral("✓ "));
            QAction *entry = menu.addAction(QIcon(QStringLiteral(":/icons/computer.svg")), menuText(text));
            // The device and the paths are captured by value: the menu runs its own event loop,
            // during which setDevices may replace the list this loop walked over.
            connect(entry, &QAction::triggered, this, [this, device, localPaths] {
                setTargetDevice(device);
                if (!localPaths.isEmpty())
                    Q_EMIT filesDropped(localPaths, device);
            });
        }
    } else {
        menu.addAction(LanguageManager::text(QStringLiteral("当前局域网暂无在线电脑")))->setEnabled(false);
    }
    // While files wait for a computer the menu offers nothing else, and closing it without a
    // choice sends nothing.
    if (!withFiles) {
        menu.addSeparator();
        connect(menu.addAction(QIcon(QStringLiteral(":/icons/open_in_new.svg")), LanguageManager::text(QStringLiteral("打开主窗口"))),
                &QAction::triggered, this, &FloatingDropWidget::restoreMainWindowRequested);
        connect(menu.addAction(LanguageManager::text(QStringLiteral("隐藏桌面悬浮球"))), &QAction::triggered, this, [this] {
            // Hidden first, then reported, so that the main window can store the new state for the
            // next start.
            hide();
            Q_EMIT hiddenByUser();
        });
    }
    menu.exec(globalPos);
}

void FloatingDropWidget::paintEvent(QPaintEvent *event)
{
    Q_UNUSED(event)
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath pill;
    // The inset leaves 192 by 58 px, and a radius of 29 is half that height, which makes the ends
    // full half circles. It also keeps the 2 px hover outline inside the window.
    pill.addRoundedRect(QRectF(rect()).adjusted(2, 2, -2, -2), 29, 29);
    painter.fillPath(pill, m_dragHover ? QColor(239, 246, 255, 248) : QColor(255, 255, 255, 238));
    painter.setPen(m_dragHover ? QPen(QColor(37, 99, 235), 2.0) : QPen(QColor(203, 213, 225), 1.2));
    painter.drawPath(pill);
}

void FloatingDropWidget::mousePressEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton)
        return QWidget::mousePressEvent(event);
    m_pressed = true;
    m_pressPos = event->globalPosition().toPoint();
    // The distance from the window's corner to the pointer. With the window at (100, 100) and a
    // press at (130, 120) it is (30, 20); a pointer at (200, 150) then puts the window at (170,
    // 130).
    m_dragOffset = m_pressPos - frameGeometry().topLeft();
    setCursor(Qt::ClosedHandCursor);
    event->accept();
}

void FloatingDropWidget::mouseMoveEvent(QMouseEvent *event)
{
    if (!m_pressed || !(event->buttons() & Qt::LeftButton))
        return QWidget::mouseMoveEvent(event);
    move(event->globalPosition().toPoint() - m_dragOffset);
    event->accept();
}

void FloatingDropWidget::mouseReleaseEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton)
        return QWidget::mouseReleaseEvent(event);
    m_pressed = false;
    setCursor(Qt::OpenHandCursor);
    event->accept();
    const QPoint releasePos = event->globalPosition().toPoint();
    // A shift of 2 across and 1 down adds up to 3 and is a click; 2 and 2 make 4, which is a drag.
    // With no computers online a click opens no menu.
    if ((releasePos - m_pressPos).manhattanLength() < ClickDistance && !m_devices.isEmpty())
        showDeviceMenu(releasePos, {});
}

void FloatingDropWidget::mouseDoubleClickEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton)
        return QWidget::mouseDoubleClickEvent(event);
    event->accept();
    Q_EMIT restoreMainWindowRequested();
}

void FloatingDropWidget::contextMenuEvent(QContextMenuEvent *event)
{
    event->accept();
    showDeviceMenu(event->globalPos(), {});
}

// The flag feeds both the labels and the painted pill, so the texts are rewritten and a repaint is
// asked for.
void FloatingDropWidget::setDragHover(bool hover)
{
    m_dragHover = hover;
    refreshLabels();
    update();
}

void FloatingDropWidget::dragEnterEvent(QDragEnterEvent *event)
{
    // Whether the URLs are local files is checked at the drop, not here.
    if (!event->mimeData()->hasUrls())
        return event->ignore();
    setDragHover(true);
    event->acceptProposedAction();
}

void FloatingDropWidget::dragLeaveEvent(QDragLeaveEvent *event)
{
    Q_UNUSED(event)
    setDragHover(false);
}

QPoint FloatingDropWidget::globalCentre() const
{
    return mapToGlobal(rect().center());
}

void FloatingDropWidget::dropEvent(QDropEvent *event)
{
    // A drop is not followed by a drag-leave event, so the hover look has to be ended here.
    setDragHover(false);
    if (!event->mimeData()->hasUrls())
        return;
    QStringList paths;
    for (const QUrl &url : event->mimeData()->urls()) {
        if (url.isLocalFile())
            paths << url.toLocalFile();
    }
    if (paths.isEmpty())
        return;
    event->acceptProposedAction();
    // There is nobody to send to: the paths are let go, and the main window is asked for instead.
    if (m_devices.isEmpty()) {
        QToolTip::showText(globalCentre(), LanguageManager::text(QStringLiteral("局域网暂无在线接收设备，已为您打开主窗口")), this);
        Q_EMIT restoreMainWindowRequested();
        return;
    }
    if (!hasTarget() && m_devices.size() > 1) {
        // The chosen menu entry sets the target and emits filesDropped itself, so this path must
        // not emit it too.
        showDeviceMenu(globalCentre(), paths);
        return;
    }
    // Just one computer can be left here. setDevices normally chose it already, but the main
    // window clears the target when its list loses the selection.
    if (!hasTarget())
        setTargetDevice(m_devices.first());
    Q_EMIT filesDropped(paths, m_target);
}
