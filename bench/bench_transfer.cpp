// A peer transfer of one large file over loopback, plain and with link encryption,
// against a raw copy of the same file over loopback TCP (socat) into the same folder
// in the same run. Sender and receiver are two hb-peer processes, each with a home
// folder of its own; the figures are the best of --runs, and the memory figure is
// each process's peak resident size above what it held once it was ready. The
// targets are set against socat as it copies by default; socat with our chunk size
// as its buffer is printed beside it.
//
//     bench_transfer [--size-mib 1024] [--runs 3] [--dir FOLDER]
//
// Exit code 1 when a ratio misses its target, a process grew by more than 64 MiB,
// or a received file differs from the source.
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>
#include <functional>
#include <memory>

#include <unistd.h>

#include "platform/sha256.h"

namespace {
constexpr double PlainTarget = 0.7;
constexpr double SealedTarget = 0.3;
constexpr qint64 GrowthLimitKb = 64 * 1024;
constexpr int StepTimeoutMs = 600000;
constexpr qint64 ChunkSize = 262144; // FileData's largest payload
const char Phrase[] = "bench transfer phrase";

// Runs the event loop until done() holds. It sleeps between events (the children's
// output, a 50 ms tick for the time limit): a loop that polls would take a core
// from the processes it measures.
bool waitUntil(const std::function<bool()> &done, int timeoutMs = StepTimeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    QTimer tick;
    tick.start(50);
    while (!done()) {
        if (timer.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    return true;
}

// A child process whose stdout lines are JSON events (hb-peer), or plain text (socat
// with -d -d writes to stderr, collected as lines too).
class Child
{
public:
    Child(const QString &program, const QStringList &arguments, const QString &home)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        if (!home.isEmpty()) {
            QDir().mkpath(home);
            env.insert(QStringLiteral("HOME"), home);
            env.insert(QStringLiteral("XDG_CONFIG_HOME"), home + QStringLiteral("/.config"));
            env.insert(QStringLiteral("XDG_DATA_HOME"), home + QStringLiteral("/.local/share"));
            env.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
        }
        m_process.setProcessEnvironment(env);
        QObject::connect(&m_process, &QProcess::readyReadStandardOutput, [this] {
            m_out += m_process.readAllStandardOutput();
            takeLines(&m_out, true);
        });
        QObject::connect(&m_process, &QProcess::readyReadStandardError, [this] {
            m_err += m_process.readAllStandardError();
            takeLines(&m_err, false);
        });
        m_process.start(program, arguments);
        if (!m_process.waitForStarted())
            m_errLines << QStringLiteral("cannot start %1").arg(program);
    }
    ~Child()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished();
        }
    }

    bool has(const QString &event) const { return m_first.contains(event); }
    QJsonObject find(const QString &event) const { return m_first.value(event); }
    bool saidOnStderr(const QString &text) const { return m_errLines.join('\n').contains(text); }
    bool running() const { return m_process.state() != QProcess::NotRunning; }
    int exitCode() const { return m_process.exitCode(); }
    QString lastWords() const { return (m_errLines.mid(m_errLines.size() - 5)).join(QLatin1String(" | ")); }

    // A field of /proc/PID/status in KiB ("VmRSS", "VmHWM"), -1 when unknown.
    qint64 statusKb(const char *field) const
    {
        QFile status(QStringLiteral("/proc/%1/status").arg(m_process.processId()));
        if (!status.open(QIODevice::ReadOnly))
            return -1;
        const QByteArray key = QByteArray(field) + ':';
        for (const QByteArray &line : status.readAll().split('\n'))
            if (line.startsWith(key))
                return line.mid(key.size()).trimmed().split(' ').value(0).toLongLong();
        return -1;
    }

    void quit()
    {
        if (m_process.state() == QProcess::Running) {
            m_process.write("quit\n");
            m_process.closeWriteChannel();
        }
        waitUntil([this] { return m_process.state() == QProcess::NotRunning; }, 10000);
    }

private:
    void takeLines(QByteArray *buffer, bool json)
    {
        int end;
        while ((end = buffer->indexOf('\n')) >= 0) {
            const QByteArray line = buffer->left(end);
            buffer->remove(0, end + 1);
            if (json) {
                // Thousands of progress lines: only the first of each kind is kept,
                // so the checks stay cheap and both children's output keeps flowing.
                const QJsonObject event = QJsonDocument::fromJson(line).object();
                const QString name = event.value(QLatin1String("event")).toString();
                if (!m_first.contains(name))
                    m_first.insert(name, event);
            } else
                m_errLines << QString::fromUtf8(line);
        }
    }

    QProcess m_process;
    QByteArray m_out, m_err;
    QHash<QString, QJsonObject> m_first; // the first event of each name
    QStringList m_errLines;
};

bool makeFile(const QString &path, qint64 size)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly))
        return false;
    QByteArray block(4 * 1024 * 1024, Qt::Uninitialized);
    for (qint64 done = 0; done < size; done += block.size()) {
        QRandomGenerator::global()->fillRange(reinterpret_cast<quint32 *>(block.data()), block.size() / 4);
        const qint64 n = qMin<qint64>(block.size(), size - done);
        if (f.write(block.constData(), n) != n)
            return false;
    }
    return true;
}

QByteArray digestOf(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return QByteArray();
    Sha256 hash;
    QByteArray block(4 * 1024 * 1024, Qt::Uninitialized);
    qint64 n;
    while ((n = f.read(block.data(), block.size())) > 0)
        hash.addData(block.constData(), n);
    return hash.result();
}

quint16 freeLoopbackPort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

struct Run
{
    double seconds = -1; // -1: failed
    qint64 senderGrowthKb = 0;
    qint64 receiverGrowthKb = 0;
};

// socat's own copy: a listener writing the file, a client reading it. block 0:
// socat's default buffer size.
Run rawCopy(const QString &source, const QString &target, int block)
{
    QFile::remove(target);
    const QString port = QString::number(freeLoopbackPort());
    const QStringList size = block > 0 ? QStringList{"-b", QString::number(block)} : QStringList();
    Child listener(QStringLiteral("socat"),
                   QStringList{"-d", "-d", "-u"} + size
                       + QStringList{"TCP-LISTEN:" + port + ",bind=127.0.0.1,reuseaddr",
                                     "OPEN:" + target + ",creat,trunc,wronly"},
                   QString());
    if (!waitUntil([&] { return listener.saidOnStderr(QStringLiteral("listening on")) || !listener.running(); }, 10000)
        || !listener.running()) {
        std::fprintf(stderr, "socat did not listen: %s\n", qPrintable(listener.lastWords()));
        return {};
    }
    QElapsedTimer timer;
    timer.start();
    Child client(QStringLiteral("socat"),
                 QStringList{"-u"} + size + QStringList{"OPEN:" + source + ",rdonly", "TCP:127.0.0.1:" + port},
                 QString());
    if (!waitUntil([&] { return !listener.running() && !client.running(); }))
        return {};
    Run run;
    run.seconds = timer.nsecsElapsed() / 1e9;
    return run;
}

// hb-peer recv into the folder, hb-peer send of the file; timed from the sender's
// start to the receiver's report that the transfer is complete.
Run peerTransfer(const QString &peer, const QString &work, const QString &source, const QString &saveDir,
                 bool sealed)
{
    QDir(saveDir).removeRecursively();
    QDir().mkpath(saveDir);
    QStringList recvArgs{"recv", "--save", saveDir, "--auto-accept"};
    QStringList sendArgs{"send", "127.0.0.1", QString(), source, "--stay"};
    if (sealed) {
        recvArgs << "--phrase" << Phrase;
        sendArgs << "--phrase" << Phrase;
    }
    Child receiver(peer, recvArgs, work + QStringLiteral("/home-receiver"));
    if (!waitUntil([&] { return receiver.has(QStringLiteral("serverStarted")) || !receiver.running(); }, 10000)
        || !receiver.running()) {
        std::fprintf(stderr, "hb-peer recv did not start: %s\n", qPrintable(receiver.lastWords()));
        return {};
    }
    const qint64 receiverBaseKb = receiver.statusKb("VmRSS");
    sendArgs[2] = QString::number(receiver.find(QStringLiteral("serverStarted")).value(QLatin1String("port")).toInt());

    QElapsedTimer timer;
    timer.start();
    Child sender(peer, sendArgs, work + QStringLiteral("/home-sender"));
    qint64 senderBaseKb = -1;
    const bool done = waitUntil([&] {
        if (senderBaseKb < 0 && sender.has(QStringLiteral("manifest")))
            senderBaseKb = sender.statusKb("VmRSS");
        return sender.has(QStringLiteral("transferCanceled")) || !sender.running()
            || (sender.has(QStringLiteral("transferFinished")) && receiver.has(QStringLiteral("transferFinished")));
    });
    const double seconds = timer.nsecsElapsed() / 1e9;
    if (!done || !sender.has(QStringLiteral("transferFinished")) || !receiver.has(QStringLiteral("transferFinished"))) {
        std::fprintf(stderr, "transfer failed: sender %s; receiver %s\n", qPrintable(sender.lastWords()),
                     qPrintable(receiver.lastWords()));
        return {};
    }
    Run run;
    run.seconds = seconds;
    run.senderGrowthKb = sender.statusKb("VmHWM") - senderBaseKb;
    run.receiverGrowthKb = receiver.statusKb("VmHWM") - receiverBaseKb;
    sender.quit();
    receiver.quit();
    return run;
}

double megabytesPerSecond(qint64 bytes, double seconds)
{
    return bytes / seconds / 1e6;
}
} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Peer transfer over loopback against a raw socat copy."));
    parser.addHelpOption();
    parser.addOptions({
        {QStringLiteral("size-mib"), QStringLiteral("File size in MiB (default 1024)."), QStringLiteral("MIB"),
         QStringLiteral("1024")},
        {QStringLiteral("runs"), QStringLiteral("Runs of each case; the best counts (default 3)."), QStringLiteral("N"),
         QStringLiteral("3")},
        {QStringLiteral("dir"), QStringLiteral("Folder for the files (default: a new one in the current folder)."),
         QStringLiteral("FOLDER")},
    });
    parser.process(app);
    const qint64 size = parser.value(QStringLiteral("size-mib")).toLongLong() * 1024 * 1024;
    const int runs = qMax(1, parser.value(QStringLiteral("runs")).toInt());
    const QString peer = QStringLiteral(HB_PEER_PATH);

    std::unique_ptr<QTemporaryDir> tmp;
    QString work = parser.value(QStringLiteral("dir"));
    if (work.isEmpty()) {
        tmp = std::make_unique<QTemporaryDir>(QDir::current().filePath(QStringLiteral("bench_transfer-XXXXXX")));
        work = tmp->path();
    }
    QDir().mkpath(work);
    const QString source = work + QStringLiteral("/source.bin");
    if (!makeFile(source, size)) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(source));
        return 1;
    }
    const QByteArray sourceDigest = digestOf(source); // also puts the file in the page cache

    struct Case
    {
        const char *name;
        std::function<Run()> run;
        QString received;
        Run best;
    };
    const QString raw = work + QStringLiteral("/received-raw/source.bin");
    QDir().mkpath(work + QStringLiteral("/received-raw"));
    Case cases[] = {
        {"socat", [&] { return rawCopy(source, raw, 0); }, raw, {}},
        {"socat -b 262144", [&] { return rawCopy(source, raw, int(ChunkSize)); }, raw, {}},
        {"plain", [&] { return peerTransfer(peer, work, source, work + "/received-plain", false); },
         work + "/received-plain/source.bin", {}},
        {"link encryption", [&] { return peerTransfer(peer, work, source, work + "/received-sealed", true); },
         work + "/received-sealed/source.bin", {}},
    };
    bool ok = true;
    for (int i = 0; i < runs; ++i) {
        for (Case &c : cases) {
            // Each case starts with no dirty pages of an earlier one still to write back.
            for (const Case &other : cases)
                QFile::remove(other.received);
            ::sync();
            const Run run = c.run();
            if (run.seconds < 0) {
                ok = false;
                continue;
            }
            if (digestOf(c.received) != sourceDigest) {
                std::fprintf(stderr, "%s: the received file differs from the source\n", c.name);
                ok = false;
            }
            if (c.best.seconds < 0 || run.seconds < c.best.seconds)
                c.best.seconds = run.seconds;
            c.best.senderGrowthKb = qMax(c.best.senderGrowthKb, run.senderGrowthKb);
            c.best.receiverGrowthKb = qMax(c.best.receiverGrowthKb, run.receiverGrowthKb);
        }
    }
    const Case &baseline = cases[0];     // the raw copy as socat makes it
    const Case &bigBlocks = cases[1];    // for comparison: socat with our chunk size
    if (baseline.best.seconds <= 0 || bigBlocks.best.seconds <= 0) {
        std::fprintf(stderr, "no baseline\n");
        return 1;
    }
    const double baseRate = megabytesPerSecond(size, baseline.best.seconds);
    const double bigRate = megabytesPerSecond(size, bigBlocks.best.seconds);
    const double targets[] = {0, 0, PlainTarget, SealedTarget};
    for (int i = 2; i < 4; ++i) {
        const Case &c = cases[i];
        if (c.best.seconds <= 0)
            continue;
        const double rate = megabytesPerSecond(size, c.best.seconds);
        const double ratio = rate / baseRate;
        std::printf("transfer %lld MiB, %-15s ours %7.1f MB/s, socat %7.1f MB/s, ratio %.2f (target %.2f)%s;"
                    " socat -b 262144 %7.1f MB/s, ratio %.2f\n",
                    size >> 20, c.name, rate, baseRate, ratio, targets[i], ratio >= targets[i] ? "" : "  MISSED",
                    bigRate, rate / bigRate);
        const bool lean = c.best.senderGrowthKb <= GrowthLimitKb && c.best.receiverGrowthKb <= GrowthLimitKb;
        std::printf("memory   %lld MiB, %-15s sender +%.1f MiB, receiver +%.1f MiB peak resident (limit 64 MiB)%s\n",
                    size >> 20, c.name, c.best.senderGrowthKb / 1024.0, c.best.receiverGrowthKb / 1024.0,
                    lean ? "" : "  EXCEEDED");
        ok = ok && ratio >= targets[i] && lean;
    }
    return ok ? 0 : 1;
}
