#pragma once

#include <QByteArray>

#include <mutex>
#include <vector>

// Bulk-data buffers used over and over instead of allocated per frame: a buffer
// handed out by take() is the caller's alone to fill; keep() then remembers it, and
// once every other holder has let it go (the socket, the writer, the hasher), a later
// take() hands it out again. Fresh memory costs a page fault per 4 KiB, which at
// these rates is as much as copying the data once more.
//
// Thread-safe; a copy starts empty.
class ReusableBuffers
{
public:
    // Buffers below this size are not worth keeping.
    static constexpr qsizetype MinSize = 16 * 1024;

    explicit ReusableBuffers(int capacity = 16);
    ReusableBuffers(const ReusableBuffers &other);
    ReusableBuffers &operator=(const ReusableBuffers &other);

    // A buffer of size bytes that nobody else holds (contents undefined).
    QByteArray take(qsizetype size);
    // Remembers a buffer the caller filled (and will not write again) for reuse.
    void keep(const QByteArray &buffer);

private:
    int m_capacity;
    std::mutex m_mutex;
    std::vector<QByteArray> m_kept;
};
