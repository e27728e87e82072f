/*
 * Counts open sockets per address: admit() adds one, and release() takes it off when the socket
 * disconnects or is destroyed. Both signals may come for one socket, so m_counted records which
 * sockets still count and the second finds nothing.
 */
#include "transfer/connectionquota.h"

#include "transfer/transferlogging.h"

#include <QAbstractSocket>

ConnectionQuota::ConnectionQuota(int perAddress, const char *owner, QObject *parent)
    : QObject(parent)
    , m_perAddress(perAddress)
    , m_owner(owner)
{
}

bool ConnectionQuota::admit(QAbstractSocket *socket, const QString &address)
{
    // A new address is inserted with 0, and the reference lets the increment below write into the
    // table.
    int &open = m_open[address];
    if (open >= m_perAddress) {
        if (!m_refusing.contains(address)) {
            m_refusing.insert(address);
            qCWarning(lcTransfer).noquote() << QStringLiteral("[%1]").arg(QLatin1String(m_owner)) << address
                                            << "holds" << open << "connections already: further ones are closed";
        }
        return false;
    }
    ++open;
    m_counted.insert(socket, address);
    connect(socket, &QAbstractSocket::disconnected, this, [this, socket] { release(socket); });
    connect(socket, &QObject::destroyed, this, [this, socket] { release(socket); });
    return true;
}

// The pointer serves only as a key, because on destroyed the socket part of the object is already
// gone.
void ConnectionQuota::release(QObject *socket)
{
    const auto counted = m_counted.constFind(socket);
    if (counted == m_counted.cend())
        return; // released already
    const QString address = *counted;
    m_counted.erase(counted);
    const auto it = m_open.find(address);
    if (it != m_open.end() && --*it <= 0)
        m_open.erase(it);
    if (m_open.value(address) < m_perAddress)
        m_refusing.remove(address);
}
