// A 1 GiB raw-stream upload into the web server's save folder, sent by curl -T over
// loopback, against the same curl upload into nginx's discard (a location that answers
// 200 and reads the body only to throw it away) in the same run. The file is read once before
// timing, so both sides send from the page cache. The server listens on every IPv4
// address, so the benchmark runs itself in a network namespace of its own (only
// loopback up).
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <cstdio>
#include <cstdlib>

#include <unistd.h>

#include "benchfile.h"
#include "benchnginx.h"
#include "platform/dataprotection.h"
#include "platform/keyfilestore.h"
#include "security/sharesecuritymanager.h"
#include "sharing/sharemanager.h"
#include "web/webtransferserver.h"

namespace {
constexpr qint64 FileSize = 1024LL * 1024 * 1024;
constexpr double Target = 0.5; // our server also writes every byte to disk

// Seconds curl takes to send the file; false when it did not finish cleanly.
bool upload(const QString &file, const QString &url, double *seconds)
{
    QProcess curl;
    QEventLoop loop;
    QObject::connect(&curl, &QProcess::finished, &loop, &QEventLoop::quit);
    QElapsedTimer timer;
    timer.start();
    curl.start(QStringLiteral("curl"), {"-s", "-S", "-f", "-o", "/dev/null", "-H", "Expect:", "-X", "POST", "-T", file, url});
    loop.exec();
    *seconds = timer.nsecsElapsed() / 1e9;
    if (curl.exitCode() != 0)
        std::fprintf(stderr, "curl: %s\n", curl.readAllStandardError().constData());
    return curl.exitStatus() == QProcess::NormalExit && curl.exitCode() == 0;
}
} // namespace

// Runs this program again inside a private network namespace; returns only on failure.
void reenterPrivateNetwork(char **argv)
{
    setenv("HB_BENCH_NETNS", "1", 1);
    const char *script = "ip link set lo up && exec \"$0\" \"$@\"";
    QList<const char *> args{"unshare", "-r", "-n", "sh", "-c", script};
    for (char **a = argv; *a; ++a)
        args.append(*a);
    args.append(nullptr);
    execvp("unshare", const_cast<char *const *>(args.data()));
    std::perror("unshare");
}

int main(int argc, char **argv)
{
    if (!qEnvironmentVariableIsSet("HB_BENCH_NETNS")) {
        reenterPrivateNetwork(argv);
        return 1;
    }
    QCoreApplication app(argc, argv);
    QTemporaryDir dir(QStringLiteral("%1/hb-bench-XXXXXX").arg(qEnvironmentVariable("TMPDIR", QStringLiteral("/var/tmp"))));
    const QString source = dir.filePath(QStringLiteral("one-gib.bin"));
    if (!dir.isValid() || !makeBenchFile(source, FileSize)) {
        std::fprintf(stderr, "cannot write the 1 GiB test file\n");
        return 1;
    }
    DataProtection protection({std::make_shared<KeyFileStore>(dir.filePath(QStringLiteral("master.key")))});
    ShareSecurityManager security(dir.filePath(QStringLiteral("security_rules.json")), &protection,
                                  ShareSecurityManager::Clock());
    ShareManager shares(dir.filePath(QStringLiteral("Halcyonbridge.ini")), &protection);
    WebTransferServer server(&shares, &security);
    const QString saveDir = dir.filePath(QStringLiteral("save"));
    QDir().mkpath(saveDir);
    server.setSaveDirectory(saveDir);
    if (!server.start(0)) {
        std::fprintf(stderr, "cannot start the web server\n");
        return 1;
    }
    if (!BenchNginx::available()) {
        std::fprintf(stderr, "nginx not found (Debian: nginx-light)\n");
        return 1;
    }
    BenchNginx sink;
    if (!sink.start(dir.filePath(QStringLiteral("nginx")), QStringLiteral("client_max_body_size 0; location / { return 200; }"))) {
        std::fprintf(stderr, "nginx did not start\n");
        return 1;
    }
    const QString ourUrl = QStringLiteral("http://127.0.0.1:%1/api/upload?filename=big.bin&size=%2")
                               .arg(server.port())
                               .arg(FileSize);
    const QString sinkUrl = QStringLiteral("http://127.0.0.1:%1/upload").arg(sink.port());

    double bestOurs = 1e9, bestBase = 1e9, seconds = 0;
    if (!upload(source, sinkUrl, &seconds)) // warms the page cache
        return 1;
    for (int round = 0; round < 3; ++round) {
        QFile::remove(saveDir + QStringLiteral("/big.bin"));
        if (!upload(source, ourUrl, &seconds) || QFileInfo(saveDir + QStringLiteral("/big.bin")).size() != FileSize) {
            std::fprintf(stderr, "the upload did not arrive whole\n");
            return 1;
        }
        bestOurs = qMin(bestOurs, seconds);
        if (!upload(source, sinkUrl, &seconds))
            return 1;
        bestBase = qMin(bestBase, seconds);
    }
    const double mb = FileSize / 1e6;
    const double ratio = bestBase / bestOurs;
    std::printf("raw upload of 1 GiB over loopback: ours into the save folder %.0f MB/s, curl -T into nginx's discard "
                "%.0f MB/s, ratio %.2f (target >= %.2f)\n",
                mb / bestOurs, mb / bestBase, ratio, Target);
    return ratio >= Target ? 0 : 2;
}
