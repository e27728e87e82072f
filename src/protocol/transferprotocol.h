#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QMetaType>
#include <QString>

// The peer protocol: a 9-byte header (magic "VQMZ", signed type byte, unsigned
// 32-bit payload length, all big-endian) followed by the payload.
namespace TransferProtocol {

constexpr quint32 Magic = 0x56514D5A;
constexpr int HeaderSize = 9;
constexpr qint64 MaxChunkSize = 262144;

enum PacketType : qint8 {
    TransferRequest = 0x01,
    TransferResponse = 0x02,
    FileHeader = 0x03,
    FileData = 0x04,
    FileEnd = 0x05,
    TransferComplete = 0x06,
    Cancel = 0x07,
    ResumeInfo = 0x08,
    PingReply = 0x0D,
    Ping = 0x0E,
    ListShares = 0x20,
    ShareList = 0x21,
    ListDirectory = 0x22,
    DirectoryListing = 0x23,
    DownloadRequest = 0x24,
    DownloadManifest = 0x25,
    ThumbnailRequest = 0x26,
    Thumbnail = 0x27,
    QuickNote = 0x30,
    EncryptedFrame = 0x50,
};

// The frames of a transfer: its request, the files' frames, completion and cancel.
bool isTransferFrame(PacketType type);
// The requests of folder sharing: listings, downloads, thumbnails.
bool isShareRequest(PacketType type);

// One frame as a reader hands it out (an EncryptedFrame is opened by the reader).
struct Frame
{
    PacketType type = PacketType(0);
    QByteArray payload;
};

// Header followed by the payload.
QByteArray makePacket(PacketType type, const QByteArray &payload = QByteArray());
// A JSON payload: compact, as every JSON payload of the protocol is.
QByteArray jsonPayload(const QJsonObject &object);
// makePacket for a payload the caller placed after HeaderSize spare bytes at the start
// of buffer (bulk data read straight into its frame): the header is written into the
// spare bytes and buffer itself is returned, shared, not copied.
QByteArray makePacketInPlace(PacketType type, QByteArray &buffer);

struct TransferFileEntry
{
    QString path;      // relative, '/' separators; sent
    qint64 size = 0;
    QString localPath; // absolute path on this computer; never sent

    QJsonObject toJson() const;
    static TransferFileEntry fromJson(const QJsonObject &json);
};

struct TransferManifest
{
    QString senderId;
    QString senderName;
    qint32 totalFiles = 0;
    qint64 totalBytes = 0;
    QList<TransferFileEntry> files;
    QString targetShareId;
    QString targetSubPath;
    QString password;

    QJsonObject toJson() const;
    static TransferManifest fromJson(const QJsonObject &json);
};

struct SharedFolder
{
    QString id;
    QString name;
    QString localPath; // never sent
    bool allowUpload = false;
    bool requiresPassword = false;
    QString password;  // never sent

    QJsonObject toJson() const; // public form sent to peers
    static SharedFolder fromJson(const QJsonObject &json);
};

struct ShareItemEntry
{
    QString name;
    QString path;
    bool isDir = false;
    qint64 size = 0;
    qint64 lastModified = 0;
    qint32 width = 0;
    qint32 height = 0;
    qint64 durationMs = 0;

    QJsonObject toJson() const;
    static ShareItemEntry fromJson(const QJsonObject &json);
};

struct QuickNoteItem
{
    QString id;
    QString senderName;
    QString senderIp;
    QString targetName;
    QString text;
    QString noteType = QStringLiteral("text");
    QString imageBase64;
    qint64 timestamp = 0;
    bool isOutgoing = false;
    bool isAutoSync = false;

    QJsonObject toJson() const;
    static QuickNoteItem fromJson(const QJsonObject &json);
};

} // namespace TransferProtocol

Q_DECLARE_METATYPE(TransferProtocol::TransferManifest)
Q_DECLARE_METATYPE(TransferProtocol::SharedFolder)
Q_DECLARE_METATYPE(TransferProtocol::ShareItemEntry)
Q_DECLARE_METATYPE(TransferProtocol::QuickNoteItem)
