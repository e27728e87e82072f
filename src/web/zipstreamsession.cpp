/*
 * Sends a ZIP of stored files over a socket without ever holding the whole archive. The socket's
 * bytesWritten and the pacer's retryDue both lead back to pump, which opens one entry at a time,
 * sends its chunks until the backlog fills or no budget is granted, and closes it with a data
 * descriptor. Each closed entry leaves a record, and the central directory is built from these at
 * the end. The length announced first comes from archiveSize, which repeats the layout arithmetic
 * of the writers, so a change of layout must be made in both. The stream ends through
 * finishArchive or abort, whichever sets m_done first.
 */
#include "web/zipstreamsession.h"

#include <QFile>
#include <QTcpSocket>
#include <QUrl>
#include <QtEndian>

#include <zlib.h>

#include <cstring>

#include "web/httpresponse.h"
#include "web/weblogging.h"

namespace {
constexpr quint32 LocalHeaderSig = 0x04034B50;
constexpr quint32 DataDescriptorSig = 0x08074B50;
constexpr quint32 CentralHeaderSig = 0x02014B50;
constexpr quint32 Zip64EndSig = 0x06064B50;
constexpr quint32 Zip64LocatorSig = 0x07064B50;
constexpr quint32 EndSig = 0x06054B50;

// Version needed to extract: 2.0 for classic records, 4.5 where ZIP64 fields are used.
constexpr quint16 VersionClassic = 20;
constexpr quint16 VersionZip64 = 45;
constexpr quint16 Flags = 0x0808; // sizes in a data descriptor, UTF-8 names
constexpr quint16 MethodStored = 0;
// Made by ZIP 4.5 on Unix: Info-ZIP's unzip reads the names of an MS-DOS-made
// archive as code page 437 in spite of the UTF-8 flag, and mangles every
// non-ASCII name. A Unix host needs the file mode: a regular file, rw-r--r--.
constexpr quint16 VersionMadeBy = (3 << 8) | VersionZip64;
// The Unix mode sits in the upper 16 bits: octal 0100644 is 0x81A4, so the field reads 0x81A40000.
constexpr quint32 ExternalAttributes = 0100644u << 16;

// The limit itself is excluded because a classic field holding 0xFFFFFFFF tells the reader to look
// in the ZIP64 data. A file of exactly 4294967295 bytes therefore already needs it.
constexpr quint64 Max32 = 0xFFFFFFFF; // this value and above need ZIP64
constexpr qsizetype MaxCount16 = 0xFFFF;

// Fixed parts only, without names and extra fields. archiveSize adds these up, so each must equal
// the bytes the put calls of its record write.
constexpr int LocalHeaderSize = 30;
constexpr int DescriptorSize = 16;
constexpr int Zip64DescriptorSize = 24;
constexpr int CentralHeaderSize = 46;
constexpr int Zip64EndSize = 56;
constexpr int Zip64LocatorSize = 20;
constexpr int EndSize = 22;

// Appends value in little-endian order on any host. Callers spell out T because it sets the field
// width: deduced from a plain int, a two-byte field would take four.
template <typename T>
void put(QByteArray &out, T value)
{
    char bytes[sizeof(T)];
    qToLittleEndian(value, bytes);
    out.append(bytes, qsizetype(sizeof(T)));
}

// A negative size counts as 0, in step with openNextEntry, which opens a file only for sizes above
// 0.
quint64 storedSize(const ZipEntry &entry)
{
    return quint64(qMax<qint64>(entry.size, 0));
}

// The ZIP64 extra field of a central header: 0, or 4 + 16 (sizes) + 8 (offset).
int zip64ExtraLength(bool sizes, bool offset)
{
    if (!sizes && !offset)
        return 0;
    // The 4 bytes are the field's id and length. A 5 GiB file at offset 0 takes 4 + 16 = 20, a
    // small file starting beyond 4 GiB takes 4 + 8 = 12.
    return 4 + (sizes ? 16 : 0) + (offset ? 8 : 0);
}

// Asked by both archiveSize and centralDirectory, so the announced length and the written end
// records cannot disagree about ZIP64.
bool needsZip64End(qsizetype records, quint64 directoryOffset, quint64 directorySize, bool anyExtra)
{
    return records >= MaxCount16 || directoryOffset >= Max32 || directorySize >= Max32 || anyExtra;
}
}

ZipStreamSession::ZipStreamSession(QTcpSocket *socket, const QString &zipName, const QList<ZipEntry> &entries,
                                   QObject *parent)
    : QObject(parent)
    , m_socket(socket)
    , m_socketKey(socket)
    , m_zipName(zipName)
    , m_entries(entries)
    , m_pacer(socket, MaxBacklog)
{
    // Wired before start(); a retry that came early would be turned away by pump's m_started
    // check.
    connect(&m_pacer, &SendPacer::retryDue, this, &ZipStreamSession::pump);
    // A socket deleted under the session ends it instead of leaving it waiting.
    if (socket)
        connect(socket, &QObject::destroyed, this, &ZipStreamSession::abort);
}

// Defined here, where QFile is a complete type, as the unique_ptr needs. Deleting a session
// directly emits neither signal and does not disconnect the socket.
ZipStreamSession::~ZipStreamSession()
{
    closeFile();
}

void ZipStreamSession::setBandwidthLimiter(BandwidthLimiter *limiter)
{
    m_pacer.setLimiter(limiter);
}

void ZipStreamSession::start()
{
    if (m_started || m_done)
        return;
    if (!socketConnected()) {
        abort();
        return;
    }
    m_started = true;
    connect(m_socket, &QTcpSocket::bytesWritten, this, &ZipStreamSession::onBytesWritten);
    connect(m_socket, &QTcpSocket::disconnected, this, &ZipStreamSession::onDisconnected);

    m_size = archiveSize(m_entries);
    const QByteArray head = responseHead(m_zipName, m_size);
    // Written past writeArchiveBytes on purpose: m_written counts archive bytes only, and the
    // offsets stored in the ZIP are relative to its first byte, not to the HTTP head. The socket
    // buffers what it takes, so a short count means failure, not partial progress.
    if (m_socket->write(head) != head.size()) {
        abort();
        return;
    }
    pump();
}

bool ZipStreamSession::socketConnected() const
{
    // The pointer is null once the socket was deleted or release() ran. A socket that is closing
    // counts as not connected.
    return m_socket && m_socket->state() == QAbstractSocket::ConnectedState;
}

bool ZipStreamSession::backlogFull() const
{
    return m_pacer.backlogFull();
}

void ZipStreamSession::onBytesWritten(qint64)
{
    if (!m_done)
        pump();
}

void ZipStreamSession::onDisconnected()
{
    abort();
}

void ZipStreamSession::pump()
{
    // No timer is set when returning here: a full backlog drains through bytesWritten, which calls
    // again.
    if (m_done || !m_started || !socketConnected() || backlogFull())
        return;
    for (;;) {
        // An open file means an entry is half sent, so a later call resumes it; without one the
        // next entry is due.
        if (!m_file) {
            switch (openNextEntry()) {
            case Next::Data:
                break;
            case Next::Empty:
                // Empty entries never reach the check below, so a long run of them would fill the
                // socket buffer if the backlog were not tested here.
                if (m_done || backlogFull())
                    return;
                continue;
            case Next::End:
                finishArchive();
                return;
            case Next::Failed:
                return;
            }
        }
        if (!streamChunk() || backlogFull())
            return; // paced, ended, or the next bytesWritten continues
    }
}

ZipStreamSession::Next ZipStreamSession::openNextEntry()
{
    closeFile();
    // Starts at -1, so the first call lands on entry 0.
    ++m_index;
    if (m_index >= m_entries.size())
        return Next::End;

    const ZipEntry &entry = m_entries.at(m_index);
    m_currentName = entry.zipPath.toUtf8();
    // Taken before the local header is written, since the central directory must point at that
    // header.
    m_currentOffset = m_written;
    m_entryWritten = 0;
    m_crc = 0;
    // Decided once per entry and kept, so header, descriptor and central record use the same field
    // widths.
    m_zip64Sizes = storedSize(entry) >= Max32;
    m_shrinkLogged = false;

    if (entry.size > 0) {
        // Opened before the header goes out, so a file that cannot be opened adds no bytes.
        // Unbuffered because the chunks are large and go straight into their own array.
        auto file = std::make_unique<QFile>(entry.localPath);
        if (!file->open(QIODevice::ReadOnly | QIODevice::Unbuffered)) {
            qCWarning(lcWeb) << "[ZipStreamSession] stopped: cannot open" << entry.localPath << file->errorString();
            abort();
            return Next::Failed;
        }
        m_file = std::move(file);
    }
    if (!writeArchiveBytes(localHeader(entry, m_currentName, m_zip64Sizes)))
        return Next::Failed;
    if (entry.size > 0)
        return Next::Data;
    // An empty entry has no bytes to stream: its CRC stays 0 and the descriptor follows the header
    // at once.
    finishEntry();
    return m_done ? Next::Failed : Next::Empty;
}

// Sends the next paced chunk of the open file; false when the round must stop.
bool ZipStreamSession::streamChunk()
{
    const ZipEntry &entry = m_entries.at(m_index);
    // With full grants, 600000 bytes go out as 262144, 262144 and 75712.
    const qint64 want = qint64(storedSize(entry) - m_entryWritten);
    const qint64 granted = m_pacer.grant(qMin(want, ChunkSize));
    if (granted <= 0)
        return false;

    // Never more than the listed size, so a file that grew is cut there; one that
    // shrank is padded with zeros, keeping the announced length and a matching CRC.
    QByteArray chunk(granted, Qt::Uninitialized);
    const qint64 got = m_file->read(chunk.data(), granted);
    if (got < 0) {
        qCWarning(lcWeb) << "[ZipStreamSession] stopped: cannot read" << entry.localPath << m_file->errorString();
        abort();
        return false;
    }
    // If 1000 bytes were listed and the file now has 600, the first read gives 600 and 400 zeros
    // are added; further reads give 0 and whole chunks of zeros.
    if (got < granted) {
        std::memset(chunk.data() + got, 0, size_t(granted - got));
        if (!m_shrinkLogged) {
            qCInfo(lcWeb) << "[ZipStreamSession]" << entry.localPath << "shrank; padding with zeros";
            m_shrinkLogged = true;
        }
    }
    m_crc = quint32(crc32_z(m_crc, reinterpret_cast<const Bytef *>(chunk.constData()), size_t(chunk.size())));
    if (!writeArchiveBytes(chunk))
        return false;
    // Counts the granted bytes, not those read, so padding moves the entry towards its end too.
    m_entryWritten += quint64(granted);
    if (m_entryWritten == storedSize(entry))
        finishEntry();
    return !m_done;
}

void ZipStreamSession::finishEntry()
{
    const ZipEntry &entry = m_entries.at(m_index);
    const quint64 size = storedSize(entry);
    closeFile();
    // The record is added only after the descriptor was accepted, so the directory lists complete
    // entries.
    if (!writeArchiveBytes(dataDescriptor(m_crc, size, m_zip64Sizes)))
        return;
    ZipCentralRecord record;
    record.name = m_currentName;
    record.crc32 = m_crc;
    record.size = size;
    record.headerOffset = m_currentOffset;
    record.dosTime = entry.dosTime;
    record.dosDate = entry.dosDate;
    record.zip64Sizes = m_zip64Sizes;
    // Must stay the same comparison archiveSize makes with its running offset, or the extra field
    // lengths differ.
    record.zip64Offset = m_currentOffset >= Max32;
    m_records.append(record);
}

void ZipStreamSession::finishArchive()
{
    // At this point m_written is the offset where the directory starts. The directory goes out in
    // one write, whatever the backlog.
    if (!writeArchiveBytes(centralDirectory(m_records, m_written)))
        return;
    // Only logged: the client already has the announced length.
    if (m_written != m_size)
        qCWarning(lcWeb) << "[ZipStreamSession] wrote" << m_written << "bytes, announced" << m_size;
    // Set before anything is emitted or disconnected, so an abort() reached from there returns at
    // once.
    m_done = true;
    m_pacer.cancelRetry();
    closeFile();
    // A copy, because release() clears the member; a QPointer, because a slot on finished may
    // delete the socket.
    QPointer<QTcpSocket> socket = m_socket;
    release();
    Q_EMIT finished(m_socketKey);
    if (socket && socket->state() != QAbstractSocket::UnconnectedState)
        socket->disconnectFromHost(); // sends what it still holds first
    deleteLater();
}

void ZipStreamSession::abort()
{
    if (m_done)
        return;
    m_done = true;
    m_pacer.cancelRetry();
    closeFile();
    QPointer<QTcpSocket> socket = m_socket;
    release();
    // Carries the stored key, since m_socket is null after release().
    Q_EMIT aborted(m_socketKey);
    if (socket && socket->state() != QAbstractSocket::UnconnectedState)
        socket->disconnectFromHost(); // what it holds still goes out; the client sees a short body
    // Deferred because abort() is often reached from inside pump or streamChunk, which still read
    // members such as m_done on the way out.
    deleteLater();
}

// Cuts every connection between the socket and the session and forgets the socket.
void ZipStreamSession::release()
{
    // Only links whose receiver is this session are cut; other listeners of the socket stay
    // connected.
    if (m_socket)
        disconnect(m_socket, nullptr, this, nullptr);
    m_socket = nullptr;
}

// False when the session cannot go on (the write failed and the session aborted).
bool ZipStreamSession::writeArchiveBytes(const QByteArray &bytes)
{
    if (!socketConnected() || m_socket->write(bytes) != bytes.size()) {
        abort();
        return false;
    }
    // The one place m_written grows, which keeps it equal to the current archive offset.
    m_written += quint64(bytes.size());
    return !m_done;
}

void ZipStreamSession::closeFile()
{
    m_file.reset();
}

quint64 ZipStreamSession::archiveSize(const QList<ZipEntry> &entries)
{
    quint64 offset = 0;
    quint64 central = 0;
    bool anyExtra = false;
    for (const ZipEntry &entry : entries) {
        // Counted in UTF-8 bytes, as written: "é" is one character but two bytes.
        const quint64 n = quint64(entry.zipPath.toUtf8().size());
        const quint64 s = storedSize(entry);
        // offset is still the start of this entry here, matching m_currentOffset while streaming.
        // One 10-byte "a.txt" gives 30 + 5 + 10 + 16 = 61, plus 46 + 5 = 51 for the directory and
        // 22 for the end: 134.
        const int extra = zip64ExtraLength(s >= Max32, offset >= Max32);
        anyExtra = anyExtra || extra > 0;
        central += CentralHeaderSize + n + quint64(extra);
        offset += LocalHeaderSize + n + s + (s >= Max32 ? Zip64DescriptorSize : DescriptorSize);
    }
    const bool zip64 = needsZip64End(entries.size(), offset, central, anyExtra);
    return offset + central + (zip64 ? Zip64EndSize + Zip64LocatorSize + EndSize : EndSize);
}

QByteArray ZipStreamSession::responseHead(const QString &zipName, quint64 archiveSize)
{
    // No Access-Control-Allow-Origin: the archive is for the page's own origin.
    QByteArray head;
    head += "HTTP/1.1 200 OK\r\n";
    head += "Content-Type: application/zip\r\n";
    head += "Content-Length: " + QByteArray::number(archiveSize) + "\r\n";
    head += "Content-Disposition: " + HttpResponse::contentDisposition(zipName, true) + "\r\n";
    // The session disconnects after the archive, so the connection cannot serve another request.
    head += "Connection: close\r\n";
    head += "\r\n";
    return head;
}

QByteArray ZipStreamSession::localHeader(const ZipEntry &entry, const QByteArray &name, bool zip64Sizes)
{
    QByteArray out;
    out.reserve(LocalHeaderSize + name.size());
    put<quint32>(out, LocalHeaderSig);
    put<quint16>(out, zip64Sizes ? VersionZip64 : VersionClassic);
    put<quint16>(out, Flags);
    put<quint16>(out, MethodStored);
    put<quint16>(out, entry.dosTime);
    put<quint16>(out, entry.dosDate);
    put<quint32>(out, 0); // CRC and sizes follow in the data descriptor
    put<quint32>(out, 0);
    put<quint32>(out, 0);
    put<quint16>(out, quint16(name.size()));
    // No extra field here, which is why archiveSize charges it to the central header alone.
    put<quint16>(out, 0);
    out += name;
    return out;
}

QByteArray ZipStreamSession::dataDescriptor(quint32 crc, quint64 size, bool zip64Sizes)
{
    QByteArray out;
    put<quint32>(out, DataDescriptorSig);
    put<quint32>(out, crc);
    // Compressed and uncompressed size are equal for stored data, hence the same value twice, in 8
    // bytes each for ZIP64 entries.
    if (zip64Sizes) {
        put<quint64>(out, size);
        put<quint64>(out, size);
    } else {
        put<quint32>(out, quint32(size));
        put<quint32>(out, quint32(size));
    }
    return out;
}

QByteArray ZipStreamSession::centralDirectory(const QList<ZipCentralRecord> &records, quint64 directoryOffset)
{
    QByteArray out;
    bool anyExtra = false;
    for (const ZipCentralRecord &r : records) {
        const int extra = zip64ExtraLength(r.zip64Sizes, r.zip64Offset);
        anyExtra = anyExtra || extra > 0;
        put<quint32>(out, CentralHeaderSig);
        put<quint16>(out, VersionMadeBy);
        put<quint16>(out, extra > 0 ? VersionZip64 : VersionClassic);
        put<quint16>(out, Flags);
        put<quint16>(out, MethodStored);
        put<quint16>(out, r.dosTime);
        put<quint16>(out, r.dosDate);
        put<quint32>(out, r.crc32);
        // The marker value sends the reader to the extra field below for the real number.
        put<quint32>(out, r.zip64Sizes ? quint32(Max32) : quint32(r.size));
        put<quint32>(out, r.zip64Sizes ? quint32(Max32) : quint32(r.size));
        put<quint16>(out, quint16(r.name.size()));
        put<quint16>(out, quint16(extra));
        put<quint16>(out, 0); // comment length
        put<quint16>(out, 0); // disk number start
        put<quint16>(out, 0); // internal attributes
        put<quint32>(out, ExternalAttributes);
        put<quint32>(out, r.zip64Offset ? quint32(Max32) : quint32(r.headerOffset));
        out += r.name;
        if (extra > 0) {
            // Id of the ZIP64 field. The order is fixed, sizes before offset, and only values
            // whose classic field holds the marker may appear.
            put<quint16>(out, 0x0001);
            // The length leaves out the id and itself: 16 for sizes, 8 for an offset, 24 for both.
            put<quint16>(out, quint16(extra - 4));
            if (r.zip64Sizes) {
                put<quint64>(out, r.size);
                put<quint64>(out, r.size);
            }
            if (r.zip64Offset)
                put<quint64>(out, r.headerOffset);
        }
    }

    const quint64 count = quint64(records.size());
    // Measured before the end records are appended, as these do not belong to the directory's
    // size.
    const quint64 dirSize = quint64(out.size());
    if (needsZip64End(records.size(), directoryOffset, dirSize, anyExtra)) {
        put<quint32>(out, Zip64EndSig);
        // The record's size without its signature and this field: 56 - 12 = 44.
        put<quint64>(out, Zip64EndSize - 12);
        put<quint16>(out, VersionZip64);
        put<quint16>(out, VersionZip64);
        put<quint32>(out, 0);
        put<quint32>(out, 0);
        put<quint64>(out, count);
        put<quint64>(out, count);
        put<quint64>(out, dirSize);
        put<quint64>(out, directoryOffset);

        put<quint32>(out, Zip64LocatorSig);
        put<quint32>(out, 0);
        // The ZIP64 end record directly follows the central headers, so its offset is the
        // directory's start plus its size.
        put<quint64>(out, directoryOffset + dirSize);
        put<quint32>(out, 1);
    }
    put<quint32>(out, EndSig);
    put<quint16>(out, 0);
    put<quint16>(out, 0);
    // Capped instead of cut to 16 bits: 70000 entries give 65535, which points to the ZIP64 count,
    // where truncation would give 4464.
    const quint16 count16 = count >= quint64(MaxCount16) ? quint16(MaxCount16) : quint16(count);
    put<quint16>(out, count16);
    put<quint16>(out, count16);
    put<quint32>(out, dirSize >= Max32 ? quint32(Max32) : quint32(dirSize));
    put<quint32>(out, directoryOffset >= Max32 ? quint32(Max32) : quint32(directoryOffset));
    put<quint16>(out, 0);
    return out;
}
