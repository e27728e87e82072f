/*
 * Cuts stdin into lines without blocking the event loop: the notifier calls onReadable() when
 * there is input, which reads once and emits a signal for each complete line, keeping an
 * unfinished one in m_pending for the next read.
 */
#include "stdinlines.h"

#include <QSocketNotifier>

#include <unistd.h>

StdinLines::StdinLines(QObject *parent)
    : QObject(parent)
    , m_notifier(new QSocketNotifier(STDIN_FILENO, QSocketNotifier::Read, this))
{
    connect(m_notifier, &QSocketNotifier::activated, this, &StdinLines::onReadable);
}

void StdinLines::onReadable()
{
    char buffer[4096];
    const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n <= 0) {
        // At the end of input the descriptor stays readable, so the notifier would fire without
        // end if it were left on. A read error is treated the same way.
        m_notifier->setEnabled(false);
        Q_EMIT closed();
        return;
    }
    m_pending.append(buffer, int(n));
    int end;
    while ((end = m_pending.indexOf('\n')) >= 0) {
        // Decoded only once the line is complete, so a UTF-8 character split between two reads
        // stays whole.
        const QString line = QString::fromUtf8(m_pending.left(end)).trimmed();
        m_pending.remove(0, end + 1);
        if (line.isEmpty())
            continue;
        // "note hello world" gives the verb "note" and the argument "hello world"; "quit" gives an
        // empty argument.
        const int space = line.indexOf(QLatin1Char(' '));
        Q_EMIT lineReceived(space < 0 ? line : line.left(space),
                            space < 0 ? QString() : line.mid(space + 1).trimmed());
    }
}
