#pragma once

#include "platform/dataprotection.h"

// A master key kept by the desktop's Secret Service (GNOME Keyring, KWallet, ...)
// through libsecret. Without a session bus it gives nothing and never blocks; a
// service that does not answer within the timeout is given up for this run.
class SecretServiceStore : public DataProtection::KeyStore
{
public:
    explicit SecretServiceStore(int timeoutMs = 5000);
    QByteArray masterKey(bool create) override;

    // A session bus address is set, or the per-user bus socket exists.
    static bool sessionBusAvailable();

private:
    const int m_timeoutMs;
    QByteArray m_key;
    bool m_unreachable = false;
};
