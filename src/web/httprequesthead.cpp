/*
 * Splits the bytes received so far into request line, headers and query items. It first looks for
 * the blank line that ends the head; until that is there nothing else is read, so a repeated call
 * starts afresh. The lookups work on the filled fields and rely on header names having been stored
 * in lower case.
 */
#include "web/httprequesthead.h"

#include <QUrl>
#include <QUrlQuery>

namespace {

// Strict decimal: digits only, no sign, no blanks inside, no overflow.
bool parseLength(const QString &text, qint64 *value)
{
    if (text.isEmpty())
        return false;
    for (const QChar c : text) {
        if (c < u'0' || c > u'9')
            return false;
    }
    // Digits alone can still exceed qint64: 9223372036854775808 is one too many and is refused
    // here.
    bool ok = false;
    *value = text.toLongLong(&ok);
    return ok;
}

} // namespace

HttpRequestHead::ParseResult HttpRequestHead::parse(QByteArrayView buffer)
{
    ParseResult result;
    const QByteArrayView window = buffer.first(qMin(buffer.size(), MaxHeadSize));
    const qsizetype end = window.indexOf(QByteArrayView("\r\n\r\n"));
    if (end < 0) {
        // Any blank line still to come would end the head beyond the limit.
        result.status = buffer.size() >= MaxHeadSize ? Status::TooLarge : Status::Incomplete;
        return result;
    }
    result.consumed = end + 4;
    result.status = Status::Ok;
    HttpRequestHead &head = result.head;

    // Lines end at "\n" and are trimmed, so bare LF line ends work inside the head.
    const QStringList lines = QString::fromUtf8(window.first(end)).split(u'\n');
    // Empty words are kept, so two blanks after the method make the target empty.
    const QStringList words = lines.first().trimmed().split(u' ', Qt::KeepEmptyParts);
    if (words.size() >= 2) {
        head.method = words.at(0).toUpper();
        head.target = words.at(1);
        head.version = words.value(2);
    }
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QString line = lines.at(i).trimmed();
        // The first colon splits, so "Host: pc:8080" keeps "pc:8080" as its value.
        const qsizetype colon = line.indexOf(u':');
        if (colon < 0)
            continue;
        head.headers.insert(line.left(colon).trimmed().toLower(), line.mid(colon + 1).trimmed());
    }

    const QUrl url(head.target, QUrl::TolerantMode);
    head.routePath = url.path(QUrl::FullyDecoded);
    head.queryItems = QUrlQuery(url).queryItems(QUrl::FullyDecoded);

    // A missing header leaves the length at 0, but one present with an empty value is Bad.
    const auto length = head.headers.constFind(QStringLiteral("content-length"));
    if (length != head.headers.cend() && !parseLength(*length, &head.contentLength)) {
        head.contentLength = 0;
        result.status = Status::Bad;
    }
    return result;
}

QString HttpRequestHead::header(QStringView name) const
{
    return headers.value(name.toString().toLower());
}

// A header sent with an empty value counts as present, which header() cannot show.
bool HttpRequestHead::hasHeader(QStringView name) const
{
    return headers.contains(name.toString().toLower());
}

bool HttpRequestHead::isChunked() const
{
    const auto coding = headers.constFind(QStringLiteral("transfer-encoding"));
    // The whole value is compared, so "chunked" and "gzip, chunked" both count, as does an empty
    // value.
    return coding != headers.cend() && coding->compare(QLatin1String("identity"), Qt::CaseInsensitive) != 0;
}

QString HttpRequestHead::queryItem(QStringView name) const
{
    for (const auto &item : queryItems) {
        if (item.first == name)
            return item.second;
    }
    return QString();
}

QStringList HttpRequestHead::queryItemValues(QStringView name) const
{
    QStringList values;
    for (const auto &item : queryItems) {
        if (item.first == name)
            values.append(item.second);
    }
    return values;
}
