/*
 * Runs the phone web server without a window and prints what it and the clipboard manager report
 * as JSON lines. runWeb() answers --help and passes other arguments to runWebCommand(), which
 * applies the options, connects the signals, prints the shares, starts the server and stays in the
 * event loop until stdin says quit or ends. Server, share registry and note history are
 * process-wide instances, so settings made here act on the same objects that the signals come
 * from. Settings and connections have to be in place before start(), or the first events would be
 * missed.
 */
#include "webcommand.h"

#include "jsonlines.h"
#include "peercommand.h"
#include "stdinlines.h"

#include "clipboard/clipboardsyncmanager.h"
#include "security/sharesecuritymanager.h"
#include "sharing/sharemanager.h"
#include "web/webtransferserver.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUuid>

#include <cstdio>

namespace {

// Picks the fields by hand, so the local path of a share is not printed and a new field must be
// added here to show up. The list is a snapshot: a share registered later does not appear in it.
QJsonArray shareList()
{
    QJsonArray list;
    for (const auto &share : ShareManager::instance()->shares()) {
        list.append(QJsonObject{{QStringLiteral("id"), share.id},
                                {QStringLiteral("name"), share.name},
                                {QStringLiteral("allowUpload"), share.allowUpload},
                                {QStringLiteral("requiresPassword"), share.requiresPassword}});
    }
    return list;
}

// Each lambda prints one signal under its own name and keeps no state. A new server signal needs a
// connection here to be seen, and its keys should follow the argument names, as the help text
// promises.
void connectSignals(WebTransferServer *server)
{
    using S = WebTransferServer;
    QObject::connect(server, &S::serverStarted, [](const QString &url, ushort port) {
        JsonLines::print(QStringLiteral("serverStarted"), QJsonObject{{"url", url}, {"port", int(port)}});
    });
    QObject::connect(server, &S::serverStopped, [] { JsonLines::print(QStringLiteral("serverStopped")); });
    QObject::connect(server, &S::fileUploaded, [](const QString &name, qint64 size) {
        JsonLines::print(QStringLiteral("fileUploaded"), QJsonObject{{"fileName", name}, {"size", size}});
    });
    QObject::connect(server, &S::dropBoxFileReceived, [](const QString &share, const QString &name, qint64 size) {
        JsonLines::print(QStringLiteral("dropBoxFileReceived"), QJsonObject{{"shareName", share}, {"fileName", name}, {"size", size}});
    });
    QObject::connect(server, &S::noteReceivedFromMobile, [](const QString &text, const QString &ip) {
        JsonLines::print(QStringLiteral("noteReceivedFromMobile"), QJsonObject{{"text", text}, {"senderIp", ip}});
    });
    QObject::connect(server, &S::clientVisited, [](const QString &ip) {
        JsonLines::print(QStringLiteral("clientVisited"), QJsonObject{{"clientIp", ip}});
    });
    QObject::connect(server, &S::uploadStarted, [](const QString &name, qint64 total, const QString &ip) {
        JsonLines::print(QStringLiteral("uploadStarted"), QJsonObject{{"fileName", name}, {"totalBytes", total}, {"clientIp", ip}});
    });
    QObject::connect(server, &S::uploadResumed, [](const QString &name, qint64 offset, qint64 total) {
        JsonLines::print(QStringLiteral("uploadResumed"), QJsonObject{{"fileName", name}, {"offset", offset}, {"totalBytes", total}});
    });
    QObject::connect(server, &S::uploadProgress, [](const QString &name, qint64 received, qint64 total) {
        JsonLines::print(QStringLiteral("uploadProgress"), QJsonObject{{"fileName", name}, {"bytesReceived", received}, {"totalBytes", total}});
    });
    QObject::connect(server, &S::uploadFinished,
                     [](const QString &name, qint64 total, bool success, const QString &error) {
                         JsonLines::print(QStringLiteral("uploadFinished"), QJsonObject{{"fileName", name},
                                                           {"totalBytes", total},
                                                           {"success", success},
                                                           {"errorMsg", error}});
                     });
}

// Listens to the manager and not to the web server, so it prints each note the manager announces,
// whichever way it came in.
void connectNoteSignals(ClipboardSyncManager *notes)
{
    QObject::connect(notes, &ClipboardSyncManager::noteReceived, [](const TransferProtocol::QuickNoteItem &note) {
        JsonLines::print(QStringLiteral("noteReceived"), QJsonObject{{"text", note.text},
                                                                      {"senderName", note.senderName},
                                                                      {"senderIp", note.senderIp}});
    });
}

// A text note arriving on this computer as one from a peer does: into the history,
// which pushes "notes_updated" to every open phone page.
void injectNote(const QString &text)
{
    TransferProtocol::QuickNoteItem note;
    // A new id for each call, so the same text entered twice makes two notes with different ids.
    note.id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    note.senderName = QStringLiteral("hb-peer");
    note.senderIp = QStringLiteral("127.0.0.1");
    note.text = text;
    note.timestamp = QDateTime::currentMSecsSinceEpoch();
    // Goes through the manager's entry for incoming notes instead of printing or pushing anything
    // here, so the usual handling applies to typed notes too.
    ClipboardSyncManager::instance()->handleIncomingNote(note);
}

} // namespace

// The defaults in this text (port 8080, 30 s, 60 s) are typed by hand and do not follow the code,
// so a changed default has to be corrected here and in the option descriptions below.
QString webCommandHelp()
{
    return QStringLiteral(
        "  web [--save DIR] [--port N] [--quiet-progress] [--idle-timeout MS] [--stall-timeout MS]\n"
        "      [--block IP]...\n"
        "      Runs the phone web server on port N (default 8080, then 8081..8099, then any\n"
        "      free port) on all IPv4 addresses, saving uploads into DIR (default: the\n"
        "      Downloads folder); --idle-timeout shortens the 30 s a request head, body or\n"
        "      upload may stall, --stall-timeout the 60 s a client may leave its reply\n"
        "      unread; --block adds an address to the blacklist (kept in this\n"
        "      HOME's security rules). It serves the shares registered in this HOME's settings\n"
        "      (for instance by 'hb-peer share'). Every server signal is printed as one\n"
        "      JSON line {\"event\":<signal name>, ...<its arguments by name>}; the first\n"
        "      lines are \"shares\" (the served shares) and \"serverStarted\"; notes filed in\n"
        "      the history are printed as \"noteReceived\" {text, senderName, senderIp}.\n"
        "      Stdin lines: \"note TEXT\" files TEXT as a note received from a peer (the\n"
        "      phone pages are told at once); \"quit\" or the end of stdin stops it.\n");
}

// Returns 2 for arguments it refuses, 1 when the server cannot listen, and otherwise the event
// loop's code, which is 0 after quit or the end of stdin.
int runWebCommand(const QStringList &args)
{
    QCommandLineParser parser;
    parser.addOption({QStringLiteral("save"), QStringLiteral("Folder for uploads."), QStringLiteral("DIR")});
    parser.addOption({QStringLiteral("port"), QStringLiteral("First port to try."), QStringLiteral("N"),
                      QString::number(WebTransferServer::DefaultPort)});
    parser.addOption({QStringLiteral("quiet-progress"), QStringLiteral("Leave out uploadProgress lines.")});
    parser.addOption({QStringLiteral("block"), QStringLiteral("Blacklist this address (repeatable)."),
                      QStringLiteral("IP")});
    parser.addOption({QStringLiteral("idle-timeout"),
                      QStringLiteral("Milliseconds a head, a body or an upload may stall (default 30000)."),
                      QStringLiteral("MS")});
    parser.addOption({QStringLiteral("stall-timeout"),
                      QStringLiteral("Milliseconds a client may read nothing of its reply (default 60000)."),
                      QStringLiteral("MS")});
    // parse() reports an error by returning false, where process() would end the program, so the
    // message and the code 2 are given here. It skips the first element as the program name, which
    // is why one is put in front of args.
    if (!parser.parse(QStringList{QStringLiteral("hb-peer web")} + args)) {
        fprintf(stderr, "hb-peer web: %s\n", qPrintable(parser.errorText()));
        return 2;
    }
    bool portOk = false;
    const uint port = parser.value(QStringLiteral("port")).toUInt(&portOk);
    // The range needs its own check because 65536 parses as a number, and the cast to quint16
    // below would turn it into 0. A 0 that was typed is let through to start().
    if (!portOk || port > 65535) {
        fprintf(stderr, "hb-peer web: bad port\n");
        return 2;
    }

    WebTransferServer *server = WebTransferServer::instance();
    // Done before the server listens, so a blocked address is on the list from the first
    // connection. This happens ahead of the timeout checks, and the rules are kept in this HOME,
    // so the addresses stay listed for later runs.
    for (const QString &address : parser.values(QStringLiteral("block")))
        ShareSecurityManager::instance()->blockIp(address);
    // Both timeouts share one check: a whole number of milliseconds, at least 1. For an option
    // that is not given the setter is not called, and the server keeps its own value.
    for (const char *option : {"idle-timeout", "stall-timeout"}) {
        if (!parser.isSet(QLatin1String(option)))
            continue;
        bool ok = false;
        const int ms = parser.value(QLatin1String(option)).toInt(&ok);
        if (!ok || ms < 1) {
            fprintf(stderr, "hb-peer web: bad --%s\n", option);
            return 2;
        }
        if (qstrcmp(option, "idle-timeout") == 0)
            server->setIdleTimeout(std::chrono::milliseconds(ms));
        else
            server->setSendStallTimeout(std::chrono::milliseconds(ms));
    }
    if (parser.isSet(QStringLiteral("save"))) {
        // Made absolute against the current directory, so "out" given in /tmp becomes /tmp/out and
        // does not depend on the working directory afterwards. mkpath() also creates missing
        // parent folders and accepts a folder that is already there.
        const QString dir = QDir(parser.value(QStringLiteral("save"))).absolutePath();
        QDir().mkpath(dir);
        server->setSaveDirectory(dir);
    }
    connectSignals(server);
    connectNoteSignals(ClipboardSyncManager::instance());
    // The two nulls match every receiver, so this cuts all listeners of uploadProgress on the
    // server and not just the printing one. It must come after connectSignals(), or there would be
    // nothing to cut and the lines would appear after all.
    if (parser.isSet(QStringLiteral("quiet-progress")))
        QObject::disconnect(server, &WebTransferServer::uploadProgress, nullptr, nullptr);
    // Printed before start() so that it comes ahead of "serverStarted", and after --save is
    // applied so that saveDir shows the folder really in use.
    JsonLines::print(QStringLiteral("shares"), QJsonObject{{"shares", shareList()}, {"saveDir", server->saveDirectory()}});
    if (!server->start(quint16(port))) {
        fprintf(stderr, "hb-peer web: cannot listen\n");
        return 1;
    }

    StdinLines input;
    QObject::connect(&input, &StdinLines::closed, qApp, &QCoreApplication::quit);
    // The argument is everything after the verb, so a note may contain spaces but not a line
    // break. A bare "note" passes an empty text on to injectNote().
    QObject::connect(&input, &StdinLines::lineReceived, [](const QString &verb, const QString &argument) {
        if (verb == QLatin1String("note")) {
            injectNote(argument);
        } else if (verb == QLatin1String("quit")) {
            QCoreApplication::quit();
        } else {
            fprintf(stderr, "hb-peer web: unknown line '%s'\n", qPrintable(verb));
        }
    });
    const int code = QCoreApplication::exec();
    // Stopped after the loop and not deleted, as the server is a shared instance that this
    // function does not own. The connections are still there, so a serverStopped emitted now is
    // printed.
    server->stop();
    return code;
}

namespace {
int runWeb(const QStringList &arguments)
{
    // Looked for before any parsing, because the parser in runWebCommand() has no help option and
    // would refuse --help as unknown.
    if (arguments.contains(QLatin1String("--help"))) {
        fputs(qPrintable(webCommandHelp()), stdout);
        return 0;
    }
    // Drops the first element, for which runWebCommand() puts "hb-peer web" in its place; left in,
    // it would be parsed as an ordinary argument.
    return runWebCommand(arguments.mid(1));
}
}

HB_PEER_COMMAND(web, "the phone web server, headless: web [--save DIR] [--port N] [--quiet-progress] [--idle-timeout MS] [--stall-timeout MS]", runWeb)
