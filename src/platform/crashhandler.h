#pragma once

#include <QByteArray>
#include <QString>

// Records a crash before the process dies: for SIGSEGV, SIGBUS, SIGILL, SIGFPE and SIGABRT
// the handler appends "<local time> CRASH DETECTED! Code: 0x%1" to the log file, writes a
// text dump (signal, fault address, backtrace, memory map) and then lets the signal take
// its default course, so the process still dies by the same signal.
//
// The handler runs in signal context: everything it needs (file paths, header text, the
// unwinder) is prepared by install(), and it uses async-signal-safe calls only.
class CrashHandler
{
public:
    // Installs the handlers for the whole process. Relative paths are resolved now,
    // against the current working directory. header goes at the top of every dump
    // (program name and version). Returns false when a handler could not be installed.
    static bool install(const QString &logPath, const QString &dumpPath, const QByteArray &header);

    // The 32-bit code shown in the crash line, modelled on the system exception codes
    // a Windows build would report for the same fault:
    //   SIGSEGV c0000005 (access violation)   SIGBUS  c0000006 (in-page error)
    //   SIGILL  c000001d (illegal instruction) SIGFPE  c0000094 (integer divide by zero)
    //   SIGABRT c0000409 (fail-fast abort)     other   e0000000 + signal number
    static quint32 exceptionCode(int signal);

    // The crash line's time is local time; signal context cannot consult the time zone,
    // so the offset from UTC is kept here and refreshed by whoever formats local time
    // anyway (the start-up log writer).
    static void setLocalTimeOffset(int secondsEastOfUtc);
};
