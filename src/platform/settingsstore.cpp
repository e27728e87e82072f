/*
 * Picks the backend by whether iniFile is empty; with a path given, the application name is
 * ignored.
 */
#include "platform/settingsstore.h"

namespace SettingsStore {

std::unique_ptr<QSettings> open(const QString &iniFile, const QString &application)
{
    if (iniFile.isEmpty())
        return std::make_unique<QSettings>(Organization, application);
    return std::make_unique<QSettings>(iniFile, QSettings::IniFormat);
}

} // namespace SettingsStore
