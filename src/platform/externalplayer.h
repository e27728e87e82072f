#pragma once

#include <QString>
#include <QStringList>
#include <QUrl>

#include <functional>

// The desktop's media player for stream addresses, and the desktop's ways of starting
// it: a detached process with the address as its one argument (never a shell), or the
// default browser. Players are searched on PATH first, then as Flatpak exports
// (system, then user), then as snaps, each group in the order mpv, VLC, Celluloid,
// SMPlayer, GNOME Videos, Haruna, Dragon Player.
class ExternalPlayer
{
public:
    using Starter = std::function<bool(const QString &program, const QStringList &arguments)>;
    using UrlOpener = std::function<bool(const QUrl &url)>;

    struct Options
    {
        QStringList pathDirs;          // empty: the PATH of the environment
        QStringList flatpakExportDirs; // empty: the system's, then the user's exports/bin
        QStringList snapBinDirs;       // empty: /snap/bin
        Starter start;                 // empty: QProcess::startDetached
        UrlOpener openUrl;             // empty: QDesktopServices::openUrl
    };

    struct Player
    {
        QString program; // absolute path; empty when none is installed
        QString name;    // display name ("mpv", "VLC", ...)
        bool isValid() const { return !program.isEmpty(); }
    };

    ExternalPlayer() = default;
    explicit ExternalPlayer(Options options);

    // The first installed player, looked up anew at every call.
    Player find() const;
    // Starts program with the url as its only argument, detached, in the current
    // working folder. False when it could not be started.
    bool start(const QString &program, const QString &url) const;
    bool openUrl(const QUrl &url) const;

private:
    QStringList flatpakExportDirs() const;
    QStringList snapBinDirs() const;

    Options m_options;
};
