#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

class QLocalServer;
class QLocalSocket;

// Keeps one running instance per user. The channel is a local socket named
// "Halcyonbridge_IPC_" plus 12 hex digits of the MD5 of the home folder path; it lives in
// $XDG_RUNTIME_DIR when that is set (a folder only the user can enter), else in the
// temporary folder, and is connectable by the user only.
//
// A second start hands its command to the running instance as one compact JSON message
// per connection and ends; the primary instance emits commandReceived for each message.
class SingleInstanceManager : public QObject
{
    Q_OBJECT
public:
    static constexpr int ConnectTimeoutMs = 600;
    static constexpr int WriteTimeoutMs = 1000;

    explicit SingleInstanceManager(QObject *parent = nullptr);
    ~SingleInstanceManager() override;

    // The channel name for the current user ("Halcyonbridge_IPC_" + 12 hex digits).
    static QString channelName();

    // arguments: the whole argument list, program path first. True when a running
    // instance answered (the command was sent, or not sent for an autostart) and this
    // process must end; false when this process is now the primary instance.
    bool checkAndForward(const QStringList &arguments);

    // Closes the channel and removes its name, so a new process can become primary.
    void cleanup();

    bool isListening() const;
    // Where the channel is (the full socket path once listening).
    QString serverName() const { return m_serverName; }

Q_SIGNALS:
    void commandReceived(const QString &action, const QStringList &paths);

private Q_SLOTS:
    void onNewConnection();

private:
    static QString socketPath(const QString &name);
    void readMessage(QLocalSocket *socket, bool peerGone);

    QLocalServer *m_server = nullptr;
    QString m_serverName;
};
