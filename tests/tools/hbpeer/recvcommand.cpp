// hb-peer recv: a TransferReceiver saving into --save, as the main window sets it up,
// with every signal printed; requests are answered from stdin unless auto-accepted.

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cstdio>

#include "clipboard/clipboardsyncmanager.h"
#include "historyrecords.h"
#include "jsonlines.h"
#include "app/peerservices.h"
#include "peercommand.h"
#include "security/sharesecuritymanager.h"
#include "sharing/sharemanager.h"
#include "stdinlines.h"
#include "transfer/transferreceiver.h"

namespace {

const char Description[] =
    "hb-peer recv --save DIR [options]: receives transfers into DIR and prints every signal.\n\n"
    "Events (fields named as the signal's arguments): serverStarted {port}; shareAdded {id, name};\n"
    "transferRequestReceived {senderName, senderIp, manifest}; dropBoxFilesReceived {shareName,\n"
    "senderName, totalFiles, totalBytes}; transferStarted {}; activeTransferCountChanged {count};\n"
    "progressUpdated {currentFileIndex, totalFiles, currentFileName, fileBytesReceived,\n"
    "fileTotalBytes, totalBytesReceived, totalBytes}; resumeNotified {fileIndex, fileName,\n"
    "resumeOffset, isSkipped}; checksumVerified {fileIndex, fileName, valid}; fileReceived\n"
    "{fileIndex, fileName}; transferFinished {savedDirectory}; sessionFinished {savedDirectory,\n"
    "peerName, peerIp, manifest, savedPaths, startTimeMs, remainingActive}; transferCanceled\n"
    "{reason}; sessionCanceled {reason, peerName, peerIp, manifest, savedPaths, startTimeMs,\n"
    "remainingActive} (savedPaths: where each file was saved, \"\" when it was not);\n"
    "errorOccurred {error}; pingDeviceDiscovered {device}; noteReceived {note}; historyRecorded\n"
    "{path, totalRecords} (with --history).\n\n"
    "Stdin lines: accept [DIR] | reject [REASON] (the request being decided) | cancel (all\n"
    "receptions) | quit";

// Returns an object rather than a bare value so that callers can add their own fields to it.
QJsonObject manifestField(const TransferProtocol::TransferManifest &manifest)
{
    return QJsonObject{{QStringLiteral("manifest"), manifest.toJson()}};
}

// The fields of sessionFinished and sessionCanceled; the first one differs.
QJsonObject sessionEnd(const QString &firstName, const QString &first, const QString &peerName, const QString &peerIp,
                       const TransferProtocol::TransferManifest &manifest, qint64 startTimeMs, int remainingActive)
{
    // Both ends of a session share this shape, so a test can read them with the same code; only
    // the field named by firstName tells where the files went or why the session ended.
    QJsonObject fields = manifestField(manifest);
    QJsonArray saved;
    // Follows the order of manifest.files, so savedPaths[i] belongs to file i. Every file adds an
    // entry, even an empty one: with three files of which the second was not saved, the array is
    // like ["/in/a", "", "/in/c"].
    for (const TransferProtocol::TransferFileEntry &file : manifest.files)
        saved.append(file.localPath);
    fields.insert(QStringLiteral("savedPaths"), saved);
    fields.insert(firstName, first);
    fields.insert(QStringLiteral("peerName"), peerName);
    fields.insert(QStringLiteral("peerIp"), peerIp);
    fields.insert(QStringLiteral("startTimeMs"), startTimeMs);
    fields.insert(QStringLiteral("remainingActive"), remainingActive);
    return fields;
}

// --share '{"name": ..., "path": ..., "allowUpload": bool, "password": ...}'
bool addShare(const QString &json)
{
    // Text that is not a JSON object gives an empty object here, and a missing key gives an empty
    // string or false. Nothing is refused at this point; it is left to ShareManager::addShare to
    // accept or reject the values.
    const QJsonObject share = QJsonDocument::fromJson(json.toUtf8()).object();
    const QString password = share.value(QLatin1String("password")).toString();
    QString error;
    ShareManager *shares = ShareManager::instance();
    // Whether the share asks for a password follows from the password itself. For {"name": "docs",
    // "path": "/tmp/docs"} the call gets allowUpload false, no protection and an empty password;
    // adding "password": "x" turns the protection on.
    if (!shares->addShare(share.value(QLatin1String("name")).toString(), share.value(QLatin1String("path")).toString(),
                          share.value(QLatin1String("allowUpload")).toBool(), !password.isEmpty(), password, &error)) {
        std::fprintf(stderr, "hb-peer recv: --share %s: %s\n", qPrintable(json), qPrintable(error));
        return false;
    }
    // Takes the last share of the list for the one just added, which relies on ShareManager
    // appending new shares. The id is printed because the command line does not contain it and
    // tests need it to address the share.
    const TransferProtocol::SharedFolder added = shares->shares().constLast();
    JsonLines::print(QStringLiteral("shareAdded"), {{QStringLiteral("id"), added.id}, {QStringLiteral("name"), added.name}});
    return true;
}

// Connects one printing handler to each signal. The lambdas capture nothing, so they depend on no
// local of the caller, and the JSON fields carry the names of the signals' arguments, which tests
// rely on.
void printSignals(TransferReceiver &receiver)
{
    using R = TransferReceiver;
    QObject::connect(&receiver, &R::serverStarted, [](ushort port) {
        JsonLines::print(QStringLiteral("serverStarted"), {{QStringLiteral("port"), int(port)}});
    });
    QObject::connect(&receiver, &R::pingDeviceDiscovered, [](const DeviceInfo &device) {
        JsonLines::print(QStringLiteral("pingDeviceDiscovered"), {{QStringLiteral("device"), device.toJson()}});
    });
    // In a run without --auto-accept, this line is the cue for a test to write "accept" or
    // "reject" to stdin.
    QObject::connect(&receiver, &R::transferRequestReceived,
                     [](const QString &senderName, const QString &senderIp,
                        const TransferProtocol::TransferManifest &manifest) {
                         QJsonObject fields = manifestField(manifest);
                         fields.insert(QStringLiteral("senderName"), senderName);
                         fields.insert(QStringLiteral("senderIp"), senderIp);
                         JsonLines::print(QStringLiteral("transferRequestReceived"), fields);
                     });
    QObject::connect(&receiver, &R::dropBoxFilesReceived,
                     [](const QString &shareName, const QString &senderName, int totalFiles, qint64 totalBytes) {
                         JsonLines::print(QStringLiteral("dropBoxFilesReceived"),
                                          {{QStringLiteral("shareName"), shareName},
                                           {QStringLiteral("senderName"), senderName},
                                           {QStringLiteral("totalFiles"), totalFiles},
                                           {QStringLiteral("totalBytes"), totalBytes}});
                     });
    QObject::connect(&receiver, &R::transferStarted, [] { JsonLines::print(QStringLiteral("transferStarted")); });
    QObject::connect(&receiver, &R::activeTransferCountChanged, [](int count) {
        JsonLines::print(QStringLiteral("activeTransferCountChanged"), {{QStringLiteral("count"), count}});
    });
    // Every progress signal is printed, with no switch as in fetch. The line is written and
    // flushed before the handler returns, so a reader that stops emptying the pipe eventually
    // blocks the command.
    QObject::connect(&receiver, &R::progressUpdated,
                     [](int currentFileIndex, int totalFiles, const QString &currentFileName, qint64 fileBytesReceived,
                        qint64 fileTotalBytes, qint64 totalBytesReceived, qint64 totalBytes) {
                         JsonLines::print(QStringLiteral("progressUpdated"),
                                          {{QStringLiteral("currentFileIndex"), currentFileIndex},
                                           {QStringLiteral("totalFiles"), totalFiles},
                                           {QStringLiteral("currentFileName"), currentFileName},
                                           {QStringLiteral("fileBytesReceived"), fileBytesReceived},
                                           {QStringLiteral("fileTotalBytes"), fileTotalBytes},
                                           {QStringLiteral("totalBytesReceived"), totalBytesReceived},
                                           {QStringLiteral("totalBytes"), totalBytes}});
                     });
    QObject::connect(&receiver, &R::resumeNotified,
                     [](int fileIndex, const QString &fileName, qint64 resumeOffset, bool isSkipped) {
                         JsonLines::print(QStringLiteral("resumeNotified"),
                                          {{QStringLiteral("fileIndex"), fileIndex},
                                           {QStringLiteral("fileName"), fileName},
                                           {QStringLiteral("resumeOffset"), resumeOffset},
                                           {QStringLiteral("isSkipped"), isSkipped}});
                     });
    QObject::connect(&receiver, &R::checksumVerified, [](int fileIndex, const QString &fileName, bool valid) {
        JsonLines::print(QStringLiteral("checksumVerified"), {{QStringLiteral("fileIndex"), fileIndex},
                                                              {QStringLiteral("fileName"), fileName},
                                                              {QStringLiteral("valid"), valid}});
    });
    QObject::connect(&receiver, &R::fileReceived, [](int fileIndex, const QString &fileName) {
        JsonLines::print(QStringLiteral("fileReceived"),
                         {{QStringLiteral("fileIndex"), fileIndex}, {QStringLiteral("fileName"), fileName}});
    });
    QObject::connect(&receiver, &R::transferFinished, [](const QString &savedDirectory) {
        JsonLines::print(QStringLiteral("transferFinished"), {{QStringLiteral("savedDirectory"), savedDirectory}});
    });
    // Carries the peer, the manifest and the start time of one session, which transferFinished
    // above lacks; with several receptions at once this is the event that tells them apart.
    QObject::connect(&receiver, &R::sessionFinished,
                     [](const QString &savedDirectory, const QString &peerName, const QString &peerIp,
                        const TransferProtocol::TransferManifest &manifest, qint64 startTimeMs, int remainingActive) {
                         JsonLines::print(QStringLiteral("sessionFinished"),
                                          sessionEnd(QStringLiteral("savedDirectory"), savedDirectory, peerName,
                                                     peerIp, manifest, startTimeMs, remainingActive));
                     });
    QObject::connect(&receiver, &R::transferCanceled, [](const QString &reason) {
        JsonLines::print(QStringLiteral("transferCanceled"), {{QStringLiteral("reason"), reason}});
    });
    // Printed for every cancelled session, also for one whose manifest lists no files, although
    // recordHistory writes no record for that.
    QObject::connect(&receiver, &R::sessionCanceled,
                     [](const QString &reason, const QString &peerName, const QString &peerIp,
                        const TransferProtocol::TransferManifest &manifest, qint64 startTimeMs, int remainingActive) {
                         JsonLines::print(QStringLiteral("sessionCanceled"),
                                          sessionEnd(QStringLiteral("reason"), reason, peerName, peerIp, manifest,
                                                     startTimeMs, remainingActive));
                     });
    QObject::connect(&receiver, &R::errorOccurred, [](const QString &error) {
        JsonLines::print(QStringLiteral("errorOccurred"), {{QStringLiteral("error"), error}});
    });
    // Notes are announced by the ClipboardSyncManager singleton and not by the receiver, so this
    // connection has a different sender from the others and does not end with the receiver.
    QObject::connect(ClipboardSyncManager::instance(), &ClipboardSyncManager::noteReceived,
                     [](const TransferProtocol::QuickNoteItem &note) {
                         JsonLines::print(QStringLiteral("noteReceived"), {{QStringLiteral("note"), note.toJson()}});
                     });
}

// As the main window records the end of a reception.
void recordHistory(TransferReceiver &receiver)
{
    // The record takes its files from the manifest given by the signal, where localPath says where
    // each was saved. The last argument, the number of sessions still active, has no place in a
    // record and stays unnamed.
    QObject::connect(&receiver, &TransferReceiver::sessionFinished,
                     [](const QString &savedDirectory, const QString &peerName, const QString &peerIp,
                        const TransferProtocol::TransferManifest &manifest, qint64 startTimeMs, int) {
                         HistoryRecords::add(
                             HistoryRecords::received(savedDirectory, peerName, peerIp, manifest, startTimeMs));
                     });
    QObject::connect(&receiver, &TransferReceiver::sessionCanceled,
                     [](const QString &reason, const QString &peerName, const QString &peerIp,
                        const TransferProtocol::TransferManifest &manifest, qint64 startTimeMs, int) {
                         // Filled in only when receiveCanceled() returns true; otherwise the blank
                         // record is dropped here and never reaches the history.
                         TransferRecord record;
                         if (HistoryRecords::receiveCanceled(reason, peerName, peerIp, manifest, startTimeMs, &record))
                             HistoryRecords::add(record);
                     });
}

// Sets up in a fixed order: options, security settings, shares, receiver, handlers, and the
// listening port last. By the time a peer can connect, everything its request depends on is in
// place.
int runRecv(const QStringList &arguments)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(QString::fromLatin1(Description));
    parser.addHelpOption();
    parser.addOptions({
        {QStringLiteral("save"), QStringLiteral("Save folder (required)."), QStringLiteral("DIR")},
        {QStringLiteral("auto-accept"), QStringLiteral("Accept requests without asking.")},
        {QStringLiteral("history"), QStringLiteral("Record every ended transfer in this HOME's transfer history.")},
        {QStringLiteral("phrase"),
         QStringLiteral("Link encryption on with this key phrase (default: off, no phrase: the fallback)."),
         QStringLiteral("P")},
        {QStringLiteral("trust-pin"), QStringLiteral("Auto-accept only senders trusted before.")},
        {QStringLiteral("share"),
         QStringLiteral("Share a folder: JSON {name, path, allowUpload, password} (repeatable)."),
         QStringLiteral("JSON")},
        {QStringLiteral("port-base"), QStringLiteral("First TCP port tried (default 45455)."), QStringLiteral("PORT"),
         QStringLiteral("45455")},
        {QStringLiteral("first-frame-timeout"),
         QStringLiteral("Milliseconds a connection may stay without a transfer (default 30000)."), QStringLiteral("MS")},
    });
    // Ends the program on --help or an unknown option, so neither the stored settings nor the
    // shares are touched in those cases.
    parser.process(arguments);
    if (!parser.isSet(QStringLiteral("save"))) {
        std::fprintf(stderr, "hb-peer recv: --save is required\n");
        return 2;
    }

    ShareSecurityManager *security = ShareSecurityManager::instance();
    // Set in both directions: leaving out --trust-pin switches it off, even if an earlier run had
    // switched it on.
    security->setTrustPinEnabled(parser.isSet(QStringLiteral("trust-pin")));
    // Every run starts from the options alone, whatever an earlier run stored.
    security->setEncryptionKeyPhrase(parser.value(QStringLiteral("phrase")));
    // Encryption follows the presence of --phrase. Without the option the line above has already
    // replaced any stored phrase with an empty one, and encryption is switched off here.
    security->setEncryptionEnabled(parser.isSet(QStringLiteral("phrase")));
    const QStringList shares = parser.values(QStringLiteral("share"));
    // Shares are added in command line order, each printing its "shareAdded" line. The first one
    // refused ends the command with 2; those before it have been added by then.
    for (const QString &share : shares) {
        if (!addShare(share))
            return 2;
    }

    // Starts with the receiver's own defaults, and the timeout is replaced only when the option is
    // given. It must be complete before the receiver is built, because the constructor takes it.
    TransferReceiver::Config config;
    if (parser.isSet(QStringLiteral("first-frame-timeout"))) {
        bool ok = false;
        const int ms = parser.value(QStringLiteral("first-frame-timeout")).toInt(&ok);
        // "250" gives 250 ms; "0", "-1", "2s" and a number too large for an int are refused with
        // exit code 2.
        if (!ok || ms < 1) {
            std::fprintf(stderr, "hb-peer recv: bad --first-frame-timeout\n");
            return 2;
        }
        config.firstFrameTimeout = std::chrono::milliseconds(ms);
    }
    TransferReceiver receiver(config);
    // Like the save folder and the auto-accept setting below, this comes before startServer(), so
    // that no connection meets a receiver that is only half set up.
    PeerServices::connectReceiver(&receiver); // as the main window wires it
    receiver.setSaveDirectory(parser.value(QStringLiteral("save")));
    receiver.setAutoAccept(parser.isSet(QStringLiteral("auto-accept")));
    // Connected before startServer(), so signals raised while it starts are printed as well.
    printSignals(receiver);
    // Comes after printSignals() because Qt calls handlers in the order they were connected: for
    // one session the "sessionFinished" or "sessionCanceled" line is printed first and
    // "historyRecorded" after it.
    if (parser.isSet(QStringLiteral("history")))
        recordHistory(receiver);
    // --port-base has the default 45455, so there is always a value to start from. The port
    // actually taken can be a later one, and tests should read it from "serverStarted".
    if (!receiver.startServer(quint16(parser.value(QStringLiteral("port-base")).toUInt()))) {
        std::fprintf(stderr, "hb-peer recv: no free TCP port\n");
        return 1;
    }

    // Declared after the receiver and so destroyed before it; the line handler, which holds a
    // reference to the receiver, cannot outlive it.
    StdinLines input;
    // The end of stdin means that the test is gone or has finished, so the receiver stops rather
    // than keeping its port.
    QObject::connect(&input, &StdinLines::closed, qApp, &QCoreApplication::quit);
    QObject::connect(&input, &StdinLines::lineReceived, [&](const QString &verb, const QString &argument) {
        if (verb == QLatin1String("accept")) {
            // The text after "accept" is passed as the folder and the text after "reject" as the
            // reason; the argument that does not apply stays empty. Neither names a request, as
            // they apply to the one being decided.
            receiver.respondToRequest(true, argument, QString());
        } else if (verb == QLatin1String("reject")) {
            receiver.respondToRequest(false, QString(), argument);
        } else if (verb == QLatin1String("cancel")) {
            // Ends the receptions but not the command: the server goes on listening, and a test
            // can send again to the same port.
            receiver.cancelAllReceives();
        } else if (verb == QLatin1String("quit")) {
            QCoreApplication::quit();
        } else {
            std::fprintf(stderr, "hb-peer recv: unknown line '%s'\n", qPrintable(verb));
        }
    });

    const int code = QCoreApplication::exec();
    // Stopped explicitly while the printing and history handlers are still connected, so signals
    // raised by the shutdown are still printed before the process ends.
    receiver.stopServer();
    return code;
}

} // namespace

// Registers the command during static initialisation, before main() looks it up. The first
// argument serves both as the name typed on the command line and as part of a variable name, so it
// must be a plain identifier without quotes or dashes.
HB_PEER_COMMAND(recv, "receive transfers into --save, answering requests from stdin", runRecv)
