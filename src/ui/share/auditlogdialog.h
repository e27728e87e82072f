#pragma once

#include <QDialog>
#include <QString>

class QLineEdit;
class QListWidget;
class QTableWidget;
class ShareSecurityManager;

// What the web server hands out, seen and governed in three tabs: the visitor audit
// log, the IP blacklist and the short links (copy, revoke). The dialog keeps no data
// of its own: it reads ShareSecurityManager, changes it through its operations and
// rebuilds a view whenever the manager announces a change, so it stays live.
class AuditLogDialog : public QDialog
{
    Q_OBJECT
public:
    // Secondary (white) and primary (blue) buttons, shared with the short-link dialog.
    static const char SecondaryButtonStyle[];
    static const char PrimaryButtonStyle[];
    // "<base>/s/<token>", one "/" before "s/" whether or not the base ends in one.
    static QString shortLinkUrl(const QString &baseUrl, const QString &token);

    // webBaseUrl: "http://host:port", the base of the short links.
    // security null: ShareSecurityManager::instance().
    explicit AuditLogDialog(const QString &webBaseUrl, QWidget *parent = nullptr,
                            ShareSecurityManager *security = nullptr);

public Q_SLOTS:
    void refreshLogs();
    void refreshBlacklist();
    void refreshTokens();
    void onBlockSelectedIp();
    void onBlockManualIp();
    void onUnblockSelectedIp();

private:
    QWidget *buildLogPage();
    QWidget *buildBlacklistPage();
    QWidget *buildTokenPage();
    void onTokenHeaderClicked(int section);
    QWidget *tokenButtonCell(QWidget *button);

    ShareSecurityManager *const m_security;
    const QString webBaseUrl;
    QTableWidget *logTable = nullptr;
    QListWidget *blacklistList = nullptr;
    QLineEdit *blockIpEdit = nullptr;
    QTableWidget *tokenTable = nullptr;
    int tokenSortColumn = 2;
    Qt::SortOrder tokenSortOrder = Qt::DescendingOrder;
};
