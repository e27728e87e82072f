/*
 * Changes a button's text and style for a moment and puts both back by timer, and reserves the
 * width such a change needs.
 */
#include "ui/buttonflash.h"

#include <QPushButton>
#include <QTimer>

namespace ButtonFlash {

void flash(QPushButton *button, const QString &text, const QString &style, const QString &normalText,
           const QString &normalStyle, int ms)
{
    button->setText(text);
    button->setStyleSheet(style);
    auto *restore = new QTimer(button);
    restore->setSingleShot(true);
    restore->setInterval(ms);
    QObject::connect(restore, &QTimer::timeout, button, [button, restore, normalText, normalStyle] {
        button->setText(normalText);
        button->setStyleSheet(normalStyle);
        restore->deleteLater();
    });
    restore->start();
}

void reserveWidthFor(QPushButton *button, const QString &text)
{
    button->ensurePolished(); // the style sheet's font
    const QFontMetrics metrics = button->fontMetrics();
    // What the hint holds beyond the text, such as padding, border and icon. With a hint of 80, a
    // current text 40 wide and a new one 56 wide, the minimum becomes 40 + 56 = 96, unless it was
    // larger already.
    const int frame = button->sizeHint().width() - metrics.horizontalAdvance(button->text());
    button->setMinimumWidth(qMax(button->minimumWidth(), frame + metrics.horizontalAdvance(text)));
}

} // namespace ButtonFlash
