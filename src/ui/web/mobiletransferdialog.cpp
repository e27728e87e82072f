/*
 * Shows the address of the local web server as a QR code and as text, so a phone can open it, and
 * announces files the phone uploads. setupUi creates the widgets, refreshServerInfo fills them
 * from the server and runs again whenever the server starts, and onFileUploaded reveals the
 * banner. The address field is the common source for copying and opening in a browser, so both use
 * exactly what is displayed. After texts change size, growToFit enlarges the window where needed.
 */
#include "ui/web/mobiletransferdialog.h"

#include "app/languagemanager.h"
#include "ui/buttonflash.h"
#include "web/qrcodegenerator.h"
#include "web/webtransferserver.h"

#include <QApplication>
#include <QClipboard>
#include <QDesktopServices>
#include <QDir>
#include <QHBoxLayout>
#include <QIcon>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>

#include <cmath>

namespace {
const char IntroStyle[] =
    "font-size: 13px; color: #475569; line-height: 1.5; background: #f8fafc; border: 1px solid #e2e8f0; "
    "border-radius: 8px; padding: 10px 14px;";
// The QWidget selector also matches the widgets inside the card, so each child needs its own
// border rule in its own style or it would inherit this frame.
const char CardStyle[] = "QWidget { background-color: #ffffff; border: 1px solid #e2e8f0; border-radius: 12px; }";
const char QrStyle[] = "border: 1px solid #f1f5f9; border-radius: 6px; padding: 4px;";
const char UrlStyle[] =
    "QLineEdit { background: #f8fafc; border: 1px solid #cbd5e1; border-radius: 6px; padding: 0 10px; "
    "font-size: 13px; color: #1e293b; font-weight: 500; }";
const char CopyStyle[] =
    "QPushButton { background: #2563eb; color: #ffffff; border: none; border-radius: 6px; font-weight: 600; "
    "font-size: 12px; }"
    "QPushButton:hover { background: #1d4ed8; }";
// Has no hover rule, so the confirmation colour stays the same while the pointer rests on the
// button.
const char CopiedStyle[] =
    "QPushButton { background: #15803d; color: #ffffff; border: none; border-radius: 6px; font-weight: 600; "
    "font-size: 12px; }";
const char OpenBrowserStyle[] =
    "QPushButton { background: #ffffff; border: 1px solid #cbd5e1; border-radius: 6px; color: #475569; "
    "font-weight: 500; font-size: 12px; }"
    "QPushButton:hover { background: #f1f5f9; color: #0f172a; }";
const char StatusStyle[] = "color: #16a34a; font-size: 12px; font-weight: 500;";
const char BannerStyle[] = "QWidget { background-color: #ecfdf5; border: 1px solid #a7f3d0; border-radius: 8px; }";
// The banner's rule reaches its label too: no second frame inside the banner.
const char UploadLabelStyle[] = "color: #065f46; font-size: 12px; font-weight: 500; border: none;";
const char OpenFolderStyle[] =
    "QPushButton { background-color: #059669; color: #ffffff; border: none; border-radius: 4px; padding: 0 10px; "
    "font-size: 11px; font-weight: 600; }"
    "QPushButton:hover { background-color: #047857; }";
// QrStyle takes 1 pixel of border and 4 of padding on each side, so 220 - 2 * 5 = 210 logical
// pixels remain for the code.
constexpr int QrBoxSide = 220;
// Shared by the address field and the buttons beside it, which keeps the row level.
constexpr int RowHeight = 32;

QPushButton *rowButton(const QString &text, int minimumWidth, const char *style, QWidget *parent)
{
    auto *button = new QPushButton(text, parent);
    button->setFixedHeight(RowHeight);
    // A minimum, not a fixed width, so a longer translated caption can widen the button.
    button->setMinimumWidth(minimumWidth);
    button->setCursor(Qt::PointingHandCursor);
    button->setStyleSheet(QLatin1String(style));
    return button;
}
} // namespace

MobileTransferDialog::MobileTransferDialog(QWidget *parent)
    : MobileTransferDialog(WebTransferServer::instance(), parent)
{
}

// The server must not be null, as refreshServerInfo uses it right here, and it has to outlive the
// dialog's use, since later clicks ask it again.
MobileTransferDialog::MobileTransferDialog(WebTransferServer *server, QWidget *parent)
    : QDialog(parent)
    , m_server(server)
    , m_openUrl([](const QUrl &url) { return QDesktopServices::openUrl(url); })
{
    setWindowTitle(LanguageManager::text(QStringLiteral("手机扫码免安装互传")));
    setWindowIcon(QIcon(QStringLiteral(":/icons/smartphone.svg")));
    setWindowFlag(Qt::WindowContextHelpButtonHint, false);
    resize(420, 500);
    // The order matters: refreshServerInfo writes into widgets that setupUi creates, and growToFit
    // can measure only once the texts are in place. The direct refresh covers a server that
    // started before the connection below was made.
    setupUi();
    refreshServerInfo();
    growToFit();
    connect(m_server, &WebTransferServer::serverStarted, this, &MobileTransferDialog::refreshServerInfo);
    connect(m_server, &WebTransferServer::fileUploaded, this, &MobileTransferDialog::onFileUploaded);
}

void MobileTransferDialog::setUrlOpener(UrlOpener opener)
{
    // Used for both the web address and the upload folder. The click handlers call it without
    // testing it, so it must hold a callable.
    m_openUrl = std::move(opener);
}

void MobileTransferDialog::setupUi()
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 20, 20, 20);
    layout->setSpacing(14);

    auto *intro = new QLabel(LanguageManager::text(QStringLiteral(
                                 "<b>用手机扫一扫，瞬间打通手机与电脑</b><br>支持原图照片、4K长视频及文档极速互传，无需在手机端安装任何 App。")),
                             this);
    intro->setTextFormat(Qt::RichText);
    intro->setWordWrap(true);
    intro->setStyleSheet(QLatin1String(IntroStyle));
    layout->addWidget(intro);

    // The only item with a stretch, so the card takes the extra height when the window grows.
    layout->addWidget(createAddressCard(), 1);

    m_statusLabel = new QLabel(this);
    m_statusLabel->setTextFormat(Qt::PlainText);
    m_statusLabel->setAlignment(Qt::AlignCenter);
    m_statusLabel->setWordWrap(true); // wider than the dialog in most languages
    m_statusLabel->setStyleSheet(QLatin1String(StatusStyle));
    layout->addWidget(m_statusLabel);

    layout->addWidget(createUploadBanner());
}

QWidget *MobileTransferDialog::createAddressCard()
{
    auto *card = new QWidget(this);
    card->setStyleSheet(QLatin1String(CardStyle));
    auto *layout = new QVBoxLayout(card);
    layout->setContentsMargins(16, 16, 16, 16);
    layout->setSpacing(12);
    layout->addStretch(); // the contents sit in the card's middle

    m_qrLabel = new QLabel(card);
    // The fixed size stops the layout from shrinking the code when the texts around it need more
    // room.
    m_qrLabel->setFixedSize(QrBoxSide, QrBoxSide);
    m_qrLabel->setAlignment(Qt::AlignCenter);
    m_qrLabel->setStyleSheet(QLatin1String(QrStyle));
    layout->addWidget(m_qrLabel, 0, Qt::AlignHCenter);

    auto *row = new QHBoxLayout;
    row->setSpacing(8);
    m_urlEdit = new QLineEdit(card);
    // Cannot be edited, but the address can still be selected and copied by hand.
    m_urlEdit->setReadOnly(true);
    m_urlEdit->setFixedHeight(RowHeight);
    m_urlEdit->setStyleSheet(QLatin1String(UrlStyle));
    row->addWidget(m_urlEdit, 1);

    m_copyButton = rowButton(LanguageManager::text(QStringLiteral("复制")), 60, CopyStyle, card);
    connect(m_copyButton, &QPushButton::clicked, this, &MobileTransferDialog::onCopyUrlClicked);
    row->addWidget(m_copyButton);

    m_openBrowserButton = rowButton(LanguageManager::text(QStringLiteral("打开测试")), 72, OpenBrowserStyle, card);
    connect(m_openBrowserButton, &QPushButton::clicked, this, &MobileTransferDialog::onOpenInBrowserClicked);
    row->addWidget(m_openBrowserButton);
    layout->addLayout(row);
    layout->addStretch();
    return card;
}

QWidget *MobileTransferDialog::createUploadBanner()
{
    m_uploadBanner = new QWidget(this);
    m_uploadBanner->setStyleSheet(QLatin1String(BannerStyle));
    auto *layout = new QHBoxLayout(m_uploadBanner);
    layout->setContentsMargins(12, 8, 12, 8);
    layout->setSpacing(8);

    // It names a file a phone chose: plain text.
    m_uploadLabel = new QLabel(LanguageManager::text(QStringLiteral("✓ 手机已成功上传文件")), m_uploadBanner);
    m_uploadLabel->setTextFormat(Qt::PlainText);
    m_uploadLabel->setWordWrap(true);
    m_uploadLabel->setStyleSheet(QLatin1String(UploadLabelStyle));
    layout->addWidget(m_uploadLabel, 1);

    m_openFolderButton = new QPushButton(LanguageManager::text(QStringLiteral("打开文件夹查看")), m_uploadBanner);
    m_openFolderButton->setFixedHeight(26);
    m_openFolderButton->setCursor(Qt::PointingHandCursor);
    m_openFolderButton->setStyleSheet(QLatin1String(OpenFolderStyle));
    connect(m_openFolderButton, &QPushButton::clicked, this, &MobileTransferDialog::onOpenFolderClicked);
    layout->addWidget(m_openFolderButton);

    // Hidden until the first upload, and left out of the layout's height until then. The label's
    // initial text is replaced before the banner shows.
    m_uploadBanner->hide();
    return m_uploadBanner;
}

void MobileTransferDialog::refreshServerInfo()
{
    const QString url = m_server->serverUrl();
    m_urlEdit->setText(url);
    m_urlEdit->setCursorPosition(0); // the address's start when the field is too narrow

    // Drawn for the screen's device pixels, so every module stays a whole number of
    // them (no scaling blur on a high-density screen).
    const qreal ratio = m_qrLabel->devicePixelRatioF();
    // Rounded down, so a fractional ratio never makes the image larger than the space intended for
    // it.
    QImage qr = QrCodeGenerator::renderImage(url, int(std::floor(QrPixels * ratio)), QrLevel, QrMargin);
    if (!qr.isNull()) {
        // Tells Qt that the image is already in device pixels. At a ratio of 1.5, 300 image pixels
        // are drawn as 200 logical ones; without this the picture would be shown 1.5 times too
        // large.
        qr.setDevicePixelRatio(ratio);
        m_qrLabel->setPixmap(QPixmap::fromImage(qr));
    }
    m_statusLabel->setText(
        LanguageManager::text(QStringLiteral("● 局域网服务运行中 (端口: %1) | 确保手机与电脑连入同一 Wi-Fi")).arg(m_server->port()));
}

void MobileTransferDialog::onCopyUrlClicked()
{
    if (QClipboard *clipboard = QGuiApplication::clipboard())
        clipboard->setText(m_urlEdit->text());

    // The last text and style repeat what createAddressCard gave the button, so a change there has
    // to be made here as well.
    ButtonFlash::flash(m_copyButton, LanguageManager::text(QStringLiteral("✓ 已复制")), QLatin1String(CopiedStyle),
                       LanguageManager::text(QStringLiteral("复制")), QLatin1String(CopyStyle), CopyFlashMs);
}

void MobileTransferDialog::onOpenInBrowserClicked()
{
    m_openUrl(QUrl(m_urlEdit->text()));
}

void MobileTransferDialog::onOpenFolderClicked()
{
    const QString folder = m_server->saveDirectory();
    // The empty test is needed on its own: QDir treats an empty path as the current directory,
    // which exists, so the second test alone would let it through. A folder that has been deleted
    // is ignored silently.
    if (folder.isEmpty() || !QDir(folder).exists())
        return;
    // Converted as a local file, because a Windows path such as "C:/x" parsed as a plain URL would
    // have its drive letter read as the scheme.
    m_openUrl(QUrl::fromLocalFile(folder));
}

void MobileTransferDialog::onFileUploaded(const QString &fileName, qint64 size)
{
    Q_UNUSED(size) // the banner names the file only
    m_uploadLabel->setText(LanguageManager::text(QStringLiteral("✓ 手机已成功上传: %1")).arg(fileName));
    // Shown before measuring, as the layout ignores hidden widgets. A later upload replaces the
    // name, so the banner shows only the latest file.
    m_uploadBanner->show();
    growToFit();
}

// Wrapped texts (longer in most translations, and the banner once it shows) may need
// more than the first size: the window grows, never squeezing the QR code.
void MobileTransferDialog::growToFit()
{
    // Applies the style sheets first; their font sizes and padding change the heights measured
    // next.
    ensurePolished();
    // Wrapped labels need a height that depends on the width, so the current width is kept and the
    // height is asked for it. A negative answer means nothing in the layout depends on width, and
    // the plain minimum height is used.
    int needed = layout()->totalHeightForWidth(width());
    if (needed < 0)
        needed = layout()->totalMinimumSize().height();
    // Grows only: at 420 by 500, a need of 560 gives 420 by 560, while a need of 480 changes
    // nothing, so a window the user enlarged keeps its size.
    if (needed > height())
        resize(width(), needed);
}
