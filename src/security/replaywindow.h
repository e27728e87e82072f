#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QMutex>

#include <list>
#include <unordered_set>
#include <vector>

// The nonces of sealed frames already opened, per link key, so that a frame recorded
// on the way and sent again is not taken twice. Each key keeps the last `capacity`
// nonces (the oldest is forgotten first), and the windows of the last KeysKept keys
// are kept, so memory stays bounded whatever arrives; only frames whose tag was
// right are ever recorded. Thread-safe: one check-and-record is atomic.
class ReplayWindow
{
public:
    static constexpr int DefaultCapacity = 65536;
    static constexpr int KeysKept = 4;
    static constexpr int NonceSize = 16;

    explicit ReplayWindow(int capacity = DefaultCapacity);

    // True, and nonce remembered, the first time it is seen under key; false when it is
    // one of the last `capacity` nonces seen under that key. nonce is NonceSize bytes.
    bool admit(QByteArrayView key, QByteArrayView nonce);
    // Whether admit() would refuse nonce now; records nothing.
    bool contains(QByteArrayView key, QByteArrayView nonce);

private:
    struct Nonce
    {
        quint64 high = 0;
        quint64 low = 0;
        bool operator==(const Nonce &other) const { return high == other.high && low == other.low; }
    };
    struct NonceHash
    {
        size_t operator()(const Nonce &n) const { return size_t(n.high ^ (n.low * 0x9E3779B97F4A7C15ULL)); }
    };
    struct Window
    {
        QByteArray key;
        std::vector<Nonce> order; // ring of the nonces seen, the oldest at `next` once full
        size_t next = 0;
        std::unordered_set<Nonce, NonceHash> seen;
    };

    static Nonce nonceOf(QByteArrayView nonce);
    Window &windowOf(QByteArrayView key); // the mutex held

    const size_t m_capacity;
    QMutex m_mutex;
    std::list<Window> m_windows; // most recently used first
};
