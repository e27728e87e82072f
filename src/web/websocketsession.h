#pragma once

#include "web/webstreamsession.h"

#include <QByteArray>
#include <QByteArrayView>

#include <chrono>

class WebTransferServer;

// One upgraded "/ws" connection. The server only pushes events; from the client it
// honours pings and a close and ignores every other frame. Frames are read with
// WebSocketFrame::parse, so an announced payload above 1 MiB drops the client before
// any of it is buffered. A client that reads nothing cannot make the server hold its
// output either: once more than MaxBacklog waits unsent, it is closed with 1008 and
// given DrainGrace to take what is queued before the connection is dropped.
class WebSocketSession : public WebStreamSession
{
    Q_OBJECT
public:
    static constexpr qint64 MaxBacklog = 1024 * 1024;
    static constexpr std::chrono::milliseconds DrainGrace{2000};

    WebSocketSession(QTcpSocket *socket, WebTransferServer *server);

    // Writes one whole frame, when the connection is still up.
    void sendFrame(const QByteArray &frame);
    bool hasEnded() const { return m_ended; }
    // Bytes of a frame not yet complete.
    qsizetype bufferedBytes() const { return m_buffer.size(); }

    void readyRead() override;
    void connectionLost() override {}
    void serverStopping() override;

private:
    bool write(const QByteArray &frame);
    // Takes the session out of the server's table, writes last (when not empty) and
    // closes the connection once it is out; with drop, after DrainGrace at the latest.
    // Nothing of this session may run afterwards.
    void end(const QByteArray &last, bool drop = false);

    WebTransferServer *const m_server;
    QByteArray m_buffer;
    bool m_ended = false;
};
