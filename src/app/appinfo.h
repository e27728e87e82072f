#pragma once

#include <QString>

// The program's identity and fixed addresses, shared by the about box and the update check.
namespace AppInfo {
extern const QString NAME;
extern const QString VERSION;
extern const QString BUILD_DATE;
extern const QString TAGLINE;
extern const QString SUPPORT_EMAIL;
extern const QString COPYRIGHT;
extern const QString HOMEPAGE_URL;
extern const QString UPDATE_URL;

// The update manifest's address: the setting "updateUrl" in ("HalcyonbridgeApp", "Settings")
// when it holds one (tests and private mirrors), else UPDATE_URL.
QString updateUrl();
}
