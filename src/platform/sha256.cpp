/*
 * Wraps one OpenSSL digest context that is started on construction, fed in pieces and finished
 * once; the static helpers run that cycle on a temporary object. Moving hands the context over and
 * leaves the source null, so a moved-from object needs reset() before it takes data again.
 */
#include "platform/sha256.h"

#include <openssl/evp.h>

namespace {
const EVP_MD *sha256Md()
{
    // Fetched once: implicit fetching by EVP_sha256() costs a lookup per init.
    static EVP_MD *md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return md;
}
}

Sha256::Sha256()
    : m_ctx(EVP_MD_CTX_new())
{
    reset();
}

Sha256::~Sha256()
{
    EVP_MD_CTX_free(m_ctx);
}

Sha256::Sha256(Sha256 &&other) noexcept
    : m_ctx(other.m_ctx)
{
    other.m_ctx = nullptr;
}

Sha256 &Sha256::operator=(Sha256 &&other) noexcept
{
    // Without this check, self-assignment would free the running digest and leave a null context.
    if (this != &other) {
        EVP_MD_CTX_free(m_ctx);
        m_ctx = other.m_ctx;
        other.m_ctx = nullptr;
    }
    return *this;
}

void Sha256::reset()
{
    if (!m_ctx)
        m_ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(m_ctx, sha256Md(), nullptr);
}

void Sha256::addData(const void *data, qint64 length)
{
    // A negative length is skipped too, as it would turn into a huge size_t.
    if (length > 0)
        EVP_DigestUpdate(m_ctx, data, size_t(length));
}

QByteArray Sha256::result()
{
    QByteArray out(32, Qt::Uninitialized);
    unsigned int len = 0;
    EVP_DigestFinal_ex(m_ctx, reinterpret_cast<unsigned char *>(out.data()), &len);
    return out;
}

QString Sha256::hexResult()
{
    return QString::fromLatin1(result().toHex());
}

QByteArray Sha256::hash(QByteArrayView data)
{
    Sha256 h;
    h.addData(data);
    return h.result();
}

QString Sha256::hexHash(QByteArrayView data)
{
    return QString::fromLatin1(hash(data).toHex());
}
