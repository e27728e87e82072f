#pragma once

#include "web/webstreamsession.h"

#include <QByteArray>
#include <QByteArrayView>

class WebTransferServer;

// One upgraded "/ws" connection. The server only pushes events; from the client it
// honours pings and a close and ignores every other frame. Frames are read with
// WebSocketFrame::parse, so an announced payload above 1 MiB drops the client before
// any of it is buffered.
class WebSocketSession : public WebStreamSession
{
    Q_OBJECT
public:
    WebSocketSession(QTcpSocket *socket, WebTransferServer *server);

    // Writes one whole frame, when the connection is still up.
    void sendFrame(const QByteArray &frame);
    // Bytes of a frame not yet complete.
    qsizetype bufferedBytes() const { return m_buffer.size(); }

    void readyRead() override;
    void connectionLost() override {}
    void serverStopping() override;

private:
    // Takes the session out of the server's table, writes last (when not empty) and
    // closes the connection. Nothing of this session may run afterwards.
    void end(const QByteArray &last);

    WebTransferServer *const m_server;
    QByteArray m_buffer;
};
