// hb-peer: the program's services without a window, driven by tests.
//
//     hb-peer COMMAND [options]    run one command until SIGTERM, SIGINT, "quit" or the end of stdin
//     hb-peer COMMAND --help       the command's options, stdin lines and events
//     hb-peer --help               this list of commands

#include <QCoreApplication>
#include <QSocketNotifier>

#include <csignal>
#include <cstdio>
#include <sys/socket.h>
#include <unistd.h>

#include "peercommand.h"

namespace {

int signalPipe[2] = {-1, -1};

void onTerminationSignal(int)
{
    const char byte = 1;
    [[maybe_unused]] const ssize_t ignored = ::write(signalPipe[1], &byte, 1);
}

// SIGTERM and SIGINT end the event loop, so each command can stop its services
// cleanly (discovery says goodbye) before the process exits.
void quitOnTerminationSignals()
{
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, signalPipe) != 0)
        return;
    auto *notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, qApp);
    QObject::connect(notifier, &QSocketNotifier::activated, qApp, [] {
        char byte;
        [[maybe_unused]] const ssize_t ignored = ::read(signalPipe[0], &byte, 1);
        QCoreApplication::quit();
    });
    struct sigaction action = {};
    action.sa_handler = onTerminationSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
}

void printUsage(FILE *to)
{
    std::fprintf(to,
                 "Usage: hb-peer COMMAND [options]\n"
                 "Runs Halcyonbridge services without a window for tests. Every signal of the\n"
                 "services is printed as one JSON line on stdout with \"event\" (the signal name)\n"
                 "and \"t\" (milliseconds since the epoch). Lines on stdin steer a running\n"
                 "command; \"quit\", the end of stdin, SIGTERM and SIGINT stop it cleanly.\n\n"
                 "Commands:\n");
    for (const PeerCommand &command : PeerCommand::all())
        std::fprintf(to, "  %-12s %s\n", qPrintable(command.name), qPrintable(command.summary));
    std::fprintf(to, "\nhb-peer COMMAND --help shows a command's options, stdin lines and events.\n");
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // The program's own identity: settings, shares and state files are where the
    // desktop program keeps them in this HOME.
    QCoreApplication::setOrganizationName(QStringLiteral("HalcyonbridgeApp"));
    QCoreApplication::setApplicationName(QStringLiteral("Halcyonbridge"));
    QStringList arguments = QCoreApplication::arguments();
    const QString name = arguments.value(1);
    if (name == QLatin1String("--help") || name == QLatin1String("-h")) {
        printUsage(stdout);
        return 0;
    }
    const PeerCommand *command = PeerCommand::find(name);
    if (!command) {
        if (!name.isEmpty())
            std::fprintf(stderr, "hb-peer: unknown command '%s'\n\n", qPrintable(name));
        printUsage(stderr);
        return 2;
    }
    quitOnTerminationSignals();
    arguments.removeFirst();
    arguments.first() = QStringLiteral("hb-peer ") + name;
    return command->run(arguments);
}
