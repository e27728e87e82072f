#pragma once

#include "platform/externalplayer.h"
#include "ui/urlopener.h"

#include <QByteArray>
#include <QDialog>
#include <QSize>
#include <QString>
#include <QUrl>

class ImageCanvasWidget;
class QLabel;
class QNetworkAccessManager;
class QNetworkReply;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QStackedWidget;

// Preview of one file of a peer's share, fetched from the peer's web server: an image
// on a canvas, a text file (the start of it) in a text view, audio and video as a
// card that hands the stream to a player or the browser. The share password travels
// in the "x-share-password" header, never in a fetched address; what is fetched into
// memory is bounded and redirects stay on the peer's host and port.
//
// The static operations decide how a file can be previewed and hand stream addresses
// to the desktop's media player; the share view calls them directly.
class MediaPreviewDialog : public QDialog
{
    Q_OBJECT
public:
    // mediaKindForFile's answers.
    enum PreviewKind { ImageKind = 0, TextKind = 1, MediaKind = 2, OtherKind = 3 };
    enum Page { LoadingPage = 0, ImagePage = 1, TextPage = 2, StreamPage = 3 };
    static constexpr qint64 MaxPreviewBytes = 64 * 1024 * 1024;

    struct Options
    {
        ExternalPlayer player;
        UrlOpener openUrl;              // empty: the desktop's handler
        qint64 maxPreviewBytes = MaxPreviewBytes;
    };

    // downloadUrl: the peer's "/api/stream" address of the file, with "&password="
    // when the share has one.
    MediaPreviewDialog(const QString &fileName, qint64 fileSize, const QString &downloadUrl,
                       const QString &sourceComputerName, int mediaWidth, int mediaHeight, qint64 durationMs,
                       QWidget *parent = nullptr);
    MediaPreviewDialog(const QString &fileName, qint64 fileSize, const QString &downloadUrl,
                       const QString &sourceComputerName, int mediaWidth, int mediaHeight, qint64 durationMs,
                       QWidget *parent, const Options &options);
    ~MediaPreviewDialog() override;

    int kindOfFile() const { return kind; }
    int currentPage() const;
    // The browser preview page of downloadUrl, password included.
    QString previewUrl() const;
    QByteArray fetchedData() const { return previewData; }
    QString statusText() const;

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
    // " (1080P 全高清)" and the like for page 3; empty below 720P.
    static QString qualityTag(int width, int height);
    // "12.50 MB", "1.00 GB".
    static QString streamSizeText(qint64 bytes);
    // The address with the value of its "password" item masked.
    static QString maskedPassword(const QString &url);

Q_SIGNALS:
    void downloadRequested(QString url, QString suggestedName);

public Q_SLOTS:
    void onDownloadProgress(qint64 bytesReceived, qint64 bytesTotal);
    void onNetworkFinished();
    void onZoomChanged(double factor);
    void onCopyImageClicked();
    void onCopyTextClicked();
    void onCopyStreamUrlClicked();
    void onOpenInSystemPlayerClicked();
    void onSaveAsClicked();

private:
    void setupUi();
    QWidget *buildLoadingPage();
    QWidget *buildImagePage();
    QWidget *buildTextPage();
    QWidget *buildMediaPage();
    void startLoading();
    // A GET on the peer with the password as a header; null for a foreign address.
    QNetworkReply *fetch(const QUrl &url);
    void fail(const QString &error);
    void saveWholeFile(const QString &target);
    void copyLink(const QString &url);
    void showImageInfo(const QString &text);

    const QString fileName;
    const qint64 fileSize;
    const QString downloadUrl;
    const QString sourceComputerName;
    const int mediaWidth;
    const int mediaHeight;
    const qint64 durationMs;
    const int kind;
    const Options m_options;
    QUrl m_fetchUrl;        // downloadUrl without its password
    QString m_password;
    QString m_failure;      // why this side ended the fetch
    bool m_truncated = false;
    QNetworkAccessManager *networkManager = nullptr;
    QNetworkReply *reply = nullptr;
    QNetworkReply *saveReply = nullptr;
    QByteArray previewData;
    QStackedWidget *pageStack = nullptr;
    QWidget *loadingPage = nullptr;
    QLabel *statusLabel = nullptr;
    QProgressBar *progressBar = nullptr;
    QPushButton *cancelButton = nullptr;
    ImageCanvasWidget *canvas = nullptr;
    QLabel *imageInfoLabel = nullptr;
    QPlainTextEdit *textEdit = nullptr;
    QLabel *textInfoLabel = nullptr;
    QLabel *streamUrlLabel = nullptr;
};
