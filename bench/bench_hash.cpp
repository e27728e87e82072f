// Whole-file SHA-256 through SecurityUtils against `openssl dgst -sha256` on the
// same file in the same run. The file is written first and read once before timing,
// so both sides hash from the page cache.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <cstdio>

#include "benchfile.h"
#include "security/securityutils.h"

namespace {
constexpr qint64 FileSize = 1024LL * 1024 * 1024;

// Turns the asynchronous hash into a blocking call: the callback stores the digest and ends the
// local loop. The captured locals stay valid because this function does not return before then.
double ours(const QString &path, QString *digest)
{
    QObject context;
    QEventLoop loop;
    QElapsedTimer timer;
    timer.start();
    SecurityUtils::calculateFileSha256Async(&context, path, SecurityUtils::CancelFlag(), [&](const QString &d) {
        *digest = d;
        loop.quit();
    });
    // The callback has to arrive while this loop runs, since a quit issued before exec has no
    // effect and the wait would never end.
    loop.exec();
    return timer.nsecsElapsed() / 1e9;
}

double openssl(const QString &path, QString *digest)
{
    QElapsedTimer timer;
    timer.start();
    QProcess p;
    // With -r the digest comes first on the output line, so its 64 hex digits can be cut off the
    // front.
    p.start(QStringLiteral("openssl"), {QStringLiteral("dgst"), QStringLiteral("-sha256"), QStringLiteral("-r"), path});
    p.waitForFinished(-1);
    // Taken before the output is read, so the time covers process start-up and hashing but not the
    // parsing.
    const double seconds = timer.nsecsElapsed() / 1e9;
    *digest = QString::fromLatin1(p.readAllStandardOutput().left(64));
    return seconds;
}
}

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir dir(QStringLiteral("%1/hb-bench-XXXXXX").arg(qEnvironmentVariable("TMPDIR", QStringLiteral("/var/tmp"))));
    const QString path = dir.filePath(QStringLiteral("one-gib.bin"));
    if (!dir.isValid() || !makeBenchFile(path, FileSize)) {
        std::fprintf(stderr, "cannot write the 1 GiB test file\n");
        return 1;
    }
    QString a, b;
    openssl(path, &b); // warm the page cache
    double bestOurs = 1e9, bestBase = 1e9;
    for (int round = 0; round < 3; ++round) {
        bestOurs = qMin(bestOurs, ours(path, &a));
        bestBase = qMin(bestBase, openssl(path, &b));
    }
    // Compares the digests of the last round, as each round overwrites both strings.
    if (a != b) {
        std::fprintf(stderr, "digests differ: %s vs %s\n", qPrintable(a), qPrintable(b));
        return 1;
    }
    const double mb = FileSize / 1e6;
    // Both sides hash the same bytes, so the inverted times give the ratio of the rates: openssl
    // at 2.0 s and ours at 2.5 s make 0.80, which just passes.
    const double ratio = bestBase / bestOurs;
    std::printf("sha256 of a 1 GiB file: ours %.0f MB/s, openssl dgst %.0f MB/s, ratio %.2f (target >= 0.80)\n",
                mb / bestOurs, mb / bestBase, ratio);
    // A missed target exits with 2, distinct from the 1 of a failed setup or differing digests.
    return ratio >= 0.8 ? 0 : 2;
}
