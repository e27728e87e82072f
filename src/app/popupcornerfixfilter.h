#pragma once

#include <QObject>

// Makes combo-box popups and menus frameless, shadowless and translucent, so the style
// sheet's rounded corners show without a square frame behind them. Installed on the
// application; never consumes an event.
class PopupCornerFixFilter : public QObject
{
    Q_OBJECT
public:
    explicit PopupCornerFixFilter(QObject *parent);

    bool eventFilter(QObject *watched, QEvent *event) override;
};
