#pragma once

#include "web/httpresponse.h"
#include "web/webstreamsession.h"
#include "web/zipentry.h"

#include <QByteArray>
#include <QList>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <memory>

class WebTransferServer;
class ZipEntryCollector;
class ZipStreamSession;

// A ZIP download on one connection, in two phases: the chosen paths are walked on
// the event loop (ZipEntryCollector, in slices), then the archive is streamed
// (ZipStreamSession) with its exact Content-Length. The connection stays in the
// server's session table for both; whichever way it ends, the session takes itself
// out of the table and deletes itself later. A client that hangs up during the walk
// cancels it.
class WebZipSession : public WebStreamSession
{
    Q_OBJECT
public:
    struct Request
    {
        QString root;        // folder the paths are relative to
        QStringList paths;   // "" stands for the whole folder
        QString archiveName; // download name of the archive
        // The answer when no file is left to package.
        HttpStatus emptyStatus = HttpStatus::NotFound;
        QByteArray emptyContentType;
        QByteArray emptyBody;
        // Audit record written as the stream starts; "%1" in the detail is the number of files.
        QString clientIp;
        QString auditAction;
        QString auditTarget;
        QString auditDetail;
    };

    WebZipSession(WebTransferServer *server, QTcpSocket *socket, const Request &request);
    ~WebZipSession() override;

    // Takes the connection over (session table) and starts the walk.
    void start();
    bool isCollecting() const { return m_collector != nullptr; }

    void readyRead() override;
    void connectionLost() override;
    void serverStopping() override;

private:
    void onCollected(const QList<ZipEntry> &entries);
    void onStreamEnded();
    // Out of the server's table (when still there) and deleted later.
    void end();

    WebTransferServer *const m_server;
    const Request m_request;
    std::unique_ptr<ZipEntryCollector> m_collector;
    QPointer<ZipStreamSession> m_stream;
    bool m_ended = false;
};
