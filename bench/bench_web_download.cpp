// Web file downloads over loopback: a whole 1 GiB file and a 256 MiB byte range,
// fetched with curl from our server (the file reply and its paced session, no speed
// limit) and from nginx serving the same file (sendfile) in the same run. nginx runs
// from a temporary prefix with its own configuration, as whatever user runs this.
// The file is written (and written back) first, so both read it from the page cache;
// each side's best of five rounds counts, the rounds of the two alternating.
#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>

#include <cstdio>

#include <unistd.h>

#include "benchfile.h"
#include "benchnginx.h"
#include "platform/dataprotection.h"
#include "platform/keyfilestore.h"
#include "security/sharesecuritymanager.h"
#include "sharing/sharemanager.h"
#include "peer/bandwidthlimiter.h"
#include "web/httprequest.h"
#include "web/webfilesession.h"
#include "web/webtransferserver.h"

namespace {
constexpr qint64 FileSize = 1024LL * 1024 * 1024;
constexpr qint64 RangeStart = 256LL * 1024 * 1024;
constexpr qint64 RangeSize = 256LL * 1024 * 1024;
constexpr double TargetRatio = 0.6;
constexpr int Rounds = 5;

struct Fetch
{
    bool ok = false;
    double seconds = 0;
};

QStringList curlArgs(const QString &url, const QString &range)
{
    QStringList args{"-s", "-S", "-o", "/dev/null", "-w", "%{http_code} %{size_download} %{time_total}"};
    if (!range.isEmpty())
        args << "-H" << "Range: " + range;
    return args << url;
}

// curl's own status, byte count and total time; the server of the URL runs in this
// thread's event loop, so the loop serves it while curl runs.
Fetch fetch(const QString &url, const QString &range, int status, qint64 bytes)
{
    QProcess curl;
    QEventLoop loop;
    QObject::connect(&curl, &QProcess::finished, &loop, &QEventLoop::quit);
    curl.start(QStringLiteral("curl"), curlArgs(url, range));
    if (curl.state() != QProcess::NotRunning)
        loop.exec();
    const QStringList out = QString::fromLatin1(curl.readAllStandardOutput()).split(' ');
    Fetch result;
    result.ok = curl.exitCode() == 0 && out.size() == 3 && out[0].toInt() == status && out[1].toLongLong() == bytes;
    result.seconds = out.value(2).toDouble();
    if (!result.ok)
        std::fprintf(stderr, "curl %s: %s %s\n", qPrintable(url), qPrintable(out.join(' ')),
                     curl.readAllStandardError().constData());
    return result;
}

// Written back to disk before any round, so no round competes with the writeback.
bool settle(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) && ::fsync(file.handle()) == 0;
}

struct Case
{
    const char *what;
    QString range;
    int status;
    qint64 bytes;
};
}

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (!BenchNginx::available()) {
        std::fprintf(stderr, "nginx not found (Debian: nginx-light)\n");
        return 1;
    }
    QTemporaryDir dir(QStringLiteral("%1/hb-bench-XXXXXX").arg(qEnvironmentVariable("TMPDIR", QStringLiteral("/var/tmp"))));
    const QString root = dir.filePath(QStringLiteral("files"));
    if (!dir.isValid() || !QDir().mkpath(root) || !makeBenchFile(root + "/big.bin", FileSize)
        || !settle(root + "/big.bin")) {
        std::fprintf(stderr, "cannot write the 1 GiB file\n");
        return 1;
    }

    // Our server with stores of its own, and a route that answers with the file as
    // the share routes do, paced by an unlimited limiter whatever the user's own says.
    DataProtection protection(QList<std::shared_ptr<DataProtection::KeyStore>>{
        std::make_shared<KeyFileStore>(dir.filePath("master.key"))});
    ShareSecurityManager security(dir.filePath("security_rules.json"), &protection, ShareSecurityManager::Clock());
    ShareManager shares(dir.filePath("Halcyonbridge.ini"), &protection);
    WebTransferServer server(&shares, &security);
    BandwidthLimiter limiter(BandwidthLimiter::Clock(), dir.filePath(QStringLiteral("limiter.ini")));
    const QString served = root + "/big.bin";
    server.router().addRoute("GET", "/bench/big.bin", WebRouter::NoFlags, [&](QTcpSocket *socket, HttpRequest &request) {
        WebFileSession::serve(&server, socket, served, request.head.header(u"range"), true, false, &limiter);
    });
    if (!server.start(BenchNginx::freePort())) {
        std::fprintf(stderr, "our server cannot listen\n");
        return 1;
    }
    BenchNginx nginx;
    if (!nginx.start(dir.filePath(QStringLiteral("nginx")), QStringLiteral("root %1;").arg(root))) {
        std::fprintf(stderr, "nginx did not start\n");
        return 1;
    }
    const QString ours = QStringLiteral("http://127.0.0.1:%1/bench/big.bin").arg(server.port());
    const QString theirs = QStringLiteral("http://127.0.0.1:%1/big.bin").arg(nginx.port());

    const QList<Case> cases{
        {"1 GiB file", QString(), 200, FileSize},
        {"256 MiB range", QStringLiteral("bytes=%1-%2").arg(RangeStart).arg(RangeStart + RangeSize - 1), 206, RangeSize},
    };
    bool allMet = true;
    for (const Case &c : cases) {
        double bestOurs = 1e9, bestNginx = 1e9;
        for (int round = 0; round < Rounds; ++round) {
            const Fetch a = fetch(ours, c.range, c.status, c.bytes);
            const Fetch b = fetch(theirs, c.range, c.status, c.bytes);
            if (!a.ok || !b.ok) {
                std::fprintf(stderr, "%s, round %d failed (ours %s, nginx %s)\n", c.what, round, a.ok ? "ok" : "FAILED",
                             b.ok ? "ok" : "FAILED");
                return 1;
            }
            bestOurs = qMin(bestOurs, a.seconds);
            bestNginx = qMin(bestNginx, b.seconds);
        }
        const double mb = c.bytes / 1e6;
        const double ratio = bestNginx / bestOurs;
        allMet = allMet && ratio >= TargetRatio;
        std::printf("web download, %s over loopback with curl: ours %.0f MB/s, nginx %.0f MB/s, ratio %.2f (target >= %.1f)\n",
                    c.what, mb / bestOurs, mb / bestNginx, ratio, TargetRatio);
    }
    return allMet ? 0 : 2;
}
