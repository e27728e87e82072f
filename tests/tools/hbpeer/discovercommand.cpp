// hb-peer discover: a TransferReceiver (it answers pings and serves shares) and a NetworkDiscovery
// announcing it, as the main window sets them up.

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QJsonObject>
#include <QUuid>

#include <cstdio>

#include "app/peerservices.h"
#include "jsonlines.h"
#include "peercommand.h"
#include "stdinlines.h"
#include "transfer/networkdiscovery.h"
#include "transfer/transferreceiver.h"

namespace {

const char Description[] =
    "hb-peer discover --name NAME [options]: announces this host and lists the peers it finds; its\n"
    "receiver answers pings and serves the shares of this HOME's registry (see hb-peer share).\n\n"
    "Events: serverStarted {port}; started {device, udpBound}; deviceDiscovered {device};\n"
    "deviceUpdated {device}; deviceLost {deviceId}; pingDeviceDiscovered {device};\n"
    "stopped {} after the goodbye.\n\n"
    "Stdin lines: rename NAME | add-peer IP | sweep | stop (goodbye, keep running) | quit";

using Config = NetworkDiscovery::Config;

// Options that override one interval of the discovery, in milliseconds.
struct Timing
{
    // Name without the leading dashes; it serves the parser, the lookup in configFrom and the
    // error message, so the three cannot drift apart.
    const char *option;
    // Completes the help text "Milliseconds: %1.", so it is a phrase without a full stop.
    const char *what;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    void (*apply)(Config &config, qint64 ms);
};

// One row is all a new interval needs: runDiscover makes the option from it and configFrom checks
// and applies it. The casts to int cannot overflow, since configFrom lets through at most
// 86400000, far below the int limit of 2147483647.
const Timing Timings[] = {
    {"heartbeat-ms", "heartbeat interval", [](Config &c, qint64 ms) { c.heartbeatIntervalMs = int(ms); }},
    {"offline-check-ms", "offline check interval", [](Config &c, qint64 ms) { c.offlineCheckIntervalMs = int(ms); }},
    {"offline-ms", "silence after which a peer is lost", [](Config &c, qint64 ms) { c.offlineTimeoutMs = ms; }},
    {"sweep-ms", "sweep interval while no peer is known", [](Config &c, qint64 ms) { c.sweepIntervalMs = ms; }},
    {"sweep-peers-ms", "sweep interval while peers are known",
     [](Config &c, qint64 ms) { c.sweepIntervalWithPeersMs = ms; }},
    {"probe-ms", "TCP ping time limit", [](Config &c, qint64 ms) { c.probeTimeoutMs = int(ms); }},
};

// false after a message on stderr when a value is not a sensible duration
bool configFrom(const QCommandLineParser &parser, Config *config)
{
    // An option that was not given is skipped, so its field keeps the default of
    // NetworkDiscovery::Config. The loop stops at the first bad value with the earlier rows
    // already applied, so the caller must drop the config when false comes back.
    for (const Timing &timing : Timings) {
        const QString option = QString::fromLatin1(timing.option);
        if (!parser.isSet(option))
            continue;
        bool ok = false;
        const qint64 ms = parser.value(option).toLongLong(&ok);
        // The upper bound is one day, 24 * 3600 * 1000 = 86400000 ms. So "500" passes, while "0",
        // "-5", "5s" and "86400001" are refused.
        if (!ok || ms <= 0 || ms > 24 * 3600 * 1000) {
            std::fprintf(stderr, "hb-peer discover: --%s wants a positive number of milliseconds\n", timing.option);
            return false;
        }
        timing.apply(*config, ms);
    }
    return true;
}

// Gives the common shape of the device events; runDiscover also uses it as the base of "started"
// and adds udpBound to it.
QJsonObject withDevice(const DeviceInfo &device)
{
    return QJsonObject{{QStringLiteral("device"), device.toJson()}};
}

// Brings up the receiver first and the discovery second, because the discovery announces the port
// the receiver got. Both live on this stack frame until the event loop has ended and are stopped
// in the reverse order.
int runDiscover(const QStringList &arguments)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(QString::fromLatin1(Description));
    parser.addHelpOption();
    parser.addOptions({
        {QStringLiteral("name"), QStringLiteral("Device name (required)."), QStringLiteral("NAME")},
        {QStringLiteral("id"), QStringLiteral("Device id (default: a new UUID)."), QStringLiteral("ID")},
        {QStringLiteral("port-base"), QStringLiteral("First TCP port the receiver tries (default 45455)."),
         QStringLiteral("PORT"), QStringLiteral("45455")},
        {QStringLiteral("add-peer"), QStringLiteral("Address added as a manual peer after start (repeatable)."),
         QStringLiteral("IP")},
        {QStringLiteral("preferred-ip"), QStringLiteral("Address to announce instead of the best local one."),
         QStringLiteral("IP")},
    });
    // The interval options come from the table and must be added before process(), which ends the
    // program on an option it does not know.
    for (const Timing &timing : Timings)
        parser.addOption({QString::fromLatin1(timing.option),
                          QStringLiteral("Milliseconds: %1.").arg(QString::fromLatin1(timing.what)),
                          QStringLiteral("MS")});
    parser.process(arguments);
    if (!parser.isSet(QStringLiteral("name"))) {
        std::fprintf(stderr, "hb-peer discover: --name is required\n");
        return 2;
    }
    Config config;
    // Checked before a port is opened, so a bad value ends the command with nothing started.
    if (!configFrom(parser, &config))
        return 2;
    // Without --id each run gets a fresh UUID, so a restarted host appears under a new device id.
    // A test that restarts a host and expects the same one back has to pass --id.
    const QString id = parser.isSet(QStringLiteral("id")) ? parser.value(QStringLiteral("id"))
                                                          : QUuid::createUuid().toString(QUuid::WithoutBraces);

    TransferReceiver receiver;
    PeerServices::connectReceiver(&receiver); // as the main window wires it
    // The printing handlers are connected before startServer(), so a signal raised while the
    // server starts is printed too.
    QObject::connect(&receiver, &TransferReceiver::serverStarted, [](ushort port) {
        JsonLines::print(QStringLiteral("serverStarted"), {{QStringLiteral("port"), int(port)}});
    });
    QObject::connect(&receiver, &TransferReceiver::pingDeviceDiscovered, [](const DeviceInfo &device) {
        JsonLines::print(QStringLiteral("pingDeviceDiscovered"), withDevice(device));
    });
    // The port really taken may differ from --port-base, which is only the first one tried; that
    // is why serverPort() is asked below instead of reusing the option.
    if (!receiver.startServer(quint16(parser.value(QStringLiteral("port-base")).toUInt()))) {
        std::fprintf(stderr, "hb-peer discover: no free TCP port\n");
        return 1;
    }

    // Needs the running receiver, as serverPort() supplies the port that is announced to the
    // peers.
    NetworkDiscovery discovery(id, parser.value(QStringLiteral("name")), receiver.serverPort(), config);
    QObject::connect(&discovery, &NetworkDiscovery::deviceDiscovered, [](const DeviceInfo &device) {
        JsonLines::print(QStringLiteral("deviceDiscovered"), withDevice(device));
    });
    QObject::connect(&discovery, &NetworkDiscovery::deviceUpdated, [](const DeviceInfo &device) {
        JsonLines::print(QStringLiteral("deviceUpdated"), withDevice(device));
    });
    QObject::connect(&discovery, &NetworkDiscovery::deviceLost, [](const QString &deviceId) {
        JsonLines::print(QStringLiteral("deviceLost"), {{QStringLiteral("deviceId"), deviceId}});
    });
    // Set before localDevice() is read and before start(), so the receiver's answers and the first
    // announcement already use this address.
    if (parser.isSet(QStringLiteral("preferred-ip")))
        discovery.setPreferredIp(parser.value(QStringLiteral("preferred-ip")));
    // Hands the receiver the device description that the discovery announces, so both tell peers
    // the same thing. It has to be repeated whenever that description changes, as the rename line
    // below does.
    receiver.setLocalDevice(discovery.localDevice());

    // A failed UDP bind does not end the command; the result goes out as udpBound, and a test
    // decides what to make of it.
    const bool bound = discovery.start();
    // The device is read again after start(), so the event shows its state at that point and not
    // the one given to the receiver earlier.
    QJsonObject started = withDevice(discovery.localDevice());
    started.insert(QStringLiteral("udpBound"), bound);
    JsonLines::print(QStringLiteral("started"), started);
    const QStringList peers = parser.values(QStringLiteral("add-peer"));
    // Manual peers are added only once the discovery runs and "started" is printed, so events they
    // cause follow that line.
    for (const QString &ip : peers)
        discovery.addPeer(ip);

    bool stopped = false;
    // Reached from the "stop" line and again after the event loop. The flag makes the second call
    // do nothing: "stop" followed by "quit" gives a single "stopped" line.
    const auto stopDiscovery = [&] {
        if (stopped)
            return;
        stopped = true;
        discovery.stop();
        JsonLines::print(QStringLiteral("stopped"));
    };
    StdinLines input;
    // The end of stdin stops the command, so a helper process does not outlive the test that held
    // its input open.
    QObject::connect(&input, &StdinLines::closed, qApp, &QCoreApplication::quit);
    QObject::connect(&input, &StdinLines::lineReceived, [&](const QString &verb, const QString &argument) {
        if (verb == QLatin1String("rename")) {
            // The name changes in the discovery first, and the updated device is then copied to
            // the receiver. In the other order the receiver would go on answering with the old
            // name.
            discovery.setDeviceName(argument);
            receiver.setLocalDevice(discovery.localDevice());
        } else if (verb == QLatin1String("add-peer")) {
            discovery.addPeer(argument);
        } else if (verb == QLatin1String("sweep")) {
            discovery.sweepSubnet();
        } else if (verb == QLatin1String("stop")) {
            // Only the discovery ends here. The event loop and the receiver keep running, so this
            // host can still be pinged and browsed after its goodbye.
            stopDiscovery();
        } else if (verb == QLatin1String("quit")) {
            QCoreApplication::quit();
        } else {
            // An unknown verb is reported on stderr and ignored, which keeps stdout pure JSON and
            // the command running.
            std::fprintf(stderr, "hb-peer discover: unknown line '%s'\n", qPrintable(verb));
        }
    });

    const int code = QCoreApplication::exec();
    // Covers the ends that bring no "stop" line, namely "quit", the end of stdin and a termination
    // signal. The discovery stops before the receiver, so the goodbye is sent before the announced
    // port closes.
    stopDiscovery();
    receiver.stopServer();
    return code;
}

} // namespace

HB_PEER_COMMAND(discover, "announce this host, find peers, answer pings", runDiscover)
