#pragma once

#include <QList>
#include <QMetaType>
#include <QString>

class QDateTime;

// One file of a streamed ZIP, fixed before the stream starts so that the
// archive's length is known up front.
struct ZipEntry
{
    QString zipPath;   // name inside the archive, '/' separated; stored as UTF-8
    QString localPath; // absolute path on this computer
    qint64 size = 0;   // bytes when listed; the archive holds exactly max(size, 0)
    quint16 dosTime = 0;
    quint16 dosDate = 0;

    // MS-DOS time and date of a local time. Years before 1980 count as 1980; years
    // after 2107 do not fit the 7-bit field and lose their high bits.
    static quint16 toDosTime(const QDateTime &local);
    static quint16 toDosDate(const QDateTime &local);
};

Q_DECLARE_METATYPE(ZipEntry)
