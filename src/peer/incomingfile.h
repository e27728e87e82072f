#pragma once

#include <QFile>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

#include "peer/filewritequeue.h"
#include "peer/resumesidecar.h"
#include "security/securityutils.h"

class AsyncSha256;

// One file being received, the one way the transfer receiver, the share client and
// the phone uploads land a file. Its bytes go into the partial file beside the final
// path, described by the sidecar (ResumeSidecar), until the whole announced size is
// there, its SHA-256 matches (when the sender gave one) and it is moved into place.
//
// - The partial file is created new (whatever stands at its path is removed, never
//   written through), or reopened to resume without following a link and cut to the
//   offset.
// - Nothing is written past the announced size, and every write is checked.
// - A file shorter than announced is never kept as complete: it is removed.
// - The digest of a file received from its start is computed beside the writes by the
//   owner's hasher (on its worker); a resumed file is read again as a whole on a
//   worker thread.
// - Given the owner's FileWriteQueue, the writes happen on its thread: write() queues
//   them, a failure is told later by writeFailed() (the file then takes nothing more
//   and finish() reports nothing), and finish() waits for the queued writes.
// - Moving into place never replaces a file: a name taken meanwhile gives a free one,
//   and a move that fails leaves the data in the partial file.
//
// Lives on one thread; finish() reports on it, possibly from inside the call.
class IncomingFile : public QObject
{
    Q_OBJECT
public:
    // Bytes of a file's start that a phone's head signature covers.
    static constexpr qint64 HeadSignatureBytes = 16384;

    // Starts a whole-file SHA-256 of path and calls done(hex digest, "" when the file
    // does not open) on the context's thread, unless the context is gone or cancel set.
    using DigestStarter = std::function<void(QObject *context, const QString &path,
                                             const SecurityUtils::CancelFlag &cancel,
                                             std::function<void(const QString &)> done)>;
    // Paths that count as taken besides what exists (names other work has claimed).
    using NameTaken = std::function<bool(const QString &path)>;

    struct Options
    {
        // Incremental digest of a file received from its start, shared by the owner's
        // files one after another; it must outlive the file. None: a file with a
        // digest to check is read again as a whole.
        AsyncSha256 *hasher = nullptr;
        DigestStarter wholeFileDigest; // empty: SecurityUtils::calculateFileSha256Async
        NameTaken taken;
        // An empty file whose final path already holds an empty file leaves that one
        // in place instead of adding a second one beside it.
        bool sameEmptyFileIsInPlace = false;
        // Where the data is written, shared like the hasher; none: write() writes.
        FileWriteQueue *writer = nullptr;
    };

    enum class Outcome {
        Saved,    // complete, checked when a digest was given, in place at savedPath
        Short,    // fewer bytes than announced: removed with its sidecar
        Mismatch, // the digest differs, or the file no longer reads: removed with its sidecar
        NotMoved, // could not be moved into place: partial file and sidecar stay
    };
    Q_ENUM(Outcome)
    struct Result
    {
        Outcome outcome = Outcome::Saved;
        bool verified = false; // a digest was compared
        QString savedPath;
    };

    enum class Write {
        Written,
        PastSize, // more than the announced size: nothing written
        Failed,   // the disk took less (errorString() says why); what it took is counted
                  // (with a writer: an earlier write failed)
    };
    Q_ENUM(Write)

    // A file announced like this stands at finalPath already: a regular file of the
    // announced size (above 0) with, for each signature announced, the same one.
    static bool isAlreadyThere(const QString &finalPath, const ResumeSidecar::Meta &announced);
    // Bytes of finalPath's partial file that may be continued for this announcement: a
    // regular file (not a link) holding more than 0 and fewer than the announced bytes,
    // whose sidecar agrees (the same size, and the same signature for each one
    // announced) and shows that those bytes came from the same source: a signature
    // announced and kept alike, or the same owner's address. A partial file without a
    // readable sidecar, or announced with nothing that proves it, is never continued.
    // 0 otherwise. Changes nothing.
    static qint64 resumableBytes(const QString &finalPath, const ResumeSidecar::Meta &announced);
    // finalPath's partial file is kept for the owner its sidecar names, and this
    // announcement, from another address, does not prove the same source (see
    // resumableBytes): it may neither continue nor remove nor replace that pair.
    static bool isKeptForOther(const QString &finalPath, const ResumeSidecar::Meta &announced);

    IncomingFile(const QString &finalPath, const ResumeSidecar::Meta &announced, QObject *parent = nullptr);
    IncomingFile(const QString &finalPath, const ResumeSidecar::Meta &announced, const Options &options,
                 QObject *parent = nullptr);
    ~IncomingFile() override; // as close()

    // offset 0: a new partial file and a new sidecar. Above 0: the existing partial file,
    // continued at offset (longer ones are cut there). False when it cannot be opened.
    bool open(qint64 offset);
    Write write(const QByteArray &data);
    Write write(const char *data, qint64 size);

    // Ends the reception and reports the result through done, at once or, while writes
    // or a digest are under way (isChecking), later. expectedSha256 empty and no writer:
    // nothing to check, and the result is reported from inside the call; but a peer's
    // file that was resumed (announced with a quick signature, opened at an offset) is
    // only kept once its digest matched, so without one it fails its check.
    void finish(const QString &expectedSha256, std::function<void(const Result &)> done);
    // Stops without finishing (a result still pending is dropped): the pair stays.
    void close();
    // Stops and removes the partial file and the sidecar.
    void discard();

    QString finalPath() const { return m_finalPath; }
    QString partialPath() const { return ResumeSidecar::partialPath(m_finalPath); }
    qint64 size() const { return m_announced.totalBytes; }
    qint64 offset() const { return m_offset; }
    qint64 received() const { return m_received; }
    qint64 remaining() const { return m_announced.totalBytes - m_received; }
    bool isOpen() const { return m_file.isOpen(); }
    bool isChecking() const { return m_checking; }
    QString errorString() const { return m_writeError.isEmpty() ? m_file.errorString() : m_writeError; }

Q_SIGNALS:
    // A write of the writer failed: the file takes nothing more (it stays as it is for
    // a later resume), and finish() reports nothing.
    void writeFailed(const QString &error);

private:
    // Everything is on the disk: the size, then the digest, then the move into place.
    void conclude(const QString &expected, bool incremental);
    void startWriter();
    void releaseWriter();
    void feedHasher(const QByteArray &data);
    void onDigest(const QString &expected, const QString &digest);
    Result place(bool verified);
    void dropHashedData();
    void report(const Result &result);

    const QString m_finalPath;
    const ResumeSidecar::Meta m_announced;
    const Options m_options;
    QFile m_file;
    qint64 m_offset = 0;
    qint64 m_received = 0;
    bool m_fedHasher = false; // bytes went to the hasher since its last digest
    bool m_checking = false;
    bool m_ended = false;
    std::shared_ptr<FileWriteQueue::Target> m_target; // while the writer has the file
    QString m_writeError;
    std::optional<QString> m_digest; // the incremental digest, once it came
    SecurityUtils::CancelFlag m_digestCancel;
    std::function<void(const Result &)> m_done;
};
