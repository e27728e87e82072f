#include "web/httprequest.h"

#include <QUrl>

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
