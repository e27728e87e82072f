#pragma once

#include <QString>

// What the web server makes of a file from its name alone: the content type it is
// served with and the kind of preview page it gets. The two tables differ on
// purpose: ogg previews as audio but is served as video/ogg, and bmp, m4v, ts and md
// preview in their kind while they are served as application/octet-stream.
class WebFileTypes
{
public:
    enum class PreviewKind { Video, Image, Audio, Text, Pdf, Other };

    static inline const QString OctetStream = QStringLiteral("application/octet-stream");

    // The part of the name after its last ".", lower-cased; empty without a ".".
    // Accepts a name or a path (only the last component counts).
    static QString extensionOf(const QString &fileNameOrPath);
    static QString mimeTypeForFile(const QString &fileNameOrPath);
    static PreviewKind previewKind(const QString &fileNameOrPath);
};
