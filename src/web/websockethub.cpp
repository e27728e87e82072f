/*
 * Upgrades requests for "/ws" to WebSocket sessions and pushes change events to them.
 * handleUpgrade checks the request, writes the 101 reply and hands a new session to the server,
 * whose session table is the only list of clients. Signals from the note history and the share
 * registry lead to broadcastEvent, which builds one frame through eventFrame and gives the same
 * bytes to every session.
 */
#include "web/websockethub.h"

#include "clipboard/clipboardsyncmanager.h"
#include "security/sharesecuritymanager.h"
#include "sharing/sharemanager.h"
#include "web/httprequest.h"
#include "web/websocketframe.h"
#include "web/websockethandshake.h"
#include "web/websocketsession.h"
#include "web/webtransferserver.h"

#include <QTcpSocket>

namespace {
const HttpStatus SwitchingProtocols{101, "Switching Protocols"};
} // namespace

WebSocketHub::WebSocketHub(WebTransferServer *server, ClipboardSyncManager *notes)
    : m_server(server)
{
    // With this as context object, both connections end with the hub, so neither lambda can run on
    // a destroyed one.
    connect(notes ? notes : ClipboardSyncManager::instance(), &ClipboardSyncManager::historyChanged, this,
            [this]() { broadcastEvent(QStringLiteral("notes_updated")); });
    connect(server->shareManager(), &ShareManager::sharesChanged, this,
            [this]() { broadcastEvent(QStringLiteral("shares_updated")); });
}

void WebSocketHub::registerRoutes(WebRouter &router)
{
    router.addHeadRoute(QStringLiteral("GET"), QStringLiteral("/ws"),
                        [this](QTcpSocket *s, HttpRequest &r) { return handleUpgrade(s, r); });
}

// Refused upgrades go on as ordinary requests: the dispatcher answers a blocked
// address with 403 and anything else with 404.
bool WebSocketHub::handleUpgrade(QTcpSocket *socket, HttpRequest &request)
{
    // A substring test, because an Upgrade header may list several protocols.
    if (!request.head.header(u"upgrade").contains(QLatin1String("websocket"), Qt::CaseInsensitive))
        return false;
    if (m_server->securityManager()->isIpBlocked(request.clientIp))
        return false;
    // Another site's page may not listen in on this computer (its notes and shares
    // changing) any more than it may change them.
    if (request.isCrossOrigin()) {
        // Returns true although the upgrade is refused: a reply has been sent, so the dispatcher
        // must not answer again.
        m_server->sendText(socket, HttpStatus::Forbidden, QStringLiteral("Cross-origin request refused"));
        return true;
    }
    const QString key = request.head.header(u"sec-websocket-key").trimmed();
    if (key.isEmpty())
        return false;

    // The 101 has to precede every frame, since the client reads HTTP until that head ends.
    socket->write(HttpResponse::head(SwitchingProtocols, {{"Upgrade", "websocket"},
                                                          {"Connection", "Upgrade"},
                                                          {"Sec-WebSocket-Accept", WebSocketHandshake::acceptKey(key)}}));
    socket->flush();
    // A client sends no frame before it has read the 101: whatever followed the head is dropped.
    auto *session = new WebSocketSession(socket, m_server);
    // Adopt before sending: sendFrame may end the session, which takes it out of the server's
    // table, so it must be there already.
    m_server->adoptConnection(session);
    session->sendFrame(eventFrame(QJsonObject{{QStringLiteral("event"), QStringLiteral("connected")},
                                              {QStringLiteral("device"), m_server->deviceName()}}));
    return true;
}

void WebSocketHub::broadcastEvent(const QString &name, const QJsonObject &data)
{
    const QList<WebStreamSession *> clients = m_server->sessions(WebStreamSession::Kind::WebSocket);
    if (clients.isEmpty())
        return;
    QJsonObject message{{QStringLiteral("event"), name}};
    if (!data.isEmpty())
        message.insert(QStringLiteral("data"), data);
    const QByteArray frame = eventFrame(message);
    // The cast relies on the Kind filter above. A slow client may end its session inside
    // sendFrame; the local list and the deferred deletion keep this loop valid.
    for (WebStreamSession *client : clients)
        static_cast<WebSocketSession *>(client)->sendFrame(frame);
}

QByteArray WebSocketHub::eventFrame(const QJsonObject &message)
{
    // Counts the greeting of a new client too, while a broadcast counts once however many clients
    // receive it.
    ++m_eventsSerialised;
    return WebSocketFrame::build(WebSocketFrame::Text, HttpResponse::jsonBody(message));
}
