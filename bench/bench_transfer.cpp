// A peer transfer of one large file, plain and with link encryption, against a raw
// copy of the same file with socat into the same folder, in the same run, on two
// paths: over loopback, and between two hosts of a netns lab (two network
// namespaces joined by veth pairs, as tests/tools/netns-lab makes them; needs root,
// skipped otherwise). Sender and receiver are two hb-peer processes, each with a home
// folder of its own. The targets are set against socat copying with our chunk size
// as its buffer (-b 262144), as a user's own raw copy does; socat with its default
// 8 KiB buffer is printed beside it. The figures are the best of --runs, and the
// memory figure is each process's peak resident size above what it held once it
// was ready. Beside each of our figures: the CPU seconds of each side's threads by
// name and its page faults, where the time went. The whole benchmark runs in a
// network namespace of its own.
//
//     bench_transfer [--size-mib 2048] [--runs 3] [--dir FOLDER] [--no-lab] [--only CASE]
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
#include <QMap>
#include <QProcess>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>
#include <functional>
#include <memory>

#include <unistd.h>

#include "benchnetns.h"
#include "platform/sha256.h"

namespace {
constexpr double PlainTarget = 0.8;
constexpr double SealedTarget = 0.5;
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

// Where the two ends of a copy run: the host a command runs on, and the address the
// receiving end is reached at.
struct Path
{
    const char *name;
    QString receiverAddress;
    // The program and arguments that run command on host 1 (sender) or 2 (receiver).
    std::function<QStringList(int host, const QStringList &command)> on;
};

// A child process whose stdout lines are JSON events (hb-peer), or plain text (socat
// with -d -d writes to stderr, collected as lines too).
class Child
{
public:
    Child(const QStringList &command, const QString &home)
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
        m_process.start(command.first(), command.mid(1));
        if (!m_process.waitForStarted())
            m_errLines << QStringLiteral("cannot start %1").arg(command.first());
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
    QString lastWords() const { return (m_errLines.mid(m_errLines.size() - 5)).join(QLatin1String(" | ")); }

    // A field of /proc/PID/status in KiB ("VmRSS", "VmHWM"), -1 when unknown. The lab's
    // tool execs the program it runs, so the process is the program itself.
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

    // CPU seconds of the process's threads, summed by thread name, busiest first:
    // "main 3.1, hb-sha256 1.6, hb-frames 2.2 (4)".
    QString threadCpu() const
    {
        struct Use
        {
            double seconds = 0;
            int threads = 0;
        };
        QMap<QString, Use> byName;
        const QString task = QStringLiteral("/proc/%1/task").arg(m_process.processId());
        const QStringList ids = QDir(task).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
        for (const QString &id : ids) {
            QFile comm(task + '/' + id + QStringLiteral("/comm"));
            const QList<QByteArray> fields = statFields(task + '/' + id + QStringLiteral("/stat"));
            if (fields.isEmpty() || !comm.open(QIODevice::ReadOnly))
                continue;
            const QString name = id.toLongLong() == m_process.processId() ? QStringLiteral("main")
                                                                           : QString::fromUtf8(comm.readAll().trimmed());
            Use &use = byName[name];
            use.seconds += cpuSeconds(fields);
            ++use.threads;
        }
        QList<QPair<QString, Use>> sorted;
        for (auto it = byName.cbegin(); it != byName.cend(); ++it)
            if (it.value().seconds >= 0.05)
                sorted.append({it.key(), it.value()});
        std::sort(sorted.begin(), sorted.end(), [](const auto &a, const auto &b) { return a.second.seconds > b.second.seconds; });
        // The process's own figure also counts threads that have ended (a receiver's
        // writer and hasher end with their session).
        const QList<QByteArray> process = statFields(QStringLiteral("/proc/%1/stat").arg(m_process.processId()));
        double ended = cpuSeconds(process);
        for (const Use &use : std::as_const(byName))
            ended -= use.seconds;
        if (ended >= 0.05)
            sorted.append({QStringLiteral("ended threads"), Use{ended, 0}});
        QStringList parts{QStringLiteral("page faults %1").arg(process.value(7).toLongLong())};
        for (const auto &[name, use] : sorted)
            parts << QStringLiteral("%1 %2%3").arg(name).arg(use.seconds, 0, 'f', 2)
                         .arg(use.threads > 1 ? QStringLiteral(" (%1)").arg(use.threads) : QString());
        return parts.join(QLatin1String(", "));
    }

    // The fields of a /proc stat file from the state (field 3) on: 7 minflt, 11 utime,
    // 12 stime (in clock ticks); empty when it cannot be read.
    static QList<QByteArray> statFields(const QString &path)
    {
        QFile stat(path);
        if (!stat.open(QIODevice::ReadOnly))
            return {};
        const QByteArray line = stat.readAll();
        return line.mid(line.lastIndexOf(')') + 2).split(' '); // the command, in parentheses, may hold blanks
    }

    static double cpuSeconds(const QList<QByteArray> &fields)
    {
        return (fields.value(11).toDouble() + fields.value(12).toDouble()) / double(::sysconf(_SC_CLK_TCK));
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
    QString senderThreads, receiverThreads; // CPU seconds by thread (Child::threadCpu)
};

// socat's own copy: a listener on the receiving host writing the file, a client on the
// sending host reading it. block 0: socat's default buffer size.
Run rawCopy(const Path &path, const QString &source, const QString &target, int block,
            const std::function<void()> &beforeStart)
{
    const QString port = QString::number(freeLoopbackPort());
    const QStringList size = block > 0 ? QStringList{"-b", QString::number(block)} : QStringList();
    Child listener(path.on(2, QStringList{"socat", "-d", "-d", "-u"} + size
                                  + QStringList{"TCP-LISTEN:" + port + ",bind=" + path.receiverAddress + ",reuseaddr",
                                                "OPEN:" + target + ",creat,trunc,wronly"}),
                   QString());
    if (!waitUntil([&] { return listener.saidOnStderr(QStringLiteral("listening on")) || !listener.running(); }, 10000)
        || !listener.running()) {
        std::fprintf(stderr, "socat did not listen: %s\n", qPrintable(listener.lastWords()));
        return {};
    }
    beforeStart();
    QElapsedTimer timer;
    timer.start();
    Child client(path.on(1, QStringList{"socat", "-u"} + size
                                + QStringList{"OPEN:" + source + ",rdonly", "TCP:" + path.receiverAddress + ":" + port}),
                 QString());
    if (!waitUntil([&] { return !listener.running() && !client.running(); }))
        return {};
    Run run;
    run.seconds = timer.nsecsElapsed() / 1e9;
    return run;
}

// hb-peer recv into the folder, hb-peer send of the file; timed from the sender's
// start to the receiver's report that the transfer is complete.
Run peerTransfer(const Path &path, const QString &peer, const QString &work, const QString &source,
                 const QString &saveDir, bool sealed, const std::function<void()> &beforeStart)
{
    QDir().mkpath(saveDir);
    QStringList recvArgs{peer, "recv", "--save", saveDir, "--auto-accept"};
    QStringList sendArgs{peer, "send", path.receiverAddress, QString(), source, "--stay"};
    if (sealed) {
        recvArgs << "--phrase" << Phrase;
        sendArgs << "--phrase" << Phrase;
    }
    Child receiver(path.on(2, recvArgs), work + QStringLiteral("/home-receiver"));
    if (!waitUntil([&] { return receiver.has(QStringLiteral("serverStarted")) || !receiver.running(); }, 10000)
        || !receiver.running()) {
        std::fprintf(stderr, "hb-peer recv did not start: %s\n", qPrintable(receiver.lastWords()));
        return {};
    }
    const qint64 receiverBaseKb = receiver.statusKb("VmRSS");
    sendArgs[3] = QString::number(receiver.find(QStringLiteral("serverStarted")).value(QLatin1String("port")).toInt());
    beforeStart();

    QElapsedTimer timer;
    timer.start();
    Child sender(path.on(1, sendArgs), work + QStringLiteral("/home-sender"));
    qint64 senderBaseKb = -1;
    // As last seen while the transfer ran (its threads end with it), read every tenth of
    // a second: the loop wakes for every progress line, and reading /proc each time
    // would take the machine's time from the copy being measured.
    QString receiverThreads;
    QElapsedTimer sampled;
    const bool done = waitUntil([&] {
        if (senderBaseKb < 0 && sender.has(QStringLiteral("manifest")))
            senderBaseKb = sender.statusKb("VmRSS");
        if (!receiver.has(QStringLiteral("transferFinished")) && (!sampled.isValid() || sampled.elapsed() >= 100)) {
            receiverThreads = receiver.threadCpu();
            sampled.start();
        }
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
    run.senderThreads = sender.threadCpu();
    run.receiverThreads = receiverThreads;
    sender.quit();
    receiver.quit();
    return run;
}

double megabytesPerSecond(qint64 bytes, double seconds)
{
    return bytes / seconds / 1e6;
}

// Two hosts of a netns lab of this run's own, removed again with the object.
class Lab
{
public:
    Lab()
        : m_name(QStringLiteral("bt%1").arg(::getpid() % 1000000))
    {
    }
    ~Lab()
    {
        if (m_up)
            tool({"down", m_name});
    }

    // False (with the reason on stderr) when the lab cannot be made here.
    bool up()
    {
        if (::geteuid() != 0) {
            std::fprintf(stderr, "lab case skipped: network namespaces need root\n");
            return false;
        }
        if (!QFile::exists(QStringLiteral(HB_NETNS_LAB_PATH))) {
            std::fprintf(stderr, "lab case skipped: %s not found\n", HB_NETNS_LAB_PATH);
            return false;
        }
        tool({"down", m_name}); // a lab of a run that died with this name
        m_up = tool({"up", m_name, "2"}) == 0;
        if (!m_up) {
            std::fprintf(stderr, "lab case skipped: netns-lab up failed\n");
            return false;
        }
        QProcess addr;
        addr.start(QStringLiteral(HB_NETNS_LAB_PATH), {"addr", m_name, "2"});
        addr.waitForFinished();
        m_receiver = QString::fromLatin1(addr.readAllStandardOutput()).trimmed();
        return !m_receiver.isEmpty();
    }

    Path path() const
    {
        const QString name = m_name;
        return Path{"lab", m_receiver, [name](int host, const QStringList &command) {
                        return QStringList{QStringLiteral(HB_NETNS_LAB_PATH), "exec", name, QString::number(host)}
                            + command;
                    }};
    }

private:
    int tool(const QStringList &arguments)
    {
        QProcess p;
        p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        p.start(QStringLiteral(HB_NETNS_LAB_PATH), arguments);
        p.waitForFinished(60000);
        return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    }

    const QString m_name;
    QString m_receiver;
    bool m_up = false;
};
} // namespace

int main(int argc, char **argv)
{
    if (!BenchNetns::inPrivateNetwork()) {
        BenchNetns::reenter(argv);
        return 1;
    }
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Peer transfers against a raw socat copy, over loopback and "
                                                    "between two lab hosts."));
    parser.addHelpOption();
    parser.addOptions({
        {QStringLiteral("size-mib"), QStringLiteral("File size in MiB (default 2048)."), QStringLiteral("MIB"),
         QStringLiteral("2048")},
        {QStringLiteral("runs"), QStringLiteral("Runs of each case; the best counts (default 3)."), QStringLiteral("N"),
         QStringLiteral("3")},
        {QStringLiteral("dir"), QStringLiteral("Folder for the files (default: a new one in the current folder)."),
         QStringLiteral("FOLDER")},
        {QStringLiteral("no-lab"), QStringLiteral("Loopback only.")},
        {QStringLiteral("only"), QStringLiteral("Of our cases, only this one (\"plain\" or \"link encryption\"), for "
                                                "profiling; the socat copies always run."), QStringLiteral("CASE")},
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

    QList<Path> paths{Path{"loopback", QStringLiteral("127.0.0.1"),
                           [](int, const QStringList &command) { return command; }}};
    Lab lab;
    if (!parser.isSet(QStringLiteral("no-lab")) && lab.up())
        paths.append(lab.path());

    struct Case
    {
        const char *name;
        std::function<Run(const Path &)> run;
        QString received;
        double target;
    };
    const QString raw = work + QStringLiteral("/received-raw/source.bin");
    QDir().mkpath(work + QStringLiteral("/received-raw"));
    const QStringList received{raw, work + "/received-plain/source.bin", work + "/received-sealed/source.bin"};
    // Called by every case once its receiving side is ready, right before the timed
    // copy: the earlier copies' files go, and no dirty pages of theirs are left to
    // write back. It has to be that late: a virtual machine may hand memory that has
    // been free for a moment back to its host (free page reporting), and a copy that
    // starts half a second after a large removal writes at a fraction of the speed of
    // one that starts at once (dd here: 2.7 GB/s against 450 MB/s). Every case, socat's
    // and ours, so starts the same way.
    const std::function<void()> clearReceived = [&received] {
        for (const QString &file : received)
            QFile::remove(file);
        ::sync();
    };
    const QList<Case> cases{
        {"socat", [&](const Path &p) { return rawCopy(p, source, raw, 0, clearReceived); }, raw, 0},
        {"socat -b 262144", [&](const Path &p) { return rawCopy(p, source, raw, int(ChunkSize), clearReceived); }, raw,
         0},
        {"plain",
         [&](const Path &p) {
             return peerTransfer(p, peer, work, source, work + "/received-plain", false, clearReceived);
         },
         received[1], PlainTarget},
        {"link encryption",
         [&](const Path &p) {
             return peerTransfer(p, peer, work, source, work + "/received-sealed", true, clearReceived);
         },
         received[2], SealedTarget},
    };
    // best[path][case]
    QList<QList<Run>> best(paths.size(), QList<Run>(cases.size()));
    bool ok = true;
    for (int i = 0; i < runs; ++i) {
        for (int p = 0; p < paths.size(); ++p) {
            for (int c = 0; c < cases.size(); ++c) {
                if (c >= 2 && parser.isSet(QStringLiteral("only"))
                    && parser.value(QStringLiteral("only")) != QLatin1String(cases[c].name))
                    continue;
                const Run run = cases[c].run(paths[p]);
                if (run.seconds < 0) {
                    ok = false;
                    continue;
                }
                if (digestOf(cases[c].received) != sourceDigest) {
                    std::fprintf(stderr, "%s, %s: the received file differs from the source\n", paths[p].name,
                                 cases[c].name);
                    ok = false;
                }
                Run &b = best[p][c];
                if (b.seconds < 0 || run.seconds < b.seconds) {
                    b.seconds = run.seconds;
                    b.senderThreads = run.senderThreads;
                    b.receiverThreads = run.receiverThreads;
                }
                b.senderGrowthKb = qMax(b.senderGrowthKb, run.senderGrowthKb);
                b.receiverGrowthKb = qMax(b.receiverGrowthKb, run.receiverGrowthKb);
            }
        }
    }
    for (int p = 0; p < paths.size(); ++p) {
        const Run &small = best[p][0]; // socat as it copies by default
        const Run &baseline = best[p][1]; // socat with our chunk size: the raw copy we aim at
        if (baseline.seconds <= 0 || small.seconds <= 0) {
            std::fprintf(stderr, "%s: no baseline\n", paths[p].name);
            ok = false;
            continue;
        }
        const double baseRate = megabytesPerSecond(size, baseline.seconds);
        const double smallRate = megabytesPerSecond(size, small.seconds);
        for (int c = 2; c < cases.size(); ++c) {
            const Run &r = best[p][c];
            if (r.seconds <= 0)
                continue;
            const double rate = megabytesPerSecond(size, r.seconds);
            const double ratio = rate / baseRate;
            std::printf("transfer %lld MiB, %-8s %-15s ours %7.1f MB/s, socat -b 262144 %7.1f MB/s, ratio %.2f "
                        "(target %.2f)%s; socat (8 KiB) %7.1f MB/s, ratio %.2f\n",
                        size >> 20, paths[p].name, cases[c].name, rate, baseRate, ratio, cases[c].target,
                        ratio >= cases[c].target ? "" : "  MISSED", smallRate, rate / smallRate);
            const bool lean = r.senderGrowthKb <= GrowthLimitKb && r.receiverGrowthKb <= GrowthLimitKb;
            std::printf("memory   %lld MiB, %-8s %-15s sender +%.1f MiB, receiver +%.1f MiB peak resident "
                        "(limit 64 MiB)%s\n",
                        size >> 20, paths[p].name, cases[c].name, r.senderGrowthKb / 1024.0,
                        r.receiverGrowthKb / 1024.0, lean ? "" : "  EXCEEDED");
            std::printf("threads  %lld MiB, %-8s %-15s in %.2f s, CPU s: sender %s; receiver %s\n", size >> 20,
                        paths[p].name, cases[c].name, r.seconds, qPrintable(r.senderThreads),
                        qPrintable(r.receiverThreads));
            ok = ok && ratio >= cases[c].target && lean;
        }
    }
    std::fflush(stdout);
    return ok ? 0 : 1;
}
