/*
 * Defines the fixed texts and addresses that identify the program, and looks up which update
 * address applies.
 */
#include "app/appinfo.h"

#include "platform/settingsstore.h"

#include "app/languagemanager.h"

#include <QSettings>

namespace AppInfo {
const QString NAME = QStringLiteral("Halcyonbridge");
const QString VERSION = QStringLiteral("1.2.1");
// __DATE__ pads a one-digit day with a second space, which simplified() removes: "Jan  5 2026"
// becomes "Jan 5 2026".
const QString BUILD_DATE = QStringLiteral(__DATE__).simplified();
// Shown translated by the about box.
const QString TAGLINE = QStringLiteral(HB_TR_NOOP("局域网跨设备极速免流传输 · 文件夹共享 · 剪贴板即时同步"));
const QString SUPPORT_EMAIL = QStringLiteral("support@halcyonbridge.example");
const QString COPYRIGHT = QStringLiteral("Copyright © 2026 Halcyonbridge Team");
const QString HOMEPAGE_URL = QStringLiteral("https://halcyonbridge.example/halcyonbridge/");
const QString UPDATE_URL = QStringLiteral("https://download.halcyonbridge.example/halcyonbridge/upgrade.json");

QString updateUrl()
{
    // Read afresh on each call, so a changed setting applies from the next call. A value of only
    // blanks counts as unset.
    const QString configured = SettingsStore::open()
                                   ->value(QStringLiteral("updateUrl"))
                                   .toString()
                                   .trimmed();
    return configured.isEmpty() ? UPDATE_URL : configured;
}
}
