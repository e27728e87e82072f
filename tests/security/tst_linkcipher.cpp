/*
 * Compares LinkCipher byte for byte with a separate construction of the same envelope, and with a
 * pinned key and a pinned envelope. The ref functions build on each other: SHA-256 makes the
 * counter keystream, and keystream plus HMAC make the envelope. The tests seal with the fixed
 * Nonce and Phrase so that results repeat, then open what they sealed. Further cases cover
 * keystream offsets, the buffer that open writes to, and damaged input that must be refused.
 */
#include <QtTest>

#include "security/linkcipher.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

// The envelope is a wire format: the reference below builds it straight from its
// definition with OpenSSL's one-shot functions, sharing no code with LinkCipher.
namespace ref {
QByteArray sha256(const QByteArray &data)
{
    QByteArray out(SHA256_DIGEST_LENGTH, 0);
    SHA256(reinterpret_cast<const unsigned char *>(data.constData()), size_t(data.size()),
           reinterpret_cast<unsigned char *>(out.data()));
    return out;
}

QByteArray hmac(const QByteArray &key, const QByteArray &data)
{
    QByteArray out(32, 0);
    unsigned int len = 0;
    HMAC(EVP_sha256(), key.constData(), int(key.size()), reinterpret_cast<const unsigned char *>(data.constData()),
         size_t(data.size()), reinterpret_cast<unsigned char *>(out.data()), &len);
    return out;
}

// Block i is SHA-256 of key, nonce and i, so whole 32-byte blocks are appended and the surplus cut
// off: 33 bytes take two blocks, 0 bytes take none.
QByteArray keystream(const QByteArray &key, const QByteArray &nonce, qsizetype length)
{
    QByteArray stream;
    for (quint32 i = 0; stream.size() < length; ++i) {
        QByteArray counter(4, 0);
        // The counter is little-endian whatever the host: i = 258 becomes 02 01 00 00.
        for (int b = 0; b < 4; ++b)
            counter[b] = char((i >> (8 * b)) & 0xff);
        stream += sha256(key + nonce + counter);
    }
    return stream.left(length);
}

// The type byte is encrypted as the first byte of the plaintext, so an empty payload still gives
// 16 + 32 + 1 = 49 bytes. The HMAC covers the nonce and the ciphertext, not the plaintext, which
// lets a receiver check it before decrypting.
QByteArray envelope(const QByteArray &key, const QByteArray &nonce, quint8 type, const QByteArray &payload)
{
    const QByteArray plain = char(type) + payload;
    const QByteArray ks = keystream(key, nonce, plain.size());
    QByteArray cipher(plain.size(), 0);
    for (qsizetype k = 0; k < plain.size(); ++k)
        cipher[k] = char(plain[k] ^ ks[k]);
    return nonce + hmac(key, nonce + cipher) + cipher;
}
} // namespace ref

namespace {
QByteArray pattern(qsizetype size, int seed)
{
    // i * 131 alone repeats every 256 bytes; the i >> 8 term makes neighbouring 256-byte stretches
    // differ, so blocks swapped or used twice show up.
    QByteArray data(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i)
        data[i] = char((i * 131 + seed * 7 + (i >> 8)) & 0xff);
    return data;
}
const QByteArray Nonce = QByteArray::fromHex("000102030405060708090a0b0c0d0e0f");
// The snowman takes three bytes in UTF-8, so a key derived through another text encoding would not
// match.
const QString Phrase = QString::fromUtf8("correct horse \u2603");
}

class TestLinkCipher : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void keyIsSha256OfPhraseAndLabel()
    {
        // Pinned: peers derive the same key only with the same label.
        QCOMPARE(LinkCipher::deriveKey(Phrase).toHex(),
                 QByteArray("ecbf1f0e7c54962a83c88e732a41cea999a508990b2653b46c36d7fdb4c2c247"));
        QCOMPARE(LinkCipher::deriveKey(Phrase), ref::sha256(Phrase.toUtf8() + "HB-LINK-KEY-1"));
        // qstrlen leaves out the terminating zero; 13 is the length of the label spelled out
        // above.
        QCOMPARE(qstrlen(LinkCipher::KeyLabel), size_t(13));
    }

    void knownAnswerEnvelope()
    {
        // Computed outside the program from the definition (nonce 00..0f, type 0x06, "hello").
        const QByteArray expected = QByteArray::fromHex(
            "000102030405060708090a0b0c0d0e0fe3c93b109416a604bafa1cee0e14b63c19b457020a21720c4dbdd7bc8dc36db1"
            "769986508854");
        // 54 bytes: 16 of nonce, 32 of HMAC, then 6 of ciphertext for the type byte and "hello".
        QCOMPARE(LinkCipher::seal(LinkCipher::deriveKey(Phrase), Nonce, 0x06, "hello").toHex(), expected.toHex());
    }

    // Sizes around the 32-byte blocks and the four-block groups the keystream is
    // computed in, up to a full FileData frame.
    void sealMatchesReference_data()
    {
        QTest::addColumn<int>("size");
        QTest::addColumn<int>("type");
        // The type byte shifts every boundary by one: a payload of 31 fills one 32-byte block
        // exactly, and 127 fills a group of four.
        for (int size : {0, 1, 30, 31, 32, 100, 127, 128, 129, 1000, 262144})
            QTest::addRow("%d bytes", size) << size << (size % 2 ? 0x04 : 0x30);
    }
    void sealMatchesReference()
    {
        QFETCH(int, size);
        QFETCH(int, type);
        const QByteArray key = LinkCipher::deriveKey(Phrase);
        const QByteArray payload = pattern(size, type);
        const QByteArray envelope = LinkCipher::seal(key, Nonce, quint8(type), payload);
        QCOMPARE(envelope.size(), qsizetype(49 + size));
        QVERIFY(envelope == ref::envelope(key, Nonce, quint8(type), payload));

        quint8 openedType = 0;
        QByteArray opened;
        QVERIFY(LinkCipher::open(key, envelope, &openedType, &opened));
        QCOMPARE(int(openedType), type);
        QVERIFY(opened == payload);
    }

    void keystreamFromAnyOffset_data()
    {
        QTest::addColumn<int>("offset");
        QTest::addColumn<int>("length");
        QTest::newRow("inside the first block") << 3 << 10;
        QTest::newRow("to a block end") << 1 << 31;
        QTest::newRow("across blocks and groups") << 1 << 300;
        // Byte 77 lies 13 bytes into block 2, so both the starting counter and the bytes to skip
        // have to be right.
        QTest::newRow("from a later block") << 77 << 500;
        QTest::newRow("aligned group") << 128 << 256;
        QTest::newRow("empty") << 5 << 0;
    }
    void keystreamFromAnyOffset()
    {
        QFETCH(int, offset);
        QFETCH(int, length);
        const QByteArray key = LinkCipher::deriveKey(Phrase);
        // XOR with zeros leaves the bare keystream in data, ready to compare with the reference.
        QByteArray data(length, 0);
        LinkCipher::applyKeystream(key, Nonce, offset, data.data(), length);
        QVERIFY(data == ref::keystream(key, Nonce, offset + length).mid(offset));
        // out of place: the input stays as it was
        const QByteArray in = pattern(length, 5);
        QByteArray out(length, 0);
        LinkCipher::applyKeystream(key, Nonce, offset, in.constData(), out.data(), length);
        QCOMPARE(in, pattern(length, 5));
        // data still holds the keystream for this offset, so a second XOR has to give the input
        // back.
        for (int k = 0; k < length; ++k)
            QCOMPARE(char(out[k] ^ data[k]), in[k]);
    }

    // Opening writes into the caller's buffer when it is the caller's alone and large
    // enough; never into one shared with another holder, nor into the envelope's own.
    void openReusesAFreeBuffer()
    {
        const QByteArray key = LinkCipher::deriveKey(Phrase);
        const QByteArray payload = pattern(100000, 9);
        const QByteArray envelope = LinkCipher::seal(key, 0x04, payload);
        quint8 type = 0;

        QByteArray free(200000, Qt::Uninitialized);
        // constData() does not detach, so this is the address of the buffer itself; finding it
        // unchanged after open shows that nothing was reallocated.
        const char *freeData = free.constData();
        QVERIFY(LinkCipher::open(key, envelope, &type, &free));
        QCOMPARE(free.constData(), freeData);
        QVERIFY(free == payload);

        QByteArray shared(200000, 'x');
        // The copy shares its bytes with shared until one of them detaches, so writing in place
        // would change otherHolder too.
        const QByteArray otherHolder = shared;
        QVERIFY(LinkCipher::open(key, envelope, &type, &shared));
        QVERIFY(shared == payload);
        QCOMPARE(otherHolder, QByteArray(200000, 'x'));

        QByteArray small(10, 'x');
        QVERIFY(LinkCipher::open(key, envelope, &type, &small));
        QVERIFY(small == payload);

        QByteArray same = envelope;
        // After detaching, the buffer has one owner and is large enough, yet it is also the input:
        // writing plaintext over it too early would destroy ciphertext still to be read.
        same.detach();
        QVERIFY(LinkCipher::open(key, same, &type, &same));
        QVERIFY(same == payload);
    }

    void openRefusesBadEnvelopes()
    {
        const QByteArray key = LinkCipher::deriveKey(Phrase);
        const QByteArray envelope = LinkCipher::seal(key, 0x06, QByteArray());
        QCOMPARE(envelope.size(), qsizetype(49));

        quint8 type = 0x77;
        QByteArray payload("untouched");
        // 48 bytes hold a nonce and an HMAC but no type byte, one short of the smallest envelope.
        QVERIFY(!LinkCipher::open(key, envelope.left(48), &type, &payload));
        QVERIFY(!LinkCipher::open(key, QByteArray(), &type, &payload));
        // Walks through nonce (0 to 15), HMAC (16 to 47) and ciphertext (48), flipping the lowest
        // and then the highest bit: 98 altered envelopes, each to be refused.
        for (int i = 0; i < envelope.size(); ++i) {
            for (char flip : {char(0x01), char(0x80)}) {
                QByteArray altered = envelope;
                altered[i] = char(altered[i] ^ flip);
                QVERIFY2(!LinkCipher::open(key, altered, &type, &payload), qPrintable(QString::number(i)));
            }
        }
        QVERIFY(!LinkCipher::open(LinkCipher::deriveKey("other"), envelope, &type, &payload));
        // After all these refusals both outputs keep their first values, so a caller never sees
        // unauthenticated data. The successful open that follows shows the envelope itself was
        // good.
        QCOMPARE(type, quint8(0x77));
        QCOMPARE(payload, QByteArray("untouched"));
        QVERIFY(LinkCipher::open(key, envelope, &type, &payload));
        QCOMPARE(type, quint8(0x06));
        QVERIFY(payload.isEmpty());
    }

    void freshNonces()
    {
        const QByteArray key = LinkCipher::deriveKey(Phrase);
        const QByteArray a = LinkCipher::seal(key, 0x30, "note");
        const QByteArray b = LinkCipher::seal(key, 0x30, "note");
        // The first 16 bytes are the nonce. Under one key a repeated nonce would repeat the
        // keystream, and XORing two such ciphertexts would cancel it out.
        QVERIFY(a.left(16) != b.left(16));
        QVERIFY(a != b);
    }

    void wrongSizedKeyOrNonceSealsNothing()
    {
        QVERIFY(LinkCipher::seal("short", Nonce, 0x06, "x").isEmpty());
        QVERIFY(LinkCipher::seal(LinkCipher::deriveKey(Phrase), "short", 0x06, "x").isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestLinkCipher)
#include "tst_linkcipher.moc"
