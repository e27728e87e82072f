#include "transfer/transfersender.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QScopedValueRollback>
#include <QTcpSocket>

#include "security/sharesecuritymanager.h"
#include "transfer/bandwidthlimiter.h"
#include "transfer/peersocket.h"
#include "transfer/transferlogging.h"

using namespace TransferProtocol;

namespace {
const char CancelReason[] = "Canceled by user";

// The user-facing texts (shown as they are; the window translates them).
const char BadFrameText[] = "协议魔数校验失败，断开连接。";
const char BadSealText[] = "接收端密钥校验失败或加密帧被篡改。";
const char PeerCanceledText[] = "对方已取消或拒绝传输：%1";
const char UnreadableText[] = "无法读取本地文件: %1";
const char ShrunkText[] = "本地文件在发送过程中被截短: %1";
const char ResumeTimeoutText[] = "等待对端断点续传确认超时，连接可能已中断。";
const char RejectedText[] = "对方拒绝了文件传输请求";

QString text(const char *utf8)
{
    return QString::fromUtf8(utf8);
}

QByteArray compact(const QJsonObject &object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}
} // namespace

TransferSender::TransferSender(QObject *parent)
    : QObject(parent)
    , m_socket(new QTcpSocket(this))
{
    PeerSocket::prepare(m_socket);
    connect(m_socket, &QTcpSocket::connected, this, &TransferSender::onConnected);
    connect(m_socket, &QTcpSocket::readyRead, this, &TransferSender::onReadyRead);
    connect(m_socket, &QTcpSocket::bytesWritten, this, &TransferSender::onBytesWritten);
    connect(m_socket, &QTcpSocket::errorOccurred, this, &TransferSender::onError);
    m_resumeWaitTimer.setSingleShot(true);
    connect(&m_resumeWaitTimer, &QTimer::timeout, this, &TransferSender::onResumeWaitTimeout);
    m_throttleTimer.setSingleShot(true);
    connect(&m_throttleTimer, &QTimer::timeout, this, &TransferSender::sendNextChunk);
}

TransferSender::~TransferSender()
{
    if (m_active)
        cancel();
    dropDigest();
    m_socket->disconnect(this);
}

BandwidthLimiter *TransferSender::limiter() const
{
    return m_limiter ? m_limiter : BandwidthLimiter::instance();
}

const TransferFileEntry &TransferSender::currentEntry() const
{
    return m_manifest.files.at(m_currentIndex);
}

// ---- start and the request ----

void TransferSender::startTransfer(const QString &host, quint16 port, const TransferManifest &manifest)
{
    if (m_active)
        cancel();
    m_manifest = manifest;
    ++m_generation;
    m_active = true;
    m_paused = m_finishing = m_accepted = m_peerSupportsResume = m_waitingForResumeInfo = m_hashing = false;
    m_throttleTimer.stop();
    dropDigest();
    m_resumeWaitTimer.stop();
    m_currentIndex = -1;
    m_fileBytesSent = m_resumeOffset = m_totalBytesSent = 0;
    m_reader.clear();
    m_hasher.reset();
    closeFile();
    m_socket->abort();
    m_socket->connectToHost(host, port, QIODevice::ReadWrite, QAbstractSocket::AnyIPProtocol);
}

void TransferSender::onConnected()
{
    PeerSocket::tune(m_socket);
    const quint64 generation = m_generation;
    emit connected();
    if (generation != m_generation)
        return;
    emit waitingForAccept();
    if (generation != m_generation)
        return;
    writeFrame(TransferRequest, compact(m_manifest.toJson()));
    m_socket->flush();
}

// ---- frames from the receiver ----

void TransferSender::onReadyRead()
{
    const QByteArray data = m_socket->readAll();
    if (!m_active)
        return;
    m_reader.append(data);
    const quint64 generation = m_generation;
    Frame frame;
    for (;;) {
        switch (m_reader.next(&frame)) {
        case FrameReader::Status::NeedMore:
            return;
        case FrameReader::Status::BadMagic:
            qCWarning(lcTransfer) << "[TransferSender] frame with a wrong magic from the receiver";
            fail(text(BadFrameText));
            return;
        case FrameReader::Status::TooLarge:
            qCWarning(lcTransfer) << "[TransferSender] frame above the size cap from the receiver";
            fail(text(BadFrameText));
            return;
        case FrameReader::Status::Frame:
            break;
        }
        processFrame(frame.type, frame.payload);
        if (generation != m_generation)
            return;
    }
}

void TransferSender::processFrame(PacketType type, const QByteArray &payload)
{
    QByteArray body = payload;
    if (type == EncryptedFrame) {
        // Opened whatever the local setting: the receiver seals its answers when our
        // request came sealed, and a plain answer is accepted just the same.
        if (!ShareSecurityManager::instance()->decryptFrame(payload, &type, &body)) {
            fail(text(BadSealText));
            return;
        }
        if (type == EncryptedFrame)
            return; // never nested
    }
    switch (type) {
    case TransferResponse:
        handleResponse(body);
        break;
    case ResumeInfo:
        handleResumeInfo(body);
        break;
    case Cancel:
        fail(text(PeerCanceledText).arg(QString::fromUtf8(body)));
        break;
    default:
        break;
    }
}

void TransferSender::handleResponse(const QByteArray &payload)
{
    if (m_accepted)
        return; // one answer per request; a second one must not skip a file
    const QJsonObject response = QJsonDocument::fromJson(payload).object();
    if (response.value(QLatin1String("accepted")).toBool(false)) {
        m_peerSupportsResume = response.value(QLatin1String("supportResume")).toBool(false);
        m_accepted = true;
        startNextFile();
        return;
    }
    QString reason = response.value(QLatin1String("message")).toString();
    if (reason.isEmpty())
        reason = text(RejectedText);
    const quint64 generation = m_generation;
    emit requestRejected(reason);
    if (generation == m_generation)
        cancel();
}

void TransferSender::handleResumeInfo(const QByteArray &payload)
{
    const QJsonObject info = QJsonDocument::fromJson(payload).object();
    // An answer for another file leaves the wait (and its limit) running.
    if (!m_active || !m_waitingForResumeInfo || info.value(QLatin1String("index")).toInt() != m_currentIndex)
        return;
    m_resumeWaitTimer.stop();
    m_waitingForResumeInfo = false;
    const qint64 offset = info.value(QLatin1String("resumeOffset")).toInteger(0);
    const int index = m_currentIndex;
    const QString path = currentEntry().path;
    const qint64 size = currentEntry().size;
    const quint64 generation = m_generation;

    if (size > 0 && offset >= size) {
        m_fileBytesSent = size;
        m_totalBytesSent += size;
        emit resumeNotified(index, path, offset, true);
        if (generation != m_generation)
            return;
        emit fileCompleted(index, path);
        if (generation != m_generation)
            return;
        startNextFile();
        return;
    }
    if (offset > 0 && offset < size) {
        if (!m_file->seek(offset)) {
            fail(text(UnreadableText).arg(currentEntry().localPath));
            return;
        }
        m_resumeOffset = offset;
        m_fileBytesSent = offset;
        m_totalBytesSent += offset;
        emit resumeNotified(index, path, offset, false);
        if (generation != m_generation)
            return;
    } else {
        m_resumeOffset = 0;
        m_file->seek(0);
        m_fileBytesSent = 0;
    }
    sendNextChunk();
}

// ---- files ----

void TransferSender::startNextFile()
{
    if (!m_active)
        return;
    closeFile();
    ++m_currentIndex;
    if (m_currentIndex < m_manifest.files.size()) {
        m_fileBytesSent = 0;
        m_resumeOffset = 0;
        const TransferFileEntry &entry = currentEntry();
        // Unbuffered: chunks go straight from read() into the frame.
        auto file = std::make_unique<QFile>(entry.localPath);
        if (!file->open(QIODevice::ReadOnly | QIODevice::Unbuffered)) {
            fail(text(UnreadableText).arg(entry.localPath));
            return;
        }
        m_file = std::move(file);
        QJsonObject header;
        header.insert(QLatin1String("path"), entry.path);
        header.insert(QLatin1String("size"), entry.size);
        header.insert(QLatin1String("index"), m_currentIndex);
        header.insert(QLatin1String("quickSig"), SecurityUtils::quickFileSignature(entry.localPath));
        writeFrame(FileHeader, compact(header));
        m_hasher.reset();
        if (m_peerSupportsResume) {
            m_waitingForResumeInfo = true;
            m_resumeWaitTimer.start(m_resumeWaitMs);
        } else {
            m_waitingForResumeInfo = false;
            sendNextChunk();
        }
        return;
    }
    writeFrame(TransferComplete);
    m_finishing = true;
    m_socket->flush(); // may report the bytes written, and so finish, right here
    if (m_finishing && m_socket->bytesToWrite() == 0)
        finishTransfer();
}

void TransferSender::sendNextChunk()
{
    // Finishing a file inside the loop starts the next one; the loop carries on with
    // it instead of recursing once per file.
    if (m_inPump)
        return;
    QScopedValueRollback<bool> pumping(m_inPump, true);
    const quint64 generation = m_generation;
    while (m_active && !m_paused && !m_waitingForResumeInfo && !m_hashing && m_file
           && m_socket->bytesToWrite() < SocketBacklogLimit) {
        const TransferFileEntry &entry = currentEntry();
        // The announced size is what the receiver expects and what FileEnd covers,
        // even when the file has grown since the manifest was built.
        const qint64 remaining = entry.size - m_fileBytesSent;
        if (remaining <= 0) {
            endOfFile();
            if (generation != m_generation)
                return;
            continue;
        }
        int waitMs = 0;
        const qint64 granted = limiter()->acquire(qMin(MAX_CHUNK_SIZE, remaining), &waitMs);
        if (granted <= 0) {
            if (!m_throttleTimer.isActive())
                m_throttleTimer.start(qMax(waitMs, 1));
            return;
        }
        QByteArray &buffer = frameBuffer(granted);
        const qint64 read = m_file->read(buffer.data() + HEADER_SIZE, granted);
        if (read < 0) {
            qCWarning(lcTransfer).noquote() << "[TransferSender] read failed:" << m_file->errorString();
            fail(text(UnreadableText).arg(entry.localPath));
            return;
        }
        if (read == 0) {
            fail(text(ShrunkText).arg(entry.localPath));
            return;
        }
        buffer.truncate(HEADER_SIZE + read);
        // Framed before the hasher shares the buffer: writing the header into a
        // shared buffer would copy it.
        const QByteArray frame = makeSecurePacketInPlace(FileData, buffer);
        if (m_resumeOffset == 0)
            m_hasher.addData(buffer, HEADER_SIZE, read);
        writeBytes(frame);
        m_fileBytesSent += read;
        m_totalBytesSent += read;
        emitProgress();
        if (generation != m_generation)
            return;
    }
}

void TransferSender::endOfFile()
{
    const int index = m_currentIndex;
    const TransferFileEntry &entry = currentEntry();
    closeFile();
    m_hashing = true; // nothing is sent for the file until its FileEnd
    if (m_resumeOffset == 0) {
        m_hasher.finish(this, [this, index](const QString &digest) { onFileDigestReady(index, digest, false); });
        return;
    }
    // A resumed file: the hasher never saw the bytes before the offset, so the whole
    // file is read again on a worker.
    dropDigest();
    m_digestCancelFlag = SecurityUtils::CancelFlag::create(false);
    SecurityUtils::calculateFilePrefixSha256Async(
        this, entry.localPath, entry.size, m_digestCancelFlag,
        [this, index](const QString &digest) { onFileDigestReady(index, digest, true); });
}

void TransferSender::onFileDigestReady(int index, const QString &digest, bool wholeFile)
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
    if (wholeFile && QFileInfo(entry.localPath).size() < entry.size) {
        fail(text(ShrunkText).arg(entry.localPath));
        return;
    }
    if (m_socket->state() == QAbstractSocket::ConnectedState)
        sendFileEnd(digest);
}

void TransferSender::sendFileEnd(const QString &sha256)
{
    const int index = m_currentIndex;
    const QString path = currentEntry().path;
    QJsonObject end;
    end.insert(QLatin1String("index"), index);
    end.insert(QLatin1String("sha256"), sha256);
    end.insert(QLatin1String("size"), currentEntry().size);
    writeFrame(FileEnd, compact(end));
    const quint64 generation = m_generation;
    emit fileCompleted(index, path);
    if (generation == m_generation)
        startNextFile();
}

QByteArray &TransferSender::frameBuffer(qint64 payloadSize)
{
    QByteArray &buffer = m_framePool[m_nextFrame];
    m_nextFrame = (m_nextFrame + 1) % m_framePool.size();
    if (buffer.isDetached())
        buffer.resize(HEADER_SIZE + payloadSize);
    else
        buffer = QByteArray(HEADER_SIZE + payloadSize, Qt::Uninitialized);
    return buffer;
}

void TransferSender::emitProgress()
{
    const TransferFileEntry &entry = currentEntry();
    emit progressUpdated(m_currentIndex + 1, m_manifest.totalFiles, entry.path, m_fileBytesSent, entry.size,
                         m_totalBytesSent, m_manifest.totalBytes);
}

// ---- socket events ----

void TransferSender::onBytesWritten(qint64)
{
    if (m_finishing) {
        if (m_socket->bytesToWrite() == 0)
            finishTransfer();
        return;
    }
    if (m_active && m_accepted && !m_waitingForResumeInfo && !m_hashing && m_file)
        sendNextChunk();
}

void TransferSender::finishTransfer()
{
    m_finishing = false;
    m_active = false;
    ++m_generation;
    m_socket->disconnectFromHost();
    emit transferFinished();
}

void TransferSender::onError(QAbstractSocket::SocketError)
{
    if (m_active)
        fail(m_socket->errorString());
}

void TransferSender::onResumeWaitTimeout()
{
    if (m_active && m_waitingForResumeInfo)
        fail(text(ResumeTimeoutText));
}

// ---- pause, resume, cancel ----

void TransferSender::pause()
{
    if (!m_active || m_paused)
        return;
    m_paused = true;
    m_throttleTimer.stop();
    emit pausedChanged(true);
}

void TransferSender::resume()
{
    if (!m_active || !m_paused)
        return;
    m_paused = false;
    const quint64 generation = m_generation;
    emit pausedChanged(false);
    if (generation == m_generation && m_accepted && !m_waitingForResumeInfo && !m_hashing)
        sendNextChunk();
}

void TransferSender::cancel()
{
    if (!m_active && m_socket->state() == QAbstractSocket::UnconnectedState)
        return;
    m_resumeWaitTimer.stop();
    m_throttleTimer.stop();
    m_active = m_paused = m_finishing = m_waitingForResumeInfo = m_hashing = false;
    ++m_generation;
    dropDigest();
    m_hasher.reset();
    if (m_socket->state() == QAbstractSocket::ConnectedState) {
        writeFrame(Cancel, QByteArray(CancelReason));
        m_socket->flush();
    }
    closeFile();
    m_socket->abort();
    m_reader.clear();
    emit transferCanceled();
}

void TransferSender::fail(const QString &error)
{
    qCWarning(lcTransfer).noquote() << "[TransferSender]" << error;
    const quint64 generation = m_generation;
    emit errorOccurred(error);
    if (generation == m_generation)
        cancel();
}

// ---- helpers ----

void TransferSender::writeFrame(PacketType type, const QByteArray &payload)
{
    writeBytes(makeSecurePacket(type, payload));
}

void TransferSender::writeBytes(const QByteArray &frame)
{
    if (m_socket->state() == QAbstractSocket::ConnectedState)
        m_socket->write(frame);
}

void TransferSender::closeFile()
{
    if (m_file)
        m_file->close();
    m_file.reset();
}

void TransferSender::dropDigest()
{
    if (m_digestCancelFlag) {
        m_digestCancelFlag->store(true);
        m_digestCancelFlag.reset();
    }
}
