#pragma once

// Screenshots in every interface language.

#include "app/languagemanager.h"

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

// The process-wide language for one scope (widgets read their texts when built),
// Chinese again afterwards.
class LanguageScope
{
public:
    explicit LanguageScope(const QString &code) { LanguageManager::instance()->setLanguage(code); }
    ~LanguageScope() { LanguageManager::instance()->setLanguage(QStringLiteral("zh_CN")); }
    LanguageScope(const LanguageScope &) = delete;
    LanguageScope &operator=(const LanguageScope &) = delete;
};

} // namespace UiTest
