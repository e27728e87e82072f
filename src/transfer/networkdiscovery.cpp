/*
 * Finds other devices on the local network and tracks which are still there. Heartbeats go out as
 * JSON datagrams to the multicast group, the broadcast addresses and known peers; a sweep adds the
 * hosts of the local address's last octet and probes known peers over TCP. Datagrams and ping
 * replies both end in storePeer(), which emits the signals. m_peers is keyed by device id and
 * drops silent devices, while m_knownPeerIps is keyed by address and keeps targets to try again.
 * Datagrams leave only between start() and stop().
 */
#include "transfer/networkdiscovery.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkDatagram>
#include <QNetworkInterface>
#include <QNetworkProxy>
#include <QSysInfo>
#include <QTcpSocket>
#include <QTimer>
#include <QUdpSocket>

#include <algorithm>
#include <memory>

#include "protocol/framereader.h"
#include "protocol/transferprotocol.h"
#include "transfer/peeraddress.h"
#include "transfer/transferlogging.h"

namespace {

// Stands in as the local address when no interface offers a better one, and is not remembered as a
// peer's address.
const QString Loopback = QStringLiteral("127.0.0.1");

// Adapter names and descriptions as Windows gives them, matched anywhere in the
// interface text.
const QStringList &virtualKeywords()
{
    // Lower case, because interfaceText() lowers the text before matching. The list is built once,
    // on the first call.
    static const QStringList words{
        QStringLiteral("virtual"), QStringLiteral("vmware"),    QStringLiteral("vbox"),
        QStringLiteral("tunnel"),  QStringLiteral("meta"),      QStringLiteral("clash"),
        QStringLiteral("tun"),     QStringLiteral("tap"),       QStringLiteral("wsl"),
        QStringLiteral("vpn"),     QStringLiteral("tailscale"), QStringLiteral("wireguard"),
        QStringLiteral("docker"),  QStringLiteral("bluetooth"), QStringLiteral("hyper-v"),
        QStringLiteral("npcap")};
    return words;
}

const QStringList &physicalKeywords()
{
    // A match here adds to the score without cancelling a virtual one: "vethernet (wsl)" contains
    // both "ethernet" and "wsl" and is still treated as virtual.
    static const QStringList words{QStringLiteral("wi-fi"), QStringLiteral("wlan"), QStringLiteral("wireless"),
                                   QStringLiteral("ethernet"), QStringLiteral("以太网")};
    return words;
}

// Linux interface names, matched at the start of the system name (the text's last
// word) so that a Windows description such as "vEthernet (External Switch)" is not
// taken for a veth pair. docker*, tun*, tap*, tailscale* and vbox* are caught by the
// keywords above already.
const QStringList &linuxVirtualPrefixes()
{
    // "br-" keeps its dash, so a bridge named "br0" is not matched by it.
    static const QStringList prefixes{
        QStringLiteral("virbr"),   QStringLiteral("vnet"),    QStringLiteral("veth"),   QStringLiteral("br-"),
        QStringLiteral("podman"),  QStringLiteral("cni"),     QStringLiteral("flannel"), QStringLiteral("cali"),
        QStringLiteral("cilium"),  QStringLiteral("kube"),    QStringLiteral("lxcbr"),  QStringLiteral("lxdbr"),
        QStringLiteral("incusbr"), QStringLiteral("vmnet"),   QStringLiteral("wg"),     QStringLiteral("zt"),
        QStringLiteral("nordlynx")};
    return prefixes;
}

const QStringList &linuxPhysicalPrefixes()
{
    static const QStringList prefixes{QStringLiteral("enp"), QStringLiteral("eno"), QStringLiteral("ens"),
                                      QStringLiteral("enx"), QStringLiteral("eth"), QStringLiteral("wlp"),
                                      QStringLiteral("wlo"), QStringLiteral("wlx"), QStringLiteral("wlan")};
    return prefixes;
}

bool containsAny(const QString &text, const QStringList &words)
{
    // Plain substring search that is case-sensitive, so the text has to be lower case like the
    // words.
    return std::any_of(words.begin(), words.end(), [&](const QString &w) { return text.contains(w); });
}

bool systemNameStartsWithAny(const QString &interfaceText, const QStringList &prefixes)
{
    // Takes what follows the last space: "wired link enp3s0" gives "enp3s0". This relies on
    // interfaceText() putting the system name last.
    const QString name = interfaceText.section(QLatin1Char(' '), -1);
    return std::any_of(prefixes.begin(), prefixes.end(), [&](const QString &p) { return name.startsWith(p); });
}


} // namespace

NetworkDiscovery::NetworkDiscovery(const QString &deviceId, const QString &deviceName, quint16 tcpPort,
                                   QObject *parent)
    : NetworkDiscovery(deviceId, deviceName, tcpPort, Config(), parent)
{
}

// Sets everything up but sends nothing; the socket is bound and the timers run only after start().
NetworkDiscovery::NetworkDiscovery(const QString &deviceId, const QString &deviceName, quint16 tcpPort,
                                   const Config &config, QObject *parent)
    : QObject(parent)
    , m_config(config)
    , m_clock(&QDateTime::currentMSecsSinceEpoch)
    , m_socket(new QUdpSocket(this))
    , m_heartbeatTimer(new QTimer(this))
    , m_offlineTimer(new QTimer(this))
{
    m_local.id = deviceId;
    m_local.name = deviceName;
    m_local.tcpPort = tcpPort;
    m_local.os = QSysInfo::prettyProductName();
    m_local.ip = localIp();

    // An application-wide proxy must not capture traffic meant for the local network.
    m_socket->setProxy(QNetworkProxy::NoProxy);
    connect(m_socket, &QUdpSocket::readyRead, this, &NetworkDiscovery::onReadyRead);
    // Precise: the offline limit is checked against a 3-second beat, and coarse
    // timers may slip by 5%.
    m_heartbeatTimer->setTimerType(Qt::PreciseTimer);
    m_offlineTimer->setTimerType(Qt::PreciseTimer);
    connect(m_heartbeatTimer, &QTimer::timeout, this, &NetworkDiscovery::sendHeartbeat);
    connect(m_offlineTimer, &QTimer::timeout, this, &NetworkDiscovery::checkOfflineDevices);
}

NetworkDiscovery::~NetworkDiscovery()
{
    // Announces the departure if discovery is still running, while the socket still exists.
    stop();
}

void NetworkDiscovery::setClock(Clock clock)
{
    // An empty clock restores the system time. Ages are differences between two readings of this
    // clock, so changing it midway shifts the age of every stored peer.
    m_clock = clock ? std::move(clock) : Clock(&QDateTime::currentMSecsSinceEpoch);
}

bool NetworkDiscovery::start()
{
    // Makes a repeated start() possible, since the socket has to be unbound before it can bind
    // again.
    if (m_socket->state() != QAbstractSocket::UnconnectedState)
        m_socket->close();
    // The sharing flags let more than one program on this machine listen on the same port.
    const bool bound = m_socket->bind(QHostAddress::AnyIPv4, m_config.udpPort,
                                      QAbstractSocket::ShareAddress | QAbstractSocket::ReuseAddressHint);
    if (bound)
        joinMulticastGroups();
    else
        qCWarning(lcTransfer) << "[NetworkDiscovery] Failed to bind UDP port" << m_config.udpPort;
    // Set even when binding failed, so the timers and the TCP probes still work; the return value
    // reports the failure. It has to come before the first heartbeat, which sends nothing while
    // this is false.
    m_running = true;
    heartbeatThenSweep();
    m_heartbeatTimer->start(m_config.heartbeatIntervalMs);
    m_offlineTimer->start(m_config.offlineCheckIntervalMs);
    return bound;
}

void NetworkDiscovery::stop()
{
    m_heartbeatTimer->stop();
    m_offlineTimer->stop();
    // The flag keeps a second stop(), or one without a start(), from sending a goodbye.
    if (m_running && m_socket->state() != QAbstractSocket::UnconnectedState) {
        // Has to go out before the socket closes and m_running is cleared, because sendDatagram()
        // sends nothing afterwards. Peers then drop this device at once instead of waiting for the
        // timeout.
        sendToAllTargets(TransferProtocol::jsonPayload(QJsonObject{{QStringLiteral("action"), QStringLiteral("goodbye")},
                                             {QStringLiteral("id"), m_local.id}}));
        m_socket->close();
    }
    // A probe answered after this would list a peer nobody is listening for.
    for (QTcpSocket *probe : findChildren<QTcpSocket *>(QString(), Qt::FindDirectChildrenOnly)) {
        probe->abort();
        probe->deleteLater();
    }
    m_running = false;
}

void NetworkDiscovery::joinMulticastGroups()
{
    // Joins on the interface the system picks. The loop below adds the others, so that a machine
    // on two networks hears the group on both.
    m_socket->joinMulticastGroup(m_config.multicastGroup);
    const QList<QNetworkInterface> interfaces = QNetworkInterface::allInterfaces();
    for (const QNetworkInterface &iface : interfaces) {
        const auto flags = iface.flags();
        if (!flags.testFlag(QNetworkInterface::IsUp) || flags.testFlag(QNetworkInterface::IsLoopBack)
            || isVirtualInterface(interfaceText(iface)))
            continue;
        // Fails for the interface already joined as the default one: harmless.
        m_socket->joinMulticastGroup(m_config.multicastGroup, iface);
    }
}

void NetworkDiscovery::setDeviceName(const QString &name)
{
    if (name == m_local.name)
        return;
    m_local.name = name;
    // Peers learn the new name now instead of at the next beat. Before start() this only refreshes
    // the local record.
    sendHeartbeat();
}

void NetworkDiscovery::setTcpPort(quint16 port)
{
    if (port == m_local.tcpPort)
        return;
    m_local.tcpPort = port;
    sendHeartbeat();
}

// An empty address returns to the automatic choice made by localIp().
void NetworkDiscovery::setPreferredIp(const QString &ip)
{
    if (ip == m_preferredIp)
        return;
    m_preferredIp = ip;
    // Refreshed even when discovery is not running, so the local record is right before the next
    // start.
    m_local.ip = localIp();
    heartbeatThenSweep();
}

// One sweep, whether or not the heartbeat found one due (a new address makes it due).
void NetworkDiscovery::heartbeatThenSweep()
{
    // The counter shows whether sendHeartbeat() swept by itself: if it goes from 4 to 5, a second
    // sweep would only repeat the same datagrams.
    const quint64 before = m_sweepCount;
    sendHeartbeat();
    if (m_sweepCount == before)
        sweepSubnet();
}

// Worked out anew on each call, so a changed network is noticed at the next heartbeat. The list is
// sorted best first, hence the first entry.
QString NetworkDiscovery::localIp() const
{
    if (!m_preferredIp.isEmpty())
        return m_preferredIp;
    const QList<QPair<QString, QString>> addresses = availableAddresses();
    return addresses.isEmpty() ? Loopback : addresses.first().first;
}

QList<DeviceInfo> NetworkDiscovery::devices() const
{
    return m_peers.values();
}

QStringList NetworkDiscovery::knownPeerIps() const
{
    return m_knownPeerIps.keys();
}

QByteArray NetworkDiscovery::heartbeatDatagram(bool reply) const
{
    QJsonObject message = m_local.toJson();
    message.insert(QStringLiteral("action"), QStringLiteral("heartbeat"));
    // Replies are marked so that the receiver does not answer them; otherwise two devices would
    // keep replying to each other.
    if (reply)
        message.insert(QStringLiteral("isReply"), true);
    return TransferProtocol::jsonPayload(message);
}

void NetworkDiscovery::sendDatagram(const QByteArray &datagram, const QHostAddress &to)
{
    // Failures (no route, interface down, filtered) are left to the next heartbeat.
    if (m_running && !to.isNull())
        m_socket->writeDatagram(datagram, to, m_config.udpPort);
}

// Uses several routes because networks differ in what they let through. A peer may get several
// copies of one message, which isNewHeartbeatRound() recognises on the other side.
void NetworkDiscovery::sendToAllTargets(const QByteArray &datagram)
{
    sendDatagram(datagram, m_config.multicastGroup);
    sendDatagram(datagram, QHostAddress(QHostAddress::Broadcast));
    const QList<QNetworkInterface> interfaces = QNetworkInterface::allInterfaces();
    for (const QNetworkInterface &iface : interfaces) {
        const auto flags = iface.flags();
        if (!flags.testFlag(QNetworkInterface::IsUp) || flags.testFlag(QNetworkInterface::IsLoopBack))
            continue;
        const QList<QNetworkAddressEntry> entries = iface.addressEntries();
        for (const QNetworkAddressEntry &entry : entries) {
            const QHostAddress broadcast = entry.broadcast();
            if (!broadcast.isNull() && broadcast != QHostAddress(QHostAddress::Broadcast))
                sendDatagram(datagram, broadcast);
        }
    }
    // Reaches peers beyond the range of multicast and broadcast, such as addresses added by hand.
    for (auto it = m_knownPeerIps.cbegin(); it != m_knownPeerIps.cend(); ++it)
        sendDatagram(datagram, QHostAddress(it.key()));
}

void NetworkDiscovery::sendHeartbeat()
{
    const qint64 nowMs = now();
    m_local.ip = localIp();
    // Stamped once per round before sending, so every copy carries the same value and receivers
    // can tell the copies belong together.
    m_local.lastSeen = nowMs;
    if (!m_running)
        return;
    sendToAllTargets(heartbeatDatagram(false));
    if (sweepDue(nowMs))
        sweepSubnet();
}

bool NetworkDiscovery::sweepDue(qint64 nowMs) const
{
    // The interval depends on whether any peer is listed at the moment, so losing the last one
    // changes the pace at the next heartbeat.
    const qint64 interval = m_peers.isEmpty() ? m_config.sweepIntervalMs : m_config.sweepIntervalWithPeersMs;
    // A changed local address makes a sweep due at once, whatever the interval, because the last
    // sweep covered the former address.
    return m_local.ip != m_lastSweepIp || nowMs - m_lastSweepMs >= interval;
}

void NetworkDiscovery::sweepSubnet()
{
    if (!m_running)
        return;
    const QString ip = localIp();
    const int dot = ip.lastIndexOf(QLatin1Char('.'));
    // An address without a dot has no last octet to count through, so no sweep is recorded and it
    // remains due.
    if (dot <= 0)
        return;
    // Address, time and counter are recorded together: sweepDue() reads the first two and
    // heartbeatThenSweep() the third.
    m_lastSweepIp = ip;
    m_lastSweepMs = now();
    ++m_sweepCount;

    const QString prefix = ip.left(dot + 1);
    const QByteArray datagram = heartbeatDatagram(false);
    for (int host = 1; host <= 254; ++host) {
        const QString target = prefix + QString::number(host);
        if (target != ip)
            sendDatagram(datagram, QHostAddress(target));
    }
    // A TCP probe can find a peer whose UDP datagrams do not arrive.
    const QStringList known = knownPeerIps();
    for (const QString &peer : known)
        probePeer(peer, m_config.probePort);
}

void NetworkDiscovery::addPeer(const QString &ip)
{
    if (ip.isEmpty() || ip == m_local.ip)
        return;
    // Marked as manual, so the address neither ages out nor counts against the limit for learned
    // ones.
    rememberPeerIp(ip, true);
    sendDatagram(heartbeatDatagram(false), QHostAddress(ip));
    probePeer(ip, m_config.probePort);
}

void NetworkDiscovery::onReadyRead()
{
    // Reads until nothing is pending, because QUdpSocket may not signal again while datagrams are
    // left unread.
    while (m_socket->hasPendingDatagrams()) {
        const QNetworkDatagram datagram = m_socket->receiveDatagram();
        handleDatagram(datagram.data(), datagram.senderAddress());
    }
}

void NetworkDiscovery::handleDatagram(const QByteArray &data, const QHostAddress &sender)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(data, &error);
    // Other programs may send to this port, so anything that is not a JSON object is ignored
    // without a log line.
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return;
    const QJsonObject message = document.object();
    const QString action = message.value(QLatin1String("action")).toString();
    const QString id = message.value(QLatin1String("id")).toString();
    if (id.isEmpty() || id == m_local.id)
        return; // our own datagrams come back through the group and the broadcasts

    const QString senderIp = PeerAddress::text(sender);
    // Remembered before the action is looked at, so even a goodbye refreshes the address and the
    // host can be found again when it returns.
    if (!senderIp.isEmpty() && senderIp != Loopback)
        rememberPeerIp(senderIp, false);

    if (action == QLatin1String("goodbye"))
        removePeer(id);
    else if (action == QLatin1String("heartbeat"))
        handleHeartbeat(message, sender, senderIp);
}

void NetworkDiscovery::handleHeartbeat(const QJsonObject &message, const QHostAddress &sender,
                                       const QString &senderIp)
{
    DeviceInfo device = DeviceInfo::fromJson(message);
    // The reply test comes first so that a reply does not record a round. The answer goes to the
    // address the datagram came from, not to the one announced in it.
    if (!message.value(QLatin1String("isReply")).toBool() && isNewHeartbeatRound(device.id, message))
        sendDatagram(heartbeatDatagram(true), sender);
    device.ip = PeerAddress::announcedOr(device.ip, senderIp);
    // Replaces the sender's stamp with local time, because the offline check subtracts it from the
    // local clock and the two machines may disagree.
    device.lastSeen = now();
    storePeer(device, UpdateSignal::OnVisibleChange);
}

// The copies of one heartbeat round carry the same "lastSeen": answering the first
// is enough for the sender to learn of us. A sweep's datagram carries the stamp of
// the round before it, so a host that missed that round answers the sweep.
bool NetworkDiscovery::isNewHeartbeatRound(const QString &id, const QJsonObject &message)
{
    const QJsonValue stamp = message.value(QLatin1String("lastSeen"));
    // Without a numeric stamp the copies cannot be told apart, so each one is answered.
    if (!stamp.isDouble())
        return true;
    const qint64 round = stamp.toInteger();
    auto it = m_answeredRound.find(id);
    // Compared for equality, not order, so a sender whose clock was set back is still answered.
    // Stamps 1000, 1000, 4000 give an answer, none, and an answer.
    if (it != m_answeredRound.end() && it.value() == round)
        return false;
    m_answeredRound.insert(id, round);
    return true;
}

void NetworkDiscovery::storePeer(const DeviceInfo &device, UpdateSignal mode)
{
    auto it = m_peers.find(device.id);
    if (it == m_peers.end()) {
        m_peers.insert(device.id, device);
        Q_EMIT deviceDiscovered(device);
        return;
    }
    // Compared before the stored entry is overwritten. A new lastSeen alone is not a visible
    // change, so regular heartbeats keep a peer alive without a signal.
    const bool visibleChange = it->name != device.name || it->ip != device.ip || it->tcpPort != device.tcpPort;
    *it = device;
    if (visibleChange || mode == UpdateSignal::Always)
        Q_EMIT deviceUpdated(device);
}

void NetworkDiscovery::removePeer(const QString &id)
{
    // Forgotten along with the peer, so a device that comes back is answered even if its stamp has
    // not changed.
    m_answeredRound.remove(id);
    // A goodbye from a device that was not listed produces no signal.
    if (m_peers.remove(id) > 0)
        Q_EMIT deviceLost(id);
}

void NetworkDiscovery::checkOfflineDevices()
{
    const qint64 nowMs = now();
    // Collected first and removed afterwards, since removing entries would invalidate the iterator
    // of the loop.
    QStringList silent;
    for (auto it = m_peers.cbegin(); it != m_peers.cend(); ++it) {
        // A peer whose silence equals the timeout exactly is kept until a later check.
        if (nowMs - it->lastSeen > m_config.offlineTimeoutMs)
            silent.append(it.key());
    }
    for (const QString &id : std::as_const(silent))
        removePeer(id);
    forgetStalePeerIps(nowMs);
}

void NetworkDiscovery::rememberPeerIp(const QString &ip, bool manual)
{
    const qint64 nowMs = now();
    auto it = m_knownPeerIps.find(ip);
    if (it != m_knownPeerIps.end()) {
        it->lastHeardMs = nowMs;
        // Once manual, an address stays manual even when it is later heard from by itself.
        it->manual = it->manual || manual;
        return;
    }
    // The limit applies to learned addresses only; manual ones are added without counting.
    if (!manual) {
        // Full: the learned address heard from longest ago makes room.
        int learned = 0;
        auto oldest = m_knownPeerIps.end();
        for (auto k = m_knownPeerIps.begin(); k != m_knownPeerIps.end(); ++k) {
            if (k->manual)
                continue;
            ++learned;
            // Finds the smallest lastHeardMs among the learned entries. With a limit of 2 and
            // entries heard at 100 and 300, a third address pushes out the one from 100.
            if (oldest == m_knownPeerIps.end() || k->lastHeardMs < oldest->lastHeardMs)
                oldest = k;
        }
        if (learned >= m_config.maxLearnedPeerIps) {
            if (oldest == m_knownPeerIps.end())
                return; // a bound of zero: learn nothing
            m_knownPeerIps.erase(oldest);
        }
    }
    m_knownPeerIps.insert(ip, KnownPeerIp{nowMs, manual});
}

void NetworkDiscovery::forgetStalePeerIps(qint64 nowMs)
{
    for (auto it = m_knownPeerIps.begin(); it != m_knownPeerIps.end();) {
        // Age counts from the last time the address was heard. Manual addresses stay however long
        // they are silent.
        if (!it->manual && nowMs - it->lastHeardMs > m_config.learnedPeerIpMaxAgeMs)
            it = m_knownPeerIps.erase(it);
        else
            ++it;
    }
}

// Connects, sends a Ping and takes the first frame that comes back. The socket cleans itself up on
// error, on disconnect or at the timeout, whichever is first.
void NetworkDiscovery::probePeer(const QString &ip, quint16 port)
{
    if (ip.isEmpty() || ip == m_local.ip)
        return;
    // Every callback has the socket as context, so none runs once it is gone.
    auto *socket = new QTcpSocket(this);
    socket->setProxy(QNetworkProxy::NoProxy);
    // Shared with the readyRead callback, which keeps the partly received frame between calls.
    auto reader = std::make_shared<FrameReader>();

    connect(socket, &QTcpSocket::connected, socket, [this, socket] {
        // The local record is read when the connection is up, so a name or port changed since the
        // call is included.
        socket->write(TransferProtocol::makePacket(TransferProtocol::Ping, TransferProtocol::jsonPayload(m_local.toJson())));
        socket->flush();
    });
    connect(socket, &QTcpSocket::readyRead, socket, [this, socket, reader, ip] {
        reader->append(socket->readAll());
        TransferProtocol::Frame frame;
        const FrameReader::Status status = reader->next(&frame);
        if (status == FrameReader::Status::NeedMore)
            return;
        QObject::disconnect(socket, &QTcpSocket::readyRead, socket, nullptr); // the first frame decides
        if (status == FrameReader::Status::Frame && frame.type == TransferProtocol::PingReply)
            handlePingReply(frame.payload, ip);
        // Leads to disconnected and so to the cleanup below, whether or not the frame was usable.
        socket->disconnectFromHost();
    });
    // May run more than once for a socket, for instance on an error and again on disconnect;
    // repeating either call does no harm.
    const auto drop = [socket] {
        socket->abort();
        socket->deleteLater();
    };
    connect(socket, &QTcpSocket::errorOccurred, socket, drop);
    connect(socket, &QTcpSocket::disconnected, socket, drop);
    // Covers a host that accepts the connection but never answers, and one that does not react at
    // all.
    QTimer::singleShot(m_config.probeTimeoutMs, socket, drop);
    // Comes last, so that every callback is in place before the first signal can arrive.
    socket->connectToHost(ip, port);
}

void NetworkDiscovery::handlePingReply(const QByteArray &payload, const QString &probedIp)
{
    DeviceInfo device = DeviceInfo::fromJson(QJsonDocument::fromJson(payload).object());
    // A payload that is not JSON becomes an empty object without an id and is dropped here, as is
    // an answer from this device itself.
    if (device.id.isEmpty() || device.id == m_local.id)
        return;
    device.ip = PeerAddress::announcedOr(device.ip, probedIp);
    device.lastSeen = now();
    rememberPeerIp(probedIp, false);
    // A peer that answers a probe is reported even when nothing about it changed, unlike one that
    // merely sends a heartbeat.
    storePeer(device, UpdateSignal::Always);
}

QString NetworkDiscovery::interfaceText(const QNetworkInterface &iface)
{
    // The order matters: the system name has to be the last word for the prefix tests, and lower
    // case is what all the word lists expect.
    return (iface.humanReadableName() + QLatin1Char(' ') + iface.name()).toLower();
}

bool NetworkDiscovery::isVirtualInterface(const QString &interfaceText)
{
    return containsAny(interfaceText, virtualKeywords())
        || systemNameStartsWithAny(interfaceText, linuxVirtualPrefixes());
}

int NetworkDiscovery::scoreAddress(const QString &ip, const QString &interfaceText)
{
    // Loopback and link-local addresses rank below everything else, but stay in the list in case
    // nothing better exists.
    if (ip == Loopback || ip.startsWith(QLatin1String("169.254.")))
        return -999;
    // This range is reserved for benchmarking, so it ranks below even the addresses of virtual
    // adapters.
    if (ip.startsWith(QLatin1String("198.18.")) || ip.startsWith(QLatin1String("198.19.")))
        return -500;
    int score = isVirtualInterface(interfaceText) ? -200 : 150;
    if (containsAny(interfaceText, physicalKeywords())
        || systemNameStartsWithAny(interfaceText, linuxPhysicalPrefixes()))
        score += 80;
    if (ip.startsWith(QLatin1String("192.168.")))
        score += 60;
    else if (ip.startsWith(QLatin1String("10.")))
        score += 40;
    else if (ip.startsWith(QLatin1String("172.")))
        score += 30;
    return score;
}

// Lists the IPv4 addresses of the interfaces that are up as pairs of address and display label,
// best first. The result is empty when there are none, and localIp() then falls back to loopback.
QList<QPair<QString, QString>> NetworkDiscovery::availableAddresses()
{
    struct Candidate
    {
        QString ip;
        QString label;
        int score;
    };
    QList<Candidate> candidates;
    const QList<QNetworkInterface> interfaces = QNetworkInterface::allInterfaces();
    for (const QNetworkInterface &iface : interfaces) {
        const auto flags = iface.flags();
        if (!flags.testFlag(QNetworkInterface::IsUp) || flags.testFlag(QNetworkInterface::IsLoopBack))
            continue;
        const QString text = interfaceText(iface);
        const QList<QNetworkAddressEntry> entries = iface.addressEntries();
        for (const QNetworkAddressEntry &entry : entries) {
            const QHostAddress address = entry.ip();
            // IPv6 is left out because the socket binds to IPv4 and the sweep needs a dotted
            // address.
            if (address.protocol() != QAbstractSocket::IPv4Protocol || address.isLoopback())
                continue;
            const QString ip = address.toString();
            candidates.append({ip, QStringLiteral("%1 (%2)").arg(ip, iface.humanReadableName()),
                               scoreAddress(ip, text)});
        }
    }
    // Stable, so addresses with equal scores keep the system's order and the first choice does not
    // depend on how the sort treats ties.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Candidate &a, const Candidate &b) { return a.score > b.score; });
    QList<QPair<QString, QString>> result;
    for (const Candidate &c : std::as_const(candidates))
        result.append({c.ip, c.label});
    return result;
}
