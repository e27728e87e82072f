#pragma once

#include <QJsonObject>
#include <QMetaType>
#include <QString>

// One computer on the LAN, as discovery, pings and the views pass it around.
struct DeviceInfo
{
    QString id;
    QString name;
    QString ip;
    quint16 tcpPort = 45455;
    QString os;
    qint64 lastSeen = 0;

    QJsonObject toJson() const;
    static DeviceInfo fromJson(const QJsonObject &json);
};

Q_DECLARE_METATYPE(DeviceInfo)
