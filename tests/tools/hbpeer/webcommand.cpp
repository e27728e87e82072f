#include "webcommand.h"

#include "sharing/sharemanager.h"
#include "web/webtransferserver.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cstdio>

namespace {

void emitLine(const QJsonObject &object)
{
    const QByteArray line = QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n';
    fwrite(line.constData(), 1, size_t(line.size()), stdout);
    fflush(stdout);
}

QJsonObject event(const char *name, QJsonObject fields = {})
{
    fields.insert(QStringLiteral("event"), QLatin1String(name));
    return fields;
}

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

void connectSignals(WebTransferServer *server)
{
    using S = WebTransferServer;
    QObject::connect(server, &S::serverStarted, [](const QString &url, ushort port) {
        emitLine(event("serverStarted", {{"url", url}, {"port", int(port)}}));
    });
    QObject::connect(server, &S::serverStopped, [] { emitLine(event("serverStopped")); });
    QObject::connect(server, &S::fileUploaded, [](const QString &name, qint64 size) {
        emitLine(event("fileUploaded", {{"fileName", name}, {"size", size}}));
    });
    QObject::connect(server, &S::dropBoxFileReceived, [](const QString &share, const QString &name, qint64 size) {
        emitLine(event("dropBoxFileReceived", {{"shareName", share}, {"fileName", name}, {"size", size}}));
    });
    QObject::connect(server, &S::noteReceivedFromMobile, [](const QString &text, const QString &ip) {
        emitLine(event("noteReceivedFromMobile", {{"text", text}, {"senderIp", ip}}));
    });
    QObject::connect(server, &S::clientVisited, [](const QString &ip) {
        emitLine(event("clientVisited", {{"clientIp", ip}}));
    });
    QObject::connect(server, &S::uploadStarted, [](const QString &name, qint64 total, const QString &ip) {
        emitLine(event("uploadStarted", {{"fileName", name}, {"totalBytes", total}, {"clientIp", ip}}));
    });
    QObject::connect(server, &S::uploadResumed, [](const QString &name, qint64 offset, qint64 total) {
        emitLine(event("uploadResumed", {{"fileName", name}, {"offset", offset}, {"totalBytes", total}}));
    });
    QObject::connect(server, &S::uploadProgress, [](const QString &name, qint64 received, qint64 total) {
        emitLine(event("uploadProgress", {{"fileName", name}, {"bytesReceived", received}, {"totalBytes", total}}));
    });
    QObject::connect(server, &S::uploadFinished,
                     [](const QString &name, qint64 total, bool success, const QString &error) {
                         emitLine(event("uploadFinished", {{"fileName", name},
                                                           {"totalBytes", total},
                                                           {"success", success},
                                                           {"errorMsg", error}}));
                     });
}

} // namespace

QString webCommandHelp()
{
    return QStringLiteral(
        "  web [--save DIR] [--port N] [--quiet-progress]\n"
        "      Runs the phone web server on port N (default 8080, then 8081..8099, then any\n"
        "      free port) on all IPv4 addresses, saving uploads into DIR (default: the\n"
        "      Downloads folder). It serves the shares registered in this HOME's settings\n"
        "      (for instance by 'hb-peer share'). Every server signal is printed as one\n"
        "      JSON line {\"event\":<signal name>, ...<its arguments by name>}; the first\n"
        "      lines are \"shares\" (the served shares) and \"serverStarted\".\n");
}

int runWebCommand(const QStringList &args)
{
    QCommandLineParser parser;
    parser.addOption({QStringLiteral("save"), QStringLiteral("Folder for uploads."), QStringLiteral("DIR")});
    parser.addOption({QStringLiteral("port"), QStringLiteral("First port to try."), QStringLiteral("N"),
                      QString::number(WebTransferServer::DefaultPort)});
    parser.addOption({QStringLiteral("quiet-progress"), QStringLiteral("Leave out uploadProgress lines.")});
    if (!parser.parse(QStringList{QStringLiteral("hb-peer web")} + args)) {
        fprintf(stderr, "hb-peer web: %s\n", qPrintable(parser.errorText()));
        return 2;
    }
    bool portOk = false;
    const uint port = parser.value(QStringLiteral("port")).toUInt(&portOk);
    if (!portOk || port > 65535) {
        fprintf(stderr, "hb-peer web: bad port\n");
        return 2;
    }

    WebTransferServer *server = WebTransferServer::instance();
    if (parser.isSet(QStringLiteral("save"))) {
        const QString dir = QDir(parser.value(QStringLiteral("save"))).absolutePath();
        QDir().mkpath(dir);
        server->setSaveDirectory(dir);
    }
    connectSignals(server);
    if (parser.isSet(QStringLiteral("quiet-progress")))
        QObject::disconnect(server, &WebTransferServer::uploadProgress, nullptr, nullptr);
    emitLine(event("shares", {{"shares", shareList()}, {"saveDir", server->saveDirectory()}}));
    if (!server->start(quint16(port))) {
        fprintf(stderr, "hb-peer web: cannot listen\n");
        return 1;
    }
    return QCoreApplication::exec();
}
