/*
 * Stacks an icon, a title and a hint as three labels in one centred column, and returns that
 * column so the caller can adjust it.
 */
#include "ui/placeholderpanel.h"

#include "ui/svgpixmap.h"

#include <QLabel>
#include <QVBoxLayout>

QVBoxLayout *PlaceholderPanel::fill(QWidget *panel, const Content &content)
{
    auto *column = new QVBoxLayout(panel);
    column->setAlignment(Qt::AlignCenter);
    auto *icon = new QLabel(panel);
    // Rendered for the panel's pixel ratio at this moment, so the picture stays sharp on a scaled
    // screen.
    icon->setPixmap(SvgPixmap::render(content.icon, content.iconSize, panel->devicePixelRatioF()));
    auto *title = new QLabel(content.title, panel);
    title->setStyleSheet(content.titleStyle);
    auto *hint = new QLabel(content.hint, panel);
    hint->setStyleSheet(content.hintStyle);
    title->setWordWrap(content.wrap);
    hint->setWordWrap(content.wrap);
    for (QLabel *label : {icon, title, hint}) {
        label->setAlignment(Qt::AlignCenter);
        column->addWidget(label, 0, Qt::AlignCenter);
    }
    return column;
}
