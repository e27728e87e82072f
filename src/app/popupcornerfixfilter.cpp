#include "app/popupcornerfixfilter.h"

#include <QEvent>
#include <QFrame>
#include <QMenu>

namespace {
constexpr char PreparedProperty[] = "_hb_popup_corner_fixed";
}

PopupCornerFixFilter::PopupCornerFixFilter(QObject *parent)
    : QObject(parent)
{
}

bool PopupCornerFixFilter::eventFilter(QObject *watched, QEvent *event)
{
    const QEvent::Type type = event->type();
    if ((type != QEvent::Polish && type != QEvent::Show) || !watched->isWidgetType())
        return QObject::eventFilter(watched, event);

    const bool comboPopup = watched->inherits("QComboBoxPrivateContainer");
    if (!comboPopup && !qobject_cast<QMenu *>(watched))
        return QObject::eventFilter(watched, event);

    auto *widget = static_cast<QWidget *>(watched);
    if (type == QEvent::Polish && !widget->property(PreparedProperty).toBool()) {
        widget->setProperty(PreparedProperty, true);
        widget->setWindowFlags(widget->windowFlags() | Qt::FramelessWindowHint | Qt::NoDropShadowWindowHint);
        widget->setAttribute(Qt::WA_TranslucentBackground);
    }
    widget->setGraphicsEffect(nullptr);
    widget->setAutoFillBackground(false);
    if (comboPopup) {
        if (auto *frame = qobject_cast<QFrame *>(widget)) {
            frame->setFrameShape(QFrame::NoFrame);
            frame->setLineWidth(0);
        }
    }
    return QObject::eventFilter(watched, event);
}
