#pragma once

#include "protocol/transferprotocol.h"
#include "security/framesealer.h"

// The receiver's one rule for sealed frames. An EncryptedFrame is opened with the
// sealer and its inner frame taken as if it had come plain, marked as sealed; one
// nested in another is ignored. A transfer or note frame that comes plain while the
// sealer's link encryption is on is refused. Pings and share requests pass plain
// whatever the setting.
class EncryptionGate
{
public:
    enum class Verdict {
        Pass,         // take the frame (opened when it came sealed)
        CannotOpen,   // a sealed frame that this key does not open
        MustBeSealed, // a plain transfer or note frame while encryption is on
        Ignore,       // a sealed frame inside a sealed frame
    };

    explicit EncryptionGate(const FrameSealer &sealer);

    // Opens *frame in place when it is an EncryptedFrame; *sealed tells whether it was.
    Verdict admit(TransferProtocol::Frame *frame, bool *sealed) const;
    // The answers to a sealed request are sealed by this (a plain one answers plain).
    const FrameSealer &sealer() const { return m_sealer; }

    // Transfer frames and notes: the frames that encryption, when on, requires sealed.
    static bool needsSealing(TransferProtocol::PacketType type);

private:
    const FrameSealer m_sealer;
};
