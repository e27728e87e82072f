#pragma once

#include <QIODevice>

class QFile;

// Opening a file that a peer or a phone is writing into, where a symlink planted at
// its path must not redirect the write.
namespace NoFollowFile {

// Opens the existing regular file named by file->fileName() with mode, never through
// a symlink standing at that path. False, with the file left closed, when the path is
// a link, missing, or not a regular file.
bool openExisting(QFile *file, QIODevice::OpenMode mode);

} // namespace NoFollowFile
