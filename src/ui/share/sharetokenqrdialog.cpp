/*
 * Makes a token for one shared item and shows the resulting short link as text, as a QR code and
 * with its expiry. The constructor builds the widgets, connects them and then makes the first
 * link, so a link exists as soon as the dialog does. Choosing another validity or pressing the
 * regenerate button runs regenerateToken() again, which replaces the token in m_token and
 * refreshes the three displays. Copying and currentUrl() both read the text field, so they agree
 * with what the user sees.
 */
#include "ui/share/sharetokenqrdialog.h"

#include "app/languagemanager.h"
#include "security/sharesecuritymanager.h"
#include "ui/share/auditlogdialog.h"
#include "web/qrcodegenerator.h"

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QDateTime>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include <utility>

ShareTokenQrDialog::ShareTokenQrDialog(const QString &baseUrl, const QString &shareId, const QString &subPath,
                                       bool isFile, const QString &displayName, QWidget *parent,
                                       ShareSecurityManager *security)
    : QDialog(parent)
    , m_security(security ? security : ShareSecurityManager::instance())
    , baseUrl(baseUrl)
    , shareId(shareId)
    , subPath(subPath)
    , isFile(isFile)
    , displayName(displayName)
{
    setWindowTitle(LanguageManager::text(QStringLiteral("生成专属分享短链与二维码")));
    setWindowIcon(QIcon(QStringLiteral(":/icons/smartphone.svg")));
    setFixedSize(440, 520);

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 20, 20, 20);
    layout->setSpacing(12);

    auto *title = new QLabel(LanguageManager::text(QStringLiteral("🔗 专属外链目标：%1")).arg(displayName));
    // The name may hold characters that look like markup; as plain text they are shown literally.
    title->setTextFormat(Qt::PlainText);
    title->setStyleSheet(QStringLiteral("font-size: 14px; font-weight: bold; color: #0f172a;"));
    title->setWordWrap(true);
    layout->addWidget(title);

    auto *note = new QLabel(LanguageManager::text(
        QStringLiteral("持此短链或扫码的局域网设备仅能访问此文件/目录，无法越级浏览其他共享内容。")));
    note->setStyleSheet(QStringLiteral("font-size: 12px; color: #64748b;"));
    note->setWordWrap(true);
    layout->addWidget(note);

    auto *expiryRow = new QHBoxLayout;
    auto *expiryCaption = new QLabel(LanguageManager::text(QStringLiteral("链接有效期:")));
    expiryCaption->setStyleSheet(QStringLiteral("font-size: 12px; color: #475569;"));
    expiryCombo = new QComboBox;
    expiryCombo->setFixedHeight(30);
    // Each item's data is the number of hours handed to createToken(): 7 days are 7 × 24 = 168.
    // The permanent choice carries 0.
    expiryCombo->addItem(LanguageManager::text(QStringLiteral("1 小时内有效")), 1);
    expiryCombo->addItem(LanguageManager::text(QStringLiteral("24 小时内有效（推荐）")), 24);
    expiryCombo->addItem(LanguageManager::text(QStringLiteral("7 天内有效")), 168);
    expiryCombo->addItem(LanguageManager::text(QStringLiteral("永久有效（直至撤销）")), 0);
    // Selected before the signal is connected, so the link made at the end of the constructor is
    // the first one and runs for 24 hours.
    expiryCombo->setCurrentIndex(1);
    auto *regenerate = new QPushButton(LanguageManager::text(QStringLiteral("重新生成")));
    regenerate->setStyleSheet(QLatin1String(AuditLogDialog::SecondaryButtonStyle));
    regenerate->setCursor(Qt::PointingHandCursor);
    expiryRow->addWidget(expiryCaption);
    expiryRow->addWidget(expiryCombo, 1);
    expiryRow->addWidget(regenerate);
    layout->addLayout(expiryRow);

    qrLabel = new QLabel;
    // The border and padding take 2 × (1 + 6) = 14 px, which leaves 234 px, enough for the QrSize
    // of 228.
    qrLabel->setFixedSize(248, 248);
    qrLabel->setAlignment(Qt::AlignCenter);
    qrLabel->setStyleSheet(
        QStringLiteral("background: #ffffff; border: 1px solid #e2e8f0; border-radius: 10px; padding: 6px;"));
    layout->addWidget(qrLabel, 0, Qt::AlignHCenter);

    expiryLabel = new QLabel;
    expiryLabel->setAlignment(Qt::AlignCenter);
    expiryLabel->setStyleSheet(QStringLiteral("font-size: 11px; color: #059669; font-weight: 500;"));
    layout->addWidget(expiryLabel);

    auto *urlRow = new QHBoxLayout;
    urlEdit = new QLineEdit;
    urlEdit->setReadOnly(true);
    urlEdit->setFixedHeight(34);
    urlEdit->setStyleSheet(QStringLiteral(
        "background: #f8fafc; border: 1px solid #cbd5e1; border-radius: 6px; padding: 0 8px; "
        "font-family: Consolas, monospace; font-size: 12px;"));
    copyButton = new QPushButton(LanguageManager::text(QStringLiteral("复制短链")));
    copyButton->setFixedHeight(34);
    copyButton->setStyleSheet(QLatin1String(AuditLogDialog::PrimaryButtonStyle));
    copyButton->setCursor(Qt::PointingHandCursor);
    urlRow->addWidget(urlEdit, 1);
    urlRow->addWidget(copyButton);
    layout->addLayout(urlRow);

    auto *close = new QPushButton(LanguageManager::text(QStringLiteral("关闭")));
    close->setStyleSheet(QLatin1String(AuditLogDialog::SecondaryButtonStyle));
    layout->addWidget(close, 0, Qt::AlignRight);

    connect(regenerate, &QPushButton::clicked, this, &ShareTokenQrDialog::regenerateToken);
    // Connected after the items are in, so building the combo makes no link.
    connect(expiryCombo, &QComboBox::currentIndexChanged, this, &ShareTokenQrDialog::regenerateToken);
    connect(copyButton, &QPushButton::clicked, this, &ShareTokenQrDialog::copyUrlClicked);
    connect(close, &QPushButton::clicked, this, &QDialog::accept);

    // Has to stay last: it reads expiryCombo and writes to urlEdit, qrLabel and expiryLabel, which
    // are null until created above.
    regenerateToken();
}

QString ShareTokenQrDialog::currentUrl() const
{
    return urlEdit->text();
}

// Creates the new token before the old one is revoked, then fills the displays from that one
// token.
void ShareTokenQrDialog::regenerateToken()
{
    const int hours = expiryCombo->currentData().toInt();
    const ShareToken token = m_security->createToken(shareId, subPath, isFile, displayName, hours);
    // The link shown before goes: a dialog leaves one live link, the one it shows last.
    const QString previous = std::exchange(m_token, token.token);
    // m_token starts empty, so the call made by the constructor has nothing to revoke.
    if (!previous.isEmpty())
        m_security->revokeToken(previous);

    // The text field and the QR code get the same string, so scanning and copying lead to the same
    // link.
    const QString link = AuditLogDialog::shortLinkUrl(baseUrl, token.token);
    urlEdit->setText(link);
    qrLabel->setPixmap(QPixmap::fromImage(QrCodeGenerator::renderImage(link, QrSize, QrLevel, QrMargin)));
    // expiresAt counts milliseconds since the epoch; zero or less is shown as a link without an
    // end.
    if (token.expiresAt <= 0) {
        expiryLabel->setText(
            LanguageManager::text(QStringLiteral("永久有效（可在安全审计面板随时撤销）| 短链码：%1")).arg(token.token));
    } else {
        // Both values go in through one arg() call, and the date is formatted in local time.
        expiryLabel->setText(LanguageManager::text(QStringLiteral("有效期至：%1 | 短链码：%2"))
                                 .arg(QDateTime::fromMSecsSinceEpoch(token.expiresAt)
                                          .toString(QStringLiteral("yyyy-MM-dd HH:mm")),
                                      token.token));
    }
}

void ShareTokenQrDialog::copyUrlClicked()
{
    QApplication::clipboard()->setText(urlEdit->text());
    copyButton->setText(LanguageManager::text(QStringLiteral("✓ 已复制")));
    // With the dialog as context the timer is dropped if the dialog is destroyed within the 1.5
    // seconds, so the lambda cannot touch a deleted button.
    QTimer::singleShot(1500, this, [this] { copyButton->setText(LanguageManager::text(QStringLiteral("复制短链"))); });
}
