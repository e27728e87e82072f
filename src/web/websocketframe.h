#pragma once

#include <QByteArray>
#include <QByteArrayView>

// One WebSocket frame: parsed from the bytes a client has sent so far, or built for
// the server to send. Client frames may be masked or not; server frames never are.
class WebSocketFrame
{
public:
    enum Opcode : quint8 {
        Continuation = 0x0,
        Text = 0x1,
        Binary = 0x2,
        Close = 0x8,
        Ping = 0x9,
        Pong = 0xA,
    };

    enum class Status {
        Ok,         // one whole frame; `consumed` bytes belong to it
        Incomplete, // call again with more bytes
        TooLarge,   // payload announced above MaxPayloadSize: drop the client
        Bad,        // a ping whose pong could not carry its payload: close the connection
    };

    struct ParseResult;

    static constexpr quint64 MaxPayloadSize = 1024 * 1024;
    // A pong answers with a one-byte length, so a ping may carry this much at most.
    static constexpr quint64 MaxPingPayloadSize = 125;

    // Pure: looks only at buffer. TooLarge and Bad are reported as soon as the header
    // is in, before any payload arrives; `consumed` is 0 for every status but Ok.
    static ParseResult parse(QByteArrayView buffer);

    // A final, unmasked frame with the shortest length form (7, 16 or 64 bits).
    static QByteArray build(Opcode opcode, QByteArrayView payload = {});

    bool isControl() const { return (opcode & 0x8) != 0; }

    bool fin = false;
    quint8 opcode = 0;   // low four bits of the first byte; unknown values are kept as sent
    bool masked = false;
    QByteArray payload;  // unmasked
};

struct WebSocketFrame::ParseResult
{
    Status status = Status::Incomplete;
    qsizetype consumed = 0;
    WebSocketFrame frame;
};
