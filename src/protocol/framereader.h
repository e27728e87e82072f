#pragma once

#include <QByteArray>

#include "protocol/transferprotocol.h"

// Cuts a peer-protocol byte stream into frames. Every reader of the peer protocol
// keeps one per connection:
//
//     reader.append(socket->readAll());
//     TransferProtocol::Frame frame;
//     while (reader.next(&frame) == FrameReader::Status::Frame) { dispatch(frame); ... }
//
// Consumed bytes are dropped once per append, not once per frame, so a read holding
// many small frames costs no quadratic copying. A declared length above the cap is a
// protocol error at once: nothing is allocated for it.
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

    // Bytes received but not yet handed out as frames.
    qint64 pendingBytes() const { return m_buffer.size() - m_offset; }
    void clear();

private:
    QByteArray m_buffer;
    qint64 m_offset = 0;
    qint64 m_maxPayload;
    Status m_error = Status::NeedMore; // sticky once the stream broke
};
