#pragma once

#include <QByteArray>

#include "protocol/reusablebuffers.h"
#include "protocol/transferprotocol.h"

class QIODevice;

// Cuts a peer-protocol byte stream into frames. Every reader of the peer protocol
// keeps one per connection, fed either with bytes it read itself:
//
//     reader.append(socket->readAll());
//     TransferProtocol::Frame frame;
//     while (reader.next(&frame) == FrameReader::Status::Frame) { dispatch(frame); ... }
//
// or straight from the device, so that the bytes of bulk data are copied once, from
// the device into the frame's own payload, and not into a buffer to be cut later:
//
//     while (reader.next(socket, &frame) == FrameReader::Status::Frame) { ... }
//
// Large payloads come in reused buffers (ReusableBuffers): a consumer that keeps one
// for long just makes the reader allocate another. A declared length above the cap is
// a protocol error at once, and memory for a payload is only taken as its bytes
// arrive: a frame that declares much and sends little holds little.
class FrameReader
{
public:
    enum class Status {
        Frame,    // *frame holds the next complete frame
        NeedMore, // the buffer holds no complete frame yet
        BadMagic, // the stream is not our protocol; end the connection
        TooLarge, // the declared payload exceeds the cap; end the connection
    };

    static constexpr qint64 DefaultMaxPayload = 64 * 1024 * 1024;

    explicit FrameReader(qint64 maxPayload = DefaultMaxPayload);

    void append(const QByteArray &data);
    Status next(TransferProtocol::Frame *frame);
    // As next(), taking what the appended bytes do not hold from device (reading no
    // further than the frame being cut needs).
    Status next(QIODevice *device, TransferProtocol::Frame *frame);

    // Bytes received but not yet handed out as frames, and the bytes themselves.
    qint64 pendingBytes() const;
    QByteArray pendingData() const;
    void clear();

private:
    // Copies up to n bytes of what is appended, then of device, to dst.
    qint64 fill(QIODevice *device, char *dst, qint64 n);

    QByteArray m_buffer; // appended bytes; the first m_offset are consumed
    qint64 m_offset = 0;
    char m_head[TransferProtocol::HeaderSize];
    int m_headBytes = 0;
    qint64 m_length = 0;   // of the payload being assembled, once the header is complete
    QByteArray m_payload;  // its bytes so far (allocated as they come, for large ones)
    qint64 m_payloadBytes = 0;
    qint64 m_maxPayload;
    Status m_error = Status::NeedMore; // sticky once the stream broke
    ReusableBuffers m_buffers;
};
