#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>

// A file of `size` bytes in which no two MiB blocks are alike, written for a benchmark.
inline bool makeBenchFile(const QString &path, qint64 size)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly))
        return false;
    QByteArray block(1024 * 1024, Qt::Uninitialized);
    for (int i = 0; i < block.size(); ++i)
        block[i] = char(i * 7 + 3);
    for (qint64 done = 0; done < size; done += block.size()) {
        block[0] = char(done >> 20);
        const qint64 n = qMin<qint64>(block.size(), size - done);
        if (f.write(block.constData(), n) != n)
            return false;
    }
    return true;
}
