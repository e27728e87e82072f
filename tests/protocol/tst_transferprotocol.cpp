/*
 * Checks the bytes and JSON keys that devices exchange: first the 9-byte frame header, then toJson
 * and fromJson of the device, manifest, share and note types. Filled structs go out and back to
 * show what survives, while hand-made objects show the defaults for keys that are missing or of
 * the wrong type. Several checks are for the absence of a key, either because its field is unset
 * or because its value must stay on the sender's side.
 */
#include <QtTest>

#include <QJsonArray>

#include "protocol/deviceinfo.h"
#include "protocol/transferprotocol.h"

using namespace TransferProtocol;

class TestTransferProtocol : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void frameBytes_data()
    {
        QTest::addColumn<int>("type");
        QTest::addColumn<QByteArray>("payload");
        QTest::addColumn<QByteArray>("header");
        QTest::newRow("empty complete") << int(TransferComplete) << QByteArray()
                                        << QByteArray::fromHex("56514d5a0600000000");
        QTest::newRow("3-byte cancel") << int(Cancel) << QByteArray("abc")
                                       << QByteArray::fromHex("56514d5a0700000003");
        // 262144 is 0x00040000, so the last four header bytes, 00 04 00 00, show that the length
        // is written high byte first.
        QTest::newRow("256 KiB data") << int(FileData) << QByteArray(262144, 'x')
                                      << QByteArray::fromHex("56514d5a0400040000");
        // The type byte is hex 50, which is 80 in decimal, and 49 payload bytes give the length
        // 0x31.
        QTest::newRow("encrypted type byte") << int(EncryptedFrame) << QByteArray(49, '\0')
                                             << QByteArray::fromHex("56514d5a5000000031");
    }
    void frameBytes()
    {
        QFETCH(int, type);
        QFETCH(QByteArray, payload);
        QFETCH(QByteArray, header);
        const QByteArray frame = makePacket(PacketType(type), payload);
        QCOMPARE(frame.size(), 9 + payload.size());
        QCOMPARE(frame.left(9), header);
        QCOMPARE(frame.mid(9), payload);
        // bulk data framed where it was read: the header goes into the room left for
        // it, and the bytes are not copied
        QByteArray room = QByteArray(HeaderSize, '?') + payload;
        const QByteArray inPlace = makePacketInPlace(PacketType(type), room);
        QCOMPARE(inPlace, frame);
        QCOMPARE(inPlace.constData(), room.constData());
    }

    void deviceInfoDefaults()
    {
        const qint64 before = QDateTime::currentMSecsSinceEpoch();
        // A string in tcpPort is no number, so the default port stands in. The missing lastSeen
        // becomes the time of the call, which is why the clock is read beforehand.
        const DeviceInfo d = DeviceInfo::fromJson(QJsonObject{{"id", "a"}, {"action", "heartbeat"}, {"tcpPort", "x"}});
        QCOMPARE(d.id, QStringLiteral("a"));
        QCOMPARE(d.tcpPort, quint16(45455));
        QVERIFY(d.lastSeen >= before);

        DeviceInfo full;
        full.id = "id1";
        full.name = "名字";
        full.ip = "10.0.0.2";
        full.tcpPort = 45460;
        full.os = "Debian";
        // Too large for 32 bits, so narrowing on the way would change it, as would putting the
        // current time in its place.
        full.lastSeen = 1234567890123;
        const DeviceInfo back = DeviceInfo::fromJson(full.toJson());
        QCOMPARE(back.toJson(), full.toJson());
        // The round trip alone would not notice an extra key, so the number of keys is checked as
        // well.
        QCOMPARE(full.toJson().keys().size(), 6);
    }

    void manifestOptionalKeys()
    {
        TransferManifest m;
        m.senderId = "s";
        m.senderName = "n";
        m.totalFiles = 1;
        m.totalBytes = 5;
        // The last value is localPath, a path on the sender's disk. Only path and size may go into
        // the file object, so localPath comes back empty.
        m.files.append(TransferFileEntry{"a/b.txt", 5, "/home/u/a/b.txt"});
        const QJsonObject plain = m.toJson();
        QVERIFY(!plain.contains("targetShareId"));
        QVERIFY(!plain.contains("targetSubPath"));
        QVERIFY(!plain.contains("password"));
        QCOMPARE(plain.value("files").toArray().at(0).toObject(), (QJsonObject{{"path", "a/b.txt"}, {"size", 5}}));

        const TransferManifest back = TransferManifest::fromJson(plain);
        QCOMPARE(back.files.size(), 1);
        QVERIFY(back.files.at(0).localPath.isEmpty());
        QCOMPARE(back.totalBytes, qint64(5));

        // These three had no keys while they were empty. Once filled they are sent, the password
        // included, unlike that of a SharedFolder.
        m.targetShareId = "share";
        m.targetSubPath = "in";
        m.password = "pw";
        const TransferManifest drop = TransferManifest::fromJson(m.toJson());
        QCOMPARE(drop.targetShareId, QStringLiteral("share"));
        QCOMPARE(drop.targetSubPath, QStringLiteral("in"));
        QCOMPARE(drop.password, QStringLiteral("pw"));

        // counts are taken as sent, a non-array file list is empty
        const TransferManifest odd = TransferManifest::fromJson(QJsonObject{{"totalFiles", 9}, {"files", "x"}});
        // A caller must not take totalFiles for the length of files: here it is 9 beside an empty
        // list.
        QCOMPARE(odd.totalFiles, 9);
        QVERIFY(odd.files.isEmpty());
    }

    void sharedFolderNeverSendsSecrets()
    {
        SharedFolder s{"id", "照片", "/home/u/照片", false, true, "1234"};
        const QJsonObject o = s.toJson();
        QCOMPARE(o.value("requiresPassword").toBool(), true);
        QVERIFY(!o.contains("password"));
        QVERIFY(!o.contains("localPath"));
        const SharedFolder back = SharedFolder::fromJson(o);
        // The withheld fields cannot be restored, so a folder read from JSON is not a full copy of
        // the one that was sent.
        QVERIFY(back.localPath.isEmpty() && back.password.isEmpty());
    }

    void shareItemMediaKeys()
    {
        // The media keys are left out one by one: the folder, with zeros in the last three places,
        // sends none, while the picture sends 4000 x 3000 but no durationMs.
        ShareItemEntry folder{"d", "d", true, 0, 1, 0, 0, 0};
        const QJsonObject fo = folder.toJson();
        QVERIFY(!fo.contains("width") && !fo.contains("height") && !fo.contains("durationMs"));
        ShareItemEntry picture{"p.jpg", "p.jpg", false, 10, 2, 4000, 3000, 0};
        const QJsonObject po = picture.toJson();
        QCOMPARE(po.value("width").toInt(), 4000);
        QCOMPARE(po.value("height").toInt(), 3000);
        QVERIFY(!po.contains("durationMs"));
        QCOMPARE(ShareItemEntry::fromJson(po).toJson(), po);
    }

    void quickNoteKeys()
    {
        QuickNoteItem text;
        text.id = "1";
        text.text = "hi";
        const QJsonObject to = text.toJson();
        // A text note leaves its type out, so a missing noteType has to read back as text.
        QVERIFY(!to.contains("noteType"));
        QVERIFY(!to.contains("imageBase64"));
        QCOMPARE(QuickNoteItem::fromJson(to).noteType, QStringLiteral("text"));

        QuickNoteItem image = text;
        image.noteType = "image";
        image.imageBase64 = "AAAA";
        const QJsonObject io = image.toJson();
        QCOMPARE(io.value("noteType").toString(), QStringLiteral("image"));
        QCOMPARE(io.value("imageBase64").toString(), QStringLiteral("AAAA"));

        // A string is kept as sent, even an empty one. The default "text" applies only where the
        // key is missing or holds something else, such as the number 3.
        QCOMPARE(QuickNoteItem::fromJson(QJsonObject{{"noteType", ""}}).noteType, QString(""));
        QCOMPARE(QuickNoteItem::fromJson(QJsonObject{{"noteType", 3}}).noteType, QStringLiteral("text"));
        // A missing timestamp stays 0 and is not replaced by the current time, as lastSeen of a
        // DeviceInfo is.
        const QuickNoteItem none = QuickNoteItem::fromJson(QJsonObject{});
        QCOMPARE(none.timestamp, qint64(0));
        QVERIFY(!none.isOutgoing && !none.isAutoSync);
    }
};

QTEST_GUILESS_MAIN(TestTransferProtocol)
#include "tst_transferprotocol.moc"
