#pragma once

#include <QProcess>
#include <QSize>
#include <QStandardPaths>
#include <QString>
#include <QStringList>

// Real media files made by the ffmpeg command, for tests that need what only an
// encoder produces. Callers QSKIP when available() is false.
namespace FfmpegFixtures {

inline QString program()
{
    return QStandardPaths::findExecutable(QStringLiteral("ffmpeg"));
}

inline bool available()
{
    return !program().isEmpty();
}

// ffmpeg quiet, overwriting, with these arguments; true when it succeeded.
inline bool run(const QStringList &args)
{
    QProcess process;
    process.start(program(), QStringList{"-hide_banner", "-loglevel", "error", "-nostdin", "-y"} + args);
    if (!process.waitForFinished(60000)) {
        process.kill();
        process.waitForFinished();
        return false;
    }
    return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

// A test-pattern video without sound, 10 frames a second; the container follows the
// suffix of path (ffmpeg's MP4 puts moov after mdat).
inline bool makeVideo(const QString &path, const QSize &size, int seconds)
{
    const QString source = QStringLiteral("testsrc=size=%1x%2:rate=10:duration=%3")
                               .arg(size.width())
                               .arg(size.height())
                               .arg(seconds);
    return run({"-f", "lavfi", "-i", source, "-c:v", "mpeg4", path});
}

// A sine tone; with coverPng the picture is stored as cover art (an attached picture).
inline bool makeSong(const QString &path, int seconds, const QString &coverPng = QString())
{
    QStringList args{"-f", "lavfi", "-i", QStringLiteral("sine=frequency=440:duration=%1").arg(seconds)};
    if (!coverPng.isEmpty())
        args += {"-i", coverPng, "-map", "0", "-map", "1", "-c:v", "png", "-disposition:v:0", "attached_pic",
                 "-id3v2_version", "3"};
    args += path;
    return run(args);
}

} // namespace FfmpegFixtures
