/*
 * Carries signals from a handler to the event loop through a pipe: the handler writes one byte, a
 * socket notifier sees the read end become readable, and onReadable() emits the Qt signal. The
 * detour is needed because a signal handler may call only async-signal-safe functions, which rules
 * out Qt. The write end and the earlier handlers are process-wide, since a handler gets no object
 * pointer.
 */
#include "platform/quitsignalwatcher.h"

#include "platform/platformlogging.h"

#include <QSocketNotifier>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <iterator>
#include <unistd.h>

namespace {

constexpr int QuitSignals[] = {SIGTERM, SIGINT};
// Also marks that a watcher exists: the constructor refuses to set up another while this is not
// -1.
std::atomic<int> g_writeFd{-1};
struct sigaction g_previous[std::size(QuitSignals)];

void onQuitSignal(int signal)
{
    // write() may change errno, which the interrupted code could be about to read.
    const int savedErrno = errno;
    const int fd = g_writeFd.load();
    if (fd >= 0) {
        const char byte = char(signal);
        // Non-blocking: with the pipe full a quit is already pending.
        [[maybe_unused]] const ssize_t ignored = write(fd, &byte, 1);
    }
    errno = savedErrno;
}

void restorePrevious(size_t count)
{
    for (size_t i = 0; i < count; ++i)
        sigaction(QuitSignals[i], &g_previous[i], nullptr);
}

} // namespace

QuitSignalWatcher::QuitSignalWatcher(QObject *parent)
    : QObject(parent)
{
    int fds[2];
    if (g_writeFd.load() >= 0 || pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        qCWarning(lcPlatform) << "[QuitSignalWatcher] Cannot watch SIGTERM/SIGINT";
        return;
    }
    m_readFd = fds[0];
    g_writeFd.store(fds[1]);

    struct sigaction action{};
    action.sa_handler = onQuitSignal;
    // SA_RESTART lets system calls interrupted by the signal resume, where restarting is possible,
    // instead of failing with EINTR.
    action.sa_flags = SA_RESTART | SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    for (size_t i = 0; i < std::size(QuitSignals); ++i) {
        if (sigaction(QuitSignals[i], &action, &g_previous[i]) != 0) {
            qCWarning(lcPlatform) << "[QuitSignalWatcher] sigaction failed:" << strerror(errno);
            // Only the first i handlers were replaced, so only those are put back. The pipe stays
            // open until the destructor, which skips a second restore because m_notifier is still
            // null.
            restorePrevious(i);
            return;
        }
    }
    m_notifier = new QSocketNotifier(m_readFd, QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &QuitSignalWatcher::onReadable);
}

QuitSignalWatcher::~QuitSignalWatcher()
{
    if (m_readFd < 0)
        return;
    if (m_notifier)
        restorePrevious(std::size(QuitSignals));
    // The handlers are restored first, and the descriptor is withdrawn before it is closed, so a
    // handler starting later does not write to a number that has been reused.
    const int writeFd = g_writeFd.exchange(-1);
    if (writeFd >= 0)
        close(writeFd);
    // The notifier goes before the descriptor it watches is closed.
    delete m_notifier;
    close(m_readFd);
}

void QuitSignalWatcher::onReadable()
{
    char bytes[16];
    // Bytes beyond 16 keep the pipe readable and trigger the notifier again; a failed read gives
    // -1 and skips the loop.
    const ssize_t n = read(m_readFd, bytes, sizeof(bytes));
    for (ssize_t i = 0; i < n; ++i)
        Q_EMIT quitRequested(int(bytes[i]));
}
