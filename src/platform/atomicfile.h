#pragma once

#include <QByteArray>
#include <QFileDevice>
#include <QString>

// Files replaced whole: written to a temporary file beside the target and renamed over
// it, so readers see the old content or the new, never a part.
namespace AtomicFile {

// Creates the folder when missing; the file gets permissions.
bool write(const QString &path, const QByteArray &data, QFileDevice::Permissions permissions);

} // namespace AtomicFile
