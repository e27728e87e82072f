#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>

// Incremental reader of a multipart/form-data body. The caller appends what arrives to
// a buffer of its own, calls parse on it, handles the events (writing file data to disk
// as it comes), removes `consumed` bytes from the front and waits for more. What stays
// in that buffer is less than MaxPartHeadSize + the boundary's length + 8 bytes (while
// file data streams, less than the boundary's length + 4), whatever the size of the files. Feed only the body's announced length; when the body has ended and the
// status is still Incomplete, the last part begun (if it has not ended) is truncated.
class MultipartParser
{
public:
    enum class Status {
        Incomplete, // keep feeding
        Done,       // closing delimiter seen; the rest of the body is ignored and consumed
        Bad,        // unusable boundary, or a part head longer than MaxPartHeadSize;
                // `consumed` then counts the bytes handled before it
    };

    struct Part
    {
        QString name;        // name="..." of the Content-Disposition; empty when absent
        QString fileName;    // filename="..." as sent (not made safe); may be empty
        bool isFile = false; // a quoted filename was given: a file, else a text field
        QString contentType; // the part's Content-Type; empty when absent
    };

    struct Event
    {
        enum class Type { PartBegin, PartData, PartEnd };
        Type type = Type::PartData;
        Part part;       // PartBegin only
        QByteArray data; // PartData only: the next piece of the part's content, never empty
    };

    struct ParseResult
    {
        Status status = Status::Incomplete;
        qsizetype consumed = 0;
        QList<Event> events; // in body order; a part's PartEnd comes once its delimiter is seen
    };

    static constexpr qsizetype MaxPartHeadSize = 16 * 1024;

    // The boundary of a Content-Type value: the text after "boundary=" (case-sensitive),
    // trimmed, cut at the first ";", trimmed again, one pair of surrounding double
    // quotes removed; UTF-8. Empty when there is none.
    static QByteArray boundaryFromContentType(const QString &contentType);

    // A boundary that is empty or holds CR or LF (none can come from a header line)
    // makes the parser Bad at once.
    explicit MultipartParser(const QByteArray &boundary);

    ParseResult parse(QByteArrayView input);
    Status status() const;

private:
    enum class State { Preamble, AfterDelimiter, PartHead, PartData, Done, Failed };

    static Part parsePartHead(QByteArrayView head);

    QByteArray m_delimiter;     // "--" boundary: the first one may stand at the body's start
    QByteArray m_bodyDelimiter; // CRLF "--" boundary: every later one
    State m_state = State::Preamble;
};
