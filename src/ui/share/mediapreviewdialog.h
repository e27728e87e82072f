#pragma once

#include "platform/externalplayer.h"

#include <QDialog>
#include <QSize>
#include <QString>

// Preview of one file of a peer's share. The static operations decide how a file can
// be previewed and hand stream addresses to the desktop's media player; the share view
// calls them directly.
class MediaPreviewDialog : public QDialog
{
    Q_OBJECT
public:
    // mediaKindForFile's answers.
    enum PreviewKind { ImageKind = 0, TextKind = 1, MediaKind = 2, OtherKind = 3 };

    // By the name's suffix, lower-cased: image, then audio or video, then text; so
    // "clip.TS" is MediaKind and a name without a dot is OtherKind.
    static int mediaKindForFile(const QString &name);

    // The installed player's program, empty when there is none.
    static QString findExternalPlayer(const ExternalPlayer &desktop = ExternalPlayer());
    // Its display name; the translation of "系统播放器" when there is none.
    static QString externalPlayerName(const ExternalPlayer &desktop = ExternalPlayer());
    // Plays the stream url in the installed player; when there is none or it does not
    // start, opens the peer's preview page in the browser. False when neither worked
    // or the url is empty.
    static bool openInExternalPlayer(const QString &url, const ExternalPlayer &desktop = ExternalPlayer());
    // The browser preview page of a stream or download url ("/api/stream" or, failing
    // that, "/api/download" becomes "/preview"); other urls unchanged.
    static QString previewPageUrl(const QString &url);

    // The image toolbar's line: "17% | 4000 × 3000 像素 | 512 KB".
    static QString zoomStatusText(double factor, const QSize &imageSize, qint64 byteCount);
};
