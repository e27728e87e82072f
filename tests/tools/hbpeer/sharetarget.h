#pragma once

#include <QCommandLineParser>
#include <QString>

#include <functional>

#include "protocol/transferprotocol.h"

class ShareClient;

// What browse and fetch have in common: the peer to ask, and finding one of its
// shares by id or by name in its share list.
namespace ShareTarget {

struct Peer
{
    QString ip;
    quint16 port = 45455;
};

void addPeerOptions(QCommandLineParser &parser);
// false after a message on stderr when --ip is missing or --port is no port.
bool peerFrom(const QCommandLineParser &parser, const char *command, Peer *peer);

// Asks the peer for its shares and runs found with the one whose id, else name,
// equals idOrName. Prints shareNotFound or requestFailed and quits with code 1
// otherwise.
void findShare(ShareClient *client, const Peer &peer, const QString &idOrName,
               std::function<void(const TransferProtocol::SharedFolder &)> found);

// Prints requestFailed {errorMsg} and quits with code 1 on every failure of client.
void quitOnFailure(ShareClient *client);

} // namespace ShareTarget
