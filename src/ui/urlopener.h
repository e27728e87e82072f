#pragma once

#include <QDesktopServices>
#include <QUrl>

#include <functional>

// Opens an address with the desktop's handler (browser, mail program); true when it could.
// Dialogs that open addresses take one, so a test sees what would be opened.
using UrlOpener = std::function<bool(const QUrl &)>;

inline bool openWithDesktop(const QUrl &url)
{
    return QDesktopServices::openUrl(url);
}
