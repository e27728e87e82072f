#pragma once

#include <QJsonObject>
#include <QMetaType>
#include <QString>

// A short link that opens a shared file or folder for phones.
struct ShareToken
{
    QString token;        // 10 characters of the link
    QString shareId;
    QString subPath;      // relative to the share's root; empty for the root
    QString displayName;
    bool isSingleFile = false;
    qint64 createdAt = 0; // ms since the epoch
    qint64 expiresAt = 0; // ms since the epoch; 0 = never

    QJsonObject toJson() const;
    static ShareToken fromJson(const QJsonObject &json);
};

Q_DECLARE_METATYPE(ShareToken)
