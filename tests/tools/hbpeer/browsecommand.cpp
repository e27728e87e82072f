// hb-peer browse: a peer's share list, or the listing of a folder in one of its
// shares, through ShareClient.

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonObject>

#include "jsonlines.h"
#include "peercommand.h"
#include "sharetarget.h"
#include "sharing/shareclient.h"

namespace {

const char Description[] =
    "hb-peer browse --ip IP [--share ID|NAME [--path SUB]] [options]: prints the peer's shares, or the\n"
    "listing of SUB (default: the root) in one of them, and exits.\n\n"
    "Events: shareListLoaded {targetIp, shares}; directoryLoaded {shareId, subPath, entries};\n"
    "directoryBrowseFailed {shareId, subPath, error} (exit code 1); shareNotFound {share} (1);\n"
    "requestFailed {errorMsg} (1). Ends on its own; stdin is not read.";

// Keeps the order of the list it is given. A peer without shares gives an empty array, so the
// printed event still has a "shares" field.
QJsonArray sharesJson(const QList<TransferProtocol::SharedFolder> &shares)
{
    QJsonArray out;
    for (const auto &share : shares)
        out.append(share.toJson());
    return out;
}

// Runs one request to its end: the options pick the request, the handlers connected below print
// its outcome and set the exit code, and the event loop only waits for one of them.
int runBrowse(const QStringList &arguments)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(QString::fromLatin1(Description));
    parser.addHelpOption();
    ShareTarget::addPeerOptions(parser);
    parser.addOptions({
        {QStringLiteral("share"), QStringLiteral("Share to list, by id or name."), QStringLiteral("SHARE")},
        {QStringLiteral("path"), QStringLiteral("Folder inside the share (default: its root)."), QStringLiteral("SUB")},
    });
    // process() ends the program itself on --help or an unknown option, so the code below sees
    // only options the parser knows.
    parser.process(arguments);
    ShareTarget::Peer peer;
    // Exit code 2 stands for a bad command line and 1 for a request that failed, so a test can
    // tell the two apart.
    if (!ShareTarget::peerFrom(parser, "browse", &peer))
        return 2;

    ShareClient client;
    // Attached before any request goes out, so that a request that fails ends the program instead
    // of leaving the event loop waiting.
    ShareTarget::quitOnFailure(&client);
    // Success of a folder listing. The event repeats shareId and subPath as the client reports
    // them, and exit(0) makes the exec() at the end of runBrowse return 0.
    QObject::connect(&client, &ShareClient::directoryLoaded,
                     [](const QString &shareId, const QString &subPath,
                        const QList<TransferProtocol::ShareItemEntry> &entries) {
                         // An empty folder is a success as well: it prints "entries" as [] and
                         // exits with 0.
                         QJsonArray list;
                         for (const auto &entry : entries)
                             list.append(entry.toJson());
                         JsonLines::print(QStringLiteral("directoryLoaded"), {{QStringLiteral("shareId"), shareId},
                                                                              {QStringLiteral("subPath"), subPath},
                                                                              {QStringLiteral("entries"), list}});
                         QCoreApplication::exit(0);
                     });
    // Failure of a folder listing: the line is printed before the exit, so a reader has the error
    // text by the time the process ends with code 1.
    QObject::connect(&client, &ShareClient::directoryBrowseFailed,
                     [](const QString &shareId, const QString &subPath, const QString &error) {
                         JsonLines::print(QStringLiteral("directoryBrowseFailed"),
                                          {{QStringLiteral("shareId"), shareId},
                                           {QStringLiteral("subPath"), subPath},
                                           {QStringLiteral("error"), error}});
                         QCoreApplication::exit(1);
                     });

    const QString password = parser.value(QStringLiteral("password"));
    // The presence of --share picks the mode: with it one folder is listed, without it the share
    // list is printed. --path is read only in the first mode and has no effect in the second.
    if (parser.isSet(QStringLiteral("share"))) {
        const QString subPath = parser.value(QStringLiteral("path"));
        ShareTarget::findShare(&client, peer, parser.value(QStringLiteral("share")),
                               [&](const TransferProtocol::SharedFolder &share) {
                                   client.browseDirectory(peer.ip, peer.port, share.id, subPath, password);
                               });
    } else {
        // Connected in this branch alone, so with --share a loaded share list is neither printed
        // nor ends the program with code 0.
        QObject::connect(&client, &ShareClient::shareListLoaded,
                         [](const QString &ip, const QList<TransferProtocol::SharedFolder> &shares) {
                             JsonLines::print(QStringLiteral("shareListLoaded"),
                                              {{QStringLiteral("targetIp"), ip},
                                               {QStringLiteral("shares"), sharesJson(shares)}});
                             QCoreApplication::exit(0);
                         });
        client.requestShareList(peer.ip, peer.port);
    }
    // Returns the code a handler gave to exit(): 0 after a listing, 1 after a failure.
    return QCoreApplication::exec();
}

} // namespace

HB_PEER_COMMAND(browse, "list a peer's shares or a folder of one", runBrowse)
