#pragma once

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QString>

// File fixtures for tests.
namespace TestFiles {

inline bool write(const QString &path, const QByteArray &content)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}

// write() after making the file's folder with its parents.
inline bool put(const QString &path, const QByteArray &content)
{
    return QDir().mkpath(QFileInfo(path).path()) && write(path, content);
}

// The same bytes for the same seed.
inline QByteArray randomBytes(qint64 size, quint32 seed)
{
    QByteArray data(size, Qt::Uninitialized);
    QRandomGenerator generator(seed);
    for (char &c : data)
        c = char(generator.generate());
    return data;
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
