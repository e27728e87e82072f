/*
 * Lets the buttons of a row shrink to their icons when the row gets too narrow, and grow back when
 * there is room. keepFitting attaches a watcher to the container; on its events the watcher
 * compares the available width with what the row needs in full and sets all CompactButtons of the
 * row to the same state. That state changes only the size hint and the painting, while text()
 * stays whole.
 */
#include "ui/compactbutton.h"

#include <QBoxLayout>
#include <QEvent>
#include <QHelpEvent>
#include <QPointer>
#include <QStyleOptionButton>
#include <QStylePainter>
#include <QToolTip>

namespace {

// Watches the container of one row.
class RowFitter : public QObject
{
public:
    // The container is the parent and so deletes the watcher with itself.
    RowFitter(QWidget *container, QBoxLayout *row)
        : QObject(container)
        , m_container(container)
        , m_row(row)
    {
        container->installEventFilter(this);
    }

    bool eventFilter(QObject *, QEvent *event) override
    {
        // A layout request follows a button's text change ("删除选中 (3)") as well.
        if (event->type() == QEvent::Resize || event->type() == QEvent::Show || event->type() == QEvent::LayoutRequest)
            fit();
        return false;
    }

private:
    // The row's width with its buttons spelled out and everything else at its least.
    int neededWidth() const
    {
        // Counts full sizes even while the buttons are compact, so the outcome does not depend on
        // the current state and cannot flip back and forth. Three shown items of 60 with a spacing
        // of 8 need 180 + 16 = 196.
        int needed = 0;
        int shown = 0;
        for (int i = 0; i < m_row->count(); ++i) {
            QLayoutItem *item = m_row->itemAt(i);
            if (item->isEmpty()) {
                needed += item->minimumSize().width(); // spacing and stretch
                continue;
            }
            ++shown;
            if (auto *button = qobject_cast<CompactButton *>(item->widget()))
                needed += button->fullSizeHint().width();
            else
                needed += item->minimumSize().width();
        }
        const int spacing = m_row->spacing() < 0 ? 0 : m_row->spacing();
        return needed + spacing * qMax(shown - 1, 0);
    }

    void fit()
    {
        QMargins margins;
        if (QLayout *outer = m_container->layout())
            margins = outer->contentsMargins();
        const bool compact = m_container->width() - margins.left() - margins.right() < neededWidth();
        for (int i = 0; i < m_row->count(); ++i) {
            if (auto *button = qobject_cast<CompactButton *>(m_row->itemAt(i)->widget()))
                button->setCompact(compact);
        }
    }

    QWidget *m_container;
    QPointer<QBoxLayout> m_row;
};

} // namespace

CompactButton::CompactButton(const QIcon &icon, const QString &text, QWidget *parent)
    : QPushButton(icon, text, parent)
{
    // Preferred, not QPushButton's Minimum: the layout may give it less than its text needs.
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

// Measured by the style without the text and never wider than the full button. The height is the
// full one, so the row keeps its height when it switches.
QSize CompactButton::iconOnlySize() const
{
    QStyleOptionButton option;
    initStyleOption(&option);
    option.text.clear();
    const QSize full = QPushButton::sizeHint();
    return {qMin(style()->sizeFromContents(QStyle::CT_PushButton, &option, option.iconSize, this).width(), full.width()),
            full.height()};
}

QSize CompactButton::sizeHint() const
{
    return m_compact ? iconOnlySize() : QPushButton::sizeHint();
}

QSize CompactButton::fullSizeHint() const
{
    return QPushButton::sizeHint();
}

QSize CompactButton::minimumSizeHint() const
{
    return iconOnlySize(); // what lets the window get narrow before the row is fitted
}

void CompactButton::setCompact(bool compact)
{
    // updateGeometry leads to another layout request and so to another fit; returning here ends
    // that circle.
    if (compact == m_compact)
        return;
    m_compact = compact;
    updateGeometry();
    update();
}

void CompactButton::keepFitting(QWidget *container, QBoxLayout *row)
{
    new RowFitter(container, row);
}

void CompactButton::paintEvent(QPaintEvent *)
{
    QStylePainter painter(this);
    QStyleOptionButton option;
    initStyleOption(&option);
    if (m_compact)
        option.text.clear();
    painter.drawControl(QStyle::CE_PushButton, option);
}

bool CompactButton::event(QEvent *event)
{
    // A compact button shows its hidden text as a tool tip, unless it has a tool tip of its own.
    if (event->type() == QEvent::ToolTip && toolTip().isEmpty() && m_compact) {
        QToolTip::showText(static_cast<QHelpEvent *>(event)->globalPos(), text(), this);
        return true;
    }
    return QPushButton::event(event);
}
