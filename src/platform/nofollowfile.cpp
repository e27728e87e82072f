/*
 * Opens a file with POSIX flags derived from the Qt mode, checks the resulting descriptor, and
 * only then hands it to the QFile, which closes it from then on.
 */
#include "platform/nofollowfile.h"

#include <QFile>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace NoFollowFile {

bool openExisting(QFile *file, QIODevice::OpenMode mode)
{
    int flags = O_NOFOLLOW | O_CLOEXEC;
    // ReadWrite is both bits together, so the full mask must be compared; testing for any bit
    // would also match read-only modes.
    if ((mode & QIODevice::ReadWrite) == QIODevice::ReadWrite)
        flags |= O_RDWR;
    else if (mode & QIODevice::WriteOnly)
        flags |= O_WRONLY;
    else
        flags |= O_RDONLY;
    if (mode & QIODevice::Append)
        flags |= O_APPEND;
    const int fd = ::open(QFile::encodeName(file->fileName()).constData(), flags);
    if (fd < 0)
        return false;
    struct stat info;
    // The check uses the descriptor, not the path, so it concerns the very file that was opened.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)
        || !file->open(fd, mode, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return false;
    }
    return true;
}

} // namespace NoFollowFile
