#include "protocol/framereader.h"

#include <QIODevice>
#include <QtEndian>

#include <cstring>

namespace {
// Allocated at once for a payload; beyond it memory grows with the bytes that came.
// A full FileData frame, sealed, fits.
constexpr qint64 FirstAllocation = TransferProtocol::MaxChunkSize + 1024;
}

FrameReader::FrameReader(qint64 maxPayload)
    : m_maxPayload(maxPayload)
    , m_buffers(48)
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
    return next(nullptr, frame);
}

qint64 FrameReader::fill(QIODevice *device, char *dst, qint64 n)
{
    qint64 done = 0;
    const qint64 buffered = qMin(n, qint64(m_buffer.size()) - m_offset);
    if (buffered > 0) {
        memcpy(dst, m_buffer.constData() + m_offset, size_t(buffered));
        m_offset += buffered;
        done = buffered;
        if (m_offset == m_buffer.size()) {
            m_buffer.clear();
            m_offset = 0;
        }
    }
    if (done < n && device) {
        const qint64 got = device->read(dst + done, n - done);
        if (got > 0)
            done += got;
    }
    return done;
}

FrameReader::Status FrameReader::next(QIODevice *device, TransferProtocol::Frame *frame)
{
    using namespace TransferProtocol;
    if (m_error != Status::NeedMore)
        return m_error;
    if (m_headBytes < HeaderSize) {
        m_headBytes += int(fill(device, m_head + m_headBytes, HeaderSize - m_headBytes));
        if (m_headBytes < HeaderSize)
            return Status::NeedMore;
        const uchar *head = reinterpret_cast<const uchar *>(m_head);
        if (qFromBigEndian<quint32>(head) != Magic)
            return m_error = Status::BadMagic;
        m_length = qint64(qFromBigEndian<quint32>(head + 5));
        if (m_length > m_maxPayload)
            return m_error = Status::TooLarge;
        m_payload = QByteArray();
        m_payloadBytes = 0;
    }
    while (m_payloadBytes < m_length) {
        if (m_payloadBytes == m_payload.size()) {
            // Memory follows the bytes that are there (a frame's worth at a time).
            const qint64 available = (m_buffer.size() - m_offset) + (device ? device->bytesAvailable() : 0);
            if (available <= 0)
                return Status::NeedMore;
            const qint64 size = qMin(m_length, m_payloadBytes + qMax(available, FirstAllocation));
            if (m_payload.isNull())
                m_payload = m_buffers.take(size);
            else
                m_payload.resize(size);
        }
        const qint64 got = fill(device, m_payload.data() + m_payloadBytes, m_payload.size() - m_payloadBytes);
        if (got <= 0)
            return Status::NeedMore;
        m_payloadBytes += got;
    }
    if (frame) {
        frame->type = PacketType(qint8(m_head[4]));
        m_buffers.keep(m_payload);
        frame->payload = std::move(m_payload);
    }
    m_payload = QByteArray();
    m_headBytes = 0;
    m_length = m_payloadBytes = 0;
    return Status::Frame;
}

qint64 FrameReader::pendingBytes() const
{
    return (m_buffer.size() - m_offset) + m_headBytes + m_payloadBytes;
}

QByteArray FrameReader::pendingData() const
{
    QByteArray data(m_head, m_headBytes);
    data.append(m_payload.constData(), m_payloadBytes);
    data.append(m_buffer.constData() + m_offset, m_buffer.size() - m_offset);
    return data;
}

void FrameReader::clear()
{
    m_buffer.clear();
    m_offset = 0;
    m_headBytes = 0;
    m_length = m_payloadBytes = 0;
    m_payload = QByteArray();
    m_error = Status::NeedMore;
}
