#pragma once

#include "ui/urlopener.h"

#include <QDialog>

class QLabel;

// The about box: icon, name, tagline, the installed version with its build date, requests
// for an update check and the changelog, and the maker's links. Every value comes from
// AppInfo.
class AboutDialog : public QDialog
{
    Q_OBJECT
public:
    explicit AboutDialog(QWidget *parent = nullptr);

    void setUrlOpener(UrlOpener opener) { m_openUrl = std::move(opener); }

    // The architecture the program was built for, as the version line names it.
    static QString architectureText();

Q_SIGNALS:
    void checkUpdateRequested();
    void openChangelogRequested();

private:
    QLayout *buildHeader();
    QWidget *buildInfoCard();
    QLayout *buildButtons();
    QLayout *buildFooter();

    QLabel *m_versionLabel = nullptr;
    UrlOpener m_openUrl = openWithDesktop;
};
