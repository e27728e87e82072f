#pragma once

#include <QString>

// The files of a download or upload in progress beside its final path P:
// P.vqmz_part holds the bytes received so far, from the file's first byte, and
// P.vqmz_meta (compact JSON) says what they are to become, so that a later attempt
// knows whether it may continue them.
namespace ResumeSidecar {

struct Meta
{
    qint64 totalBytes = 0; // "totalBytes": the announced size
    QString quickSig;      // "quickSig": a peer's quick file signature, when it sent one
    QString headSig;       // "headSig": a phone's SHA-256 of the file's first bytes, when it sent one
    qint64 lastModified = 0; // "lastModified": ms since the epoch, written when above 0
    // "ownerIp": the address of the phone whose upload wrote the partial file, when
    // known (older sidecars and peers' files name none).
    QString ownerIp;
};

QString partialPath(const QString &finalPath);
QString metaPath(const QString &finalPath);

// False when the sidecar is missing or not a JSON object (meta untouched then).
bool read(const QString &finalPath, Meta *meta);
// Written atomically; the empty signatures are left out.
bool write(const QString &finalPath, const Meta &meta);
// Removes the partial file and the sidecar of finalPath (what of them exists).
void remove(const QString &finalPath);

} // namespace ResumeSidecar
