/*
 * Buffers stream bytes and hands out whole frames by moving a read offset; consumed bytes stay in
 * the buffer until the next append(). next() checks the magic and the length before it waits for
 * the payload, and an error it has returned is repeated until clear() is called.
 */
#include "protocol/framereader.h"

#include <QtEndian>

FrameReader::FrameReader(qint64 maxPayload)
    : m_maxPayload(maxPayload)
{
}

void FrameReader::append(const QByteArray &data)
{
    if (m_offset > 0) {
        m_buffer.remove(0, m_offset);
        m_offset = 0;
    }
    if (m_buffer.isEmpty())
        m_buffer = data; // shares the socket's buffer: no copy for the common case
    else
        m_buffer.append(data);
}

FrameReader::Status FrameReader::next(TransferProtocol::Frame *frame)
{
    if (m_error != Status::NeedMore)
        return m_error;
    const qint64 available = m_buffer.size() - m_offset;
    if (available < TransferProtocol::HeaderSize)
        return Status::NeedMore;
    const uchar *head = reinterpret_cast<const uchar *>(m_buffer.constData()) + m_offset;
    if (qFromBigEndian<quint32>(head) != TransferProtocol::Magic)
        return m_error = Status::BadMagic;
    const qint64 length = qint64(qFromBigEndian<quint32>(head + 5));
    if (length > m_maxPayload)
        return m_error = Status::TooLarge;
    // A length of 100 needs 109 bytes in all. Until they are there the offset stays put, and the
    // next call reads the same header again.
    if (available < TransferProtocol::HeaderSize + length)
        return Status::NeedMore;
    frame->type = TransferProtocol::PacketType(qint8(head[4]));
    frame->payload = m_buffer.mid(m_offset + TransferProtocol::HeaderSize, length);
    m_offset += TransferProtocol::HeaderSize + length;
    return Status::Frame;
}

void FrameReader::clear()
{
    m_buffer.clear();
    m_offset = 0;
    m_error = Status::NeedMore;
}
