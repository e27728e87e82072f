#pragma once

// Screenshots in every interface language.

#include "languagescope.h"

#include <QStringList>
#include <QTest>

namespace UiTest {

inline QStringList allLanguages()
{
    return {QStringLiteral("zh_CN"), QStringLiteral("zh_TW"), QStringLiteral("en"),
            QStringLiteral("ja"),    QStringLiteral("vi"),    QStringLiteral("ko")};
}

// The rows of a data function: a column "language", one row per language.
inline void addLanguageRows()
{
    QTest::addColumn<QString>("language");
    for (const QString &code : allLanguages())
        QTest::newRow(qPrintable(code)) << code;
}

} // namespace UiTest
