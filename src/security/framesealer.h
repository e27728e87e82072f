#pragma once

#include <QByteArray>

#include "protocol/transferprotocol.h"

class ShareSecurityManager;

// Seals and opens the frames of the peer link with one security store's link key.
// A frame built while the store's link encryption is switched on (read at the moment
// of the call) goes out as an EncryptedFrame holding the sealed type and payload;
// otherwise it is the plain frame. A sealed frame that arrives is opened whatever
// the switch. Handed to the services that send sealed frames (transfer sender and
// receiver, note sender); a copy is cheap. Main thread, like the store's setters.
class FrameSealer
{
public:
    // The process-wide store (ShareSecurityManager::instance()), looked up when used.
    FrameSealer() = default;
    // store must outlive the sealer.
    explicit FrameSealer(const ShareSecurityManager *store);
    // Never seals, opens nothing.
    static FrameSealer plain();

    bool isSealing() const;
    QByteArray makeSecurePacket(TransferProtocol::PacketType type, const QByteArray &payload = QByteArray()) const;
    // For a payload placed after HeaderSize spare bytes of buffer (see
    // TransferProtocol::makePacketInPlace): plain, buffer framed in place; sealed, a
    // new frame.
    QByteArray makeSecurePacketInPlace(TransferProtocol::PacketType type, QByteArray &buffer) const;
    // True, with both outputs set, when the envelope (an EncryptedFrame's payload)
    // opens with the store's key; false with them untouched otherwise.
    bool open(const QByteArray &envelope, TransferProtocol::PacketType *type, QByteArray *payload) const;

private:
    const ShareSecurityManager *store() const;

    const ShareSecurityManager *m_store = nullptr;
    bool m_plain = false;
};
