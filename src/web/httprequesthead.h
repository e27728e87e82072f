#pragma once

#include <QByteArrayView>
#include <QList>
#include <QMap>
#include <QPair>
#include <QString>
#include <QStringList>

// The head of one HTTP/1.1 request (request line and headers), parsed in one call from
// the bytes a connection has received so far. The caller keeps appending to its buffer
// and calls parse again until the status is no longer Incomplete; the body starts at
// `consumed`.
class HttpRequestHead
{
public:
    enum class Status {
        Ok,         // head complete; `consumed` bytes belong to it
        Incomplete, // no blank line yet; call again with more bytes
        Bad,        // head complete but unusable (Content-Length); answer 400
        TooLarge,   // no blank line within MaxHeadSize bytes; answer 431
    };

    struct ParseResult;

    // Largest head accepted, its ending blank line included.
    static constexpr qsizetype MaxHeadSize = 64 * 1024;

    // Pure: looks only at buffer. `consumed` is the head's length with its "\r\n\r\n"
    // for Ok and Bad, 0 otherwise. With Bad the fields are filled all the same.
    static ParseResult parse(QByteArrayView buffer);

    // Value of a header, looked up by name in any letter case; empty when absent.
    QString header(QStringView name) const;
    bool hasHeader(QStringView name) const;
    // A Transfer-Encoding other than identity: the body's end is not given by a length.
    bool isChunked() const;
    // First query item of that name (names compare exactly); empty when absent.
    QString queryItem(QStringView name) const;
    // Every query item of that name, in request order.
    QStringList queryItemValues(QStringView name) const;

    QString method;  // first word of the request line, upper-cased; empty with fewer than two words
    QString target;  // second word as sent: path and query, still percent-encoded
    QString version; // third word ("HTTP/1.1"), empty when absent; not checked
    QString routePath; // path of the target read leniently as a URL, fully percent-decoded
    QList<QPair<QString, QString>> queryItems; // fully percent-decoded; "+" stays "+"
    QMap<QString, QString> headers; // trimmed lower-case name -> trimmed value; a repeated name keeps its last value
    qint64 contentLength = 0; // "content-length" as a non-negative decimal; 0 when absent
};

struct HttpRequestHead::ParseResult
{
    Status status = Status::Incomplete;
    qsizetype consumed = 0;
    HttpRequestHead head;
};
