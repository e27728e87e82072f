/*
 * Runs one WebSocket connection after its upgrade: readyRead collects bytes, parses whole frames
 * and answers pings and closes, while sendFrame pushes frames out and watches the unsent backlog.
 * Both lead to end when the connection must close. From then on m_ended blocks further sends, and
 * the object lives only until its deferred deletion.
 */
#include "web/websocketsession.h"

#include "web/weblogging.h"
#include "web/websocketframe.h"
#include "web/webtransferserver.h"

#include <QTcpSocket>
#include <QTimer>

namespace {
// Close statuses, big-endian: 1002 protocol error, 1008 policy violation.
const QByteArray ProtocolErrorStatus = QByteArray::fromHex("03ea");
const QByteArray PolicyViolationStatus = QByteArray::fromHex("03f0");
} // namespace

WebSocketSession::WebSocketSession(QTcpSocket *socket, WebTransferServer *server)
    : WebStreamSession(Kind::WebSocket, socket, server)
    , m_server(server)
{
}

void WebSocketSession::sendFrame(const QByteArray &frame)
{
    // The backlog is measured after the write, so it includes this frame; exactly MaxBacklog bytes
    // are still accepted.
    if (m_ended || !write(frame) || socket()->bytesToWrite() <= MaxBacklog)
        return;
    qCDebug(lcWeb) << "[WebTransferServer] WebSocket client" << WebTransferServer::clientAddress(socket())
                   << "leaves" << socket()->bytesToWrite() << "bytes unread: closed";
    end(WebSocketFrame::build(WebSocketFrame::Close, PolicyViolationStatus), true);
}

bool WebSocketSession::write(const QByteArray &frame)
{
    QTcpSocket *s = socket();
    if (s->state() != QAbstractSocket::ConnectedState)
        return false;
    s->write(frame);
    s->flush();
    return true;
}

void WebSocketSession::readyRead()
{
    m_buffer += socket()->readAll();
    // Counts the parsed bytes, so the buffer is cut once per call and not once per frame. Two
    // 6-byte frames and 3 bytes of a third bring it to 12; the cut then leaves those 3 for the
    // next call.
    qsizetype used = 0;
    for (;;) {
        const WebSocketFrame::ParseResult parsed = WebSocketFrame::parse(QByteArrayView(m_buffer).sliced(used));
        switch (parsed.status) {
        case WebSocketFrame::Status::Incomplete:
            m_buffer.remove(0, used);
            return;
        case WebSocketFrame::Status::TooLarge:
            qCDebug(lcWeb) << "[WebSocketSession] WebSocket frame above 1 MiB from"
                           << WebTransferServer::clientAddress(socket());
            end(QByteArray());
            return;
        case WebSocketFrame::Status::Bad:
            end(WebSocketFrame::build(WebSocketFrame::Close, ProtocolErrorStatus));
            return;
        case WebSocketFrame::Status::Ok:
            break;
        }
        used += parsed.consumed;
        switch (parsed.frame.opcode) {
        case WebSocketFrame::Close:
            end(WebSocketFrame::build(WebSocketFrame::Close));
            return;
        case WebSocketFrame::Ping:
            sendFrame(WebSocketFrame::build(WebSocketFrame::Pong, parsed.frame.payload));
            // The pong may have pushed the backlog over its limit. end has then cleared m_buffer,
            // and slicing it at used would run past its end.
            if (m_ended)
                return;
            break;
        default:
            break; // text, binary, pong, continuation: nothing to do with them
        }
    }
}

void WebSocketSession::serverStopping()
{
    socket()->disconnectFromHost();
}

void WebSocketSession::end(const QByteArray &last, bool drop)
{
    QTcpSocket *s = socket();
    m_ended = true;
    m_server->takeSession(s);
    deleteLater();
    m_buffer.clear();
    // Uses write because sendFrame does nothing once m_ended is set; this also keeps the backlog
    // check from calling end again.
    if (!last.isEmpty())
        write(last);
    // A client that does not read would keep a closing socket and its backlog for good.
    if (drop)
        QTimer::singleShot(DrainGrace, s, [s] { s->abort(); });
    // Comes last because handlers of disconnected may run inside this call and must find the
    // session already out of the table. Pending bytes are still written before the socket closes.
    s->disconnectFromHost(); // may emit disconnected right here
}
