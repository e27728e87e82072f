/*
 * Converts a link record to and from the JSON object that is stored in the rules file; both
 * functions must use the same key names.
 */
#include "security/sharetoken.h"

QJsonObject ShareToken::toJson() const
{
    return QJsonObject{{QStringLiteral("token"), token},
                       {QStringLiteral("shareId"), shareId},
                       {QStringLiteral("subPath"), subPath},
                       {QStringLiteral("displayName"), displayName},
                       {QStringLiteral("isSingleFile"), isSingleFile},
                       {QStringLiteral("createdAt"), createdAt},
                       {QStringLiteral("expiresAt"), expiresAt}};
}

ShareToken ShareToken::fromJson(const QJsonObject &json)
{
    ShareToken t;
    // A missing or non-string token reads as "", which makes ShareSecurityManager::load() drop the
    // record.
    t.token = json.value(QLatin1String("token")).toString();
    t.shareId = json.value(QLatin1String("shareId")).toString();
    t.subPath = json.value(QLatin1String("subPath")).toString();
    t.displayName = json.value(QLatin1String("displayName")).toString();
    t.isSingleFile = json.value(QLatin1String("isSingleFile")).toBool(false);
    // toInteger() keeps 64 bits, needed for times such as 1700000000000. An absent expiresAt reads
    // as 0, a link without expiry.
    t.createdAt = json.value(QLatin1String("createdAt")).toInteger(0);
    t.expiresAt = json.value(QLatin1String("expiresAt")).toInteger(0);
    return t;
}
