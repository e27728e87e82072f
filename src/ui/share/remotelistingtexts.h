#pragma once

#include <QIcon>
#include <QString>

// The texts of a remote folder listing (sizes, play lengths, resolution tags, type
// names) and the folder icon shared by the listing and the local share table.
namespace RemoteListingTexts {

// "512 B", "1.5 KB", "1.0 MB", "1.00 GB".
QString sizeText(qint64 bytes);
// Rounded to whole seconds: "01:05", "01:00:00"; empty for 0 or less.
QString durationText(qint64 ms);
// "4K", "2K", "1080P", "720P", else "640×480"; empty when a side is below 1.
QString resolutionTag(int width, int height);
// "MP4 视频 (1920×1080, 01:05)", "文件夹", ... translated.
QString entryTypeText(const QString &name, bool isDir, int width, int height, qint64 durationMs);
// The text after the name's last dot (".gitignore" gives "gitignore"), as written;
// empty without a dot.
QString suffixOf(const QString &name);
// ":/icons/folder.svg", made once.
QIcon folderIcon();

} // namespace RemoteListingTexts
