#pragma once

#include <QSettings>
#include <QString>

#include <memory>

// The per-user settings store: ("HalcyonbridgeApp", application) in the platform's
// native place, or an INI file when one is given (tests and tools).
namespace SettingsStore {

inline const QString Organization = QStringLiteral("HalcyonbridgeApp");
inline const QString MainApplication = QStringLiteral("Settings");     // window, language, limits, clipboard
inline const QString ShareApplication = QStringLiteral("Halcyonbridge"); // the share registry

std::unique_ptr<QSettings> open(const QString &iniFile = QString(), const QString &application = MainApplication);

} // namespace SettingsStore
