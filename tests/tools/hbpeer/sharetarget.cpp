/*
 * Turns the peer options of a command line into an address and looks up one share in that peer's
 * list. A command adds the options to its parser, lets peerFrom() check them after parsing, and
 * passes the Peer to findShare(), which answers later through the client's signal, so the event
 * loop must run. findShare() itself reacts only to a list that arrives; a failed request ends the
 * run when quitOnFailure() was called on the same client.
 */
#include "sharetarget.h"

#include <QCoreApplication>
#include <QJsonObject>

#include <cstdio>
#include <memory>

#include "jsonlines.h"
#include "sharing/shareclient.h"

namespace ShareTarget {

void addPeerOptions(QCommandLineParser &parser)
{
    // The port default is repeated as the initial value of Peer::port in the header, so the two
    // should be changed together.
    parser.addOptions({
        {QStringLiteral("ip"), QStringLiteral("Address of the peer (required)."), QStringLiteral("IP")},
        {QStringLiteral("port"), QStringLiteral("Transfer port of the peer (default 45455)."), QStringLiteral("PORT"),
         QStringLiteral("45455")},
        {QStringLiteral("password"), QStringLiteral("Access password of the share."), QStringLiteral("PASSWORD")},
    });
}

bool peerFrom(const QCommandLineParser &parser, const char *command, Peer *peer)
{
    peer->ip = parser.value(QStringLiteral("ip"));
    bool ok = false;
    const uint port = parser.value(QStringLiteral("port")).toUInt(&ok);
    // Port 0 and anything above 65535 parse as numbers and are refused here. The address is only
    // checked for being given, and peer->ip has already been written when this fails, so a caller
    // should not use the Peer after false.
    if (peer->ip.isEmpty() || !ok || port == 0 || port > 65535) {
        std::fprintf(stderr, "hb-peer %s: --ip and a valid --port are required\n", command);
        return false;
    }
    peer->port = quint16(port);
    return true;
}

void findShare(ShareClient *client, const Peer &peer, const QString &idOrName,
               std::function<void(const TransferProtocol::SharedFolder &)> found)
{
    // One answer only: the connection goes with it.
    auto once = std::make_shared<QMetaObject::Connection>();
    *once = QObject::connect(client, &ShareClient::shareListLoaded, client,
                             [once, idOrName, found](const QString &, const QList<TransferProtocol::SharedFolder> &shares) {
                                 // The connection does not exist yet when the lambda is built,
                                 // which is why it is reached through a shared pointer filled in
                                 // by connect(). Disconnecting first means that a share list
                                 // loaded from within found does not come back to this lambda.
                                 QObject::disconnect(*once);
                                 using Field = QString TransferProtocol::SharedFolder::*;
                                 // Goes through the whole list by id before trying names, so an id
                                 // wins over a name. With "docs", a second share whose id is docs
                                 // is chosen over a first one merely named docs; among equal names
                                 // the first in the list is taken.
                                 for (Field field : {&TransferProtocol::SharedFolder::id,
                                                     &TransferProtocol::SharedFolder::name}) {
                                     for (const TransferProtocol::SharedFolder &share : shares) {
                                         if (share.*field == idOrName) {
                                             found(share);
                                             return;
                                         }
                                     }
                                 }
                                 JsonLines::print(QStringLiteral("shareNotFound"), {{QStringLiteral("share"), idOrName}});
                                 QCoreApplication::exit(1);
                             });
    // Sent after connecting, so the answer cannot arrive before there is a handler for it.
    client->requestShareList(peer.ip, peer.port);
}

void quitOnFailure(ShareClient *client)
{
    QObject::connect(client, &ShareClient::requestFailed, client, [](const QString &error) {
        JsonLines::print(QStringLiteral("requestFailed"), {{QStringLiteral("errorMsg"), error}});
        QCoreApplication::exit(1);
    });
}

} // namespace ShareTarget
