/*
 * Drives a settings dialog through its named widgets and checks what saving or cancelling does to
 * the objects behind it. A test builds a Fixture, prepares its owners, creates the dialog on them
 * and then compares owner state, the settings file and the recorded signals. A message box blocks
 * the call that opens it, so a MessageBoxAnswerer has to exist before the save that may ask
 * something. Outside the English screenshots the expected texts are Chinese; they follow the
 * application-wide language manager, while the language picked in the dialog goes to the fixture's
 * own one.
 */
#include <QtTest>

#include "app/languagemanager.h"
#include "platform/dataprotection.h"
#include "platform/desktopintegration.h"
#include "platform/keyfilestore.h"
#include "security/sharesecuritymanager.h"
#include "peer/bandwidthlimiter.h"
#include "ui/settingsdialog.h"
#include "testfiles.h"
#include "uitestsupport.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTemporaryDir>

// The settings dialog against fresh owners in a temporary folder: its own settings file,
// security store, language manager, limiter and XDG homes for the desktop entries.
namespace {

// Limits are bytes per second in the limiter but KiB per second in the combo box and the settings
// file; this factor converts between them.
constexpr qint64 KiB = 1024;

// Answers every request with an empty key, which stands for an account that has no key to protect
// a phrase with.
struct NoKeyStore : DataProtection::KeyStore
{
    QByteArray masterKey(bool) override { return QByteArray(); }
};

// Every Qt message while alive, passed on to the handler before it.
class MessageLog
{
public:
    // s_current is set before the handler goes in and cleared after the old one is back, because
    // handler() uses it unchecked. Only one log may be alive at a time: a second would get
    // handler() itself as its previous handler and call it without end.
    MessageLog() { s_current = this; m_previous = qInstallMessageHandler(handler); }
    ~MessageLog() { qInstallMessageHandler(m_previous); s_current = nullptr; }
    bool mentions(const QString &text) const
    {
        return std::any_of(m_lines.begin(), m_lines.end(), [&](const QString &l) { return l.contains(text); });
    }

private:
    // Static because Qt takes a plain function pointer; s_current leads back to the object.
    static void handler(QtMsgType type, const QMessageLogContext &context, const QString &message)
    {
        s_current->m_lines << message;
        s_current->m_previous(type, context, message);
    }
    static inline MessageLog *s_current = nullptr;
    QtMessageHandler m_previous = nullptr;
    QStringList m_lines;
};

// Answers each message box that shows up while alive with one button, noting its
// title and text (and saving a screenshot of the first when a name is given).
class MessageBoxAnswerer : public QObject
{
public:
    // The timer also fires inside the nested event loop of a modal box, which is how a box gets
    // answered while the code that opened it is still waiting. Create the answerer before the
    // action that opens the box.
    explicit MessageBoxAnswerer(QMessageBox::StandardButton button, const QString &screenshot = QString())
        : m_button(button)
        , m_screenshot(screenshot)
    {
        connect(&m_timer, &QTimer::timeout, this, &MessageBoxAnswerer::poll);
        m_timer.start(20);
    }
    QStringList titles, texts;
    QList<QWidget *> parents;
    std::function<void()> onShown; // runs while the box is up

private:
    // Looks through the top-level windows for visible message boxes not handled yet. Everything is
    // noted before the click, since the click closes the box and lets the blocked caller go on.
    void poll()
    {
        for (QWidget *widget : QApplication::topLevelWidgets()) {
            auto *box = qobject_cast<QMessageBox *>(widget);
            if (!box || !box->isVisible() || m_answered.contains(box))
                continue;
            // Marked first, so a later tick that still finds the box visible, or one that comes in
            // during the screenshot or onShown, does not answer it twice.
            m_answered << box;
            titles << box->windowTitle();
            texts << box->text();
            parents << box->parentWidget();
            // The title was just added, so size 1 means this is the first box.
            if (!m_screenshot.isEmpty() && titles.size() == 1)
                UiTest::saveScreenshot(box, m_screenshot);
            if (onShown)
                onShown();
            // The box must offer m_button: button() returns null for one it does not have.
            box->button(m_button)->click();
        }
    }
    QMessageBox::StandardButton m_button;
    QString m_screenshot;
    QTimer m_timer;
    // Guarded pointers turn null when a box is deleted, so a new box that gets the same address is
    // not taken for an answered one.
    QList<QPointer<QMessageBox>> m_answered;
};

// Lets the fixture fill in the settings file inside a member initializer and leave the other
// options at their defaults.
LanguageManager::Options languageOptions(const QString &settingsFile)
{
    LanguageManager::Options options;
    options.settingsFile = settingsFile;
    return options;
}

// Member order matters. The folder comes first because the paths below are built from it, and it
// is removed last, after the owners that keep files in it are gone. The key protection likewise
// precedes the security store that points to it.
struct Fixture
{
    QTemporaryDir dir;
    QString settingsFile = dir.filePath(QStringLiteral("settings.ini"));
    DataProtection protection{{std::make_shared<KeyFileStore>(dir.filePath(QStringLiteral("master.key")))}};
    LanguageManager languages{languageOptions(settingsFile)};
    BandwidthLimiter limiter{BandwidthLimiter::Clock(), settingsFile};
    // Held by pointer so that lockStore() can swap in a store read afresh from the same file.
    std::unique_ptr<ShareSecurityManager> security;
    DesktopIntegration desktop{{dir.filePath(QStringLiteral("config")), dir.filePath(QStringLiteral("data")),
                                QStringLiteral("/opt/halcyonbridge/halcyonbridge")}};
    QWidget window;

    // A null argument means the fixture's own protection. One passed in is not owned and must
    // outlive the fixture, so tests declare it first.
    explicit Fixture(const DataProtection *securityProtection = nullptr)
        : security(std::make_unique<ShareSecurityManager>(rulesPath(), securityProtection ? securityProtection : &protection,
                                                          ShareSecurityManager::Clock()))
    {
        window.resize(800, 600);
    }
    QString rulesPath() const { return dir.filePath(QStringLiteral("security_rules.json")); }
    // Hands out raw pointers as they are now. Call it after lockStore(), which replaces the
    // security store and would leave an earlier result pointing to a deleted one.
    SettingsDialog::Owners owners() { return {&languages, &limiter, security.get(), &desktop, settingsFile}; }
    // Reads the file's settings through a new object each time, so the value does not come from
    // the dialog or an owner. A key that was never written gives an invalid value, which converts
    // to false, 0 or an empty string.
    QVariant setting(const QString &key) const { return QSettings(settingsFile, QSettings::IniFormat).value(key); }
    void setSetting(const QString &key, const QVariant &value) const
    {
        QSettings(settingsFile, QSettings::IniFormat).setValue(key, value);
    }
    // Takes the phrase straight from the JSON file, in the form it has there, instead of asking
    // the manager. Empty when the file cannot be opened or has no such entry.
    QString storedPhrase() const
    {
        QFile file(rulesPath());
        return file.open(QIODevice::ReadOnly)
            ? QJsonDocument::fromJson(file.readAll()).object().value(QStringLiteral("encryptionKeyPhrase")).toString()
            : QString();
    }
};

// The store's phrase sealed with another account's key, so this one cannot open it.
void lockStore(Fixture &f)
{
    {
        // The inner scope ends the writer before the file is read again below. Its key lies in
        // other.key, while the fixture's protection uses master.key, so the new store finds a
        // phrase it has no key for.
        DataProtection other({std::make_shared<KeyFileStore>(f.dir.filePath(QStringLiteral("other.key")))});
        ShareSecurityManager writer(f.rulesPath(), &other, ShareSecurityManager::Clock());
        writer.setEncryptionKeyPhrase(QStringLiteral("their phrase"));
        writer.setEncryptionEnabled(true);
    }
    f.security = std::make_unique<ShareSecurityManager>(f.rulesPath(), &f.protection, ShareSecurityManager::Clock());
}

// Finds a widget by object name at any depth. A missing one ends the whole test program with its
// name in the message, so callers use the result without a null check.
template <typename T>
T *child(QWidget *dialog, const char *name)
{
    T *widget = dialog->findChild<T *>(QLatin1String(name));
    if (!widget)
        qFatal("no %s", name);
    return widget;
}

// In native form, because the dialog shows and saves the folder that way.
QString downloads()
{
    return QDir::toNativeSeparators(QStandardPaths::writableLocation(QStandardPaths::DownloadLocation));
}

// The value must be one of the items: findData() gives -1 otherwise, and index -1 clears the
// selection without any error.
void setComboData(QComboBox *combo, const QVariant &data)
{
    combo->setCurrentIndex(combo->findData(data));
}

} // namespace

class TestSettingsDialog : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        UiTest::applyAppLook();
        // The literals compared below are Chinese, so a different start language would fail test
        // after test; this stops it with one clear failure.
        QCOMPARE(LanguageManager::instance()->currentLanguage(), QStringLiteral("zh_CN"));
    }

    void loadShowsEachOwnersState_data()
    {
        QTest::addColumn<bool>("stored");
        QTest::newRow("nothing stored: the defaults") << false;
        QTest::newRow("every option set") << true;
    }
    // One flag drives both the setup and the expectations. Closing to the tray is on by default,
    // so the stored case switches it off and its check is the only one inverted.
    void loadShowsEachOwnersState()
    {
        QFETCH(bool, stored);
        Fixture f;
        const QString folder = f.dir.filePath(QStringLiteral("received files"));
        if (stored) {
            QVERIFY(QDir().mkpath(folder));
            f.languages.setLanguage(QStringLiteral("ja"));
            f.desktop.installContextMenu();
            f.desktop.setAutoStartEnabled(true);
            f.setSetting("minimizeToTrayOnClose", false);
            f.setSetting("autoAccept", true);
            f.setSetting("saveDir", folder);
            // 20480 * 1024 is 20971520 bytes per second; the combo box has to find its way back to
            // the item 20480.
            f.limiter.setLimit(20480 * KiB);
            f.security->setEncryptionEnabled(true);
            // The blanks around the letter show that loading does not trim the phrase.
            f.security->setEncryptionKeyPhrase(QStringLiteral(" p "));
            f.security->setTrustPinEnabled(true);
        }
        SettingsDialog dialog(f.owners(), &f.window);
        QCOMPARE(child<QComboBox>(&dialog, "languageCombo")->currentData().toString(), stored ? "ja" : "zh_CN");
        QCOMPARE(child<QComboBox>(&dialog, "languageCombo")->count(), 6);
        QCOMPARE(child<QCheckBox>(&dialog, "contextMenuCheck")->isChecked(), stored);
        QCOMPARE(child<QCheckBox>(&dialog, "autoStartCheck")->isChecked(), stored);
        QCOMPARE(child<QCheckBox>(&dialog, "minimizeToTrayCheck")->isChecked(), !stored);
        QCOMPARE(child<QCheckBox>(&dialog, "autoAcceptCheck")->isChecked(), stored);
        QCOMPARE(dialog.isAutoAcceptChecked(), stored);
        QCOMPARE(child<QLineEdit>(&dialog, "saveDirEdit")->text(), stored ? QDir::toNativeSeparators(folder) : downloads());
        QVERIFY(child<QLineEdit>(&dialog, "saveDirEdit")->isReadOnly());
        QCOMPARE(child<QComboBox>(&dialog, "speedLimitCombo")->currentData().toInt(), stored ? 20480 : 0);
        QCOMPARE(child<QCheckBox>(&dialog, "encryptionCheck")->isChecked(), stored);
        QCOMPARE(child<QLineEdit>(&dialog, "keyPhraseEdit")->text(), stored ? " p " : "");
        QCOMPARE(child<QLineEdit>(&dialog, "keyPhraseEdit")->echoMode(), QLineEdit::PasswordEchoOnEdit);
        QCOMPARE(child<QCheckBox>(&dialog, "trustPinCheck")->isChecked(), stored);
        QCOMPARE(dialog.width(), 540);
        // Equal minimum and maximum sizes mean the user cannot resize the dialog.
        QCOMPARE(dialog.minimumSize(), dialog.maximumSize());
        UiTest::saveScreenshot(&dialog, stored ? "settings_dialog_zh" : "settings_dialog_defaults_zh");
    }

    void deletedSaveFolderBecomesDownloads()
    {
        Fixture f;
        // The folder is never created, so the stored path points nowhere, just as after a
        // deletion.
        f.setSetting("saveDir", f.dir.filePath("gone"));
        SettingsDialog dialog(f.owners(), &f.window);
        QCOMPARE(dialog.saveDirectory(), downloads());
        // The language is untouched, so no question comes up and the direct call returns without
        // an answerer.
        dialog.onSaveClicked();
        QCOMPARE(f.setting("saveDir").toString(), downloads());
    }

    // Desktop entries, autostart, the three keys and the limit first; then the three
    // security settings in their order; the language; settingsApplied while the dialog
    // is still open; the dialog closes; then the restart question.
    void saveAppliesInOrder()
    {
        Fixture f;
        SettingsDialog dialog(f.owners(), &f.window);
        const QString phrase = QStringLiteral(" two words ");
        QStringList events;
        // Read at the moment a signal arrives, not at the end. The limit event can therefore prove
        // that the desktop entries and the three keys were in place before the limit changed.
        const auto state = [&] {
            return QStringLiteral("menu=%1 autostart=%2 tray=%3 accept=%4 dir=%5")
                .arg(f.desktop.isContextMenuInstalled())
                .arg(f.desktop.isAutoStartEnabled())
                .arg(f.setting("minimizeToTrayOnClose").toString(), f.setting("autoAccept").toString(),
                     f.setting("saveDir").toString());
        };
        connect(&f.limiter, &BandwidthLimiter::limitChanged, this,
                [&](qint64 limit) { events << QStringLiteral("limit %1, %2").arg(limit).arg(state()); });
        // Fires once for each of the three settings, and each event shows one more of them in
        // force: 1 0 0, then 1 1 0, then 1 1 1. The phrase goes first, so encryption is never on
        // without it. Only a comparison is logged here, not the phrase.
        connect(f.security.get(), &ShareSecurityManager::securitySettingsChanged, this, [&] {
            events << QStringLiteral("security phrase=%1 encryption=%2 pin=%3")
                          .arg(f.security->encryptionKeyPhrase() == phrase)
                          .arg(f.security->isEncryptionEnabled())
                          .arg(f.security->isTrustPinEnabled());
        });
        connect(&f.languages, &LanguageManager::languageChanged, this, [&](const QString &code) { events << "language " + code; });
        connect(&dialog, &SettingsDialog::settingsApplied, this, [&] {
            events << QStringLiteral("applied open=%1 dir=%2 accept=%3")
                          .arg(dialog.isVisible())
                          .arg(dialog.saveDirectory())
                          .arg(dialog.isAutoAcceptChecked());
        });

        // Each control is moved away from its default, so that every owner has a change to report.
        child<QCheckBox>(&dialog, "contextMenuCheck")->setChecked(true);
        child<QCheckBox>(&dialog, "autoStartCheck")->setChecked(true);
        child<QCheckBox>(&dialog, "minimizeToTrayCheck")->setChecked(false);
        child<QCheckBox>(&dialog, "autoAcceptCheck")->setChecked(true);
        // 10240 KiB per second is the 10485760 bytes per second in the first expected event.
        setComboData(child<QComboBox>(&dialog, "speedLimitCombo"), 10240);
        child<QCheckBox>(&dialog, "encryptionCheck")->setChecked(true);
        child<QLineEdit>(&dialog, "keyPhraseEdit")->setText(phrase);
        child<QCheckBox>(&dialog, "trustPinCheck")->setChecked(true);
        setComboData(child<QComboBox>(&dialog, "languageCombo"), "en");
        dialog.show();

        // Started after the setup, so it covers just the save, where the phrase travels from the
        // edit to the store.
        MessageLog log;
        MessageBoxAnswerer answerer(QMessageBox::No, "settings_language_question_zh");
        // Runs while the question is up: open=0 with the accepted result shows that the dialog had
        // closed before the question appeared.
        answerer.onShown = [&] { events << QStringLiteral("question open=%1 result=%2").arg(dialog.isVisible()).arg(dialog.result()); };
        // Returns only after the question is answered, so the list of events is complete by the
        // next line.
        QTest::mouseClick(child<QPushButton>(&dialog, "saveSettingsBtn"), Qt::LeftButton);

        const QString dir = downloads();
        QCOMPARE(events, QStringList({
                             "limit 10485760, menu=1 autostart=1 tray=false accept=true dir=" + dir,
                             "security phrase=1 encryption=0 pin=0",
                             "security phrase=1 encryption=1 pin=0",
                             "security phrase=1 encryption=1 pin=1",
                             "language en",
                             "applied open=1 dir=" + dir + " accept=1",
                             QStringLiteral("question open=0 result=%1").arg(QDialog::Accepted),
                         }));
        QCOMPARE(answerer.titles, QStringList({"语言已切换"}));
        QCOMPARE(answerer.texts, QStringList({"界面语言已保存，是否立即重启应用以使新语言完整生效？"}));
        // The dialog is already hidden at this point, so the question belongs to the window behind
        // it.
        QCOMPARE(answerer.parents, QList<QWidget *>({&f.window}));
        QCOMPARE(f.security->encryptionKeyPhrase(), phrase); // stored as typed, blanks kept
        QCOMPARE(f.setting("transferSpeedLimitKB").toInt(), 10240);
        QCOMPARE(f.setting("language").toString(), QStringLiteral("en"));
        QVERIFY(!log.mentions(QStringLiteral("two words")));
    }

    void emptyKeyPhraseWarnsAndStopsBeforeSecurity_data()
    {
        QTest::addColumn<QString>("phrase");
        QTest::newRow("empty") << "";
        QTest::newRow("blanks only") << "   ";
    }
    // Checks how far a refused save gets, then lifts the reason for the refusal and saves again
    // from the same open dialog.
    void emptyKeyPhraseWarnsAndStopsBeforeSecurity()
    {
        QFETCH(QString, phrase);
        Fixture f;
        SettingsDialog dialog(f.owners(), &f.window);
        QSignalSpy security(f.security.get(), &ShareSecurityManager::securitySettingsChanged);
        QSignalSpy applied(&dialog, &SettingsDialog::settingsApplied);
        child<QCheckBox>(&dialog, "contextMenuCheck")->setChecked(true);
        child<QCheckBox>(&dialog, "autoStartCheck")->setChecked(true);
        child<QCheckBox>(&dialog, "autoAcceptCheck")->setChecked(true);
        setComboData(child<QComboBox>(&dialog, "speedLimitCombo"), 5120);
        child<QCheckBox>(&dialog, "encryptionCheck")->setChecked(true);
        child<QLineEdit>(&dialog, "keyPhraseEdit")->setText(phrase);
        child<QCheckBox>(&dialog, "trustPinCheck")->setChecked(true);
        setComboData(child<QComboBox>(&dialog, "languageCombo"), "ko");
        dialog.show();
        {
            // Lives in its own scope, so that it is gone before the second save, where another
            // answerer expects a different box. Only one row takes the screenshot; the other would
            // write the same name.
            MessageBoxAnswerer answerer(QMessageBox::Ok, phrase.isEmpty() ? "settings_empty_phrase_warning_zh" : QString());
            child<QPushButton>(&dialog, "saveSettingsBtn")->click();
            QCOMPARE(answerer.titles, QStringList({"密钥不能为空"}));
            QCOMPARE(answerer.texts, QStringList({"启用局域网加密传输保护时，必须填写预设加密密钥！"}));
            // The dialog stays open, so it is itself the parent of the warning, unlike the
            // language question.
            QCOMPARE(answerer.parents, QList<QWidget *>({&dialog}));
        }
        // Still open; what comes before the check is applied, the rest is not.
        QVERIFY(dialog.isVisible());
        // 0 is also the value of a cancelled dialog, so it says something only together with the
        // visibility check above.
        QCOMPARE(dialog.result(), 0);
        QVERIFY(f.desktop.isContextMenuInstalled());
        QVERIFY(f.desktop.isAutoStartEnabled());
        QCOMPARE(f.setting("autoAccept").toBool(), true);
        // True is the default here, yet the key must have been written: a missing key would read
        // as false.
        QCOMPARE(f.setting("minimizeToTrayOnClose").toBool(), true);
        QCOMPARE(f.limiter.limit(), 5120 * KiB);
        QCOMPARE(security.size(), 0);
        QVERIFY(!f.security->isEncryptionEnabled() && !f.security->isTrustPinEnabled());
        QCOMPARE(f.languages.currentLanguage(), QStringLiteral("zh_CN"));
        QCOMPARE(applied.size(), 0);

        // Without encryption the same phrase is stored as it is, without a warning.
        child<QCheckBox>(&dialog, "encryptionCheck")->setChecked(false);
        // The language picked before the refused save is still pending, so this save asks about
        // it.
        MessageBoxAnswerer answerer(QMessageBox::No);
        child<QPushButton>(&dialog, "saveSettingsBtn")->click();
        QCOMPARE(answerer.titles, QStringList({"语言已切换"}));
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
        QCOMPARE(f.security->encryptionKeyPhrase(), phrase);
        QVERIFY(f.security->isTrustPinEnabled());
        QCOMPARE(applied.size(), 1);
    }

    // The choose column uses -1 for untouched because 0 is a real item, unlimited.
    void speedLimitItemsAndTheLimiter_data()
    {
        QTest::addColumn<qint64>("before");   // the limiter's limit, bytes per second
        QTest::addColumn<int>("shown");       // the selected item's KiB per second
        QTest::addColumn<int>("choose");      // an item to pick (KiB per second), -1 untouched
        QTest::addColumn<qint64>("after");
        QTest::newRow("unlimited") << qint64(0) << 0 << -1 << qint64(0);
        QTest::newRow("50 MB/s") << 51200 * KiB << 51200 << -1 << 51200 * KiB;
        QTest::newRow("2 MB/s") << 2048 * KiB << 2048 << -1 << 2048 * KiB;
        // A limit without an item of its own is shown as unlimited, and saving without touching
        // the box then writes 0 over it.
        QTest::newRow("100 MB/s is no item: unlimited") << 102400 * KiB << 0 << -1 << qint64(0);
        // 1536 bytes per second lies between whole KiB values; cut down to 1 KiB it would match no
        // item either.
        QTest::newRow("1.5 KiB/s is no item") << qint64(1536) << 0 << -1 << qint64(0);
        QTest::newRow("pick 20 MB/s") << qint64(0) << 0 << 20480 << 20480 * KiB;
        QTest::newRow("pick unlimited") << 5120 * KiB << 5120 << 0 << qint64(0);
    }
    void speedLimitItemsAndTheLimiter()
    {
        QFETCH(qint64, before);
        QFETCH(int, shown);
        QFETCH(int, choose);
        QFETCH(qint64, after);
        Fixture f;
        f.limiter.setLimit(before);
        SettingsDialog dialog(f.owners(), &f.window);
        auto *combo = child<QComboBox>(&dialog, "speedLimitCombo");
        QList<int> items;
        for (int i = 0; i < combo->count(); ++i)
            items << combo->itemData(i).toInt();
        // The exact list in its order: unlimited first, then fastest to slowest.
        QCOMPARE(items, QList<int>({0, 51200, 20480, 10240, 5120, 2048}));
        QCOMPARE(combo->itemText(0), QStringLiteral("不限速（千兆/Wi-Fi 全速跑满，推荐）"));
        QCOMPARE(combo->currentData().toInt(), shown);
        if (choose >= 0)
            setComboData(combo, choose);
        dialog.onSaveClicked();
        QCOMPARE(f.limiter.limit(), after);
        // The file holds KiB per second: after a pick of 20 MB/s the limiter has 20971520, the
        // file 20480.
        QCOMPARE(f.setting("transferSpeedLimitKB").toLongLong(), after / KiB);
    }

    void languageChangePrompt_data()
    {
        QTest::addColumn<QString>("code");
        QTest::addColumn<int>("answer");
        QTest::addColumn<bool>("asked");
        QTest::newRow("same language: no question") << "zh_CN" << int(QMessageBox::Yes) << false;
        QTest::newRow("another, restart now") << "en" << int(QMessageBox::Yes) << true;
        QTest::newRow("another, later") << "ko" << int(QMessageBox::No) << true;
    }
    // The question depends on whether the language really changed, the restart on the answer as
    // well. The row that keeps zh_CN carries Yes as its answer, so a question asked by mistake
    // would also show up as a restart.
    void languageChangePrompt()
    {
        QFETCH(QString, code);
        QFETCH(int, answer);
        QFETCH(bool, asked);
        Fixture f;
        QSignalSpy restart(&f.languages, &LanguageManager::restartRequested);
        SettingsDialog dialog(f.owners(), &f.window);
        setComboData(child<QComboBox>(&dialog, "languageCombo"), code);
        // The braces are needed: with parentheses this line would declare a function.
        MessageBoxAnswerer answerer{QMessageBox::StandardButton(answer)};
        dialog.onSaveClicked();
        QCOMPARE(answerer.titles.size(), asked ? 1 : 0);
        QCOMPARE(restart.size(), answer == QMessageBox::Yes && asked ? 1 : 0);
        QCOMPARE(f.languages.currentLanguage(), code);
        QCOMPARE(f.setting("language").toString(), code); // saved whatever the answer
    }

    // The store has no key to protect the phrase with: the dialog says so instead of
    // closing as if it were saved, and the phrase reaches neither the file nor a log.
    void phraseTheStoreCannotProtectIsReported()
    {
        // Declared before the fixture, whose security store keeps a pointer to it.
        DataProtection noKey({std::make_shared<NoKeyStore>()});
        Fixture f(&noKey);
        SettingsDialog dialog(f.owners(), &f.window);
        QSignalSpy applied(&dialog, &SettingsDialog::settingsApplied);
        child<QCheckBox>(&dialog, "encryptionCheck")->setChecked(true);
        child<QLineEdit>(&dialog, "keyPhraseEdit")->setText(QStringLiteral("hunter2-secret"));
        dialog.show();
        MessageLog log;
        MessageBoxAnswerer answerer(QMessageBox::Ok, "settings_phrase_not_saved_zh");
        child<QPushButton>(&dialog, "saveSettingsBtn")->click();
        QCOMPARE(answerer.titles, QStringList({"密钥未保存"}));
        QVERIFY(answerer.texts.value(0).contains("只在本次运行中生效"));
        // The save still counts as done: the signal is sent and the dialog accepted, and only the
        // message tells the user that the phrase will not last.
        QCOMPARE(applied.size(), 1);
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
        QCOMPARE(f.security->encryptionKeyPhrase(), QStringLiteral("hunter2-secret")); // in use for this run
        // Searching for the first part alone also catches a shortened copy of the phrase.
        QVERIFY(!TestFiles::read(f.rulesPath()).contains("hunter2"));
        QVERIFY(!log.mentions(QStringLiteral("hunter2")));
    }

    // A stored phrase this account cannot open (a keyring not unlocked yet, a copied
    // file) stays as it is unless a new one is typed.
    void lockedPhraseIsKeptUnlessReplaced()
    {
        Fixture f;
        lockStore(f);
        QVERIFY(f.security->isKeyPhraseLocked());
        // The sealed text as it lies in the file, kept to show later that a save left it exactly
        // as it was.
        const QString sealed = f.storedPhrase();
        QVERIFY(!sealed.isEmpty());

        SettingsDialog dialog(f.owners(), &f.window);
        auto *edit = child<QLineEdit>(&dialog, "keyPhraseEdit");
        // The edit starts empty because there is no readable phrase to show; the placeholder gives
        // the reason. Encryption is still ticked, since only the phrase is locked.
        QCOMPARE(edit->text(), QString());
        QVERIFY(edit->placeholderText().contains("无法读取"));
        QVERIFY(child<QCheckBox>(&dialog, "encryptionCheck")->isChecked());
        UiTest::saveScreenshot(&dialog, "settings_locked_phrase_zh");
        {
            MessageBoxAnswerer answerer(QMessageBox::Ok);
            dialog.onSaveClicked();
            // An empty edit with encryption on normally stops the save. A locked phrase is the
            // exception, because writing the empty text would destroy the phrase in the file.
            QCOMPARE(answerer.titles, QStringList()); // no empty-phrase warning: a phrase is stored
        }
        QCOMPARE(f.storedPhrase(), sealed);
        QVERIFY(f.security->isKeyPhraseLocked());

        edit->setText(QStringLiteral("new phrase"));
        // The dialog was already accepted by the first save; calling the slot directly works all
        // the same and leads through the same steps again.
        dialog.onSaveClicked();
        QVERIFY(!f.security->isKeyPhraseLocked());
        QVERIFY(f.storedPhrase() != sealed);
        QCOMPARE(f.security->encryptionKeyPhrase(), QStringLiteral("new phrase"));
    }

    // Changes a control for each owner and then cancels, so a setting applied at once instead of
    // on save would be caught.
    void cancelWritesNothing()
    {
        Fixture f;
        SettingsDialog dialog(f.owners(), &f.window);
        QSignalSpy security(f.security.get(), &ShareSecurityManager::securitySettingsChanged);
        child<QCheckBox>(&dialog, "contextMenuCheck")->setChecked(true);
        child<QCheckBox>(&dialog, "autoStartCheck")->setChecked(true);
        setComboData(child<QComboBox>(&dialog, "speedLimitCombo"), 2048);
        child<QCheckBox>(&dialog, "encryptionCheck")->setChecked(true);
        child<QLineEdit>(&dialog, "keyPhraseEdit")->setText("x");
        setComboData(child<QComboBox>(&dialog, "languageCombo"), "ja");
        dialog.show();
        child<QPushButton>(&dialog, "cancelSettingsBtn")->click();
        QCOMPARE(dialog.result(), int(QDialog::Rejected));
        QVERIFY(!f.desktop.isContextMenuInstalled() && !f.desktop.isAutoStartEnabled());
        QCOMPARE(f.limiter.limit(), qint64(0));
        QCOMPARE(security.size(), 0);
        QCOMPARE(f.languages.currentLanguage(), QStringLiteral("zh_CN"));
        // The file does not even exist: neither creating the owners nor opening the dialog writes
        // to it.
        QVERIFY(!QFileInfo::exists(f.settingsFile));
    }

    void requestButtonsKeepTheDialogOpen_data()
    {
        QTest::addColumn<QString>("button");
        QTest::addColumn<QString>("signal");
        // SIGNAL() yields the signature in the coded form that the string constructor of
        // QSignalSpy expects, which lets a table row name a signal.
        QTest::newRow("check for updates") << "checkUpdateBtn" << QString(SIGNAL(checkUpdateRequested()));
        QTest::newRow("changelog") << "changelogBtn" << QString(SIGNAL(openChangelogRequested()));
        QTest::newRow("about") << "aboutBtn" << QString(SIGNAL(openAboutRequested()));
    }
    void requestButtonsKeepTheDialogOpen()
    {
        QFETCH(QString, button);
        QFETCH(QString, signal);
        Fixture f;
        SettingsDialog dialog(f.owners(), &f.window);
        // The temporary byte array lives until the end of this statement, long enough for the spy
        // to find the signal.
        QSignalSpy spy(&dialog, signal.toLatin1().constData());
        dialog.show();
        child<QPushButton>(&dialog, button.toLatin1().constData())->click();
        QCOMPARE(spy.size(), 1);
        QVERIFY(dialog.isVisible());
    }

    void screenshotsInEnglish()
    {
        LanguageManager *texts = LanguageManager::instance();
        QVERIFY(texts->setLanguage(QStringLiteral("en")));
        // Puts Chinese back even when a failed check returns early; the application-wide manager
        // is shared with the other tests.
        const auto back = qScopeGuard([&] { texts->setLanguage(QStringLiteral("zh_CN")); });
        Fixture f;
        f.limiter.setLimit(51200 * KiB);
        f.security->setEncryptionEnabled(true);
        f.security->setEncryptionKeyPhrase(QStringLiteral("phrase"));
        SettingsDialog dialog(f.owners(), &f.window);
        QCOMPARE(dialog.windowTitle(), texts->translate(QStringLiteral("系统设置 - 局域网极速文件传输")));
        // The comparison above would also hold if the text had no translation and came back
        // unchanged; this one rules that out.
        QVERIFY(dialog.windowTitle() != QStringLiteral("系统设置 - 局域网极速文件传输"));
        UiTest::saveScreenshot(&dialog, "settings_dialog_en");
        // Encryption is on in the store, so an empty edit makes the next save stop at the warning.
        child<QLineEdit>(&dialog, "keyPhraseEdit")->clear();
        MessageBoxAnswerer answerer(QMessageBox::Ok, "settings_empty_phrase_warning_en");
        dialog.onSaveClicked();
        QCOMPARE(answerer.titles.size(), 1);

        Fixture locked;
        lockStore(locked);
        SettingsDialog lockedDialog(locked.owners(), &locked.window);
        UiTest::saveScreenshot(&lockedDialog, "settings_locked_phrase_en");
    }
};

QTEST_MAIN(TestSettingsDialog)
#include "tst_settingsdialog.moc"
