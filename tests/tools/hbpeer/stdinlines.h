#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

class QSocketNotifier;

// Commands typed to a running hb-peer: one line of stdin at a time, as
// "verb argument". closed() follows the end of input.
class StdinLines : public QObject
{
    Q_OBJECT
public:
    explicit StdinLines(QObject *parent = nullptr);

Q_SIGNALS:
    void lineReceived(const QString &verb, const QString &argument);
    void closed();

private:
    void onReadable();

    QSocketNotifier *m_notifier = nullptr;
    QByteArray m_pending;
};
