#include "platform/crashhandler.h"

#include "platform/platformlogging.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <execinfo.h>
#include <fcntl.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

namespace {

// Everything below is written before the handlers are installed and only read in
// signal context.
constexpr int FatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr size_t PathCapacity = 4096;
char g_logPath[PathCapacity];
char g_dumpPath[PathCapacity];
char g_header[1024];
size_t g_headerLength = 0;
std::atomic<int> g_utcOffset{0};
std::atomic<bool> g_handling{false};
// Lets the handler run after a stack overflow on the main thread. Fixed size: SIGSTKSZ is
// no longer a constant in recent glibc.
alignas(16) char g_altStack[64 * 1024];

static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free,
              "signal handler state must be lock-free");

// A fixed-size text line built without allocating.
class LineBuffer
{
public:
    void append(const char *text) { append(text, strlen(text)); }
    void append(const char *text, size_t length)
    {
        const size_t n = length < sizeof(m_data) - m_size ? length : sizeof(m_data) - m_size;
        memcpy(m_data + m_size, text, n);
        m_size += n;
    }
    void appendDecimal(unsigned long long value, int minDigits = 1)
    {
        char digits[24];
        int n = 0;
        do {
            digits[n++] = char('0' + value % 10);
            value /= 10;
        } while (value != 0);
        while (n < minDigits)
            digits[n++] = '0';
        while (n > 0)
            append(&digits[--n], 1);
    }
    void appendSigned(long long value)
    {
        if (value < 0) {
            append("-");
            appendDecimal(0ULL - static_cast<unsigned long long>(value));
        } else {
            appendDecimal(static_cast<unsigned long long>(value));
        }
    }
    void appendHex(unsigned long long value, int digits)
    {
        for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
            append(&"0123456789abcdef"[(value >> shift) & 0xf], 1);
    }
    const char *data() const { return m_data; }
    size_t size() const { return m_size; }

private:
    char m_data[512];
    size_t m_size = 0;
};

void writeAll(int fd, const char *data, size_t length)
{
    while (length > 0) {
        const ssize_t written = write(fd, data, length);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        data += written;
        length -= size_t(written);
    }
}

void writeAll(int fd, const LineBuffer &line)
{
    writeAll(fd, line.data(), line.size());
}

// Proleptic Gregorian date of a day count since 1970-01-01.
void civilFromDays(long long days, long long &year, unsigned &month, unsigned &day)
{
    days += 719468;
    const long long era = (days >= 0 ? days : days - 146096) / 146097;
    const unsigned dayOfEra = unsigned(days - era * 146097);
    const unsigned yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const unsigned dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const unsigned mp = (5 * dayOfYear + 2) / 153;
    day = dayOfYear - (153 * mp + 2) / 5 + 1;
    month = mp < 10 ? mp + 3 : mp - 9;
    year = (long long)yearOfEra + era * 400 + (month <= 2);
}

// "yyyy-MM-dd hh:mm:ss.zzz" in local time, as the log writer formats it.
void appendLocalTime(LineBuffer &line)
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    const long long seconds = (long long)now.tv_sec + g_utcOffset.load(std::memory_order_relaxed);
    long long days = seconds / 86400;
    long long secondOfDay = seconds % 86400;
    if (secondOfDay < 0) {
        secondOfDay += 86400;
        --days;
    }
    long long year;
    unsigned month, day;
    civilFromDays(days, year, month, day);
    line.appendDecimal((unsigned long long)year, 4);
    line.append("-");
    line.appendDecimal(month, 2);
    line.append("-");
    line.appendDecimal(day, 2);
    line.append(" ");
    line.appendDecimal((unsigned long long)secondOfDay / 3600, 2);
    line.append(":");
    line.appendDecimal((unsigned long long)secondOfDay / 60 % 60, 2);
    line.append(":");
    line.appendDecimal((unsigned long long)secondOfDay % 60, 2);
    line.append(".");
    line.appendDecimal((unsigned long long)now.tv_nsec / 1000000, 3);
}

const char *signalName(int signal)
{
    switch (signal) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGILL: return "SIGILL";
    case SIGFPE: return "SIGFPE";
    case SIGABRT: return "SIGABRT";
    default: return "?";
    }
}

void writeCrashLine(int signal)
{
    const int fd = open(g_logPath, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    LineBuffer line;
    appendLocalTime(line);
    line.append(" CRASH DETECTED! Code: 0x");
    line.appendHex(CrashHandler::exceptionCode(signal), 8);
    line.append("\r\n");
    writeAll(fd, line); // one write: appends from other threads cannot split the line
    close(fd);
}

unsigned long long instructionPointer(const void *context)
{
    const auto *uc = static_cast<const ucontext_t *>(context);
#if defined(__x86_64__)
    return (unsigned long long)uc->uc_mcontext.gregs[REG_RIP];
#elif defined(__aarch64__)
    return (unsigned long long)uc->uc_mcontext.pc;
#else
    (void)uc;
    return 0;
#endif
}

void copyMemoryMap(int fd)
{
    const int maps = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (maps < 0)
        return;
    char chunk[4096];
    for (;;) {
        const ssize_t n = read(maps, chunk, sizeof(chunk));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        writeAll(fd, chunk, size_t(n));
    }
    close(maps);
}

// Dump format (text): the header, "key: value" lines, then the raw backtrace lines of
// glibc and a copy of /proc/self/maps, so addresses can be resolved offline with
// addr2line against the mapped files.
void writeDump(int signal, const siginfo_t *info, const void *context)
{
    const int fd = open(g_dumpPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    writeAll(fd, g_header, g_headerLength);

    LineBuffer line;
    line.append("signal: ");
    line.appendDecimal((unsigned)signal);
    line.append(" (");
    line.append(signalName(signal));
    line.append(")\ncode: 0x");
    line.appendHex(CrashHandler::exceptionCode(signal), 8);
    line.append("\nsi_code: ");
    line.appendSigned(info ? info->si_code : 0);
    // A signal sent by a process (abort, kill) has a sender instead of a fault address.
    const bool sent = !info || info->si_code <= 0;
    line.append("\nfault address: 0x");
    line.appendHex(sent ? 0 : (unsigned long long)(uintptr_t)info->si_addr, int(sizeof(void *) * 2));
    if (sent && info) {
        line.append("\nsent by pid: ");
        line.appendDecimal((unsigned long long)info->si_pid);
    }
    line.append("\ninstruction pointer: 0x");
    line.appendHex(context ? instructionPointer(context) : 0, int(sizeof(void *) * 2));
    line.append("\npid: ");
    line.appendDecimal((unsigned long long)getpid());
    line.append("\ntime: ");
    appendLocalTime(line);
    line.append("\n\nbacktrace:\n");
    writeAll(fd, line);

    void *frames[64];
    const int count = backtrace(frames, 64);
    backtrace_symbols_fd(frames, count, fd);

    writeAll(fd, "\nmaps:\n", 7);
    copyMemoryMap(fd);
    close(fd);
}

void onFatalSignal(int signal, siginfo_t *info, void *context)
{
    const int savedErrno = errno;
    bool expected = false;
    if (g_handling.compare_exchange_strong(expected, true)) {
        writeCrashLine(signal);
        writeDump(signal, info, context);
    } else {
        // Another thread is recording its crash: give it time to finish and end the process.
        for (int i = 0; i < 50; ++i) {
            timespec pause{0, 100 * 1000 * 1000};
            nanosleep(&pause, nullptr);
        }
    }
    // Back to the default action and sent again: the signal is blocked while this handler
    // runs, so it is delivered, and ends the process, as soon as the handler returns.
    struct sigaction byDefault{};
    byDefault.sa_handler = SIG_DFL;
    sigemptyset(&byDefault.sa_mask);
    sigaction(signal, &byDefault, nullptr);
    raise(signal);
    errno = savedErrno;
}

bool copyPath(const QString &path, char *target)
{
    const QByteArray encoded = QFile::encodeName(QFileInfo(path).absoluteFilePath());
    if (encoded.isEmpty() || size_t(encoded.size()) >= PathCapacity)
        return false;
    memcpy(target, encoded.constData(), size_t(encoded.size()) + 1);
    return true;
}

} // namespace

bool CrashHandler::install(const QString &logPath, const QString &dumpPath, const QByteArray &header)
{
    if (!copyPath(logPath, g_logPath) || !copyPath(dumpPath, g_dumpPath)) {
        qCWarning(lcPlatform) << "[CrashHandler] Path too long:" << logPath << dumpPath;
        return false;
    }
    g_headerLength = size_t(qMin<qsizetype>(header.size(), qsizetype(sizeof(g_header))));
    memcpy(g_header, header.constData(), g_headerLength);
    setLocalTimeOffset(QDateTime::currentDateTime().offsetFromUtc());

    // The first backtrace() loads the unwinder library, which is not safe in a handler.
    void *warmUp[1];
    backtrace(warmUp, 1);

    stack_t altStack{};
    altStack.ss_sp = g_altStack;
    altStack.ss_size = sizeof(g_altStack);
    if (sigaltstack(&altStack, nullptr) != 0)
        qCWarning(lcPlatform) << "[CrashHandler] No alternate signal stack:" << strerror(errno);

    struct sigaction action{};
    action.sa_sigaction = onFatalSignal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    // A second fault of another kind while recording the first ends the process at once.
    for (int signal : FatalSignals)
        sigaddset(&action.sa_mask, signal);
    bool ok = true;
    for (int signal : FatalSignals)
        ok = sigaction(signal, &action, nullptr) == 0 && ok;
    return ok;
}

quint32 CrashHandler::exceptionCode(int signal)
{
    switch (signal) {
    case SIGSEGV: return 0xc0000005;
    case SIGBUS: return 0xc0000006;
    case SIGILL: return 0xc000001d;
    case SIGFPE: return 0xc0000094;
    case SIGABRT: return 0xc0000409;
    default: return 0xe0000000u + quint32(signal);
    }
}

void CrashHandler::setLocalTimeOffset(int secondsEastOfUtc)
{
    g_utcOffset.store(secondsEastOfUtc, std::memory_order_relaxed);
}
