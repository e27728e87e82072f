#pragma once

#include "platform/dataprotection.h"

// A master key in a file readable by the user only (0600, folder 0700).
class KeyFileStore : public DataProtection::KeyStore
{
public:
    explicit KeyFileStore(const QString &path);
    QByteArray masterKey(bool create) override;

private:
    QByteArray readKey();
    bool createKey();

    const QString m_path;
    QByteArray m_key;
};
