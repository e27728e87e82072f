/*
 * Composes replies as byte arrays and leaves the sending to the caller. buffered gathers the fixed
 * and the extra headers in one list, has head turn it into text and appends the body. The JSON
 * functions produce bodies only, without a status line or headers.
 */
#include "web/httpresponse.h"

#include <QJsonDocument>
#include <QUrl>

const HttpStatus HttpStatus::Ok{200, "OK"};
const HttpStatus HttpStatus::PartialContent{206, "Partial Content"};
const HttpStatus HttpStatus::BadRequest{400, "Bad Request"};
const HttpStatus HttpStatus::Unauthorized{401, "Unauthorized"};
const HttpStatus HttpStatus::Forbidden{403, "Forbidden"};
const HttpStatus HttpStatus::NotFound{404, "Not Found"};
const HttpStatus HttpStatus::MethodNotAllowed{405, "Method Not Allowed"};
const HttpStatus HttpStatus::Conflict{409, "Conflict"};
const HttpStatus HttpStatus::LengthRequired{411, "Length Required"};
const HttpStatus HttpStatus::PayloadTooLarge{413, "Payload Too Large"};
const HttpStatus HttpStatus::MisdirectedRequest{421, "Misdirected Request"};
const HttpStatus HttpStatus::TooManyRequests{429, "Too Many Requests"};
const HttpStatus HttpStatus::HeaderFieldsTooLarge{431, "Request Header Fields Too Large"};
const HttpStatus HttpStatus::InternalError{500, "Internal Error"};
const HttpStatus HttpStatus::InternalServerError{500, "Internal Server Error"};
const HttpStatus HttpStatus::ServiceUnavailable{503, "Service Unavailable"};

namespace HttpResponse {

// Names and values are written exactly as given, so neither may hold a line break. With no headers
// the result is still complete: status line and blank line.
QByteArray head(const HttpStatus &status, const HeaderList &headers)
{
    QByteArray out = "HTTP/1.1 " + QByteArray::number(status.code) + ' ' + status.text + "\r\n";
    for (const auto &header : headers)
        out += header.first + ": " + header.second + "\r\n";
    return out + "\r\n";
}

QByteArray buffered(const HttpStatus &status, const QByteArray &contentType, const QByteArray &body,
                    const QMap<QByteArray, QByteArray> &extraHeaders)
{
    HeaderList headers{{"Content-Type", contentType},
                       {"Content-Length", QByteArray::number(body.size())},
                       {"Connection", "close"}};
    // Extra headers are added and do not replace the three above, so a "Connection" key here would
    // send that header twice.
    for (auto it = extraHeaders.cbegin(); it != extraHeaders.cend(); ++it)
        headers.append({it.key(), it.value()});
    return head(status, headers) + body;
}

QByteArray contentDisposition(const QString &fileName, bool asAttachment)
{
    if (!asAttachment)
        return "inline";
    // The encoding also covers quotes, semicolons and blanks, so the name needs no quoting: "a
    // b.txt" becomes "a%20b.txt".
    return "attachment; filename*=UTF-8''" + QUrl::toPercentEncoding(fileName);
}

QByteArray jsonErrorBody(const QString &error)
{
    // The array form escapes the text exactly as a JSON string: ["..."] -> "..."
    const QByteArray quoted = QJsonDocument(QJsonArray{error}).toJson(QJsonDocument::Compact);
    // For the text a"b the array is ["a\"b"], and dropping its first and last byte leaves "a\"b".
    // The object is joined by hand because QJsonObject would put "error" before "success".
    return "{\"success\":false,\"error\":" + quoted.mid(1, quoted.size() - 2) + '}';
}

QByteArray jsonBody(const QJsonObject &object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

QByteArray jsonBody(const QJsonArray &array)
{
    return QJsonDocument(array).toJson(QJsonDocument::Compact);
}

} // namespace HttpResponse
