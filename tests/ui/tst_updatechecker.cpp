#include <QtTest>

#include "app/appinfo.h"
#include "ui/updatechecker.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkProxy>
#include <QProcess>
#include <QSettings>
#include <QSslCertificate>
#include <QSslKey>
#include <QSslServer>
#include <QSslSocket>
#include <QTemporaryDir>

#include <memory>

// The checker against a local HTTPS server: a certificate authority and a server
// certificate for "localhost" made here with openssl, trusted by the checker through its
// SSL configuration only. Nothing leaves 127.0.0.1.

namespace {

const QString ManifestPath = QStringLiteral("/halcyonbridge/upgrade.json");
const QString ParseFailure = QStringLiteral("更新信息解析异常，请稍后重试！");
const QString BadLink = QStringLiteral("更新下载链接无效。");
const QString Timeout = QStringLiteral("检查更新网络超时，请检查网络！");

struct TlsMaterial
{
    QSslCertificate ca;
    QSslCertificate server;
    QSslKey serverKey;
    QString error;
};

bool runOpenssl(const QString &dir, const QStringList &arguments, QString *error)
{
    QProcess process;
    process.setWorkingDirectory(dir);
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(QStringLiteral("openssl"), arguments);
    if (process.waitForFinished(30000) && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0)
        return true;
    *error = QStringLiteral("openssl %1: %2").arg(arguments.join(QLatin1Char(' ')), QString::fromLocal8Bit(process.readAll()));
    return false;
}

TlsMaterial makeTlsMaterial(const QString &dir)
{
    TlsMaterial tls;
    const QStringList ec{QStringLiteral("-newkey"), QStringLiteral("ec"), QStringLiteral("-pkeyopt"),
                         QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes")};
    QFile extensions(dir + QStringLiteral("/server.ext"));
    if (!extensions.open(QIODevice::WriteOnly)
        || extensions.write("basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n"
                            "subjectAltName=DNS:localhost,IP:127.0.0.1\n") < 0) {
        tls.error = QStringLiteral("cannot write server.ext");
        return tls;
    }
    extensions.close();
    const bool made =
        runOpenssl(dir, QStringList{QStringLiteral("req"), QStringLiteral("-x509")} + ec
                            + QStringList{QStringLiteral("-keyout"), QStringLiteral("ca.key"), QStringLiteral("-out"),
                                          QStringLiteral("ca.pem"), QStringLiteral("-days"), QStringLiteral("2"),
                                          QStringLiteral("-subj"), QStringLiteral("/CN=Halcyonbridge Test CA"),
                                          QStringLiteral("-addext"), QStringLiteral("basicConstraints=critical,CA:TRUE"),
                                          QStringLiteral("-addext"), QStringLiteral("keyUsage=critical,keyCertSign")},
                   &tls.error)
        && runOpenssl(dir, QStringList{QStringLiteral("req")} + ec
                               + QStringList{QStringLiteral("-keyout"), QStringLiteral("server.key"), QStringLiteral("-out"),
                                             QStringLiteral("server.csr"), QStringLiteral("-subj"), QStringLiteral("/CN=localhost")},
                      &tls.error)
        && runOpenssl(dir, {QStringLiteral("x509"), QStringLiteral("-req"), QStringLiteral("-in"), QStringLiteral("server.csr"),
                            QStringLiteral("-CA"), QStringLiteral("ca.pem"), QStringLiteral("-CAkey"), QStringLiteral("ca.key"),
                            QStringLiteral("-CAcreateserial"), QStringLiteral("-days"), QStringLiteral("2"),
                            QStringLiteral("-extfile"), QStringLiteral("server.ext"), QStringLiteral("-out"),
                            QStringLiteral("server.pem")},
                      &tls.error);
    if (!made)
        return tls;
    const auto read = [&dir](const QString &name) {
        QFile file(dir + QLatin1Char('/') + name);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    };
    tls.ca = QSslCertificate(read(QStringLiteral("ca.pem")));
    tls.server = QSslCertificate(read(QStringLiteral("server.pem")));
    tls.serverKey = QSslKey(read(QStringLiteral("server.key")), QSsl::Ec);
    if (tls.ca.isNull() || tls.server.isNull() || tls.serverKey.isNull())
        tls.error = QStringLiteral("the made certificates or key do not load");
    return tls;
}

QByteArray httpResponse(const QByteArray &status, const QByteArray &body, const QByteArray &headers = {})
{
    return "HTTP/1.1 " + status + "\r\nContent-Type: application/json\r\nContent-Length: "
        + QByteArray::number(body.size()) + "\r\nConnection: close\r\n" + headers + "\r\n" + body;
}

// An HTTPS server on 127.0.0.1 that answers each path with a prepared response, holds its
// answers until released, or never answers.
class ManifestServer : public QObject
{
public:
    enum class Mode { Answer, Hold, Silent };

    bool start(const TlsMaterial &tls)
    {
        QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
        configuration.setLocalCertificate(tls.server);
        configuration.setPrivateKey(tls.serverKey);
        configuration.setPeerVerifyMode(QSslSocket::VerifyNone); // clients bring no certificate
        m_server.setSslConfiguration(configuration);
        connect(&m_server, &QSslServer::pendingConnectionAvailable, this, &ManifestServer::takeConnections);
        return m_server.listen(QHostAddress::LocalHost);
    }

    QString url(const QString &path = ManifestPath) const
    {
        return QStringLiteral("https://localhost:%1%2").arg(m_server.serverPort()).arg(path);
    }
    quint16 port() const { return m_server.serverPort(); }

    void answer(const QString &path, const QByteArray &response) { m_responses.insert(path.toUtf8(), response); }
    void answerManifest(const QByteArray &body) { answer(ManifestPath, httpResponse("200 OK", body)); }
    void setMode(Mode mode) { m_mode = mode; }
    void release()
    {
        m_mode = Mode::Answer;
        const auto held = std::exchange(m_held, {});
        for (const auto &request : held) {
            if (request.first)
                respond(request.first, request.second);
        }
    }

    QList<QByteArray> heads; // every request head received, in order

private:
    void takeConnections()
    {
        while (QTcpSocket *socket = m_server.nextPendingConnection()) {
            socket->setParent(this);
            connect(socket, &QTcpSocket::readyRead, this, [this, socket] { readRequest(socket); });
            connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        }
    }

    void readRequest(QTcpSocket *socket)
    {
        QByteArray &buffer = m_buffers[socket];
        buffer += socket->readAll();
        const qsizetype end = buffer.indexOf("\r\n\r\n");
        if (end < 0)
            return;
        const QByteArray head = buffer.left(end);
        m_buffers.remove(socket);
        heads << head;
        const QByteArray path = head.split(' ').value(1);
        if (m_mode == Mode::Silent)
            return;
        if (m_mode == Mode::Hold) {
            m_held.append({socket, path});
            return;
        }
        respond(socket, path);
    }

    void respond(QTcpSocket *socket, const QByteArray &path)
    {
        socket->write(m_responses.value(path, httpResponse("404 Not Found", "{}")));
        socket->disconnectFromHost();
    }

    QSslServer m_server;
    Mode m_mode = Mode::Answer;
    QHash<QByteArray, QByteArray> m_responses;
    QHash<QTcpSocket *, QByteArray> m_buffers;
    QList<QPair<QPointer<QTcpSocket>, QByteArray>> m_held;
};

QByteArray manifestBytes(const QJsonObject &root)
{
    return QJsonDocument(root).toJson(QJsonDocument::Compact);
}

// A manifest with one platform member.
QByteArray manifest(const QString &member, const QJsonValue &version, const QString &url,
                    const QJsonObject &more = {})
{
    QJsonObject entry = more;
    entry.insert(QStringLiteral("version"), version);
    entry.insert(QStringLiteral("url"), url);
    return manifestBytes({{member, entry}});
}

struct Outcome
{
    QString kind; // "update", "latest" or "failed"
    bool isManual = false;
    QString message;
    UpdateInfo info;
};

// Records every outcome of one checker.
class OutcomeRecorder
{
public:
    explicit OutcomeRecorder(UpdateChecker *checker)
    {
        QObject::connect(checker, &UpdateChecker::updateAvailable, [this](const UpdateInfo &info, bool manual) {
            outcomes.append({QStringLiteral("update"), manual, {}, info});
        });
        QObject::connect(checker, &UpdateChecker::alreadyLatest,
                         [this](bool manual) { outcomes.append({QStringLiteral("latest"), manual, {}, {}}); });
        QObject::connect(checker, &UpdateChecker::checkFailed, [this](const QString &message, bool manual) {
            outcomes.append({QStringLiteral("failed"), manual, message, {}});
        });
        QObject::connect(checker, &UpdateChecker::checkStarted, [this] { ++started; });
    }

    bool waitFor(qsizetype count)
    {
        return QTest::qWaitFor([&] { return outcomes.size() >= count; }, 20000) && outcomes.size() == count;
    }

    QList<Outcome> outcomes;
    int started = 0;
};

UpdateChecker::Platform platformOf(const QString &member)
{
    return member == QLatin1String("win") ? UpdateChecker::Platform::Windows : UpdateChecker::Platform::Linux;
}

} // namespace

class TestUpdateChecker : public QObject
{
    Q_OBJECT
private:
    // A fresh checker for the manifest at url, trusting the fixture's CA.
    std::unique_ptr<UpdateChecker> makeChecker(const QString &url, UpdateChecker::Platform platform,
                                               int timeoutMs = 8000, bool trustFixture = true)
    {
        QSettings(QStringLiteral("HalcyonbridgeApp"), QStringLiteral("Settings")).setValue(QStringLiteral("updateUrl"), url);
        UpdateChecker::Options options;
        options.officialHost = QStringLiteral("localhost");
        options.platform = platform;
        options.transferTimeoutMs = timeoutMs;
        if (trustFixture)
            options.sslConfiguration.addCaCertificate(m_tls.ca);
        return std::make_unique<UpdateChecker>(options);
    }

    std::unique_ptr<QTemporaryDir> m_dir;
    TlsMaterial m_tls;
    std::unique_ptr<ManifestServer> m_server;

private Q_SLOTS:
    void initTestCase()
    {
        QNetworkProxy::setApplicationProxy(QNetworkProxy::NoProxy);
        QVERIFY2(QSslSocket::supportsSsl(), "no TLS backend");
        m_dir = std::make_unique<QTemporaryDir>();
        QVERIFY(m_dir->isValid());
        m_tls = makeTlsMaterial(m_dir->path());
        QVERIFY2(m_tls.error.isEmpty(), qPrintable(m_tls.error));
    }

    void init()
    {
        m_server = std::make_unique<ManifestServer>();
        QVERIFY(m_server->start(m_tls));
    }

    void manifestDecidesTheOutcome_data()
    {
        QTest::addColumn<QString>("platform");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("detail"); // the message of a failure, the address of an offer

        const QString exe = QStringLiteral("https://localhost/halcyonbridge/halcyonbridge-setup.exe");
        const QString deb = QStringLiteral("https://localhost/halcyonbridge/halcyonbridge_1.3.0_amd64.deb");
        const QString win = QStringLiteral("win");
        const QString linux = QStringLiteral("linux");

        QTest::newRow("v1.2.1 against 1.2.1: up to date") << win << manifest(win, QStringLiteral("v1.2.1"), exe) << "latest" << "";
        QTest::newRow("V1.2.1, capital v: up to date") << win << manifest(win, QStringLiteral("V1.2.1"), exe) << "latest" << "";
        QTest::newRow("1.2.1.0 normalises to 1.2.1") << win << manifest(win, QStringLiteral("1.2.1.0"), exe) << "latest" << "";
        QTest::newRow("older 1.2.0") << win << manifest(win, QStringLiteral("1.2.0"), exe) << "latest" << "";
        QTest::newRow("1.10 is newer (numeric, not text, order)") << win << manifest(win, QStringLiteral("1.10"), exe) << "update" << exe;
        QTest::newRow("1.2.10 is newer") << win << manifest(win, QStringLiteral(" 1.2.10 "), exe) << "update" << exe;
        QTest::newRow("1.3.0-rc1: suffix") << win << manifest(win, QStringLiteral("1.3.0-rc1"), exe) << "failed" << ParseFailure;
        QTest::newRow("1.3.: trailing dot") << win << manifest(win, QStringLiteral("1.3."), exe) << "failed" << ParseFailure;
        QTest::newRow("1.+3: sign") << win << manifest(win, QStringLiteral("1.+3"), exe) << "failed" << ParseFailure;
        QTest::newRow("version missing") << win << manifest(win, QJsonValue(), exe) << "failed" << ParseFailure;
        QTest::newRow("version as a number") << win << manifest(win, 1.3, exe) << "failed" << ParseFailure;
        QTest::newRow("no platform member") << win << manifestBytes({{QStringLiteral("mac"), QJsonObject{{QStringLiteral("version"), QStringLiteral("9.0")}}}}) << "failed" << ParseFailure;
        QTest::newRow("member not an object") << win << manifestBytes({{win, QStringLiteral("9.0")}}) << "failed" << ParseFailure;
        QTest::newRow("body not JSON") << win << QByteArray("<html>moved</html>") << "failed" << ParseFailure;
        QTest::newRow("body a JSON array") << win << QByteArray("[{\"win\":{\"version\":\"9.0\"}}]") << "failed" << ParseFailure;
        QTest::newRow("Linux reads linux, not win") << linux << manifest(win, QStringLiteral("1.3.0"), exe) << "failed" << ParseFailure;
        QTest::newRow("Windows reads win, not linux") << win << manifest(linux, QStringLiteral("1.3.0"), deb) << "failed" << ParseFailure;
        QTest::newRow("Linux offer") << linux << manifest(linux, QStringLiteral("1.3.0"), deb) << "update" << deb;
        QTest::newRow("Linux: an .exe is no installer") << linux << manifest(linux, QStringLiteral("1.3.0"), exe) << "failed" << BadLink;
        QTest::newRow("older version: the link is not examined") << win << manifest(win, QStringLiteral("1.0"), QStringLiteral("http://x")) << "latest" << "";
        QTest::newRow("address on another host") << win << manifest(win, QStringLiteral("1.3.0"), QStringLiteral("https://example.org/halcyonbridge/a.exe")) << "failed" << BadLink;
        QTest::newRow("no address") << win << manifest(win, QStringLiteral("1.3.0"), QString()) << "failed" << BadLink;
        QTest::newRow("address with blanks: trimmed") << win << manifest(win, QStringLiteral("1.3.0"), QStringLiteral("  %1 ").arg(exe)) << "update" << exe;
        QTest::newRow("address not strictly valid") << win << manifest(win, QStringLiteral("1.3.0"), QStringLiteral("https://localhost/halcyonbridge/a b.exe")) << "failed" << BadLink;
    }
    void manifestDecidesTheOutcome()
    {
        QFETCH(QString, platform);
        QFETCH(QByteArray, body);
        QFETCH(QString, kind);
        QFETCH(QString, detail);
        m_server->answerManifest(body);
        const auto checker = makeChecker(m_server->url(), platformOf(platform));
        OutcomeRecorder recorder(checker.get());
        checker->checkForUpdates(true);
        QVERIFY(recorder.waitFor(1));
        const Outcome outcome = recorder.outcomes.first();
        QCOMPARE(outcome.kind, kind);
        QCOMPARE(outcome.isManual, true);
        if (kind == QLatin1String("failed"))
            QCOMPARE(outcome.message, detail);
        if (kind == QLatin1String("update"))
            QCOMPARE(outcome.info.downloadUrl, detail);
        QVERIFY(!checker->isChecking());
    }

    void offerCarriesTheManifestFields()
    {
        m_server->answerManifest(manifest(
            QStringLiteral("linux"), QStringLiteral("v1.3.0"), QStringLiteral("https://localhost/halcyonbridge.AppImage"),
            {{QStringLiteral("date"), QStringLiteral("2026-12-01")},
             {QStringLiteral("size"), QStringLiteral("25.3 MB")},
             {QStringLiteral("change"),
              QJsonArray{QStringLiteral("  first line "), 3, QString(), QStringLiteral("   "), QJsonValue(),
                         QStringLiteral("<b>second</b>"), QJsonObject{{QStringLiteral("a"), 1}}, true}}}));
        const auto checker = makeChecker(m_server->url(), UpdateChecker::Platform::Linux);
        OutcomeRecorder recorder(checker.get());
        checker->checkForUpdates(false);
        QVERIFY(recorder.waitFor(1));
        const Outcome outcome = recorder.outcomes.first();
        QCOMPARE(outcome.kind, QStringLiteral("update"));
        QCOMPARE(outcome.isManual, false);
        QCOMPARE(outcome.info.version, QStringLiteral("1.3.0"));
        QCOMPARE(outcome.info.releaseDate, QStringLiteral("2026-12-01"));
        QCOMPARE(outcome.info.size, QStringLiteral("25.3 MB"));
        QCOMPARE(outcome.info.downloadUrl, QStringLiteral("https://localhost/halcyonbridge.AppImage"));
        QCOMPARE(outcome.info.changelog, (QStringList{QStringLiteral("first line"), QStringLiteral("<b>second</b>")}));
        QCOMPARE(outcome.info.forceUpdate, false);

        // The request as the service sees it.
        QCOMPARE(m_server->heads.size(), 1);
        const QByteArray head = m_server->heads.first();
        QVERIFY2(head.startsWith("GET " + ManifestPath.toUtf8() + " HTTP/1.1"), head.constData());
        QVERIFY2(head.contains("\r\nUser-Agent: Halcyonbridge-Client/" + AppInfo::VERSION.toUtf8() + "\r\n"), head.constData());
    }

    void downloadAddressRules_data()
    {
        QTest::addColumn<QString>("platform");
        QTest::addColumn<QString>("url");
        QTest::addColumn<bool>("accepted");
        const auto row = [](const char *platform, const char *name, const char *url, bool accepted) {
            QTest::addRow("%s: %s", platform, name) << QString::fromLatin1(platform) << QString::fromUtf8(url) << accepted;
        };
        row("win", "installer in the folder", "https://localhost/halcyonbridge/halcyonbridge-1.3.0.exe", true);
        row("win", "installer at the root", "https://localhost/halcyonbridge.exe", true);
        row("win", "explicit port 443", "https://localhost:443/halcyonbridge/a.exe", true);
        row("win", "capitalised installer name", "https://localhost/HALCYONBRIDGE.EXE", true);
        row("win", "capital suffix in the folder", "https://localhost/halcyonbridge/Setup.EXE", true);
        row("win", "query and fragment do not count", "https://localhost/halcyonbridge/a.exe?mirror=2#x", true);
        row("win", "dot-dot back to the installer", "https://localhost/halcyonbridge/../halcyonbridge.exe", true);
        row("win", "encoded dot-dot back to the installer", "https://localhost/halcyonbridge/%2e%2e/halcyonbridge.exe", true);
        row("win", "another host", "https://downloads.example.org/halcyonbridge/a.exe", false);
        row("win", "a host that ends like the official one", "https://evillocalhost/halcyonbridge/a.exe", false);
        row("win", "port 8443", "https://localhost:8443/halcyonbridge/a.exe", false);
        row("win", "http", "http://localhost/halcyonbridge/a.exe", false);
        row("win", "user information", "https://user:secret@localhost/halcyonbridge/a.exe", false);
        row("win", "user name only", "https://user@localhost/halcyonbridge/a.exe", false);
        row("win", "wrong suffix .zip", "https://localhost/halcyonbridge/a.zip", false);
        row("win", "suffix only in the query", "https://localhost/halcyonbridge/a.zip?f=.exe", false);
        row("win", "capitalised folder", "https://localhost/Halcyonbridge/a.exe", false);
        row("win", "other file at the root", "https://localhost/setup.exe", false);
        row("win", "dot-dot out of the folder", "https://localhost/halcyonbridge/../other/a.exe", false);
        row("win", "encoded slash climbing out", "https://localhost/halcyonbridge/..%2Fother.exe", false);
        row("win", "encoded backslash climbing out", "https://localhost/halcyonbridge/..%5Cother.exe", false);
        row("win", "folder name without the slash", "https://localhost/halcyonbridgeX/a.exe", false);
        row("win", "a Linux package", "https://localhost/halcyonbridge/a.deb", false);
        row("win", "no host", "https:///halcyonbridge/a.exe", false);
        row("win", "empty", "", false);
        row("linux", "package in the folder", "https://localhost/halcyonbridge/halcyonbridge_1.3.0_amd64.deb", true);
        row("linux", "AppImage in the folder", "https://localhost/halcyonbridge/Halcyonbridge-x86_64.AppImage", true);
        row("linux", "package at the root", "https://localhost/halcyonbridge.deb", true);
        row("linux", "AppImage at the root, any case", "https://localhost/HALCYONBRIDGE.APPIMAGE", true);
        row("linux", "a Windows installer", "https://localhost/halcyonbridge/a.exe", false);
        row("linux", "capitalised folder", "https://localhost/Halcyonbridge/a.deb", false);
        row("linux", "another host", "https://example.org/halcyonbridge/a.deb", false);
        row("linux", "port 8443", "https://localhost:8443/halcyonbridge/a.deb", false);
        row("linux", "suffix inside the name", "https://localhost/halcyonbridge/a.deb.sh", false);
        row("linux", "other file at the root", "https://localhost/halcyonbridge.rpm", false);
    }
    void downloadAddressRules()
    {
        QFETCH(QString, platform);
        QFETCH(QString, url);
        QFETCH(bool, accepted);
        const auto checker = makeChecker(m_server->url(), platformOf(platform));
        QCOMPARE(checker->isOfficialDownloadUrl(QUrl(url, QUrl::StrictMode)), accepted);
    }

    void builtInOfficialHostIsTheUpdateHost()
    {
        QSettings(QStringLiteral("HalcyonbridgeApp"), QStringLiteral("Settings")).remove(QStringLiteral("updateUrl"));
        UpdateChecker::Options options;
        options.platform = UpdateChecker::Platform::Windows;
        UpdateChecker checker(options);
        const QString host = QUrl(AppInfo::UPDATE_URL).host();
        QVERIFY(checker.isOfficialDownloadUrl(QUrl(QStringLiteral("https://%1/halcyonbridge/a.exe").arg(host))));
        QVERIFY(!checker.isOfficialDownloadUrl(QUrl(QStringLiteral("https://localhost/halcyonbridge/a.exe"))));
        QCOMPARE(UpdateChecker::platformMember(UpdateChecker::currentPlatform()), QStringLiteral("linux"));
    }

    // Requests made while one is in flight join it; the outcome is manual when any was.
    void requestsMergeIntoTheRunningCheck_data()
    {
        QTest::addColumn<QList<bool>>("before");   // manual flags, before the request reaches the server
        QTest::addColumn<QList<bool>>("inFlight"); // manual flags, while the server holds its answer
        QTest::addColumn<bool>("reportedManual");
        QTest::newRow("two manual and one automatic") << QList<bool>{true, true, false} << QList<bool>{} << true;
        QTest::newRow("automatic, then manual while pending") << QList<bool>{false} << QList<bool>{true} << true;
        QTest::newRow("automatic only") << QList<bool>{false} << QList<bool>{false, false} << false;
    }
    void requestsMergeIntoTheRunningCheck()
    {
        QFETCH(QList<bool>, before);
        QFETCH(QList<bool>, inFlight);
        QFETCH(bool, reportedManual);
        m_server->answerManifest(manifest(QStringLiteral("linux"), QStringLiteral("1.2.1"), QString()));
        m_server->setMode(ManifestServer::Mode::Hold);
        const auto checker = makeChecker(m_server->url(), UpdateChecker::Platform::Linux);
        OutcomeRecorder recorder(checker.get());
        for (bool manual : before)
            checker->checkForUpdates(manual);
        QTRY_COMPARE(m_server->heads.size(), 1);
        for (bool manual : inFlight)
            checker->checkForUpdates(manual);
        QVERIFY(checker->isChecking());
        m_server->release();
        QVERIFY(recorder.waitFor(1));
        QCOMPARE(recorder.started, 1);
        QCOMPARE(recorder.outcomes.first().kind, QStringLiteral("latest"));
        QCOMPARE(recorder.outcomes.first().isManual, reportedManual);
        QVERIFY(!checker->isChecking());

        // Idle again: the next request is a new check of its own, automatic this time.
        checker->checkForUpdates(false);
        QVERIFY(recorder.waitFor(2));
        QCOMPARE(recorder.started, 2);
        QCOMPARE(m_server->heads.size(), 2);
        QCOMPARE(recorder.outcomes.last().isManual, false);
    }

    void networkFailures_data()
    {
        QTest::addColumn<QString>("scenario");
        QTest::addColumn<QString>("message");   // exact, when not empty
        QTest::addColumn<QString>("fragment");  // else: part of the reply's own error text
        QTest::newRow("silent server: timeout") << "silent" << Timeout << "";
        QTest::newRow("2 MiB manifest is cut") << "huge" << ParseFailure << "";
        QTest::newRow("HTTP 404") << "404" << "" << "Not Found";
        QTest::newRow("redirect to another port") << "cross-origin redirect" << "" << "redirect";
        QTest::newRow("CA not trusted") << "untrusted" << "" << "SSL";
        QTest::newRow("nothing listening") << "refused" << "" << "refused";
        QTest::newRow("same-origin redirect is followed") << "same-origin redirect" << "" << "";
    }
    void networkFailures()
    {
        QFETCH(QString, scenario);
        QFETCH(QString, message);
        QFETCH(QString, fragment);
        const QByteArray offer = manifest(QStringLiteral("linux"), QStringLiteral("2.0"),
                                          QStringLiteral("https://localhost/halcyonbridge.deb"));
        QString url = m_server->url();
        std::unique_ptr<ManifestServer> other; // another origin that would offer an update
        QTcpSocket unlistened;
        int timeoutMs = 8000;
        bool trusted = true;
        if (scenario == QLatin1String("silent")) {
            m_server->setMode(ManifestServer::Mode::Silent);
            timeoutMs = 300;
        } else if (scenario == QLatin1String("huge")) {
            // A manifest that would offer an update, were it read past the cap.
            QJsonObject root = QJsonDocument::fromJson(offer).object();
            root.insert(QStringLiteral("padding"), QString(2 * 1024 * 1024, QLatin1Char('x')));
            m_server->answerManifest(manifestBytes(root));
        } else if (scenario == QLatin1String("404")) {
            url = m_server->url(QStringLiteral("/missing.json"));
        } else if (scenario == QLatin1String("cross-origin redirect")) {
            other = std::make_unique<ManifestServer>();
            QVERIFY(other->start(m_tls));
            other->answerManifest(offer);
            m_server->answer(ManifestPath, httpResponse("302 Found", {}, "Location: " + other->url().toUtf8() + "\r\n"));
        } else if (scenario == QLatin1String("same-origin redirect")) {
            m_server->answer(ManifestPath, httpResponse("302 Found", {}, "Location: /halcyonbridge/v2.json\r\n"));
            m_server->answer(QStringLiteral("/halcyonbridge/v2.json"), httpResponse("200 OK", offer));
        } else if (scenario == QLatin1String("untrusted")) {
            m_server->answerManifest(offer);
            trusted = false;
        } else if (scenario == QLatin1String("refused")) {
            // Bound but not listening: the port stays ours and refuses connections.
            QVERIFY(unlistened.bind(QHostAddress::LocalHost, 0, QAbstractSocket::DontShareAddress));
            url = QStringLiteral("https://127.0.0.1:%1/upgrade.json").arg(unlistened.localPort());
        }
        const auto checker = makeChecker(url, UpdateChecker::Platform::Linux, timeoutMs, trusted);
        OutcomeRecorder recorder(checker.get());
        checker->checkForUpdates(true);
        QVERIFY(recorder.waitFor(1));
        const Outcome outcome = recorder.outcomes.first();
        if (scenario == QLatin1String("same-origin redirect")) {
            QCOMPARE(outcome.kind, QStringLiteral("update"));
            QCOMPARE(m_server->heads.size(), 2);
            return;
        }
        QCOMPARE(outcome.kind, QStringLiteral("failed"));
        QVERIFY(outcome.isManual);
        if (!message.isEmpty()) {
            QCOMPARE(outcome.message, message);
            return;
        }
        QVERIFY2(!outcome.message.isEmpty() && outcome.message != Timeout && outcome.message != ParseFailure,
                 qPrintable(outcome.message));
        QVERIFY2(outcome.message.contains(fragment, Qt::CaseInsensitive), qPrintable(outcome.message));
    }
};

QTEST_GUILESS_MAIN(TestUpdateChecker)
#include "tst_updatechecker.moc"
