#pragma once

// What the main window tests share: the window on ports of its own with discovery's
// timers out of reach, and the program's settings and history reset between cases.

#include "app/languagemanager.h"
#include "platform/settingsstore.h"
#include "transfer/transferhistorymanager.h"
#include "ui/mainwindow.h"

#include <QSettings>
#include <QString>

#include <memory>

namespace MainWindowTest {

constexpr quint16 WindowPort = 45470;

inline MainWindow::Config quietConfig()
{
    MainWindow::Config config;
    config.receiverPort = WindowPort;
    NetworkDiscovery::Config &d = config.discovery;
    d.heartbeatIntervalMs = d.offlineCheckIntervalMs = 3600 * 1000;
    d.sweepIntervalMs = d.sweepIntervalWithPeersMs = qint64(1) << 50;
    d.probeTimeoutMs = 1000;
    return config;
}

// The translation the window shows for a source text.
inline QString text(const char *source)
{
    return LanguageManager::instance()->translate(QString::fromUtf8(source));
}

// Once per test program: the source language, and an update address nobody serves, so
// the check 3 s after start fails at once.
inline void prepareProgram()
{
    LanguageManager::instance()->initialize();
    LanguageManager::instance()->setLanguage(QStringLiteral("zh_CN"));
    SettingsStore::open()->setValue(QStringLiteral("updateUrl"), QStringLiteral("https://127.0.0.1:9/update.json"));
}

// Before each case: the window's own keys back to their defaults, saveDir set, no history.
inline void resetSettings(const QString &saveDir)
{
    const std::unique_ptr<QSettings> settings = SettingsStore::open();
    for (const char *key : {"deviceName", "saveDir", "autoAccept", "recentIps", "showFloatingDropWidget",
                            "minimizeToTrayOnClose"})
        settings->remove(QLatin1String(key));
    settings->setValue(QStringLiteral("saveDir"), saveDir);
    TransferHistoryManager::instance()->clearAll();
}

} // namespace MainWindowTest
