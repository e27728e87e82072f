#pragma once

#include <QString>

class QPushButton;

// A button that confirms what it did ("已复制") for a moment, then reads as before.
namespace ButtonFlash {
// Shows text and style on the button, and after ms its normal text and style again.
// The timer is a child of the button, so it goes with it; a second flash starts a
// second timer and the first to fire restores the button.
void flash(QPushButton *button, const QString &text, const QString &style, const QString &normalText,
           const QString &normalStyle, int ms);
// Makes the button wide enough for text too, so that flashing it moves nothing around.
void reserveWidthFor(QPushButton *button, const QString &text);
}
