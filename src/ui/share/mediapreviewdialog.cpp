/*
 * Previews one remote file by its kind, judged from the name's suffix: images and text are fetched
 * over HTTP and shown in the dialog, while audio and video are handed on as a link to a player or
 * browser. The constructor splits the password off the URL, builds the pages of one stack and
 * starts loading; the reply then fills a page or turns the loading page into an error message.
 * fetch serves both the preview and the later saving of a whole text file, and reply, saveReply
 * and m_failure tell the handlers what is running and why it was stopped.
 */
#include "ui/share/mediapreviewdialog.h"

#include "app/languagemanager.h"
#include "clipboard/secretclipboard.h"
#include "ui/share/imagecanvaswidget.h"
#include "ui/share/remotelistingtexts.h"

#include <QApplication>
#include <QClipboard>
#include <QFileDialog>
#include <QFrame>
#include <QHBoxLayout>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QMessageBox>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSaveFile>
#include <QStackedWidget>
#include <QStringList>
#include <QUrl>
#include <QUrlQuery>
#include <QVBoxLayout>

#include <cmath>
#include <memory>

namespace {

const char ToolStyleA[] =
    "QPushButton { border: 1px solid #e2e8f0; background: #f8fafc; color: #334155; border-radius: 6px; "
    "padding: 4px 10px; font-weight: 500; font-size: 12px; }"
    "QPushButton:hover { background: #eff6ff; color: #2563eb; border-color: #bfdbfe; }";
const char ToolStyleB[] =
    "QPushButton { border: 1px solid #e2e8f0; background: #f8fafc; color: #334155; border-radius: 6px; "
    "padding: 4px 12px; font-weight: 500; font-size: 12px; }"
    "QPushButton:hover { background: #eff6ff; color: #2563eb; border-color: #bfdbfe; }";
const char ToolPrimary[] =
    "QPushButton { border: 1px solid #2563eb; background: #2563eb; color: #ffffff; border-radius: 6px; "
    "padding: 4px 12px; font-weight: 500; font-size: 12px; }QPushButton:hover { background: #1d4ed8; }";
const char ToolbarStyle[] = "background-color: #ffffff; border-bottom: 1px solid #e2e8f0;";
const char SideButtonStyle[] =
    "QPushButton { background-color: #ffffff; color: #334155; font-size: 13px; font-weight: 500; "
    "border: 1px solid #cbd5e1; border-radius: 7px; padding: 0 14px; }"
    "QPushButton:hover { background-color: #f1f5f9; color: #0f172a; }";
const char PasswordItem[] = "password";
const char PasswordHeader[] = "x-share-password";
// Only fills in the note about a shortened text; the cut itself is made by the peer, so a
// different cut there needs a change here too.
constexpr qint64 TextPreviewKiB = 256;

// icon may be null, which leaves a button with text alone. The button has no parent yet: the
// layout it is added to gives it one, and with that an owner.
QPushButton *toolButton(const QString &text, const char *icon, const char *style)
{
    auto *button = new QPushButton(text);
    if (icon) {
        button->setIcon(QIcon(QLatin1String(icon)));
        button->setIconSize(QSize(14, 14));
    }
    button->setStyleSheet(QLatin1String(style));
    button->setCursor(Qt::PointingHandCursor);
    return button;
}

QWidget *toolbar(QHBoxLayout **layout, int spacing)
{
    auto *bar = new QWidget;
    bar->setFixedHeight(46);
    bar->setStyleSheet(QLatin1String(ToolbarStyle));
    *layout = new QHBoxLayout(bar);
    (*layout)->setContentsMargins(14, 0, 14, 0);
    (*layout)->setSpacing(spacing);
    return bar;
}

// File names, computer names and links come from outside, and a QLabel left to itself would take
// text that looks like HTML for markup. Plain text format shows it letter by letter.
QLabel *plainLabel(const QString &text, const char *style)
{
    auto *label = new QLabel(text);
    label->setTextFormat(Qt::PlainText);
    label->setStyleSheet(QLatin1String(style));
    return label;
}

// Chooses only the icon and the wording of the play button on the media page; which page a file
// gets is decided by mediaKindForFile.
bool isAudio(const QString &name)
{
    static const QStringList audio = {"mp3", "wav", "flac", "aac", "ogg", "m4a"};
    return audio.contains(RemoteListingTexts::suffixOf(name).toLower());
}

// Takes out every password item and keeps the other query items, so the address still names the
// same file.
QUrl withoutPassword(const QUrl &url)
{
    QUrl clean(url);
    QUrlQuery query(clean);
    query.removeAllQueryItems(QLatin1String(PasswordItem));
    clean.setQuery(query);
    return clean;
}

} // namespace

// The lists are asked in order and the first hit wins. The suffix "ts" stands in both the media
// and the text list, so such a file counts as media and is not fetched for a text view. An unknown
// suffix gives OtherKind, which startLoading treats like text.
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

// Tries the found player with the URL as given; if there is none, or it does not start, the
// desktop opens the /preview page instead. The result is false for an empty URL and otherwise
// comes from the attempt made last.
bool MediaPreviewDialog::openInExternalPlayer(const QString &url, const ExternalPlayer &desktop)
{
    if (url.isEmpty())
        return false;
    const QString program = desktop.find().program;
    if (!program.isEmpty() && desktop.start(program, url))
        return true;
    return desktop.openUrl(QUrl(previewPageUrl(url), QUrl::TolerantMode));
}

// Exchanges the path and keeps the query: "/api/stream?x=1" becomes "/preview?x=1". A URL with
// neither path comes back unchanged.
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

// The percentage is rounded, while the size in KB is cut off: factor 0.667 gives 67 % and 2047
// bytes give 1 KB.
QString MediaPreviewDialog::zoomStatusText(double factor, const QSize &imageSize, qint64 byteCount)
{
    return LanguageManager::text(QStringLiteral("%1% | %2 × %3 像素 | %4 KB"))
        .arg(std::lround(factor * 100.0))
        .arg(imageSize.width())
        .arg(imageSize.height())
        .arg(byteCount / 1024);
}

QString MediaPreviewDialog::qualityTag(int width, int height)
{
    if (width <= 0 || height <= 0)
        return QString();
    // Working with the longer and shorter side makes upright video count like landscape: 1080 ×
    // 1920 gives 1920 and 1080 and so the 1080P tag. One side is enough for a class, so a wide
    // 1920 × 800 film gets the same tag.
    const int longer = std::max(width, height);
    const int shorter = std::min(width, height);
    if (longer >= 3800 || shorter >= 2100)
        return LanguageManager::text(QStringLiteral(" (4K 超清)"));
    if (longer >= 2500 || shorter >= 1400)
        return LanguageManager::text(QStringLiteral(" (2K 准超清)"));
    if (longer >= 1900 || shorter >= 1000)
        return LanguageManager::text(QStringLiteral(" (1080P 全高清)"));
    if (longer >= 1200 || shorter >= 700)
        return LanguageManager::text(QStringLiteral(" (720P 高清)"));
    return QString();
}

// Exactly 1073741824 bytes still fall on the MB side and read "1024.00 MB"; 1610612736 bytes read
// "1.50 GB".
QString MediaPreviewDialog::streamSizeText(qint64 bytes)
{
    if (bytes <= 1073741824)
        return QString::number(double(bytes) / 1048576.0, 'f', 2) + QStringLiteral(" MB");
    return QString::number(double(bytes) / 1073741824.0, 'f', 2) + QStringLiteral(" GB");
}

// For display only: the copied and opened links are built afresh from the real URL. A URL without
// a password item is returned as it came, not parsed and rebuilt.
QString MediaPreviewDialog::maskedPassword(const QString &url)
{
    QUrl parsed(url, QUrl::TolerantMode);
    QUrlQuery query(parsed);
    if (!query.hasQueryItem(QLatin1String(PasswordItem)))
        return url;
    query.removeAllQueryItems(QLatin1String(PasswordItem));
    query.addQueryItem(QLatin1String(PasswordItem), QStringLiteral("******"));
    parsed.setQuery(query);
    return parsed.toString();
}

MediaPreviewDialog::MediaPreviewDialog(const QString &fileName, qint64 fileSize, const QString &downloadUrl,
                                       const QString &sourceComputerName, int mediaWidth, int mediaHeight,
                                       qint64 durationMs, QWidget *parent)
    : MediaPreviewDialog(fileName, fileSize, downloadUrl, sourceComputerName, mediaWidth, mediaHeight, durationMs,
                         parent, Options())
{
}

MediaPreviewDialog::MediaPreviewDialog(const QString &fileName, qint64 fileSize, const QString &downloadUrl,
                                       const QString &sourceComputerName, int mediaWidth, int mediaHeight,
                                       qint64 durationMs, QWidget *parent, const Options &options)
    : QDialog(parent)
    , fileName(fileName)
    , fileSize(fileSize)
    , downloadUrl(downloadUrl)
    , sourceComputerName(sourceComputerName)
    , mediaWidth(mediaWidth)
    , mediaHeight(mediaHeight)
    , durationMs(durationMs)
    , kind(mediaKindForFile(fileName))
    , m_options(options)
{
    const QUrl given(downloadUrl, QUrl::TolerantMode);
    // FullyDecoded turns percent escapes back, so "a%40b" in the URL gives "a@b" and the header
    // carries the real password. downloadUrl keeps the item, since the links for player, browser
    // and download are made from it.
    m_password = QUrlQuery(given).queryItemValue(QLatin1String(PasswordItem), QUrl::FullyDecoded);
    m_fetchUrl = withoutPassword(given);
    setWindowTitle(LanguageManager::text(QStringLiteral("在线媒体预览 - %1")).arg(fileName));
    setWindowIcon(QIcon(QStringLiteral(":/icons/eye.svg")));
    resize(920, 640);
    setMinimumSize(680, 480);
    networkManager = new QNetworkAccessManager(this);
    // Order matters: setupUi creates the stack, labels and progress bar that startLoading writes
    // to, and startLoading sends its request through networkManager.
    setupUi();
    startLoading();
}

MediaPreviewDialog::~MediaPreviewDialog()
{
    // abort() emits finished at once, so the dialog's handlers are disconnected first; otherwise
    // they would run on a dialog that is being taken apart. Losing its handlers also lets go of a
    // half-written QSaveFile, which without commit() leaves the target as it was.
    for (QNetworkReply **running : {&reply, &saveReply}) {
        if (QNetworkReply *r = *running) {
            *running = nullptr;
            r->disconnect(this);
            r->abort();
            r->deleteLater();
        }
    }
}

int MediaPreviewDialog::currentPage() const
{
    return pageStack ? pageStack->currentIndex() : -1;
}

QString MediaPreviewDialog::statusText() const
{
    return statusLabel ? statusLabel->text() : QString();
}

// Links shown, copied and opened in the browser start here; the query, password included, is kept,
// so whoever displays the result passes it through maskedPassword.
QString MediaPreviewDialog::previewUrl() const
{
    QString page = downloadUrl;
    const QString preview = QStringLiteral("/preview");
    if (page.contains(QLatin1String("/api/download")))
        page.replace(QLatin1String("/api/download"), preview);
    else if (page.contains(QLatin1String("/api/stream")))
        page.replace(QLatin1String("/api/stream"), preview);
    return page;
}

void MediaPreviewDialog::setupUi()
{
    auto *root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(0);
    pageStack = new QStackedWidget;
    root->addWidget(pageStack);
    // The pages are found by index later on, so the order of these calls has to agree with the
    // values of LoadingPage, ImagePage, TextPage and StreamPage. All four are built whatever the
    // file's kind.
    pageStack->addWidget(buildLoadingPage());
    pageStack->addWidget(buildImagePage());
    pageStack->addWidget(buildTextPage());
    pageStack->addWidget(buildMediaPage());
}

QWidget *MediaPreviewDialog::buildLoadingPage()
{
    loadingPage = new QWidget;
    loadingPage->setStyleSheet(QStringLiteral("background-color: #f8fafc;"));
    auto *layout = new QVBoxLayout(loadingPage);
    layout->setSpacing(16);
    layout->setAlignment(Qt::AlignCenter);
    layout->addStretch();
    auto *hourglass = new QLabel(QStringLiteral("⏳"));
    hourglass->setStyleSheet(QStringLiteral("font-size: 36px;"));
    hourglass->setAlignment(Qt::AlignCenter);
    layout->addWidget(hourglass);
    statusLabel = plainLabel(LanguageManager::text(QStringLiteral("正在从远端设备拉取预览数据...")),
                             "font-size: 15px; font-weight: 600; color: #1e293b;");
    statusLabel->setAlignment(Qt::AlignCenter);
    statusLabel->setWordWrap(true);
    layout->addWidget(statusLabel);
    progressBar = new QProgressBar;
    progressBar->setFixedSize(360, 10);
    progressBar->setTextVisible(false);
    progressBar->setRange(0, 100);
    progressBar->setValue(0);
    progressBar->setStyleSheet(
        QStringLiteral("QProgressBar { background-color: #e2e8f0; border-radius: 5px; border: none; }"
                       "QProgressBar::chunk { background-color: #2563eb; border-radius: 5px; }"));
    layout->addWidget(progressBar, 0, Qt::AlignHCenter);
    cancelButton = new QPushButton(LanguageManager::text(QStringLiteral("取消预览")));
    cancelButton->setFixedSize(110, 32);
    cancelButton->setCursor(Qt::PointingHandCursor);
    cancelButton->setStyleSheet(
        QStringLiteral("QPushButton { border: 1px solid #cbd5e1; background: #ffffff; color: #475569; "
                       "border-radius: 6px; font-weight: 500; }"
                       "QPushButton:hover { background: #fee2e2; color: #dc2626; border-color: #fca5a5; }"));
    connect(cancelButton, &QPushButton::clicked, this, &QDialog::reject);
    layout->addWidget(cancelButton, 0, Qt::AlignHCenter);
    layout->addStretch();
    return loadingPage;
}

QWidget *MediaPreviewDialog::buildImagePage()
{
    auto *page = new QWidget;
    auto *layout = new QVBoxLayout(page);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    QHBoxLayout *tools = nullptr;
    QWidget *bar = toolbar(&tools, 8);
    canvas = new ImageCanvasWidget;
    struct Tool
    {
        const char *text;
        const char *icon;
        void (ImageCanvasWidget::*action)();
    };
    // Each row is a caption, an optional icon and the canvas method the button calls; a new tool
    // needs only another row. The captions go through LanguageManager when the button is made.
    const Tool canvasTools[] = {
        {HB_TR_NOOP("放大 (+)"), ":/icons/zoom_in.svg", &ImageCanvasWidget::zoomIn},
        {HB_TR_NOOP("缩小 (-)"), ":/icons/zoom_out.svg", &ImageCanvasWidget::zoomOut},
        {HB_TR_NOOP("适应窗口"), ":/icons/fit_screen.svg", &ImageCanvasWidget::fitToWindow},
        {HB_TR_NOOP("1:1 实际尺寸"), nullptr, &ImageCanvasWidget::showActualSize},
        {HB_TR_NOOP("↺ 逆时针"), nullptr, &ImageCanvasWidget::rotateCounterClockwise},
        {HB_TR_NOOP("↻ 顺时针"), nullptr, &ImageCanvasWidget::rotateClockwise},
    };
    for (const Tool &tool : canvasTools) {
        QPushButton *button = toolButton(LanguageManager::text(QString::fromUtf8(tool.text)), tool.icon, ToolStyleA);
        connect(button, &QPushButton::clicked, canvas, tool.action);
        tools->addWidget(button);
    }
    imageInfoLabel = plainLabel(QString(), "color: #64748b; font-size: 12px; margin-left: 8px;");
    tools->addWidget(imageInfoLabel);
    tools->addStretch();
    QPushButton *copy = toolButton(LanguageManager::text(QStringLiteral("复制图片")), ":/icons/copy.svg", ToolStyleA);
    QPushButton *save =
        toolButton(LanguageManager::text(QStringLiteral("另存为...")), ":/icons/download.svg", ToolPrimary);
    connect(copy, &QPushButton::clicked, this, &MediaPreviewDialog::onCopyImageClicked);
    connect(save, &QPushButton::clicked, this, &MediaPreviewDialog::onSaveAsClicked);
    tools->addWidget(copy);
    tools->addWidget(save);
    connect(canvas, &ImageCanvasWidget::zoomChanged, this, &MediaPreviewDialog::onZoomChanged);
    layout->addWidget(bar);
    layout->addWidget(canvas, 1);
    return page;
}

QWidget *MediaPreviewDialog::buildTextPage()
{
    auto *page = new QWidget;
    auto *layout = new QVBoxLayout(page);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    QHBoxLayout *tools = nullptr;
    QWidget *bar = toolbar(&tools, 10);
    textInfoLabel = plainLabel(QString(), "color: #475569; font-size: 13px; font-weight: 500;");
    tools->addWidget(textInfoLabel);
    tools->addStretch();
    QPushButton *wrap = toolButton(LanguageManager::text(QStringLiteral("自动换行: 开")), nullptr, ToolStyleB);
    wrap->setCheckable(true);
    // Checked before toggled is connected, so the handler does not run here; the caption and the
    // wrap mode set below have to match this state themselves.
    wrap->setChecked(true);
    QPushButton *copy = toolButton(LanguageManager::text(QStringLiteral("📋 复制全文")), nullptr, ToolStyleB);
    QPushButton *save = toolButton(LanguageManager::text(QStringLiteral("💾 另存为...")), nullptr, ToolPrimary);
    tools->addWidget(wrap);
    tools->addWidget(copy);
    tools->addWidget(save);
    textEdit = new QPlainTextEdit;
    textEdit->setReadOnly(true);
    QFont mono(QStringLiteral("Consolas"), 10);
    mono.setStyleHint(QFont::Monospace);
    textEdit->setFont(mono);
    textEdit->setStyleSheet(QStringLiteral("QPlainTextEdit { background-color: #1e293b; color: #f1f5f9; border: none; "
                                           "padding: 12px; line-height: 1.5; }"));
    textEdit->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    connect(wrap, &QPushButton::toggled, this, [this, wrap](bool on) {
        textEdit->setLineWrapMode(on ? QPlainTextEdit::WidgetWidth : QPlainTextEdit::NoWrap);
        wrap->setText(on ? LanguageManager::text(QStringLiteral("自动换行: 开"))
                         : LanguageManager::text(QStringLiteral("自动换行: 关")));
    });
    connect(copy, &QPushButton::clicked, this, &MediaPreviewDialog::onCopyTextClicked);
    connect(save, &QPushButton::clicked, this, &MediaPreviewDialog::onSaveAsClicked);
    layout->addWidget(bar);
    layout->addWidget(textEdit, 1);
    return page;
}

QWidget *MediaPreviewDialog::buildMediaPage()
{
    const bool audio = isAudio(fileName);
    auto *page = new QWidget;
    page->setStyleSheet(QStringLiteral("background-color: #f8fafc;"));
    auto *outer = new QVBoxLayout(page);
    outer->setContentsMargins(40, 40, 40, 40);
    outer->setSpacing(20);
    outer->setAlignment(Qt::AlignCenter);
    auto *card = new QWidget;
    card->setObjectName(QStringLiteral("streamCard"));
    card->setFixedWidth(620);
    card->setAttribute(Qt::WA_StyledBackground);
    // The object name limits the border and round corners to the card. The rule for QLabel clears
    // the background that labels would otherwise take from the page's own style sheet.
    card->setStyleSheet(QStringLiteral("QWidget#streamCard { background-color: #ffffff; border: 1px solid #e2e8f0; "
                                       "border-radius: 12px; } QLabel { background: transparent; }"));
    auto *layout = new QVBoxLayout(card);
    layout->setContentsMargins(28, 28, 28, 28);
    layout->setSpacing(18);

    auto *header = new QHBoxLayout;
    header->setSpacing(16);
    auto *icon = new QLabel(audio ? QStringLiteral("🎵") : QStringLiteral("🎬"));
    icon->setStyleSheet(QStringLiteral("font-size: 52px;"));
    header->addWidget(icon, 0, Qt::AlignTop);
    auto *details = new QVBoxLayout;
    details->setSpacing(4);
    QLabel *name = plainLabel(fileName, "font-size: 16px; font-weight: bold; color: #0f172a;");
    name->setWordWrap(true);
    details->addWidget(name);
    QLabel *source = plainLabel(
        LanguageManager::text(QStringLiteral("来源电脑: %1 | 协议: HTTP 1.1 Range (支持秒播/快进寻道)"))
            .arg(sourceComputerName),
        "font-size: 12px; color: #64748b;");
    source->setWordWrap(true);
    details->addWidget(source);
    details->addWidget(plainLabel(LanguageManager::text(QStringLiteral("文件大小: %1")).arg(streamSizeText(fileSize)),
                                  "font-size: 12px; font-weight: 500; color: #2563eb;"));
    // A resolution needs both sides above zero and a duration must be above zero; what is missing
    // is left out, and with nothing left there is no line at all.
    QStringList info;
    if (mediaWidth > 0 && mediaHeight > 0)
        info << LanguageManager::text(QStringLiteral("📐 分辨率: %1 × %2%3"))
                    .arg(mediaWidth)
                    .arg(mediaHeight)
                    .arg(qualityTag(mediaWidth, mediaHeight));
    if (durationMs > 0)
        info << LanguageManager::text(QStringLiteral("⏱️ 媒体时长: %1")).arg(RemoteListingTexts::durationText(durationMs));
    if (!info.isEmpty())
        details->addWidget(plainLabel(info.join(QStringLiteral("    ")),
                                      "font-size: 12px; font-weight: 500; color: #0284c7; margin-top: 2px;"));
    header->addLayout(details, 1);
    layout->addLayout(header);

    auto *tip = new QFrame;
    tip->setStyleSheet(QStringLiteral("background-color: #eff6ff; border: 1px solid #bfdbfe; border-radius: 8px;"));
    auto *tipLayout = new QHBoxLayout(tip);
    tipLayout->setContentsMargins(12, 10, 12, 10);
    auto *tipText = new QLabel(LanguageManager::text(
        QStringLiteral("💡 <b>局域网免下载即时播放</b>：采用 HTTP Range 切片流式传输，无需等待几百 MB 甚至数 GB "
                       "下载完毕，点击即可零等待调用播放器边播边拖动进度条。")));
    // The frame's style has no selector and so reaches this label too; without "border: none" the
    // text would get a second box.
    tipText->setStyleSheet(QStringLiteral("color: #1e40af; font-size: 12px; border: none;"));
    tipText->setWordWrap(true);
    tipLayout->addWidget(tipText);
    layout->addWidget(tip);

    auto *link = new QWidget;
    link->setAttribute(Qt::WA_StyledBackground);
    link->setStyleSheet(QStringLiteral("background-color: #f1f5f9; border-radius: 6px; padding: 6px 10px;"));
    auto *linkLayout = new QHBoxLayout(link);
    linkLayout->setContentsMargins(0, 0, 0, 0);
    // The label shows the password as stars, while the copy button next to it goes back to
    // previewUrl and copies the full link.
    streamUrlLabel = plainLabel(maskedPassword(previewUrl()), "color: #475569; font-size: 12px; font-family: Consolas;");
    streamUrlLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
    streamUrlLabel->setWordWrap(true);
    // Ignored keeps a long link from asking for width, so it cannot push the copy button out of
    // the fixed card.
    streamUrlLabel->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    auto *copyLinkButton = new QPushButton(LanguageManager::text(QStringLiteral("📋 复制链接")));
    copyLinkButton->setFixedHeight(26);
    copyLinkButton->setCursor(Qt::PointingHandCursor);
    copyLinkButton->setStyleSheet(
        QStringLiteral("QPushButton { border: 1px solid #cbd5e1; background: #ffffff; color: #334155; "
                       "border-radius: 4px; padding: 0 8px; font-size: 11px; }"
                       "QPushButton:hover { background: #eff6ff; color: #2563eb; border-color: #bfdbfe; }"));
    connect(copyLinkButton, &QPushButton::clicked, this, &MediaPreviewDialog::onCopyStreamUrlClicked);
    linkLayout->addWidget(streamUrlLabel, 1);
    linkLayout->addWidget(copyLinkButton);
    layout->addWidget(link);

    auto *actions = new QHBoxLayout;
    actions->setSpacing(12);
    // This looks the player up for the caption only; a click looks again, so a player that is no
    // longer found by then ends in the browser page.
    const QString player = externalPlayerName(m_options.player);
    auto *play = new QPushButton(
        audio ? LanguageManager::text(QStringLiteral("▶️ 调用 %1 播放")).arg(player)
              : LanguageManager::text(QStringLiteral("🎬 调用 %1 即时播放 (零等待)")).arg(player));
    play->setFixedHeight(42);
    play->setCursor(Qt::PointingHandCursor);
    play->setStyleSheet(QStringLiteral("QPushButton { background-color: #2563eb; color: #ffffff; font-size: 13px; "
                                       "font-weight: bold; border-radius: 7px; border: none; padding: 0 18px; }"
                                       "QPushButton:hover { background-color: #1d4ed8; }"));
    connect(play, &QPushButton::clicked, this, &MediaPreviewDialog::onOpenInSystemPlayerClicked);
    auto *browser = new QPushButton(QIcon(QStringLiteral(":/icons/open_in_new.svg")),
                                    LanguageManager::text(QStringLiteral("浏览器播放 (免下载)")));
    auto *download = new QPushButton(QIcon(QStringLiteral(":/icons/download.svg")),
                                     LanguageManager::text(QStringLiteral("下载到本地")));
    for (QPushButton *button : {browser, download}) {
        button->setIconSize(QSize(18, 18));
        button->setFixedHeight(42);
        button->setCursor(Qt::PointingHandCursor);
        button->setStyleSheet(QLatin1String(SideButtonStyle));
    }
    connect(browser, &QPushButton::clicked, this, [this] {
        const QUrl page(previewUrl(), QUrl::TolerantMode);
        m_options.openUrl ? m_options.openUrl(page) : openWithDesktop(page);
    });
    // The dialog does not download the file itself: it passes on the full URL, password included,
    // and closes, so whoever listens to the signal has to fetch it.
    connect(download, &QPushButton::clicked, this, [this] {
        Q_EMIT downloadRequested(downloadUrl, fileName);
        accept();
    });
    actions->addWidget(play, 2);
    actions->addWidget(browser, 1);
    actions->addWidget(download, 1);
    layout->addLayout(actions);
    outer->addWidget(card);
    return page;
}

// Starts a GET and returns the reply without keeping it, so the caller stores the pointer and
// handles finished. The password travels as a header because the URLs passed in have been stripped
// of it.
QNetworkReply *MediaPreviewDialog::fetch(const QUrl &url)
{
    QNetworkRequest request(url);
    // Redirects are checked one by one: only to the peer's own host and port.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::UserVerifiedRedirectPolicy);
    if (!m_password.isEmpty())
        request.setRawHeader(PasswordHeader, m_password.toUtf8());
    QNetworkReply *started = networkManager->get(request);
    const QUrl origin = url;
    connect(started, &QNetworkReply::redirected, this, [this, started, origin](const QUrl &target) {
        // port(80) fills in 80 when a URL names no port, so an http target with an explicit port
        // 80 equals one without. The reply waits for redirectAllowed; until that is emitted the
        // redirect is not followed.
        if (target.host() == origin.host() && target.port(80) == origin.port(80)
            && target.scheme() == origin.scheme()) {
            Q_EMIT started->redirectAllowed();
            return;
        }
        // Set before abort(), because abort() runs the finished handler at once and that reads
        // m_failure. A refused redirect while saving leaves m_failure alone and is reported
        // through the reply's own error text.
        if (started == reply)
            m_failure = LanguageManager::text(QStringLiteral("对方把请求转到了其它地址，已拒绝"));
        started->abort();
    });
    return started;
}

void MediaPreviewDialog::startLoading()
{
    // Audio and video need no request: the page with the links was filled when it was built.
    if (kind == MediaKind) {
        pageStack->setCurrentIndex(StreamPage);
        return;
    }
    pageStack->setCurrentIndex(LoadingPage);
    statusLabel->setText(LanguageManager::text(QStringLiteral("正在从远端设备拉取预览数据: %1...")).arg(fileName));
    progressBar->setValue(0);
    QUrl url = m_fetchUrl;
    // OtherKind goes this way too. Only the path is replaced, so the query goes along unchanged.
    if (kind != ImageKind) {
        // Text is read through the route that sends only the start of a file.
        url.setPath(QStringLiteral("/api/text-preview"));
    }
    reply = fetch(url);
    connect(reply, &QNetworkReply::downloadProgress, this, &MediaPreviewDialog::onDownloadProgress);
    connect(reply, &QNetworkReply::finished, this, &MediaPreviewDialog::onNetworkFinished);
    // Headers arrive before the body, so a declared length above the limit stops the transfer
    // early. Without a Content-Length the value is 0 and the check is left to the progress signal.
    connect(reply, &QNetworkReply::metaDataChanged, this, [this] {
        if (!reply)
            return;
        const qint64 length = reply->header(QNetworkRequest::ContentLengthHeader).toLongLong();
        if (length > m_options.maxPreviewBytes)
            onDownloadProgress(0, length);
    });
}

void MediaPreviewDialog::onDownloadProgress(qint64 bytesReceived, qint64 bytesTotal)
{
    // Bytes received are checked besides the announced total, since a peer may announce none.
    // abort() leads straight into onNetworkFinished, which shows m_failure and clears reply, so
    // nothing may use reply after it.
    if (reply && (bytesReceived > m_options.maxPreviewBytes || bytesTotal > m_options.maxPreviewBytes)) {
        m_failure = LanguageManager::text(QStringLiteral("文件超过 %1 MB 的预览上限，请下载到本地查看"))
                        .arg(m_options.maxPreviewBytes / 1048576);
        reply->abort();
        return;
    }
    // Qt reports -1 when the total is unknown; the return also keeps a zero total away from the
    // division below.
    if (bytesTotal <= 0) {
        statusLabel->setText(LanguageManager::text(QStringLiteral("正在拉取预览数据 (%1 KB)..."))
                                 .arg(double(bytesReceived) / 1024.0, 0, 'f', 0));
        return;
    }
    // Multiplied before dividing, or whole-number division would give 0 until the end: 5 MB of 20
    // MB is 500 / 20 = 25.
    progressBar->setValue(int(bytesReceived * 100 / bytesTotal));
    statusLabel->setText(LanguageManager::text(QStringLiteral("正在拉取预览数据 (%1 MB / %2 MB)..."))
                             .arg(double(bytesReceived) / 1048576.0, 0, 'f', 1)
                             .arg(double(bytesTotal) / 1048576.0, 0, 'f', 1));
}

// Turns the loading page into the error page, so statusLabel and cancelButton serve twice; the
// button keeps its connection and still closes the dialog.
void MediaPreviewDialog::fail(const QString &error)
{
    statusLabel->setText(
        LanguageManager::text(QStringLiteral("在线流式预览加载失败: %1\n(对端设备可能未开放8080端口，您可直接点击下方【下载原文件】复制到本地查看)"))
            .arg(error));
    cancelButton->setText(LanguageManager::text(QStringLiteral("关闭")));
    pageStack->setCurrentIndex(LoadingPage);
}

void MediaPreviewDialog::onNetworkFinished()
{
    if (!reply)
        return;
    QNetworkReply *done = reply;
    // Cleared before the result is handled, so a late header signal or a second finished finds no
    // running reply and returns.
    reply = nullptr;
    done->deleteLater();
    // m_failure comes first because a reply aborted by the dialog reports only that it was
    // cancelled, not that the file was too large or a redirect refused.
    if (!m_failure.isEmpty() || done->error() != QNetworkReply::NoError) {
        fail(m_failure.isEmpty() ? done->errorString() : m_failure);
        return;
    }
    const QByteArray body = done->readAll();
    if (kind == ImageKind) {
        // Stored before setPixmap below, because that call emits zoomChanged, whose handler reads
        // previewData for the size in KB. onSaveAsClicked writes these same bytes.
        previewData = body;
        QImage image;
        if (!image.loadFromData(previewData)) {
            previewData.clear();
            statusLabel->setText(LanguageManager::text(QStringLiteral("无法解析图片格式")));
            cancelButton->setText(LanguageManager::text(QStringLiteral("关闭")));
            return;
        }
        canvas->setPixmap(QPixmap::fromImage(image));
        // Replaces the text with the percentage that setPixmap has just put there through
        // onZoomChanged; the next change of scale brings the percentage back.
        showImageInfo(LanguageManager::text(QStringLiteral("%1 × %2 像素 | %3 KB"))
                          .arg(image.width())
                          .arg(image.height())
                          .arg(previewData.size() / 1024));
        pageStack->setCurrentIndex(ImagePage);
        return;
    }
    // The peer answers with JSON holding "text" and "truncated"; a missing key reads as an empty
    // text or false.
    const QJsonObject preview = QJsonDocument::fromJson(body).object();
    const QString text = preview.value(QLatin1String("text")).toString();
    m_truncated = preview.value(QLatin1String("truncated")).toBool();
    previewData = text.toUtf8();
    textEdit->setPlainText(text);
    // Lines are newlines plus one, so two lines with one break between them count 2 and an empty
    // text counts 1. Characters are UTF-16 units, so a character outside the basic plane counts as
    // 2.
    QString info = LanguageManager::text(QStringLiteral("%1 | %2 行 | %3 字符 | UTF-8"))
                       .arg(fileName)
                       .arg(text.count(QLatin1Char('\n')) + 1)
                       .arg(text.size());
    if (m_truncated)
        info += LanguageManager::text(QStringLiteral(" | 仅显示前 %1 KB")).arg(TextPreviewKiB);
    textInfoLabel->setText(info);
    pageStack->setCurrentIndex(TextPage);
}

void MediaPreviewDialog::onZoomChanged(double factor)
{
    if (!imageInfoLabel || !canvas)
        return;
    showImageInfo(zoomStatusText(factor, canvas->pixmap().size(), previewData.size()));
}

// The minimum width is the text's width plus 12 pixels, of which 8 are the left margin in the
// label's style; it is set again with each text, since the figures change in length.
void MediaPreviewDialog::showImageInfo(const QString &text)
{
    imageInfoLabel->setText(text);
    // The toolbar is crowded: the figures keep their room, the stretch gives way.
    imageInfoLabel->setMinimumWidth(imageInfoLabel->fontMetrics().horizontalAdvance(text) + 12);
}

// Copies the original, neither turned nor zoomed; a null pixmap means there is no image to copy.
void MediaPreviewDialog::onCopyImageClicked()
{
    if (!canvas || canvas->pixmap().isNull())
        return;
    QApplication::clipboard()->setImage(canvas->pixmap().toImage());
    QMessageBox::information(this, LanguageManager::text(QStringLiteral("提示")),
                             LanguageManager::text(QStringLiteral("图片已成功复制到剪贴板！")));
}

void MediaPreviewDialog::onCopyTextClicked()
{
    if (!textEdit)
        return;
    QApplication::clipboard()->setText(textEdit->toPlainText());
    QMessageBox::information(this, LanguageManager::text(QStringLiteral("提示")),
                             LanguageManager::text(QStringLiteral("全文内容已复制到剪贴板！")));
}

void MediaPreviewDialog::copyLink(const QString &url)
{
    // A link that carries the share's password stays on this computer.
    if (QUrlQuery(QUrl(url, QUrl::TolerantMode)).hasQueryItem(QLatin1String(PasswordItem)))
        SecretClipboard::setText(url);
    else
        QApplication::clipboard()->setText(url);
}

void MediaPreviewDialog::onCopyStreamUrlClicked()
{
    copyLink(previewUrl());
    QMessageBox::information(
        this, LanguageManager::text(QStringLiteral("提示")),
        LanguageManager::text(
            QStringLiteral("网页播放/串流地址已复制到剪贴板！\n支持在浏览器中即时播放或在播放器中打开网络串流。")));
}

// Hands over downloadUrl itself, so a player gets the file's own address; only the fallback inside
// turns it into the /preview page.
void MediaPreviewDialog::onOpenInSystemPlayerClicked()
{
    openInExternalPlayer(downloadUrl, m_options.player);
}

// Saves in two ways: an image comes from the bytes already received, so it needs no network and
// ignores turning and zooming, while other kinds are fetched again in full.
void MediaPreviewDialog::onSaveAsClicked()
{
    const QString target =
        QFileDialog::getSaveFileName(this, LanguageManager::text(QStringLiteral("文件另存为")), fileName);
    if (target.isEmpty())
        return;
    if (kind != ImageKind) {
        // The view holds decoded text, perhaps only its start: save the file itself.
        saveWholeFile(target);
        return;
    }
    QFile file(target);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        QMessageBox::warning(this, LanguageManager::text(QStringLiteral("保存失败")),
                             LanguageManager::text(QStringLiteral("无法写入目标文件，请检查目录权限。")));
        return;
    }
    file.write(previewData);
    file.close();
    QMessageBox::information(this, LanguageManager::text(QStringLiteral("保存成功")),
                             LanguageManager::text(QStringLiteral("文件已成功保存到:\n%1")).arg(target));
}

void MediaPreviewDialog::saveWholeFile(const QString &target)
{
    // One save at a time: a second click while one is running does nothing, since saveReply can
    // track only one reply.
    if (saveReply)
        return;
    // QSaveFile writes to a temporary file and replaces the target only on commit(), so a broken
    // transfer leaves an existing file as it was. Both handlers below share it, and it lives as
    // long as they do. It is opened before the request, so an unwritable folder costs no download.
    auto file = std::make_shared<QSaveFile>(target);
    if (!file->open(QIODevice::WriteOnly)) {
        QMessageBox::warning(this, LanguageManager::text(QStringLiteral("保存失败")),
                             LanguageManager::text(QStringLiteral("无法写入目标文件，请检查目录权限。")));
        return;
    }
    // This asks for the file's own address, not the text-preview route; maxPreviewBytes does not
    // apply, as its checks are connected only to the preview's reply.
    saveReply = fetch(m_fetchUrl);
    textInfoLabel->setText(LanguageManager::text(QStringLiteral("正在保存 %1...")).arg(fileName));
    // Written piece by piece as data arrives, so a large file is not gathered in memory first.
    connect(saveReply, &QNetworkReply::readyRead, this, [this, file] {
        if (saveReply)
            file->write(saveReply->readAll());
    });
    connect(saveReply, &QNetworkReply::finished, this, [this, file, target] {
        QNetworkReply *done = saveReply;
        saveReply = nullptr;
        if (!done)
            return;
        done->deleteLater();
        // Takes what is left since the last readyRead, and must happen before commit() closes the
        // file.
        file->write(done->readAll());
        // The order counts: after a network error commit() is not reached, so the body of an error
        // page already written does not replace the target. A failed write makes commit() return
        // false as well.
        const bool ok = done->error() == QNetworkReply::NoError && file->commit();
        if (!ok)
            file->cancelWriting();
        textInfoLabel->setText(fileName);
        if (ok)
            QMessageBox::information(this, LanguageManager::text(QStringLiteral("保存成功")),
                                     LanguageManager::text(QStringLiteral("文件已成功保存到:\n%1")).arg(target));
        else
            QMessageBox::warning(this, LanguageManager::text(QStringLiteral("保存失败")),
                                 done->error() == QNetworkReply::NoError
                                     ? LanguageManager::text(QStringLiteral("无法写入目标文件，请检查目录权限。"))
                                     : done->errorString());
    });
}
