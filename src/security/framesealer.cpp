/*
 * Chooses between a plain and an encrypted frame for each packet, and opens encrypted ones through
 * the same store. Both packet builders ask isSealing at call time, so a change of the store's
 * setting takes effect with the next frame. The plain flag overrides the store in both directions.
 */
#include "security/framesealer.h"

#include "security/sharesecuritymanager.h"

using namespace TransferProtocol;

FrameSealer::FrameSealer(const ShareSecurityManager *store)
    : m_store(store)
{
}

FrameSealer FrameSealer::plain()
{
    FrameSealer sealer;
    sealer.m_plain = true;
    return sealer;
}

const ShareSecurityManager *FrameSealer::store() const
{
    return m_store ? m_store : ShareSecurityManager::instance();
}

bool FrameSealer::isSealing() const
{
    return !m_plain && store()->isEncryptionEnabled();
}

QByteArray FrameSealer::makeSecurePacket(PacketType type, const QByteArray &payload) const
{
    if (isSealing())
        return makePacket(EncryptedFrame, store()->encryptFrame(type, payload));
    return makePacket(type, payload);
}

QByteArray FrameSealer::makeSecurePacketInPlace(PacketType type, QByteArray &buffer) const
{
    // The header space must be there even for an empty payload; a smaller buffer would give the
    // view below a negative length.
    Q_ASSERT(buffer.size() >= HeaderSize);
    if (isSealing()) {
        // Read during the call only: no copy of the payload is needed.
        const QByteArray payload = QByteArray::fromRawData(buffer.constData() + HeaderSize, buffer.size() - HeaderSize);
        return makePacket(EncryptedFrame, store()->encryptFrame(type, payload));
    }
    return makePacketInPlace(type, buffer);
}

bool FrameSealer::open(const QByteArray &envelope, PacketType *type, QByteArray *payload) const
{
    return !m_plain && store()->decryptFrame(envelope, type, payload);
}
