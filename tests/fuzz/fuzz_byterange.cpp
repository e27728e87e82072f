// Fuzzes ByteRange::parse: an accepted range always lies inside the file and its
// length adds up; anything else is the whole file.
//
// Input: eight bytes of file size (a small size when the first is even), then the header.

#include "fuzzsupport.h"
#include "web/byterange.h"

#include <QtEndian>

#include <cstddef>
#include <cstdint>

namespace {

QByteArray seed(quint64 fileSize, const QByteArray &header)
{
    uchar sizeBytes[8];
    qToBigEndian<quint64>(fileSize, sizeBytes);
    return QByteArray(reinterpret_cast<const char *>(sizeBytes), 8) + header;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    writeSeedCorpus(*argc, *argv,
                    {seed(1000, "bytes=0-"), seed(1000, "bytes=-100"), seed(1001, "BYTES=500-5000"),
                     seed(1000, "bytes=0-10,20-30"), seed(0x7fffffffffffff01, "bytes=-"),
                     seed(1000, "bytes=9223372036854775806-9223372036854775807")});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 8)
        return 0;
    quint64 raw = qFromBigEndian<quint64>(data) & 0x7fffffffffffffffULL;
    const qint64 fileSize = (data[0] & 1) ? qint64(raw) : qint64(raw % 2048);
    const QString header = QString::fromUtf8(reinterpret_cast<const char *>(data) + 8, qsizetype(size) - 8);

    const ByteRange range = ByteRange::parse(header, fileSize);
    if (range.partial) {
        FUZZ_CHECK(range.statusCode() == 206);
        FUZZ_CHECK(0 <= range.start && range.start <= range.end && range.end < fileSize);
        FUZZ_CHECK(range.length == range.end - range.start + 1);
        FUZZ_CHECK(header.trimmed().startsWith(QLatin1StringView("bytes="), Qt::CaseInsensitive));
    } else {
        FUZZ_CHECK(range.statusCode() == 200);
        FUZZ_CHECK(range.start == 0 && range.end == fileSize - 1 && range.length == fileSize);
    }
    return 0;
}
