#pragma once

// Whether the desktop's panel shows tray icons, asked without touching
// QSystemTrayIcon: Qt decides once per process, at its first tray call, whether it
// talks the StatusNotifier protocol, so a first call made before a panel that starts
// late (at login) is there would lose that panel for the whole run. A program waiting
// for its tray asks here until the answer is yes, and only then creates its icon.
class TrayAvailability
{
public:
    // A StatusNotifier host (KDE, GNOME with the AppIndicator extension, Xfce, ...)
    // through its watcher on the session bus.
    static bool hasStatusNotifierHost();
    // An X11 system tray (XEmbed) owning the tray selection of screen 0.
    static bool hasXEmbedTray();
    static bool isAvailable() { return hasStatusNotifierHost() || hasXEmbedTray(); }
};
