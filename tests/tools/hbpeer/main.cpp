// hb-peer: a headless driver of this program's services for tests. Each command runs
// one service without a window and prints what it does as JSON lines.
#include "webcommand.h"

#include <QCoreApplication>

#include <cstdio>

namespace {

void printHelp()
{
    fprintf(stdout, "usage: hb-peer <command> [options]\n\ncommands:\n%s", qPrintable(webCommandHelp()));
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("HalcyonbridgeApp"));
    QCoreApplication::setApplicationName(QStringLiteral("Halcyonbridge"));
    QStringList args = app.arguments().mid(1);
    if (args.isEmpty() || args.first() == QLatin1String("--help") || args.first() == QLatin1String("-h")) {
        printHelp();
        return args.isEmpty() ? 2 : 0;
    }
    const QString command = args.takeFirst();
    if (command == QLatin1String("web"))
        return runWebCommand(args);
    fprintf(stderr, "hb-peer: unknown command %s\n", qPrintable(command));
    printHelp();
    return 2;
}
