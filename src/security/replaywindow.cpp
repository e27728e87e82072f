/*
 * Remembers recent nonces per key to detect repeats. admit fetches or creates the key's window,
 * moves it to the front and records the nonce, while contains only looks and leaves the order
 * alone. In each window the set answers lookups and the ring holds the same nonces in order of
 * arrival, to tell which to drop.
 */
#include "security/replaywindow.h"

#include <QtEndian>

// At least 1, since the ring index is taken modulo the capacity.
ReplayWindow::ReplayWindow(int capacity)
    : m_capacity(size_t(qMax(capacity, 1)))
{
}

ReplayWindow::Nonce ReplayWindow::nonceOf(QByteArrayView nonce)
{
    Q_ASSERT(nonce.size() == NonceSize);
    const auto *bytes = reinterpret_cast<const uchar *>(nonce.data());
    return Nonce{qFromUnaligned<quint64>(bytes), qFromUnaligned<quint64>(bytes + 8)};
}

bool ReplayWindow::contains(QByteArrayView key, QByteArrayView nonce)
{
    // The answer can be outdated once the mutex is released, so accepting a frame must rest on
    // admit.
    const Nonce n = nonceOf(nonce);
    QMutexLocker lock(&m_mutex);
    for (const Window &window : m_windows) {
        if (window.key == key)
            return window.seen.count(n) > 0;
    }
    return false;
}

bool ReplayWindow::admit(QByteArrayView key, QByteArrayView nonce)
{
    const Nonce n = nonceOf(nonce);
    QMutexLocker lock(&m_mutex);
    Window &window = windowOf(key);
    if (!window.seen.insert(n).second)
        return false;
    if (window.order.size() < m_capacity) {
        window.order.push_back(n);
        return true;
    }
    // With capacity 3 and A, B, C stored, D replaces A in slot 0 and next becomes 1, where B is
    // now the oldest. Set and ring must change together, or a dropped nonce would stay refused.
    window.seen.erase(window.order[window.next]);
    window.order[window.next] = n;
    window.next = (window.next + 1) % m_capacity;
    return true;
}

ReplayWindow::Window &ReplayWindow::windowOf(QByteArrayView key)
{
    for (auto it = m_windows.begin(); it != m_windows.end(); ++it) {
        if (it->key == key) {
            if (it != m_windows.begin())
                m_windows.splice(m_windows.begin(), m_windows, it);
            return m_windows.front();
        }
    }
    if (m_windows.size() >= size_t(KeysKept))
        m_windows.pop_back();
    m_windows.emplace_front();
    m_windows.front().key = key.toByteArray();
    return m_windows.front();
}
