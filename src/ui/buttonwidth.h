#pragma once

#include <QPushButton>

namespace ButtonWidth {
// At least width, and never less than the button's text and icon need: a minimum width
// set on its own lets a crowded row squeeze the button below its text, which then runs
// under its neighbour.
inline void atLeast(QPushButton *button, int width)
{
    button->setMinimumWidth(qMax(width, button->sizeHint().width()));
}
} // namespace ButtonWidth
