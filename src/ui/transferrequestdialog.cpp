/*
 * Builds the question as one column: a headline about the sender, a form with file count, total
 * size and target folder, and the two answer buttons. The constructor does all the wiring, so
 * nothing has to be called between creating the dialog and showing it. The folder lives in the
 * editable field, which saveDirectory reads at the moment it is called, while m_chosenDir holds a
 * fallback. Both start from the same default, and a folder picked in onBrowseDir goes to both.
 */
#include "ui/transferrequestdialog.h"

#include "app/languagemanager.h"
#include "transfer/speedcalculator.h"

#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

TransferRequestDialog::TransferRequestDialog(const QString &senderName, const QString &senderIp,
                                             const TransferProtocol::TransferManifest &manifest,
                                             const QString &defaultSaveDir, QWidget *parent)
    : QDialog(parent)
    , m_chosenDir(defaultSaveDir)
{
    setWindowTitle(LanguageManager::text(QStringLiteral("收到文件传输请求")));
    setMinimumWidth(450);
    auto *layout = new QVBoxLayout(this);
    layout->setSpacing(16);

    // The sender names itself: escaped, so its name shows as typed, never as markup.
    auto *headline = new QLabel(LanguageManager::text(QStringLiteral("<b>%1</b> (%2) 想要向您发送文件："))
                                    .arg(senderName.toHtmlEscaped(), senderIp.toHtmlEscaped()),
                                this);
    // The template holds bold tags, so the format is fixed instead of left to detection. Name and
    // address go in through one two-argument arg call: a sender called "%2" is shown as such,
    // where chained calls would replace it with the address.
    headline->setTextFormat(Qt::RichText);
    headline->setWordWrap(true);
    headline->setStyleSheet(QStringLiteral("font-size: 14px;"));
    layout->addWidget(headline);

    auto *form = new QFormLayout;
    form->setSpacing(10);
    auto *count = new QLabel(LanguageManager::text(QStringLiteral("<b>%1</b> 个文件")).arg(manifest.totalFiles), this);
    count->setTextFormat(Qt::RichText);
    form->addRow(LanguageManager::text(QStringLiteral("文件数量：")), count);
    auto *size = new QLabel(QStringLiteral("<b>%1</b>").arg(SpeedCalculator::formatSize(manifest.totalBytes)), this);
    size->setTextFormat(Qt::RichText);
    form->addRow(LanguageManager::text(QStringLiteral("文件总大小：")), size);

    auto *folderRow = new QHBoxLayout;
    m_folderEdit = new QLineEdit(defaultSaveDir, this);
    auto *browse = new QPushButton(LanguageManager::text(QStringLiteral("浏览...")), this);
    connect(browse, &QPushButton::clicked, this, &TransferRequestDialog::onBrowseDir);
    folderRow->addWidget(m_folderEdit, 1);
    folderRow->addWidget(browse);
    form->addRow(LanguageManager::text(QStringLiteral("保存位置：")), folderRow);
    layout->addLayout(form);

    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    // Only the captions change. The buttons keep their standard roles, so agreeing still emits
    // accepted and refusing emits rejected.
    buttons->button(QDialogButtonBox::Ok)->setText(LanguageManager::text(QStringLiteral("同意接收")));
    buttons->button(QDialogButtonBox::Cancel)->setText(LanguageManager::text(QStringLiteral("拒绝")));
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);
}

TransferRequestDialog::~TransferRequestDialog() = default;

QString TransferRequestDialog::saveDirectory() const
{
    // The field wins whenever it exists, even when empty. m_chosenDir answers only once the
    // QPointer has gone null, and text typed by hand never reaches it.
    return m_folderEdit ? m_folderEdit->text() : m_chosenDir;
}

void TransferRequestDialog::onBrowseDir()
{
    // Browsing starts from whatever the field holds now, including a path typed but not yet
    // confirmed.
    const QString dir = QFileDialog::getExistingDirectory(this, LanguageManager::text(QStringLiteral("选择保存目录")),
                                                          saveDirectory(), QFileDialog::ShowDirsOnly);
    // An empty result means the user cancelled the folder dialog; the earlier choice stays.
    if (dir.isEmpty())
        return;
    if (m_folderEdit)
        m_folderEdit->setText(dir);
    m_chosenDir = dir;
}
