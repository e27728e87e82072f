// A 1 GiB share streamed as a ZIP download over loopback (ZipEntryCollector, then
// ZipStreamSession with its CRC-32 and pacing) against a raw TCP copy of the same
// bytes with socat, in the same run. Both sides are received by socat into
// /dev/null; the files are written first, so both read from the page cache.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <cstdio>

#include "peer/bandwidthlimiter.h"
#include "web/zipentrycollector.h"
#include "web/zipstreamsession.h"

namespace {
// Eight files rather than one, so the stream also has to move on from entry to entry, and eight
// paths can be handed to the baseline's cat.
constexpr int FileCount = 8;
constexpr qint64 FileSize = 128LL * 1024 * 1024; // 8 x 128 MiB = 1 GiB
constexpr double TargetMbps = 500;

// A path is appended only once its file is written in full, so on success the list names exactly
// the bytes that baseline() copies. The block size divides FileSize evenly, 128 writes per file,
// so no short last block has to be handled.
bool makeShare(const QString &root, QStringList *files)
{
    QByteArray block(1024 * 1024, Qt::Uninitialized);
    for (int i = 0; i < block.size(); ++i)
        block[i] = char(i * 7 + 3);
    for (int n = 0; n < FileCount; ++n) {
        const QString path = QStringLiteral("%1/part-%2.bin").arg(root).arg(n);
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly))
            return false;
        for (qint64 done = 0; done < FileSize; done += block.size()) {
            // The MiB number within the file runs from 0 to 127 and the file number from 0 to 7,
            // so both fit a char. Block 5 of file 2 starts with bytes 5 and 2.
            block[0] = char(done >> 20); // no two blocks alike
            block[1] = char(n);
            if (f.write(block) != block.size())
                return false;
        }
        files->append(path);
    }
    return true;
}

QList<ZipEntry> collect(const QString &root)
{
    ZipEntryCollector collector(root, {QString()});
    QEventLoop loop;
    // Connected before start(). A quit() before exec() has no effect, so this wait relies on
    // finished coming from the event loop and not from inside start().
    QObject::connect(&collector, &ZipEntryCollector::finished, &loop, &QEventLoop::quit);
    collector.start();
    loop.exec();
    return collector.entries();
}

// Seconds from the accepted connection to socat's exit after the last byte.
double ours(const QList<ZipEntry> &entries, BandwidthLimiter *limiter, bool *ok)
{
    QTcpServer server;
    server.listen(QHostAddress::LocalHost, 0);
    QProcess client;
    client.setStandardOutputFile(QProcess::nullDevice());
    QEventLoop loop;
    QElapsedTimer timer;
    qint64 sent = 0;
    bool finished = false;
    // The clock starts here and not at client.start(), so launching socat and connecting are not
    // counted.
    QObject::connect(&server, &QTcpServer::newConnection, [&] {
        QTcpSocket *socket = server.nextPendingConnection();
        // Hooked up before the session starts, so the response head is counted along with the
        // archive; the expected total below includes both.
        QObject::connect(socket, &QTcpSocket::bytesWritten, [&sent](qint64 n) { sent += n; });
        auto *session = new ZipStreamSession(socket, QStringLiteral("share.zip"), entries);
        session->setBandwidthLimiter(limiter);
        QObject::connect(session, &ZipStreamSession::finished, [&finished] { finished = true; });
        timer.start();
        session->start();
    });
    QObject::connect(&client, &QProcess::finished, &loop, &QEventLoop::quit);
    // The 256 KiB block size is the same one the baseline's socats use, so the receiving side
    // works alike in both measurements.
    client.start(QStringLiteral("socat"), {QStringLiteral("-u"), QStringLiteral("-b"), QStringLiteral("262144"),
                                           QStringLiteral("TCP:127.0.0.1:%1").arg(server.serverPort()),
                                           QStringLiteral("-")});
    loop.exec();
    const double seconds = timer.nsecsElapsed() / 1e9;
    // socat exits with 0 on a plain end of stream, even when the archive was cut short. The exact
    // byte count, head plus archive, is what tells a whole download from a truncated one.
    const quint64 size = ZipStreamSession::archiveSize(entries);
    const qint64 expected = ZipStreamSession::responseHead(QStringLiteral("share.zip"), size).size() + qint64(size);
    *ok = finished && client.exitCode() == 0 && sent == expected;
    return seconds;
}

// Seconds for socat to copy the same files' bytes from one socat to another.
double baseline(const QStringList &files, bool *ok)
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    // Read before close(), since a closed server reports port 0.
    const quint16 port = probe.serverPort();
    probe.close();

    QProcess receiver;
    receiver.setStandardOutputFile(QProcess::nullDevice());
    receiver.start(QStringLiteral("socat"), {QStringLiteral("-u"), QStringLiteral("-b"), QStringLiteral("262144"),
                                             QStringLiteral("TCP-LISTEN:%1,bind=127.0.0.1,reuseaddr").arg(port),
                                             QStringLiteral("-")});
    // This waits for the process to exist, not for it to listen. The sender's retry option bridges
    // the gap, with up to 100 further tries 10 ms apart.
    receiver.waitForStarted();
    QElapsedTimer timer;
    timer.start();
    QProcess sender;
    // The "sh" after the script becomes $0, so the files that follow are exactly "$@" and none is
    // swallowed.
    sender.start(QStringLiteral("sh"),
                 QStringList{QStringLiteral("-c"),
                             QStringLiteral("cat \"$@\" | socat -u -b 262144 - TCP:127.0.0.1:%1,retry=100,interval=0.01")
                                 .arg(port),
                             QStringLiteral("sh")} +
                     files);
    // No time limit on either wait. The receiver accepts one connection and ends when the sender
    // closes it, so it is waited for last.
    sender.waitForFinished(-1);
    receiver.waitForFinished(-1);
    const double seconds = timer.nsecsElapsed() / 1e9;
    *ok = sender.exitCode() == 0 && receiver.exitCode() == 0;
    return seconds;
}
}

// Exits with 0 when the target is met, 1 when the setup or a round fails, and 2 when all ran but
// too slowly.
int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir dir(QStringLiteral("%1/hb-bench-XXXXXX").arg(qEnvironmentVariable("TMPDIR", QStringLiteral("/var/tmp"))));
    QStringList files;
    if (!dir.isValid() || !makeShare(dir.path(), &files)) {
        std::fprintf(stderr, "cannot write the 1 GiB share\n");
        return 1;
    }
    // Unlimited, whatever the user's own speed limit says.
    BandwidthLimiter limiter(BandwidthLimiter::Clock(), dir.filePath(QStringLiteral("limiter.ini")));
    const QList<ZipEntry> entries = collect(dir.path());
    // Any other count would mean the archive and the baseline do not carry the same files.
    if (entries.size() != FileCount) {
        std::fprintf(stderr, "collected %lld entries, expected %d\n", qlonglong(entries.size()), FileCount);
        return 1;
    }

    double bestOurs = 1e9, bestBase = 1e9;
    for (int round = 0; round < 3; ++round) {
        bool okOurs = false, okBase = false;
        bestOurs = qMin(bestOurs, ours(entries, &limiter, &okOurs));
        bestBase = qMin(bestBase, baseline(files, &okBase));
        if (!okOurs || !okBase) {
            std::fprintf(stderr, "round %d failed (zip stream %s, socat copy %s)\n", round, okOurs ? "ok" : "FAILED",
                         okBase ? "ok" : "FAILED");
            return 1;
        }
    }
    // Decimal megabytes: 1073.7 for the whole share, so a best round of 2 s gives about 537 MB/s
    // and passes, while 2.2 s gives 488 and fails.
    const double mb = FileCount * FileSize / 1e6;
    const double oursMbps = mb / bestOurs;
    std::printf("ZIP stream of a 1 GiB share over loopback: ours %.0f MB/s, socat raw copy %.0f MB/s, "
                "ratio %.2f (target: ours >= %.0f MB/s)\n",
                oursMbps, mb / bestBase, bestBase / bestOurs, TargetMbps);
    // Only our own rate decides; the socat figure just puts it in proportion.
    return oursMbps >= TargetMbps ? 0 : 2;
}
