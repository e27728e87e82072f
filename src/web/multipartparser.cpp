/*
 * Walks through a form body as a state machine: skip to the first delimiter, decide whether a part
 * or the end follows, read the part's head, pass on its data, and decide again at the next
 * delimiter. The state lives in the object between calls but the input does not, so bytes not
 * consumed must come back at the front of the next call. Where a delimiter could be cut off at the
 * end of the input, its possible beginning is held back instead of being reported as data.
 */
#include "web/multipartparser.h"

#include <QStringList>

namespace {

const QByteArrayView HeadEnd("\r\n\r\n");

// Value of key="..." in a header value, the key standing at a parameter's start
// (so name="..." is not found inside filename="..."). False when absent or unclosed.
bool quotedParameter(const QString &value, QLatin1StringView key, QString *out)
{
    const QString needle = QString(key) + QLatin1StringView("=\"");
    for (qsizetype at = value.indexOf(needle); at >= 0; at = value.indexOf(needle, at + 1)) {
        if (at > 0 && value.at(at - 1) != u';' && !value.at(at - 1).isSpace())
            continue;
        const qsizetype start = at + needle.size();
        const qsizetype close = value.indexOf(u'"', start);
        if (close < 0)
            return false;
        *out = value.mid(start, close - start);
        return true;
    }
    return false;
}

// Bytes that can be handed on while no delimiter of that size has been found: all but
// the tail in which one could still begin.
qsizetype safePrefix(QByteArrayView rest, const QByteArray &delimiter)
{
    // With the 5-byte delimiter "\r\n--X", 20 bytes without a match release 16, as the last 4
    // could be its start; 4 bytes or fewer release nothing.
    return qMax<qsizetype>(0, rest.size() - (delimiter.size() - 1));
}

} // namespace

QByteArray MultipartParser::boundaryFromContentType(const QString &contentType)
{
    const QLatin1StringView key("boundary=");
    const qsizetype at = contentType.indexOf(key);
    if (at < 0)
        return QByteArray();
    QString boundary = contentType.mid(at + key.size()).trimmed();
    const qsizetype semicolon = boundary.indexOf(u';');
    if (semicolon >= 0)
        boundary = boundary.left(semicolon).trimmed();
    // A single quote character would satisfy both startsWith and endsWith; the size test keeps it
    // from counting as a pair.
    if (boundary.size() >= 2 && boundary.startsWith(u'"') && boundary.endsWith(u'"'))
        boundary = boundary.mid(1, boundary.size() - 2);
    return boundary.toUtf8();
}

MultipartParser::MultipartParser(const QByteArray &boundary)
    : m_delimiter("--" + boundary)
    , m_bodyDelimiter("\r\n--" + boundary)
{
    // A boundary with a line break could hide inside a part head's blank line.
    if (boundary.isEmpty() || boundary.contains('\r') || boundary.contains('\n'))
        m_state = State::Failed;
}

MultipartParser::Status MultipartParser::status() const
{
    switch (m_state) {
    case State::Done:
        return Status::Done;
    case State::Failed:
        return Status::Bad;
    default:
        return Status::Incomplete;
    }
}

MultipartParser::ParseResult MultipartParser::parse(QByteArrayView input)
{
    ParseResult result;
    qsizetype pos = 0;
    bool waiting = false;
    while (!waiting) {
        const QByteArrayView rest = input.sliced(pos);
        switch (m_state) {
        case State::Preamble: {
            // The shorter delimiter is searched here because the first one need not follow a line
            // break.
            const qsizetype at = rest.indexOf(m_delimiter);
            if (at < 0) {
                pos += safePrefix(rest, m_delimiter);
                waiting = true;
            } else {
                pos += at + m_delimiter.size();
                m_state = State::AfterDelimiter;
            }
            break;
        }
        case State::AfterDelimiter:
            // Two bytes are needed to tell the closing "--" from a line break. They are not
            // consumed, so a delimiter line followed at once by a blank line shows "\r\n\r\n" at
            // offset 0: a part with an empty head.
            if (rest.size() < 2) {
                waiting = true;
            } else if (rest.startsWith("--")) {
                m_state = State::Done;
            } else {
                m_state = State::PartHead;
            }
            break;
        case State::PartHead: {
            // The head runs from the delimiter line's CRLF to the first blank line.
            const qsizetype window = MaxPartHeadSize + HeadEnd.size() + m_bodyDelimiter.size();
            // The window holds the longest allowed head, its blank line and one delimiter, so the
            // search stays bounded however much is buffered.
            const QByteArrayView seen = rest.first(qMin(rest.size(), window));
            const qsizetype headEnd = seen.indexOf(HeadEnd);
            const qsizetype next = seen.indexOf(m_bodyDelimiter);
            if (next >= 0 && (headEnd < 0 || next < headEnd)) {
                // No blank line before the next delimiter: no head, the part is skipped.
                pos += next + m_bodyDelimiter.size();
                m_state = State::AfterDelimiter;
                break;
            }
            // A blank line found too late, or a full window without one, ends in failure;
            // otherwise the head may still be arriving.
            if (headEnd < 0 || headEnd > MaxPartHeadSize) {
                if (headEnd >= 0 || rest.size() >= window)
                    m_state = State::Failed;
                waiting = true;
                break;
            }
            // The blank line's CRLF may double as the next delimiter's: a part without data.
            const QByteArrayView afterHead = rest.sliced(headEnd + 2);
            // With boundary X, "\r\n-" may grow into the delimiter or be the blank line's end
            // followed by data "-". No event has been issued yet, so the same head can be read
            // again on the next call without reporting the part twice.
            if (afterHead.size() < m_bodyDelimiter.size()
                && QByteArrayView(m_bodyDelimiter).startsWith(afterHead)) {
                waiting = true;
                break;
            }
            Event begin;
            begin.type = Event::Type::PartBegin;
            begin.part = parsePartHead(rest.first(headEnd));
            result.events.append(begin);
            if (afterHead.startsWith(m_bodyDelimiter)) {
                result.events.append(Event{Event::Type::PartEnd, {}, {}});
                pos += headEnd + 2 + m_bodyDelimiter.size();
                m_state = State::AfterDelimiter;
            } else {
                pos += headEnd + HeadEnd.size();
                m_state = State::PartData;
            }
            break;
        }
        case State::PartData: {
            const qsizetype at = rest.indexOf(m_bodyDelimiter);
            const qsizetype dataEnd = at >= 0 ? at : safePrefix(rest, m_bodyDelimiter);
            // The data is copied out of the view, so the event stays valid after the caller
            // removes the consumed bytes.
            if (dataEnd > 0)
                result.events.append(Event{Event::Type::PartData, {}, rest.first(dataEnd).toByteArray()});
            if (at < 0) {
                pos += dataEnd;
                waiting = true;
            } else {
                result.events.append(Event{Event::Type::PartEnd, {}, {}});
                pos += at + m_bodyDelimiter.size();
                m_state = State::AfterDelimiter;
            }
            break;
        }
        case State::Done:
            // Whatever follows the closing delimiter is epilogue.
            pos = input.size();
            waiting = true;
            break;
        // Nothing more is consumed, and no later input leads out of this state.
        case State::Failed:
            waiting = true;
            break;
        }
    }
    result.status = status();
    result.consumed = pos;
    return result;
}

// The head starts with the rest of the delimiter line, normally empty, which is skipped for want
// of a colon. If a header is repeated, the last one counts.
MultipartParser::Part MultipartParser::parsePartHead(QByteArrayView head)
{
    QString disposition;
    Part part;
    const QStringList lines = QString::fromUtf8(head).split(u'\n');
    for (const QString &raw : lines) {
        const QString line = raw.trimmed();
        const qsizetype colon = line.indexOf(u':');
        if (colon < 0)
            continue;
        const QString name = line.left(colon).trimmed().toLower();
        if (name == QLatin1StringView("content-disposition"))
            disposition = line.mid(colon + 1).trimmed();
        else if (name == QLatin1StringView("content-type"))
            part.contentType = line.mid(colon + 1).trimmed();
    }
    quotedParameter(disposition, QLatin1StringView("name"), &part.name);
    // filename="" still makes the part a file, since only the presence of the quoted parameter
    // counts.
    part.isFile = quotedParameter(disposition, QLatin1StringView("filename"), &part.fileName);
    return part;
}
