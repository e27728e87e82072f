/*
 * Builds binary frames and converts the protocol's records to and from JSON. Both packet builders
 * share writeHeader(): one copies the payload behind the header, the other fills spare bytes the
 * caller left in front of it. A record can travel by passing its toJson() result through
 * jsonPayload() into a packet, and fromJson() rebuilds it from the parsed object. The parsers
 * report no errors: a missing or mistyped key gives a default, so checking the values is up to the
 * caller.
 */
#include "protocol/transferprotocol.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QtEndian>

namespace TransferProtocol {

namespace {
// Bytes 0 to 3 hold the magic, 4 the type and 5 to 8 the length: a Ping with 300 payload bytes
// starts 56 51 4D 5A 0E 00 00 01 2C. The frame must have HeaderSize writable bytes, and the size
// must fit 32 bits.
void writeHeader(char *frame, PacketType type, qint64 payloadSize)
{
    uchar *p = reinterpret_cast<uchar *>(frame);
    qToBigEndian<quint32>(Magic, p);
    p[4] = uchar(type);
    qToBigEndian<quint32>(quint32(payloadSize), p + 5);
}
}

QByteArray makePacket(PacketType type, const QByteArray &payload)
{
    QByteArray frame(HeaderSize + payload.size(), Qt::Uninitialized);
    writeHeader(frame.data(), type, payload.size());
    if (!payload.isEmpty())
        memcpy(frame.data() + HeaderSize, payload.constData(), size_t(payload.size()));
    return frame;
}

// TransferResponse and ResumeInfo, which answer a sender, give false. The default also silences
// the compiler's missing-case warning, so a new transfer type has to be added here by hand.
bool isTransferFrame(PacketType type)
{
    switch (type) {
    case TransferRequest:
    case FileHeader:
    case FileData:
    case FileEnd:
    case TransferComplete:
    case Cancel:
        return true;
    default:
        return false;
    }
}

// The matching replies, such as ShareList and Thumbnail, give false.
bool isShareRequest(PacketType type)
{
    return type == ListShares || type == ListDirectory || type == DownloadRequest || type == ThumbnailRequest;
}

QByteArray jsonPayload(const QJsonObject &object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// The payload length comes from the buffer's size: 262153 bytes mean a full chunk of 262144 after
// the header. data() detaches, so if an earlier frame still shares the buffer, the bytes are
// copied first and that frame keeps its content.
QByteArray makePacketInPlace(PacketType type, QByteArray &buffer)
{
    Q_ASSERT(buffer.size() >= HeaderSize);
    writeHeader(buffer.data(), type, buffer.size() - HeaderSize);
    return buffer;
}

namespace {
// Keys missing or of another JSON type read as the default.
QString str(const QJsonObject &o, const char *key)
{
    return o.value(QLatin1String(key)).toString();
}
// A fractional number such as 1.5 also gives the fallback, because toInteger() accepts whole
// values only.
qint64 int64(const QJsonObject &o, const char *key, qint64 fallback = 0)
{
    const QJsonValue v = o.value(QLatin1String(key));
    return v.isDouble() ? v.toInteger(fallback) : fallback;
}
bool flag(const QJsonObject &o, const char *key)
{
    return o.value(QLatin1String(key)).toBool(false);
}
}

QJsonObject TransferFileEntry::toJson() const
{
    return QJsonObject{{QStringLiteral("path"), path}, {QStringLiteral("size"), size}};
}

TransferFileEntry TransferFileEntry::fromJson(const QJsonObject &json)
{
    TransferFileEntry e;
    e.path = str(json, "path");
    e.size = int64(json, "size");
    return e;
}

QJsonObject TransferManifest::toJson() const
{
    QJsonObject o;
    o.insert(QStringLiteral("senderId"), senderId);
    o.insert(QStringLiteral("senderName"), senderName);
    o.insert(QStringLiteral("totalFiles"), totalFiles);
    o.insert(QStringLiteral("totalBytes"), totalBytes);
    // These three are written only when set; fromJson() reads a missing key as an empty string, so
    // the round trip keeps the value.
    if (!targetShareId.isEmpty())
        o.insert(QStringLiteral("targetShareId"), targetShareId);
    if (!targetSubPath.isEmpty())
        o.insert(QStringLiteral("targetSubPath"), targetSubPath);
    if (!password.isEmpty())
        o.insert(QStringLiteral("password"), password);
    QJsonArray list;
    for (const TransferFileEntry &f : files)
        list.append(f.toJson());
    o.insert(QStringLiteral("files"), list);
    return o;
}

// The totals are taken from the JSON and not computed from the file list, so the two can differ. A
// list element that is not an object becomes an entry with an empty path and size 0.
TransferManifest TransferManifest::fromJson(const QJsonObject &json)
{
    TransferManifest m;
    m.senderId = str(json, "senderId");
    m.senderName = str(json, "senderName");
    m.totalFiles = qint32(int64(json, "totalFiles"));
    m.totalBytes = int64(json, "totalBytes");
    m.targetShareId = str(json, "targetShareId");
    m.targetSubPath = str(json, "targetSubPath");
    m.password = str(json, "password");
    const QJsonArray list = json.value(QLatin1String("files")).toArray();
    m.files.reserve(list.size());
    for (const QJsonValue &v : list)
        m.files.append(TransferFileEntry::fromJson(v.toObject()));
    return m;
}

QJsonObject SharedFolder::toJson() const
{
    return QJsonObject{{QStringLiteral("id"), id},
                       {QStringLiteral("name"), name},
                       {QStringLiteral("allowUpload"), allowUpload},
                       {QStringLiteral("requiresPassword"), requiresPassword}};
}

// Also reads localPath and password, which toJson() leaves out; parsed from its output, both stay
// empty.
SharedFolder SharedFolder::fromJson(const QJsonObject &json)
{
    SharedFolder s;
    s.id = str(json, "id");
    s.name = str(json, "name");
    s.localPath = str(json, "localPath");
    s.allowUpload = flag(json, "allowUpload");
    s.requiresPassword = flag(json, "requiresPassword");
    s.password = str(json, "password");
    return s;
}

QJsonObject ShareItemEntry::toJson() const
{
    QJsonObject o{{QStringLiteral("name"), name},
                  {QStringLiteral("path"), path},
                  {QStringLiteral("isDir"), isDir},
                  {QStringLiteral("size"), size},
                  {QStringLiteral("lastModified"), lastModified}};
    // Width, height and duration are written only when positive; an omitted one reads back as 0.
    if (width > 0)
        o.insert(QStringLiteral("width"), width);
    if (height > 0)
        o.insert(QStringLiteral("height"), height);
    if (durationMs > 0)
        o.insert(QStringLiteral("durationMs"), durationMs);
    return o;
}

ShareItemEntry ShareItemEntry::fromJson(const QJsonObject &json)
{
    ShareItemEntry e;
    e.name = str(json, "name");
    e.path = str(json, "path");
    e.isDir = flag(json, "isDir");
    e.size = int64(json, "size");
    e.lastModified = int64(json, "lastModified");
    e.width = qint32(int64(json, "width"));
    e.height = qint32(int64(json, "height"));
    e.durationMs = int64(json, "durationMs");
    return e;
}

QJsonObject QuickNoteItem::toJson() const
{
    QJsonObject o{{QStringLiteral("id"), id},
                  {QStringLiteral("senderName"), senderName},
                  {QStringLiteral("senderIp"), senderIp},
                  {QStringLiteral("targetName"), targetName},
                  {QStringLiteral("text"), text},
                  {QStringLiteral("timestamp"), timestamp},
                  {QStringLiteral("isOutgoing"), isOutgoing},
                  {QStringLiteral("isAutoSync"), isAutoSync}};
    // The default type is left out, and fromJson() puts it back when the key is absent.
    if (!noteType.isEmpty() && noteType != QLatin1String("text"))
        o.insert(QStringLiteral("noteType"), noteType);
    if (!imageBase64.isEmpty())
        o.insert(QStringLiteral("imageBase64"), imageBase64);
    return o;
}

QuickNoteItem QuickNoteItem::fromJson(const QJsonObject &json)
{
    QuickNoteItem n;
    n.id = str(json, "id");
    n.senderName = str(json, "senderName");
    n.senderIp = str(json, "senderIp");
    n.targetName = str(json, "targetName");
    n.text = str(json, "text");
    // Not read through str(), because a missing key must give "text" and not an empty string; an
    // empty string that was sent is kept.
    const QJsonValue type = json.value(QLatin1String("noteType"));
    n.noteType = type.isString() ? type.toString() : QStringLiteral("text");
    n.imageBase64 = str(json, "imageBase64");
    n.timestamp = int64(json, "timestamp");
    n.isOutgoing = flag(json, "isOutgoing");
    n.isAutoSync = flag(json, "isAutoSync");
    return n;
}

} // namespace TransferProtocol
