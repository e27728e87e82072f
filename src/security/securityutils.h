#pragma once

#include <QByteArray>
#include <QSharedPointer>
#include <QString>

#include <atomic>
#include <functional>

class QObject;

// File integrity, path safety and private storage helpers.
namespace SecurityUtils {

using CancelFlag = QSharedPointer<std::atomic_bool>;

// Whole-file SHA-256 on a worker thread of its own. The callback runs on the
// context's thread with 64 lower-case hex digits ("" when the file does not open),
// unless the context was destroyed or the flag set by then. Call it from the
// context's thread.
void calculateFileSha256Async(QObject *context, const QString &filePath, const CancelFlag &cancel,
                              std::function<void(const QString &)> callback);
// The same over the file's first `bytes` bytes only (a sender announced that size
// and must not hash what was appended since).
void calculateFilePrefixSha256Async(QObject *context, const QString &filePath, qint64 bytes, const CancelFlag &cancel,
                                    std::function<void(const QString &)> callback);

// SHA-256 over "<size>:" and the whole file (<= 32768 bytes) or its first and last
// 16384 bytes. "" and *size = -1 when the file does not open.
QString quickFileSignature(const QString &filePath, qint64 *size = nullptr);

// SHA-256 of the first bytes of the file (at least one byte is asked for).
QString headSignature(const QString &filePath, qint64 bytes);

// Textual containment of cleaned '/' paths: path equals root or lies below it.
// Case-sensitive where the file system is (Linux), case-insensitive elsewhere.
bool isPathWithin(const QString &root, const QString &path);

// The cleaned absolute path of a peer-supplied relative path under root, or "" when
// it is refused (absolute, drive letters, "..", ':' in a part, NUL, or a location
// whose nearest existing ancestor resolves outside root). Backslashes count as
// separators; a dangling symlink counts as existing. Creates nothing.
QString resolveSafePath(const QString &root, const QString &relativePath, QString *cleanedRelative = nullptr,
                        bool allowRoot = false);

// A file name safe to create in a folder (last path component, no control or
// reserved characters); "<prefix>_<ms>.bin" when nothing usable is left.
QString sanitizeFileName(const QString &name, const QString &fallbackPrefix);

// The path itself when nothing (not even a dangling symlink) is there, else
// "<base>_<n><.suffix>" for the first free n in 1..9999. taken, when given, names
// further paths that count as not free (names that other work has already claimed).
QString uniqueFilePath(const QString &path, const std::function<bool(const QString &)> &taken = {});

// Path of a state file ("transfer_history.json", ...) in the per-user application-data
// folder, or ~/.halcyonbridge when the platform gives none. The folder is created
// (user-only) when missing.
QString appDataFilePath(const QString &fileName);

// Replaces the file at path with data in one step (QSaveFile): readers see the old or
// the new content, never a torn one. With userOnly the file is readable and writable
// by the user alone (0600). Returns false when nothing was written.
bool writeFileAtomically(const QString &path, const QByteArray &data, bool userOnly);

} // namespace SecurityUtils
