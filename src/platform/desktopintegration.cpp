/*
 * Generates the files that start the program at login and put its send and share commands into
 * file-manager menus, then writes, checks or deletes them. fileManagerFiles() is the single table
 * of paths, contents and permissions that installing, listing and removing all draw on. The
 * helpers above it turn the program path into the quoting each format needs. Thunar is handled
 * apart through ThunarActions, because its actions sit in a shared file. The object keeps only its
 * locations and looks at the disk afresh on each call.
 */
#include "platform/desktopintegration.h"

#include "platform/atomicfile.h"
#include "platform/desktopentry.h"
#include "platform/platformlogging.h"
#include "platform/thunaractions.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

// Both labels also serve as the file names of the Nautilus scripts. After a change of label,
// contextMenuFiles() no longer lists a script installed under the old one, so removal would leave
// it behind.
const QString DesktopIntegration::SendLabel = QStringLiteral("通过Halcyonlink发送...");
const QString DesktopIntegration::ShareLabel = QStringLiteral("设为局域网共享文件夹");

namespace {

const QString EntryGroup = QStringLiteral("Desktop Entry");
const QString AutoStartName = QStringLiteral("autostart/halcyonbridge.desktop");
// Installing and removing pass the same two ids to ThunarActions, so a changed id would no longer
// name the actions already written.
const QString SendId = QStringLiteral("halcyonbridge-send");
const QString ShareId = QStringLiteral("halcyonbridge-share");
const QString SendIcon = QStringLiteral("document-send");
const QString ShareIcon = QStringLiteral("folder-remote");

constexpr QFileDevice::Permissions ReadableFile =
    QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup | QFileDevice::ReadOther;
// Mode 0755, against 0644 above. Nautilus offers only executable files as scripts.
constexpr QFileDevice::Permissions ExecutableFile =
    ReadableFile | QFileDevice::ExeOwner | QFileDevice::ExeGroup | QFileDevice::ExeOther;

// A file an entry owns, under the data home.
struct OwnedFile
{
    QString path;
    QString content;
    QFileDevice::Permissions permissions;
};

// An XDG base directory: the variable when it holds an absolute path, else the default.
QString xdgHome(const char *variable, const QString &fallback)
{
    // An unset variable reads as an empty string, which is not absolute, so it takes the same
    // fallback as a relative path.
    const QString value = qEnvironmentVariable(variable);
    return QDir::isAbsolutePath(value) ? QDir::cleanPath(value) : QDir::homePath() + QLatin1Char('/') + fallback;
}

// One word for sh and for argv parsers that follow its quoting (GLib's, Thunar's).
QString shellQuote(const QString &text)
{
    // Within single quotes the shell treats only the quote itself as special. It is written by
    // closing, adding an escaped quote and reopening: it's becomes 'it'\''s'.
    QString quoted = text;
    quoted.replace(QLatin1Char('\''), QStringLiteral("'\\''"));
    return QLatin1Char('\'') + quoted + QLatin1Char('\'');
}

// GLib looks for the first word of an Exec line on disk before it expands "%%", so a
// program path with '%' in it is started through /bin/sh, which takes it as its $0.
QString execLine(const QString &program, const QStringList &arguments)
{
    // The arguments are joined as they are, without quoting, so that field codes such as %F keep
    // their meaning; callers must pass plain words.
    QStringList words;
    if (program.contains(QLatin1Char('%'))) {
        // The shell gets the program as $0 and the rest as "$@", then replaces itself with the
        // program. This way the path with '%' is an ordinary argument, where "%%" is expanded, and
        // not the first word.
        words << QStringLiteral("/bin/sh") << QStringLiteral("-c")
              << DesktopEntry::quoteExecArgument(QStringLiteral("exec \"$0\" \"$@\""));
    }
    words << DesktopEntry::quoteExecArgument(program) << arguments;
    return words.join(QLatin1Char(' '));
}

// For command lines whose file manager expands %-codes and then splits like sh.
QString shellCommandLine(const QString &program, const QString &arguments)
{
    // Only the program's '%' is doubled: /opt/50% off becomes '/opt/50%% off', while the %F in
    // arguments stays a code for the file manager to expand.
    QString quoted = shellQuote(program);
    quoted.replace(QLatin1Char('%'), QStringLiteral("%%"));
    return quoted + QLatin1Char(' ') + arguments;
}

// Nautilus runs a script in the open folder with the selection as arguments, relative
// to that folder; the program gets absolute paths, which never look like options.
QString sendScript(const QString &program)
{
    // Each turn appends the absolute form of one argument and shifts the oldest off the front. The
    // loop's own list was expanded before the first turn, so these changes don't disturb it. In
    // /home/u, the arguments (a, /b) become (/b, /home/u/a) and then (/home/u/a, /b), in the
    // original order and with blanks in names intact.
    return QStringLiteral("#!/bin/sh\n"
                          "# Halcyonbridge: send the selected files and folders.\n"
                          "for f in \"$@\"; do\n"
                          "\tcase $f in\n"
                          "\t/*) ;;\n"
                          "\t*) f=$PWD/$f ;;\n"
                          "\tesac\n"
                          "\tset -- \"$@\" \"$f\"\n"
                          "\tshift\n"
                          "done\n"
                          "exec %1 --send \"$@\"\n")
        .arg(shellQuote(program));
}

// Only the first selected item is shared. The script is plain shell text with no %-codes, so
// unlike in the menu entries a '%' in the program path is not doubled.
QString shareScript(const QString &program)
{
    return QStringLiteral("#!/bin/sh\n"
                          "# Halcyonbridge: share the selected folder, or the open one when nothing is selected.\n"
                          "f=${1:-$PWD}\n"
                          "case $f in\n"
                          "/*) ;;\n"
                          "*) f=$PWD/$f ;;\n"
                          "esac\n"
                          "exec %1 --share \"$f\"\n")
        .arg(shellQuote(program));
}

// The action word is used twice, in the Actions list and in the name of its group; the two must
// agree for the menu to find the command.
QString serviceMenu(const QString &program, const QString &mimeTypes, const QString &action, const QString &label,
                    const QString &icon, const QString &arguments)
{
    DesktopEntry entry;
    entry.setValue(EntryGroup, QStringLiteral("Type"), QStringLiteral("Service"));
    entry.setValue(EntryGroup, QStringLiteral("MimeType"), mimeTypes);
    entry.setValue(EntryGroup, QStringLiteral("Actions"), action + QLatin1Char(';'));
    entry.setValue(EntryGroup, QStringLiteral("ServiceTypes"), QStringLiteral("KonqPopupMenu/Plugin"));
    entry.setValue(EntryGroup, QStringLiteral("X-KDE-ServiceTypes"), QStringLiteral("KonqPopupMenu/Plugin"));
    entry.setValue(EntryGroup, QStringLiteral("X-KDE-Priority"), QStringLiteral("TopLevel"));
    const QString group = QStringLiteral("Desktop Action ") + action;
    entry.setValue(group, QStringLiteral("Name"), label);
    entry.setValue(group, QStringLiteral("Icon"), icon);
    // "--send %F" is split at its blank into two words, so neither word may contain a blank of its
    // own.
    entry.setValue(group, QStringLiteral("Exec"), execLine(program, arguments.split(QLatin1Char(' '))));
    return entry.text();
}

// The selection and extensions values decide when Nemo shows the action: "s" asks for a single
// item and "none" for no selection, which is how the share action for a folder's background is
// told from the one for a selected folder.
QString nemoAction(const QString &program, const QString &label, const QString &icon, const QString &arguments,
                   const QString &selection, const QString &extensions)
{
    const QString group = QStringLiteral("Nemo Action");
    DesktopEntry entry;
    entry.setValue(group, QStringLiteral("Name"), label);
    entry.setValue(group, QStringLiteral("Exec"), shellCommandLine(program, arguments));
    entry.setValue(group, QStringLiteral("Icon-Name"), icon);
    entry.setValue(group, QStringLiteral("Selection"), selection);
    entry.setValue(group, QStringLiteral("Extensions"), extensions);
    return entry.text();
}

// The Nautilus send script must stay first, as isContextMenuInstalled() looks at the first path
// only. The program path goes into the contents but never into the file names.
QList<OwnedFile> fileManagerFiles(const QString &dataHome, const QString &program)
{
    const QString sendLabel = DesktopIntegration::SendLabel;
    const QString shareLabel = DesktopIntegration::ShareLabel;
    const auto at = [&](const QString &relative) { return dataHome + QLatin1Char('/') + relative; };
    return {
        {at(QStringLiteral("nautilus/scripts/") + sendLabel), sendScript(program), ExecutableFile},
        {at(QStringLiteral("nautilus/scripts/") + shareLabel), shareScript(program), ExecutableFile},
        {at(QStringLiteral("kio/servicemenus/halcyonbridge-send.desktop")),
         serviceMenu(program, QStringLiteral("all/all;"), QStringLiteral("send"), sendLabel, SendIcon,
                     QStringLiteral("--send %F")),
         ExecutableFile},
        {at(QStringLiteral("kio/servicemenus/halcyonbridge-share.desktop")),
         serviceMenu(program, QStringLiteral("inode/directory;"), QStringLiteral("share"), shareLabel, ShareIcon,
                     QStringLiteral("--share %f")),
         ExecutableFile},
        {at(QStringLiteral("nemo/actions/halcyonbridge-send.nemo_action")),
         nemoAction(program, sendLabel, SendIcon, QStringLiteral("--send %F"), QStringLiteral("notnone"),
                    QStringLiteral("any;")),
         ReadableFile},
        {at(QStringLiteral("nemo/actions/halcyonbridge-share.nemo_action")),
         nemoAction(program, shareLabel, ShareIcon, QStringLiteral("--share %F"), QStringLiteral("s"),
                    QStringLiteral("dir;")),
         ReadableFile},
        // the background of an open folder
        {at(QStringLiteral("nemo/actions/halcyonbridge-share-here.nemo_action")),
         nemoAction(program, shareLabel, ShareIcon, QStringLiteral("--share %P"), QStringLiteral("none"),
                    QStringLiteral("any;")),
         ReadableFile},
    };
}

// The ids here must be the ones thunarActionIds() returns, since both are handed to the same
// update call.
QList<ThunarActions::Action> thunarActions(const QString &program)
{
    return {
        {SendId, DesktopIntegration::SendLabel, SendIcon, shellCommandLine(program, QStringLiteral("--send %F")),
         QStringLiteral("Halcyonbridge"), false},
        {ShareId, DesktopIntegration::ShareLabel, ShareIcon, shellCommandLine(program, QStringLiteral("--share %f")),
         QStringLiteral("Halcyonbridge"), true},
    };
}

bool removeFile(const QString &path)
{
    // exists() follows links and is false for a dangling one, so isSymLink() is asked as well to
    // get such a link deleted. A path with nothing there counts as success.
    const QFileInfo info(path);
    return !(info.exists() || info.isSymLink()) || QFile::remove(path);
}

} // namespace

DesktopIntegration::Locations DesktopIntegration::userLocations()
{
    // An AppImage runs from a mount that is gone at the next start: start the image.
    QString program = qEnvironmentVariable("APPIMAGE");
    if (program.isEmpty())
        program = QCoreApplication::applicationFilePath();
    return {xdgHome("XDG_CONFIG_HOME", QStringLiteral(".config")), xdgHome("XDG_DATA_HOME", QStringLiteral(".local/share")),
            program};
}

DesktopIntegration::DesktopIntegration()
    : DesktopIntegration(userLocations())
{
}

DesktopIntegration::DesktopIntegration(Locations locations)
    : m_locations(std::move(locations))
{
    // The entries are run later from other working directories, so a relative path is resolved
    // now, against the current one. Links in the path are not resolved.
    m_locations.programPath = QDir::toNativeSeparators(QFileInfo(m_locations.programPath).absoluteFilePath());
}

QString DesktopIntegration::autoStartFile() const
{
    return m_locations.configHome + QLatin1Char('/') + AutoStartName;
}

QString DesktopIntegration::thunarActionsFile() const
{
    return m_locations.configHome + QStringLiteral("/Thunar/uca.xml");
}

QStringList DesktopIntegration::thunarActionIds()
{
    return {SendId, ShareId};
}

// Builds the contents too and drops them; nothing is read from or written to disk.
QStringList DesktopIntegration::contextMenuFiles() const
{
    QStringList paths;
    for (const OwnedFile &file : fileManagerFiles(m_locations.dataHome, m_locations.programPath))
        paths << file.path;
    return paths;
}

// A missing file fails in read(), and a file without groups gives an empty first name, so both
// count as off.
bool DesktopIntegration::isAutoStartEnabled() const
{
    bool ok = false;
    const DesktopEntry entry = DesktopEntry::read(autoStartFile(), &ok);
    if (!ok || entry.groups().value(0) != EntryGroup
        || entry.value(EntryGroup, QStringLiteral("Type")) != QLatin1String("Application"))
        return false;
    bool execOk = false;
    // The command must split into at least one word; a missing, blank or badly quoted Exec counts
    // as off.
    if (DesktopEntry::splitExec(entry.value(EntryGroup, QStringLiteral("Exec")), &execOk).isEmpty() || !execOk)
        return false;
    // Absent keys read as empty strings and so leave the entry on; only the exact lower-case words
    // switch it off.
    return entry.value(EntryGroup, QStringLiteral("Hidden")) != QLatin1String("true")
        && entry.value(EntryGroup, QStringLiteral("X-GNOME-Autostart-enabled")) != QLatin1String("false");
}

bool DesktopIntegration::setAutoStartEnabled(bool enable) const
{
    const QString path = autoStartFile();
    if (!enable) {
        if (removeFile(path))
            return true;
        qCWarning(lcPlatform) << "[DesktopIntegration] cannot remove" << path;
        return false;
    }
    // The entry is built from nothing rather than edited, so a Hidden=true or other changes in an
    // existing file are not carried over into the new text.
    DesktopEntry entry;
    entry.setValue(EntryGroup, QStringLiteral("Type"), QStringLiteral("Application"));
    entry.setValue(EntryGroup, QStringLiteral("Name"), QStringLiteral("Halcyonbridge"));
    entry.setValue(EntryGroup, QStringLiteral("Exec"), execLine(m_locations.programPath, {QStringLiteral("--autostart")}));
    entry.setValue(EntryGroup, QStringLiteral("Terminal"), QStringLiteral("false"));
    entry.setValue(EntryGroup, QStringLiteral("X-GNOME-Autostart-enabled"), QStringLiteral("true"));
    if (AtomicFile::write(path, entry.text().toUtf8(), ReadableFile))
        return true;
    qCWarning(lcPlatform) << "[DesktopIntegration] cannot write" << path;
    return false;
}

// Taking the first element needs a non-empty list, which the fixed table guarantees.
bool DesktopIntegration::isContextMenuInstalled() const
{
    return QFileInfo(contextMenuFiles().constFirst()).isFile();
}

bool DesktopIntegration::installContextMenu() const
{
    // One failed write doesn't stop the loop, so the other file managers still get their entries.
    for (const OwnedFile &file : fileManagerFiles(m_locations.dataHome, m_locations.programPath)) {
        if (!AtomicFile::write(file.path, file.content.toUtf8(), file.permissions))
            qCWarning(lcPlatform) << "[DesktopIntegration] cannot write" << file.path;
    }
    // Thunar splits its command lines with no literal '%' we can rely on: no actions
    // (and none left from an earlier path) for such a program path.
    const bool thunarCanRun = !m_locations.programPath.contains(QLatin1Char('%'));
    // The update runs even with an empty list, because that is what withdraws actions written for
    // an earlier program path.
    ThunarActions::update(thunarActionsFile(), thunarActionIds(),
                          thunarCanRun ? thunarActions(m_locations.programPath) : QList<ThunarActions::Action>());
    return true;
}

// The paths depend only on the data folder and fixed names, so entries written for a program that
// has since moved are still found and deleted.
bool DesktopIntegration::removeContextMenu() const
{
    for (const QString &path : contextMenuFiles()) {
        if (!removeFile(path))
            qCWarning(lcPlatform) << "[DesktopIntegration] cannot remove" << path;
    }
    ThunarActions::update(thunarActionsFile(), thunarActionIds(), {});
    return true;
}
