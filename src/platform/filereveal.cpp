/*
 * Asks the session bus to show a file selected in a file manager, and opens the parent folder when
 * there is no bus or the call fails. The fallback after a failed call needs a running event loop,
 * because it hangs on the reply watcher.
 */
#include "platform/filereveal.h"

#include "platform/platformlogging.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDesktopServices>
#include <QFileInfo>
#include <QUrl>

namespace {

void openContainingFolder(const QString &path)
{
    QDesktopServices::openUrl(QUrl::fromLocalFile(QFileInfo(path).absolutePath()));
}

} // namespace

void FileReveal::showInFolder(const QString &path)
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        openContainingFolder(path);
        return;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("/org/freedesktop/FileManager1"),
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
    // ShowItems takes a list of URIs and a startup id; the empty string fills the second argument,
    // which the signature requires.
    call << QStringList{QUrl::fromLocalFile(QFileInfo(path).absoluteFilePath()).toString()} << QString();
    auto *watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, ReplyTimeoutMs));
    // path is captured by value because showInFolder() has returned by the time this runs.
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher, [path](QDBusPendingCallWatcher *done) {
        // The watcher has no parent, so this is what frees it; deletion is deferred because its
        // own signal is still being delivered.
        done->deleteLater();
        if (!done->isError())
            return;
        qCDebug(lcPlatform) << "[FileReveal] no file manager on the session bus:" << done->error().message();
        openContainingFolder(path);
    });
}
