/*
 * Converts a device record to and from JSON. Absent or mistyped strings read as empty, while a
 * port that is not a number falls back to 45455.
 */
#include "protocol/deviceinfo.h"

#include <QDateTime>

QJsonObject DeviceInfo::toJson() const
{
    return QJsonObject{{QStringLiteral("id"), id},
                       {QStringLiteral("name"), name},
                       {QStringLiteral("ip"), ip},
                       {QStringLiteral("tcpPort"), int(tcpPort)},
                       {QStringLiteral("os"), os},
                       {QStringLiteral("lastSeen"), lastSeen}};
}

DeviceInfo DeviceInfo::fromJson(const QJsonObject &json)
{
    DeviceInfo d;
    d.id = json.value(QLatin1String("id")).toString();
    d.name = json.value(QLatin1String("name")).toString();
    d.ip = json.value(QLatin1String("ip")).toString();
    d.os = json.value(QLatin1String("os")).toString();
    const QJsonValue port = json.value(QLatin1String("tcpPort"));
    d.tcpPort = port.isDouble() ? quint16(port.toInteger()) : quint16(45455);
    const QJsonValue seen = json.value(QLatin1String("lastSeen"));
    // The time is in milliseconds since the epoch; a record without a numeric one counts as seen
    // now.
    d.lastSeen = seen.isDouble() ? seen.toInteger() : QDateTime::currentMSecsSinceEpoch();
    return d;
}
