/*
 * Turns received bytes into one frame at a time, and a payload into bytes ready to send. parse
 * reads the header in stages, refuses an oversized length before it waits for the payload, then
 * copies and unmasks the data; build writes a header in the same layout without a mask. Neither
 * keeps state between calls, so the caller holds the unread bytes and advances by consumed.
 */
#include "web/websocketframe.h"

#include <QtEndian>

WebSocketFrame::ParseResult WebSocketFrame::parse(QByteArrayView buffer)
{
    ParseResult result;
    if (buffer.size() < 2)
        return result;
    const auto *bytes = reinterpret_cast<const uchar *>(buffer.data());
    const quint8 opcode = bytes[0] & 0x0F;
    const bool masked = (bytes[1] & 0x80) != 0;
    quint64 length = bytes[1] & 0x7F;
    qsizetype headerSize = 2;
    if (length == 126) {
        headerSize = 4;
        if (buffer.size() < headerSize)
            return result;
        length = qFromBigEndian<quint16>(bytes + 2);
    } else if (length == 127) {
        headerSize = 10;
        if (buffer.size() < headerSize)
            return result;
        length = qFromBigEndian<quint64>(bytes + 2);
    }
    // Must come before the casts to qsizetype below: with the length capped here, frameSize cannot
    // overflow whatever 64-bit value was announced.
    if (length > MaxPayloadSize) {
        result.status = Status::TooLarge;
        return result;
    }
    if (opcode == Ping && length > MaxPingPayloadSize) {
        result.status = Status::Bad;
        return result;
    }

    const qsizetype keyOffset = headerSize;
    // A masked 200-byte payload has a 4-byte header, its key at offset 4, its data at 8 and a
    // frameSize of 208.
    const qsizetype payloadOffset = headerSize + (masked ? 4 : 0);
    const qsizetype frameSize = payloadOffset + qsizetype(length);
    if (buffer.size() < frameSize)
        return result;

    WebSocketFrame &frame = result.frame;
    frame.fin = (bytes[0] & 0x80) != 0;
    frame.opcode = opcode;
    frame.masked = masked;
    frame.payload = buffer.sliced(payloadOffset, qsizetype(length)).toByteArray();
    if (masked) {
        const uchar *key = bytes + keyOffset;
        char *data = frame.payload.data();
        for (qsizetype i = 0; i < frame.payload.size(); ++i)
            data[i] = char(data[i] ^ key[i % 4]);
    }
    result.status = Status::Ok;
    result.consumed = frameSize;
    return result;
}

QByteArray WebSocketFrame::build(Opcode opcode, QByteArrayView payload)
{
    QByteArray frame;
    frame.reserve(payload.size() + 10);
    frame.append(char(0x80 | opcode));
    const quint64 length = quint64(payload.size());
    // 125 fits the length byte itself; 126 is sent as the marker 126 followed by 00 7E.
    if (length <= 125) {
        frame.append(char(length));
    } else if (length <= 0xFFFF) {
        frame.append(char(126));
        uchar field[2];
        qToBigEndian<quint16>(quint16(length), field);
        frame.append(reinterpret_cast<const char *>(field), 2);
    } else {
        frame.append(char(127));
        uchar field[8];
        qToBigEndian<quint64>(length, field);
        frame.append(reinterpret_cast<const char *>(field), 8);
    }
    frame.append(payload);
    return frame;
}
