/*
 * Runs one download by letting a file pump write to the client's socket while onReadyRead() feeds
 * the client's frames back to it. A session ends in one of three ways: onPumpFinished() closes
 * gracefully, withdraw() sends a Cancel first, and end() drops the connection. Each sets m_ended,
 * so whichever comes first decides and the later ones change nothing.
 */
#include "sharing/sharestreamsession.h"

#include <QTcpSocket>

#include "sharing/sharinglogging.h"
#include "peer/peersocket.h"

using namespace TransferProtocol;

ShareStreamSession::ShareStreamSession(QTcpSocket *socket, const TransferManifest &manifest, QObject *parent)
    : QObject(parent)
    , m_socket(socket)
    , m_manifest(manifest)
    , m_pump(new OutgoingFilePump(socket, this))
{
    connect(m_pump, &OutgoingFilePump::finished, this, &ShareStreamSession::onPumpFinished);
    // A file that can no longer be read would leave the client waiting for ever.
    connect(m_pump, &OutgoingFilePump::failed, this, [this](const QString &error) {
        qCWarning(lcSharing).noquote() << "[ShareStreamSession]" << error;
        end();
    });
    if (!m_socket)
        return;
    // Takes ownership from the request handler, which would otherwise destroy the socket along
    // with itself.
    m_socket->setParent(this);
    PeerSocket::tune(m_socket);
    connect(m_socket, &QTcpSocket::readyRead, this, &ShareStreamSession::onReadyRead);
    connect(m_socket, &QTcpSocket::disconnected, this, &ShareStreamSession::end);
    // A broken connection ends the download; nothing would wake a stalled one.
    connect(m_socket, &QTcpSocket::errorOccurred, this, &ShareStreamSession::end);
}

ShareStreamSession::~ShareStreamSession()
{
    // Stopped while the socket still exists, since child objects are destroyed only after this
    // body.
    m_pump->stop();
    if (m_socket)
        m_socket->disconnect(this);
}

void ShareStreamSession::setBandwidthLimiter(BandwidthLimiter *limiter)
{
    m_pump->setBandwidthLimiter(limiter);
}

void ShareStreamSession::setResumeWaitMs(int ms)
{
    m_resumeWaitMs = ms;
}

void ShareStreamSession::start()
{
    if (!socketConnected()) {
        end();
        return;
    }
    OutgoingFilePump::Options options;
    // Read once here, so a wait set after start() has no effect on this download.
    options.resumeWaitMs = m_resumeWaitMs;
    options.streamWhenUnanswered = true;
    options.skipUnreadable = true;
    m_pump->start(m_manifest, options);
}

void ShareStreamSession::withdraw(const QString &reason)
{
    if (m_ended)
        return;
    m_pump->stop();
    // Set before writing, so that an error raised by the write finds the session ended and does
    // not schedule a second ending.
    m_ended = true;
    if (socketConnected()) {
        m_socket->write(makePacket(Cancel, reason.toUtf8()));
        m_socket->flush();
        // The usual connections lead to end(), whose abort() would throw away the Cancel still
        // waiting in the socket.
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

void ShareStreamSession::onReadyRead()
{
    if (!m_socket)
        return;
    m_reader.append(m_socket->readAll());
    Frame frame;
    // One read may hold several frames or part of one; the reader keeps the rest for the next
    // call. The flag is tested each round because a frame may end the session.
    while (!m_ended) {
        switch (m_reader.next(&frame)) {
        case FrameReader::Status::NeedMore:
            return;
        case FrameReader::Status::BadMagic:
        case FrameReader::Status::TooLarge:
            // After a bad header the next frame boundary is unknown, so reading cannot go on.
            end();
            return;
        case FrameReader::Status::Frame:
            if (frame.type == ResumeInfo) {
                m_pump->handleResumeInfo(frame.payload);
            } else if (frame.type == Cancel) {
                qCDebug(lcSharing) << "[ShareStreamSession] cancelled by the client";
                end();
            }
            break;
        }
    }
}

void ShareStreamSession::onPumpFinished()
{
    if (m_ended)
        return;
    m_ended = true;
    if (m_socket) {
        // Without this the close that follows would come back through end().
        m_socket->disconnect(this);
        m_socket->disconnectFromHost();
    }
    Q_EMIT finished();
    deleteLater();
}

void ShareStreamSession::end()
{
    m_pump->stop();
    if (m_ended)
        return;
    m_ended = true;
    if (m_socket) {
        // Disconnected first, because abort() can emit disconnected and call this method again.
        m_socket->disconnect(this);
        m_socket->abort();
    }
    deleteLater();
}
