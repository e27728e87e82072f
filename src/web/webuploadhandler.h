#pragma once

#include <QList>
#include <QString>

#include <memory>

class QTcpSocket;
class WebRouter;
class WebTransferServer;
class WebUploadSession;
struct HttpRequest;

// The upload routes of the web server: POST "/api/upload" as a raw stream (resumable,
// written while it arrives) or as a buffered multipart form, GET "/api/upload/check"
// (how much of a file is already here) and POST "/api/upload/cancel". Uploads land in
// the server's save folder, or in a shared folder that accepts uploads (a drop box).
class WebUploadHandler
{
public:
    explicit WebUploadHandler(WebTransferServer *server);

    void registerRoutes(WebRouter &router);

    // Ends the socket's upload (nothing when it has none): success moves the file into
    // place and answers 200; cancelled deletes the partial pair; otherwise the pair
    // stays for a resume. A phone still connected after a failure gets 500.
    void finishUpload(QTcpSocket *socket, bool success, const QString &message, bool cancelled);
    void cancelAllUploads();
    void reportProgress(const WebUploadSession &session);

private:
    enum class Refusal { None, ShareNotFound, NotDropBox, PasswordRequired, InvalidSubpath, LockedOut };
    struct Target
    {
        QString folder;
        QString shareName;
        bool isDropBox = false;
    };

    bool handleStreamUpload(QTcpSocket *socket, HttpRequest &request);
    void handleMultipartUpload(QTcpSocket *socket, HttpRequest &request);
    void handleCheck(QTcpSocket *socket, HttpRequest &request);
    void handleCancel(QTcpSocket *socket, HttpRequest &request);

    enum class Replies { Json, Text }; // refusals of the raw-stream, check and cancel routes / of the form

    // The save folder, or the share's sub-folder; with create, missing folders are made.
    Refusal resolveTarget(const HttpRequest &request, bool create, Target *target) const;
    // The target, or false once the refusal has been answered.
    bool chooseTarget(QTcpSocket *socket, const HttpRequest &request, bool create, Replies replies, Target *target);

    QList<WebUploadSession *> uploads() const;
    // The running upload writing the partial file of this final path.
    WebUploadSession *uploadOf(const QString &finalPath) const;

    WebTransferServer *const m_server;
};
