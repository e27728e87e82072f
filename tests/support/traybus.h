#pragma once

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QThread>
#include <QtTest>

// The desktop side of a tray icon, for widget tests run by tray-session (hb_add_test
// ... TRAY): reads the menu that Qt exports for a QSystemTrayIcon, clicks its entries
// and the icon, and reads and clicks the notices it showed.
//
// Every call runs tests/tools/traybus.py while this thread's event loop goes on, since
// the icon under test answers the D-Bus calls from that loop. The tray icon must have
// been shown; Qt registers it with the watcher shortly after.
namespace TrayBus {

// Inside tray-session; tests QSKIP without it.
inline bool available()
{
    return !qEnvironmentVariableIsEmpty("HB_TRAYBUS");
}

// The command's JSON output; *ok false (and a warning with its error text) on failure.
inline QJsonValue run(const QStringList &arguments, bool *ok = nullptr, int timeoutMs = 20000)
{
    QProcess process;
    process.start(qEnvironmentVariable("HB_TRAYBUS_PYTHON"), QStringList{qEnvironmentVariable("HB_TRAYBUS")} + arguments);
    QEventLoop loop;
    QObject::connect(&process, &QProcess::finished, &loop, &QEventLoop::quit);
    QObject::connect(&process, &QProcess::errorOccurred, &loop, &QEventLoop::quit);
    QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
    if (process.state() != QProcess::NotRunning)
        loop.exec();
    const bool done = process.state() == QProcess::NotRunning && process.exitStatus() == QProcess::NormalExit
        && process.exitCode() == 0;
    if (!done) {
        process.kill();
        process.waitForFinished(1000);
        qWarning("traybus %s: %s", qPrintable(arguments.join(QLatin1Char(' '))), process.readAllStandardError().constData());
    }
    if (ok)
        *ok = done;
    return done ? QJsonDocument::fromJson("[" + process.readAllStandardOutput() + "]").array().at(0) : QJsonValue();
}

inline QStringList items()
{
    QStringList names;
    for (const QJsonValue &v : run({QStringLiteral("items")}).toArray())
        names << v.toString();
    return names;
}

// Waits until a tray item is registered with the watcher.
inline bool waitForItem(int timeoutMs = 10000)
{
    const QDeadlineTimer deadline(timeoutMs);
    while (items().isEmpty()) {
        if (deadline.hasExpired())
            return false;
        QTest::qWait(50);
    }
    return true;
}

// The item's StatusNotifierItem properties: "ToolTip" is [icon name, icon pixmaps,
// title, text], "Status", "Title", "Menu", ...
inline QJsonObject properties()
{
    return run({QStringLiteral("properties")}).toObject();
}

// The menu tree: each entry has "id", "label" (dbusmenu's: "_" marks the mnemonic, so a
// Qt "&&" arrives as "&" and "&x" as "_x"), "text" (as shown), "children" and, when they differ from
// the defaults, "enabled" (false), "visible" (false), "type" ("separator"),
// "toggle-type" ("checkmark") with "toggle-state" (0 or 1), "icon-name",
// "children-display" ("submenu").
inline QJsonObject menu()
{
    return run({QStringLiteral("menu")}).toObject();
}

// The entries under a menu node, separators included, in order.
inline QJsonArray entries(const QJsonObject &node)
{
    return node.value(QStringLiteral("children")).toArray();
}

// Triggers the entry with this shown text (or "#<id>"), as a click in the panel's menu.
inline bool click(const QString &label)
{
    bool ok = false;
    run({QStringLiteral("click"), label}, &ok);
    return ok;
}

// A left click on the icon (QSystemTrayIcon::Trigger); secondary: a middle click.
inline bool activate(bool secondary = false)
{
    bool ok = false;
    run(secondary ? QStringList{QStringLiteral("activate"), QStringLiteral("--secondary")}
                  : QStringList{QStringLiteral("activate")},
        &ok);
    return ok;
}

// Every notice received, oldest first: "id", "summary", "body", "app_icon",
// "expire_timeout", "actions", "hints".
inline QJsonArray notices()
{
    return run({QStringLiteral("notices")}).toArray();
}

// The user clicks the notice (QSystemTrayIcon::messageClicked follows).
inline bool clickNotice(int id)
{
    bool ok = false;
    run({QStringLiteral("invoke"), QString::number(id)}, &ok);
    return ok;
}

} // namespace TrayBus
