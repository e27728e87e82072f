#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

#include <memory>

#include "peer/sendpacer.h"
#include "web/zipcentralrecord.h"
#include "web/zipentry.h"

class BandwidthLimiter;
class QFile;
class QTcpSocket;

// Writes one stored (uncompressed) ZIP archive straight onto a client's
// connection, with an HTTP 200 head whose Content-Length is exact: every size is
// known from the entry list, so nothing is built ahead on disk or in memory.
// Entries are written in list order as local header, bytes, data descriptor; the
// central directory follows, with ZIP64 records where the classic fields run out.
//
// Lifecycle: construct, connect finished/aborted, start(). The session owns the
// reply from then on and deletes itself (deleteLater) after it ends, emitting
// exactly one of finished or aborted. It never owns the socket.
class ZipStreamSession : public QObject
{
    Q_OBJECT
public:
    static constexpr qint64 ChunkSize = 262144;   // bytes read and paced at a time
    static constexpr qint64 MaxBacklog = 1048576; // unsent socket bytes before waiting

    // Writes nothing yet. The entries are archived exactly as given.
    ZipStreamSession(QTcpSocket *socket, const QString &zipName, const QList<ZipEntry> &entries,
                     QObject *parent = nullptr);
    ~ZipStreamSession() override;

    // Pacing budget; BandwidthLimiter::instance() unless set. Must outlive the
    // session. Call before start().
    void setBandwidthLimiter(BandwidthLimiter *limiter);

    // Sends the head and streams. A socket that is gone or not connected ends the
    // session at once (aborted is emitted from inside this call, nothing is sent).
    void start();

    // Exact bytes of the archive for these entries (the HTTP head not counted).
    static quint64 archiveSize(const QList<ZipEntry> &entries);

    // The reply head announcing archiveSize bytes, the name as RFC 5987 filename*.
    static QByteArray responseHead(const QString &zipName, quint64 archiveSize);
    static QByteArray localHeader(const ZipEntry &entry, const QByteArray &name, bool zip64Sizes);
    static QByteArray dataDescriptor(quint32 crc, quint64 size, bool zip64Sizes);
    // Central headers, the ZIP64 end records when needed, and the end record;
    // directoryOffset is where the central directory starts in the archive.
    static QByteArray centralDirectory(const QList<ZipCentralRecord> &records, quint64 directoryOffset);

public Q_SLOTS:
    // Ends the stream unfinished: nothing more is written and the socket is asked to
    // disconnect (it still sends what it holds). Harmless once the session ended.
    void abort();

Q_SIGNALS:
    // The whole archive has been handed to the socket; the socket is disconnecting.
    void finished(QTcpSocket *socket);
    // The session ended without the whole archive: the socket was gone or closed, a
    // file could not be read, or abort() was called. The pointer may be dangling
    // when the socket was deleted; use it as a key only.
    void aborted(QTcpSocket *socket);

private Q_SLOTS:
    void pump();
    void onBytesWritten(qint64 bytes);
    void onDisconnected();

private:
    enum class Next { Data, Empty, End, Failed };

    bool socketConnected() const;
    bool backlogFull() const;
    Next openNextEntry();
    bool streamChunk();
    void finishEntry();
    void finishArchive();
    bool writeArchiveBytes(const QByteArray &bytes);
    void closeFile();
    void release();

    QPointer<QTcpSocket> m_socket;
    QTcpSocket *const m_socketKey; // what the signals carry, even after deletion
    const QString m_zipName;
    const QList<ZipEntry> m_entries;
    QList<ZipCentralRecord> m_records;
    SendPacer m_pacer;

    int m_index = -1;
    std::unique_ptr<QFile> m_file;
    QByteArray m_currentName;
    quint64 m_currentOffset = 0;
    quint64 m_entryWritten = 0;
    quint32 m_crc = 0; // zlib's running form: starts at 0, already final
    bool m_zip64Sizes = false;
    bool m_shrinkLogged = false;

    quint64 m_written = 0; // archive bytes handed to the socket
    quint64 m_size = 0;
    bool m_started = false;
    bool m_done = false;
};
