/*
 * Holds the sharing rules in memory and mirrors them to one JSON file. The constructor fills the
 * members through load(). After that, a change to links, blocked addresses, trusted devices or
 * settings is made under m_mutex, and save() rewrites the whole file before the lock is released.
 * Queries take the same mutex and hand out copies, apart from the two atomic flags, which are read
 * without it. Frames take their key from linkKey(), which picks the locked key, the user's phrase
 * or the fallback phrase, in that order; decryptFrame() also consults the window of nonces already
 * opened.
 */
#include "security/sharesecuritymanager.h"

#include "platform/settingsstore.h"

#include "platform/cryptoutils.h"
#include "platform/dataprotection.h"
#include "security/linkcipher.h"
#include "security/securitylogging.h"
#include "security/securityutils.h"

#include <QDateTime>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QSettings>

#include <algorithm>

// decryptFrame() cuts the first NonceSize bytes off an envelope and hands them to the window, so
// both classes must agree on that length.
static_assert(ReplayWindow::NonceSize == LinkCipher::NonceSize, "the window keeps the envelope's nonce");

const char ShareSecurityManager::TokenAlphabet[] = "23456789ABCDEFGHJKLMNPQRSTUVWXYZ";
const char ShareSecurityManager::DefaultFallbackPhrase[] = "Halcyonbridge-LAN-link-v1";
static_assert(sizeof(ShareSecurityManager::TokenAlphabet) - 1 == 32, "tokens draw 5 bits a character");
static_assert(sizeof(ShareSecurityManager::DefaultFallbackPhrase) - 1 == 25, "the fallback phrase is 25 ASCII characters");

namespace {
constexpr qint64 MsPerHour = 3600000;

qint64 wallClockMs()
{
    return QDateTime::currentMSecsSinceEpoch();
}

// QSet has no stable iteration order; sorting makes equal sets produce equal text in the file.
QStringList sortedList(const QSet<QString> &set)
{
    QStringList list(set.begin(), set.end());
    list.sort();
    return list;
}

// {"deviceId", "ip"} objects; entries missing either are dropped. Bare ids of an
// older file ("trustedDeviceIds") carry no address and are not read at all.
QSet<QPair<QString, QString>> trustedDevicesFrom(const QJsonValue &array)
{
    QSet<QPair<QString, QString>> devices;
    for (const QJsonValue &v : array.toArray()) {
        const QJsonObject o = v.toObject();
        // Trimmed as in trustDevice(), so pairs from the file and pairs added at run time compare
        // equal.
        const QPair<QString, QString> device{o.value(QLatin1String("deviceId")).toString().trimmed(),
                                             o.value(QLatin1String("ip")).toString().trimmed()};
        if (!device.first.isEmpty() && !device.second.isEmpty())
            devices.insert(device);
    }
    return devices;
}

// Sorted by id, then by address, for the same stable file content as sortedList().
QJsonArray trustedDevicesJson(const QSet<QPair<QString, QString>> &devices)
{
    QList<QPair<QString, QString>> sorted(devices.begin(), devices.end());
    std::sort(sorted.begin(), sorted.end());
    QJsonArray array;
    for (const auto &device : std::as_const(sorted))
        array.append(QJsonObject{{QStringLiteral("deviceId"), device.first}, {QStringLiteral("ip"), device.second}});
    return array;
}

// A missing or non-array value gives an empty set. Elements that are not strings read as "" and
// are dropped with the blank ones; duplicates collapse.
QSet<QString> trimmedSet(const QJsonValue &array)
{
    QSet<QString> set;
    for (const QJsonValue &v : array.toArray()) {
        const QString s = v.toString().trimmed();
        if (!s.isEmpty())
            set.insert(s);
    }
    return set;
}
} // namespace

// The local static is initialised once even when several threads arrive together. The object
// belongs to the thread that calls this first, which matters for queued signal delivery.
ShareSecurityManager *ShareSecurityManager::instance()
{
    static ShareSecurityManager *manager = new ShareSecurityManager(storagePath());
    return manager;
}

QString ShareSecurityManager::storagePath()
{
    return SecurityUtils::appDataFilePath(QStringLiteral("security_rules.json"));
}

// The null protection and the empty clock are replaced by their defaults in the constructor below.
ShareSecurityManager::ShareSecurityManager(const QString &storagePath, QObject *parent)
    : ShareSecurityManager(storagePath, nullptr, Clock(), parent)
{
}

ShareSecurityManager::ShareSecurityManager(const QString &storagePath, const DataProtection *protection, Clock clock,
                                           QObject *parent)
    : QObject(parent)
    , m_path(storagePath)
    , m_protection(protection ? protection : DataProtection::instance())
    , m_clock(clock ? std::move(clock) : Clock(wallClockMs))
{
    // Must come after the initialisers: load() reads m_path, unseals with m_protection and
    // compares expiry times with m_clock.
    load();
}

// ---- short links ----

QString ShareSecurityManager::newTokenText() const
{
    QString token;
    token.reserve(TokenLength);
    // The shift keeps the top five of 32 random bits, a number from 0 to 31, so each character is
    // equally likely: 0x08000000 gives 1, which is '3', and 0xFFFFFFFF gives 31, which is 'Z'. Ten
    // characters carry 50 random bits.
    for (int i = 0; i < TokenLength; ++i)
        token.append(QLatin1Char(TokenAlphabet[QRandomGenerator::system()->generate() >> 27]));
    return token;
}

ShareToken ShareSecurityManager::createToken(const QString &shareId, const QString &subPath, bool isSingleFile,
                                             const QString &displayName, int validHours)
{
    ShareToken t;
    t.token = newTokenText();
    t.shareId = shareId;
    t.subPath = subPath;
    t.isSingleFile = isSingleFile;
    t.displayName = displayName;
    t.createdAt = m_clock();
    // Zero or negative hours make a link that does not expire. The product is 64-bit: 600 hours
    // are 2160000000 ms, more than a 32-bit int holds.
    t.expiresAt = validHours > 0 ? t.createdAt + qint64(validHours) * MsPerHour : 0;
    {
        // The inner scope ends the lock before the signal. QMutex is not recursive, so a directly
        // connected slot that calls tokens() would deadlock if it were still held.
        QMutexLocker lock(&m_mutex);
        m_tokens.prepend(t);
        save();
    }
    Q_EMIT tokensChanged();
    return t;
}

// Compares through constantTimeEquals() rather than ==, so that response time should not tell how
// much of a guess was right. An unknown link and an expired one both give false, and *out is
// written on success only.
bool ShareSecurityManager::validateToken(const QString &token, ShareToken *out) const
{
    const QByteArray wanted = token.toUtf8();
    const qint64 now = m_clock();
    QMutexLocker lock(&m_mutex);
    for (const ShareToken &t : m_tokens) {
        if (!CryptoUtils::constantTimeEquals(t.token.toUtf8(), wanted))
            continue;
        // With expiresAt 5000 the link still works at 5000 and is refused from 5001. It stays in
        // the list until it is revoked or the next load() skips it.
        if (t.expiresAt > 0 && t.expiresAt < now)
            return false;
        if (out)
            *out = t;
        return true;
    }
    return false;
}

// An unknown token removes nothing, but the file is still rewritten and the signal still sent.
void ShareSecurityManager::revokeToken(const QString &token)
{
    {
        QMutexLocker lock(&m_mutex);
        const auto it = std::find_if(m_tokens.begin(), m_tokens.end(),
                                     [&](const ShareToken &t) { return t.token == token; });
        if (it != m_tokens.end())
            m_tokens.erase(it);
        save();
    }
    Q_EMIT tokensChanged();
}

// The copy lets callers iterate without the lock. Links that expired during this run are included.
QList<ShareToken> ShareSecurityManager::tokens() const
{
    QMutexLocker lock(&m_mutex);
    return m_tokens;
}

// ---- audit log ----

void ShareSecurityManager::addAuditLog(const QString &ip, const QString &action, const QString &target,
                                       const QString &detail)
{
    const WebAuditLog log{m_clock(), ip, action, target, detail};
    {
        QMutexLocker lock(&m_mutex);
        m_auditLog.prepend(log);
        // At the limit of 500 the next entry pushes out the oldest, at the end of the list.
        // Nothing is saved here.
        while (m_auditLog.size() > MaxAuditLogs)
            m_auditLog.removeLast();
    }
    Q_EMIT auditLogAdded(log);
}

QList<WebAuditLog> ShareSecurityManager::auditLogs() const
{
    QMutexLocker lock(&m_mutex);
    return m_auditLog;
}

// Emits no signal, so a view that shows the log has to refresh itself.
void ShareSecurityManager::clearAuditLogs()
{
    QMutexLocker lock(&m_mutex);
    m_auditLog.clear();
}

// ---- blacklist ----

void ShareSecurityManager::blockIp(const QString &ip)
{
    // Addresses are compared as text, here and in isIpBlocked(): only surrounding blanks are
    // ignored, so callers must spell an address the same way each time.
    const QString address = ip.trimmed();
    if (address.isEmpty())
        return;
    {
        QMutexLocker lock(&m_mutex);
        m_blockedIps.insert(address);
        save();
    }
    Q_EMIT blockedIpsChanged();
}

void ShareSecurityManager::unblockIp(const QString &ip)
{
    {
        QMutexLocker lock(&m_mutex);
        m_blockedIps.remove(ip.trimmed());
        save();
    }
    Q_EMIT blockedIpsChanged();
}

bool ShareSecurityManager::isIpBlocked(const QString &ip) const
{
    QMutexLocker lock(&m_mutex);
    return m_blockedIps.contains(ip.trimmed());
}

// The order is unspecified and may differ between calls; sort before showing it.
QStringList ShareSecurityManager::blockedIps() const
{
    QMutexLocker lock(&m_mutex);
    return QStringList(m_blockedIps.begin(), m_blockedIps.end());
}

// ---- trusted devices ----

bool ShareSecurityManager::isDeviceTrusted(const QString &deviceId, const QString &address) const
{
    QMutexLocker lock(&m_mutex);
    // Compared exactly as given, whereas trustDevice() stores trimmed values, so pass both without
    // surrounding blanks.
    return m_trustedDevices.contains({deviceId, address});
}

// Trusting the same id from a second address adds a pair and leaves the first in force. No signal
// is emitted.
void ShareSecurityManager::trustDevice(const QString &deviceId, const QString &address)
{
    const QPair<QString, QString> device{deviceId.trimmed(), address.trimmed()};
    if (device.first.isEmpty() || device.second.isEmpty())
        return;
    QMutexLocker lock(&m_mutex);
    m_trustedDevices.insert(device);
    save();
}

// ---- settings ----

void ShareSecurityManager::setEncryptionEnabled(bool enabled)
{
    {
        QMutexLocker lock(&m_mutex);
        // The flag is atomic so that isEncryptionEnabled() can skip the mutex; the lock is held
        // here for save().
        m_encryptionEnabled = enabled;
        save();
    }
    Q_EMIT securitySettingsChanged();
}

ShareSecurityManager::SaveResult ShareSecurityManager::setEncryptionKeyPhrase(const QString &phrase)
{
    SaveResult result;
    {
        QMutexLocker lock(&m_mutex);
        m_keyPhrase = phrase;
        // The locked state has to go before save(), which would otherwise write the old sealed
        // phrase back in place of the new one.
        m_lockedPhrase.clear();
        m_lockedKey.clear();
        // Arms the warning in linkKey() again, in case the new phrase is empty and the fallback
        // comes back into use.
        m_fallbackWarned = false;
        result = save();
    }
    Q_EMIT securitySettingsChanged();
    return result;
}

void ShareSecurityManager::setTrustPinEnabled(bool enabled)
{
    {
        QMutexLocker lock(&m_mutex);
        m_trustPinEnabled = enabled;
        save();
    }
    Q_EMIT securitySettingsChanged();
}

QString ShareSecurityManager::encryptionKeyPhrase() const
{
    QMutexLocker lock(&m_mutex);
    return m_keyPhrase;
}

bool ShareSecurityManager::isKeyPhraseLocked() const
{
    QMutexLocker lock(&m_mutex);
    // A non-empty m_lockedKey is what marks the locked state; linkKey() and save() test the same
    // thing.
    return !m_lockedKey.isEmpty();
}

// ---- link cipher ----

QString ShareSecurityManager::fallbackPhrase() const
{
    // Looked up on each call and not cached. Two devices without a key phrase understand each
    // other only if this yields the same text on both.
    const QString phrase = SettingsStore::open()
                               ->value(QStringLiteral("linkFallbackPhrase"))
                               .toString();
    return phrase.isEmpty() ? QString::fromLatin1(DefaultFallbackPhrase) : phrase;
}

QByteArray ShareSecurityManager::linkKey() const
{
    QString phrase;
    {
        QMutexLocker lock(&m_mutex);
        // Tested before the phrase: m_keyPhrase is empty after a failed unseal, and going on would
        // seal frames with the widely shared fallback phrase.
        if (!m_lockedKey.isEmpty())
            return m_lockedKey;
        phrase = m_keyPhrase;
    }
    if (phrase.isEmpty()) {
        // exchange() returns the previous value, so only the first of several threads logs the
        // warning.
        if (!m_fallbackWarned.exchange(true))
            qCWarning(lcSecurity) << "[ShareSecurityManager] no key phrase set: the link key comes from the"
                                     " fallback phrase, which every installation may share";
        phrase = fallbackPhrase();
    }
    // The key is derived anew on each call, outside the mutex, so the derivation does not hold up
    // other users of the store.
    return LinkCipher::deriveKey(phrase);
}

QByteArray ShareSecurityManager::encryptFrame(TransferProtocol::PacketType type, const QByteArray &payload) const
{
    return LinkCipher::seal(linkKey(), quint8(type), payload);
}

bool ShareSecurityManager::decryptFrame(const QByteArray &envelope, TransferProtocol::PacketType *type,
                                        QByteArray *payload) const
{
    quint8 innerType = 0;
    QByteArray inner;
    const QByteArray key = linkKey();
    // first() must not be asked for more bytes than there are; qMin() gives a short envelope a
    // short view, which the size test then refuses. The view points into the envelope and copies
    // nothing.
    const QByteArrayView nonce = QByteArrayView(envelope).first(qMin<qsizetype>(envelope.size(), LinkCipher::NonceSize));
    // A replayed frame is refused before any work is spent on it. Only an envelope whose
    // tag is right is recorded, so only ours fill the window; frames opened on several
    // workers at once meet in the window, which is thread-safe.
    if (nonce.size() < LinkCipher::NonceSize || m_openedNonces.contains(key, nonce))
        return false;
    // The caller's payload buffer is offered for reuse, and given back on a failure.
    const bool lend = payload && payload != &envelope;
    // If payload and envelope are the same array, a swap would empty the envelope before open()
    // reads it; inner then starts out empty instead.
    if (lend)
        inner.swap(*payload);
    if (!LinkCipher::open(key, envelope, &innerType, &inner)) {
        if (lend)
            inner.swap(*payload);
        return false;
    }
    if (!m_openedNonces.admit(key, nonce)) {
        // The same envelope, opened on another thread at this very moment: *payload
        // comes back holding these bytes.
        if (lend)
            inner.swap(*payload);
        return false;
    }
    // Reverses the quint8 cast in encryptFrame(), sign included: 255 becomes -1, while 5 stays 5.
    if (type)
        *type = TransferProtocol::PacketType(qint8(innerType));
    // Assigned last because payload may be the envelope itself, whose bytes the nonce view needs
    // until admit() has run.
    if (payload)
        *payload = std::move(inner);
    return true;
}

// ---- storage ----

void ShareSecurityManager::load()
{
    // A file that cannot be opened, as on a first run, leaves the defaults: no links, no blocked
    // addresses, encryption off.
    QFile file(m_path);
    if (!file.open(QIODevice::ReadOnly))
        return;
    const QJsonDocument doc = QJsonDocument::fromJson(file.readAll());
    file.close();
    if (!doc.isObject())
        return;
    const QJsonObject root = doc.object();
    const qint64 now = m_clock();

    QMutexLocker lock(&m_mutex);
    m_tokens.clear();
    for (const QJsonValue &v : root.value(QLatin1String("tokens")).toArray()) {
        const ShareToken t = ShareToken::fromJson(v.toObject());
        // Expired links are skipped here but stay in the file until the next save(). Appending
        // keeps the stored order, newest first.
        if (!t.token.isEmpty() && (t.expiresAt == 0 || t.expiresAt > now))
            m_tokens.append(t);
    }
    m_blockedIps = trimmedSet(root.value(QLatin1String("blockedIps")));
    m_encryptionEnabled = root.value(QLatin1String("encryptionEnabled")).toBool(false);

    const QString stored = root.value(QLatin1String("encryptionKeyPhrase")).toString();
    bool ok = false;
    const QString phrase = m_protection->unprotect(stored, &ok);
    if (ok) {
        m_keyPhrase = phrase;
    } else {
        // Fail closed: no frame opens and nothing sealed here opens elsewhere, and
        // the stored value stays as it is until the user sets a new phrase.
        m_lockedPhrase = stored;
        m_lockedKey = CryptoUtils::systemRandomBytes(LinkCipher::KeySize);
        qCWarning(lcSecurity) << "[ShareSecurityManager] the stored key phrase cannot be unsealed by this user's"
                                 " key; encrypted frames will not open until a new phrase is set";
    }
    m_trustPinEnabled = root.value(QLatin1String("trustPinEnabled")).toBool(false);
    m_trustedDevices = trustedDevicesFrom(root.value(QLatin1String("trustedDevices")));
}

// Writes the members out in full, so a new persistent field must be added both here and in load(),
// or the next save drops it from the file.
ShareSecurityManager::SaveResult ShareSecurityManager::save()
{
    QString storedPhrase;
    // While locked, an unrelated change such as blockIp() must carry the sealed phrase over
    // unchanged; m_keyPhrase is empty then and would erase it.
    if (!m_lockedKey.isEmpty()) {
        storedPhrase = m_lockedPhrase;
    } else if (!m_keyPhrase.isEmpty()) {
        bool ok = false;
        storedPhrase = m_protection->protect(m_keyPhrase, &ok);
        if (!ok) {
            // Never in clear: keep the change in memory for this run, as when the
            // file cannot be written.
            qCWarning(lcSecurity) << "[ShareSecurityManager] the key phrase cannot be protected;"
                                  << m_path << "not written";
            return SaveResult::PhraseNotProtected;
        }
    }

    QJsonArray tokens;
    for (const ShareToken &t : std::as_const(m_tokens))
        tokens.append(t.toJson());
    QJsonObject root;
    root.insert(QStringLiteral("tokens"), tokens);
    root.insert(QStringLiteral("blockedIps"), QJsonArray::fromStringList(sortedList(m_blockedIps)));
    root.insert(QStringLiteral("encryptionEnabled"), m_encryptionEnabled.load());
    root.insert(QStringLiteral("encryptionKeyPhrase"), storedPhrase);
    root.insert(QStringLiteral("trustPinEnabled"), m_trustPinEnabled.load());
    root.insert(QStringLiteral("trustedDevices"), trustedDevicesJson(m_trustedDevices));
    // The last argument restricts the file to the user, since it holds working link tokens. On
    // failure the members keep the change, and it is written with the next save that succeeds.
    if (!SecurityUtils::writeFileAtomically(m_path, QJsonDocument(root).toJson(QJsonDocument::Indented), true)) {
        qCWarning(lcSecurity) << "[ShareSecurityManager] cannot write" << m_path;
        return SaveResult::NotWritten;
    }
    return SaveResult::Saved;
}
