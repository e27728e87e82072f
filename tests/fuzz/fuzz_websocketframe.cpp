// Fuzzes WebSocketFrame::parse on a stream of client frames: each frame's size adds up,
// limits hold before the payload is read, a frame cut short only waits, and what the
// builder makes of a frame reads back unchanged.

#include "fuzzsupport.h"
#include "web/websocketframe.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    writeSeedCorpus(*argc, *argv,
                    {QByteArray::fromHex("818537fa213d7f9f4d5158" "8983010203046063" "8880aabbccdd"),
                     QByteArray::fromHex("817e0005") + "hello" + QByteArray::fromHex("8a00"),
                     QByteArray::fromHex("82ff0000000000000003") + "abc",
                     QByteArray::fromHex("82ff0000000000100001"),
                     QByteArray::fromHex("89fe007e")});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    QByteArrayView rest(reinterpret_cast<const char *>(data), qsizetype(size));
    using Status = WebSocketFrame::Status;
    for (;;) {
        const auto r = WebSocketFrame::parse(rest);
        if (r.status != Status::Ok) {
            FUZZ_CHECK(r.consumed == 0);
            FUZZ_CHECK(r.status != Status::Incomplete || rest.size() < 2 + 8 + 4 + qsizetype(WebSocketFrame::MaxPayloadSize));
            break;
        }
        const WebSocketFrame &f = r.frame;
        const quint8 lengthCode = quint8(rest.at(1)) & 0x7F;
        const qsizetype header = lengthCode == 127 ? 10 : lengthCode == 126 ? 4 : 2;
        FUZZ_CHECK(r.consumed == header + (f.masked ? 4 : 0) + f.payload.size());
        FUZZ_CHECK(r.consumed <= rest.size());
        FUZZ_CHECK(quint64(f.payload.size()) <= WebSocketFrame::MaxPayloadSize);
        FUZZ_CHECK(f.opcode != WebSocketFrame::Ping || quint64(f.payload.size()) <= WebSocketFrame::MaxPingPayloadSize);
        FUZZ_CHECK(f.opcode <= 0xF);

        // A frame cut short by one byte waits.
        const auto cut = WebSocketFrame::parse(rest.first(r.consumed - 1));
        FUZZ_CHECK(cut.status == Status::Incomplete && cut.consumed == 0);

        const QByteArray built = WebSocketFrame::build(WebSocketFrame::Opcode(f.opcode), f.payload);
        const auto back = WebSocketFrame::parse(built);
        FUZZ_CHECK(back.status == Status::Ok && back.consumed == built.size());
        FUZZ_CHECK(back.frame.fin && !back.frame.masked && back.frame.opcode == f.opcode);
        FUZZ_CHECK(back.frame.payload == f.payload);

        rest = rest.sliced(r.consumed);
    }
    return 0;
}
