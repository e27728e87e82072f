#pragma once

#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QMap>
#include <QObject>
#include <QPair>
#include <QString>
#include <QStringList>

#include <functional>

#include "protocol/deviceinfo.h"

class QNetworkInterface;
class QTimer;
class QUdpSocket;

// Finds the other computers running the program on the LAN and keeps a table of
// them. Every heartbeat interval this computer is announced by UDP to the multicast
// group, 255.255.255.255, every interface's broadcast address and every known peer
// address; heard heartbeats are answered by unicast, which reaches computers whose
// multicast and broadcast are filtered. A sweep of the local /24 and a TCP ping of
// known addresses find peers where broadcasts do not pass at all.
//
// Nothing is bound or sent before start() and nothing is sent after stop(), but the
// TCP probes asked for by probePeer() or addPeer(); stop() ends the probes in flight.
class NetworkDiscovery : public QObject
{
    Q_OBJECT
public:
    // The real values are the defaults; tests shorten the intervals.
    struct Config
    {
        quint16 udpPort = 45454;
        QHostAddress multicastGroup{QStringLiteral("239.255.43.21")};
        int heartbeatIntervalMs = 2000;
        int offlineCheckIntervalMs = 3000;
        qint64 offlineTimeoutMs = 6000; // a peer silent for longer is dropped
        qint64 sweepIntervalMs = 30000; // while no peer is known
        qint64 sweepIntervalWithPeersMs = 90000;
        quint16 probePort = 45455; // the default peer-protocol port, not the announced one
        int probeTimeoutMs = 2000;
        // Addresses learned from datagrams: at most this many, each forgotten after
        // this long without a datagram from it. Addresses given to addPeer stay.
        int maxLearnedPeerIps = 256;
        qint64 learnedPeerIpMaxAgeMs = 10 * 60 * 1000;
    };

    // Milliseconds since the epoch; decides lastSeen, the offline check, the sweep
    // schedule and the ageing of learned addresses.
    using Clock = std::function<qint64()>;

    NetworkDiscovery(const QString &deviceId, const QString &deviceName, quint16 tcpPort,
                     QObject *parent = nullptr);
    NetworkDiscovery(const QString &deviceId, const QString &deviceName, quint16 tcpPort, const Config &config,
                     QObject *parent = nullptr);
    ~NetworkDiscovery() override; // stops, so deleting says goodbye

    void setClock(Clock clock);
    const Config &config() const { return m_config; }

    // Binds the UDP port (false when that fails: heartbeats still go out, nothing is
    // heard), joins the group, sends a heartbeat, sweeps and starts the timers.
    bool start();
    // Stops the timers, sends one goodbye to every target and closes the socket.
    void stop();

    // Each sends a heartbeat at once when the value changes, nothing otherwise.
    void setDeviceName(const QString &name);
    void setTcpPort(quint16 port);
    // The address to announce; empty picks the best one of availableAddresses().
    // A change is announced at once and followed by a sweep.
    void setPreferredIp(const QString &ip);
    QString preferredIp() const { return m_preferredIp; }

    // An address typed by the user or remembered from an earlier run: kept for good,
    // sent a unicast heartbeat and pinged over TCP on the probe port.
    void addPeer(const QString &ip);
    // A Ping frame to ip:port; a PingReply enters (or refreshes) the peer table.
    void probePeer(const QString &ip, quint16 port);

    QString localIp() const;
    DeviceInfo localDevice() const { return m_local; }
    QList<DeviceInfo> devices() const; // ordered by device id
    // Addresses that get unicast heartbeats and the sweep's TCP pings.
    QStringList knownPeerIps() const;

    // Local IPv4 addresses as (ip, "ip (interface)"), best first.
    static QList<QPair<QString, QString>> availableAddresses();
    // Lower-cased human-readable name, a blank and the system name of the interface.
    static QString interfaceText(const QNetworkInterface &iface);
    static int scoreAddress(const QString &ip, const QString &interfaceText);
    static bool isVirtualInterface(const QString &interfaceText);

Q_SIGNALS:
    void deviceDiscovered(DeviceInfo device);
    void deviceUpdated(DeviceInfo device);
    void deviceLost(QString deviceId);

public Q_SLOTS:
    void onReadyRead();
    void sendHeartbeat();
    void checkOfflineDevices();
    // Unicast heartbeats to hosts 1-254 of the local /24, then TCP pings to every
    // known address.
    void sweepSubnet();

private:
    enum class UpdateSignal { OnVisibleChange, Always };
    struct KnownPeerIp
    {
        qint64 lastHeardMs = 0;
        bool manual = false;
    };

    qint64 now() const { return m_clock(); }
    QByteArray heartbeatDatagram(bool reply) const;
    void sendDatagram(const QByteArray &datagram, const QHostAddress &to);
    void sendToAllTargets(const QByteArray &datagram);
    void heartbeatThenSweep();
    bool sweepDue(qint64 nowMs) const;
    void joinMulticastGroups();

    void handleDatagram(const QByteArray &data, const QHostAddress &sender);
    void handleHeartbeat(const QJsonObject &message, const QHostAddress &sender, const QString &senderIp);
    bool isNewHeartbeatRound(const QString &id, const QJsonObject &message);
    void handlePingReply(const QByteArray &payload, const QString &probedIp);
    void storePeer(const DeviceInfo &device, UpdateSignal mode);
    void removePeer(const QString &id);

    void rememberPeerIp(const QString &ip, bool manual);
    void forgetStalePeerIps(qint64 nowMs);

    Config m_config;
    Clock m_clock;
    DeviceInfo m_local;
    QString m_preferredIp;
    QUdpSocket *m_socket = nullptr;
    QTimer *m_heartbeatTimer = nullptr;
    QTimer *m_offlineTimer = nullptr;
    bool m_running = false;
    QMap<QString, DeviceInfo> m_peers;
    QMap<QString, KnownPeerIp> m_knownPeerIps;
    // Per peer id, the "lastSeen" stamp of the heartbeat round last answered: one
    // round reaches us up to four times (group, both broadcasts, unicast).
    QHash<QString, qint64> m_answeredRound;
    QString m_lastSweepIp;
    qint64 m_lastSweepMs = 0;
    quint64 m_sweepCount = 0;
};
