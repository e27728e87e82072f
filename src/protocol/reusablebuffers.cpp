#include "protocol/reusablebuffers.h"

ReusableBuffers::ReusableBuffers(int capacity)
    : m_capacity(capacity)
{
}

ReusableBuffers::ReusableBuffers(const ReusableBuffers &other)
    : m_capacity(other.m_capacity)
{
}

ReusableBuffers &ReusableBuffers::operator=(const ReusableBuffers &other)
{
    if (this != &other) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_capacity = other.m_capacity;
        m_kept.clear();
    }
    return *this;
}

QByteArray ReusableBuffers::take(qsizetype size)
{
    if (size >= MinSize) {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (auto it = m_kept.begin(); it != m_kept.end(); ++it) {
            // Held here alone: no other thread can get hold of it any more.
            if (it->isDetached() && it->capacity() >= size) {
                QByteArray buffer = std::move(*it);
                m_kept.erase(it);
                buffer.resize(size);
                return buffer;
            }
        }
    }
    return QByteArray(size, Qt::Uninitialized);
}

void ReusableBuffers::keep(const QByteArray &buffer)
{
    if (buffer.size() < MinSize)
        return;
    std::lock_guard<std::mutex> lock(m_mutex);
    if (int(m_kept.size()) < m_capacity) {
        m_kept.push_back(buffer);
        return;
    }
    // Full: the slot of one that is free again is worth more than an old busy one.
    for (QByteArray &kept : m_kept) {
        if (kept.isDetached()) {
            kept = buffer;
            return;
        }
    }
}
