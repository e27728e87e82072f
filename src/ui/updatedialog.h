#pragma once

#include "ui/updateinfo.h"
#include "ui/urlopener.h"

#include <QDialog>
#include <QUrl>

class QLabel;
class QPlainTextEdit;
class QPushButton;

// Shows a running update check and then its outcome: the offered version with its notes
// and an upgrade button that opens the download address in the browser, "up to date", or
// the failure message. The main window feeds it the checker's outcomes.
class UpdateDialog : public QDialog
{
    Q_OBJECT
public:
    explicit UpdateDialog(QWidget *parent = nullptr);

    void showUpdate(const UpdateInfo &info);
    void showCheckFailed(const QString &message);
    void showAlreadyLatest();
    void onUpgradeClicked();

    void setUrlOpener(UrlOpener opener) { m_openUrl = std::move(opener); }

private:
    QString currentVersionText() const;

    QLabel *m_headerLabel;
    QLabel *m_infoLabel;
    QPlainTextEdit *m_notesEdit;
    QPushButton *m_closeButton;
    QPushButton *m_upgradeButton;
    QUrl m_downloadUrl;
    UrlOpener m_openUrl = openWithDesktop;
};
