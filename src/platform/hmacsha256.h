/*
 * Declares a move-free, single-use MAC object whose context lives exactly as long as the object.
 */
#pragma once

#include <QByteArray>
#include <QByteArrayView>

// Declared here so that including this header does not pull in OpenSSL's.
struct evp_mac_ctx_st;

// Incremental HMAC-SHA256 over OpenSSL.
class HmacSha256
{
public:
    explicit HmacSha256(QByteArrayView key);
    ~HmacSha256();
    // A copy would share m_ctx, and both destructors would free it.
    HmacSha256(const HmacSha256 &) = delete;
    HmacSha256 &operator=(const HmacSha256 &) = delete;

    void addData(QByteArrayView data);
    QByteArray result(); // 32 bytes; finishes the MAC

    static QByteArray mac(QByteArrayView key, QByteArrayView data);

private:
    evp_mac_ctx_st *m_ctx = nullptr;
};
