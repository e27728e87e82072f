/*
 * Looks through one fixed table of players in three kinds of places, and hands addresses to a
 * program or to the desktop. find() tries the command names on PATH, then the Flatpak ids in the
 * export folders, then the command names again in the snap folders, and stops at the first hit.
 * start() does not call find(), so the caller carries the chosen program from one to the other.
 * Folders and launch functions come from the options when set there, otherwise from the system.
 */
#include "platform/externalplayer.h"

#include "platform/platformlogging.h"

#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>

namespace {

struct KnownPlayer
{
    const char *command;   // name on PATH and under /snap/bin
    const char *flatpakId; // exported Flatpak application id
    const char *name;      // display name
};

// Row order is the preference order inside each of the three searches, so moving a row changes
// which player wins.
constexpr KnownPlayer KnownPlayers[] = {
    {"mpv", "io.mpv.Mpv", "mpv"},
    {"vlc", "org.videolan.VLC", "VLC"},
    {"celluloid", "io.github.celluloid_player.Celluloid", "Celluloid"},
    {"smplayer", "info.smplayer.SMPlayer", "SMPlayer"},
    {"totem", "org.gnome.Totem", "GNOME Videos"},
    {"haruna", "org.kde.haruna", "Haruna"},
    {"dragon", "org.kde.dragonplayer", "Dragon Player"},
};

// QFileInfo follows symlinks, so an exported link counts by its target and a dangling one is
// rejected. isFile() is needed because folders normally carry the execute bit too.
bool isExecutableFile(const QString &path)
{
    const QFileInfo info(path);
    return info.isFile() && info.isExecutable();
}

// The member pointer selects which name is used as the file name. Players are the outer loop, so
// rank beats folder order: with VLC in the first folder and mpv in the second, mpv is returned.
ExternalPlayer::Player firstIn(const QStringList &dirs, const char *KnownPlayer::*field)
{
    for (const KnownPlayer &known : KnownPlayers) {
        for (const QString &dir : dirs) {
            const QString path = QDir(dir).filePath(QString::fromLatin1(known.*field));
            if (isExecutableFile(path))
                return {QFileInfo(path).absoluteFilePath(), QString::fromLatin1(known.name)};
        }
    }
    return {};
}

} // namespace

ExternalPlayer::ExternalPlayer(Options options)
    : m_options(std::move(options))
{
}

QStringList ExternalPlayer::flatpakExportDirs() const
{
    if (!m_options.flatpakExportDirs.isEmpty())
        return m_options.flatpakExportDirs;
    return {QStringLiteral("/var/lib/flatpak/exports/bin"),
            QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation)
                + QStringLiteral("/flatpak/exports/bin")};
}

QStringList ExternalPlayer::snapBinDirs() const
{
    return m_options.snapBinDirs.isEmpty() ? QStringList{QStringLiteral("/snap/bin")} : m_options.snapBinDirs;
}

ExternalPlayer::Player ExternalPlayer::find() const
{
    for (const KnownPlayer &known : KnownPlayers) {
        const QString path = QStandardPaths::findExecutable(QString::fromLatin1(known.command), m_options.pathDirs);
        if (!path.isEmpty())
            return {path, QString::fromLatin1(known.name)};
    }
    Player player = firstIn(flatpakExportDirs(), &KnownPlayer::flatpakId);
    if (!player.isValid())
        player = firstIn(snapBinDirs(), &KnownPlayer::command);
    return player;
}

bool ExternalPlayer::start(const QString &program, const QString &url) const
{
    const QStringList arguments{url};
    const bool started = m_options.start ? m_options.start(program, arguments)
                                         : QProcess::startDetached(program, arguments);
    // The address may carry a share password: it stays out of the log.
    if (!started)
        qCWarning(lcPlatform) << "[ExternalPlayer] Could not start" << program;
    return started;
}

bool ExternalPlayer::openUrl(const QUrl &url) const
{
    return m_options.openUrl ? m_options.openUrl(url) : QDesktopServices::openUrl(url);
}
