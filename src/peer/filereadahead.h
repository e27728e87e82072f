#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "peer/orderedresults.h"
#include "protocol/reusablebuffers.h"
#include "security/framesealer.h"

class AsyncSha256;
class QFile;

// Reads a file ahead of its sender on a thread of its own, straight into reused
// buffers, and makes each chunk its FileData frame: plain, built in place, or sealed by
// the frame workers. The chunks are handed out in file order, however many are being
// sealed at once. The digest of what is read is fed from here, so the sender's thread
// only writes frames to the socket.
//
// The owner asks for chunks one at a time (request), each of a size it chose, and
// takes them when they are ready; ready() is called on the owner's thread when the
// chunk next in order became ready after take() found none. A file given to start()
// belongs to the read-ahead until stop().
class FileReadAhead
{
public:
    struct Chunk
    {
        enum Status { Data, ReadFailed, EndOfFile };
        Status status = Data;
        QByteArray frame;     // the FileData frame (Data)
        qint64 bytes = 0;     // file bytes in it
        qint64 requested = 0; // what was asked for
        bool granted = false; // as given to request()
        QString error;        // ReadFailed
    };

    // ready() runs on context's thread; context must outlive the read-ahead.
    FileReadAhead(QObject *context, std::function<void()> ready);
    ~FileReadAhead(); // stop(), and the thread ends
    FileReadAhead(const FileReadAhead &) = delete;
    FileReadAhead &operator=(const FileReadAhead &) = delete;

    // Reads file (open, at the position to read from) for chunks to come, sealing them
    // with sealer while it seals, and feeding hasher (null: no digest).
    void start(QFile *file, const FrameSealer &sealer, AsyncSha256 *hasher);
    // Asks for the next chunk: up to bytes (at most a full FileData payload).
    void request(qint64 bytes, bool granted);
    // Chunks asked for and not yet taken.
    int outstanding() const;
    bool take(Chunk *chunk);
    // Waits until the thread has let go of the file and no chunk is being sealed;
    // chunks not taken are dropped.
    void stop();

private:
    struct Request
    {
        qint64 bytes;
        bool granted;
    };

    struct Source
    {
        QFile *file;
        FrameSealer sealer;
        AsyncSha256 *hasher;
    };

    void run();
    // Reads, digests and frames one chunk (outside the lock); false: the file ended
    // or failed, and reading stops.
    bool produce(const Source &source, const Request &request);

    QObject *const m_context;
    const std::function<void()> m_ready;
    ReusableBuffers m_buffers{40}; // outlives the sealing jobs, which use it
    OrderedResults<Chunk> m_chunks;

    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_idleChanged;
    std::deque<Request> m_requests;
    int m_outstanding = 0;
    QFile *m_file = nullptr;
    FrameSealer m_sealer = FrameSealer::plain();
    AsyncSha256 *m_hasher = nullptr;
    bool m_busy = false;   // the thread is reading a chunk
    bool m_failed = false; // the file ended or failed: nothing more is read
    bool m_quit = false;
    std::thread m_thread;
};
