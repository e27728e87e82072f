/*
 * Packs a local date and time into two 16-bit MS-DOS fields; an invalid value gives 0.
 */
#include "web/zipentry.h"

#include <QDateTime>

quint16 ZipEntry::toDosTime(const QDateTime &local)
{
    if (!local.isValid())
        return 0;
    const QTime t = local.time();
    // Seconds are stored in two-second steps: 31 becomes 15.
    return quint16((t.hour() << 11) | (t.minute() << 5) | (t.second() / 2));
}

quint16 ZipEntry::toDosDate(const QDateTime &local)
{
    if (!local.isValid())
        return 0;
    const QDate d = local.date();
    return quint16(((qMax(d.year(), 1980) - 1980) << 9) | (d.month() << 5) | d.day());
}
