/*
 * Answers questions about a request from its parsed head alone; the buffer and the body are not
 * looked at. Some methods fetch query items, with a header as fallback for the password. The
 * others judge where the request comes from and which name it was sent to, by taking the Origin,
 * Referer and Host headers apart into host and port.
 */
#include "web/httprequest.h"

#include <QHostAddress>
#include <QUrl>

// Unlike queryItem, which returns an empty string both for a missing item and for one without a
// value, this tells the two apart.
bool HttpRequest::hasQueryItem(QStringView name) const
{
    for (const auto &item : head.queryItems) {
        if (item.first == name)
            return true;
    }
    return false;
}

QString HttpRequest::pathItem(QStringView name) const
{
    QString value = head.queryItem(name);
    value.replace(QLatin1Char('\\'), QLatin1Char('/'));
    return value;
}

QString HttpRequest::sharePassword() const
{
    const QString password = head.queryItem(u"password");
    return password.isEmpty() ? head.header(u"x-share-password") : password;
}

bool HttpRequest::isCrossOrigin() const
{
    QString source = head.header(u"origin");
    if (source.isEmpty())
        source = head.header(u"referer");
    if (source.isEmpty())
        return false; // not sent by a page: curl, Qt's client, the phone page's own navigation
    const QUrl from(source);
    const QUrl self(QStringLiteral("http://") + head.header(u"host"));
    if (from.host().isEmpty() || self.host().isEmpty())
        return true; // "null" origins and requests without a usable Host
    const int fromDefault = from.scheme() == QLatin1String("https") ? 443 : 80;
    return from.host().compare(self.host(), Qt::CaseInsensitive) != 0 || from.port(fromDefault) != self.port(80);
}

bool HttpRequest::hasServedHost(const QString &localHostName) const
{
    return isServedHost(head.header(u"host"), localHostName);
}

bool HttpRequest::isServedHost(const QString &hostHeader, const QString &localHostName)
{
    if (hostHeader.isEmpty())
        return true; // not sent by a browser: every browser names the host it asked for
    // rest keeps its colon in both branches: "pc:8080" gives "pc" and ":8080", "[::1]:8080" gives
    // "::1" and ":8080".
    QString name;
    QString rest;
    const bool bracketed = hostHeader.startsWith(QLatin1Char('['));
    if (bracketed) {
        const qsizetype close = hostHeader.indexOf(QLatin1Char(']'));
        if (close < 0)
            return false;
        name = hostHeader.mid(1, close - 1);
        rest = hostHeader.mid(close + 1);
    } else {
        const qsizetype colon = hostHeader.indexOf(QLatin1Char(':'));
        name = colon < 0 ? hostHeader : hostHeader.left(colon);
        rest = colon < 0 ? QString() : hostHeader.mid(colon);
    }
    if (!rest.isEmpty()) {
        const QString port = rest.mid(1);
        if (!rest.startsWith(QLatin1Char(':')) || port.isEmpty() || port.size() > 5)
            return false;
        for (const QChar c : port) {
            if (c < u'0' || c > u'9')
                return false;
        }
    }
    if (name.isEmpty())
        return false;
    QHostAddress literal;
    if (bracketed)
        return literal.setAddress(name) && literal.protocol() == QAbstractSocket::IPv6Protocol;
    // Dotted IPv4 as written by a browser; no DNS name reads as one.
    if (literal.setAddress(name) && literal.protocol() == QAbstractSocket::IPv4Protocol && literal.toString() == name)
        return true;
    // Without the empty test, an empty local name would let the Host ".local" through.
    const QString local = localHostName.trimmed();
    const auto is = [&name](const QString &candidate) { return name.compare(candidate, Qt::CaseInsensitive) == 0; };
    return is(QStringLiteral("localhost")) || (!local.isEmpty() && (is(local) || is(local + QLatin1String(".local"))));
}
