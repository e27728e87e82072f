#pragma once

#include <QMetaType>
#include <QString>

// One web-visitor event; kept in memory only.
struct WebAuditLog
{
    qint64 timestamp = 0; // ms since the epoch, set by the store
    QString ip;
    QString action;
    QString target;
    QString detail;
};

Q_DECLARE_METATYPE(WebAuditLog)
