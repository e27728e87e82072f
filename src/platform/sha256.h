#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

struct evp_md_ctx_st;

// Incremental SHA-256 over OpenSSL (SHA-NI where the CPU has it). Every digest of
// file data in the program goes through this class.
class Sha256
{
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256 &) = delete;
    Sha256 &operator=(const Sha256 &) = delete;
    Sha256(Sha256 &&other) noexcept;
    Sha256 &operator=(Sha256 &&other) noexcept;

    void reset();
    void addData(const void *data, qint64 length);
    void addData(QByteArrayView data) { addData(data.data(), data.size()); }

    // Finishes the digest (32 bytes); the object must be reset before reuse.
    QByteArray result();
    QString hexResult();

    static QByteArray hash(QByteArrayView data);
    static QString hexHash(QByteArrayView data);

private:
    evp_md_ctx_st *m_ctx = nullptr;
};
