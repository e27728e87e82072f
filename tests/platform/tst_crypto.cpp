/*
 * Checks the hashing, HMAC, comparison and random byte helpers, mostly against known answers.
 * Sha256 and HmacSha256 are fed both in one go and in pieces, and both ways must agree.
 */
#include <QtTest>

#include "platform/cryptoutils.h"
#include "platform/hmacsha256.h"
#include "platform/sha256.h"

class TestCrypto : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void sha256Vectors_data()
    {
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<QString>("digest");
        QTest::newRow("empty") << QByteArray()
                               << "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
        QTest::newRow("abc") << QByteArray("abc")
                             << "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
        // A million bytes are exactly 15625 blocks of 64, so the padding needs a block of its own.
        QTest::newRow("million a") << QByteArray(1000000, 'a')
                                   << "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0";
    }
    void sha256Vectors()
    {
        QFETCH(QByteArray, input);
        QFETCH(QString, digest);
        QCOMPARE(Sha256::hexHash(input), digest);
        // Fed in uneven pieces, the incremental digest is the same.
        Sha256 h;
        // 7777 is no multiple of 64, so partial blocks must carry over between calls. The million
        // bytes make 129 pieces, the last cut by qMin to 4544; empty input makes no call at all.
        for (qsizetype i = 0; i < input.size(); i += 7777)
            h.addData(QByteArrayView(input).sliced(i, qMin<qsizetype>(7777, input.size() - i)));
        QCOMPARE(h.hexResult(), digest);
        // After a result is taken, reset() must bring the object back to its starting state, with
        // nothing of the first message left.
        h.reset();
        h.addData(input);
        QCOMPARE(h.hexResult(), digest);
    }

    void hmacRfc4231()
    {
        // RFC 4231 test case 2
        const QByteArray mac = HmacSha256::mac("Jefe", "what do ya want for nothing?");
        QCOMPARE(mac.toHex(), QByteArray("5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"));
        HmacSha256 parts("Jefe");
        parts.addData("what do ya ");
        parts.addData("want for nothing?");
        QCOMPARE(parts.result(), mac);
    }

    void constantTimeEquals()
    {
        QVERIFY(CryptoUtils::constantTimeEquals("abc", "abc"));
        QVERIFY(!CryptoUtils::constantTimeEquals("abc", "abd"));
        // A shared beginning is not enough: different lengths count as unequal.
        QVERIFY(!CryptoUtils::constantTimeEquals("abc", "abcd"));
        QVERIFY(CryptoUtils::constantTimeEquals("", ""));
    }

    void systemRandomBytes()
    {
        const QByteArray a = CryptoUtils::systemRandomBytes(17);
        QCOMPARE(a.size(), 17);
        // Two draws of 17 random bytes match by chance once in 2^136, so equal ones mean the
        // source repeats itself.
        QVERIFY(a != CryptoUtils::systemRandomBytes(17));
    }
};

QTEST_GUILESS_MAIN(TestCrypto)
#include "tst_crypto.moc"
