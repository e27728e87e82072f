#include "app/applook.h"

#include <QFile>

namespace AppLook {

QFont applicationFont()
{
    // The CJK face stands in where the Windows UI font is not installed.
    QFont font(QStringLiteral("Microsoft YaHei UI"), 9);
    font.setFamilies({QStringLiteral("Microsoft YaHei UI"), QStringLiteral("Noto Sans CJK SC")});
    font.setStyleStrategy(QFont::PreferAntialias);
    font.setHintingPreference(QFont::PreferFullHinting);
    return font;
}

QString styleSheet()
{
    QFile file(QStringLiteral(":/style.qss"));
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

} // namespace AppLook
