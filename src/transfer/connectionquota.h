#pragma once

#include <QHash>
#include <QObject>
#include <QSet>
#include <QString>

class QAbstractSocket;

// How many connections each address may hold open at once, so that one host cannot
// take every slot of a server. A socket admitted counts against its address until it
// has disconnected (a reply still on its way keeps it counted) or is destroyed,
// whatever hands it on meanwhile. Main thread only.
class ConnectionQuota : public QObject
{
    Q_OBJECT
public:
    ConnectionQuota(int perAddress, const char *owner, QObject *parent = nullptr);

    int perAddress() const { return m_perAddress; }
    // Counts socket against address and returns true, or returns false (counting
    // nothing) when address already holds perAddress connections; the caller closes
    // a refused socket at once.
    bool admit(QAbstractSocket *socket, const QString &address);
    int openConnections(const QString &address) const { return m_open.value(address); }

private:
    void release(QObject *socket);

    const int m_perAddress;
    const char *const m_owner; // class tag of the log lines
    QHash<QString, int> m_open;
    QHash<QObject *, QString> m_counted; // admitted socket -> its address
    QSet<QString> m_refusing; // logged once until the address falls below its quota
};
