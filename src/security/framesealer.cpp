#include "security/framesealer.h"

#include "platform/cryptoutils.h"
#include "security/linkcipher.h"
#include "security/sharesecuritymanager.h"

#include <QtEndian>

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

qsizetype FrameSealer::sealedFrameSize(qsizetype payloadSize)
{
    return HeaderSize + LinkCipher::MinEnvelopeSize + payloadSize;
}

void FrameSealer::sealFrameInto(PacketType type, QByteArrayView payload, char *out) const
{
    uchar *head = reinterpret_cast<uchar *>(out);
    qToBigEndian<quint32>(Magic, head);
    head[4] = uchar(EncryptedFrame);
    qToBigEndian<quint32>(quint32(LinkCipher::MinEnvelopeSize + payload.size()), head + 5);
    const QByteArray nonce = CryptoUtils::systemRandomBytes(LinkCipher::NonceSize);
    LinkCipher::sealInto(store()->linkKey(), nonce, quint8(type), payload, out + HeaderSize);
}

bool FrameSealer::open(const QByteArray &envelope, PacketType *type, QByteArray *payload) const
{
    return !m_plain && store()->decryptFrame(envelope, type, payload);
}
