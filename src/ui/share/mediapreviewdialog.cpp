#include "ui/share/mediapreviewdialog.h"

#include "app/languagemanager.h"
#include "ui/share/remotelistingtexts.h"

#include <QStringList>
#include <QUrl>

#include <cmath>

int MediaPreviewDialog::mediaKindForFile(const QString &name)
{
    static const QStringList images = {"png", "jpg", "jpeg", "gif", "bmp", "webp", "svg", "ico", "tif", "tiff"};
    static const QStringList media = {"mp4", "mkv", "avi", "mov", "wmv", "flv", "webm", "m4v", "ts", "3gp",
                                      "mp3", "wav", "flac", "aac", "ogg", "m4a", "wma", "ape", "opus"};
    static const QStringList texts = {"txt",  "log", "md",   "json", "xml",  "html",      "htm", "css",
                                      "js",   "ts",  "cpp",  "h",    "c",    "hpp",       "py",  "java",
                                      "cs",   "go",  "rs",   "sh",   "bat",  "ps1",       "ini", "conf",
                                      "yaml", "yml", "sql",  "toml", "gitignore", "env"};
    const QString suffix = RemoteListingTexts::suffixOf(name).toLower();
    if (images.contains(suffix))
        return ImageKind;
    if (media.contains(suffix))
        return MediaKind;
    if (texts.contains(suffix))
        return TextKind;
    return OtherKind;
}

QString MediaPreviewDialog::findExternalPlayer(const ExternalPlayer &desktop)
{
    return desktop.find().program;
}

QString MediaPreviewDialog::externalPlayerName(const ExternalPlayer &desktop)
{
    const ExternalPlayer::Player player = desktop.find();
    return player.isValid() ? player.name : LanguageManager::text(QStringLiteral("系统播放器"));
}

bool MediaPreviewDialog::openInExternalPlayer(const QString &url, const ExternalPlayer &desktop)
{
    if (url.isEmpty())
        return false;
    const QString program = desktop.find().program;
    if (!program.isEmpty() && desktop.start(program, url))
        return true;
    return desktop.openUrl(QUrl(previewPageUrl(url), QUrl::TolerantMode));
}

QString MediaPreviewDialog::previewPageUrl(const QString &url)
{
    QString page = url;
    const QString preview = QStringLiteral("/preview");
    if (page.contains(QLatin1String("/api/stream")))
        page.replace(QLatin1String("/api/stream"), preview);
    else if (page.contains(QLatin1String("/api/download")))
        page.replace(QLatin1String("/api/download"), preview);
    return page;
}

QString MediaPreviewDialog::zoomStatusText(double factor, const QSize &imageSize, qint64 byteCount)
{
    return LanguageManager::text(QStringLiteral("%1% | %2 × %3 像素 | %4 KB"))
        .arg(std::lround(factor * 100.0))
        .arg(imageSize.width())
        .arg(imageSize.height())
        .arg(byteCount / 1024);
}
