/*
 * Collects the settings of one shared folder, either for a new share or for an existing one being
 * edited. Each constructor calls setupUi first, because that creates the widgets the constructor
 * then fills. The widgets are the only store of the edited values: the accessors read them
 * directly, and nothing is written back to the share passed in. Saving goes through
 * validateAndAccept, which closes the dialog only when name, folder and password pass its checks.
 */
#include "ui/share/shareconfigdialog.h"

#include "app/languagemanager.h"
#include "ui/share/icongroupbox.h"

#include <QCheckBox>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

namespace {

// Both radio states take up the same space, so checking one does not shift its text: 14 plus two 1
// pixel borders is 16, and 6 plus two 5 pixel borders is 16. The radius of 8 is half of that,
// which makes the mark round.
const char SectionStyle[] =
    "QGroupBox { font-size: 13px; font-weight: bold; color: #1e293b; border: 1px solid #cbd5e1; "
    "border-radius: 8px; margin-top: 10px; padding-top: 14px; background: #ffffff; }"
    "QGroupBox::title { subcontrol-origin: margin; left: 12px; padding: 0 4px; }"
    // The application's sheet gives every widget the window colour: the section's
    // white shows through its texts instead, and the radio marks are drawn to match.
    "QLabel, QRadioButton, QCheckBox { background: transparent; }"
    "QRadioButton::indicator { width: 14px; height: 14px; border: 1px solid #94a3b8; border-radius: 8px; "
    "background: #ffffff; }"
    "QRadioButton::indicator:hover { border-color: #2563eb; }"
    "QRadioButton::indicator:checked { border: 5px solid #2563eb; width: 6px; height: 6px; }";
const char RowLabelStyle[] = "color: #475569; font-weight: 500;";
const char EditStyle[] = "QLineEdit { border: 1px solid #cbd5e1; border-radius: 6px; padding: 0 8px; "
                          "font-size: 13px; }QLineEdit:focus { border-color: #2563eb; }";
const char PathEditStyle[] = "QLineEdit { border: 1px solid #cbd5e1; border-radius: 6px; padding: 0 8px; "
                              "font-size: 12px; }QLineEdit:focus { border-color: #2563eb; }";
// updatePasswordFields swaps this sheet and the next one, replacing the sheet the field was
// created with.
const char PasswordEnabledStyle[] =
    "QLineEdit { border: 1px solid #cbd5e1; background: #ffffff; border-radius: 6px; padding: 0 8px; "
    "font-size: 13px; }QLineEdit:focus { border-color: #2563eb; }";
const char PasswordDisabledStyle[] = "QLineEdit { border: 1px solid #e2e8f0; background: #f1f5f9; "
                                      "border-radius: 6px; padding: 0 8px; color: #94a3b8; }";
const char EyeIcon[] = ":/icons/eye.svg";
const char EyeOffIcon[] = ":/icons/eye_off.svg";
// One width for the row labels makes the edit fields start at the same position in every section.
constexpr int RowLabelWidth = 70;
constexpr int FieldHeight = 32;

// The label is returned without a parent; the layout it is added to hands it to the section's
// widget, which then owns it. The same holds for the two helpers below.
QLabel *rowLabel(const QString &text)
{
    auto *label = new QLabel(text);
    label->setFixedWidth(RowLabelWidth);
    label->setStyleSheet(QLatin1String(RowLabelStyle));
    return label;
}

QLineEdit *lineEdit(const QString &placeholder, const char *style)
{
    auto *edit = new QLineEdit;
    edit->setPlaceholderText(placeholder);
    edit->setFixedHeight(FieldHeight);
    edit->setStyleSheet(QLatin1String(style));
    return edit;
}

IconGroupBox *section(const char *icon, const QString &title)
{
    auto *box = new IconGroupBox(QLatin1String(icon), title);
    box->setStyleSheet(QLatin1String(SectionStyle));
    return box;
}

} // namespace

// Edit mode: the share's id is kept beside the widgets, since no field shows it.
ShareConfigDialog::ShareConfigDialog(const TransferProtocol::SharedFolder &share, QWidget *parent)
    : QDialog(parent)
    , m_editMode(true)
    , m_shareId(share.id)
{
    setWindowTitle(LanguageManager::text(QStringLiteral("配置共享权限与安全")));
    setupUi();
    nameEdit->setText(share.name);
    pathEdit->setText(share.localPath);
    (share.allowUpload ? dropBoxRadio : readOnlyRadio)->setChecked(true);
    // Changing the check emits toggled, which already runs updatePasswordFields; an unchanged
    // check emits nothing, and the call at the end covers both cases.
    passwordCheck->setChecked(share.requiresPassword);
    // The stored password is filled in even when protection is off, so it is there again if the
    // user turns protection on.
    passwordEdit->setText(share.password);
    updatePasswordFields();
}

// Add mode with a folder already chosen. The path is shown with the platform's separators, while
// the name is taken from the path as passed.
ShareConfigDialog::ShareConfigDialog(const QString &folderPath, QWidget *parent)
    : QDialog(parent)
{
    setWindowTitle(LanguageManager::text(QStringLiteral("添加共享文件夹")));
    setupUi();
    pathEdit->setText(QDir::toNativeSeparators(folderPath));
    // "/data/Photos/" has no last component: the folder's own name stands in.
    QString name = QFileInfo(folderPath).fileName();
    if (name.isEmpty())
        name = QDir(folderPath).dirName();
    nameEdit->setText(name);
}

// Add mode with nothing chosen: name and path start empty, and validateAndAccept refuses to close
// until both are filled.
ShareConfigDialog::ShareConfigDialog(QWidget *parent)
    : QDialog(parent)
{
    setWindowTitle(LanguageManager::text(QStringLiteral("添加共享文件夹")));
    setupUi();
}

// Builds the three sections and the button row, then connects the signals. It must run once,
// before any other method touches a widget, since all the input widgets are created here.
void ShareConfigDialog::setupUi()
{
    setWindowIcon(QIcon(QStringLiteral(":/icons/folder.svg")));
    resize(480, 420);

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 20, 24, 20);
    layout->setSpacing(18);

    // Name and folder
    IconGroupBox *basics = section(":/icons/folder_amber.svg", LanguageManager::text(QStringLiteral("共享基本信息")));
    auto *basicsLayout = new QVBoxLayout(basics);
    basicsLayout->setSpacing(12);

    nameEdit = lineEdit(LanguageManager::text(QStringLiteral("例如：设计素材、文档中心、投递箱")), EditStyle);
    auto *nameRow = new QHBoxLayout;
    nameRow->addWidget(rowLabel(LanguageManager::text(QStringLiteral("共享名称:"))));
    nameRow->addWidget(nameEdit);
    basicsLayout->addLayout(nameRow);

    pathEdit = lineEdit(LanguageManager::text(QStringLiteral("请选择要共享的本地磁盘目录")), PathEditStyle);
    browseButton = new QPushButton(QIcon(QStringLiteral(":/icons/folder.svg")),
                                   LanguageManager::text(QStringLiteral("浏览...")));
    browseButton->setIconSize(QSize(15, 15));
    browseButton->setFixedHeight(FieldHeight);
    browseButton->setStyleSheet(QStringLiteral(
        "QPushButton { border: 1px solid #cbd5e1; background: #f8fafc; border-radius: 6px; padding: 0 12px; "
        "font-weight: 500; }QPushButton:hover { background: #eff6ff; color: #2563eb; border-color: #bfdbfe; }"));
    auto *pathRow = new QHBoxLayout;
    pathRow->addWidget(rowLabel(LanguageManager::text(QStringLiteral("本地路径:"))));
    pathRow->addWidget(pathEdit);
    pathRow->addWidget(browseButton);
    basicsLayout->addLayout(pathRow);
    layout->addWidget(basics);

    // Permission mode
    IconGroupBox *mode = section(":/icons/bolt.svg", LanguageManager::text(QStringLiteral("权限控制模式")));
    auto *modeLayout = new QVBoxLayout(mode);
    modeLayout->setSpacing(8);
    readOnlyRadio = new QRadioButton(
        LanguageManager::text(QStringLiteral("只读模式 (默认 - 仅允许局域网设备/网页浏览、预览与下载)")));
    readOnlyRadio->setIcon(QIcon(QStringLiteral(":/icons/eye.svg")));
    readOnlyRadio->setIconSize(QSize(16, 16));
    // One mode is selected from the start, so allowUpload() has a definite answer even if the user
    // never touches this section.
    readOnlyRadio->setChecked(true);
    readOnlyRadio->setStyleSheet(QStringLiteral("QRadioButton { font-size: 12px; color: #334155; spacing: 6px; }"));
    dropBoxRadio = new QRadioButton(
        LanguageManager::text(QStringLiteral("投递箱模式 (DropBox - 允许局域网设备直接向此文件夹投递/上传文件)")));
    dropBoxRadio->setIcon(QIcon(QStringLiteral(":/icons/inbox.svg")));
    dropBoxRadio->setIconSize(QSize(16, 16));
    dropBoxRadio->setStyleSheet(QStringLiteral(
        "QRadioButton { font-size: 12px; color: #1e40af; font-weight: 600; spacing: 6px; }"));
    // Adding both radios to this layout gives them the same parent, and Qt makes sibling radio
    // buttons exclusive, so no button group is needed. A radio moved to another container would no
    // longer be unchecked by its partner.
    modeLayout->addWidget(readOnlyRadio);
    modeLayout->addWidget(dropBoxRadio);
    layout->addWidget(mode);

    // Access protection
    IconGroupBox *protection =
        section(":/icons/lock_amber.svg", LanguageManager::text(QStringLiteral("访问保护 (PIN / 密码)")));
    auto *protectionLayout = new QVBoxLayout(protection);
    protectionLayout->setSpacing(10);
    passwordCheck = new QCheckBox(LanguageManager::text(
        QStringLiteral("开启访问密码保护 (未输入正确密码前禁止查看目录内容与下载投递)")));
    passwordCheck->setStyleSheet(QStringLiteral("QCheckBox { font-size: 12px; color: #334155; font-weight: 500; }"));
    protectionLayout->addWidget(passwordCheck);

    passwordEdit = lineEdit(LanguageManager::text(QStringLiteral("请输入数字 PIN 码或自定义访问密码")), EditStyle);
    passwordEdit->setEchoMode(QLineEdit::Password);
    eyeButton = new QPushButton(QIcon(QLatin1String(EyeIcon)), QString());
    eyeButton->setIconSize(QSize(18, 18));
    eyeButton->setFixedSize(32, 32);
    // The button's checked state is the record of whether the password is shown; the toggled
    // handler below derives echo mode and icon from it.
    eyeButton->setCheckable(true);
    eyeButton->setToolTip(LanguageManager::text(QStringLiteral("显示/隐藏密码")));
    eyeButton->setStyleSheet(QStringLiteral(
        "QPushButton { border: 1px solid #cbd5e1; background: #f8fafc; border-radius: 6px; }"
        "QPushButton:checked { background: #e0e7ff; border-color: #6366f1; }"));
    auto *passwordRow = new QHBoxLayout;
    passwordRow->addWidget(rowLabel(LanguageManager::text(QStringLiteral("访问密码:"))));
    passwordRow->addWidget(passwordEdit);
    passwordRow->addWidget(eyeButton);
    protectionLayout->addLayout(passwordRow);
    layout->addWidget(protection);
    // The box starts unchecked and no signal is connected yet, so the disabled look has to be
    // applied by hand. The call must come after the check box, the edit and the eye button exist,
    // because it uses all three.
    updatePasswordFields();

    // The stretch takes up spare height, keeping the sections together at the top and the buttons
    // at the bottom.
    layout->addStretch();

    // Buttons
    cancelButton = new QPushButton(LanguageManager::text(QStringLiteral("取消")));
    cancelButton->setFixedSize(80, 34);
    cancelButton->setStyleSheet(QStringLiteral(
        "QPushButton { border: 1px solid #cbd5e1; background: #ffffff; color: #475569; border-radius: 6px; "
        "font-weight: 500; }QPushButton:hover { background: #f1f5f9; }"));
    saveButton = new QPushButton(LanguageManager::text(QStringLiteral("保存配置")));
    saveButton->setFixedSize(96, 34);
    saveButton->setStyleSheet(QStringLiteral(
        "QPushButton { border: none; background: #2563eb; color: #ffffff; border-radius: 6px; "
        "font-weight: bold; }QPushButton:hover { background: #1d4ed8; }"));
    auto *buttons = new QHBoxLayout;
    buttons->setSpacing(12);
    buttons->addStretch();
    buttons->addWidget(cancelButton);
    buttons->addWidget(saveButton);
    layout->addLayout(buttons);

    connect(browseButton, &QPushButton::clicked, this, &ShareConfigDialog::browseFolder);
    // toggled, unlike clicked, also fires when code calls setChecked, so the edit constructor's
    // change reaches the password fields too.
    connect(passwordCheck, &QCheckBox::toggled, this, &ShareConfigDialog::updatePasswordFields);
    // The open eye is shown while the text is masked and the crossed one while it is readable.
    // Turning protection off only disables the button; the chosen visibility stays as it was.
    connect(eyeButton, &QPushButton::toggled, this, [this](bool shown) {
        passwordEdit->setEchoMode(shown ? QLineEdit::Normal : QLineEdit::Password);
        eyeButton->setIcon(QIcon(QLatin1String(shown ? EyeOffIcon : EyeIcon)));
    });
    connect(cancelButton, &QPushButton::clicked, this, &QDialog::reject);
    // Save is connected to the check and not to accept() itself, so a click with invalid input
    // leaves the dialog open.
    connect(saveButton, &QPushButton::clicked, this, &ShareConfigDialog::validateAndAccept);
}

// Trimmed here so that validation and the reader of the result see the same value: "  Docs " is
// checked and returned as "Docs", and a name of blanks counts as empty.
QString ShareConfigDialog::shareName() const
{
    return nameEdit->text().trimmed();
}

QString ShareConfigDialog::localPath() const
{
    return pathEdit->text().trimmed();
}

// Reading one radio is enough, because the two exclude each other: false means read-only mode.
bool ShareConfigDialog::allowUpload() const
{
    return dropBoxRadio->isChecked();
}

bool ShareConfigDialog::requiresPassword() const
{
    return passwordCheck->isChecked();
}

// Returned exactly as typed, surrounding spaces included, and also when protection is off. Whether
// it applies is told by requiresPassword(), not by this text being empty.
QString ShareConfigDialog::password() const
{
    return passwordEdit->text();
}

void ShareConfigDialog::browseFolder()
{
    // The folder picker starts at the path now in the field. Cancelling returns an empty string,
    // and then both path and name stay as they were.
    const QString folder = QFileDialog::getExistingDirectory(
        this, LanguageManager::text(QStringLiteral("选择要共享的本地文件夹")), pathEdit->text(),
        QFileDialog::ShowDirsOnly);
    if (folder.isEmpty())
        return;
    pathEdit->setText(folder);
    // A name is suggested only while the field is blank, so browsing again does not overwrite one
    // already there: choosing "/data/Photos" fills in "Photos" the first time, and a later choice
    // changes the path alone.
    if (nameEdit->text().trimmed().isEmpty())
        nameEdit->setText(QDir(folder).dirName());
}

// Brings the password row in line with the check box. Only the enabled state and the look change;
// the text is kept, so unchecking and checking again brings back the same password.
void ShareConfigDialog::updatePasswordFields()
{
    const bool enabled = passwordCheck->isChecked();
    passwordEdit->setEnabled(enabled);
    eyeButton->setEnabled(enabled);
    passwordEdit->setStyleSheet(QLatin1String(enabled ? PasswordEnabledStyle : PasswordDisabledStyle));
}

// The message box is modal, so focus moves to the field at fault only after the user has closed
// it.
void ShareConfigDialog::warn(const QString &message, QWidget *focus)
{
    QMessageBox::warning(this, LanguageManager::text(QStringLiteral("提示")), message, QMessageBox::Ok);
    focus->setFocus();
}

// Checks run in the order of the fields on screen and stop at the first failure, so one attempt
// shows at most one message. Since warn() returns nothing, "return warn(...)" both reports the
// problem and leaves before accept().
void ShareConfigDialog::validateAndAccept()
{
    if (shareName().isEmpty())
        return warn(LanguageManager::text(QStringLiteral("请输入共享名称！")), nameEdit);
    // The path can be typed as well as picked, so it is tested on disk: isDir() is false for a
    // missing path and for an ordinary file. The result describes this moment only; the folder may
    // still disappear later.
    if (localPath().isEmpty() || !QFileInfo(localPath()).isDir())
        return warn(LanguageManager::text(QStringLiteral("请选择有效的本地目录！")), pathEdit);
    // Trimming serves the test only: a password of blanks is refused, while " 12 " passes and
    // keeps its spaces. With protection off the field is not examined.
    if (requiresPassword() && passwordEdit->text().trimmed().isEmpty())
        return warn(LanguageManager::text(QStringLiteral("已启用密码保护，请输入访问密码！")), passwordEdit);
    // accept() hides the dialog with the Accepted result but does not clear the widgets, so the
    // accessors still give the checked values while the dialog exists.
    accept();
}
