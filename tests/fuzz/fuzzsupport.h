#pragma once

// Shared by the libFuzzer targets: a check that aborts (so libFuzzer reports the input)
// and the seed corpus, which each target writes itself so that no binary fixture is
// shipped.

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QList>
#include <QString>

#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(condition)                                                              \
    do {                                                                                   \
        if (!(condition)) {                                                                \
            std::fprintf(stderr, "invariant broken at %s:%d: %s\n", __FILE__, __LINE__,     \
                         #condition);                                                      \
            std::abort();                                                                  \
        }                                                                                  \
    } while (false)

// The first argument that is not a flag names the corpus folder (libFuzzer's usage);
// the seeds are written into it, creating it when missing. A file argument (one input
// to replay) writes nothing.
inline void writeSeedCorpus(int argc, char **argv, const QList<QByteArray> &seeds)
{
    for (int i = 1; i < argc; ++i) {
        const QString arg = QString::fromLocal8Bit(argv[i]);
        if (arg.startsWith(u'-'))
            continue;
        if (QFileInfo(arg).isFile())
            return;
        const QDir dir(arg);
        if (!dir.mkpath(QStringLiteral(".")))
            return;
        for (qsizetype n = 0; n < seeds.size(); ++n) {
            QFile file(dir.filePath(QStringLiteral("seed-%1").arg(n)));
            if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
                file.write(seeds.at(n));
        }
        return;
    }
}
