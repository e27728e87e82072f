#pragma once

#include "web/httprequesthead.h"

#include <QByteArray>
#include <QString>

// One request as the web server reads it on a connection: the parsed head, the bytes
// received and not yet consumed (first the head, then the body), and the body once
// it is complete. Route handlers receive it taken out of the connection table.
struct HttpRequest
{
    HttpRequestHead head;
    QByteArray buffer;
    QByteArray body;           // exactly head.contentLength bytes, filled just before dispatch
    bool headerComplete = false;
    QString clientIp;          // the peer address, a leading "::ffff:" removed
    qint64 reservedBodyBytes = 0; // taken from the server's budget for buffered bodies

    bool hasQueryItem(QStringView name) const;
    // A path item ("path", "subPath") with backslashes turned into slashes.
    QString pathItem(QStringView name) const;
    // The "password" item, else the "x-share-password" header.
    QString sharePassword() const;
    // The request carries an Origin (else a Referer) naming another host:port than
    // its Host header: a page of another site is making this browser send it.
    bool isCrossOrigin() const;
    // The Host header names this server: absent, an IP literal, "localhost", or this
    // computer's host name or its ".local" form, each with an optional port. Any other
    // name reached us through someone's DNS (a rebinding page makes its own name
    // resolve to us, so that Origin and Host agree).
    bool hasServedHost(const QString &localHostName) const;
    static bool isServedHost(const QString &hostHeader, const QString &localHostName);
};
