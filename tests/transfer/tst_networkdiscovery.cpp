// Runs in a network namespace of its own with only loopback up: group and broadcast
// sends fail there, there is no adapter address, and fake peers listen on
// 127.0.0.x:45454 of their own (a bound address wins over the discovery's wildcard
// socket). Timers are set beyond reach; the tests call the slots themselves and move
// an injected clock.

#include <QtTest>

#include <QJsonDocument>
#include <QNetworkDatagram>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUdpSocket>

#include <algorithm>
#include <functional>
#include <memory>

#include "protocol/transferprotocol.h"
#include "transfer/networkdiscovery.h"
#include "transfer/peeraddress.h"
#include "transfer/transferreceiver.h"

using Config = NetworkDiscovery::Config;

namespace {

constexpr quint16 UdpPort = 45454;
const QString LocalId = QStringLiteral("local-id");
// 2^50 ms is about 35,000 years. Added to a clock that starts at 1000000 it is never reached, and
// it is still far from overflowing qint64.
constexpr qint64 NeverMs = qint64(1) << 50;

QByteArray compact(const QJsonObject &object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// The entries of changes replace the defaults of the same key: {{"ip", ""}} gives an empty address
// and {{"lastSeen", 5}} overrides stamp. The stamp is the sender's own and tells one round of
// heartbeats from the next. The default address is an ordinary one, so it is listed as announced.
QJsonObject heartbeat(const QString &id, qint64 stamp, const QJsonObject &changes = QJsonObject())
{
    QJsonObject message{{"action", "heartbeat"}, {"id", id},       {"name", "Peer " + id}, {"ip", "10.0.0.9"},
                        {"tcpPort", 45455},      {"os", "TestOS"}, {"lastSeen", stamp}};
    for (auto it = changes.begin(); it != changes.end(); ++it)
        message.insert(it.key(), it.value());
    return message;
}

Config quietConfig()
{
    Config config;
    // An hour outlasts a test run and fits the int intervals, which drive real timers. The sweep
    // intervals are qint64 and measured on the injected clock, so they can take NeverMs.
    config.heartbeatIntervalMs = config.offlineCheckIntervalMs = 3600 * 1000;
    config.sweepIntervalMs = config.sweepIntervalWithPeersMs = NeverMs;
    config.probePort = 9; // nothing listens: probes of addPeer are refused at once
    // Well below the five seconds a QTRY macro waits, so a test can wait for an unanswered probe
    // to end by itself.
    config.probeTimeoutMs = 300;
    return config;
}

// Another computer: a UDP socket of its own on ip:45454.
class FakePeer
{
public:
    explicit FakePeer(const QString &address)
        : ip(address)
    {
        // The discovery's wildcard socket holds the same port, so both flags are needed for the
        // two to be bound side by side. The result is kept in a field because a constructor can't
        // fail a test; heartbeatRoundsAreAnsweredOnce checks it.
        bound = socket.bind(QHostAddress(ip), UdpPort,
                            QAbstractSocket::ShareAddress | QAbstractSocket::ReuseAddressHint);
    }

    void send(const QJsonObject &message) { sendRaw(compact(message)); }
    void sendRaw(const QByteArray &bytes) { socket.writeDatagram(bytes, QHostAddress::LocalHost, UdpPort); }

    // Everything up to and including the first datagram for which stop holds, running
    // the event loop meanwhile; empty when none comes.
    QList<QJsonObject> takeUntil(const std::function<bool(const QJsonObject &)> &stop, int timeoutMs = 3000)
    {
        // Datagrams behind the matching one stay in the socket for the next call. When the time
        // runs out, those already taken are dropped with the list, so a caller sees either a list
        // that ends with a match or nothing.
        QList<QJsonObject> taken;
        QDeadlineTimer deadline(timeoutMs);
        while (!deadline.hasExpired()) {
            while (socket.hasPendingDatagrams()) {
                taken.append(QJsonDocument::fromJson(socket.receiveDatagram().data()).object());
                if (stop(taken.last()))
                    return taken;
            }
            // Both ends live in this thread: without running the event loop here, the discovery
            // could neither read nor answer while the test waits.
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        }
        return {};
    }

    QString ip;
    QUdpSocket socket;
    bool bound = false;
};

struct Fixture
{
    // Announcing an address of a network this namespace has no route to keeps sweeps
    // from landing on the fake peers (and, for addresses nobody holds, on the
    // discovery's own socket); the sweep test announces 127.0.0.1.
    explicit Fixture(const Config &config = quietConfig(), const QString &announce = QStringLiteral("192.0.2.1"))
        : discovery(LocalId, QStringLiteral("Local"), 45455, config)
    {
        // The function keeps a pointer to this fixture, so a test moves the discovery's time just
        // by assigning clock, and the fixture has to stay where it was built.
        discovery.setClock([this] { return clock; });
        discovery.setPreferredIp(announce);
    }

    // What the discovery sent to peer since the last call: a heartbeat with a fresh
    // stamp closes the list (datagrams of one socket to one address keep their order).
    QList<QJsonObject> sentTo(FakePeer &peer)
    {
        // Moving the clock gives the closing heartbeat a stamp no earlier one had: the first call
        // on a new fixture uses 1000001. Each call therefore costs a test one millisecond of its
        // clock. The peer must already be known to the discovery, or the heartbeat won't reach it.
        clock += 1;
        const qint64 stamp = clock;
        discovery.sendHeartbeat();
        QList<QJsonObject> taken = peer.takeUntil([stamp](const QJsonObject &m) {
            return !m.value("isReply").toBool() && m.value("lastSeen").toInteger() == stamp;
        });
        // The closing heartbeat is not part of the answer. If it never came, an object of our own
        // goes into the list, so that a check for an empty list can't pass merely because nothing
        // arrived.
        if (!taken.isEmpty())
            taken.removeLast();
        else
            taken.append(QJsonObject{{"marker", "missing"}});
        return taken;
    }

    // Runs the loop until the discovery has handled everything sent to it so far: a
    // heartbeat of the fixture's own peer, sent after, has been taken. Repeated, since
    // a sweep to loopback addresses can fill the discovery's receive buffer for a moment.
    void settle()
    {
        // The number travels in "os" because a change of os alone is stored without a
        // deviceUpdated signal. Settling can thus be repeated without disturbing the signal counts
        // of a test; only the first call on a fixture adds a deviceDiscovered, for the probe peer.
        ++probeStamp;
        const QString stamp = QString::number(probeStamp);
        const auto handled = [&] {
            const QList<DeviceInfo> devices = discovery.devices();
            return std::any_of(devices.cbegin(), devices.cend(), [&](const DeviceInfo &d) {
                return d.id == QLatin1String("probe") && d.os == stamp;
            });
        };
        QDeadlineTimer deadline(5000);
        while (!handled() && !deadline.hasExpired()) {
            probe.send(heartbeat(QStringLiteral("probe"), probeStamp, {{"os", stamp}}));
            QTest::qWait(20);
        }
        // QVERIFY2 returns from this function only: the failure is recorded, but the calling test
        // goes on to its next line.
        QVERIFY2(handled(), "the discovery stopped taking datagrams");
    }

    void deliver(FakePeer &peer, const QJsonObject &message)
    {
        // The first settle empties the discovery's receive buffer, so the message isn't dropped
        // for lack of room. The second returns once a later datagram has been handled, and by then
        // the message has been too.
        settle();
        peer.send(message);
        settle();
    }

    // Declared before discovery and so destroyed after it: the clock function reads this field,
    // and the discovery may still send a goodbye while it is being destroyed.
    qint64 clock = 1000000;
    NetworkDiscovery discovery;
    // After the first settle() this peer is listed and its address known. It therefore counts in
    // devices() and is pinged by sweeps, which the expected numbers of the tests include.
    FakePeer probe{QStringLiteral("127.0.0.250")};
    qint64 probeStamp = 0;
};

bool isReply(const QJsonObject &m)
{
    return m.value("action") == QLatin1String("heartbeat") && m.value("isReply").toBool();
}

// Accepts TCP connections and answers each with the bytes given, in pieces written
// one event-loop turn apart (so they leave as separate segments).
class ScriptedServer : public QObject
{
public:
    explicit ScriptedServer(QList<QByteArray> pieces)
        : m_pieces(std::move(pieces))
    {
        // No port is given, so the system picks a free one and tests read it from serverPort().
        // Listening on every IPv4 address lets a test reach the server as any 127.0.0.x, and the
        // accepted socket's local address tells which one was dialled.
        server.listen(QHostAddress::AnyIPv4);
        connect(&server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *socket = server.nextPendingConnection()) {
                ++connections;
                localAddresses.append(socket->localAddress().toString());
                writePiece(socket, 0);
            }
        });
    }

    QTcpServer server;
    int connections = 0;
    int piecesWritten = 0;
    QStringList localAddresses;

private:
    void writePiece(QTcpSocket *socket, int index)
    {
        // After the last piece the connection is left open, so it is up to the client to end it.
        // With no pieces at all this returns at once and the server stays silent.
        if (index >= m_pieces.size())
            return;
        // Counted even for an empty piece, which writes nothing and only puts the next one off by
        // 30 ms.
        ++piecesWritten;
        socket->write(m_pieces[index]);
        socket->flush();
        // The socket is the timer's context: if it is destroyed first, the pending call is dropped
        // rather than made with a dangling pointer.
        QTimer::singleShot(30, socket, [this, socket, index] { writePiece(socket, index + 1); });
    }

    QList<QByteArray> m_pieces;
};

QByteArray pingReply(const QJsonObject &device)
{
    return TransferProtocol::makePacket(TransferProtocol::PingReply, compact(device));
}

QJsonObject remoteDevice(const QString &id, const QString &ip)
{
    return QJsonObject{{"id", id}, {"name", "Remote"}, {"ip", ip}, {"tcpPort", 45460}, {"os", "RemoteOS"}};
}

} // namespace

class TestNetworkDiscovery : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // The other tests replace many of these values through quietConfig, so a changed default shows
    // here. They depend on each other: the offline limit of 6000 ms is three heartbeat intervals
    // of 2000 ms, so a peer isn't given up for one lost datagram.
    void realValuesAreTheDefaults()
    {
        const Config c;
        QCOMPARE(c.udpPort, quint16(45454));
        QCOMPARE(c.multicastGroup, QHostAddress(QStringLiteral("239.255.43.21")));
        QCOMPARE(c.heartbeatIntervalMs, 2000);
        QCOMPARE(c.offlineCheckIntervalMs, 3000);
        QCOMPARE(c.offlineTimeoutMs, qint64(6000));
        QCOMPARE(c.sweepIntervalMs, qint64(30000));
        QCOMPARE(c.sweepIntervalWithPeersMs, qint64(90000));
        QCOMPARE(c.probePort, quint16(45455));
        QCOMPARE(c.probeTimeoutMs, 2000);
        QCOMPARE(c.maxLearnedPeerIps, 256);

        NetworkDiscovery discovery(LocalId, QStringLiteral("Local"), 45461);
        QCOMPARE(discovery.config().udpPort, quint16(45454));
        const DeviceInfo local = discovery.localDevice();
        QCOMPARE(local.tcpPort, quint16(45461));
        QCOMPARE(local.lastSeen, qint64(0));
        QVERIFY(!local.os.isEmpty());
    }

    void withoutAdaptersTheLocalAddressIsLoopback()
    {
        // Loopback is up here but does not count as an available address, which is why the list is
        // empty and localIp() has to fall back.
        QVERIFY(NetworkDiscovery::availableAddresses().isEmpty());
        NetworkDiscovery discovery(LocalId, QStringLiteral("Local"), 45455);
        QCOMPARE(discovery.localIp(), QStringLiteral("127.0.0.1"));
        discovery.setPreferredIp(QStringLiteral("192.168.9.9")); // pinned, though no adapter has it
        QCOMPARE(discovery.localIp(), QStringLiteral("192.168.9.9"));
        QCOMPARE(discovery.localDevice().ip, QStringLiteral("192.168.9.9"));
    }

    void addressRanking_data()
    {
        QTest::addColumn<QString>("ip");
        QTest::addColumn<QString>("interfaceText");
        QTest::addColumn<int>("score");
        // Windows adapters
        QTest::newRow("loopback") << "127.0.0.1" << "loopback pseudo-interface 1 loopback_0" << -999;
        QTest::newRow("link-local") << "169.254.10.1" << "ethernet ethernet_32769" << -999;
        QTest::newRow("proxy fake net 198.18") << "198.18.0.1" << "meta meta" << -500;
        QTest::newRow("proxy fake net 198.19") << "198.19.4.4" << "wi-fi wireless_32768" << -500;
        QTest::newRow("wi-fi 192.168") << "192.168.1.5" << "wi-fi wireless_32768" << 290;
        QTest::newRow("ethernet 10") << "10.1.2.3" << "ethernet ethernet_32769" << 270;
        QTest::newRow("chinese ethernet 172") << "172.16.0.9" << "以太网 ethernet_32770" << 260;
        QTest::newRow("unnamed 172") << "172.16.0.2" << "adapter x" << 180;
        QTest::newRow("unnamed public") << "8.8.4.4" << "adapter x" << 150;
        QTest::newRow("wireguard 10") << "10.8.0.2" << "wireguard tunnel wg_tunnel" << -160;
        // Two adapters with the same prefix: the name in parentheses decides. WSL is virtual, -200
        // + 30 + 80 = -90, while the external switch below ranks like real Ethernet.
        QTest::newRow("vEthernet (WSL)") << "172.20.16.1" << "vethernet (wsl) ethernet_32775" << -90;
        QTest::newRow("vEthernet external switch") << "192.168.1.3" << "vethernet (external switch) ethernet_32776"
                                                   << 290;
        QTest::newRow("clash tun") << "198.51.100.1" << "clash clash" << -200;
        // Linux interfaces: the name twice
        QTest::newRow("enp 192.168") << "192.168.1.5" << "enp3s0 enp3s0" << 290;
        QTest::newRow("eno 10") << "10.0.0.5" << "eno1 eno1" << 270;
        QTest::newRow("eth 192.168") << "192.168.1.40" << "eth0 eth0" << 290;
        QTest::newRow("wlp 192.168") << "192.168.0.7" << "wlp2s0 wlp2s0" << 290;
        QTest::newRow("wlan 10") << "10.3.3.3" << "wlan0 wlan0" << 270;
        // A bridge the user made is usable but has no recognised name: 150 + 60 = 210. The dash
        // matters, since names starting with "br-" count as virtual two rows further down.
        QTest::newRow("user bridge br0") << "192.168.1.20" << "br0 br0" << 210;
        QTest::newRow("libvirt virbr") << "192.168.122.1" << "virbr0 virbr0" << -140;
        QTest::newRow("docker0") << "172.17.0.1" << "docker0 docker0" << -170;
        QTest::newRow("docker network br-") << "172.18.0.1" << "br-1a2b3c4d br-1a2b3c4d" << -170;
        // The name contains "eth" but must not earn the Ethernet bonus: -200 + 60 = -140.
        QTest::newRow("veth") << "192.168.1.30" << "veth12ab veth12ab" << -140;
        QTest::newRow("wg") << "10.8.0.2" << "wg0 wg0" << -160;
        QTest::newRow("tun") << "10.9.0.1" << "tun0 tun0" << -160;
        QTest::newRow("lxcbr") << "10.0.3.1" << "lxcbr0 lxcbr0" << -160;
        QTest::newRow("zerotier") << "172.24.0.5" << "ztabcdef12 ztabcdef12" << -170;
    }

    void addressRanking()
    {
        QFETCH(QString, ip);
        QFETCH(QString, interfaceText);
        QFETCH(int, score);
        QCOMPARE(NetworkDiscovery::scoreAddress(ip, interfaceText), score);
        if (score > -500) // the two address rules above decide alone
            QCOMPARE(NetworkDiscovery::isVirtualInterface(interfaceText), score < 0);
    }

    void peerAddressText()
    {
        // An IPv6 socket reports an IPv4 sender in this mapped form. Both forms have to give the
        // same text, or one peer would be known under two addresses.
        QCOMPARE(PeerAddress::text(QHostAddress(QStringLiteral("::ffff:192.168.1.20"))),
                 QStringLiteral("192.168.1.20"));
        QCOMPARE(PeerAddress::text(QHostAddress(QStringLiteral("10.0.0.1"))), QStringLiteral("10.0.0.1"));
    }

    // Each round of a peer's heartbeat reaches us up to four times; one unicast reply
    // answers it, and replies draw none.
    void heartbeatRoundsAreAnsweredOnce()
    {
        Fixture f;
        QVERIFY(f.probe.bound);
        FakePeer peer(QStringLiteral("127.0.0.2"));
        QVERIFY(peer.bound);
        QVERIFY(f.discovery.start());
        QSignalSpy discovered(&f.discovery, &NetworkDiscovery::deviceDiscovered);

        f.deliver(peer, heartbeat("p", 100));
        QCOMPARE(discovered.size(), 2); // p, then the fixture's probe peer
        QList<QJsonObject> sent = f.sentTo(peer);
        QCOMPARE(sent.size(), 1);
        QVERIFY(isReply(sent[0]));
        QCOMPARE(sent[0].value("id").toString(), LocalId);
        QCOMPARE(sent[0].value("name").toString(), QStringLiteral("Local"));

        // Stamp 100 has been answered already, so neither this copy nor the reply draws anything,
        // and the list up to the closing heartbeat is empty. Stamp 101 below counts as a new round
        // and gets its one reply.
        f.deliver(peer, heartbeat("p", 100));                      // another copy of the round
        f.deliver(peer, heartbeat("p", 100, {{"isReply", true}})); // a reply
        QVERIFY(f.sentTo(peer).isEmpty());

        f.deliver(peer, heartbeat("p", 101)); // the next round
        sent = f.sentTo(peer);
        QCOMPARE(sent.size(), 1);
        QVERIFY(isReply(sent[0]));
    }

    void announcedAddressOrSender_data()
    {
        QTest::addColumn<QString>("announced");
        QTest::addColumn<QString>("listedAs");
        QTest::newRow("empty") << "" << "127.0.0.2";
        QTest::newRow("loopback") << "127.0.0.1" << "127.0.0.2";
        QTest::newRow("proxy fake net") << "198.18.7.7" << "127.0.0.2";
        // Narrower than the ranking of our own addresses, which rejects 198.18 and 198.19 alike:
        // from a peer, only 198.18 is replaced by the sender's address.
        QTest::newRow("198.19 kept") << "198.19.7.7" << "198.19.7.7";
        QTest::newRow("ordinary kept") << "10.1.2.3" << "10.1.2.3";
    }

    void announcedAddressOrSender()
    {
        QFETCH(QString, announced);
        QFETCH(QString, listedAs);
        Fixture f;
        FakePeer peer(QStringLiteral("127.0.0.2"));
        f.discovery.start();
        // The fixture's peer is listed before the spy exists, so the first signal recorded below
        // is the one for p.
        f.settle();
        QSignalSpy discovered(&f.discovery, &NetworkDiscovery::deviceDiscovered);
        f.deliver(peer, heartbeat("p", 1, {{"ip", announced}, {"lastSeen", 5}}));
        const DeviceInfo device = discovered.first().first().value<DeviceInfo>();
        QCOMPARE(device.ip, listedAs);
        QCOMPARE(device.lastSeen, f.clock); // our clock, not the sender's stamp
        // The sender's address is remembered whatever the peer announced, even where the device is
        // listed under another one.
        QVERIFY(f.discovery.knownPeerIps().contains(QStringLiteral("127.0.0.2")));
    }

    void onlyVisibleChangesAreUpdates_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QJsonValue>("value");
        QTest::addColumn<bool>("updated");
        QTest::newRow("name") << "name" << QJsonValue("Renamed") << true;
        QTest::newRow("ip") << "ip" << QJsonValue("10.0.0.10") << true;
        QTest::newRow("tcpPort") << "tcpPort" << QJsonValue(45470) << true;
        QTest::newRow("os only") << "os" << QJsonValue("OtherOS") << false;
        // The changed key replaces the stamp 2 of the second heartbeat, so this is a plain new
        // round with nothing else different.
        QTest::newRow("nothing") << "lastSeen" << QJsonValue(7) << false;
    }

    void onlyVisibleChangesAreUpdates()
    {
        QFETCH(QString, key);
        QFETCH(QJsonValue, value);
        QFETCH(bool, updated);
        Fixture f;
        FakePeer peer(QStringLiteral("127.0.0.2"));
        f.discovery.start();
        f.deliver(peer, heartbeat("p", 1));
        QSignalSpy updates(&f.discovery, &NetworkDiscovery::deviceUpdated);
        // Time has to move, or a refreshed lastSeen could not be told from the first one.
        f.clock += 500;
        f.deliver(peer, heartbeat("p", 2, {{key, value}}));
        QCOMPARE(updates.size(), updated ? 1 : 0);
        // The stored record follows the heartbeat either way.
        const DeviceInfo stored = f.discovery.devices().first();
        // The table is ordered by id and "p" sorts before "probe", so the first record is the one
        // under test.
        QCOMPARE(stored.id, QStringLiteral("p"));
        // For lastSeen the expected value is our clock, 1000500 here, and not the 7 the peer sent.
        QCOMPARE(stored.toJson().value(key), key == "lastSeen" ? QJsonValue(f.clock) : value);
        if (updated)
            QCOMPARE(updates.first().first().value<DeviceInfo>().toJson().value(key), value);
    }

    void goodbyeRemovesAKnownPeerOnly()
    {
        Fixture f;
        FakePeer peer(QStringLiteral("127.0.0.2"));
        f.discovery.start();
        f.deliver(peer, heartbeat("p", 1));
        // Taking the reply to the heartbeat out now leaves the last check of this test to the
        // goodbyes alone.
        QCOMPARE(f.sentTo(peer).size(), 1); // the reply
        QSignalSpy lost(&f.discovery, &NetworkDiscovery::deviceLost);
        f.deliver(peer, QJsonObject{{"action", "goodbye"}, {"id", "unknown"}});
        QCOMPARE(lost.size(), 0);
        f.deliver(peer, QJsonObject{{"action", "goodbye"}, {"id", "p"}});
        QCOMPARE(lost.size(), 1);
        QCOMPARE(lost.first().first().toString(), QStringLiteral("p"));
        QCOMPARE(f.discovery.devices().size(), 1); // the fixture's probe peer
        QVERIFY(f.sentTo(peer).isEmpty());         // a goodbye is not answered
    }

    void datagramsThatAreIgnored_data()
    {
        QTest::addColumn<QByteArray>("datagram");
        QTest::addColumn<bool>("addressKept");
        QTest::newRow("not JSON") << QByteArray("hello") << false;
        QTest::newRow("JSON array") << QByteArray("[1,2]") << false;
        QTest::newRow("no id") << QByteArray(R"({"action":"heartbeat","name":"x"})") << false;
        QTest::newRow("our own id") << compact(heartbeat(LocalId, 3)) << false;
        // The sender's address is remembered once the message has an id other than ours, before
        // the action is looked at. This row gets that far; the ones above don't.
        QTest::newRow("unknown action") << QByteArray(R"({"action":"dance","id":"q"})") << true;
    }

    void datagramsThatAreIgnored()
    {
        QFETCH(QByteArray, datagram);
        QFETCH(bool, addressKept);
        Fixture f;
        FakePeer peer(QStringLiteral("127.0.0.2"));
        f.discovery.start();
        f.settle(); // the fixture's peer is listed now
        QSignalSpy discovered(&f.discovery, &NetworkDiscovery::deviceDiscovered);
        QSignalSpy updated(&f.discovery, &NetworkDiscovery::deviceUpdated);
        peer.sendRaw(datagram);
        f.settle();
        QCOMPARE(discovered.size(), 0);
        QCOMPARE(updated.size(), 0);
        // The one device is the fixture's own peer, listed by the first settle().
        QCOMPARE(f.discovery.devices().size(), 1);
        QCOMPARE(f.discovery.knownPeerIps().contains(peer.ip), addressKept);
        QVERIFY(!peer.socket.hasPendingDatagrams());
    }

    void datagramsFromLoopbackAreNotRemembered()
    {
        Fixture f;
        f.discovery.start();
        QUdpSocket sameHost;
        QVERIFY(sameHost.bind(QHostAddress::LocalHost, 0));
        QSignalSpy discovered(&f.discovery, &NetworkDiscovery::deviceDiscovered);
        sameHost.writeDatagram(compact(heartbeat("here", 1, {{"ip", ""}})), QHostAddress::LocalHost, UdpPort);
        QTRY_COMPARE(discovered.size(), 1);
        QCOMPARE(discovered.first().first().value<DeviceInfo>().ip, QStringLiteral("127.0.0.1"));
        // This holds only because the test waits with QTRY_COMPARE: settle() would add the address
        // of the fixture's own peer.
        QVERIFY(f.discovery.knownPeerIps().isEmpty());
    }

    void silentPeersAreLostAfterTheLimit()
    {
        Fixture f;
        FakePeer first(QStringLiteral("127.0.0.2"));
        FakePeer second(QStringLiteral("127.0.0.3"));
        f.discovery.start();
        const qint64 t0 = f.clock;
        f.deliver(first, heartbeat("b", 1));
        f.deliver(second, heartbeat("a", 1));
        f.clock = t0 + 3000;
        // Delivering also settles, and both refresh the probe peer at t0 + 3000. From here on the
        // test must not settle again, or that peer would become fresh once more and outlive the
        // last step.
        f.deliver(f.probe, heartbeat("probe", 50)); // the probe peer stays fresh longer
        QSignalSpy lost(&f.discovery, &NetworkDiscovery::deviceLost);

        // Peers a and b were heard at t0, so their silence is 6000 ms here and 6001 ms in the next
        // step, where they go. The probe peer, at 3001 ms by then, stays.
        f.clock = t0 + 6000;
        f.discovery.checkOfflineDevices();
        QCOMPARE(lost.size(), 0); // exactly the limit is not yet silence beyond it
        f.clock = t0 + 6001;
        f.discovery.checkOfflineDevices();
        QCOMPARE(lost.size(), 2);
        QCOMPARE(lost[0].first().toString(), QStringLiteral("a")); // table order: by id
        QCOMPARE(lost[1].first().toString(), QStringLiteral("b"));
        QCOMPARE(f.discovery.devices().size(), 1);
        // 9001 - 3000 = 6001 ms of silence for the probe peer, just over the limit.
        f.clock = t0 + 9001;
        f.discovery.checkOfflineDevices();
        QCOMPARE(lost.size(), 3);
        QVERIFY(f.discovery.devices().isEmpty());
    }

    void settersSendOnlyChanges_data()
    {
        QTest::addColumn<bool>("setName");
        QTest::addColumn<bool>("changed");
        QTest::newRow("same name") << true << false;
        QTest::newRow("new name") << true << true;
        // The fixture starts with the name "Local" and port 45455, so these calls set what is
        // already there.
        QTest::newRow("same port") << false << false;
        QTest::newRow("new port") << false << true;
    }

    void settersSendOnlyChanges()
    {
        QFETCH(bool, setName);
        QFETCH(bool, changed);
        Fixture f;
        FakePeer peer(QStringLiteral("127.0.0.2"));
        f.discovery.start();
        f.deliver(peer, heartbeat("p", 1));
        QCOMPARE(f.sentTo(peer).size(), 1); // the reply
        if (setName)
            f.discovery.setDeviceName(changed ? QStringLiteral("Renamed") : QStringLiteral("Local"));
        else
            f.discovery.setTcpPort(changed ? 45470 : 45455);
        // A change is announced at once, with the current clock as its stamp. sentTo() then moves
        // the clock by one, so that heartbeat isn't taken for the closing one and shows up as the
        // single entry.
        const QList<QJsonObject> sent = f.sentTo(peer);
        QCOMPARE(sent.size(), changed ? 1 : 0);
        if (changed) {
            QVERIFY(!sent[0].value("isReply").toBool());
            QCOMPARE(sent[0].value(setName ? "name" : "tcpPort"),
                     setName ? QJsonValue("Renamed") : QJsonValue(45470));
        }
    }

    void stopSaysGoodbyeOnce()
    {
        // Outside the fixture, because it has to receive the goodbye that is sent while the
        // fixture is being destroyed.
        FakePeer peer(QStringLiteral("127.0.0.2"));
        auto f = std::make_unique<Fixture>();
        f->discovery.start();
        f->deliver(peer, heartbeat("p", 1));
        QCOMPARE(f->sentTo(peer).size(), 1);
        f->discovery.stop();
        f->discovery.stop();
        f->discovery.setDeviceName(QStringLiteral("After stop"));
        f->discovery.sweepSubnet();
        const auto goodbye = [](const QJsonObject &m) {
            return m.value("action") == QLatin1String("goodbye") && m.value("id") == LocalId;
        };
        QList<QJsonObject> taken = peer.takeUntil(goodbye);
        // A single entry means that nothing came before the goodbye. Whatever was sent after it
        // would still be waiting in the peer's socket.
        QCOMPARE(taken.size(), 1);
        QCOMPARE(taken[0].size(), 2); // "action" and "id" only

        // Deleting a started discovery says goodbye as well.
        f = std::make_unique<Fixture>();
        f->discovery.start();
        f->deliver(peer, heartbeat("p", 2));
        // This count also checks the calls after stop(): a second goodbye, the new name or a sweep
        // would still be queued here and make it more than one. So would a goodbye from deleting
        // the first fixture, which was already stopped.
        QCOMPARE(f->sentTo(peer).size(), 1);
        f.reset();
        taken = peer.takeUntil(goodbye);
        QCOMPARE(taken.size(), 1);
        QVERIFY(!peer.socket.hasPendingDatagrams());
    }

    // A sweep is one heartbeat to every other host of the /24. A fresh silent peer
    // counts them: nothing but sweeps reaches an address nobody has heard from, until
    // addPeer sends it a heartbeat that carries a new name and so closes the count.
    void sweepSchedule()
    {
        Config config = quietConfig();
        config.sweepIntervalMs = 30000;
        config.sweepIntervalWithPeersMs = 90000;
        Fixture f(config, QString());
        std::vector<std::unique_ptr<FakePeer>> watchers;
        const auto watch = [&] {
            watchers.push_back(std::make_unique<FakePeer>(QStringLiteral("127.0.0.%1").arg(10 + watchers.size())));
            return watchers.back().get();
        };
        // The new name first goes to the peers already known, which the watcher isn't yet, so
        // addPeer brings the only copy it gets. Everything before that copy is a sweep. If it
        // never arrives the result is -1, which no expected count equals.
        const auto sweepsSeenBy = [&](FakePeer *watcher) {
            const QString mark = QStringLiteral("mark %1").arg(watchers.size());
            f.discovery.setDeviceName(mark);
            f.discovery.addPeer(watcher->ip);
            const QList<QJsonObject> taken =
                watcher->takeUntil([&](const QJsonObject &m) { return m.value("name") == mark; });
            return int(taken.size()) - 1;
        };
        const qint64 t0 = f.clock;

        FakePeer *w = watch();
        f.discovery.start();
        QCOMPARE(sweepsSeenBy(w), 1); // one at start, not one for the heartbeat and one more

        w = watch();
        // The sweep at start was at t0, so one millisecond is missing here.
        f.clock = t0 + 29999;
        f.discovery.sendHeartbeat();
        QCOMPARE(sweepsSeenBy(w), 0);
        w = watch();
        f.clock = t0 + 30000; // no peer listed: every 30 s
        f.discovery.sendHeartbeat();
        QCOMPARE(sweepsSeenBy(w), 1);

        FakePeer peer(QStringLiteral("127.0.0.2"));
        f.deliver(peer, heartbeat("p", 1));
        w = watch();
        // The last sweep was at t0 + 30000, so the next is due at t0 + 120000. The peers stay
        // listed through this long silence because nothing calls checkOfflineDevices() and its
        // timer is an hour away.
        f.clock = t0 + 30000 + 89999; // peers listed: every 90 s
        f.discovery.sendHeartbeat();
        QCOMPARE(sweepsSeenBy(w), 0);
        w = watch();
        f.clock = t0 + 30000 + 90000;
        f.discovery.sendHeartbeat();
        QCOMPARE(sweepsSeenBy(w), 1);

        // A new address is announced at once and swept once, skipping itself.
        f.sentTo(peer);
        w = watch();
        // Bound before the address changes, so a heartbeat swept to our own new address would be
        // waiting in this socket.
        FakePeer self(QStringLiteral("127.0.0.200"));
        f.discovery.setPreferredIp(self.ip);
        QCOMPARE(sweepsSeenBy(w), 1);
        QVERIFY(!self.socket.hasPendingDatagrams());
        const QList<QJsonObject> toPeer = f.sentTo(peer);
        QVERIFY(!toPeer.isEmpty());
        // The peer's earlier datagrams were taken before the change, so the first one here must
        // already carry the new address.
        QCOMPARE(toPeer.first().value("ip").toString(), self.ip);
    }

    void sweepPingsEveryKnownAddress()
    {
        ScriptedServer server({}); // accepts and says nothing
        Config config = quietConfig();
        // The port is chosen by the system, and addPeer and sweeps take theirs from the config, so
        // it has to be set before the fixture is built.
        config.probePort = server.server.serverPort();
        Fixture f(config);
        FakePeer peer(QStringLiteral("127.0.0.2"));
        f.discovery.start();
        f.deliver(peer, heartbeat("p", 1));
        f.discovery.addPeer(QStringLiteral("127.0.0.30"));
        QTRY_COMPARE(server.connections, 1); // addPeer pings at once
        QCOMPARE(server.localAddresses, QStringList{"127.0.0.30"});

        f.discovery.sweepSubnet();
        // One connection from addPeer and three from the sweep: p's address, the added one and
        // that of the fixture's own peer, known since deliver() settled.
        QTRY_COMPARE(server.connections, 4);
        QStringList swept = server.localAddresses.mid(1);
        swept.sort();
        QCOMPARE(swept, (QStringList{"127.0.0.2", "127.0.0.250", "127.0.0.30"}));
        // Unanswered pings are dropped at the time limit.
        QTRY_VERIFY(f.discovery.findChildren<QTcpSocket *>().isEmpty());
    }

    void addPeerIgnoresEmptyAndOwnAddress()
    {
        Fixture f;
        f.discovery.start();
        f.discovery.addPeer(QString());
        f.discovery.addPeer(f.discovery.localDevice().ip);
        QVERIFY(f.discovery.knownPeerIps().isEmpty());
        // The socket of a probe is a child of the discovery until the probe ends, so having no
        // such child means that no ping was started.
        QVERIFY(f.discovery.findChildren<QTcpSocket *>().isEmpty());
    }

    // Learned addresses are bounded and age out; manual ones stay.
    void learnedAddressesAreBoundedAndAgeOut()
    {
        Config config = quietConfig();
        config.maxLearnedPeerIps = 3;
        config.learnedPeerIpMaxAgeMs = 10000;
        Fixture f(config);
        f.discovery.start();
        f.discovery.addPeer(QStringLiteral("127.0.0.50"));
        std::vector<std::unique_ptr<FakePeer>> peers;
        const auto hear = [&](int host, qint64 at) {
            f.clock = at;
            peers.push_back(std::make_unique<FakePeer>(QStringLiteral("127.0.0.%1").arg(host)));
            // Sent without settle(), since the fixture's own peer would take one of the three
            // places. Waiting for the address to be known does the job here.
            peers.back()->send(heartbeat(QStringLiteral("p%1").arg(host), at));
            const QString ip = peers.back()->ip;
            QTRY_VERIFY(f.discovery.knownPeerIps().contains(ip));
        };
        const auto known = [&] {
            QStringList ips = f.discovery.knownPeerIps();
            ips.removeAll(f.probe.ip); // the fixture's, unused here
            return ips;
        };
        hear(2, 1000001);
        hear(3, 1000002);
        hear(4, 1000003);
        QCOMPARE(known(), (QStringList{"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.50"}));
        hear(5, 1000004); // full: the one heard from longest ago goes
        QCOMPARE(known(), (QStringList{"127.0.0.3", "127.0.0.4", "127.0.0.5", "127.0.0.50"}));
        hear(3, 1000005); // heard again: now the freshest
        hear(6, 1000006);
        QCOMPARE(known(), (QStringList{"127.0.0.3", "127.0.0.5", "127.0.0.50", "127.0.0.6"}));

        f.clock = 1000005 + 10000;
        f.discovery.checkOfflineDevices();
        QCOMPARE(known(), (QStringList{"127.0.0.3", "127.0.0.50", "127.0.0.6"}));
        f.clock = 1000006 + 10001;
        f.discovery.checkOfflineDevices();
        QCOMPARE(known(), (QStringList{"127.0.0.50"}));
    }

    // A PingReply from the peer's receiver lists it; the probed address stands in for
    // an unusable announced one.
    void pingFindsAReceiver()
    {
        TransferReceiver receiver;
        QVERIFY(receiver.startServer(0, QHostAddress(QStringLiteral("127.0.0.2"))));
        DeviceInfo remote = DeviceInfo::fromJson(remoteDevice("remote", "127.0.0.1"));
        receiver.setLocalDevice(remote);
        QSignalSpy pinged(&receiver, &TransferReceiver::pingDeviceDiscovered);

        Fixture f;
        QSignalSpy discovered(&f.discovery, &NetworkDiscovery::deviceDiscovered);
        QSignalSpy updated(&f.discovery, &NetworkDiscovery::deviceUpdated);
        // The discovery isn't started: a probe needs only its own TCP connection, and without UDP
        // traffic the lists below hold nothing but its result.
        f.discovery.probePeer(QStringLiteral("127.0.0.2"), receiver.serverPort());
        QTRY_COMPARE(discovered.size(), 1);
        const DeviceInfo found = discovered.first().first().value<DeviceInfo>();
        QCOMPARE(found.id, QStringLiteral("remote"));
        QCOMPARE(found.ip, QStringLiteral("127.0.0.2"));
        // The port the device announces, not the one that was probed.
        QCOMPARE(found.tcpPort, quint16(45460));
        QCOMPARE(found.lastSeen, f.clock);
        QCOMPARE(pinged.size(), 1);
        // The ping carries our own device, so one probe makes both sides known to each other.
        QCOMPARE(pinged.first().first().value<DeviceInfo>().id, LocalId);
        QCOMPARE(f.discovery.knownPeerIps(), QStringList{"127.0.0.2"});

        // Asked again: an update even though nothing changed.
        f.discovery.probePeer(QStringLiteral("127.0.0.2"), receiver.serverPort());
        // Unlike a repeated heartbeat, which stays silent when nothing visible has changed.
        QTRY_COMPARE(updated.size(), 1);
        QCOMPARE(discovered.size(), 1);
        QTRY_VERIFY(f.discovery.findChildren<QTcpSocket *>().isEmpty());
    }

    void pingAnswers_data()
    {
        QTest::addColumn<QList<QByteArray>>("pieces");
        QTest::addColumn<bool>("listed");
        const QByteArray reply = pingReply(remoteDevice("remote", ""));
        // The cut falls one byte after the four of the magic, so the first read holds no whole
        // header and the probe has to keep it until the rest arrives.
        QTest::newRow("reply in two segments") << QList<QByteArray>{reply.left(5), reply.mid(5)} << true;
        // Only the first frame counts: handling the second too would show as a deviceUpdated,
        // which pingAnswers() rules out.
        QTest::newRow("reply and more") << QList<QByteArray>{reply + reply} << true;
        QTest::newRow("other frame type")
            << QList<QByteArray>{TransferProtocol::makePacket(TransferProtocol::TransferResponse,
                                                              compact(remoteDevice("remote", "")))}
            << false;
        QTest::newRow("bad magic") << QList<QByteArray>{QByteArray("VQMX") + reply.mid(4)} << false;
        QTest::newRow("our own id") << QList<QByteArray>{pingReply(remoteDevice(LocalId, ""))} << false;
        QTest::newRow("no id") << QList<QByteArray>{pingReply(QJsonObject{{"name", "x"}})} << false;
        QTest::newRow("not JSON")
            << QList<QByteArray>{TransferProtocol::makePacket(TransferProtocol::PingReply, "nope")} << false;
        // No answer at all, so the probe ends only at its limit of 300 ms.
        QTest::newRow("silence") << QList<QByteArray>{} << false;
    }

    void pingAnswers()
    {
        QFETCH(QList<QByteArray>, pieces);
        QFETCH(bool, listed);
        ScriptedServer server(pieces);
        Fixture f;
        QSignalSpy discovered(&f.discovery, &NetworkDiscovery::deviceDiscovered);
        QSignalSpy updated(&f.discovery, &NetworkDiscovery::deviceUpdated);
        f.discovery.probePeer(QStringLiteral("127.0.0.3"), server.server.serverPort());
        QTRY_COMPARE(server.connections, 1);
        // Whatever the answer, the probe ends (at the latest at its time limit).
        QTRY_VERIFY(f.discovery.findChildren<QTcpSocket *>().isEmpty());
        // The probe's socket is gone by now, so no later answer can change these counts.
        QCOMPARE(discovered.size(), listed ? 1 : 0);
        QCOMPARE(updated.size(), 0);
        if (listed)
            QCOMPARE(discovered.first().first().value<DeviceInfo>().ip, QStringLiteral("127.0.0.3"));
    }

    void stopEndsProbesInFlight()
    {
        // The empty first piece is used up at the connection, which leaves the test 30 ms to stop
        // the discovery before the reply is written.
        ScriptedServer server({QByteArray(), pingReply(remoteDevice("remote", ""))}); // answers after 30 ms
        Fixture f;
        QSignalSpy discovered(&f.discovery, &NetworkDiscovery::deviceDiscovered);
        f.discovery.start();
        f.discovery.probePeer(QStringLiteral("127.0.0.3"), server.server.serverPort());
        // Stopping before the server has accepted would test a connection attempt and not a ping
        // waiting for its answer.
        QTRY_COMPARE(server.connections, 1);
        f.discovery.stop();
        QTRY_VERIFY(f.discovery.findChildren<QTcpSocket *>().isEmpty());
        // Without this wait, no discovery could simply mean that the answer wasn't due yet.
        QTRY_COMPARE(server.piecesWritten, 2); // the late answer has gone out, to nobody
        QCoreApplication::sendPostedEvents();
        QCOMPARE(discovered.size(), 0);
    }

    void pingToAClosedPortLeavesNothing()
    {
        Fixture f;
        QSignalSpy discovered(&f.discovery, &NetworkDiscovery::deviceDiscovered);
        f.discovery.probePeer(QStringLiteral("127.0.0.4"), 9);
        // Connecting is asynchronous, so the socket exists right after the call. This shows that
        // the check below sees a probe end and not one that never began.
        QVERIFY(!f.discovery.findChildren<QTcpSocket *>().isEmpty());
        QTRY_VERIFY(f.discovery.findChildren<QTcpSocket *>().isEmpty());
        QCOMPARE(discovered.size(), 0);
        // An address is not remembered for having been probed, only once something has answered
        // from it.
        QVERIFY(f.discovery.knownPeerIps().isEmpty());
    }

    // addPeer: a unicast heartbeat to the address and a ping of it.
    void addPeerSendsAHeartbeatAndPings()
    {
        TransferReceiver receiver;
        QVERIFY(receiver.startServer(0, QHostAddress(QStringLiteral("127.0.0.2"))));
        receiver.setLocalDevice(DeviceInfo::fromJson(remoteDevice("remote", "")));
        Config config = quietConfig();
        // addPeer takes an address without a port, so the ping finds the receiver only through the
        // config.
        config.probePort = receiver.serverPort();
        Fixture f(config);
        // Together with the receiver this makes up one computer: the heartbeat arrives here over
        // UDP, the ping there over TCP, both at 127.0.0.2.
        FakePeer peer(QStringLiteral("127.0.0.2"));
        f.discovery.start();
        QSignalSpy discovered(&f.discovery, &NetworkDiscovery::deviceDiscovered);
        f.discovery.addPeer(peer.ip);
        const QList<QJsonObject> sent = peer.takeUntil([](const QJsonObject &) { return true; });
        QCOMPARE(sent.size(), 1);
        QCOMPARE(sent[0].value("action").toString(), QStringLiteral("heartbeat"));
        // The key is left out of an ordinary heartbeat, not set to false.
        QVERIFY(!sent[0].contains("isReply"));
        QTRY_COMPARE(discovered.size(), 1);
        QCOMPARE(discovered.first().first().value<DeviceInfo>().ip, peer.ip);
        QVERIFY(f.discovery.knownPeerIps().contains(peer.ip));
    }
};

QTEST_GUILESS_MAIN(TestNetworkDiscovery)
#include "tst_networkdiscovery.moc"
