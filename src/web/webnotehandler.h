#pragma once

#include <QByteArray>
#include <QObject>

class ClipboardSyncManager;
class QTcpSocket;
class WebRouter;
class WebTransferServer;
struct HttpRequest;

// The note routes of the web server: GET "/api/notes" lists the newest notes of the
// clipboard service's history, POST "/api/note" files a note typed on a phone. The
// list is serialised at most once per history change: phones fetch it after every
// "notes_updated" push, and image notes make it megabytes long.
class WebNoteHandler : public QObject
{
    Q_OBJECT
public:
    static constexpr int ListedNotes = 20;

    // notes null: ClipboardSyncManager::instance().
    explicit WebNoteHandler(WebTransferServer *server, ClipboardSyncManager *notes = nullptr);

    void registerRoutes(WebRouter &router);

    // The "/api/notes" body: the ListedNotes newest notes, newest first.
    QByteArray notesReply();
    // How many times the list has been serialised since construction.
    int notesReplyBuilds() const { return m_notesReplyBuilds; }

private:
    void handleList(QTcpSocket *socket, HttpRequest &request);
    void handlePost(QTcpSocket *socket, HttpRequest &request);

    WebTransferServer *const m_server;
    ClipboardSyncManager *const m_notes;
    QByteArray m_notesReply;
    bool m_notesReplyValid = false;
    int m_notesReplyBuilds = 0;
};
