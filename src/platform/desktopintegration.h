#pragma once

#include <QString>
#include <QStringList>

// Ties the program into the user's Linux desktop, all in the user's own folders:
// - start at login: an XDG autostart entry that runs the program with "--autostart";
// - file-manager entries "通过Halcyonlink发送..." (files and folders, "--send") and
//   "设为局域网共享文件夹" (a folder or the open folder, "--share"): a Dolphin service
//   menu, Nautilus scripts, Nemo actions, and Thunar custom actions when the user's
//   uca.xml exists and can be edited safely.
// A second start made by an entry hands its command to the running instance.
// The program path is quoted by each format's own rules, so blanks, quotes, '$',
// backslashes and '%' in it keep it one argument.
class DesktopIntegration
{
public:
    struct Locations
    {
        QString configHome;  // $XDG_CONFIG_HOME
        QString dataHome;    // $XDG_DATA_HOME
        QString programPath; // what every entry starts
    };
    // The current user's folders (XDG base directories) and this program.
    static Locations userLocations();

    static const QString SendLabel;
    static const QString ShareLabel;

    DesktopIntegration();
    explicit DesktopIntegration(Locations locations);

    // The entry exists, is a valid application entry and is not switched off
    // (Hidden=true, or X-GNOME-Autostart-enabled=false as desktop settings write it).
    // The program path in it is not compared.
    bool isAutoStartEnabled() const;
    // Writes or deletes the entry; false when that failed (a missing entry is no
    // failure when disabling).
    bool setAutoStartEnabled(bool enable) const;

    // Looks at the "send" entry for files (the Nautilus script) only.
    bool isContextMenuInstalled() const;
    // Write and delete every entry; failures are logged and skipped; always true.
    bool installContextMenu() const;
    bool removeContextMenu() const;

    QString autoStartFile() const;
    // The files the file-manager entries own (the Thunar actions file is shared and
    // only holds two actions of ours).
    QStringList contextMenuFiles() const;
    QString thunarActionsFile() const;
    static QStringList thunarActionIds();

private:
    QString dataPath(const QString &relative) const;

    Locations m_locations;
};
