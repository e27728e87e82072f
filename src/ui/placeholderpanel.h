#pragma once

#include <QSize>
#include <QString>

class QVBoxLayout;
class QWidget;

// What an empty list shows in its place: a picture, a title and a hint, centred.
class PlaceholderPanel
{
public:
    struct Content
    {
        QString icon; // an SVG resource
        QSize iconSize;
        QString title;
        QString titleStyle;
        QString hint;
        QString hintStyle;
        bool wrap = false; // title and hint wrap in a narrow panel
    };

    // Lays the three out in a centred column on panel, which has no layout yet; the
    // caller sets the column's margins and spacing.
    static QVBoxLayout *fill(QWidget *panel, const Content &content);
};
