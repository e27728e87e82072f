/*
 * Draws a small SVG icon in the gap that the constructor's leading blanks open in the title, after
 * the base class has painted the frame and text.
 */
#include "ui/share/icongroupbox.h"

#include <QPainter>
#include <QStyle>
#include <QStyleOptionGroupBox>
#include <QSvgRenderer>

IconGroupBox::IconGroupBox(const QString &iconPath, const QString &title, QWidget *parent)
    : QGroupBox(parent)
    , m_iconPath(iconPath)
{
    // The blanks leave room for the icon.
    setTitle(QStringLiteral("      ") + title);
}

void IconGroupBox::paintEvent(QPaintEvent *event)
{
    QGroupBox::paintEvent(event);
    if (m_iconPath.isEmpty())
        return;
    QStyleOptionGroupBox option;
    initStyleOption(&option);
    const QRect label = style()->subControlRect(QStyle::CC_GroupBox, &option, QStyle::SC_GroupBoxLabel, this);
    if (!label.isValid())
        return;
    QSvgRenderer renderer(m_iconPath);
    if (!renderer.isValid())
        return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    // The icon sits 2 pixels into the label and is centred by height: a 20 pixel high label puts
    // it 2 pixels below the top.
    renderer.render(&painter, QRectF(label.left() + 2, label.top() + (label.height() - IconSize) / 2, IconSize,
                                     IconSize));
}
