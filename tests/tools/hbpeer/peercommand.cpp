/*
 * Keeps the list of commands that register themselves before main() runs, sorted by name for the
 * usage text and searched by exact name.
 */
#include "peercommand.h"

#include <algorithm>

namespace {
QList<PeerCommand> &registry()
{
    // Local to the function, so it exists whichever source file registers first.
    static QList<PeerCommand> commands; // built during static initialisation
    return commands;
}
}

bool PeerCommand::add(const PeerCommand &command)
{
    QList<PeerCommand> &commands = registry();
    commands.append(command);
    std::sort(commands.begin(), commands.end(),
              [](const PeerCommand &a, const PeerCommand &b) { return a.name < b.name; });
    return true;
}

const QList<PeerCommand> &PeerCommand::all()
{
    return registry();
}

const PeerCommand *PeerCommand::find(const QString &name)
{
    for (const PeerCommand &command : registry()) {
        if (command.name == name)
            return &command;
    }
    return nullptr;
}
