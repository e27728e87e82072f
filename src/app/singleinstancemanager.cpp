#include "app/singleinstancemanager.h"

#include "app/applogging.h"
#include "app/startcommand.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QStandardPaths>

namespace {
// Bytes of a message received so far, kept on the socket until it parses whole.
constexpr char BufferProperty[] = "_hb_message";
constexpr char DoneProperty[] = "_hb_done";
} // namespace

SingleInstanceManager::SingleInstanceManager(QObject *parent)
    : QObject(parent)
{
}

SingleInstanceManager::~SingleInstanceManager()
{
    cleanup();
}

QString SingleInstanceManager::channelName()
{
    const QByteArray digest = QCryptographicHash::hash(QDir::homePath().toUtf8(), QCryptographicHash::Md5);
    return QStringLiteral("Halcyonbridge_IPC_") + QString::fromLatin1(digest.toHex().left(12));
}

QString SingleInstanceManager::socketPath(const QString &name)
{
    // In a folder only this user may write, so no other user can take the name first
    // and receive our command. Without XDG_RUNTIME_DIR Qt makes a private one in the
    // temporary folder (and refuses one another user owns); failing that, the home folder.
    const QString runtimeDir = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    return QDir(runtimeDir.isEmpty() ? QDir::homePath() : runtimeDir).filePath(name);
}

bool SingleInstanceManager::checkAndForward(const QStringList &arguments)
{
    m_serverName = socketPath(channelName());
    qCDebug(lcApp) << "[SingleInstance] Checking IPC pipe:" << m_serverName;

    QLocalSocket socket;
    socket.connectToServer(m_serverName, QIODevice::ReadWrite);
    if (socket.waitForConnected(ConnectTimeoutMs)) {
        qCDebug(lcApp) << "[SingleInstance] Connected to existing instance!";
        const std::optional<StartCommand> command = StartCommand::forwardedFromArguments(arguments);
        if (!command)
            return true;
        socket.write(command->toMessage());
        socket.flush();
        socket.waitForBytesWritten(WriteTimeoutMs);
        socket.disconnectFromServer();
        return true;
    }

    qCDebug(lcApp) << "[SingleInstance] No existing instance. Promoting to primary server.";
    // Clears a name a crashed instance left behind.
    QLocalServer::removeServer(m_serverName);
    m_server = new QLocalServer(this);
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    const bool listening = m_server->listen(m_serverName);
    qCDebug(lcApp) << "[SingleInstance] Listening on pipe:" << m_serverName << "Success:" << listening;
    connect(m_server, &QLocalServer::newConnection, this, &SingleInstanceManager::onNewConnection);
    return false;
}

void SingleInstanceManager::cleanup()
{
    if (!m_server)
        return;
    m_server->close();
    delete m_server;
    m_server = nullptr;
    QLocalServer::removeServer(m_serverName);
}

bool SingleInstanceManager::isListening() const
{
    return m_server && m_server->isListening();
}

void SingleInstanceManager::onNewConnection()
{
    QLocalSocket *socket = m_server ? m_server->nextPendingConnection() : nullptr;
    if (!socket)
        return;
    connect(socket, &QLocalSocket::readyRead, this, [this, socket] { readMessage(socket, false); });
    connect(socket, &QLocalSocket::disconnected, this, [this, socket] {
        readMessage(socket, true);
        socket->deleteLater();
    });
    // The peer may have written (and gone) before the connection was taken.
    if (socket->bytesAvailable() > 0)
        readMessage(socket, false);
    if (socket->state() == QLocalSocket::UnconnectedState) {
        readMessage(socket, true);
        socket->deleteLater();
    }
}

// A message may arrive in several pieces: it is complete when the bytes so far parse as
// one JSON object, or when the peer has gone. One command per connection.
void SingleInstanceManager::readMessage(QLocalSocket *socket, bool peerGone)
{
    if (socket->property(DoneProperty).toBool())
        return;
    const QByteArray buffer = socket->property(BufferProperty).toByteArray() + socket->readAll();
    const std::optional<StartCommand> command = StartCommand::fromMessage(buffer);
    if (!command && !peerGone) {
        socket->setProperty(BufferProperty, buffer);
        return;
    }
    socket->setProperty(DoneProperty, true);
    socket->setProperty(BufferProperty, QVariant());
    // Queued: the handler may run a dialog's event loop, which must not run inside this
    // socket's signal (the socket can be deleted under it).
    if (command)
        QMetaObject::invokeMethod(
            this, [this, action = command->action, paths = command->paths] { Q_EMIT commandReceived(action, paths); },
            Qt::QueuedConnection);
}
