#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QObject>
#include <QString>

class ClipboardSyncManager;
class QTcpSocket;
class WebRouter;
class WebTransferServer;
struct HttpRequest;

// The push channel "/ws" of the phone pages: the upgrade of GET "/ws", and the events
// sent as text frames: "connected" to a new client, "notes_updated" to every client
// after each change of the note history, "shares_updated" after each change of the
// share registry. The clients are the server's WebSocket sessions.
class WebSocketHub : public QObject
{
    Q_OBJECT
public:
    // notes null: ClipboardSyncManager::instance(); shares: the server's.
    explicit WebSocketHub(WebTransferServer *server, ClipboardSyncManager *notes = nullptr);

    void registerRoutes(WebRouter &router);

    // Sends {"event": name, "data": data} (no "data" when it is empty) to every
    // connected client; serialised once, and not at all without clients.
    void broadcastEvent(const QString &name, const QJsonObject &data = QJsonObject());
    // How many events have been serialised since construction.
    int eventsSerialised() const { return m_eventsSerialised; }

private:
    bool handleUpgrade(QTcpSocket *socket, HttpRequest &request);
    QByteArray eventFrame(const QJsonObject &message);

    WebTransferServer *const m_server;
    int m_eventsSerialised = 0;
};
