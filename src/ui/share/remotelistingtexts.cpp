/*
 * Turns the sizes, lengths, dimensions and names of a remote listing into short display texts. The
 * functions keep no state between calls apart from two lazily built statics, the category table
 * and the folder icon. entryTypeText is the composite: it takes the suffix, looks up a category
 * for it, then appends pixel size and play length when they are known. Category names go through
 * LanguageManager on each call, while unit and resolution texts are fixed.
 */
#include "ui/share/remotelistingtexts.h"

#include "app/languagemanager.h"
#include "transfer/speedcalculator.h"

#include <QStringList>

namespace RemoteListingTexts {

namespace {

// Expects a lower-case suffix without its dot, since the comparison is case-sensitive. An unknown
// or empty suffix falls through to the generic word for a file.
QString categoryOf(const QString &ext)
{
    struct Category
    {
        QStringList suffixes;
        const char *text;
    };
    static const QList<Category> categories = {
        {{"mp4", "mkv", "avi", "mov", "wmv", "flv", "webm", "ts", "m4v"}, HB_TR_NOOP("视频")},
        {{"jpg", "jpeg", "png", "bmp", "webp", "gif", "ico"}, HB_TR_NOOP("图片")},
        {{"mp3", "wav", "flac", "aac", "ogg", "m4a"}, HB_TR_NOOP("音频")},
        {{"zip", "7z", "rar", "tar", "gz"}, HB_TR_NOOP("压缩文件")},
        {{"txt", "md", "log", "json", "xml"}, HB_TR_NOOP("文本文件")},
        {{"exe", "msi"}, HB_TR_NOOP("应用程序")},
    };
    for (const Category &category : categories) {
        if (category.suffixes.contains(ext))
            return LanguageManager::text(QString::fromUtf8(category.text));
    }
    return LanguageManager::text(QStringLiteral("文件"));
}

} // namespace

QString sizeText(qint64 bytes)
{
    // The unit is chosen before rounding, so 1048575 bytes is still in the KB range and prints as
    // "1024.0 KB".
    const double value = double(bytes);
    if (value < 1024.0)
        return QStringLiteral("%1 B").arg(value, 0, 'g', 17);
    if (value < 1048576.0)
        return QStringLiteral("%1 KB").arg(value / 1024.0, 0, 'f', 1);
    if (value < 1073741824.0)
        return QStringLiteral("%1 MB").arg(value / 1048576.0, 0, 'f', 1);
    return QStringLiteral("%1 GB").arg(value / 1073741824.0, 0, 'f', 2);
}

QString durationText(qint64 ms)
{
    // Adding 500 rounds to the nearest second: 1499 ms gives 1 and 1500 ms gives 2.
    return ms <= 0 ? QString() : SpeedCalculator::formatTime((ms + 500) / 1000);
}

QString resolutionTag(int width, int height)
{
    if (width < 1 || height < 1)
        return QString();
    // Sorting the sides makes portrait and landscape equal, and one side over its limit is enough:
    // 1080×1920 has a longer side of 1920, above 1899, so it is "1080P".
    const int longer = qMax(width, height);
    const int shorter = qMin(width, height);
    if (longer > 3799 || shorter > 2099)
        return QStringLiteral("4K");
    if (longer > 2499 || shorter > 1399)
        return QStringLiteral("2K");
    if (longer > 1899 || shorter > 999)
        return QStringLiteral("1080P");
    if (longer > 1199 || shorter > 699)
        return QStringLiteral("720P");
    return QStringLiteral("%1×%2").arg(width).arg(height);
}

QString suffixOf(const QString &name)
{
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    return dot < 0 ? QString() : name.mid(dot + 1);
}

QString entryTypeText(const QString &name, bool isDir, int width, int height, qint64 durationMs)
{
    if (isDir)
        return LanguageManager::text(QStringLiteral("文件夹"));
    // Upper case is for display only; the lookup needs the lower-case form.
    const QString ext = suffixOf(name).toUpper();
    const QString category = categoryOf(ext.toLower());
    const QString base = ext.isEmpty() ? category : QStringLiteral("%1 %2").arg(ext, category);

    QStringList details;
    if (width > 0 && height > 0)
        details << QStringLiteral("%1×%2").arg(width).arg(height);
    if (durationMs > 0)
        details << durationText(durationMs);
    return details.isEmpty() ? base : QStringLiteral("%1 (%2)").arg(base, details.join(QStringLiteral(", ")));
}

QIcon folderIcon()
{
    static const QIcon icon(QStringLiteral(":/icons/folder.svg"));
    return icon;
}

} // namespace RemoteListingTexts
