#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

// The sealed envelope of the peer link: nonce (16) | tag (32) | ciphertext, where the
// ciphertext is the inner frame's type byte and payload XORed with a SHA-256 keystream
// and the tag is HMAC-SHA256 over nonce and ciphertext. Stateless; any thread.
class LinkCipher
{
public:
    static constexpr int KeySize = 32;
    static constexpr int NonceSize = 16;
    static constexpr int TagSize = 32;
    static constexpr int HeaderSize = NonceSize + TagSize;
    static constexpr int MinEnvelopeSize = HeaderSize + 1;

    // Appended to the phrase before hashing; the same on every computer.
    static const char KeyLabel[];

    // SHA-256 of the phrase's UTF-8 bytes followed by KeyLabel.
    static QByteArray deriveKey(const QString &phrase);

    // Seals with a fresh nonce from the system generator.
    static QByteArray seal(QByteArrayView key, quint8 type, QByteArrayView payload);
    // Seals with the given 16-byte nonce (never reuse one with the same key).
    static QByteArray seal(QByteArrayView key, QByteArrayView nonce, quint8 type, QByteArrayView payload);
    // As seal, into out: MinEnvelopeSize + payload.size() bytes that do not overlap
    // payload. False (nothing written) for a key or nonce of the wrong size.
    static bool sealInto(QByteArrayView key, QByteArrayView nonce, quint8 type, QByteArrayView payload, char *out);
    // True, with both outputs set, when the envelope is long enough and its tag is
    // right; false with the outputs untouched otherwise. A *payload that nobody else
    // holds and that is large enough is reused for the inner payload.
    static bool open(QByteArrayView key, QByteArrayView envelope, quint8 *type, QByteArray *payload);

    // XORs len bytes at data with the keystream, data[0] being keystream byte
    // streamOffset. key is 32 bytes, nonce 16.
    static void applyKeystream(QByteArrayView key, QByteArrayView nonce, qint64 streamOffset,
                               char *data, qint64 len);
    // out = in XOR the keystream from streamOffset on; in may be out.
    static void applyKeystream(QByteArrayView key, QByteArrayView nonce, qint64 streamOffset, const char *in,
                               char *out, qint64 len);
};
