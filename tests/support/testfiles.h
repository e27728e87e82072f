#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>

// File fixtures for tests.
namespace TestFiles {

inline bool write(const QString &path, const QByteArray &content)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}

// The whole file, or nothing when it cannot be read.
inline QByteArray read(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Bytes that differ from their neighbours and repeat only after long runs, so a
// shifted, dropped or repeated block changes the digest.
inline QByteArray patterned(qint64 size, int seed = 0)
{
    QByteArray data(size, Qt::Uninitialized);
    for (qint64 i = 0; i < size; ++i)
        data[i] = char((i * 131 + i / 7 + seed) & 0xff);
    return data;
}

} // namespace TestFiles
