/*
 * Derives link keys, and seals and opens envelopes by encrypting first and authenticating the
 * result. Sealing places type and payload behind the header, encrypts them in place as one stream
 * and then computes the tag over nonce and ciphertext. Opening checks that tag before it decrypts
 * anything. Both directions use applyKeystream, since XOR with the same bytes undoes itself; it
 * splits a range into blocks that KeystreamBlocks generates from key, nonce and block index.
 */
#include "security/linkcipher.h"

#include "platform/cryptoutils.h"
#include "platform/hmacsha256.h"
#include "platform/sha256.h"

#include <QtEndian>

#include <cstring>

// SHA256_Transform is deprecated in OpenSSL 3, but one compression of a pre-padded
// block is what makes the keystream fast (one call per 32 bytes of data); the EVP
// interface costs a context set-up and a padding pass per block.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

const char LinkCipher::KeyLabel[] = "HB-LINK-KEY-1";
static_assert(sizeof(LinkCipher::KeyLabel) - 1 == 13, "the key label is 13 ASCII characters");

namespace {

constexpr int BlockBytes = 32;
// Independent blocks computed together: the CPU overlaps their compressions.
constexpr int Lanes = 4;

// The message of keystream block i is key | nonce | i (LE32), 52 bytes, padded here
// once as SHA-256 pads it: 0x80, zeros, then the bit length 416 big-endian.
class KeystreamBlocks
{
public:
    // Everything but the index bytes 48 to 51 is fixed for one key and nonce, so the padded block
    // is built once and copied into each lane. The copies check no sizes: key and nonce must have
    // their full length.
    KeystreamBlocks(QByteArrayView key, QByteArrayView nonce)
    {
        unsigned char message[64] = {};
        memcpy(message, key.data(), LinkCipher::KeySize);
        memcpy(message + LinkCipher::KeySize, nonce.data(), LinkCipher::NonceSize);
        message[52] = 0x80;
        message[62] = 0x01; // 416 = 0x01A0 bits
        message[63] = 0xA0;
        for (auto &m : m_message)
            memcpy(m, message, sizeof message);
        SHA256_CTX ctx;
        SHA256_Init(&ctx);
        // SHA256_Transform updates the state in place, so the starting state is kept and reloaded
        // before each block.
        memcpy(m_iv, ctx.h, sizeof m_iv);
    }

    // XORs n consecutive full blocks starting at block index first into data.
    void xorBlocks(quint32 first, int n, unsigned char *data)
    {
        // n may be at most Lanes, as each block needs its own message and state. With first 5 and
        // n 4 the lanes hold blocks 5 to 8, and data must have 128 bytes.
        for (int i = 0; i < n; ++i) {
            qToLittleEndian<quint32>(first + quint32(i), m_message[i] + 48);
            memcpy(m_ctx[i].h, m_iv, sizeof m_iv);
        }
        for (int i = 0; i < n; ++i)
            SHA256_Transform(&m_ctx[i], m_message[i]);
        for (int i = 0; i < n; ++i)
            xorDigest(m_ctx[i], data + i * BlockBytes, 0, BlockBytes);
    }

    // XORs bytes [from, to) of block index into data (data points at byte from).
    void xorPartial(quint32 index, int from, int to, unsigned char *data)
    {
        qToLittleEndian<quint32>(index, m_message[0] + 48);
        memcpy(m_ctx[0].h, m_iv, sizeof m_iv);
        SHA256_Transform(&m_ctx[0], m_message[0]);
        xorDigest(m_ctx[0], data, from, to);
    }

private:
    static void xorDigest(const SHA256_CTX &ctx, unsigned char *data, int from, int to)
    {
        unsigned char digest[BlockBytes];
        for (int w = 0; w < 8; ++w)
            qToBigEndian<quint32>(ctx.h[w], digest + 4 * w);
        // A whole block is XORed in 64-bit words. The memcpy calls allow any alignment of data,
        // and byte order does not matter because both sides are loaded alike.
        if (from == 0 && to == BlockBytes) {
            quint64 d[4], k[4];
            memcpy(d, data, BlockBytes);
            memcpy(k, digest, BlockBytes);
            for (int i = 0; i < 4; ++i)
                d[i] ^= k[i];
            memcpy(data, d, BlockBytes);
            return;
        }
        for (int i = from; i < to; ++i)
            data[i - from] ^= digest[i];
    }

    alignas(64) unsigned char m_message[Lanes][64];
    SHA256_CTX m_ctx[Lanes];
    unsigned int m_iv[8];
};

QByteArray tagOf(QByteArrayView key, QByteArrayView nonce, QByteArrayView ciphertext)
{
    HmacSha256 mac(key);
    mac.addData(nonce);
    mac.addData(ciphertext);
    return mac.result();
}

} // namespace

QByteArray LinkCipher::deriveKey(const QString &phrase)
{
    Sha256 h;
    h.addData(phrase.toUtf8());
    h.addData(QByteArrayView(KeyLabel, sizeof(KeyLabel) - 1));
    return h.result();
}

void LinkCipher::applyKeystream(QByteArrayView key, QByteArrayView nonce, qint64 streamOffset,
                                char *data, qint64 len)
{
    Q_ASSERT(key.size() == KeySize && nonce.size() == NonceSize);
    if (len <= 0)
        return;
    KeystreamBlocks blocks(key, nonce);
    auto *p = reinterpret_cast<unsigned char *>(data);
    // Offset 1 with 100 bytes: block 0 gives its bytes 1 to 31, and the 69 left are too few for
    // four lanes, so blocks 1 and 2 go singly and block 3 gives its first 5 bytes.
    quint32 index = quint32(streamOffset / BlockBytes);
    const int within = int(streamOffset % BlockBytes);
    if (within != 0) {
        const int to = int(qMin<qint64>(BlockBytes, within + len));
        blocks.xorPartial(index++, within, to, p);
        p += to - within;
        len -= to - within;
    }
    for (; len >= Lanes * BlockBytes; len -= Lanes * BlockBytes, p += Lanes * BlockBytes, index += Lanes)
        blocks.xorBlocks(index, Lanes, p);
    for (; len >= BlockBytes; len -= BlockBytes, p += BlockBytes, ++index)
        blocks.xorBlocks(index, 1, p);
    if (len > 0)
        blocks.xorPartial(index, 0, int(len), p);
}

QByteArray LinkCipher::seal(QByteArrayView key, quint8 type, QByteArrayView payload)
{
    return seal(key, CryptoUtils::systemRandomBytes(NonceSize), type, payload);
}

QByteArray LinkCipher::seal(QByteArrayView key, QByteArrayView nonce, quint8 type, QByteArrayView payload)
{
    if (key.size() != KeySize || nonce.size() != NonceSize)
        return QByteArray();
    QByteArray envelope(MinEnvelopeSize + payload.size(), Qt::Uninitialized);
    char *out = envelope.data();
    memcpy(out, nonce.data(), NonceSize);
    out[HeaderSize] = char(type);
    if (!payload.isEmpty())
        memcpy(out + MinEnvelopeSize, payload.data(), size_t(payload.size()));
    // The type uses keystream byte 0 and the payload starts at byte 1, hence the extra byte of
    // length. The tag must be computed after this step, since it covers the ciphertext.
    applyKeystream(key, nonce, 0, out + HeaderSize, payload.size() + 1);
    const QByteArray tag = tagOf(key, nonce, QByteArrayView(envelope).sliced(HeaderSize));
    memcpy(out + NonceSize, tag.constData(), TagSize);
    return envelope;
}

bool LinkCipher::open(QByteArrayView key, QByteArrayView envelope, quint8 *type, QByteArray *payload)
{
    // The length is tested first, as the slices below need nonce, tag and type byte to be there;
    // an envelope of exactly 49 bytes is valid and has an empty payload.
    if (envelope.size() < MinEnvelopeSize || key.size() != KeySize)
        return false;
    const QByteArrayView nonce = envelope.first(NonceSize);
    const QByteArrayView tag = envelope.sliced(NonceSize, TagSize);
    const QByteArrayView ciphertext = envelope.sliced(HeaderSize);
    if (!CryptoUtils::constantTimeEquals(tagOf(key, nonce, ciphertext), tag))
        return false;

    // The type is decrypted on its own from keystream byte 0 and the payload from byte 1 on,
    // matching the single run in seal.
    char first = ciphertext[0];
    applyKeystream(key, nonce, 0, &first, 1);
    QByteArray inner(ciphertext.sliced(1).toByteArray());
    applyKeystream(key, nonce, 1, inner.data(), inner.size());
    if (type)
        *type = quint8(first);
    if (payload)
        *payload = std::move(inner);
    return true;
}
