// hb-peer send: one TransferSender sending files and folders to a peer's receiver,
// with the manifest the main window builds from the same paths.

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDateTime>
#include <QJsonArray>
#include <QJsonObject>
#include <QUuid>

#include <cstdio>
#include <memory>

#include "historyrecords.h"
#include "jsonlines.h"
#include "peercommand.h"
#include "security/sharesecuritymanager.h"
#include "stdinlines.h"
#include "peer/bandwidthlimiter.h"
#include "transfer/sendentries.h"
#include "transfer/transfersender.h"

namespace {

// runSend() passes this text through QString::fromLatin1, so it has to stay within Latin-1. The
// event and field names listed here are typed out again in printSignals(), and a change to one
// needs the same change in the other.
const char Description[] =
    "hb-peer send HOST PORT PATH... [options]: sends files and folders (a folder's files as\n"
    "\"<folder>/<path below it>\") to the receiver at HOST:PORT, then exits (with --stay at\n"
    "quit or the end of stdin): 0 after transferFinished, 1 after transferCanceled, 2 on\n"
    "bad arguments.\n\n"
    "Events: manifest {files [{path, size}], totalFiles, totalBytes}; connected {};\n"
    "waitingForAccept {}; pausedChanged {paused}; requestRejected {reason};\n"
    "progressUpdated {currentFileIndex, totalFiles, currentFileName, fileBytesSent,\n"
    "fileTotalBytes, totalBytesSent, totalBytes}; resumeNotified {fileIndex, fileName,\n"
    "resumeOffset, isSkipped}; fileCompleted {fileIndex, fileName}; transferFinished {};\n"
    "transferCanceled {}; errorOccurred {error}; historyRecorded {path, totalRecords} (with --history).\n\n"
    "Stdin lines: pause | resume | cancel | quit (cancels a running transfer)";

// Starts from the manifest's own JSON and takes two keys out, so a field added to toJson() shows
// up in the event unless it is removed here as well. Without --id the sender id is a new UUID on
// each run; leaving it out keeps that difference out of the printed line.
QJsonObject manifestFields(const TransferProtocol::TransferManifest &manifest)
{
    QJsonObject fields = manifest.toJson();
    fields.remove(QStringLiteral("senderId"));
    fields.remove(QStringLiteral("senderName"));
    return fields;
}

// Gives each signal a lambda that turns its arguments into one JSON line under the signal's own
// name. The lambdas capture nothing and are connected without a context object, so they run
// directly in the thread that emits, and the connections last as long as the sender does.
void printSignals(TransferSender *sender)
{
    using JsonLines::print;
    QObject::connect(sender, &TransferSender::connected, [] { print(QStringLiteral("connected")); });
    QObject::connect(sender, &TransferSender::waitingForAccept, [] { print(QStringLiteral("waitingForAccept")); });
    QObject::connect(sender, &TransferSender::pausedChanged, [](bool paused) {
        print(QStringLiteral("pausedChanged"), {{QStringLiteral("paused"), paused}});
    });
    QObject::connect(sender, &TransferSender::requestRejected, [](const QString &reason) {
        print(QStringLiteral("requestRejected"), {{QStringLiteral("reason"), reason}});
    });
    QObject::connect(sender, &TransferSender::progressUpdated,
                     [](int index, int files, const QString &name, qint64 fileSent, qint64 fileTotal, qint64 totalSent,
                        qint64 total) {
                         print(QStringLiteral("progressUpdated"), {{QStringLiteral("currentFileIndex"), index},
                                                                   {QStringLiteral("totalFiles"), files},
                                                                   {QStringLiteral("currentFileName"), name},
                                                                   {QStringLiteral("fileBytesSent"), fileSent},
                                                                   {QStringLiteral("fileTotalBytes"), fileTotal},
                                                                   {QStringLiteral("totalBytesSent"), totalSent},
                                                                   {QStringLiteral("totalBytes"), total}});
                     });
    QObject::connect(sender, &TransferSender::resumeNotified,
                     [](int index, const QString &name, qint64 offset, bool skipped) {
                         print(QStringLiteral("resumeNotified"), {{QStringLiteral("fileIndex"), index},
                                                                  {QStringLiteral("fileName"), name},
                                                                  {QStringLiteral("resumeOffset"), offset},
                                                                  {QStringLiteral("isSkipped"), skipped}});
                     });
    QObject::connect(sender, &TransferSender::fileCompleted, [](int index, const QString &name) {
        print(QStringLiteral("fileCompleted"), {{QStringLiteral("fileIndex"), index}, {QStringLiteral("fileName"), name}});
    });
    QObject::connect(sender, &TransferSender::transferFinished, [] { print(QStringLiteral("transferFinished")); });
    QObject::connect(sender, &TransferSender::transferCanceled, [] { print(QStringLiteral("transferCanceled")); });
    QObject::connect(sender, &TransferSender::errorOccurred, [](const QString &error) {
        print(QStringLiteral("errorOccurred"), {{QStringLiteral("error"), error}});
    });
}

// As the main window records a send: one record, by the first of its ends.
void recordHistory(TransferSender *sender, const QString &host, const TransferProtocol::TransferManifest &manifest)
{
    using HistoryRecords::SendEnd;
    // Taken once, while the connections are made and before startTransfer(), so the recorded start
    // includes the time spent connecting and waiting for the receiver's answer.
    const qint64 start = QDateTime::currentMSecsSinceEpoch();
    // Each of the four connections below holds its own copy of the record lambda. The flag is
    // behind a shared pointer so that all the copies see the same value; a plain bool captured by
    // value would be a separate flag in each of them.
    auto recorded = std::make_shared<bool>(false);
    const auto record = [=](SendEnd end, const QString &detail) {
        // The first end to arrive wins. If requestRejected is followed by transferCanceled, the
        // first call sets the flag and adds a Rejected record with its reason, and the second
        // returns here instead of adding a Canceled one.
        if (*recorded)
            return;
        *recorded = true;
        HistoryRecords::add(HistoryRecords::sent(host, host, manifest, start, end, detail));
    };
    QObject::connect(sender, &TransferSender::transferFinished, [=] { record(SendEnd::Finished, QString()); });
    QObject::connect(sender, &TransferSender::requestRejected,
                     [=](const QString &reason) { record(SendEnd::Rejected, reason); });
    QObject::connect(sender, &TransferSender::errorOccurred,
                     [=](const QString &error) { record(SendEnd::Failed, error); });
    QObject::connect(sender, &TransferSender::transferCanceled, [=] { record(SendEnd::Canceled, QString()); });
}

// Checks the arguments, applies the settings, builds the manifest, connects the signals and then
// starts the transfer and the event loop. Bad arguments return 2 before a sender exists. After
// that the result comes from the code variable, which the transferFinished handler changes, and
// not from exec().
int runSend(const QStringList &arguments)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(QString::fromLatin1(Description));
    parser.addHelpOption();
    parser.addPositionalArgument(QStringLiteral("host"), QStringLiteral("Receiver's address."));
    parser.addPositionalArgument(QStringLiteral("port"), QStringLiteral("Receiver's TCP port."));
    parser.addPositionalArgument(QStringLiteral("paths"), QStringLiteral("Files and folders to send."),
                                 QStringLiteral("PATH..."));
    parser.addOptions({
        {QStringLiteral("name"), QStringLiteral("Sender name (default: hb-peer)."), QStringLiteral("NAME"),
         QStringLiteral("hb-peer")},
        {QStringLiteral("id"), QStringLiteral("Sender device id (default: a new UUID)."), QStringLiteral("ID")},
        {QStringLiteral("phrase"), QStringLiteral("Switch link encryption on with this key phrase."),
         QStringLiteral("PHRASE")},
        {QStringLiteral("limit-kb"), QStringLiteral("Speed limit in KiB/s (0: none; default: the saved one)."),
         QStringLiteral("KIB")},
        {QStringLiteral("resume-wait-ms"), QStringLiteral("Wait for each ResumeInfo (default 60000)."),
         QStringLiteral("MS")},
        {QStringLiteral("stay"), QStringLiteral("Keep running after the transfer ended (until quit).")},
        {QStringLiteral("history"), QStringLiteral("Record the ended send in this HOME's transfer history.")},
        {QStringLiteral("share-id"), QStringLiteral("Drop-box upload into this shared folder."), QStringLiteral("ID")},
        {QStringLiteral("sub-path"), QStringLiteral("Drop-box sub-folder."), QStringLiteral("PATH")},
        {QStringLiteral("password"), QStringLiteral("Drop-box password."), QStringLiteral("PASSWORD")},
    });
    // process() deals with --help, unknown options and missing option values by printing a message
    // and ending the program itself, so the lines below run just for a command line it could
    // parse.
    parser.process(arguments);
    const QStringList positional = parser.positionalArguments();
    bool portOk = false;
    // value(1) gives an empty string when the port is missing, which toUInt reports as a failure,
    // so reading it ahead of the size check is fine. A number such as 70000 parses well and needs
    // the range check: cut down to 16 bits it would become port 4464.
    const uint port = positional.value(1).toUInt(&portOk);
    if (positional.size() < 3 || !portOk || port == 0 || port > 65535) {
        std::fprintf(stderr, "hb-peer send: wants HOST PORT PATH...\n");
        return 2;
    }
    int resumeWaitMs = TransferSender::DefaultResumeWaitMs;
    if (parser.isSet(QStringLiteral("resume-wait-ms"))) {
        bool ok = false;
        resumeWaitMs = parser.value(QStringLiteral("resume-wait-ms")).toInt(&ok);
        // toInt reports text that is no number, or one too big for an int, through ok. Zero and
        // negative numbers do parse, so they are refused separately.
        if (!ok || resumeWaitMs <= 0) {
            std::fprintf(stderr, "hb-peer send: --resume-wait-ms wants a positive number\n");
            return 2;
        }
    }
    if (parser.isSet(QStringLiteral("limit-kb"))) {
        bool ok = false;
        const qint64 kib = parser.value(QStringLiteral("limit-kb")).toLongLong(&ok);
        if (!ok || kib < 0) {
            std::fprintf(stderr, "hb-peer send: --limit-kb wants a number of KiB/s\n");
            return 2;
        }
        // The option counts in KiB and the limiter is given bytes: 512 becomes 524288, and 0 stays
        // 0, which the option describes as no limit. Without the option the limiter is left as it
        // is, so a saved limit goes on applying.
        BandwidthLimiter::instance()->setLimit(kib * 1024);
    }
    ShareSecurityManager *security = ShareSecurityManager::instance();
    // The option alone decides whether this send uses link encryption. With --phrase the key
    // phrase is set before encryption goes on, so it is not switched on with an earlier phrase.
    // Without it, encryption that is found switched on is switched off.
    if (parser.isSet(QStringLiteral("phrase"))) {
        security->setEncryptionKeyPhrase(parser.value(QStringLiteral("phrase")));
        security->setEncryptionEnabled(true);
    } else if (security->isEncryptionEnabled()) {
        security->setEncryptionEnabled(false);
    }

    // Without --id each run shows itself to the receiver as a different device. Pass the same --id
    // to several runs when they should count as one sender.
    const QString id = parser.isSet(QStringLiteral("id")) ? parser.value(QStringLiteral("id"))
                                                          : QUuid::createUuid().toString(QUuid::WithoutBraces);
    // mid(2) skips HOST and PORT, and the size check above guarantees that at least one path is
    // left. For "host 45455 a b" the entries are built from a and b.
    TransferProtocol::TransferManifest manifest =
        SendEntries::manifest(id, parser.value(QStringLiteral("name")), SendEntries::fromPaths(positional.mid(2)));
    // These three stay empty for a plain send, since value() returns an empty string for an option
    // that was not given and has no default. They must be filled in before the manifest is
    // printed, copied into the history lambda and handed to startTransfer().
    manifest.targetShareId = parser.value(QStringLiteral("share-id"));
    manifest.targetSubPath = parser.value(QStringLiteral("sub-path"));
    manifest.password = parser.value(QStringLiteral("password"));
    // Printed before the sender is created, so this event comes ahead of "connected" and is there
    // even when the receiver cannot be reached.
    JsonLines::print(QStringLiteral("manifest"), manifestFields(manifest));

    TransferSender sender;
    sender.setResumeWaitTimeout(resumeWaitMs);
    printSignals(&sender);
    // Failure is the starting value, and transferFinished alone turns it into 0. A run ended by
    // quit or by the end of stdin before that point therefore returns 1 without further handling.
    int code = 1;
    const bool stay = parser.isSet(QStringLiteral("stay"));
    // The reference to code stays valid because runSend() is still on the stack while exec() runs.
    // With --stay the handler sets the code but lets the loop go on, so a quit typed after a
    // finished transfer still returns 0.
    QObject::connect(&sender, &TransferSender::transferFinished, qApp, [&code, stay] {
        code = 0;
        if (!stay)
            QCoreApplication::quit();
    });
    // Leaves code as it is. Besides stdin, just transferFinished and transferCanceled end the
    // loop: errorOccurred and requestRejected are printed, but neither of them quits by itself.
    QObject::connect(&sender, &TransferSender::transferCanceled, qApp, [stay] {
        if (!stay)
            QCoreApplication::quit();
    });

    // Qt calls slots in the order they were connected, so the event line of an ending is printed
    // before its record is added. The quit handlers run earlier as well, but quit() only asks the
    // loop to end, and the recording slot still gets its turn within the same emission.
    if (parser.isSet(QStringLiteral("history")))
        recordHistory(&sender, positional.at(0), manifest);

    // Declared after sender and so destroyed before it, which means that the line handler below,
    // holding sender by reference, cannot be called once the sender is gone.
    StdinLines input;
    QObject::connect(&input, &StdinLines::closed, qApp, &QCoreApplication::quit);
    // Looks at the verb alone, so "pause now" works like "pause". An unknown verb gets a message
    // on stderr and leaves the transfer running.
    QObject::connect(&input, &StdinLines::lineReceived, [&](const QString &verb, const QString &) {
        if (verb == QLatin1String("pause"))
            sender.pause();
        else if (verb == QLatin1String("resume"))
            sender.resume();
        else if (verb == QLatin1String("cancel"))
            sender.cancel();
        else if (verb == QLatin1String("quit"))
            QCoreApplication::quit();
        else
            std::fprintf(stderr, "hb-peer send: unknown line '%s'\n", qPrintable(verb));
    });

    // Comes after all the connections, so that a signal emitted early, even from within this call,
    // is not missed. The cast loses nothing, as the port was checked to lie between 1 and 65535.
    sender.startTransfer(positional.at(0), quint16(port), manifest);
    QCoreApplication::exec();
    // The loop has ended, but the connections are still in place, so a transferCanceled emitted
    // during cancel() is still printed and, with --history, recorded. The handler's second quit()
    // does no harm, and code keeps its value.
    if (sender.isActive())
        sender.cancel(); // quit, end of input or a signal while sending
    return code;
}

} // namespace

// runSend() sits in an unnamed namespace and cannot be called by name from other source files;
// this line is what ties it to the command "send".
HB_PEER_COMMAND(send, "send files and folders to a receiver", runSend)
