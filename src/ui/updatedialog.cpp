/*
 * Creates all its widgets once and then only changes texts and visibility to move from "checking"
 * to an outcome. The constructor leaves the notes and the upgrade button hidden, and showUpdate
 * reveals them and stores the address for onUpgradeClicked. The two other outcomes rewrite labels
 * only. Each outcome ends by refitting the window to its new contents.
 */
#include "ui/updatedialog.h"

#include "app/appinfo.h"
#include "app/languagemanager.h"

#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

// Plain text is forced because these labels later show a version, date, size or error message that
// can come from the network; tags in them appear as typed.
QLabel *plainLabel(const QString &text, const QString &style, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    label->setStyleSheet(style);
    label->setWordWrap(true);
    label->setTextFormat(Qt::PlainText);
    return label;
}

} // namespace

UpdateDialog::UpdateDialog(QWidget *parent)
    : QDialog(parent)
{
    setWindowTitle(LanguageManager::text(QStringLiteral("检查更新")));
    setWindowIcon(QIcon(QStringLiteral(":/icons/rocket.svg")));
    // Removes the "?" button that Windows can put in a dialog's title bar.
    setWindowFlag(Qt::WindowContextHelpButtonHint, false);
    setMinimumWidth(440);

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 20, 24, 20);
    layout->setSpacing(12);

    m_headerLabel = plainLabel(LanguageManager::text(QStringLiteral("正在检查更新…")),
                               QStringLiteral("color: #0f172a; font-size: 17px; font-weight: 600;"), this);
    m_headerLabel->setObjectName(QStringLiteral("updateHeaderLabel"));
    layout->addWidget(m_headerLabel);

    m_infoLabel = plainLabel(currentVersionText(), QStringLiteral("color: #475569; font-size: 12px;"), this);
    m_infoLabel->setObjectName(QStringLiteral("updateInfoLabel"));
    layout->addWidget(m_infoLabel);

    // Offered notes come from the network: plain text only.
    m_notesEdit = new QPlainTextEdit(this);
    m_notesEdit->setObjectName(QStringLiteral("updateNotesEdit"));
    m_notesEdit->setReadOnly(true);
    m_notesEdit->setAccessibleName(LanguageManager::text(QStringLiteral("更新日志")));
    m_notesEdit->setMinimumHeight(128);
    // A hidden widget takes no room in the layout, so the dialog stays small until there are notes
    // to show.
    m_notesEdit->hide();
    // The stretch gives spare height to the notes, not to the labels.
    layout->addWidget(m_notesEdit, 1);

    auto *buttons = new QHBoxLayout;
    buttons->addStretch();
    m_closeButton = new QPushButton(LanguageManager::text(QStringLiteral("关闭")), this);
    m_closeButton->setObjectName(QStringLiteral("updateCloseButton"));
    m_closeButton->setCursor(Qt::PointingHandCursor);
    connect(m_closeButton, &QPushButton::clicked, this, &QDialog::reject);
    buttons->addWidget(m_closeButton);
    m_upgradeButton = new QPushButton(LanguageManager::text(QStringLiteral("立即升级")), this);
    m_upgradeButton->setObjectName(QStringLiteral("upgradeButton"));
    m_upgradeButton->setCursor(Qt::PointingHandCursor);
    m_upgradeButton->setStyleSheet(QStringLiteral(
        "QPushButton { background: #2563eb; border: none; color: #ffffff; border-radius: 6px; font-weight: 600; "
        "padding: 6px 14px; }QPushButton:hover { background: #1d4ed8; }"));
    // Hidden until showUpdate has stored an address; before that a click would have nothing to
    // open.
    m_upgradeButton->hide();
    connect(m_upgradeButton, &QPushButton::clicked, this, &UpdateDialog::onUpgradeClicked);
    buttons->addWidget(m_upgradeButton);
    layout->addLayout(buttons);
}

QString UpdateDialog::currentVersionText() const
{
    return LanguageManager::text(QStringLiteral("当前版本 v%1")).arg(AppInfo::VERSION);
}

void UpdateDialog::showUpdate(const UpdateInfo &info)
{
    setWindowTitle(LanguageManager::text(QStringLiteral("发现新版本 - Halcyonbridge")));
    m_headerLabel->setText(LanguageManager::text(QStringLiteral("发现新版本：v%1")).arg(info.version));

    // A value never wraps inside itself ("25.3 MB"); the line wraps between its parts.
    const auto unbroken = [](QString value) { return value.replace(QLatin1Char(' '), QChar::Nbsp); };
    QStringList parts{currentVersionText()};
    // The date and size are optional. Leaving an empty one out of the list also leaves out its
    // separator, so with neither the line is just the current version.
    if (!info.releaseDate.isEmpty())
        parts << LanguageManager::text(QStringLiteral("发布于 %1")).arg(unbroken(info.releaseDate));
    if (!info.size.isEmpty())
        parts << LanguageManager::text(QStringLiteral("下载大小 %1")).arg(unbroken(info.size));
    m_infoLabel->setText(parts.join(QStringLiteral(" \u00b7 ")));

    m_notesEdit->setPlainText(info.changelog.join(QLatin1Char('\n')));
    // Without changelog lines the box is hidden again instead of standing empty.
    m_notesEdit->setVisible(!info.changelog.isEmpty());

    m_downloadUrl = QUrl(info.downloadUrl, QUrl::TolerantMode);
    // Only the caption changes from "close" to "later"; the button still rejects the dialog.
    m_closeButton->setText(LanguageManager::text(QStringLiteral("稍后再说")));
    m_closeButton->show();
    m_upgradeButton->show();
    // The labels wrap and more widgets are visible now, so the size is taken anew from the layout.
    adjustSize();
}

void UpdateDialog::showCheckFailed(const QString &message)
{
    m_headerLabel->setText(LanguageManager::text(QStringLiteral("检查更新失败")));
    // Replaces the current version that the constructor put on this line.
    m_infoLabel->setText(message); // already user-readable and translated
    adjustSize();
}

void UpdateDialog::showAlreadyLatest()
{
    // The info line is not touched: in a newly built dialog it still shows the running version,
    // which completes this message.
    m_headerLabel->setText(LanguageManager::text(QStringLiteral("Halcyonbridge 已是最新版本。")));
    adjustSize();
}

void UpdateDialog::onUpgradeClicked()
{
    // The dialog closes only when the opener reports success. Otherwise it stays open with the
    // reason in the header, and the button can be pressed again.
    if (m_openUrl(m_downloadUrl))
        accept();
    else
        m_headerLabel->setText(LanguageManager::text(QStringLiteral("无法打开更新下载链接。")));
}
