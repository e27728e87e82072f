/*
 * Works out which bytes of a file answer a Range header. The result starts as the whole file and
 * stays so at each early return; its fields change together at the end, once a range has been
 * accepted.
 */
#include "web/byterange.h"

namespace {

// A text that is not a whole number reads as 0 (so "10,20-30" is 0).
qint64 numberOrZero(QStringView text)
{
    bool ok = false;
    const qint64 value = text.toLongLong(&ok);
    return ok ? value : 0;
}

} // namespace

ByteRange ByteRange::parse(QStringView rangeHeader, qint64 fileSize)
{
    ByteRange range;
    range.end = fileSize - 1;
    range.length = qMax<qint64>(fileSize, 0);

    const QStringView value = rangeHeader.trimmed();
    if (!value.startsWith(u"bytes=", Qt::CaseInsensitive))
        return range;
    const QStringView ranges = value.mid(6).trimmed();
    const qsizetype dash = ranges.indexOf(u'-');
    if (dash < 0)
        return range;
    const QStringView first = ranges.left(dash).trimmed();
    const QStringView last = ranges.mid(dash + 1).trimmed();

    qint64 start = 0;
    qint64 end = 0;
    // Only an empty first number with a last one, as in "-200", asks for a suffix. A lone "-"
    // comes in here and covers bytes 0 to fileSize - 1.
    if (!first.isEmpty() || last.isEmpty()) {
        start = numberOrZero(first);
        end = last.isEmpty() ? fileSize - 1 : numberOrZero(last);
        if (start < 0 || end < start || start >= fileSize)
            return range;
        end = qMin(end, fileSize - 1);
    } else {
        const qint64 suffix = numberOrZero(last);
        if (suffix < 1 || fileSize < 1)
            return range;
        // For 1000 bytes, "-200" gives 800 to 999 and "-5000" gives 0 to 999.
        start = suffix >= fileSize ? 0 : fileSize - suffix;
        end = fileSize - 1;
    }
    range.partial = true;
    range.start = start;
    range.end = end;
    range.length = end - start + 1;
    return range;
}
