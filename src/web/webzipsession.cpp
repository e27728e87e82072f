/*
 * Runs a ZIP download as a small state machine: start launches the collector, onCollected swaps it
 * for the stream, and end leaves the session table. m_collector is set during the walk and
 * m_stream after it, which is how connectionLost knows what to stop. Every exit goes through end,
 * which may be reached twice.
 */
#include "web/webzipsession.h"

#include "security/sharesecuritymanager.h"
#include "web/weblogging.h"
#include "web/webtransferserver.h"
#include "web/zipentrycollector.h"
#include "web/zipstreamsession.h"

#include <QTcpSocket>

WebZipSession::WebZipSession(WebTransferServer *server, QTcpSocket *socket, const Request &request)
    : WebStreamSession(Kind::Zip, socket, server)
    , m_server(server)
    , m_request(request)
{
}

WebZipSession::~WebZipSession() = default;

void WebZipSession::start()
{
    // Adopted before the walk, so that a disconnect during it already reaches this session.
    m_server->adoptConnection(this);
    m_collector = std::make_unique<ZipEntryCollector>(m_request.root, m_request.paths);
    connect(m_collector.get(), &ZipEntryCollector::finished, this, &WebZipSession::onCollected);
    m_collector->start();
}

void WebZipSession::readyRead()
{
    socket()->readAll(); // the request was read whole; nothing else is expected
}

void WebZipSession::connectionLost()
{
    if (m_collector) {
        qCDebug(lcWeb) << "[WebZipSession] ZIP walk cancelled: client gone" << m_request.clientIp;
        // Destroying the collector also drops its queued slice, so onCollected is not called any
        // more.
        m_collector.reset();
    }
    if (m_stream)
        m_stream->abort(); // ends through onStreamEnded
    // The abort may have come here already through onStreamEnded; m_ended makes the second call do
    // nothing.
    end();
}

void WebZipSession::serverStopping()
{
    // Read first, because connectionLost clears m_collector.
    const bool collecting = m_collector != nullptr;
    connectionLost();
    if (collecting && socket()->state() != QAbstractSocket::UnconnectedState)
        socket()->disconnectFromHost();
}

void WebZipSession::onCollected(const QList<ZipEntry> &entries)
{
    // Called from the collector's own signal: it goes later, not now.
    m_collector.release()->deleteLater();
    QTcpSocket *client = socket();
    if (client->state() != QAbstractSocket::ConnectedState) {
        end();
        return;
    }
    if (entries.isEmpty()) {
        end(); // out of the table first: the reply closes the connection
        m_server->sendResponse(client, m_request.emptyStatus, m_request.emptyContentType, m_request.emptyBody);
        return;
    }
    m_server->securityManager()->addAuditLog(m_request.clientIp, m_request.auditAction, m_request.auditTarget,
                                             m_request.auditDetail.arg(entries.size()));
    m_stream = new ZipStreamSession(client, m_request.archiveName, entries, this);
    connect(m_stream, &ZipStreamSession::finished, this, &WebZipSession::onStreamEnded);
    connect(m_stream, &ZipStreamSession::aborted, this, &WebZipSession::onStreamEnded);
    m_stream->start();
}

void WebZipSession::onStreamEnded()
{
    end();
}

void WebZipSession::end()
{
    if (m_ended)
        return;
    m_ended = true;
    // The socket's entry is removed just when it is still this session, so another session
    // registered for the same socket stays.
    if (m_server->session(socket()) == this)
        m_server->takeSession(socket());
    deleteLater();
}
