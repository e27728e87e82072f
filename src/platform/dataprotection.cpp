/*
 * Turns secrets into prefixed base64 text and back, with keys supplied by an ordered list of
 * stores. protect() seals under the first key of the right size; unprotect() checks the prefix,
 * decodes, and lets the GCM tag decide which store's key fits. Both hold the mutex while they ask
 * the stores. A failure gives an empty string and *ok false, so only ok tells it from an empty
 * secret.
 */
#include "platform/dataprotection.h"

#include "platform/cryptoutils.h"
#include "platform/keyfilestore.h"
#include "platform/platformlogging.h"
#include "platform/secretservicestore.h"

#include <QDir>
#include <QStandardPaths>

#include <openssl/evp.h>

namespace {

// "hbdp1:" + base64(iv | ciphertext | tag); the version is authenticated too.
const char Prefix[] = "hbdp1:";
const QByteArray Aad("hbdp1");
constexpr int MasterKeySize = 32;
constexpr int IvSize = 12;
constexpr int TagSize = 16;

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

auto *uc(const char *p) { return reinterpret_cast<const unsigned char *>(p); }
auto *uc(char *p) { return reinterpret_cast<unsigned char *>(p); }

// Five bytes of clear text give 12 + 5 + 16 = 33 bytes, with the ciphertext at 12 and the tag at
// 17. An empty result can only mean failure, as even empty clear text seals to 28 bytes.
QByteArray seal(const QByteArray &key, const QByteArray &clear)
{
    // Each call needs its own IV: GCM loses both secrecy and authenticity when one repeats under
    // the same key.
    const QByteArray iv = CryptoUtils::systemRandomBytes(IvSize);
    QByteArray out(IvSize + clear.size() + TagSize, Qt::Uninitialized);
    memcpy(out.data(), iv.constData(), IvSize);
    CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    int len = 0;
    // The order is fixed: the extra authenticated data goes in with a null output before the text,
    // and the tag exists only after the final step.
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, uc(key.constData()), uc(iv.constData())) != 1
        || EVP_EncryptUpdate(ctx.get(), nullptr, &len, uc(Aad.constData()), int(Aad.size())) != 1
        || EVP_EncryptUpdate(ctx.get(), uc(out.data()) + IvSize, &len, uc(clear.constData()), int(clear.size())) != 1
        || EVP_EncryptFinal_ex(ctx.get(), uc(out.data()) + IvSize + len, &len) != 1
        || EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, TagSize, uc(out.data()) + IvSize + clear.size()) != 1)
        return QByteArray();
    return out;
}

// *clear is assigned only after the final step has verified the tag, so a wrong key or altered
// bytes leave it untouched.
bool open(const QByteArray &key, const QByteArray &sealed, QByteArray *clear)
{
    // Exactly 28 bytes is valid, being a sealed empty text; anything shorter would make textSize
    // negative.
    if (sealed.size() < IvSize + TagSize)
        return false;
    const qsizetype textSize = sealed.size() - IvSize - TagSize;
    QByteArray out(textSize, Qt::Uninitialized);
    QByteArray tag = sealed.right(TagSize);
    CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    int len = 0;
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, uc(key.constData()), uc(sealed.constData())) != 1
        || EVP_DecryptUpdate(ctx.get(), nullptr, &len, uc(Aad.constData()), int(Aad.size())) != 1
        || EVP_DecryptUpdate(ctx.get(), uc(out.data()), &len, uc(sealed.constData()) + IvSize, int(textSize)) != 1
        || EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, TagSize, tag.data()) != 1
        || EVP_DecryptFinal_ex(ctx.get(), uc(out.data()) + len, &len) != 1)
        return false;
    *clear = out;
    return true;
}

void setOk(bool *ok, bool value)
{
    if (ok)
        *ok = value;
}

} // namespace

DataProtection::DataProtection(QList<std::shared_ptr<KeyStore>> stores)
    : m_stores(std::move(stores))
{
}

DataProtection *DataProtection::instance()
{
    // The order is the preference: the key file is used for sealing only when the Secret Service
    // gives no usable key. The object is never deleted, so it stays usable until the process ends.
    static DataProtection *protection = new DataProtection(
        {std::make_shared<SecretServiceStore>(), std::make_shared<KeyFileStore>(defaultKeyFilePath())});
    return protection;
}

QString DataProtection::defaultKeyFilePath()
{
    QString config = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
    if (config.isEmpty())
        config = QDir::homePath() + QStringLiteral("/.config");
    return config + QStringLiteral("/HalcyonbridgeApp/dataprotection.key");
}

bool DataProtection::isProtected(const QString &stored)
{
    return stored.startsWith(QLatin1String(Prefix));
}

QString DataProtection::protect(const QString &clearText, bool *ok) const
{
    QMutexLocker lock(&m_mutex);
    for (const auto &store : m_stores) {
        const QByteArray key = store->masterKey(true);
        // AES-256 reads 32 bytes from the key pointer whatever the array holds, so a key of
        // another size must not reach seal().
        if (key.size() != MasterKeySize)
            continue;
        const QByteArray sealed = seal(key, clearText.toUtf8());
        // A cipher failure ends the search instead of moving on to the next store's key.
        if (sealed.isEmpty())
            break;
        setOk(ok, true);
        return QLatin1String(Prefix) + QString::fromLatin1(sealed.toBase64());
    }
    qCWarning(lcPlatform) << "[DataProtection] no master key available; the secret is not stored";
    setOk(ok, false);
    return QString();
}

QString DataProtection::unprotect(const QString &stored, bool *ok) const
{
    if (!isProtected(stored)) {
        setOk(ok, true);
        return stored;
    }
    // sizeof counts the terminating null, so 7 - 1 = 6 characters are skipped. Malformed base64 is
    // refused as a whole rather than decoded with the bad characters left out.
    const auto decoded = QByteArray::fromBase64Encoding(stored.mid(int(sizeof(Prefix) - 1)).toLatin1(),
                                                        QByteArray::AbortOnBase64DecodingErrors);
    if (decoded) {
        QMutexLocker lock(&m_mutex);
        for (const auto &store : m_stores) {
            // No key is created here, since a new one could not open a value sealed earlier.
            const QByteArray key = store->masterKey(false);
            QByteArray clear;
            if (key.size() == MasterKeySize && open(key, *decoded, &clear)) {
                setOk(ok, true);
                return QString::fromUtf8(clear);
            }
        }
    }
    setOk(ok, false);
    return QString();
}
