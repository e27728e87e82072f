/*
 * Accepts connections, cuts their bytes into frames, passes each through the encryption gate and
 * dispatches it by type. The path is parseFrames, passGate, takeFrame, dispatch; large sealed
 * frames are opened on workers and rejoin it in order through the connection's OpenedFrames.
 * m_connections is the shared state: a socket missing from it, or marked closing, is no longer
 * served. Handling a frame can end its connection, so the socket is looked up again afterwards
 * instead of keeping an iterator. m_partialFrameBytes must stay the sum of the entries'
 * partialBytes.
 */
#include "transfer/transferreceiver.h"

#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkProxy>
#include <QStandardPaths>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include "peer/peersocket.h"
#include "security/sharesecuritymanager.h"
#include "transfer/connectionquota.h"
#include "transfer/peeraddress.h"
#include "transfer/transferlogging.h"

using namespace TransferProtocol;

namespace {

// Both texts go through fromUtf8, so the compiler has to emit these literals as UTF-8.
const char EncryptionRequiredText[] = "接收端已开启局域网加密保护，请在设置中启用相同传输密钥后重试。";
const char KeyMismatchText[] = "传输密钥校验失败，请确认收发双方配置了相同的加密口令。";


// The two encryption refusals carry no "supportResume".
QByteArray plainRefusal(const char *message)
{
    return makePacket(TransferResponse, jsonPayload(QJsonObject{{QStringLiteral("accepted"), false},
                                                            {QStringLiteral("message"), QString::fromUtf8(message)}}));
}

QString defaultSaveDirectory()
{
    const QString downloads = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
    // The platform may name no download folder; the home directory then takes its place.
    return downloads.isEmpty() ? QDir::homePath() : downloads;
}

} // namespace

TransferReceiver::TransferReceiver(QObject *parent)
    : TransferReceiver(Config(), parent)
{
}

TransferReceiver::TransferReceiver(const Config &config, QObject *parent)
    : QObject(parent)
    , m_config(config)
    , m_gate(config.sealer)
    , m_server(new QTcpServer(this))
    , m_transfers(new TransferRequestHandler(this, m_gate,
                                             config.trust ? config.trust : ShareSecurityManager::instance(),
                                             config.digest))
    , m_quota(new ConnectionQuota(MaxConnectionsPerAddress, "TransferReceiver", this))
{
    m_transfers->setSaveDirectory(defaultSaveDirectory());
    // Without this the server would follow an application-wide proxy, which may be unable to
    // listen.
    m_server->setProxy(QNetworkProxy::NoProxy);
    connect(m_server, &QTcpServer::newConnection, this, &TransferReceiver::onNewConnection);
    connect(m_transfers, &TransferRequestHandler::connectionAnswered, this, &TransferReceiver::finishConnection);
    connect(m_transfers, &TransferRequestHandler::readingReady, this, &TransferReceiver::readAndParse);
}

TransferReceiver::~TransferReceiver()
{
    // Ends sessions and sockets while the members their handlers use still exist.
    stopServer();
}

bool TransferReceiver::startServer(quint16 port, const QHostAddress &address)
{
    // Port 0 lets the system choose a free port, so a second attempt would ask for the same thing.
    const int attempts = port == 0 ? 1 : PortAttempts;
    for (int i = 0; i < attempts; ++i) {
        // Computed as int so that going past 65535 is noticed. In 16 bits, 65535 + 1 would wrap to
        // 0 and ask for an arbitrary port.
        const int candidate = int(port) + i;
        if (candidate > 65535)
            break;
        if (m_server->listen(address, quint16(candidate))) {
            // Asked of the server, because with port 0 the candidate is not the port in use.
            m_port = m_server->serverPort();
            Q_EMIT serverStarted(m_port);
            return true;
        }
    }
    qCWarning(lcTransfer) << "[TransferReceiver] No free port from" << port;
    return false;
}

void TransferReceiver::stopServer()
{
    m_transfers->cancelAllReceives();
    // Taken after the cancel, so that connections it removed are not visited. The copy also keeps
    // the loop independent of changes to the map.
    const QList<QTcpSocket *> sockets = m_connections.keys();
    for (QTcpSocket *socket : sockets) {
        // Disconnected first, because abort() can emit disconnected at once and would run
        // onSocketDisconnected in the middle of this loop.
        socket->disconnect(this);
        socket->abort();
        socket->deleteLater();
    }
    m_connections.clear();
    m_partialFrameBytes = 0;
    if (m_server->isListening())
        m_server->close();
}

void TransferReceiver::respondToRequest(bool accepted, const QString &saveDir, const QString &reason)
{
    m_transfers->respondToRequest(accepted, saveDir, reason);
}

void TransferReceiver::cancelAllReceives()
{
    m_transfers->cancelAllReceives();
}

int TransferReceiver::activeSessionCount() const
{
    return m_transfers->activeSessionCount();
}

QString TransferReceiver::saveDirectory() const
{
    return m_transfers->saveDirectory();
}

void TransferReceiver::setSaveDirectory(const QString &directory)
{
    m_transfers->setSaveDirectory(directory);
}

bool TransferReceiver::autoAccept() const
{
    return m_transfers->autoAccept();
}

void TransferReceiver::setAutoAccept(bool enabled)
{
    m_transfers->setAutoAccept(enabled);
}

void TransferReceiver::setShareRequestHandler(ShareRequestHandoff handoff)
{
    // While this is empty, connections that bring a share request are closed without an answer.
    m_shareRequestHandoff = std::move(handoff);
}

void TransferReceiver::setDropBoxResolver(DropBoxResolver resolver)
{
    m_transfers->setDropBoxResolver(std::move(resolver));
}

// ---- connections and frames ----

void TransferReceiver::onNewConnection()
{
    // One newConnection signal can stand for several waiting connections, so the queue is emptied.
    while (QTcpSocket *socket = m_server->nextPendingConnection()) {
        // A connection over the quota is dropped before it gets an entry or handlers, so no other
        // method ever sees it.
        if (!m_quota->admit(socket, peerAddress(socket))) {
            socket->abort();
            socket->deleteLater();
            continue;
        }
        PeerSocket::tune(socket);
        // Bounds what collects while reading is held: once the buffer is full, TCP flow control
        // slows the sender.
        socket->setReadBufferSize(SocketReadBuffer);
        m_connections.insert(socket, Connection());
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { onSocketReadyRead(socket); });
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] { onSocketDisconnected(socket); });
        // An error and the disconnect after it may both arrive. The first one removes the entry
        // and the second finds none and returns.
        connect(socket, &QTcpSocket::errorOccurred, this, [this, socket] { onSocketDisconnected(socket); });
        // The socket may be deleted before the timer fires; the QPointer then passes null, which
        // onFirstFrameDeadline checks for.
        QTimer::singleShot(m_config.firstFrameTimeout, this,
                           [this, guarded = QPointer<QTcpSocket>(socket)] { onFirstFrameDeadline(guarded); });
    }
}

// Pings, notes and share requests are answered or handed on at once; only a transfer
// keeps a connection of ours longer.
void TransferReceiver::onFirstFrameDeadline(QTcpSocket *socket)
{
    if (socket && m_connections.contains(socket) && !m_transfers->hasSession(socket))
        dropConnection(socket, "no transfer started in time");
}

void TransferReceiver::onSocketReadyRead(QTcpSocket *socket)
{
    const auto it = m_connections.constFind(socket);
    if (it == m_connections.cend() || it->closing)
        return;
    // While a digest runs the bytes stay in the socket (bounded), not in our buffer.
    if (m_transfers->holdsReading(socket))
        return;
    readAndParse(socket);
}

void TransferReceiver::readAndParse(QTcpSocket *socket)
{
    // Parsing may release this connection. The call after it uses the pointer only as a key, so a
    // missing entry just skips its update.
    parseFrames(socket);
    countPartialFrame(socket);
}

void TransferReceiver::countPartialFrame(QTcpSocket *socket)
{
    const auto it = m_connections.find(socket);
    if (it != m_connections.end()) {
        const qint64 held = it->reader.pendingBytes();
        // Only the difference is added: a connection that held 300 bytes and now holds 1000 raises
        // the sum by 700.
        m_partialFrameBytes += held - it->partialBytes;
        it->partialBytes = held;
    }
    // Drops whichever connection holds the most, not necessarily the one just read, until the sum
    // fits. Each drop erases its entry and subtracts its share, which is what lets the loop end.
    while (m_partialFrameBytes > m_config.partialFrameBudget) {
        QTcpSocket *largest = nullptr;
        qint64 most = 0;
        for (auto c = m_connections.cbegin(); c != m_connections.cend(); ++c) {
            if (c->partialBytes > most) {
                most = c->partialBytes;
                largest = c.key();
            }
        }
        // No connection holds anything that could be given up; going on would loop forever.
        if (!largest)
            return;
        dropConnection(largest, "incomplete frames over the budget");
    }
}

void TransferReceiver::parseFrames(QTcpSocket *socket)
{
    Frame frame;
    for (;;) {
        // Looked up again each time: a dispatched frame may have ended the connection.
        auto it = m_connections.find(socket);
        if (it == m_connections.end() || it->closing)
            return;
        if (m_transfers->holdsReading(socket))
            return; // read again on readingReady
        // Frames sent to the workers earlier are taken before new ones are cut, which keeps the
        // sender's order.
        const bool waiting = it->opened && !it->opened->isEmpty();
        if (waiting) {
            Admitted admitted;
            if (it->opened->take(&admitted)) {
                takeFrame(socket, admitted);
                continue;
            }
            // The oldest frame is still being opened and the limit is reached, so cutting pauses
            // and later bytes wait in the socket.
            if (it->opened->size() >= MaxOpening)
                return; // onFramesOpened goes on
        }
        // Straight from the socket: bulk data is copied once, into its frame.
        switch (it->reader.next(socket, &frame)) {
        // The incomplete frame stays in this connection's reader and continues with the next
        // bytes.
        case FrameReader::Status::NeedMore:
            return;
        case FrameReader::Status::BadMagic:
            if (!waiting) // else the frames before the broken bytes are taken first
                failConnection(socket, "bad frame magic");
            return;
        case FrameReader::Status::TooLarge:
            if (!waiting)
                failConnection(socket, "frame too large");
            return;
        case FrameReader::Status::Frame:
            passGate(socket, *it, std::move(frame));
            break;
        }
    }
}

// Runs on this thread or on a worker, so it touches nothing but its arguments. A null buffers
// means no reuse, as for frames admitted on this thread.
TransferReceiver::Admitted TransferReceiver::admit(const EncryptionGate &gate, ReusableBuffers *buffers, Frame frame)
{
    Admitted admitted;
    QByteArray spare;
    if (buffers && frame.type == EncryptedFrame)
        spare = buffers->take(frame.payload.size());
    admitted.verdict = gate.admit(&frame, &admitted.sealed, std::move(spare));
    // Has to come before the move below, which takes the payload out of frame.
    if (buffers && admitted.sealed)
        buffers->keep(frame.payload);
    admitted.frame = std::move(frame);
    return admitted;
}

void TransferReceiver::passGate(QTcpSocket *socket, Connection &connection, Frame frame)
{
    // Small or unsealed frames are not worth a trip to a worker and are admitted right here.
    if (frame.type == EncryptedFrame && frame.payload.size() >= OpenOnWorkerBytes) {
        if (!connection.opened) {
            connection.openedBuffers = std::make_shared<ReusableBuffers>(MaxOpening * 2);
            // A new socket can get the address of a deleted one. The serial tells them apart, so a
            // queued call meant for the old connection does not act on the new one.
            const quint64 serial = connection.openedSerial = ++m_openedSerial;
            // Called on a worker: the connection is looked up on this thread.
            connection.opened = std::make_shared<OpenedFrames>([this, socket, serial] {
                QMetaObject::invokeMethod(this, [this, socket, serial] { onFramesOpened(socket, serial); },
                                          Qt::QueuedConnection);
            });
        }
        // The job carries its own gate copy and a share of the buffers, so it needs neither the
        // receiver nor the connection entry while it runs.
        connection.opened->run([gate = m_gate, buffers = connection.openedBuffers, frame = std::move(frame)] {
            return admit(gate, buffers.get(), frame);
        });
        return;
    }
    Admitted admitted = admit(m_gate, nullptr, std::move(frame));
    // A frame admitted at once must not overtake its predecessors: a short FileEnd right after a
    // FileData still on a worker queues behind it and is taken second.
    if (connection.opened && !connection.opened->isEmpty())
        connection.opened->put(std::move(admitted)); // behind the frames being opened
    else
        takeFrame(socket, admitted);
}

void TransferReceiver::onFramesOpened(QTcpSocket *socket, quint64 serial)
{
    const auto it = m_connections.constFind(socket);
    if (it != m_connections.cend() && it->openedSerial == serial)
        parseFrames(socket);
}

void TransferReceiver::takeFrame(QTcpSocket *socket, const Admitted &admitted)
{
    switch (admitted.verdict) {
    case EncryptionGate::Verdict::CannotOpen:
        refuse(socket, KeyMismatchText);
        return;
    case EncryptionGate::Verdict::MustBeSealed:
        // Only a transfer request is told why. For other types the null text makes refuse end the
        // connection without an answer.
        refuse(socket, admitted.frame.type == TransferRequest ? EncryptionRequiredText : nullptr);
        return;
    case EncryptionGate::Verdict::Ignore:
        return;
    case EncryptionGate::Verdict::Pass:
        dispatch(socket, admitted.frame, admitted.sealed);
        return;
    }
}

void TransferReceiver::dispatch(QTcpSocket *socket, const Frame &frame, bool sealed)
{
    if (isTransferFrame(frame.type))
        m_transfers->handleFrame(socket, frame, sealed);
    else if (frame.type == Ping)
        answerPing(socket, frame.payload);
    else if (frame.type == QuickNote)
        deliverNote(socket, frame.payload);
    else if (isShareRequest(frame.type))
        handOverShareRequest(socket, frame);
    // a type this receiver does not serve is ignored
}

void TransferReceiver::refuse(QTcpSocket *socket, const char *refusal)
{
    if (refusal) {
        // Sent unsealed, since a peer without the matching key could not read a sealed answer. It
        // is written before the session or connection ends, because closing lets only bytes
        // already written leave.
        socket->write(plainRefusal(refusal));
        socket->flush();
    }
    if (!m_transfers->endSession(socket))
        finishConnection(socket);
}

// ---- pings, notes and share requests ----

void TransferReceiver::answerPing(QTcpSocket *socket, const QByteArray &payload)
{
    // A payload that does not parse becomes an empty object, and the ping is then treated as one
    // that names no computer.
    DeviceInfo device = DeviceInfo::fromJson(QJsonDocument::fromJson(payload).object());
    device.ip = PeerAddress::announcedOr(device.ip, peerAddress(socket));
    // A ping that names no computer is still answered, but reported to nobody.
    if (!device.id.isEmpty())
        Q_EMIT pingDeviceDiscovered(device);
    socket->write(makePacket(PingReply, jsonPayload(m_localDevice.toJson())));
    finishConnection(socket);
}

// One note per connection.
void TransferReceiver::deliverNote(QTcpSocket *socket, const QByteArray &payload)
{
    const QJsonDocument doc = QJsonDocument::fromJson(payload);
    if (doc.isObject()) {
        QuickNoteItem note = QuickNoteItem::fromJson(doc.object());
        // An address given in the note is kept; the socket's address only fills a gap.
        if (note.senderIp.isEmpty())
            note.senderIp = peerAddress(socket);
        Q_EMIT quickNoteReceived(note);
    }
    // A slot of quickNoteReceived may have stopped the server and so removed the connection.
    if (m_connections.contains(socket))
        finishConnection(socket);
}

// Share requests, plain or sealed alike, one per connection: the connection leaves
// this receiver for their handler (bytes after the request are dropped). A transfer's
// connection keeps its session and serves no share request.
void TransferReceiver::handOverShareRequest(QTcpSocket *socket, const Frame &request)
{
    if (m_transfers->hasSession(socket))
        return;
    if (!m_shareRequestHandoff) {
        finishConnection(socket); // nobody serves shares here
        return;
    }
    // Comes before the handoff, so the handler receives a socket that this receiver no longer
    // listens to, counts or closes.
    handOverConnection(socket);
    m_shareRequestHandoff(socket, request);
}

// ---- connection funnel ----

void TransferReceiver::finishConnection(QTcpSocket *socket)
{
    // The entry stays until disconnected arrives, but closing makes everything received meanwhile
    // be ignored.
    auto it = m_connections.find(socket);
    if (it != m_connections.end())
        it->closing = true;
    socket->flush();
    socket->disconnectFromHost(); // disconnected follows once the answer has left
}

void TransferReceiver::failConnection(QTcpSocket *socket, const char *reason)
{
    qCDebug(lcTransfer) << "[TransferReceiver] Dropping connection from" << peerAddress(socket) << ":" << reason;
    if (m_transfers->connectionBroken(socket))
        return; // an accepted transfer was told and its connection answered
    socket->abort();
    // If abort() already ran onSocketDisconnected, the entry is gone: nothing is subtracted twice,
    // and a repeated deleteLater still deletes once.
    releaseConnection(socket);
}

void TransferReceiver::dropConnection(QTcpSocket *socket, const char *reason)
{
    qCDebug(lcTransfer) << "[TransferReceiver] Dropping connection from" << peerAddress(socket) << ":" << reason;
    socket->abort();
    // Unlike failConnection, this takes the path of a lost connection, so a session on it is told
    // through connectionLost.
    onSocketDisconnected(socket); // when abort() has not run it already
}

void TransferReceiver::onSocketDisconnected(QTcpSocket *socket)
{
    if (!m_connections.contains(socket))
        return;
    // A peer may send its last frames and close at once. What can still be handled normally is
    // handled first, and only the rest becomes leftovers.
    drainClosed(socket);
    const auto it = m_connections.find(socket);
    if (it == m_connections.end())
        return; // what it sent last ended it
    // What is left unread decides how a session checking a file ends. Frames opened on
    // the workers already went through the gate (a sealed frame opens only once): they
    // are handed on opened, and what follows a refused one is not.
    QList<Frame> opened;
    FrameReader unread;
    bool refused = false;
    Admitted admitted;
    // Blocks until the workers are done, so the loop below finds each queued frame ready and
    // misses none.
    if (it->opened)
        it->opened->waitForJobs();
    while (it->opened && it->opened->take(&admitted)) {
        if (refused || admitted.verdict == EncryptionGate::Verdict::Ignore)
            continue;
        if (admitted.verdict == EncryptionGate::Verdict::Pass)
            opened.append(admitted.frame);
        else
            refused = true;
    }
    if (!refused) {
        // The reader's bytes arrived before those still in the socket, so this order rebuilds the
        // stream.
        unread.append(it->reader.pendingData());
        unread.append(socket->readAll());
    }
    // Must follow the gathering above, as it erases the entry and empties the socket. The deletion
    // is deferred, so the pointer is still valid for connectionLost.
    releaseConnection(socket);
    m_transfers->connectionLost(socket, opened, unread);
}

void TransferReceiver::drainClosed(QTcpSocket *socket)
{
    for (;;) {
        const auto it = m_connections.find(socket);
        // When a digest holds reading, the remaining bytes stay where they are and
        // onSocketDisconnected gathers them for the session.
        if (it == m_connections.end() || it->closing || m_transfers->holdsReading(socket))
            return;
        const bool opening = it->opened && !it->opened->isEmpty();
        if (!opening && socket->bytesAvailable() == 0)
            return;
        if (opening)
            it->opened->waitForJobs(); // a few frames' worth of work on the workers
        parseFrames(socket);
    }
}

void TransferReceiver::handOverConnection(QTcpSocket *socket)
{
    socket->readAll(); // what came with the last frame taken is dropped with the reader
    const auto it = m_connections.find(socket);
    if (it != m_connections.end()) {
        // Gives back this connection's share of the budget; otherwise the sum would only grow and
        // other connections would be dropped for bytes nobody holds.
        m_partialFrameBytes -= it->partialBytes;
        m_connections.erase(it);
    }
    // The first-frame timer belongs to this receiver and still fires, but it finds no entry and
    // does nothing.
    socket->disconnect(this);
}

void TransferReceiver::releaseConnection(QTcpSocket *socket)
{
    handOverConnection(socket);
    // Deferred because this often runs inside one of the socket's own signals, where deleting it
    // directly would pull it away from under its caller.
    socket->deleteLater();
}

QString TransferReceiver::peerAddress(const QTcpSocket *socket)
{
    return PeerAddress::text(socket->peerAddress());
}
