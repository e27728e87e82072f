/*
 * Compares secrets through OpenSSL's CRYPTO_memcmp and builds random byte strings from 32-bit
 * words of the system generator.
 */
#include "platform/cryptoutils.h"

#include <QRandomGenerator>

#include <openssl/crypto.h>

namespace CryptoUtils {

bool constantTimeEquals(QByteArrayView a, QByteArrayView b)
{
    if (a.size() != b.size())
        return false;
    return CRYPTO_memcmp(a.data(), b.data(), size_t(a.size())) == 0;
}

QByteArray systemRandomBytes(int count)
{
    QByteArray out(qMax(count, 0), Qt::Uninitialized);
    auto *words = reinterpret_cast<uchar *>(out.data());
    for (int i = 0; i < out.size(); i += 4) {
        const quint32 value = QRandomGenerator::system()->generate();
        // The inner bound cuts the last word short: a count of 6 takes four bytes from the first
        // word and two from the second.
        for (int k = 0; k < 4 && i + k < out.size(); ++k)
            words[i + k] = uchar(value >> (8 * k));
    }
    return out;
}

}
