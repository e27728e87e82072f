/*
 * Sends a manifest's files over one socket in turn: a FileHeader, then the data in chunks and a
 * FileEnd with the SHA-256 unless the peer already holds the whole file, and a TransferComplete at
 * the end. sendNextChunk() runs until the pacer grants nothing; bytesWritten, the pacer's retry, a
 * resume answer, a digest or the end of a pause sets it going again. The waiting, hashing and
 * finishing flags decide which of these may act. stop() and finish() raise m_generation, and code
 * that emits a signal compares it afterwards, because a slot may have ended the run or started
 * another.
 */
#include "peer/outgoingfilepump.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QScopedValueRollback>
#include <QTcpSocket>

#include "peer/peerlogging.h"

using namespace TransferProtocol;

namespace {

// The user-facing texts (shown as they are; the window translates them).
const char UnreadableText[] = "无法读取本地文件: %1";
const char ShrunkText[] = "本地文件在发送过程中被截短: %1";
const char ResumeTimeoutText[] = "等待对端断点续传确认超时，连接可能已中断。";

QString text(const char *utf8)
{
    return QString::fromUtf8(utf8);
}


} // namespace

OutgoingFilePump::OutgoingFilePump(QTcpSocket *socket, QObject *parent)
    : QObject(parent)
    , m_socket(socket)
    , m_pacer(socket, BacklogLimit, nullptr, this)
{
    m_resumeWaitTimer.setSingleShot(true);
    connect(&m_resumeWaitTimer, &QTimer::timeout, this, &OutgoingFilePump::onResumeWaitTimeout);
    connect(&m_pacer, &SendPacer::retryDue, this, &OutgoingFilePump::sendNextChunk);
    if (socket)
        connect(socket, &QTcpSocket::bytesWritten, this, &OutgoingFilePump::onBytesWritten);
}

OutgoingFilePump::~OutgoingFilePump()
{
    dropDigest();
}

void OutgoingFilePump::setBandwidthLimiter(BandwidthLimiter *limiter)
{
    m_pacer.setLimiter(limiter);
}

// Valid only while a file is current: the index is -1 before the first file and equals
// files.size() once the last one is done. The reference dies when start() replaces the manifest.
const TransferFileEntry &OutgoingFilePump::currentEntry() const
{
    return m_manifest.files.at(m_currentIndex);
}

// ---- the run ----

void OutgoingFilePump::start(const TransferManifest &manifest, const Options &options)
{
    stop();
    m_manifest = manifest;
    m_options = options;
    m_active = true;
    // startNextFile() increments before it looks, so the first file tried is 0.
    m_currentIndex = -1;
    m_totalBytesSent = 0;
    startNextFile();
}

// Raising the generation tells callers further up the stack that their run is over. m_paused is
// left alone, so a pause carries over into the next start().
void OutgoingFilePump::stop()
{
    ++m_generation;
    m_resumeWaitTimer.stop();
    m_pacer.cancelRetry();
    m_active = m_finishing = m_waitingForResumeInfo = m_hashing = false;
    dropDigest();
    m_hasher.reset();
    closeFile();
}

// A pause holds back only file data: a digest that arrives meanwhile still sends its FileEnd and
// the next FileHeader. Ending the pause must not send while a resume answer or a digest is
// awaited, since those go on by themselves.
void OutgoingFilePump::setPaused(bool paused)
{
    if (paused == m_paused)
        return;
    m_paused = paused;
    if (paused)
        m_pacer.cancelRetry();
    else if (m_active && !m_waitingForResumeInfo && !m_hashing)
        sendNextChunk();
}

void OutgoingFilePump::startNextFile()
{
    if (!m_active)
        return;
    closeFile();
    for (++m_currentIndex; m_currentIndex < m_manifest.files.size(); ++m_currentIndex) {
        if (announce(m_currentIndex))
            return;
        if (!m_options.skipUnreadable) {
            fail(text(UnreadableText).arg(currentEntry().localPath));
            return;
        }
        qCDebug(lcPeer) << "[OutgoingFilePump] skipping" << currentEntry().localPath; // never announced
    }
    writeFrame(TransferComplete);
    m_finishing = true;
    if (m_socket)
        m_socket->flush(); // may report the bytes written, and so finish, right here
    // When flush() has already led to finish(), m_finishing is false and finished() is not emitted
    // twice. If the socket was empty all along, no bytesWritten would come, so the run ends here.
    if (m_finishing && m_socket && m_socket->bytesToWrite() == 0)
        finish();
}

bool OutgoingFilePump::announce(int index)
{
    const TransferFileEntry &entry = m_manifest.files.at(index);
    m_fileBytesSent = 0;
    m_resumeOffset = 0;
    // Unbuffered: chunks go straight from read() into the frame.
    auto file = std::make_unique<QFile>(entry.localPath);
    // Opened before anything is written, so a file that cannot be read leaves no trace on the wire
    // and startNextFile() may skip it. Skipped files still use up their index.
    if (!file->open(QIODevice::ReadOnly | QIODevice::Unbuffered))
        return false;
    m_file = std::move(file);
    writeFrame(FileHeader, jsonPayload(QJsonObject{{QStringLiteral("path"), entry.path},
                                               {QStringLiteral("size"), entry.size},
                                               {QStringLiteral("index"), index},
                                               {QStringLiteral("quickSig"),
                                                SecurityUtils::quickFileSignature(entry.localPath)}}));
    m_hasher.reset();
    if (m_options.waitForResume) {
        m_waitingForResumeInfo = true;
        m_resumeWaitTimer.start(m_options.resumeWaitMs);
    } else {
        m_waitingForResumeInfo = false;
        sendNextChunk();
    }
    return true;
}

void OutgoingFilePump::handleResumeInfo(const QByteArray &payload)
{
    const QJsonObject info = QJsonDocument::fromJson(payload).object();
    // An answer for another file leaves the wait (and its limit) running.
    if (!m_active || !m_waitingForResumeInfo || info.value(QLatin1String("index")).toInt() != m_currentIndex)
        return;
    m_resumeWaitTimer.stop();
    m_waitingForResumeInfo = false;
    const qint64 offset = info.value(QLatin1String("resumeOffset")).toInteger(0);
    // Copied, because a slot that starts another run replaces the manifest these come from.
    const int index = m_currentIndex;
    const QString path = currentEntry().path;
    const qint64 size = currentEntry().size;
    const quint64 generation = m_generation;

    // The peer has it all: with a size of 1000 and an offset of 1000 the file counts as sent and
    // gets no FileEnd. An empty file must not come this way, as offset 0 would match its size; it
    // goes on to its FileEnd.
    if (size > 0 && offset >= size) {
        m_fileBytesSent = size;
        m_totalBytesSent += size;
        Q_EMIT resumeNotified(index, path, offset, true);
        if (generation != m_generation)
            return;
        Q_EMIT fileCompleted(index, path);
        if (generation == m_generation)
            startNextFile();
        return;
    }
    // Of 1000 bytes with offset 400, 600 are still to be sent. A zero, negative or absent offset
    // starts from the beginning.
    const bool resumed = offset > 0 && offset < size;
    if (!streamFrom(resumed ? offset : 0))
        return;
    if (resumed) {
        // The bytes the peer kept count towards the total, which would otherwise end short by the
        // offset.
        m_totalBytesSent += offset;
        Q_EMIT resumeNotified(index, path, offset, false);
        if (generation != m_generation)
            return;
    }
    sendNextChunk();
}

bool OutgoingFilePump::streamFrom(qint64 offset)
{
    if (!m_file->seek(offset)) {
        fail(text(UnreadableText).arg(currentEntry().localPath));
        return false;
    }
    m_resumeOffset = offset;
    m_fileBytesSent = offset;
    return true;
}

// An unanswered header either fails the run or streams the file from its start, as the options
// say. In the second case a late answer is ignored, because the wait is over.
void OutgoingFilePump::onResumeWaitTimeout()
{
    if (!m_active || !m_waitingForResumeInfo)
        return;
    if (!m_options.streamWhenUnanswered) {
        fail(text(ResumeTimeoutText));
        return;
    }
    m_waitingForResumeInfo = false;
    if (streamFrom(0))
        sendNextChunk();
}

// ---- data ----

void OutgoingFilePump::sendNextChunk()
{
    // Finishing a file inside the loop starts the next one; the loop carries on with
    // it instead of recursing once per file.
    if (m_inPump)
        return;
    QScopedValueRollback<bool> pumping(m_inPump, true);
    const quint64 generation = m_generation;
    while (m_active && !m_paused && !m_waitingForResumeInfo && !m_hashing && m_file) {
        const TransferFileEntry &entry = currentEntry();
        // The announced size is what the receiver expects and what FileEnd covers,
        // even when the file has grown since the manifest was built.
        const qint64 remaining = entry.size - m_fileBytesSent;
        // Also true at once for an empty file, which goes straight to its digest.
        if (remaining <= 0) {
            endOfFile();
            if (generation != m_generation)
                return;
            continue;
        }
        // The pacer may grant less than asked. Capping by the remaining bytes keeps a file that
        // has grown from sending more than was announced.
        const qint64 granted = m_pacer.grant(qMin(MaxChunkSize, remaining));
        if (granted <= 0)
            return; // bytesWritten or the pacer's retry goes on
        QByteArray &buffer = frameBuffer(granted);
        // Read in behind the space kept for the header, so the payload is not copied to frame it.
        const qint64 read = m_file->read(buffer.data() + HeaderSize, granted);
        if (read < 0) {
            qCWarning(lcPeer).noquote() << "[OutgoingFilePump] read failed:" << m_file->errorString();
            fail(text(UnreadableText).arg(entry.localPath));
            return;
        }
        // Bytes were still due here, so the end of the file means that it is now shorter than
        // announced.
        if (read == 0) {
            fail(text(ShrunkText).arg(entry.localPath));
            return;
        }
        buffer.truncate(HeaderSize + read);
        // Framed before the hasher shares the buffer: writing the header into a
        // shared buffer would copy it.
        const QByteArray frame = m_options.sealer.makeSecurePacketInPlace(FileData, buffer);
        if (m_resumeOffset == 0)
            m_hasher.addData(buffer, HeaderSize, read);
        writeBytes(frame);
        m_fileBytesSent += read;
        m_totalBytesSent += read;
        Q_EMIT progressed();
        // A slot may have closed the file and replaced the manifest that entry refers to, so
        // neither is touched again.
        if (generation != m_generation)
            return;
    }
}

// Reached once all announced bytes are sent. The FileEnd waits for the digest, and
// onFileDigestReady() carries on from there; until then m_hashing keeps the loop and
// onBytesWritten() still.
void OutgoingFilePump::endOfFile()
{
    const int index = m_currentIndex;
    const TransferFileEntry &entry = currentEntry();
    closeFile();
    m_hashing = true; // nothing is sent for the file until its FileEnd
    if (m_resumeOffset == 0) {
        m_hasher.finish(this, [this, index](const QString &digest) { onFileDigestReady(index, digest, false); });
        return;
    }
    // A resumed file: the hasher never saw the bytes before the offset, so the
    // announced bytes of the file are read again on a worker.
    dropDigest();
    m_digestCancel = SecurityUtils::CancelFlag::create(false);
    SecurityUtils::calculateFilePrefixSha256Async(
        this, entry.localPath, entry.size, m_digestCancel,
        [this, index](const QString &digest) { onFileDigestReady(index, digest, true); });
}

void OutgoingFilePump::onFileDigestReady(int index, const QString &digest, bool wholeFile)
{
    m_hashing = false;
    if (!m_active || m_currentIndex != index)
        return;
    const TransferFileEntry &entry = currentEntry();
    // An empty digest would let the receiver keep the file unverified.
    if (digest.isEmpty()) {
        fail(text(UnreadableText).arg(entry.localPath));
        return;
    }
    // The file may have been cut after its last chunk was sent, which the read loop could not
    // notice. A file that has grown passes, as only the announced bytes count.
    if (wholeFile && QFileInfo(entry.localPath).size() < entry.size) {
        fail(text(ShrunkText).arg(entry.localPath));
        return;
    }
    if (m_socket && m_socket->state() == QAbstractSocket::ConnectedState)
        sendFileEnd(digest);
}

// The generation is taken after the write and compared after the signal, so a slot that stops or
// restarts the run does not get an extra startNextFile().
void OutgoingFilePump::sendFileEnd(const QString &sha256)
{
    const int index = m_currentIndex;
    const QString path = currentEntry().path;
    writeFrame(FileEnd, jsonPayload(QJsonObject{{QStringLiteral("index"), index},
                                            {QStringLiteral("sha256"), sha256},
                                            {QStringLiteral("size"), currentEntry().size}}));
    const quint64 generation = m_generation;
    Q_EMIT fileCompleted(index, path);
    if (generation == m_generation)
        startNextFile();
}

// Takes the pool's buffers in turn. One that nobody else shares is reused with its memory; one
// still held, by the hasher for instance, is left to its holder and replaced by a new buffer, so
// bytes in use are never overwritten.
QByteArray &OutgoingFilePump::frameBuffer(qint64 payloadSize)
{
    QByteArray &buffer = m_framePool[m_nextFrame];
    m_nextFrame = (m_nextFrame + 1) % m_framePool.size();
    if (buffer.isDetached())
        buffer.resize(HeaderSize + payloadSize);
    else
        buffer = QByteArray(HeaderSize + payloadSize, Qt::Uninitialized);
    return buffer;
}

// ---- the socket ----

void OutgoingFilePump::onBytesWritten()
{
    // The end of the run waits for the socket's buffer to empty. That means the bytes were handed
    // to the system, not that the peer has received them.
    if (m_finishing) {
        if (m_socket && m_socket->bytesToWrite() == 0)
            finish();
        return;
    }
    if (m_active && !m_waitingForResumeInfo && !m_hashing && m_file)
        sendNextChunk();
}

void OutgoingFilePump::finish()
{
    // The state is settled before the signal, so a slot may call start() from inside it.
    m_finishing = false;
    m_active = false;
    ++m_generation;
    Q_EMIT finished();
}

void OutgoingFilePump::fail(const QString &error)
{
    // Slots hear of the failure while the run's state still stands. If one of them stops or
    // restarts the pump, the generation differs and stop() is left out, as it would end the new
    // run.
    const quint64 generation = m_generation;
    Q_EMIT failed(error);
    if (generation == m_generation)
        stop();
}

void OutgoingFilePump::writeFrame(PacketType type, const QByteArray &payload)
{
    writeBytes(m_options.sealer.makeSecurePacket(type, payload));
}

void OutgoingFilePump::writeBytes(const QByteArray &frame)
{
    // Without a connected socket the frame is dropped, and the caller is not told.
    if (m_socket && m_socket->state() == QAbstractSocket::ConnectedState)
        m_socket->write(frame);
}

void OutgoingFilePump::closeFile()
{
    if (m_file)
        m_file->close();
    m_file.reset();
}

// Cancels only the re-reading of a resumed file; the digest built up while streaming belongs to
// m_hasher. The flag is raised before this handle to it is let go.
void OutgoingFilePump::dropDigest()
{
    if (m_digestCancel) {
        m_digestCancel->store(true);
        m_digestCancel.reset();
    }
}
