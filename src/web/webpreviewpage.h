#pragma once

#include <QString>

class QFileInfo;

// The page of "/preview" for one shared file: ":/web/preview.html" filled with the
// file's name, size, stream and download links and a content fragment for its kind
// (video or audio player, image, the start of a text file, a PDF frame, or a
// download card). Every filled value is escaped for where it lands; links are
// percent-encoded.
class WebPreviewPage
{
public:
    static constexpr qint64 TextExcerptBytes = 512 * 1024;
    static inline const QString TemplatePath = QStringLiteral(":/web/preview.html");

    // shareId and relativePath as the request gave them; file: the resolved file,
    // known to exist; password: the share password of the request, possibly empty.
    static QString build(const QString &shareId, const QString &relativePath, const QFileInfo &file,
                         const QString &password);

    // "1023 B", "1.0 KB", "1.0 MB", "1.00 GB".
    static QString sizeText(qint64 bytes);
    // "/api/stream?shareId=..&path=..[&password=..]" and the "/api/download" form
    // with "&download=1"; every variable part percent-encoded.
    static QString streamUrl(const QString &shareId, const QString &relativePath, const QString &password);
    static QString downloadUrl(const QString &shareId, const QString &relativePath, const QString &password);
    // The main-area HTML for the file's kind.
    static QString contentFragment(const QFileInfo &file, const QString &streamUrl, const QString &downloadUrl);
};
