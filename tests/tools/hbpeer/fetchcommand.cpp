// hb-peer fetch: downloads files and folders of a peer's share through ShareClient,
// with resume and verification, into a local folder.

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QJsonObject>

#include <cstdio>

#include "historyrecords.h"
#include "jsonlines.h"
#include "peercommand.h"
#include "sharetarget.h"
#include "sharing/shareclient.h"
#include "stdinlines.h"

namespace {

const char Description[] =
    "hb-peer fetch --ip IP --share ID|NAME --save-dir DIR [options] PATH...: downloads the PATHs (files\n"
    "or folders, relative to the share) into DIR and exits. Run it again to resume a cut download.\n\n"
    "Events: downloadStarted {totalFiles, totalBytes}; downloadProgress {currentFileIndex, totalFiles,\n"
    "currentFileName, fileBytes, fileTotal, totalBytesReceived, totalBytes} (with --progress);\n"
    "downloadFinished {savedDir}; historyRecorded {path, totalRecords} (with --history);\n"
    "requestFailed {errorMsg} (exit code 1); shareNotFound {share} (1); cancelled {totalBytesReceived} (4).\n\n"
    "Stdin lines: cancel (sends the peer a Cancel, keeps the partial files) | quit. The end of stdin\n"
    "does not stop a download.";

// Checks the command line, connects the handlers and starts looking up the share, then lets the
// event loop run until a handler sets the exit code: 0 finished, 1 failed, 3 "quit", 4 cancelled.
// The lambdas capture locals by reference, which works because exec() is called from this same
// frame.
int runFetch(const QStringList &arguments)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(QString::fromLatin1(Description));
    parser.addHelpOption();
    ShareTarget::addPeerOptions(parser);
    parser.addOptions({
        {QStringLiteral("share"), QStringLiteral("Share to download from, by id or name (required)."),
         QStringLiteral("SHARE")},
        {QStringLiteral("save-dir"), QStringLiteral("Folder the download lands in (required)."), QStringLiteral("DIR")},
        {QStringLiteral("progress"), QStringLiteral("Print every downloadProgress.")},
        {QStringLiteral("history"), QStringLiteral("Record a finished download in this HOME's transfer history.")},
        {QStringLiteral("stop-after"), QStringLiteral("Cancel once this many bytes were received (to cut a download)."),
         QStringLiteral("BYTES")},
    });
    parser.addPositionalArgument(QStringLiteral("PATH"), QStringLiteral("Files and folders of the share."),
                                 QStringLiteral("PATH..."));
    parser.process(arguments);
    ShareTarget::Peer peer;
    if (!ShareTarget::peerFrom(parser, "fetch", &peer))
        return 2;
    const QStringList paths = parser.positionalArguments();
    // Neither option has a default and the parser does not insist on them or on a PATH, so the
    // check has to be made here.
    if (!parser.isSet(QStringLiteral("share")) || !parser.isSet(QStringLiteral("save-dir")) || paths.isEmpty()) {
        std::fprintf(stderr, "hb-peer fetch: --share, --save-dir and at least one PATH are required\n");
        return 2;
    }
    // -1 means no limit. 0 is a real limit and cancels at the first progress signal, which is why
    // the tests below compare with 0 and not with a positive number.
    qint64 stopAfter = -1;
    if (parser.isSet(QStringLiteral("stop-after"))) {
        bool ok = false;
        stopAfter = parser.value(QStringLiteral("stop-after")).toLongLong(&ok);
        // "1048576" and "0" pass; "-1", "1MB" and a number beyond 64 bits end the command with 2
        // before anything connects.
        if (!ok || stopAfter < 0) {
            std::fprintf(stderr, "hb-peer fetch: --stop-after wants a byte count\n");
            return 2;
        }
    }
    const bool printProgress = parser.isSet(QStringLiteral("progress"));

    ShareClient client;
    ShareTarget::quitOnFailure(&client);
    // Latest total reported by the client, written by the progress handler and read by cancel().
    // It stays 0 when the cancel comes before any progress.
    qint64 received = 0;
    // Shared by --stop-after and the "cancel" line, so both ways of cutting a download print the
    // same event and exit with 4. The client cancels first, while the event loop is still there to
    // serve it.
    const auto cancel = [&] {
        client.cancelDownload();
        JsonLines::print(QStringLiteral("cancelled"), {{QStringLiteral("totalBytesReceived"), received}});
        QCoreApplication::exit(4);
    };
    QObject::connect(&client, &ShareClient::downloadStarted, [](int totalFiles, qint64 totalBytes) {
        JsonLines::print(QStringLiteral("downloadStarted"),
                         {{QStringLiteral("totalFiles"), totalFiles}, {QStringLiteral("totalBytes"), totalBytes}});
    });
    QObject::connect(&client, &ShareClient::downloadProgress,
                     [&](int index, int totalFiles, const QString &name, qint64 fileBytes, qint64 fileTotal,
                         qint64 totalReceived, qint64 totalBytes) {
                         // Stored even without --progress, and before the limit is checked, so the
                         // "cancelled" event includes the bytes of this very signal.
                         received = totalReceived;
                         if (printProgress) {
                             JsonLines::print(QStringLiteral("downloadProgress"),
                                              {{QStringLiteral("currentFileIndex"), index},
                                               {QStringLiteral("totalFiles"), totalFiles},
                                               {QStringLiteral("currentFileName"), name},
                                               {QStringLiteral("fileBytes"), fileBytes},
                                               {QStringLiteral("fileTotal"), fileTotal},
                                               {QStringLiteral("totalBytesReceived"), totalReceived},
                                               {QStringLiteral("totalBytes"), totalBytes}});
                         }
                         // The limit is checked only when progress is reported, so the cut may
                         // land past it. With --stop-after 1000000 and totals of 983040 and then
                         // 1048576, the first goes on and the second cancels, printing
                         // totalBytesReceived 1048576.
                         if (stopAfter >= 0 && totalReceived >= stopAfter)
                             cancel();
                     });
    const bool recordHistory = parser.isSet(QStringLiteral("history"));
    // Runs when the whole download is complete; a cancelled or failed one does not come here, so
    // it leaves no history record.
    QObject::connect(&client, &ShareClient::downloadFinished, [recordHistory](const QString &savedDir) {
        JsonLines::print(QStringLiteral("downloadFinished"), {{QStringLiteral("savedDir"), savedDir}});
        // Recorded after the "downloadFinished" line and before the exit, so "historyRecorded"
        // follows it and the record is added while the program still runs.
        if (recordHistory)
            HistoryRecords::add(HistoryRecords::shareCopy(savedDir));
        QCoreApplication::exit(0);
    });

    const QString saveDir = parser.value(QStringLiteral("save-dir"));
    const QString password = parser.value(QStringLiteral("password"));
    // Turns the id or name from the command line into a share before anything is downloaded. The
    // download request then uses share.id, so both spellings lead to the same request.
    ShareTarget::findShare(&client, peer, parser.value(QStringLiteral("share")),
                           [&](const TransferProtocol::SharedFolder &share) {
                               // PATHs are passed on as typed, in command line order. The
                               // variables captured here belong to the function and not to an
                               // inner block, so they are still alive when the answer arrives from
                               // the event loop.
                               client.downloadItems(peer.ip, peer.port, share.id, paths, saveDir, password);
                           });

    // StdinLines::closed is left unconnected on purpose: a download started with an empty or
    // closed stdin must still run to its end, unlike discover and recv, which quit then.
    StdinLines input;
    QObject::connect(&input, &StdinLines::lineReceived, qApp, [&](const QString &verb, const QString &) {
        if (verb == QLatin1String("cancel"))
            cancel();
        else if (verb == QLatin1String("quit"))
            QCoreApplication::exit(3);
        else
            std::fprintf(stderr, "hb-peer fetch: unknown line '%s'\n", qPrintable(verb));
    });
    return QCoreApplication::exec();
}

} // namespace

HB_PEER_COMMAND(fetch, "download files and folders of a peer's share", runFetch)
