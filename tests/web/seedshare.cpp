// seed-share: adds one folder to the share registry of this HOME, where a later
// "hb-peer web" finds it, and prints the share's public record as one JSON line.
// The browser tests of the real server register their shares with it.
//
//     seed-share --path FOLDER [--name NAME] [--upload] [--password PASSWORD]

#include "sharing/sharemanager.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QJsonDocument>

#include <cstdio>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addOptions({
        {QStringLiteral("path"), QStringLiteral("Folder to share."), QStringLiteral("FOLDER")},
        {QStringLiteral("name"), QStringLiteral("Name shown to phones (default: the folder's name)."),
         QStringLiteral("NAME")},
        {QStringLiteral("upload"), QStringLiteral("Phones may upload into it (drop box).")},
        {QStringLiteral("password"), QStringLiteral("Access password."), QStringLiteral("PASSWORD")},
    });
    parser.process(app);
    if (!parser.isSet(QStringLiteral("path"))) {
        std::fprintf(stderr, "seed-share: --path is required\n");
        return 2;
    }
    ShareManager registry{QString()}; // this HOME's settings store
    QString error;
    if (!registry.addShare(parser.value(QStringLiteral("name")), parser.value(QStringLiteral("path")),
                           parser.isSet(QStringLiteral("upload")), parser.isSet(QStringLiteral("password")),
                           parser.value(QStringLiteral("password")), &error)) {
        std::fprintf(stderr, "seed-share: %s\n", qPrintable(error));
        return 1;
    }
    std::printf("%s\n", QJsonDocument(registry.shares().last().toJson()).toJson(QJsonDocument::Compact).constData());
    return 0;
}
