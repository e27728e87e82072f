// Runs in a network namespace of its own (the receiver's fixed port range).

#include <QtTest>

#include <QJsonDocument>
#include <QTcpServer>
#include <QTcpSocket>

#include <memory>
#include <vector>

#include "protocol/framereader.h"
#include "protocol/transferprotocol.h"
#include "transfer/transferreceiver.h"

using namespace TransferProtocol;

namespace {

QByteArray compact(const QJsonObject &object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

DeviceInfo receiverDevice()
{
    DeviceInfo d;
    d.id = QStringLiteral("receiver-id");
    d.name = QStringLiteral("Receiver");
    d.ip = QStringLiteral("10.0.0.2");
    d.tcpPort = 45455;
    d.os = QStringLiteral("TestOS");
    d.lastSeen = 42;
    return d;
}

QByteArray ping(const QString &id, const QString &ip)
{
    return makePacket(Ping, compact(QJsonObject{{"id", id}, {"name", "Asker"}, {"ip", ip}, {"tcpPort", 45460}}));
}

// A peer connecting from its own loopback address; collects what it is sent.
class Client
{
public:
    explicit Client(quint16 port, const QString &from = QStringLiteral("127.0.0.5"))
    {
        socket.bind(QHostAddress(from), 0);
        QObject::connect(&socket, &QTcpSocket::readyRead, [this] { received += socket.readAll(); });
        socket.connectToHost(QHostAddress::LocalHost, port);
    }

    bool waitClosedByPeer()
    {
        QDeadlineTimer deadline(5000);
        while (socket.state() != QAbstractSocket::UnconnectedState && !deadline.hasExpired())
            QTest::qWait(10);
        received += socket.readAll();
        return socket.state() == QAbstractSocket::UnconnectedState;
    }

    QList<Frame> frames() const
    {
        FrameReader reader;
        reader.append(received);
        QList<Frame> out;
        Frame frame;
        while (reader.next(&frame) == FrameReader::Status::Frame)
            out.append(frame);
        return out;
    }

    QTcpSocket socket;
    QByteArray received;
};

} // namespace

class TestTransferReceiver : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void startServerTakesTheFirstFreePort()
    {
        QTcpServer taken;
        QVERIFY(taken.listen(QHostAddress::AnyIPv4, 45455));
        TransferReceiver receiver;
        QSignalSpy started(&receiver, &TransferReceiver::serverStarted);
        QVERIFY(receiver.startServer());
        QCOMPARE(receiver.serverPort(), quint16(45456));
        QCOMPARE(started.size(), 1);
        QCOMPARE(started.first().first().value<ushort>(), ushort(45456));
    }

    void startServerFailsWhenTheWholeRangeIsTaken()
    {
        std::vector<std::unique_ptr<QTcpServer>> taken;
        for (quint16 port = 45455; port < 45455 + TransferReceiver::PORT_ATTEMPTS; ++port) {
            taken.push_back(std::make_unique<QTcpServer>());
            QVERIFY(taken.back()->listen(QHostAddress::AnyIPv4, port));
        }
        TransferReceiver receiver;
        QSignalSpy started(&receiver, &TransferReceiver::serverStarted);
        QVERIFY(!receiver.startServer());
        QCOMPARE(started.size(), 0);
        taken.pop_back(); // 45504, the last of the range
        QVERIFY(receiver.startServer());
        QCOMPARE(receiver.serverPort(), quint16(45504));
    }

    void pingIsAnsweredAndClosed_data()
    {
        QTest::addColumn<QString>("announced");
        QTest::addColumn<QString>("reported");
        QTest::addColumn<int>("pieces");
        QTest::newRow("usable address") << "10.0.0.7" << "10.0.0.7" << 1;
        QTest::newRow("empty address") << "" << "127.0.0.5" << 1;
        QTest::newRow("loopback") << "127.0.0.1" << "127.0.0.5" << 1;
        QTest::newRow("proxy fake net") << "198.18.1.1" << "127.0.0.5" << 1;
        QTest::newRow("byte by byte") << "10.0.0.7" << "10.0.0.7" << 0;
    }

    void pingIsAnsweredAndClosed()
    {
        QFETCH(QString, announced);
        QFETCH(QString, reported);
        QFETCH(int, pieces);
        TransferReceiver receiver;
        QVERIFY(receiver.startServer());
        receiver.setLocalDevice(receiverDevice());
        QSignalSpy pinged(&receiver, &TransferReceiver::pingDeviceDiscovered);

        Client client(receiver.serverPort());
        QTRY_COMPARE(client.socket.state(), QAbstractSocket::ConnectedState);
        const QByteArray frame = ping(QStringLiteral("asker"), announced);
        if (pieces == 1) {
            client.socket.write(frame);
        } else {
            for (char byte : frame) {
                client.socket.write(&byte, 1);
                client.socket.flush();
                QCoreApplication::processEvents();
            }
        }
        QVERIFY(client.waitClosedByPeer());

        QCOMPARE(pinged.size(), 1);
        const DeviceInfo asker = pinged.first().first().value<DeviceInfo>();
        QCOMPARE(asker.id, QStringLiteral("asker"));
        QCOMPARE(asker.ip, reported);
        QCOMPARE(asker.tcpPort, quint16(45460));
        const QList<Frame> frames = client.frames();
        QCOMPARE(frames.size(), 1);
        QCOMPARE(frames[0].type, PingReply);
        QCOMPARE(QJsonDocument::fromJson(frames[0].payload).object(), receiverDevice().toJson());
    }

    void pingWithoutAnIdIsAnsweredButNotReported()
    {
        TransferReceiver receiver;
        QVERIFY(receiver.startServer());
        QSignalSpy pinged(&receiver, &TransferReceiver::pingDeviceDiscovered);
        Client client(receiver.serverPort());
        client.socket.write(makePacket(Ping, "not json"));
        QVERIFY(client.waitClosedByPeer());
        QCOMPARE(pinged.size(), 0);
        QCOMPARE(client.frames().size(), 1);
        QCOMPARE(client.frames()[0].type, PingReply);
    }

    void brokenStreamsAreDropped_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::newRow("bad magic") << QByteArray::fromHex("56514d580e00000000");
        QTest::newRow("length beyond the cap") << QByteArray::fromHex("56514d5a0effffffff") + QByteArray(64, 'x');
    }

    void brokenStreamsAreDropped()
    {
        QFETCH(QByteArray, bytes);
        TransferReceiver receiver;
        QVERIFY(receiver.startServer());
        QSignalSpy pinged(&receiver, &TransferReceiver::pingDeviceDiscovered);
        Client client(receiver.serverPort());
        client.socket.write(bytes + ping(QStringLiteral("asker"), QString()));
        QVERIFY(client.waitClosedByPeer());
        QVERIFY(client.received.isEmpty());
        QCOMPARE(pinged.size(), 0);
    }

    void framesOfOtherTypesAreIgnored()
    {
        TransferReceiver receiver;
        QVERIFY(receiver.startServer());
        QSignalSpy pinged(&receiver, &TransferReceiver::pingDeviceDiscovered);
        Client client(receiver.serverPort());
        client.socket.write(makePacket(TransferComplete) + makePacket(PacketType(0x42), "?")
                            + makePacket(PingReply, compact(receiverDevice().toJson())));
        client.socket.write(ping(QStringLiteral("asker"), QString()));
        QVERIFY(client.waitClosedByPeer());
        QCOMPARE(pinged.size(), 1);
        QCOMPARE(client.frames().size(), 1);
    }

    void stopServerClosesConnectionsAndStopsListening()
    {
        TransferReceiver receiver;
        QVERIFY(receiver.startServer());
        const quint16 port = receiver.serverPort();
        Client idle(port);
        QTRY_VERIFY(!receiver.findChildren<QTcpSocket *>().isEmpty());
        receiver.stopServer();
        QVERIFY(idle.waitClosedByPeer());
        Client late(port);
        QTRY_COMPARE(late.socket.state(), QAbstractSocket::UnconnectedState);
        QCOMPARE(late.socket.error(), QAbstractSocket::ConnectionRefusedError);
    }
};

QTEST_GUILESS_MAIN(TestTransferReceiver)
#include "tst_transferreceiver.moc"
