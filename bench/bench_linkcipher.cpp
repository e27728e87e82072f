// Sealing and opening 256 KiB frames (a full FileData chunk) through the security
// store, against bulk SHA-256 of the same bytes by `openssl dgst -sha256` in the same
// run. Prints one line per case: what, our MB/s, the baseline MB/s, the ratio.
// Exits 1 when sealing or opening is below 0.35 of the baseline (the two ends of a
// link run on different computers, so each side's rate bounds the link).

#include "platform/dataprotection.h"
#include "platform/keyfilestore.h"
#include "protocol/transferprotocol.h"
#include "security/sharesecuritymanager.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <cstdio>
#include <functional>
#include <memory>

namespace {
constexpr qsizetype FrameSize = 262144;
constexpr double MinRatio = 0.35;
constexpr int Rounds = 3;

double bestSeconds(const std::function<void()> &run)
{
    double best = 1e300;
    for (int i = 0; i < Rounds; ++i) {
        QElapsedTimer t;
        t.start();
        run();
        best = qMin(best, double(t.nsecsElapsed()) / 1e9);
    }
    return best;
}

double mbPerSecond(qint64 bytes, double seconds)
{
    return double(bytes) / seconds / 1e6;
}

void report(const char *what, double ours, double baseline)
{
    std::printf("%-44s %9.1f MB/s   baseline %9.1f MB/s   ratio %.2f\n", what, ours, baseline, ours / baseline);
}
} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int frames = argc > 1 ? qMax(1, QByteArray(argv[1]).toInt()) : 1024; // 256 MiB by default
    const qint64 total = qint64(frames) * FrameSize;

    QTemporaryDir dir;
    QByteArray data(total, Qt::Uninitialized);
    QRandomGenerator64(42).fillRange(reinterpret_cast<quint64 *>(data.data()), total / 8);
    const QString dataPath = dir.filePath("frames.bin");
    {
        QFile f(dataPath);
        if (!f.open(QIODevice::WriteOnly) || f.write(data) != total) {
            std::fprintf(stderr, "cannot write %s\n", qPrintable(dataPath));
            return 2;
        }
    }

    bool dgstOk = true;
    const auto dgst = [&] {
        QProcess p;
        p.start("openssl", {"dgst", "-sha256", dataPath});
        dgstOk = dgstOk && p.waitForFinished(-1) && p.exitCode() == 0;
    };
    dgst(); // file in the page cache
    const double baseline = mbPerSecond(total, bestSeconds(dgst));
    if (!dgstOk) {
        std::fprintf(stderr, "openssl dgst failed\n");
        return 2;
    }

    // A store of its own: nothing of the user's keyring or settings is touched.
    DataProtection protection({std::make_shared<KeyFileStore>(dir.filePath("master.key"))});
    ShareSecurityManager security(dir.filePath("security_rules.json"), &protection, {});
    security.setEncryptionKeyPhrase("benchmark phrase");

    QList<QByteArray> plain, sealed;
    for (int i = 0; i < frames; ++i)
        plain.append(data.mid(qsizetype(i) * FrameSize, FrameSize));
    data.clear();
    sealed.resize(frames);

    const double sealSeconds = bestSeconds([&] {
        for (int i = 0; i < frames; ++i)
            sealed[i] = security.encryptFrame(TransferProtocol::FileData, plain[i]);
    });
    bool opened = true;
    const double openSeconds = bestSeconds([&] {
        for (int i = 0; i < frames; ++i) {
            TransferProtocol::PacketType type{};
            QByteArray payload;
            opened = security.decryptFrame(sealed[i], &type, &payload) && type == TransferProtocol::FileData
                     && payload == plain[i] && opened;
        }
    });
    if (!opened) {
        std::fprintf(stderr, "a sealed frame did not open to its plain text\n");
        return 2;
    }

    const double seal = mbPerSecond(total, sealSeconds);
    const double open = mbPerSecond(total, openSeconds);
    report("seal 256 KiB frames", seal, baseline);
    report("open 256 KiB frames", open, baseline);
    report("seal+open 256 KiB frames, one CPU", mbPerSecond(total, sealSeconds + openSeconds), baseline);
    return seal / baseline >= MinRatio && open / baseline >= MinRatio ? 0 : 1;
}
