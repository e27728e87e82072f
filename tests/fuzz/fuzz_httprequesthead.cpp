// Fuzzes HttpRequestHead::parse: the verdict fits the bytes, and a head's result does
// not depend on how much of what follows has arrived.

#include "fuzzsupport.h"
#include "web/httprequesthead.h"

#include <cstddef>
#include <cstdint>

namespace {

// Holds for an empty string too, since the loop then finds nothing to reject.
bool isAscii(const QString &text)
{
    for (const QChar c : text) {
        if (c.unicode() > 0x7F)
            return false;
    }
    return true;
}

// Compares the parsed fields only; the caller checks status and consumed separately.
bool sameHead(const HttpRequestHead &a, const HttpRequestHead &b)
{
    return a.method == b.method && a.target == b.target && a.version == b.version
        && a.routePath == b.routePath && a.queryItems == b.queryItems && a.headers == b.headers
        && a.contentLength == b.contentLength;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    // The third seed separates its lines with bare LF yet still ends in CRLF CRLF, the one head
    // ending the checks below accept.
    writeSeedCorpus(*argc, *argv,
                    {"GET / HTTP/1.1\r\nHost: 10.0.0.2:8080\r\n\r\n",
                     "POST /api/upload?filename=%E4%B8%AD+a.txt&size=10&offset=0 HTTP/1.1\r\n"
                     "X-Filename: a%20b.txt\r\ncontent-length: 10\r\n\r\n0123456789",
                     "GET /ws HTTP/1.1\nUpgrade: WebSocket\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n",
                     "POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n",
                     "GET /api/download-zip?path=a&path=b%2Fc&shareId=1#x HTTP/1.1\r\nRange: bytes=0-\r\n\r\n"});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArrayView input(reinterpret_cast<const char *>(data), qsizetype(size));
    const auto whole = HttpRequestHead::parse(input);
    using Status = HttpRequestHead::Status;
    // Bad counts as read: the head's end was found, so consumed must be set just as for Ok.
    const bool headRead = whole.status == Status::Ok || whole.status == Status::Bad;
    if (headRead) {
        FUZZ_CHECK(whole.consumed >= 4 && whole.consumed <= qMin(input.size(), HttpRequestHead::MaxHeadSize));
        FUZZ_CHECK(input.sliced(whole.consumed - 4, 4) == QByteArrayView("\r\n\r\n"));
        // Dropping the last byte cuts the final terminator short, so a match here would be an
        // earlier one. For "\r\n\r\n\r\n" consumed must be 4, not 6.
        FUZZ_CHECK(input.first(whole.consumed - 1).indexOf(QByteArrayView("\r\n\r\n")) < 0);
        FUZZ_CHECK(whole.head.contentLength >= 0);
        // A Bad verdict can only come from the content-length header, and its value must not leak
        // into contentLength.
        if (whole.status == Status::Bad)
            FUZZ_CHECK(whole.head.hasHeader(u"content-length") && whole.head.contentLength == 0);
        FUZZ_CHECK(whole.head.method == whole.head.method.toUpper());
        for (auto it = whole.head.headers.cbegin(); it != whole.head.headers.cend(); ++it) {
            FUZZ_CHECK(it.key() == it.key().toLower() && whole.head.header(it.key()) == it.value());
            // Real header names are ASCII, where folding the case is lossless.
            if (isAscii(it.key()))
                FUZZ_CHECK(whole.head.header(it.key().toUpper()) == it.value());
        }
    } else {
        FUZZ_CHECK(whole.consumed == 0);
        // With no head read, size alone separates TooLarge from Incomplete, and reaching the limit
        // exactly is already TooLarge.
        FUZZ_CHECK((whole.status == Status::TooLarge) == (input.size() >= HttpRequestHead::MaxHeadSize));
    }

    // Fed in two pieces: before the head's end nothing is decided, after it the same.
    const qsizetype cut = size ? qsizetype(data[0]) * qsizetype(size) / 256 : 0;
    // The first byte sets the cut but stays part of the input. 'G' is 71, so 100 bytes are cut at
    // 7100 / 256 = 27; the cut never reaches the full size of a non-empty input.
    const auto prefix = HttpRequestHead::parse(input.first(cut));
    if (headRead && cut >= whole.consumed) {
        FUZZ_CHECK(prefix.status == whole.status && prefix.consumed == whole.consumed);
        FUZZ_CHECK(sameHead(prefix.head, whole.head));
    } else if (whole.status != Status::TooLarge || cut < HttpRequestHead::MaxHeadSize) {
        // Skipped when an oversized input is cut at or past the limit, because that prefix may be
        // TooLarge itself.
        FUZZ_CHECK(prefix.status == Status::Incomplete && prefix.consumed == 0);
    }
    return 0;
}
