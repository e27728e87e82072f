// Test-only program: installs the crash handler and the start-up log's message handler
// in its working folder, then faults in the way its argument names. Never installed.
#include "app/startuplog.h"
#include "platform/crashhandler.h"

#include <QByteArray>
#include <QString>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/resource.h>
#include <thread>

namespace {

volatile int *volatile g_null = nullptr;
volatile int g_zero = 0;
volatile int g_seven = 7;

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winfinite-recursion"
__attribute__((noinline)) int recurse(int depth)
{
    volatile char frame[256];
    frame[0] = char(depth);
    return recurse(depth + 1) + frame[0];
}
#pragma GCC diagnostic pop

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: crashprobe segv|stack|thread|abort|fatal|fpe|ill\n");
        return 2;
    }
    const rlimit noCore{0, 0};
    setrlimit(RLIMIT_CORE, &noCore); // no core files in the test folders
    CrashHandler::install(QStringLiteral("startup.log"), QStringLiteral("Halcyonbridge_crash.dmp"),
                          QByteArray("crashprobe crash dump\n"));
    qInstallMessageHandler(messageHandler);
    writeStartupLog(QStringLiteral("probe ready"));

    const char *mode = argv[1];
    if (!strcmp(mode, "segv"))
        *g_null = 1;
    else if (!strcmp(mode, "stack"))
        return recurse(0);
    else if (!strcmp(mode, "thread"))
        std::thread([] { *g_null = 2; }).join();
    else if (!strcmp(mode, "abort"))
        abort();
    else if (!strcmp(mode, "fatal"))
        qFatal("probe fatal %d", 7);
    else if (!strcmp(mode, "fpe"))
        return g_seven / g_zero;
    else if (!strcmp(mode, "ill"))
        __builtin_trap();
    return 3; // survived: the test fails on the exit status
}
