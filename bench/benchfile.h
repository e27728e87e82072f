#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>

#include "platform/sha256.h"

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

// The SHA-256 of length bytes of the file from offset on (length -1: to its end);
// empty when it cannot be read.
inline QByteArray benchFileDigest(const QString &path, qint64 offset = 0, qint64 length = -1)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly) || !f.seek(offset))
        return QByteArray();
    Sha256 hash;
    QByteArray block(4 * 1024 * 1024, Qt::Uninitialized);
    qint64 left = length < 0 ? f.size() - offset : length;
    while (left > 0) {
        const qint64 n = f.read(block.data(), qMin<qint64>(block.size(), left));
        if (n <= 0)
            return QByteArray();
        hash.addData(block.constData(), n);
        left -= n;
    }
    return hash.result();
}
