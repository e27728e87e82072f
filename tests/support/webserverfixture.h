#pragma once

// A fresh web server with its own share registry, security store and note history in
// a folder of the test's own; start() listens on 127.0.0.1 at any free port.

#include "clipboard/clipboardsyncmanager.h"
#include "platform/dataprotection.h"
#include "platform/keyfilestore.h"
#include "security/sharesecuritymanager.h"
#include "sharing/sharemanager.h"
#include "web/webtransferserver.h"

#include <QDir>
#include <QString>

#include <memory>

struct WebServerFixture
{
    // clock: the security store's wall clock (token expiry); empty for the real one.
    explicit WebServerFixture(const QString &dir, ShareSecurityManager::Clock clock = {})
        : dir(dir)
        , protection(std::make_unique<DataProtection>(
              QList<std::shared_ptr<DataProtection::KeyStore>>{std::make_shared<KeyFileStore>(dir + "/master.key")}))
        , security(std::make_unique<ShareSecurityManager>(dir + "/security_rules.json", protection.get(),
                                                          std::move(clock)))
        , shares(std::make_unique<ShareManager>(dir + "/Halcyonbridge.ini", protection.get()))
        , notes(std::make_unique<ClipboardSyncManager>(noteOptions(dir, security.get())))
        , server(std::make_unique<WebTransferServer>(shares.get(), security.get(), notes.get()))
    {
        QDir().mkpath(saveDir());
        server->setSaveDirectory(saveDir());
    }

    // A fixture in a fresh folder under the test's working folder.
    static std::unique_ptr<WebServerFixture> forNextCase(ShareSecurityManager::Clock clock = {})
    {
        static int round = 0;
        const QString dir = QDir(qEnvironmentVariable("HB_TEST_TMP")).filePath(QStringLiteral("case%1").arg(++round));
        QDir().mkpath(dir);
        return std::make_unique<WebServerFixture>(dir, std::move(clock));
    }

    bool start() { return server->start(0, QHostAddress::LocalHost); }
    quint16 port() const { return server->port(); }
    // The Host (and same-origin Origin) of requests to the server.
    QString host() const { return QStringLiteral("127.0.0.1:%1").arg(server->port()); }

    QString saveDir() const { return dir + "/save"; }
    QString url(const QString &pathAndQuery) const
    {
        return QStringLiteral("http://127.0.0.1:%1%2").arg(server->port()).arg(pathAndQuery);
    }

    static ClipboardSyncManager::Options noteOptions(const QString &dir, const ShareSecurityManager *security)
    {
        ClipboardSyncManager::Options o;
        o.historyPath = dir + "/quick_notes.json";
        o.settingsFile = dir + "/Settings.ini";
        o.useClipboard = false;
        o.sealer = FrameSealer(security);
        return o;
    }

    const QString dir;
    std::unique_ptr<DataProtection> protection;
    std::unique_ptr<ShareSecurityManager> security;
    std::unique_ptr<ShareManager> shares;
    std::unique_ptr<ClipboardSyncManager> notes;
    std::unique_ptr<WebTransferServer> server;
};
