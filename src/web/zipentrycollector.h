#pragma once

#include <QFileInfo>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>

#include <memory>

#include "web/zipentry.h"

class QDirIterator;

// Builds the entry list of a ZIP download from paths chosen in one share: files
// as they are, folders walked recursively. The walk runs on the event loop in
// slices, so a large share never stalls the server. Everything found is checked
// to lie inside the share (links leading out are left out); hidden files and
// folders, links to folders and unfinished uploads are left out too. Each archive
// name appears once, however often the request reaches the file.
//
// Lifecycle: construct, connect finished, start(). Delete the collector to cancel
// the walk (for instance when the client hangs up); finished is not emitted then.
class ZipEntryCollector : public QObject
{
    Q_OBJECT
public:
    static constexpr int DefaultSliceSize = 256;

    // shareRoot: the share's folder. requestedPaths: relative to it, in request
    // order (see requestedPaths()); "" stands for the whole share.
    ZipEntryCollector(const QString &shareRoot, const QStringList &requestedPaths, QObject *parent = nullptr);
    ~ZipEntryCollector() override;

    // Directory entries looked at per turn of the event loop.
    void setSliceSize(int entries);

    // Starts the walk; finished follows from the event loop, never from this call.
    void start();

    bool isFinished() const { return m_finished; }
    QList<ZipEntry> entries() const { return m_entries; }
    // "<folder>/" when exactly one folder below the root was requested: its files
    // are named without it in the archive. Empty otherwise.
    QString prefix() const { return m_prefix; }

    // The request's paths: the JSON array text of the "paths" item (non-string
    // elements count as ""), then every "path" item; [""] when there are none.
    static QStringList requestedPaths(const QString &pathsJson, const QStringList &pathItems);

    // "<last component>.zip" for one non-blank requested path, else "<share>.zip".
    static QString archiveName(const QString &shareName, const QStringList &requestedPaths);

    // Appends the entry for one file unless it is an unfinished upload or its resume
    // sidecar (".vqmz_part", ".vqmz_meta") or cannot be opened for reading.
    static bool appendZipEntry(QList<ZipEntry> &entries, const QFileInfo &file, const QString &zipPath);

Q_SIGNALS:
    void finished(const QList<ZipEntry> &entries);

private:
    void runSlice();
    void takeRequest(const QString &path);
    void visit(const QFileInfo &info);
    void add(const QFileInfo &file, const QString &zipPath);

    const QString m_root;
    const QStringList m_requested;
    QString m_prefix;
    int m_sliceSize = DefaultSliceSize;
    int m_nextRequest = 0;

    // The folder being walked: its path below the share, and the folders still to list
    // (below it) with the one being listed now.
    QString m_walkRelative;
    QString m_walkAbsolute;
    QStringList m_pendingFolders;
    QString m_listingFolder;
    std::unique_ptr<QDirIterator> m_listing;

    QList<ZipEntry> m_entries;
    QSet<QString> m_names;
    bool m_started = false;
    bool m_finished = false;
};
