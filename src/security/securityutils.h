#pragma once

#include <QByteArray>
#include <QString>

// File integrity, path safety and private storage helpers.
namespace SecurityUtils {

// Path of a state file ("transfer_history.json", ...) in the per-user application-data
// folder, or ~/.halcyonbridge when the platform gives none. The folder is created
// (user-only) when missing.
QString appDataFilePath(const QString &fileName);

// Replaces the file at path with data in one step (QSaveFile): readers see the old or
// the new content, never a torn one. With userOnly the file is readable and writable
// by the user alone (0600). Returns false when nothing was written.
bool writeFileAtomically(const QString &path, const QByteArray &data, bool userOnly);

} // namespace SecurityUtils
