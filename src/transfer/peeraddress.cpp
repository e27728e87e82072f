/*
 * Works on addresses as text, without state: one function normalises them, the other picks by
 * string comparison.
 */
#include "transfer/peeraddress.h"

#include <QHostAddress>

namespace PeerAddress {

QString text(const QHostAddress &address)
{
    QString result = address.toString();
    if (result.startsWith(QLatin1String("::ffff:")))
        result.remove(0, 7);
    return result;
}

QString announcedOr(const QString &announced, const QString &observed)
{
    const bool unusable = announced.isEmpty() || announced == QLatin1String("127.0.0.1")
        || announced.startsWith(QLatin1String("198.18."));
    return unusable ? observed : announced;
}

} // namespace PeerAddress
