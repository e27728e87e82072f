#include "sharing/sharestreamsession.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpSocket>

#include "transfer/peersocket.h"
#include "sharing/sharinglogging.h"
#include "transfer/bandwidthlimiter.h"

using namespace TransferProtocol;

ShareStreamSession::ShareStreamSession(QTcpSocket *socket, const TransferManifest &manifest, QObject *parent)
    : QObject(parent)
    , m_socket(socket)
    , m_manifest(manifest)
{
    m_resumeTimer.setSingleShot(true);
    m_resumeTimer.setInterval(DefaultResumeWaitMs);
    m_chunkTimer.setSingleShot(true);
    connect(&m_resumeTimer, &QTimer::timeout, this, &ShareStreamSession::onResumeWaitTimeout);
    connect(&m_chunkTimer, &QTimer::timeout, this, &ShareStreamSession::sendNextChunk);
    if (!m_socket)
        return;
    m_socket->setParent(this);
    PeerSocket::tune(m_socket);
    connect(m_socket, &QTcpSocket::readyRead, this, &ShareStreamSession::onReadyRead);
    connect(m_socket, &QTcpSocket::bytesWritten, this, &ShareStreamSession::onBytesWritten);
    connect(m_socket, &QTcpSocket::disconnected, this, &ShareStreamSession::onDisconnected);
    // A broken connection ends the download; nothing would wake a stalled one.
    connect(m_socket, &QTcpSocket::errorOccurred, this, &ShareStreamSession::end);
}

ShareStreamSession::~ShareStreamSession()
{
    if (m_digestCancel)
        m_digestCancel->store(true);
    if (m_socket)
        m_socket->disconnect(this);
    closeFile();
}

void ShareStreamSession::setBandwidthLimiter(BandwidthLimiter *limiter)
{
    m_limiter = limiter;
}

void ShareStreamSession::setResumeWaitMs(int ms)
{
    m_resumeTimer.setInterval(ms);
}

void ShareStreamSession::start()
{
    if (!socketConnected()) {
        end();
        return;
    }
    if (!m_limiter)
        m_limiter = BandwidthLimiter::instance();
    m_active = true;
    m_currentIndex = -1;
    m_waitingResume = false;
    m_resumeOffset = 0;
    startNextFile();
}

void ShareStreamSession::stopStreaming()
{
    if (m_digestCancel)
        m_digestCancel->store(true);
    m_resumeTimer.stop();
    m_chunkTimer.stop();
    m_active = false;
    m_hashing = false;
    m_finishing = false;
}

void ShareStreamSession::withdraw(const QString &reason)
{
    if (m_ended)
        return;
    stopStreaming();
    m_ended = true;
    closeFile();
    if (socketConnected()) {
        write(Cancel, reason.toUtf8());
        m_socket->flush();
        m_socket->disconnect(this);
        // The frames already queued and the Cancel leave first; the socket goes with us.
        connect(m_socket, &QTcpSocket::disconnected, this, &QObject::deleteLater);
        connect(m_socket, &QTcpSocket::errorOccurred, this, &QObject::deleteLater);
        m_socket->disconnectFromHost();
        if (m_socket->state() != QAbstractSocket::UnconnectedState)
            return;
    }
    deleteLater();
}

bool ShareStreamSession::socketConnected() const
{
    return m_socket && m_socket->state() == QAbstractSocket::ConnectedState;
}

bool ShareStreamSession::backlogFull() const
{
    return m_socket->bytesToWrite() >= MaxBacklog;
}

void ShareStreamSession::write(PacketType type, const QByteArray &payload)
{
    m_socket->write(makePacket(type, payload));
}

void ShareStreamSession::closeFile()
{
    m_file.reset();
}

void ShareStreamSession::startNextFile()
{
    if (!m_active || !m_socket)
        return;
    for (;;) {
        closeFile();
        ++m_currentIndex;
        if (m_currentIndex >= m_manifest.files.size()) {
            write(TransferComplete);
            m_socket->flush();
            m_active = false;
            m_finishing = true;
            finishIfDrained();
            return;
        }
        const TransferFileEntry &entry = m_manifest.files.at(m_currentIndex);
        auto file = std::make_unique<QFile>(entry.localPath);
        if (!file->open(QIODevice::ReadOnly | QIODevice::Unbuffered)) {
            qCDebug(lcSharing) << "[ShareStreamSession] skipping" << entry.localPath << file->errorString();
            continue; // never announced
        }
        m_file = std::move(file);
        const QJsonObject header{{QStringLiteral("path"), entry.path},
                                 {QStringLiteral("size"), entry.size},
                                 {QStringLiteral("index"), m_currentIndex},
                                 {QStringLiteral("quickSig"), SecurityUtils::quickFileSignature(entry.localPath)}};
        write(FileHeader, QJsonDocument(header).toJson(QJsonDocument::Compact));
        m_waitingResume = true;
        m_resumeTimer.start();
        m_resumeOffset = 0;
        m_hasher = std::make_unique<Sha256>();
        return;
    }
}

void ShareStreamSession::handleResumeInfo(const QByteArray &payload)
{
    if (!m_waitingResume || !m_active)
        return;
    const QJsonObject info = QJsonDocument::fromJson(payload).object();
    // An answer to another header neither starts this file nor ends its wait: the
    // file then streams from 0 when the wait runs out.
    if (info.value(QLatin1String("index")).toInteger(0) != m_currentIndex)
        return;
    m_resumeTimer.stop();
    m_waitingResume = false;
    const qint64 offset = info.value(QLatin1String("resumeOffset")).toInteger(0);
    const qint64 size = m_manifest.files.at(m_currentIndex).size;
    if (size > 0 && offset >= size) {
        startNextFile(); // the client holds the whole file
        return;
    }
    m_resumeOffset = (offset > 0 && offset < size) ? offset : 0;
    if (!m_file->seek(m_resumeOffset)) {
        end();
        return;
    }
    sendNextChunk();
}

void ShareStreamSession::onResumeWaitTimeout()
{
    if (!m_active || !m_waitingResume)
        return;
    m_waitingResume = false;
    m_resumeOffset = 0;
    if (!m_file)
        return;
    if (!m_file->seek(0)) {
        end();
        return;
    }
    sendNextChunk();
}

void ShareStreamSession::sendNextChunk()
{
    if (!m_active || m_waitingResume || m_hashing || !socketConnected() || !m_file || backlogFull())
        return;
    for (;;) {
        bool atEnd = m_file->atEnd();
        if (!atEnd) {
            int waitMs = 0;
            const qint64 granted = m_limiter->acquire(ChunkSize, &waitMs);
            if (granted <= 0) {
                if (!m_chunkTimer.isActive())
                    m_chunkTimer.start(waitMs);
                return;
            }
            QByteArray chunk(granted, Qt::Uninitialized);
            const qint64 got = m_file->read(chunk.data(), granted);
            if (got < 0) {
                // A file that stops reading would leave the client waiting for ever.
                qCWarning(lcSharing) << "[ShareStreamSession] cannot read" << m_file->fileName()
                                     << m_file->errorString();
                end();
                return;
            }
            atEnd = got == 0; // shorter than it said
            if (got > 0) {
                chunk.truncate(got);
                if (m_resumeOffset == 0 && m_hasher)
                    m_hasher->addData(chunk);
                write(FileData, chunk);
            }
        }
        if (atEnd) {
            closeFile();
            if (m_resumeOffset == 0 && m_hasher) {
                const QString digest = m_hasher->hexResult();
                m_hasher.reset();
                sendFileEnd(m_currentIndex, digest, m_manifest.files.at(m_currentIndex).size);
            } else {
                startWholeFileDigest();
            }
            return;
        }
        if (backlogFull())
            return; // bytesWritten continues
    }
}

void ShareStreamSession::startWholeFileDigest()
{
    m_hashing = true;
    m_digestCancel = SecurityUtils::CancelFlag::create(false);
    const int index = m_currentIndex;
    const TransferFileEntry &entry = m_manifest.files.at(index);
    const qint64 size = entry.size;
    SecurityUtils::calculateFileSha256Async(this, entry.localPath, m_digestCancel,
                                            [this, index, size](const QString &digest) {
                                                m_hashing = false;
                                                if (!m_active || index != m_currentIndex || !socketConnected())
                                                    return;
                                                // No digest (the file no longer reads) would let the
                                                // client keep the file unverified.
                                                if (digest.isEmpty()) {
                                                    qCWarning(lcSharing) << "[ShareStreamSession] cannot hash"
                                                                         << m_manifest.files.at(index).localPath;
                                                    end();
                                                    return;
                                                }
                                                sendFileEnd(index, digest, size);
                                            });
}

void ShareStreamSession::sendFileEnd(int index, const QString &sha256, qint64 size)
{
    const QJsonObject end{{QStringLiteral("index"), index},
                          {QStringLiteral("sha256"), sha256},
                          {QStringLiteral("size"), size}};
    write(FileEnd, QJsonDocument(end).toJson(QJsonDocument::Compact));
    startNextFile();
}

void ShareStreamSession::finishIfDrained()
{
    if (!m_finishing || !m_socket || m_socket->bytesToWrite() > 0)
        return;
    m_finishing = false;
    m_ended = true;
    m_socket->disconnectFromHost();
    Q_EMIT finished();
    deleteLater();
}

void ShareStreamSession::onBytesWritten(qint64)
{
    if (m_finishing)
        finishIfDrained();
    else if (m_active && !m_waitingResume && !m_hashing)
        sendNextChunk();
}

void ShareStreamSession::onReadyRead()
{
    if (!m_socket)
        return;
    m_reader.append(m_socket->readAll());
    Frame frame;
    while (!m_ended) {
        switch (m_reader.next(&frame)) {
        case FrameReader::Status::NeedMore:
            return;
        case FrameReader::Status::BadMagic:
        case FrameReader::Status::TooLarge:
            end();
            return;
        case FrameReader::Status::Frame:
            if (frame.type == ResumeInfo) {
                handleResumeInfo(frame.payload);
            } else if (frame.type == Cancel) {
                qCDebug(lcSharing) << "[ShareStreamSession] cancelled by the client";
                end();
            }
            break;
        }
    }
}

void ShareStreamSession::onDisconnected()
{
    end();
}

void ShareStreamSession::end()
{
    stopStreaming();
    if (m_ended)
        return;
    m_ended = true;
    if (m_socket) {
        m_socket->disconnect(this);
        m_socket->abort();
    }
    deleteLater();
}
