/*
 * Turns requests into framed file chunks on a reader thread. request() queues a size and wakes
 * run(), which reads the chunk in produce(), feeds the digest and passes the frame to m_chunks,
 * from where take() fetches it. One mutex guards the requests, the counter and the source
 * pointers, but it is not held during a read; m_busy marks that time instead. Call start() before
 * the first request takes effect, and stop() before the file or hasher is used elsewhere or
 * destroyed.
 */
#include "peer/filereadahead.h"

#include "platform/threadname.h"
#include <QFile>

#include "security/asyncsha256.h"

using namespace TransferProtocol;

FileReadAhead::FileReadAhead(QObject *context, std::function<void()> ready)
    : m_context(context)
    , m_ready(std::move(ready))
    , m_chunks([this] { QMetaObject::invokeMethod(m_context, m_ready, Qt::QueuedConnection); })
{
}

FileReadAhead::~FileReadAhead()
{
    stop();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Set under the mutex, so the thread cannot miss the wake-up between testing its condition
        // and going to sleep.
        m_quit = true;
    }
    m_wake.notify_all();
    if (m_thread.joinable())
        m_thread.join();
}

void FileReadAhead::start(QFile *file, const FrameSealer &sealer, AsyncSha256 *hasher)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_file = file;
    m_sealer = sealer;
    m_hasher = hasher;
    m_failed = false;
    m_requests.clear();
    m_outstanding = 0;
    // The thread is created for the first file and serves later ones too. It needs no wake-up
    // here, as the requests were just cleared.
    if (!m_thread.joinable())
        m_thread = std::thread(&FileReadAhead::run, this);
}

void FileReadAhead::request(qint64 bytes, bool granted)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_requests.push_back(Request{bytes, granted});
        ++m_outstanding;
    }
    m_wake.notify_one();
}

int FileReadAhead::outstanding() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_outstanding;
}

bool FileReadAhead::take(Chunk *chunk)
{
    if (!m_chunks.take(chunk))
        return false;
    std::lock_guard<std::mutex> lock(m_mutex);
    // Counted down only when a chunk is really handed over, so outstanding() covers chunks
    // waiting, being read and being sealed.
    --m_outstanding;
    return true;
}

void FileReadAhead::stop()
{
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        // Cleared before the wait, so the thread finds no further request once its current chunk
        // is done.
        m_requests.clear();
        // The chunk being read uses the file until it is done with it.
        m_idleChanged.wait(lock, [this] { return !m_busy; });
        m_file = nullptr;
        m_hasher = nullptr;
        m_outstanding = 0;
    }
    // Reading has ended by now, so no new sealing job can appear; those under way finish before
    // their chunks are dropped.
    m_chunks.waitForJobs();
    m_chunks.clear();
}

void FileReadAhead::run()
{
    ThreadName::setCurrent("hb-read-ahead");
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        m_wake.wait(lock, [this] { return m_quit || (m_file && !m_failed && !m_requests.empty()); });
        if (m_quit)
            return;
        const Request request = m_requests.front();
        m_requests.pop_front();
        m_busy = true;
        // What the chunk is read with, as it is now: stop() waits for the chunk
        // before it lets go of them.
        const Source source{m_file, m_sealer, m_hasher};
        // Unlocked during the read, so request() and outstanding() do not wait for the disk.
        lock.unlock();
        const bool more = produce(source, request);
        lock.lock();
        m_busy = false;
        // After the end or an error the thread sleeps until start() resets this, even if requests
        // remain queued.
        m_failed = !more;
        m_idleChanged.notify_all();
    }
}

bool FileReadAhead::produce(const Source &source, const Request &request)
{
    Chunk chunk;
    chunk.requested = request.bytes;
    chunk.granted = request.granted;
    // Space for the header is left in front, so a plain frame needs no move of the file bytes.
    QByteArray buffer = m_buffers.take(HeaderSize + request.bytes);
    qint64 got = 0;
    // A read may return less than asked, so it repeats until the chunk is full or the file ends. A
    // short last chunk is still sent as data; the request after it reports EndOfFile.
    while (got < request.bytes) {
        const qint64 n = source.file->read(buffer.data() + HeaderSize + got, request.bytes - got);
        if (n < 0) {
            chunk.status = Chunk::ReadFailed;
            chunk.error = source.file->errorString();
            m_chunks.put(std::move(chunk));
            return false;
        }
        if (n == 0)
            break;
        got += n;
    }
    if (got == 0) {
        chunk.status = Chunk::EndOfFile;
        m_chunks.put(std::move(chunk));
        return false;
    }
    buffer.resize(HeaderSize + got);
    chunk.bytes = got;
    if (!source.sealer.isSealing()) {
        // Framed before the buffer is shared: writing into a shared one would copy it.
        chunk.frame = makePacketInPlace(FileData, buffer);
        m_buffers.keep(buffer);
        if (source.hasher)
            source.hasher->addData(buffer, HeaderSize, got);
        m_chunks.put(std::move(chunk));
        return true;
    }
    m_buffers.keep(buffer);
    if (source.hasher)
        source.hasher->addData(buffer, HeaderSize, got);
    // Sealed out of place: the digest reads the plain bytes meanwhile.
    m_chunks.run([buffers = &m_buffers, sealer = source.sealer, plain = buffer, chunk = std::move(chunk)]() mutable {
        // The job holds its own sealer and a reference to the plain buffer, so the thread can go
        // on to the next chunk meanwhile.
        QByteArray frame = buffers->take(FrameSealer::sealedFrameSize(chunk.bytes));
        sealer.sealFrameInto(FileData, QByteArrayView(plain.constData() + HeaderSize, chunk.bytes), frame.data());
        buffers->keep(frame);
        chunk.frame = std::move(frame);
        return std::move(chunk);
    });
    return true;
}
