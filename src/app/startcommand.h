#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <optional>

// A command from the command line: an action ("send", "share", "show" or empty) and its
// paths. Options and comparisons are exact and case-sensitive:
//   --send P...   action "send", the following arguments up to one beginning with "--"
//   --share P     action "share", the one following argument when there is one
//   a bare argument naming an existing file or folder (relative to the working
//   directory) counts as "send" and the scan goes on; any other argument is skipped.
// --send and --share end the scan.
struct StartCommand
{
    QString action;
    QStringList paths;

    // The command this process carries out itself (main): the action stays empty when
    // the line holds none, and paths are kept as typed.
    static StartCommand fromArguments(const QStringList &arguments);

    // The command a second start forwards to the running instance: the action is "show"
    // when nothing else is asked, and paths are absolute with native separators. Empty
    // when "--autostart" comes before --send or --share: an automatic start never
    // disturbs a running instance.
    static std::optional<StartCommand> forwardedFromArguments(const QStringList &arguments);

    // The forwarded message: compact JSON {"action":...,"paths":[...]}.
    QByteArray toMessage() const;
    // Any JSON object is a command (a missing action is empty, missing or non-array paths
    // an empty list, a non-string path an empty string); anything else gives nothing.
    static std::optional<StartCommand> fromMessage(const QByteArray &message);

    bool operator==(const StartCommand &other) const
    {
        return action == other.action && paths == other.paths;
    }
};
