/*
 * Decides whether a frame may be processed, replacing a sealed frame with its contents on the way.
 */
#include "transfer/encryptiongate.h"

using namespace TransferProtocol;

EncryptionGate::EncryptionGate(const FrameSealer &sealer)
    : m_sealer(sealer)
{
}

EncryptionGate::Verdict EncryptionGate::admit(Frame *frame, bool *sealed) const
{
    *sealed = false;
    if (frame->type == EncryptedFrame) {
        if (!m_sealer.open(frame->payload, &frame->type, &frame->payload))
            return Verdict::CannotOpen;
        *sealed = true;
        // The type now is that of the inner frame, so this catches a seal within a seal.
        return frame->type == EncryptedFrame ? Verdict::Ignore : Verdict::Pass;
    }
    // With sealing off, plain transfer frames and notes pass too.
    return needsSealing(frame->type) && m_sealer.isSealing() ? Verdict::MustBeSealed : Verdict::Pass;
}

bool EncryptionGate::needsSealing(PacketType type)
{
    return isTransferFrame(type) || type == QuickNote;
}
