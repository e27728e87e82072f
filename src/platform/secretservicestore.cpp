// libsecret (GLib) first: Qt's "signals" keyword would break GLib's headers.
#include <libsecret/secret.h>

#include "platform/secretservicestore.h"

#include "platform/cryptoutils.h"
#include "platform/platformlogging.h"

#include <QFileInfo>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

// In bytes. The entry holds the key as Base64, so 32 bytes become 44 characters.
constexpr int KeySize = 32;
const char Purpose[] = "dataprotection-master-key";

// Lookup and store share this schema and the same purpose value, so what one writes the other
// finds. The entry with a null name ends the attribute list.
const SecretSchema *schema()
{
    static const SecretSchema s = {
        "org.halcyonbridge.DataProtection",
        SECRET_SCHEMA_NONE,
        {{"purpose", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SecretSchemaAttributeType(0)}},
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    };
    return &s;
}

// Cancels a blocking libsecret call that takes longer than the timeout (a hung
// service, or a keyring waiting for an unlock nobody answers).
class Deadline
{
public:
    explicit Deadline(int timeoutMs)
        : m_cancellable(g_cancellable_new())
        , m_watch([this, timeoutMs] {
            std::unique_lock<std::mutex> lock(m_mutex);
            // The predicate covers a call that finishes before this thread starts waiting, as well
            // as spurious wakeups. It is false only when the time ran out with the call still
            // going.
            if (!m_done.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return m_finished; }))
                g_cancellable_cancel(m_cancellable);
        })
    {
    }
    // Wakes the thread early, so a quick call does not wait out the timeout. The join must come
    // before the unref, because the thread may still be cancelling the object.
    ~Deadline()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_finished = true;
        }
        m_done.notify_all();
        m_watch.join();
        g_object_unref(m_cancellable);
    }
    GCancellable *cancellable() const { return m_cancellable; }

private:
    GCancellable *m_cancellable;
    std::mutex m_mutex;
    std::condition_variable m_done;
    bool m_finished = false;
    // Declared last because members are initialised in this order and the thread uses the others
    // as soon as it starts.
    std::thread m_watch;
};

} // namespace

SecretServiceStore::SecretServiceStore(int timeoutMs)
    : m_timeoutMs(timeoutMs)
{
}

bool SecretServiceStore::sessionBusAvailable()
{
    if (!qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
        return true;
    // Without an address GLib would also try X11 autolaunch, which may start a bus
    // of its own or wait; only the standard per-user socket is taken.
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    return !runtime.isEmpty() && QFileInfo::exists(runtime + QStringLiteral("/bus"));
}

// Returns the cached key, or looks it up and, if asked, creates it; empty means no key is
// available. A failed call or a missing bus sets m_unreachable, which ends further attempts by
// this object. A merely absent entry does not, so a later call with create can still add one.
QByteArray SecretServiceStore::masterKey(bool create)
{
    if (!m_key.isEmpty() || m_unreachable)
        return m_key;
    if (!sessionBusAvailable()) {
        m_unreachable = true;
        return m_key;
    }

    GError *error = nullptr;
    gchar *found = nullptr;
    {
        // The inner scope ends the watch as soon as the call returns. Lookup and store each get a
        // full timeout, so with 5000 ms a creating call can take about 10 s.
        Deadline deadline(m_timeoutMs);
        found = secret_password_lookup_sync(schema(), deadline.cancellable(), &error, "purpose", Purpose, nullptr);
    }
    if (error) {
        qCWarning(lcPlatform) << "[SecretServiceStore] Secret Service not usable:" << error->message;
        g_error_free(error);
        m_unreachable = true;
        return m_key;
    }
    if (found) {
        // Strict decoding rejects stray characters instead of skipping them. An entry that is not
        // a key returns empty even with create set, so it is not overwritten.
        const auto key = QByteArray::fromBase64Encoding(QByteArray(found), QByteArray::AbortOnBase64DecodingErrors);
        // This clears the secret text before releasing it, which a plain g_free() would not do.
        secret_password_free(found);
        if (key && key.decoded.size() == KeySize)
            m_key = *key;
        else
            qCWarning(lcPlatform) << "[SecretServiceStore] the Secret Service entry is not a key; ignored";
        return m_key;
    }
    if (!create)
        return m_key;

    const QByteArray key = CryptoUtils::systemRandomBytes(KeySize);
    gboolean stored = false;
    {
        Deadline deadline(m_timeoutMs);
        // libsecret takes the password as NUL-terminated text; raw key bytes may contain a zero
        // and would be cut short there, hence the Base64.
        stored = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, "Halcyonbridge data protection key",
                                            key.toBase64().constData(), deadline.cancellable(), &error,
                                            "purpose", Purpose, nullptr);
    }
    if (!stored || error) {
        qCWarning(lcPlatform) << "[SecretServiceStore] cannot store a key in the Secret Service:"
                              << (error ? error->message : "unknown error");
        if (error)
            g_error_free(error);
        m_unreachable = true;
        return m_key;
    }
    // Kept only once stored; otherwise data could be protected with a key that is gone after the
    // process ends.
    m_key = key;
    return m_key;
}
