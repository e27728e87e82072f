#pragma once

#include <QByteArray>
#include <QList>
#include <QMutex>
#include <QString>

#include <memory>

// Per-user protection of stored secrets (key phrases, share passwords): AES-256-GCM
// under a master key that only this user can read. A protected value is text that
// begins with our prefix; any other text is a value stored in clear by an older
// version and is returned as it is. A protected value that cannot be opened (another
// user's, another key's, altered) is reported as a failure so callers fail closed.
class DataProtection
{
public:
    // Where a master key lives. Implementations cache what they found.
    class KeyStore
    {
    public:
        virtual ~KeyStore() = default;
        // The 32-byte master key; with create, one is made when there is none yet.
        // Empty when this store cannot give one.
        virtual QByteArray masterKey(bool create) = 0;
    };

    // protect() uses the first store that gives a key; unprotect() tries the existing
    // key of each store in turn, so values sealed while the first store was
    // unreachable still open later.
    explicit DataProtection(QList<std::shared_ptr<KeyStore>> stores);

    // The user's: the Secret Service when one is reachable, else defaultKeyFilePath().
    static DataProtection *instance();
    // A 0600 file in a 0700 folder of the user's config folder.
    static QString defaultKeyFilePath();

    // The protected form of clearText; empty with *ok false when no key can be had.
    QString protect(const QString &clearText, bool *ok = nullptr) const;
    // The clear text of a protected value, or the value itself when it is not
    // protected; empty with *ok false when a protected value does not open.
    QString unprotect(const QString &stored, bool *ok = nullptr) const;
    static bool isProtected(const QString &stored);

private:
    const QList<std::shared_ptr<KeyStore>> m_stores;
    mutable QMutex m_mutex; // stores are asked one caller at a time
};
