/*
 * Turns two HTTP routes into reads and writes of the clipboard history. A GET is answered from a
 * cached JSON body; a history change only drops that cache, and the next GET pays for the rebuild.
 * A POST is checked, made into a note item, filed with the clipboard service, announced through
 * the server's signal and then answered.
 */
#include "web/webnotehandler.h"

#include "clipboard/clipboardsyncmanager.h"
#include "web/httprequest.h"
#include "web/weblogging.h"
#include "web/webtransferserver.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUuid>

WebNoteHandler::WebNoteHandler(WebTransferServer *server, ClipboardSyncManager *notes)
    : m_server(server)
    , m_notes(notes ? notes : ClipboardSyncManager::instance())
{
    // Flag and body are dropped together, and nothing is rebuilt here: five changes between two
    // requests cost one serialisation, not five.
    connect(m_notes, &ClipboardSyncManager::historyChanged, this, [this]() {
        m_notesReplyValid = false;
        m_notesReply.clear(); // may hold megabytes of image data
    });
}

void WebNoteHandler::registerRoutes(WebRouter &router)
{
    // The lambdas hold a bare this, so the handler must outlive any dispatch through the router.
    router.addRoute(QStringLiteral("GET"), QStringLiteral("/api/notes"), WebRouter::NoFlags,
                    [this](QTcpSocket *s, HttpRequest &r) { handleList(s, r); });
    router.addRoute(QStringLiteral("POST"), QStringLiteral("/api/note"), WebRouter::StateChanging,
                    [this](QTcpSocket *s, HttpRequest &r) { handlePost(s, r); });
}

QByteArray WebNoteHandler::notesReply()
{
    if (!m_notesReplyValid) {
        QJsonArray list;
        const QList<TransferProtocol::QuickNoteItem> history = m_notes->history();
        // Both bounds are needed: 3 notes give 3 entries, 50 notes give the first 20.
        for (qsizetype i = 0; i < history.size() && i < ListedNotes; ++i)
            list.append(history.at(i).toJson());
        m_notesReply = HttpResponse::jsonBody(list);
        m_notesReplyValid = true;
        ++m_notesReplyBuilds;
    }
    return m_notesReply;
}

void WebNoteHandler::handleList(QTcpSocket *socket, HttpRequest &)
{
    m_server->sendResponse(socket, HttpStatus::Ok, HttpResponse::JsonUtf8, notesReply());
}

void WebNoteHandler::handlePost(QTcpSocket *socket, HttpRequest &request)
{
    // A body that is not valid JSON gives a null document, whose object() is empty, so it ends in
    // the 400 below. Trimming comes first, so a text of blanks only is refused too.
    const QJsonDocument document = QJsonDocument::fromJson(request.body);
    // A value that is no string reads as empty.
    const QString text = document.object().value(QLatin1String("text")).toString().trimmed();
    if (!document.isObject() || text.isEmpty()) {
        m_server->sendText(socket, HttpStatus::BadRequest, QStringLiteral("Empty text"));
        return;
    }
    // The clipboard's own limit: a note that large would not be synced either, and
    // this route needs no password.
    if (text.size() > ClipboardSyncManager::MaxTextLength) {
        qCDebug(lcWeb) << "[WebNoteHandler] phone note of" << text.size() << "characters refused from"
                       << request.clientIp;
        m_server->sendText(socket, HttpStatus::PayloadTooLarge,
                           QStringLiteral("Note text too long (at most %1 characters)")
                               .arg(ClipboardSyncManager::MaxTextLength));
        return;
    }

    TransferProtocol::QuickNoteItem note;
    note.id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    note.senderName = QStringLiteral("手机端浏览器");
    note.senderIp = request.clientIp;
    note.text = text;
    note.timestamp = QDateTime::currentMSecsSinceEpoch();
    m_notes->handleIncomingNote(note);
    // Listeners get the trimmed text, the same as was filed.
    Q_EMIT m_server->noteReceivedFromMobile(text, request.clientIp);
    m_server->sendJson(socket, QJsonObject{{QStringLiteral("success"), true}}, HttpResponse::Json);
}
