/*
 * Runs one outgoing transfer at a time over a single reused socket. Connecting leads to the
 * request, onReadyRead cuts the incoming bytes into frames, and an accepting answer starts the
 * pump, whose signals come back as progress, the finish or a failure. A slot connected to one of
 * the signals may cancel or restart the transfer before the emit returns. For that reason several
 * methods save m_generation before emitting and stop when it has changed.
 */
#include "transfer/transfersender.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpSocket>

#include "peer/peersocket.h"
#include "transfer/transferlogging.h"

using namespace TransferProtocol;

namespace {
const char CancelReason[] = "Canceled by user";

// The user-facing texts (shown as they are; the window translates them).
const char BadFrameText[] = "协议魔数校验失败，断开连接。";
const char BadSealText[] = "接收端密钥校验失败或加密帧被篡改。";
const char PeerCanceledText[] = "对方已取消或拒绝传输：%1";
const char RejectedText[] = "对方拒绝了文件传输请求";

QString text(const char *utf8)
{
    return QString::fromUtf8(utf8);
}

} // namespace

TransferSender::TransferSender(QObject *parent)
    : TransferSender(FrameSealer(), parent)
{
}

// The socket is declared before the pump in the class, so it already exists when the pump's
// constructor receives it.
TransferSender::TransferSender(const FrameSealer &sealer, QObject *parent)
    : QObject(parent)
    , m_sealer(sealer)
    , m_socket(new QTcpSocket(this))
    , m_pump(new OutgoingFilePump(m_socket, this))
{
    PeerSocket::prepare(m_socket);
    connect(m_socket, &QTcpSocket::connected, this, &TransferSender::onConnected);
    connect(m_socket, &QTcpSocket::readyRead, this, &TransferSender::onReadyRead);
    connect(m_socket, &QTcpSocket::errorOccurred, this, &TransferSender::onError);
    connect(m_pump, &OutgoingFilePump::resumeNotified, this, &TransferSender::resumeNotified);
    connect(m_pump, &OutgoingFilePump::fileCompleted, this, &TransferSender::fileCompleted);
    connect(m_pump, &OutgoingFilePump::progressed, this, &TransferSender::emitProgress);
    connect(m_pump, &OutgoingFilePump::finished, this, &TransferSender::finishTransfer);
    connect(m_pump, &OutgoingFilePump::failed, this, &TransferSender::fail);
}

TransferSender::~TransferSender()
{
    // A running transfer still tells the peer and emits transferCanceled from here. The socket is
    // then cut off from this object, so none of its signals reach a slot during the teardown.
    if (m_active)
        cancel();
    m_pump->stop();
    m_socket->disconnect(this);
}

void TransferSender::setBandwidthLimiter(BandwidthLimiter *limiter)
{
    m_pump->setBandwidthLimiter(limiter);
}

// ---- start and the request ----

void TransferSender::startTransfer(const QString &host, quint16 port, const TransferManifest &manifest)
{
    // Starting over a running transfer cancels that one first: its peer gets a Cancel frame and
    // listeners hear transferCanceled before any state of the new transfer is set.
    if (m_active)
        cancel();
    m_manifest = manifest;
    ++m_generation;
    m_active = true;
    m_paused = m_accepted = false;
    m_pump->stop();
    m_pump->setPaused(false);
    // Bytes left from the former connection would otherwise be read as the start of the new
    // stream.
    m_reader.clear();
    // The socket may still be closing after a finished transfer, and connectToHost needs an
    // unconnected one.
    m_socket->abort();
    m_socket->connectToHost(host, port, QIODevice::ReadWrite, QAbstractSocket::AnyIPProtocol);
}

void TransferSender::onConnected()
{
    PeerSocket::tune(m_socket);
    // If a handler of either signal cancels or restarts, the request must not go out for the
    // transfer that is gone.
    const quint64 generation = m_generation;
    Q_EMIT connected();
    if (generation != m_generation)
        return;
    Q_EMIT waitingForAccept();
    if (generation != m_generation)
        return;
    writeFrame(TransferRequest, jsonPayload(m_manifest.toJson()));
    m_socket->flush();
}

// ---- frames from the receiver ----

void TransferSender::onReadyRead()
{
    // Read even when idle, so that late bytes are drained and dropped instead of piling up in the
    // socket.
    const QByteArray data = m_socket->readAll();
    if (!m_active)
        return;
    m_reader.append(data);
    const quint64 generation = m_generation;
    Frame frame;
    for (;;) {
        // One read may bring several frames or only part of one, so frames are taken until the
        // reader needs more bytes.
        switch (m_reader.next(&frame)) {
        case FrameReader::Status::NeedMore:
            return;
        case FrameReader::Status::BadMagic:
            qCWarning(lcTransfer) << "[TransferSender] frame with a wrong magic from the receiver";
            fail(text(BadFrameText));
            return;
        // Shown to the user with the same text as a wrong magic; only the log tells the two apart.
        case FrameReader::Status::TooLarge:
            qCWarning(lcTransfer) << "[TransferSender] frame above the size cap from the receiver";
            fail(text(BadFrameText));
            return;
        case FrameReader::Status::Frame:
            break;
        }
        processFrame(frame.type, frame.payload);
        // A Cancel frame, for example, goes through fail() to cancel(), which raises the
        // generation from 5 to 6, say. Looping on would hand frames to a transfer that has ended
        // or to its successor.
        if (generation != m_generation)
            return;
    }
}

void TransferSender::processFrame(PacketType type, const QByteArray &payload)
{
    // A plain frame is used as it came; for a sealed one, open() replaces both type and body with
    // the inner ones, and the switch below acts on those.
    QByteArray body = payload;
    if (type == EncryptedFrame) {
        // Opened whatever the local setting: the receiver seals its answers when our
        // request came sealed, and a plain answer is accepted just the same.
        if (!m_sealer.open(payload, &type, &body)) {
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
        m_pump->handleResumeInfo(body);
        break;
    case Cancel:
        fail(text(PeerCanceledText).arg(QString::fromUtf8(body)));
        break;
    // Other frame types are ignored and the transfer goes on.
    default:
        break;
    }
}

void TransferSender::handleResponse(const QByteArray &payload)
{
    if (m_accepted)
        return; // one answer per request; a second one must not skip a file
    // Malformed JSON yields an empty object, so "accepted" reads as false and the answer counts as
    // a refusal with the default text.
    const QJsonObject response = QJsonDocument::fromJson(payload).object();
    if (response.value(QLatin1String("accepted")).toBool(false)) {
        m_accepted = true;
        OutgoingFilePump::Options options;
        options.sealer = m_sealer;
        // A receiver that leaves this key out is taken as unable to resume, and the pump is told
        // not to wait for its ResumeInfo.
        options.waitForResume = response.value(QLatin1String("supportResume")).toBool(false);
        options.resumeWaitMs = m_resumeWaitMs;
        m_pump->start(m_manifest, options); // paused still, when the user paused meanwhile
        return;
    }
    QString reason = response.value(QLatin1String("message")).toString();
    if (reason.isEmpty())
        reason = text(RejectedText);
    const quint64 generation = m_generation;
    Q_EMIT requestRejected(reason);
    if (generation == m_generation)
        cancel();
}

void TransferSender::emitProgress()
{
    // The pump's index counts from 0 and the signal from 1: index 0 is reported as file 1.
    const TransferFileEntry &entry = m_pump->currentEntry();
    Q_EMIT progressUpdated(m_pump->currentIndex() + 1, m_manifest.totalFiles, entry.path, m_pump->fileBytesSent(),
                           entry.size, m_pump->totalBytesSent(), m_manifest.totalBytes);
}

// ---- the end ----

void TransferSender::finishTransfer()
{
    // Cleared before disconnecting, so that the peer closing its end is not reported by onError as
    // a failure. Unlike abort() in cancel(), disconnectFromHost lets the bytes already written
    // leave first.
    m_active = false;
    ++m_generation;
    m_socket->disconnectFromHost();
    Q_EMIT transferFinished();
}

void TransferSender::onError(QAbstractSocket::SocketError)
{
    if (m_active)
        fail(m_socket->errorString());
}

// ---- pause, resume, cancel ----

void TransferSender::pause()
{
    if (!m_active || m_paused)
        return;
    // Allowed before the receiver has answered, too: the pump keeps the flag for when it is
    // started.
    m_paused = true;
    m_pump->setPaused(true);
    Q_EMIT pausedChanged(true);
}

void TransferSender::resume()
{
    if (!m_active || !m_paused)
        return;
    m_paused = false;
    // The pump is released last, and only if the transfer that was resumed is still the current
    // one.
    const quint64 generation = m_generation;
    Q_EMIT pausedChanged(false);
    if (generation == m_generation)
        m_pump->setPaused(false);
}

void TransferSender::cancel()
{
    // Idle with a closed socket means there is nothing to end, so a repeated call does not emit
    // transferCanceled again.
    if (!m_active && m_socket->state() == QAbstractSocket::UnconnectedState)
        return;
    // Idle before the socket is touched: an error raised while writing or aborting then finds
    // m_active false in onError and does not lead back here through fail().
    m_active = m_paused = false;
    ++m_generation;
    m_pump->stop();
    m_pump->setPaused(false);
    if (m_socket->state() == QAbstractSocket::ConnectedState) {
        writeFrame(Cancel, QByteArray(CancelReason));
        // abort() discards whatever is still buffered, so the Cancel frame is pushed out before
        // it.
        m_socket->flush();
    }
    m_socket->abort();
    m_reader.clear();
    Q_EMIT transferCanceled();
}

void TransferSender::fail(const QString &error)
{
    qCWarning(lcTransfer).noquote() << "[TransferSender]" << error;
    // A handler of errorOccurred may already have started a new transfer, for instance a retry;
    // without this check cancel() would end that one.
    const quint64 generation = m_generation;
    Q_EMIT errorOccurred(error);
    if (generation == m_generation)
        cancel();
}

void TransferSender::writeFrame(PacketType type, const QByteArray &payload)
{
    // In any other socket state the frame is dropped silently; callers get no result to check.
    if (m_socket->state() == QAbstractSocket::ConnectedState)
        m_socket->write(m_sealer.makeSecurePacket(type, payload));
}
