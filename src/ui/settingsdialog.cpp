/*
 * Shows the program's settings in one dialog of fixed size and applies them when the user saves.
 * The constructor builds the controls and then fills them from the settings file, the desktop
 * integration, the speed limiter and the security manager; until Save is clicked the edits live
 * only in the controls. Saving goes through the desktop and file settings, the speed limit, the
 * security settings and the language in that order, then signals settingsApplied() and closes. A
 * missing key phrase ends the save early and keeps the dialog open.
 */
#include "ui/settingsdialog.h"

#include "app/languagemanager.h"
#include "platform/settingsstore.h"
#include "security/sharesecuritymanager.h"
#include "peer/bandwidthlimiter.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QStandardPaths>
#include <QVBoxLayout>

namespace {

// The title is drawn inside the group's top margin, so margin-top has to leave room for it, and
// padding-top keeps the first row clear of the border.
const char GroupStyle[] = "QGroupBox { font-weight: bold; color: #0f172a; border: 1px solid #cbd5e1; border-radius: 8px; "
                          "margin-top: 10px; padding-top: 16px; }"
                          "QGroupBox::title { subcontrol-origin: margin; left: 14px; padding: 0 4px; }";
const char LabelStyle[] = "color: #475569; font-size: 12px;";
const char StrongCheckStyle[] = "color: #334155; font-size: 12px; font-weight: 500;";
const char PlainCheckStyle[] = "color: #334155; font-size: 12px;";
const char NoteStyle[] = "color: #64748b; font-size: 11px; margin-left: 20px;";
const char FieldStyle[] = "background-color: #f8fafc; border: 1px solid #cbd5e1; border-radius: 6px; padding: 0 8px;";
const char BrowseStyle[] = "QPushButton { border: 1px solid #cbd5e1; background: #ffffff; color: #334155; border-radius: 6px; "
                           "padding: 0 12px; }QPushButton:hover { background: #f1f5f9; color: #0f172a; }";
const char SmallButtonStyle[] = "QPushButton { border: 1px solid #cbd5e1; background: #ffffff; border-radius: 6px; "
                                "padding: 4px 10px; font-size: 11px; }QPushButton:hover { background: #f8fafc; color: #2563eb; }";
const char CancelStyle[] = "QPushButton { border: 1px solid #cbd5e1; background: #ffffff; color: #334155; border-radius: 6px; "
                           "padding: 0 18px; }QPushButton:hover { background: #f1f5f9; }";
const char PrimaryStyle[] = "QPushButton { background-color: #2563eb; color: #ffffff; font-weight: bold; border: none; "
                            "border-radius: 6px; padding: 0 20px; }QPushButton:hover { background-color: #1d4ed8; }";

// Set before the controls are built and again with the final height, since the height of the
// wrapped note depends on the width.
constexpr int DialogWidth = 540;

// One row of the speed list. The text is the untranslated source string; it is translated when the
// combo box is filled.
struct SpeedLimit
{
    const char *text;
    int kibPerSecond; // 0: unlimited
};
// The rates are in KiB per second, so 50 MB/s is 50 * 1024 = 51200. Unlimited has to stay first:
// loadSettings() falls back to row 0 when a limit matches none of these.
const SpeedLimit SpeedLimits[] = {
    {HB_TR_NOOP("不限速（千兆/Wi-Fi 全速跑满，推荐）"), 0},
    {HB_TR_NOOP("50 MB/s（高速流控制）"), 51200},
    {HB_TR_NOOP("20 MB/s（办公网络友好）"), 20480},
    {HB_TR_NOOP("10 MB/s（后台低干扰）"), 10240},
    {HB_TR_NOOP("5 MB/s（节能限流）"), 5120},
    {HB_TR_NOOP("2 MB/s（低带宽保障）"), 2048},
};

// Hands back the group and, through layout, the column its controls go into. The group has no
// parent yet; adding it to the dialog's layout gives it one, and with that an owner.
QGroupBox *makeGroup(const QString &title, int spacing, QVBoxLayout **layout)
{
    auto *group = new QGroupBox(title);
    group->setStyleSheet(QLatin1String(GroupStyle));
    *layout = new QVBoxLayout(group);
    (*layout)->setSpacing(spacing);
    return group;
}

// The object name identifies the control independently of its translated text; makeButton() does
// the same.
QCheckBox *makeCheck(const QString &text, const char *style, const QString &objectName)
{
    auto *check = new QCheckBox(text);
    check->setStyleSheet(QLatin1String(style));
    check->setObjectName(objectName);
    return check;
}

QLabel *makeLabel(const QString &text)
{
    auto *label = new QLabel(text);
    label->setStyleSheet(QLatin1String(LabelStyle));
    return label;
}

QPushButton *makeButton(const QString &text, const char *style, const QString &objectName)
{
    auto *button = new QPushButton(text);
    button->setStyleSheet(QLatin1String(style));
    button->setObjectName(objectName);
    // Buttons in a QDialog are auto-default, so Enter would press whichever has the focus. With
    // that off, Enter goes to the save button, the one made default in buildUi().
    button->setAutoDefault(false);
    return button;
}

// A row: a caption, then the control taking the rest of the width.
QHBoxLayout *makeRow(const QString &caption, QWidget *control)
{
    auto *row = new QHBoxLayout;
    row->addWidget(makeLabel(caption));
    row->addWidget(control, 1);
    return row;
}

// The folder shown when no usable save folder is stored.
QString downloadsFolder()
{
    return QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
}

} // namespace

// With no owners given, each of them falls back to its default in the constructor below.
SettingsDialog::SettingsDialog(QWidget *parent)
    : SettingsDialog(Owners(), parent)
{
}

// Every owner is optional. One that is not given is replaced by the shared instance, or for the
// desktop integration by a default-built object; one that is given lets the dialog work on other
// state than the running program's.
SettingsDialog::SettingsDialog(const Owners &owners, QWidget *parent)
    : QDialog(parent)
    , m_settings(SettingsStore::open(owners.settingsFile))
    , m_languages(owners.languages ? owners.languages : LanguageManager::instance())
    , m_limiter(owners.limiter ? owners.limiter : BandwidthLimiter::instance())
    , m_security(owners.security ? owners.security : ShareSecurityManager::instance())
    , m_desktop(owners.desktop ? *owners.desktop : DesktopIntegration())
{
    // The order matters: loadSettings() writes into the controls that buildUi() creates, and the
    // height is taken last, from the finished content. After that the user can't resize the
    // dialog.
    buildUi();
    loadSettings();
    adjustSize();
    setFixedSize(DialogWidth, sizeHint().height());
}

SettingsDialog::~SettingsDialog() = default;

// Creates the controls without a parent; they get one when their layout or group is added to the
// dialog, which then deletes them. No stored value is read here apart from the list of languages.
void SettingsDialog::buildUi()
{
    setWindowTitle(LanguageManager::text(QStringLiteral("系统设置 - 局域网极速文件传输")));
    setWindowIcon(QIcon(QStringLiteral(":/icons/settings.svg")));
    setFixedWidth(DialogWidth);

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 20, 20, 20);
    layout->setSpacing(16);

    // Points at the column of the group being filled. Each makeGroup() call redirects it, so a
    // group's controls must be added before the next group is made.
    QVBoxLayout *box = nullptr;
    QGroupBox *desktopGroup = makeGroup(LanguageManager::text(QStringLiteral("桌面系统集成")), 12, &box);
    m_languageCombo = new QComboBox;
    m_languageCombo->setObjectName(QStringLiteral("languageCombo"));
    m_languageCombo->setFixedHeight(30);
    // The second part of the pair is shown and the first is kept as item data, which is what
    // loadSettings() searches for and onSaveClicked() passes to setLanguage().
    for (const LanguageManager::Language &language : LanguageManager::availableLanguages())
        m_languageCombo->addItem(language.second, language.first);
    box->addLayout(makeRow(LanguageManager::text(QStringLiteral("界面语言 / Language:")), m_languageCombo));
    m_contextMenuCheck = makeCheck(LanguageManager::text(QStringLiteral("集成到文件管理器右键快捷菜单")),
                                   StrongCheckStyle, QStringLiteral("contextMenuCheck"));
    m_contextMenuCheck->setToolTip(
        LanguageManager::text(QStringLiteral("在任意文件/文件夹上右键可一键极速发送或设为局域网共享")));
    box->addWidget(m_contextMenuCheck);
    auto *note = new QLabel(LanguageManager::text(
        QStringLiteral("说明：勾选后在桌面或文件夹右键即可使用「通过Halcyonlink发送」及「设为局域网共享文件夹」。")));
    note->setStyleSheet(QLatin1String(NoteStyle));
    note->setWordWrap(true);
    box->addWidget(note);
    m_autoStartCheck = makeCheck(LanguageManager::text(QStringLiteral("开机自动启动并在系统托盘静默运行")),
                                 StrongCheckStyle, QStringLiteral("autoStartCheck"));
    box->addWidget(m_autoStartCheck);
    m_minimizeToTrayCheck =
        makeCheck(LanguageManager::text(QStringLiteral("关闭主窗口时最小化到系统托盘 (保持后台共享与传输服务)")),
                  PlainCheckStyle, QStringLiteral("minimizeToTrayCheck"));
    box->addWidget(m_minimizeToTrayCheck);
    layout->addWidget(desktopGroup);

    QGroupBox *receiveGroup = makeGroup(LanguageManager::text(QStringLiteral("接收与存储设置")), 10, &box);
    m_saveDirEdit = new QLineEdit;
    m_saveDirEdit->setObjectName(QStringLiteral("saveDirEdit"));
    // The path can't be typed; it changes only through the folder dialog of onBrowseSaveDir().
    m_saveDirEdit->setReadOnly(true);
    m_saveDirEdit->setFixedHeight(32);
    m_saveDirEdit->setStyleSheet(QLatin1String(FieldStyle));
    m_browseButton =
        makeButton(LanguageManager::text(QStringLiteral("浏览...")), BrowseStyle, QStringLiteral("browseSaveDirBtn"));
    m_browseButton->setFixedHeight(32);
    m_browseButton->setCursor(Qt::PointingHandCursor);
    connect(m_browseButton, &QPushButton::clicked, this, &SettingsDialog::onBrowseSaveDir);
    QHBoxLayout *dirRow = makeRow(LanguageManager::text(QStringLiteral("默认保存目录:")), m_saveDirEdit);
    // Added without a stretch factor, so the button keeps its own width and the path field takes
    // the rest of the row.
    dirRow->addWidget(m_browseButton);
    box->addLayout(dirRow);
    m_autoAcceptCheck =
        makeCheck(LanguageManager::text(QStringLiteral("自动接收来自局域网已知电脑的文件传输 (免二次弹窗确认)")),
                  StrongCheckStyle, QStringLiteral("autoAcceptCheck"));
    box->addWidget(m_autoAcceptCheck);
    m_speedLimitCombo = new QComboBox;
    m_speedLimitCombo->setObjectName(QStringLiteral("speedLimitCombo"));
    m_speedLimitCombo->setFixedHeight(30);
    // The item data is the rate in KiB per second, so the translated text never has to be parsed.
    for (const SpeedLimit &item : SpeedLimits)
        m_speedLimitCombo->addItem(LanguageManager::text(QString::fromUtf8(item.text)), item.kibPerSecond);
    box->addLayout(makeRow(LanguageManager::text(QStringLiteral("传输速度上限:")), m_speedLimitCombo));
    layout->addWidget(receiveGroup);

    QGroupBox *securityGroup = makeGroup(LanguageManager::text(QStringLiteral("传输安全与设备配对保护")), 10, &box);
    m_encryptionCheck =
        makeCheck(LanguageManager::text(QStringLiteral("启用局域网传输链路加密与完整性校验 (PSK + HMAC-SHA256)")),
                  StrongCheckStyle, QStringLiteral("encryptionCheck"));
    box->addWidget(m_encryptionCheck);
    m_keyPhraseEdit = new QLineEdit;
    m_keyPhraseEdit->setObjectName(QStringLiteral("keyPhraseEdit"));
    // The phrase is readable while it is being typed and masked otherwise, including when a stored
    // one is loaded into the field.
    m_keyPhraseEdit->setEchoMode(QLineEdit::PasswordEchoOnEdit);
    m_keyPhraseEdit->setFixedHeight(30);
    m_keyPhraseEdit->setPlaceholderText(LanguageManager::text(QStringLiteral("输入双方一致的共享传输密钥/口令...")));
    m_keyPhraseEdit->setStyleSheet(QLatin1String(FieldStyle));
    box->addLayout(makeRow(LanguageManager::text(QStringLiteral("预设加密密钥:")), m_keyPhraseEdit));
    m_trustPinCheck =
        makeCheck(LanguageManager::text(QStringLiteral("新设备首次向本机传文件时强制人工弹窗信任（即使开启了自动接收）")),
                  PlainCheckStyle, QStringLiteral("trustPinCheck"));
    box->addWidget(m_trustPinCheck);
    layout->addWidget(securityGroup);

    QGroupBox *aboutGroup = makeGroup(LanguageManager::text(QStringLiteral("关于与更新")), 10, &box);
    auto *aboutRow = new QHBoxLayout;
    aboutRow->setSpacing(8);
    // Each button is tied straight to a signal of the dialog. The dialog does nothing else on
    // these clicks and stays open; whoever is connected carries out the request.
    const struct
    {
        const char *text;
        const char *objectName;
        void (SettingsDialog::*signal)();
    } requests[] = {
        {HB_TR_NOOP("检查新版本"), "checkUpdateBtn", &SettingsDialog::checkUpdateRequested},
        {HB_TR_NOOP("更新日志"), "changelogBtn", &SettingsDialog::openChangelogRequested},
        {HB_TR_NOOP("关于本软件..."), "aboutBtn", &SettingsDialog::openAboutRequested},
    };
    for (const auto &request : requests) {
        QPushButton *button = makeButton(LanguageManager::text(QString::fromUtf8(request.text)), SmallButtonStyle,
                                         QLatin1String(request.objectName));
        button->setCursor(Qt::PointingHandCursor);
        connect(button, &QPushButton::clicked, this, request.signal);
        aboutRow->addWidget(button);
    }
    aboutRow->addStretch();
    box->addLayout(aboutRow);
    layout->addWidget(aboutGroup);

    // Takes up spare height, so the groups stay at the top and the buttons at the bottom.
    layout->addStretch();
    auto *buttons = new QHBoxLayout;
    buttons->setSpacing(12);
    buttons->addStretch();
    m_cancelButton =
        makeButton(LanguageManager::text(QStringLiteral("取消")), CancelStyle, QStringLiteral("cancelSettingsBtn"));
    m_cancelButton->setFixedHeight(36);
    // Rejecting writes nothing, so the edits are simply dropped.
    connect(m_cancelButton, &QPushButton::clicked, this, &QDialog::reject);
    buttons->addWidget(m_cancelButton);
    m_saveButton =
        makeButton(LanguageManager::text(QStringLiteral("保存并应用")), PrimaryStyle, QStringLiteral("saveSettingsBtn"));
    m_saveButton->setFixedHeight(36);
    m_saveButton->setCursor(Qt::PointingHandCursor);
    m_saveButton->setDefault(true);
    connect(m_saveButton, &QPushButton::clicked, this, &SettingsDialog::onSaveClicked);
    buttons->addWidget(m_saveButton);
    layout->addLayout(buttons);
}

// Fills the controls with the state in force now. It only reads: a fallback shown here is stored
// only if the user saves.
void SettingsDialog::loadSettings()
{
    // findData() gives -1 for a language not in the list; qMax turns that into row 0, so the combo
    // box always has a selection to save while the list isn't empty.
    m_languageCombo->setCurrentIndex(qMax(0, m_languageCombo->findData(m_languages->currentLanguage())));
    // This and the autostart state are asked of the desktop integration, not read from the
    // settings file, so they show what is really installed.
    m_contextMenuCheck->setChecked(m_desktop.isContextMenuInstalled());
    m_autoStartCheck->setChecked(m_desktop.isAutoStartEnabled());
    // The second argument counts when the key was never written: closing to the tray starts out
    // on, accepting without asking starts out off.
    m_minimizeToTrayCheck->setChecked(m_settings->value(QStringLiteral("minimizeToTrayOnClose"), true).toBool());
    m_autoAcceptCheck->setChecked(m_settings->value(QStringLiteral("autoAccept"), false).toBool());

    QString saveDir = m_settings->value(QStringLiteral("saveDir")).toString();
    // A stored folder that has been deleted, or whose path is now a file, is treated like none.
    if (saveDir.isEmpty() || !QFileInfo(saveDir).isDir())
        saveDir = downloadsFolder();
    m_saveDirEdit->setText(QDir::toNativeSeparators(saveDir));

    // The limiter counts bytes per second and the list KiB. For example 20971520 / 1024 = 20480,
    // which selects the 20 MB/s row; a limit of 0 selects the unlimited one.
    const int kib = int(m_limiter->limit() / 1024);
    m_speedLimitCombo->setCurrentIndex(qMax(0, m_speedLimitCombo->findData(kib)));

    m_encryptionCheck->setChecked(m_security->isEncryptionEnabled());
    m_keyPhraseEdit->setText(m_security->encryptionKeyPhrase());
    // Locked means a phrase is stored but can't be read. The placeholder tells the user so, and
    // the flag lets applySecurity() tell an untouched empty field from a phrase that was never
    // set.
    m_keyPhraseLocked = m_security->isKeyPhraseLocked();
    if (m_keyPhraseLocked)
        m_keyPhraseEdit->setPlaceholderText(
            LanguageManager::text(QStringLiteral("已保存的密钥无法读取：输入新密钥替换，留空则保留")));
    m_trustPinCheck->setChecked(m_security->isTrustPinEnabled());
}

// Reads the check box itself, so it gives the user's choice even before it is saved.
bool SettingsDialog::isAutoAcceptChecked() const
{
    return m_autoAcceptCheck->isChecked();
}

// The path as displayed, with the platform's own separators; onSaveClicked() stores it in this
// form.
QString SettingsDialog::saveDirectory() const
{
    return m_saveDirEdit->text().trimmed();
}

void SettingsDialog::onBrowseSaveDir()
{
    const QString dir = QFileDialog::getExistingDirectory(
        this, LanguageManager::text(QStringLiteral("选择默认保存目录")), m_saveDirEdit->text(), QFileDialog::ShowDirsOnly);
    // An empty result means the folder dialog was cancelled, and the path stays as it was.
    if (!dir.isEmpty())
        m_saveDirEdit->setText(QDir::toNativeSeparators(dir));
}

// Applies the controls in a fixed order. Only the security step can stop it; settingsApplied() and
// the closing of the dialog come after that step.
void SettingsDialog::onSaveClicked()
{
    // Compared with the present state first, so saving without touching the box neither installs
    // nor removes anything. Autostart below is handled the same way.
    if (m_contextMenuCheck->isChecked() != m_desktop.isContextMenuInstalled()) {
        if (m_contextMenuCheck->isChecked())
            m_desktop.installContextMenu();
        else
            m_desktop.removeContextMenu();
    }
    if (m_autoStartCheck->isChecked() != m_desktop.isAutoStartEnabled())
        m_desktop.setAutoStartEnabled(m_autoStartCheck->isChecked());
    m_settings->setValue(QStringLiteral("minimizeToTrayOnClose"), m_minimizeToTrayCheck->isChecked());
    m_settings->setValue(QStringLiteral("autoAccept"), m_autoAcceptCheck->isChecked());
    m_settings->setValue(QStringLiteral("saveDir"), saveDirectory());
    // Writes the file now instead of at a later flush by QSettings, so the values are already out
    // when settingsApplied() is sent.
    m_settings->sync();
    // Back to bytes per second: 2048 from the 2 MB/s row becomes 2097152. Unlimited stays 0, which
    // is also what missing item data converts to.
    const qint64 kib = m_speedLimitCombo->currentData().toLongLong();
    m_limiter->setLimit(kib <= 0 ? 0 : kib * 1024);

    // The user still has to enter a phrase, so the dialog stays open, settingsApplied() isn't sent
    // and the language isn't touched.
    if (!applySecurity())
        return;

    // Kept for the end of the function, because the question about restarting should come only
    // after everything else is applied and the dialog is closed.
    const bool languageChanged = m_languages->setLanguage(m_languageCombo->currentData().toString());
    Q_EMIT settingsApplied();
    accept();
    if (languageChanged)
        askRestart();
}

// The key phrase never reaches a log or a message: only whether it was stored.
bool SettingsDialog::applySecurity()
{
    const QString phrase = m_keyPhraseEdit->text();
    // An empty field over a locked phrase means "keep what is stored". Passing the empty text on
    // would replace a phrase the user was never shown.
    const bool keepLockedPhrase = m_keyPhraseLocked && phrase.isEmpty();
    // Blanks alone count as empty, so three spaces are refused while encryption is on, even over a
    // locked phrase. The trimming is for this test only: " abc " is passed on with its spaces.
    // With encryption off an empty phrase is accepted.
    if (m_encryptionCheck->isChecked() && phrase.trimmed().isEmpty() && !keepLockedPhrase) {
        QMessageBox::warning(this, LanguageManager::text(QStringLiteral("密钥不能为空")),
                             LanguageManager::text(QStringLiteral("启用局域网加密传输保护时，必须填写预设加密密钥！")),
                             QMessageBox::Ok);
        return false;
    }
    // Stands as the result when the locked phrase is kept, so that path shows no warning.
    auto result = ShareSecurityManager::SaveResult::Saved;
    if (!keepLockedPhrase)
        result = m_security->setEncryptionKeyPhrase(phrase);
    // Both switches are set whatever became of the phrase; its result only decides which warning
    // follows.
    m_security->setEncryptionEnabled(m_encryptionCheck->isChecked());
    m_security->setTrustPinEnabled(m_trustPinCheck->isChecked());
    // The two failures differ in cause: here no key store could protect the phrase, below the
    // settings file couldn't be written. In both cases the user is told that the settings hold for
    // this run only.
    if (result == ShareSecurityManager::SaveResult::PhraseNotProtected) {
        QMessageBox::warning(this, LanguageManager::text(QStringLiteral("密钥未保存")),
                             LanguageManager::text(QStringLiteral("无法安全保存加密密钥：系统密钥服务和本机密钥文件都不可用。"
                                                                  "安全设置未写入磁盘，只在本次运行中生效。")),
                             QMessageBox::Ok);
    } else if (result == ShareSecurityManager::SaveResult::NotWritten) {
        QMessageBox::warning(this, LanguageManager::text(QStringLiteral("密钥未保存")),
                             LanguageManager::text(QStringLiteral("无法写入安全设置文件，安全设置只在本次运行中生效。")),
                             QMessageBox::Ok);
    }
    // A phrase that couldn't be stored doesn't stop the save; only the empty phrase above does.
    return true;
}

void SettingsDialog::askRestart()
{
    // This dialog is already closed, so the question is placed over the parent's top-level window,
    // or over none if there is no parent.
    QWidget *over = parentWidget() ? parentWidget()->window() : nullptr;
    const auto answer = QMessageBox::question(
        over, LanguageManager::text(QStringLiteral("语言已切换")),
        LanguageManager::text(QStringLiteral("界面语言已保存，是否立即重启应用以使新语言完整生效？")),
        QMessageBox::Yes | QMessageBox::No);
    // The signal is sent through the language manager, and restarting is left to whoever listens
    // to it. With No the program runs on, the choice of language being already set.
    if (answer == QMessageBox::Yes)
        Q_EMIT m_languages->restartRequested();
}
