#pragma once

#include "protocol/transferprotocol.h"
#include "security/replaywindow.h"
#include "security/sharetoken.h"
#include "security/webauditlog.h"

#include <QList>
#include <QMutex>
#include <QObject>
#include <QPair>
#include <QSet>
#include <QString>
#include <QStringList>

#include <atomic>
#include <functional>

class DataProtection;

// The process-wide store of whom to trust: short links, the web visitors' audit log
// (memory only), the IP blacklist, trusted devices and the link-encryption
// settings, kept in "security_rules.json" (atomic, user-only). Also the link cipher's
// entry points. One mutex guards the state; signals are emitted after it is released.
class ShareSecurityManager : public QObject
{
    Q_OBJECT
public:
    // Wall-clock milliseconds since the epoch (token times, expiry, audit stamps).
    using Clock = std::function<qint64()>;

    static constexpr int MaxAuditLogs = 500;
    static constexpr int TokenLength = 10;
    static const char TokenAlphabet[];
    // Used when no key phrase is set; overridden by the setting "linkFallbackPhrase".
    static const char DefaultFallbackPhrase[];

    static ShareSecurityManager *instance();
    static QString storagePath();

    // Loads storagePath at once. protection null: DataProtection::instance().
    explicit ShareSecurityManager(const QString &storagePath, QObject *parent = nullptr);
    ShareSecurityManager(const QString &storagePath, const DataProtection *protection, Clock clock,
                         QObject *parent = nullptr);

    // Short links
    ShareToken createToken(const QString &shareId, const QString &subPath, bool isSingleFile,
                           const QString &displayName, int validHours);
    bool validateToken(const QString &token, ShareToken *out = nullptr) const;
    void revokeToken(const QString &token);
    QList<ShareToken> tokens() const;

    // Web visitors
    void addAuditLog(const QString &ip, const QString &action, const QString &target, const QString &detail);
    QList<WebAuditLog> auditLogs() const;
    void clearAuditLogs();

    // IP blacklist
    void blockIp(const QString &ip);
    void unblockIp(const QString &ip);
    bool isIpBlocked(const QString &ip) const;
    QStringList blockedIps() const;

    // Trusted senders: a device id together with the address it was trusted from.
    // Discovery announces ids in clear, so an id alone proves nothing: the same id
    // from another address is a stranger.
    bool isDeviceTrusted(const QString &deviceId, const QString &address) const;
    // Ignored when either is empty after trimming.
    void trustDevice(const QString &deviceId, const QString &address);

    // What became of a change on disk.
    enum class SaveResult {
        Saved,
        PhraseNotProtected, // no per-user key to protect the phrase: nothing written, kept for this run
        NotWritten,         // the file could not be written: kept for this run
    };

    // Settings
    void setEncryptionEnabled(bool enabled);
    SaveResult setEncryptionKeyPhrase(const QString &phrase);
    void setTrustPinEnabled(bool enabled);
    bool isEncryptionEnabled() const { return m_encryptionEnabled.load(); }
    // Empty when none is set, and while the stored phrase cannot be unsealed.
    QString encryptionKeyPhrase() const;
    bool isTrustPinEnabled() const { return m_trustPinEnabled.load(); }
    // The file holds a protected phrase this user's key cannot open (another
    // account's file, a lost key). Until a new phrase is set, the link key is a
    // random one of this run: sealed frames open nowhere and no frame opens here.
    bool isKeyPhraseLocked() const;

    // Link cipher: key from the phrase (or the fallback phrase when none is set).
    QByteArray linkKey() const;
    QByteArray encryptFrame(TransferProtocol::PacketType type, const QByteArray &payload) const;
    // False, the outputs untouched, for an envelope that does not open with the link key
    // and for one whose nonce was opened already under that key (a frame recorded and
    // sent again; the last ReplayWindow::DefaultCapacity per key are remembered).
    // Any thread.
    bool decryptFrame(const QByteArray &envelope, TransferProtocol::PacketType *type, QByteArray *payload) const;

Q_SIGNALS:
    void auditLogAdded(const WebAuditLog &log);
    void blockedIpsChanged();
    void tokensChanged();
    void securitySettingsChanged();

private:
    void load();
    SaveResult save(); // with the mutex held
    QString newTokenText() const;
    QString fallbackPhrase() const;

    const QString m_path;
    const DataProtection *const m_protection;
    const Clock m_clock;
    mutable QMutex m_mutex;
    QList<ShareToken> m_tokens;      // newest first
    QList<WebAuditLog> m_auditLog;   // newest first
    QSet<QString> m_blockedIps;
    std::atomic<bool> m_encryptionEnabled{false};
    QString m_keyPhrase;
    QString m_lockedPhrase;          // stored form kept as found while it cannot be unsealed
    QByteArray m_lockedKey;          // this run's random key while locked
    std::atomic<bool> m_trustPinEnabled{false};
    QSet<QPair<QString, QString>> m_trustedDevices; // (device id, address)
    mutable std::atomic<bool> m_fallbackWarned{false};
    mutable ReplayWindow m_openedNonces; // locks itself
};
