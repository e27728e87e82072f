#pragma once

#include <QFont>
#include <QString>

// The program's look, applied at start-up and by the widget tests so their screenshots
// show what a user sees.
namespace AppLook {
// "Microsoft YaHei UI" 9 pt, with the CJK face where that font is not installed.
QFont applicationFont();
// The contents of ":/style.qss", empty when missing.
QString styleSheet();
}
