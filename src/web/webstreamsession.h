#pragma once

#include <QObject>

class QTcpSocket;

// A connection that a route has taken over after its head: a streamed upload, a file
// download, a ZIP stream or a WebSocket. The server keeps it in its session table
// under the socket and forwards the socket's events; the session never deletes
// itself: whoever ends it takes it out of the table first (WebTransferServer::
// takeSession), then replies or closes, then deletes it later.
class WebStreamSession : public QObject
{
    Q_OBJECT
public:
    enum class Kind { Upload, Download, Zip, WebSocket };

    WebStreamSession(Kind kind, QTcpSocket *socket, QObject *parent = nullptr)
        : QObject(parent), m_kind(kind), m_socket(socket)
    {
    }

    Kind kind() const { return m_kind; }
    QTcpSocket *socket() const { return m_socket; }

    // Bytes wait on the socket.
    virtual void readyRead() {}
    // The socket's bytes were written (downloads and streams pace themselves on it).
    virtual void bytesWritten(qint64 bytes) { Q_UNUSED(bytes); }
    // The client went away: end without success.
    virtual void connectionLost() = 0;
    // The server stops: end and close the connection.
    virtual void serverStopping() = 0;

private:
    const Kind m_kind;
    QTcpSocket *const m_socket;
};
