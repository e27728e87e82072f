/*
 * Computes HMAC-SHA256 by feeding data piecewise into an OpenSSL MAC context that the object owns.
 * The constructor sets the key, addData() may follow any number of times, and result() ends the
 * sequence; mac() runs all three steps for data already in one piece.
 */
#include "platform/hmacsha256.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

namespace {
EVP_MAC *hmacAlgorithm()
{
    // Fetched once and kept for the life of the process, since a fetch is a comparatively costly
    // lookup.
    static EVP_MAC *mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    return mac;
}
}

HmacSha256::HmacSha256(QByteArrayView key)
    : m_ctx(EVP_MAC_CTX_new(hmacAlgorithm()))
{
    // A writable array, because the parameter constructor takes a non-const char pointer; the
    // length 0 below makes it use strlen().
    char digest[] = "SHA256";
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_end(),
    };
    EVP_MAC_init(m_ctx, reinterpret_cast<const unsigned char *>(key.data()), size_t(key.size()), params);
}

HmacSha256::~HmacSha256()
{
    EVP_MAC_CTX_free(m_ctx);
}

void HmacSha256::addData(QByteArrayView data)
{
    if (!data.isEmpty())
        EVP_MAC_update(m_ctx, reinterpret_cast<const unsigned char *>(data.data()), size_t(data.size()));
}

QByteArray HmacSha256::result()
{
    QByteArray out(32, Qt::Uninitialized);
    size_t len = 0;
    EVP_MAC_final(m_ctx, reinterpret_cast<unsigned char *>(out.data()), &len, size_t(out.size()));
    out.resize(qsizetype(len));
    return out;
}

QByteArray HmacSha256::mac(QByteArrayView key, QByteArrayView data)
{
    HmacSha256 h(key);
    h.addData(data);
    return h.result();
}
