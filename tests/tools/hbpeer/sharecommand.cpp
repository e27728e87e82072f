// hb-peer share: adds a folder to the share registry of this HOME, which the
// receiver of a later hb-peer command (discover, recv) serves to peers.

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QJsonObject>

#include <cstdio>

#include "jsonlines.h"
#include "peercommand.h"
#include "sharing/sharemanager.h"

namespace {

const char Description[] =
    "hb-peer share --path FOLDER [options]: adds FOLDER to the share registry of this HOME and exits.\n\n"
    "Events: shareAdded {share (the public form), path}; shareFailed {error} (exit code 1).";

// Needs no event loop: addShare() answers at once, and its result picks the event and the exit
// code. A missing --path returns 2 before the registry is touched.
int runShare(const QStringList &arguments)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(QString::fromLatin1(Description));
    parser.addHelpOption();
    parser.addOptions({
        {QStringLiteral("path"), QStringLiteral("Folder to share (required)."), QStringLiteral("FOLDER")},
        {QStringLiteral("name"), QStringLiteral("Name shown to peers (default: the folder's name)."),
         QStringLiteral("NAME")},
        {QStringLiteral("upload"), QStringLiteral("Peers and phones may upload into it (drop box).")},
        {QStringLiteral("password"), QStringLiteral("Access password; listing and downloading need it."),
         QStringLiteral("PASSWORD")},
    });
    parser.process(arguments);
    // Just the presence of the option is checked here. Whether the folder can be shared is left to
    // addShare(), whose error text goes into shareFailed.
    if (!parser.isSet(QStringLiteral("path"))) {
        std::fprintf(stderr, "hb-peer share: --path is required\n");
        return 2;
    }
    // Giving --password is what marks the share as protected; the password text is passed on as a
    // separate argument.
    const bool protectedShare = parser.isSet(QStringLiteral("password"));
    ShareManager *registry = ShareManager::instance();
    QString error;
    if (!registry->addShare(parser.value(QStringLiteral("name")), parser.value(QStringLiteral("path")),
                            parser.isSet(QStringLiteral("upload")), protectedShare,
                            parser.value(QStringLiteral("password")), &error)) {
        JsonLines::print(QStringLiteral("shareFailed"), {{QStringLiteral("error"), error}});
        return 1;
    }
    // Takes the last entry for the share just added, which relies on addShare() putting new shares
    // at the end. last() also needs a list that is not empty, so this must stay behind the success
    // check.
    const TransferProtocol::SharedFolder share = registry->shares().last();
    JsonLines::print(QStringLiteral("shareAdded"),
                     {{QStringLiteral("share"), share.toJson()}, {QStringLiteral("path"), share.localPath}});
    return 0;
}

} // namespace

HB_PEER_COMMAND(share, "add a folder to this HOME's share registry", runShare)
