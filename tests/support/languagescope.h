#pragma once

#include "app/languagemanager.h"

#include <QString>

namespace UiTest {

// Switches the process-wide interface language for one scope (widgets built inside it use
// that language) and back to the source language after. Settings live in the test's own HOME.
class LanguageScope
{
public:
    explicit LanguageScope(const QString &code) { LanguageManager::instance()->setLanguage(code); }
    ~LanguageScope() { LanguageManager::instance()->setLanguage(QStringLiteral("zh_CN")); }
    LanguageScope(const LanguageScope &) = delete;
    LanguageScope &operator=(const LanguageScope &) = delete;
};

} // namespace UiTest
