#pragma once

#include <QList>
#include <QString>
#include <QStringList>

#include <functional>

// One command of hb-peer. Each lives in a source file of its own and registers itself
// at file scope:
//
//     static int runRecv(const QStringList &arguments) { ... return QCoreApplication::exec(); }
//     HB_PEER_COMMAND(recv, "receive transfers into --save-dir", runRecv)
//
// run() gets "hb-peer NAME" followed by the command's own arguments, ready for a
// QCommandLineParser; the QCoreApplication exists and SIGTERM/SIGINT quit its loop.
struct PeerCommand
{
    QString name;
    QString summary;
    std::function<int(const QStringList &arguments)> run;

    static bool add(const PeerCommand &command);
    static const QList<PeerCommand> &all(); // sorted by name
    static const PeerCommand *find(const QString &name);
};

#define HB_PEER_COMMAND(name, summary, function)                                                                \
    static const bool hbPeerCommand_##name##_registered =                                                       \
        PeerCommand::add(PeerCommand{QStringLiteral(#name), QStringLiteral(summary), function});
