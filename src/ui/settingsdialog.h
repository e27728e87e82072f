#pragma once

#include "platform/desktopintegration.h"

#include <QDialog>
#include <QString>

#include <memory>

class BandwidthLimiter;
class LanguageManager;
class QCheckBox;
class QComboBox;
class QLineEdit;
class QPushButton;
class QSettings;
class ShareSecurityManager;

// The general options in one modal dialog. It keeps no copy of them: every control is
// filled from the option's owner when the dialog opens, and written back to it, in a
// fixed order, when the user saves.
class SettingsDialog : public QDialog
{
    Q_OBJECT
public:
    // Who owns the options; null members (and an empty settings file) mean the
    // process-wide services, the user's settings store and the user's desktop.
    struct Owners
    {
        LanguageManager *languages = nullptr;
        BandwidthLimiter *limiter = nullptr;
        ShareSecurityManager *security = nullptr;
        const DesktopIntegration *desktop = nullptr;
        QString settingsFile;
    };

    explicit SettingsDialog(QWidget *parent = nullptr);
    SettingsDialog(const Owners &owners, QWidget *parent);
    ~SettingsDialog() override;

    void loadSettings();
    bool isAutoAcceptChecked() const;
    QString saveDirectory() const;

public Q_SLOTS:
    void onBrowseSaveDir();
    void onSaveClicked();

Q_SIGNALS:
    void settingsApplied();
    void openAboutRequested();
    void openChangelogRequested();
    void checkUpdateRequested();

private:
    void buildUi();
    bool applySecurity();
    void askRestart();

    std::unique_ptr<QSettings> m_settings;
    LanguageManager *m_languages;
    BandwidthLimiter *m_limiter;
    ShareSecurityManager *m_security;
    const DesktopIntegration m_desktop;
    bool m_keyPhraseLocked = false; // the stored phrase cannot be opened here: kept unless replaced

    QComboBox *m_languageCombo = nullptr;
    QCheckBox *m_contextMenuCheck = nullptr;
    QCheckBox *m_autoStartCheck = nullptr;
    QCheckBox *m_minimizeToTrayCheck = nullptr;
    QCheckBox *m_autoAcceptCheck = nullptr;
    QLineEdit *m_saveDirEdit = nullptr;
    QPushButton *m_browseButton = nullptr;
    QComboBox *m_speedLimitCombo = nullptr;
    QCheckBox *m_encryptionCheck = nullptr;
    QLineEdit *m_keyPhraseEdit = nullptr;
    QCheckBox *m_trustPinCheck = nullptr;
    QPushButton *m_saveButton = nullptr;
    QPushButton *m_cancelButton = nullptr;
};
