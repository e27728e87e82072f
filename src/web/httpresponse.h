#pragma once

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QPair>
#include <QString>

// A status line's number and text. The texts are the server's own: 500 reads
// "Internal Error" in the routes and "Internal Server Error" in the upload code.
struct HttpStatus
{
    int code;
    const char *text;

    static const HttpStatus Ok;
    static const HttpStatus PartialContent;
    static const HttpStatus BadRequest;
    static const HttpStatus Unauthorized;
    static const HttpStatus Forbidden;
    static const HttpStatus NotFound;
    static const HttpStatus MethodNotAllowed;
    static const HttpStatus Conflict;
    static const HttpStatus LengthRequired;
    static const HttpStatus PayloadTooLarge;
    static const HttpStatus MisdirectedRequest;
    static const HttpStatus TooManyRequests;
    static const HttpStatus HeaderFieldsTooLarge;
    static const HttpStatus InternalError;
    static const HttpStatus InternalServerError;
    static const HttpStatus ServiceUnavailable;
};

// The bytes of the web server's replies. Every reply closes its connection, so each
// carries "Connection: close" and no keep-alive or chunked framing.
namespace HttpResponse {

using HeaderList = QList<QPair<QByteArray, QByteArray>>;

inline const QByteArray TextPlain = "text/plain";
inline const QByteArray TextPlainUtf8 = "text/plain; charset=utf-8";
inline const QByteArray Json = "application/json";
inline const QByteArray JsonUtf8 = "application/json; charset=utf-8";
inline const QByteArray HtmlUtf8 = "text/html; charset=utf-8";

// "HTTP/1.1 <code> <text>", one line per header in the order given, the blank line.
QByteArray head(const HttpStatus &status, const HeaderList &headers);

// A buffered reply: Content-Type (also when empty), Content-Length, Connection,
// the extra headers in key order, then the body.
QByteArray buffered(const HttpStatus &status, const QByteArray &contentType, const QByteArray &body,
                    const QMap<QByteArray, QByteArray> &extraHeaders = {});

// The Content-Disposition value: "inline", or "attachment; filename*=UTF-8''<name>"
// with the name's UTF-8 bytes percent-encoded (RFC 5987).
QByteArray contentDisposition(const QString &fileName, bool asAttachment);

// {"success":false,"error":<text>}, keys in that order.
QByteArray jsonErrorBody(const QString &error);
// Compact JSON; objects carry their keys in ascending order.
QByteArray jsonBody(const QJsonObject &object);
QByteArray jsonBody(const QJsonArray &array);

} // namespace HttpResponse
