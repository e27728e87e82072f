#pragma once

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QTcpSocket>

#include <memory>

#include "peer/filewritequeue.h"
#include "peer/incomingfile.h"
#include "protocol/framereader.h"
#include "protocol/transferprotocol.h"
#include "security/asyncsha256.h"
#include "security/framesealer.h"

// One transfer connection as the receiver sees it, from its TransferRequest to its
// end: the request, its acceptance, and the files it brings (FileHeader, FileData,
// FileEnd), each saved under a safe path of the session's folder, skipped when
// already there, and otherwise landed by an IncomingFile (resumed from a partial file
// with its sidecar, verified by its SHA-256, moved into place).
//
// TransferReceiver owns the session and decides when it ends; the session reports
// per-file events by its signals and a file frame it cannot take by returning false
// (errorOccurred told the reason first). Partial files and sidecars outlive the
// session whenever it ends before a file is complete, so a later transfer resumes.
//
// The session's files are written by a FileWriteQueue and hashed by an AsyncSha256,
// each on a thread of its own, beside the connection's. Everything else runs on the
// main thread, apart from the whole-file digest of a resumed file, which runs on a
// worker. From a file's FileEnd until its result (its writes done, its digest
// compared), isHashing() holds and the receiver takes no further frame of this
// connection.
class ReceiveSession : public QObject
{
    Q_OBJECT
public:
    using DigestStarter = IncomingFile::DigestStarter;

    // answers: what the session's answers are built by: the receiver's sealer when the
    // request came sealed (they are then sealed when its setting is on), else the plain one.
    // claims: final paths of files that sessions of one receiver are writing or
    // checking, shared by them, so that no two write the same partial file.
    ReceiveSession(QTcpSocket *socket, const QString &peerIp, const TransferProtocol::TransferManifest &manifest,
                   const FrameSealer &answers, QSet<QString> *claims, DigestStarter digest,
                   QObject *parent = nullptr);
    ~ReceiveSession() override;

    // Null once the peer has gone (while a digest was running).
    QTcpSocket *socket() const { return m_socket; }
    void detachSocket() { m_socket = nullptr; }
    QString peerIp() const { return m_peerIp; }
    const TransferProtocol::TransferManifest &manifest() const { return m_manifest; }
    bool isDropBox() const { return !m_manifest.targetShareId.isEmpty(); }
    bool isAccepted() const { return m_accepted; }
    bool isHashing() const { return m_hashing; }
    bool hasEnded() const { return m_ended; }
    qint64 startTimeMs() const { return m_startTimeMs; }
    QString saveDir() const { return m_saveDir; }
    // The manifest with each file's localPath set to where it was saved (a file
    // already there and skipped counts), empty for a file not saved (yet).
    TransferProtocol::TransferManifest savedManifest() const;

    // Progress of the current file and of the whole transfer.
    int currentIndex() const { return m_currentIndex; }
    QString currentFileName() const; // the manifest's path of the current file
    qint64 fileSize() const { return m_fileSize; }
    qint64 fileBytesReceived() const { return m_fileReceived; }
    qint64 totalReceived() const { return m_totalReceived; }

    // An answer, built by the session's answer sealer.
    QByteArray packet(TransferProtocol::PacketType type, const QByteArray &payload = QByteArray()) const;
    // Writes and flushes the frame while the connection is there.
    void send(TransferProtocol::PacketType type, const QByteArray &payload = QByteArray());

    void accept(const QString &saveDir, qint64 nowMs);

    // File frames of an accepted session. false: the session must end.
    bool handleFileHeader(const QByteArray &payload);
    bool handleFileData(const QByteArray &payload);
    void handleFileEnd(const QByteArray &payload);

    // Stops for good: the open partial file is closed and kept, a running digest is
    // dropped, the claim released. Emits nothing; idempotent.
    void end();

    // What a connection that closed while the digest was running sent last: frames
    // already through the gate, then its unread bytes.
    QList<TransferProtocol::Frame> &leftoverFrames() { return m_leftoverFrames; }
    FrameReader &leftover() { return m_leftover; }

Q_SIGNALS:
    void resumeNotified(int fileIndex, const QString &fileName, qint64 resumeOffset, bool isSkipped);
    void checksumVerified(int fileIndex, const QString &fileName, bool valid);
    void fileReceived(int fileIndex, const QString &fileName);
    void errorOccurred(const QString &error);
    // fileReceived()/totalReceived() changed; fromData: by received file data (which
    // may make this session the one whose progress is shown), else by a skip.
    void progressed(bool fromData);
    // The whole-file check ended: the receiver may go on taking frames.
    void digestFinished();
    // A file's data could not be written (errorOccurred told why): the session must end.
    void writeFailed();

private:
    bool fail(const QString &message);
    bool matchesManifest(int index, const QString &path, qint64 size) const;
    static bool isEmptyFile(const QString &path);
    bool claimedByOther(const QString &finalPath) const;
    void claim(const QString &finalPath);
    void releaseClaim();
    void closeFile();
    void skipFile(int index, const QString &path, const QString &finalPath, qint64 size);
    void setSavedPath(int index, const QString &path);
    // Of the file at its FileEnd: the result may come later.
    void onFileFinished(int index, const QString &name, const QString &partPath, const IncomingFile::Result &result);

    QPointer<QTcpSocket> m_socket;
    const QString m_peerIp;
    const TransferProtocol::TransferManifest m_manifest;
    const FrameSealer m_answers;
    QSet<QString> *const m_claims;
    const DigestStarter m_digest;

    qint64 m_startTimeMs = 0;
    bool m_accepted = false;
    bool m_hashing = false;
    bool m_ended = false;
    bool m_inFinish = false; // inside IncomingFile::finish: a result now is not a late one
    QList<TransferProtocol::Frame> m_leftoverFrames;
    FrameReader m_leftover;

    int m_currentIndex = -1;
    qint64 m_fileSize = 0;
    qint64 m_fileReceived = 0;
    qint64 m_totalReceived = 0;
    QString m_saveDir;
    QString m_claim; // the final path this session holds in m_claims
    QStringList m_savedPaths; // by file index: where it was saved, "" while it is not
    AsyncSha256 m_hasher;     // hashed on a worker beside the writes; outlives m_file
    FileWriteQueue m_writer;  // written on a thread of its own; outlives m_file
    std::unique_ptr<IncomingFile> m_file;
};
