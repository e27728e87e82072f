// Fuzzes MultipartParser: the parts read from a body are the same whether it arrives
// whole, in pieces of any size or byte by byte, and the caller never has to keep more
// than one part head's worth of bytes.
//
// Input: one byte for the boundary's length, one for the piece size, the boundary, the body.

#include "fuzzsupport.h"
#include "web/multipartparser.h"

#include <cstddef>
#include <cstdint>

namespace {

using Type = MultipartParser::Event::Type;

// What one run of feed() saw, so that runs over the same body, cut at different points, can be
// compared.
struct Outcome
{
    QList<QByteArray> parts; // one record per part: head fields, content, whether it ended
    MultipartParser::Status status = MultipartParser::Status::Incomplete;
    bool operator==(const Outcome &o) const { return parts == o.parts && status == o.status; }
};

// Puts a zero byte after each head field, so that the name "ab" without a file name and the name
// "a" with the file name "b" give different records.
QByteArray record(const MultipartParser::Part &p)
{
    return p.name.toUtf8() + '\0' + p.fileName.toUtf8() + '\0' + (p.isFile ? "f" : "t") + '\0'
         + p.contentType.toUtf8() + '\0';
}

// Plays the parser's caller: adds a piece to the buffer, parses, drops what was consumed and keeps
// the rest for the next piece. On the way it checks that data and end events come only inside an
// open part, and that no part begins inside another.
Outcome feed(const QByteArray &boundary, QByteArrayView body, qsizetype pieceSize)
{
    MultipartParser parser(boundary);
    const qsizetype keepLimit = MultipartParser::MaxPartHeadSize + boundary.size() + 8;
    Outcome out;
    QByteArray buffer;
    bool open = false;
    // The second condition gives an empty body one call to parse(). pieceSize must be above 0, or
    // the loop would not advance.
    for (qsizetype at = 0; at < body.size() || at == 0; at += pieceSize) {
        buffer += body.sliced(at, qMin(pieceSize, body.size() - at));
        const auto r = parser.parse(buffer);
        FUZZ_CHECK(r.consumed >= 0 && r.consumed <= buffer.size());
        FUZZ_CHECK(r.status == parser.status());
        for (const auto &e : r.events) {
            switch (e.type) {
            case Type::PartBegin:
                FUZZ_CHECK(!open);
                out.parts.append(record(e.part));
                open = true;
                break;
            case Type::PartData:
                FUZZ_CHECK(open && !e.data.isEmpty());
                out.parts.last() += e.data;
                break;
            case Type::PartEnd:
                FUZZ_CHECK(open);
                out.parts.last() += "\0end";
                open = false;
                break;
            }
        }
        buffer.remove(0, r.consumed);
        FUZZ_CHECK(buffer.size() < keepLimit);
        out.status = r.status;
        if (r.status == MultipartParser::Status::Bad)
            break;
    }
    return out;
}

QByteArray seed(const QByteArray &boundary, quint8 piece, const QByteArray &body)
{
    // Undoes the decoding in LLVMFuzzerTestOneInput: the length of "XyZ" is stored as 2 and read
    // back as 1 + 2 % 72 = 3. The piece byte is also one less than the size, so 3 means pieces of
    // 4 bytes.
    return QByteArray(1, char(boundary.size() - 1)) + char(piece) + boundary + body;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    const QByteArray b = "XyZ";
    writeSeedCorpus(*argc, *argv,
                    {seed(b, 0, "--XyZ\r\nContent-Disposition: form-data; name=\"t\"\r\n\r\nhello\r\n"
                                "--XyZ\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a.txt\"\r\n"
                                "Content-Type: text/plain\r\n\r\nab\r\n-XyZ\r\n\r\n--XyZ--\r\n"),
                     seed(b, 3, "pre\r\n--XyZ\r\n\r\n\r\n--XyZ\r\nContent-Disposition: x\r\n--XyZ--epi"),
                     seed(b, 1, "--XyZ\r\nContent-Disposition: form-data; filename=\"\"; name=\"n\"\r\n\r\n--XyZ--"),
                     seed("----WebKitFormBoundary7MA4YWxkTrZu0gW", 17,
                          "------WebKitFormBoundary7MA4YWxkTrZu0gW\r\nContent-Disposition: form-data; "
                          "name=\"file\"; filename=\"\xe4\xb8\xad.bin\"\r\n\r\n\x00\x01\r\n--\r\n"
                          "------WebKitFormBoundary7MA4YWxkTrZu0gW--")});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    // Any byte gives a length from 1 to 72: 71 gives 72, and 72 gives 1 again.
    const qsizetype boundaryLength = 1 + data[0] % 72;
    const qsizetype pieceSize = 1 + data[1];
    if (qsizetype(size) < 2 + boundaryLength)
        return 0;
    const QByteArray boundary(reinterpret_cast<const char *>(data) + 2, boundaryLength);
    const QByteArrayView body(reinterpret_cast<const char *>(data) + 2 + boundaryLength,
                              qsizetype(size) - 2 - boundaryLength);

    // The body in one piece is the reference. An empty body still needs a piece size of 1, since 0
    // would keep feed() at offset 0 for ever.
    const Outcome whole = feed(boundary, body, qMax<qsizetype>(body.size(), 1));
    FUZZ_CHECK(feed(boundary, body, pieceSize) == whole);
    // Byte by byte means one parse() call for each byte, so only short bodies are run that way.
    if (body.size() <= 2048)
        FUZZ_CHECK(feed(boundary, body, 1) == whole);
    return 0;
}
