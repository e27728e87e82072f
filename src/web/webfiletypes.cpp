/*
 * Classifies files by extension alone, without opening them. extensionOf reduces a name or path to
 * a lower-case key, which mimeTypeForFile looks up in a hash and previewKind searches for in an
 * ordered list of sets. The tables are independent, so a new extension may need an entry in both:
 * ogv has a content type but no preview kind, while css and py preview as text yet are served as
 * OctetStream.
 */
#include "web/webfiletypes.h"

#include <QHash>
#include <QSet>

namespace {

// Built on the first call and shared by reference afterwards. Keys must be lower case and without
// the dot, or a lookup through extensionOf can't match them.
const QHash<QString, QString> &contentTypes()
{
    static const QHash<QString, QString> types{
        {QStringLiteral("mp4"), QStringLiteral("video/mp4")},
        {QStringLiteral("webm"), QStringLiteral("video/webm")},
        {QStringLiteral("ogg"), QStringLiteral("video/ogg")},
        {QStringLiteral("ogv"), QStringLiteral("video/ogg")},
        {QStringLiteral("mov"), QStringLiteral("video/quicktime")},
        {QStringLiteral("mkv"), QStringLiteral("video/x-matroska")},
        {QStringLiteral("avi"), QStringLiteral("video/x-msvideo")},
        {QStringLiteral("flv"), QStringLiteral("video/x-flv")},
        {QStringLiteral("wmv"), QStringLiteral("video/x-ms-wmv")},
        {QStringLiteral("mp3"), QStringLiteral("audio/mpeg")},
        {QStringLiteral("wav"), QStringLiteral("audio/wav")},
        {QStringLiteral("flac"), QStringLiteral("audio/flac")},
        {QStringLiteral("aac"), QStringLiteral("audio/aac")},
        {QStringLiteral("m4a"), QStringLiteral("audio/mp4")},
        {QStringLiteral("png"), QStringLiteral("image/png")},
        {QStringLiteral("jpg"), QStringLiteral("image/jpeg")},
        {QStringLiteral("jpeg"), QStringLiteral("image/jpeg")},
        {QStringLiteral("gif"), QStringLiteral("image/gif")},
        {QStringLiteral("webp"), QStringLiteral("image/webp")},
        {QStringLiteral("svg"), QStringLiteral("image/svg+xml")},
        {QStringLiteral("ico"), QStringLiteral("image/x-icon")},
        {QStringLiteral("pdf"), QStringLiteral("application/pdf")},
        {QStringLiteral("txt"), QStringLiteral("text/plain; charset=utf-8")},
        {QStringLiteral("log"), QStringLiteral("text/plain; charset=utf-8")},
        {QStringLiteral("ini"), QStringLiteral("text/plain; charset=utf-8")},
        {QStringLiteral("conf"), QStringLiteral("text/plain; charset=utf-8")},
        {QStringLiteral("json"), QStringLiteral("application/json; charset=utf-8")},
        {QStringLiteral("xml"), QStringLiteral("application/xml; charset=utf-8")},
        {QStringLiteral("html"), QStringLiteral("text/html; charset=utf-8")},
        {QStringLiteral("htm"), QStringLiteral("text/html; charset=utf-8")},
    };
    return types;
}

// One preview kind with its extensions, written in the same lower-case, dotless form as the
// content type keys.
struct KindRow
{
    WebFileTypes::PreviewKind kind;
    QSet<QString> extensions;
};

// Tried in this order; the first row holding the extension wins.
const QList<KindRow> &kindRows()
{
    using K = WebFileTypes::PreviewKind;
    // No extension stands in two rows at present, so the order decides nothing until one is listed
    // twice.
    static const QList<KindRow> rows{
        {K::Video, {"mp4", "webm", "mov", "mkv", "avi", "wmv", "flv", "m4v", "ts"}},
        {K::Image, {"jpg", "jpeg", "png", "gif", "webp", "svg", "ico", "bmp"}},
        {K::Audio, {"mp3", "wav", "flac", "aac", "ogg", "m4a"}},
        {K::Text, {"txt", "log", "md", "json", "xml", "html", "css", "js", "cpp", "h", "py", "ini", "conf"}},
        {K::Pdf, {"pdf"}},
    };
    return rows;
}

} // namespace

// "/a.b/README" gives an empty string because the directory's dot is cut off first, "x.tar.GZ"
// gives "gz", and ".conf" gives "conf". A name ending in a dot gives an empty string too. The
// slash is the one separator recognised.
QString WebFileTypes::extensionOf(const QString &fileNameOrPath)
{
    const QString name = fileNameOrPath.section(QLatin1Char('/'), -1);
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    return dot < 0 ? QString() : name.mid(dot + 1).toLower();
}

// An empty or unlisted extension falls back to OctetStream.
QString WebFileTypes::mimeTypeForFile(const QString &fileNameOrPath)
{
    return contentTypes().value(extensionOf(fileNameOrPath), OctetStream);
}

// Files without an extension match no row and end up as Other.
WebFileTypes::PreviewKind WebFileTypes::previewKind(const QString &fileNameOrPath)
{
    const QString extension = extensionOf(fileNameOrPath);
    for (const KindRow &row : kindRows()) {
        if (row.extensions.contains(extension))
            return row.kind;
    }
    return PreviewKind::Other;
}
