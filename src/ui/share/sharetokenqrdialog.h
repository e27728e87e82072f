#pragma once

#include <QDialog>
#include <QString>

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class ShareSecurityManager;

// A short link to one shared item, with the validity the user picks, shown as text,
// as a QR code and with its expiry. Every new link replaces the one shown before,
// which is revoked: only the last link the dialog showed stays valid.
class ShareTokenQrDialog : public QDialog
{
    Q_OBJECT
public:
    static constexpr int QrSize = 228;
    static constexpr int QrLevel = 1; // M
    static constexpr int QrMargin = 4;

    // baseUrl: "http://host:port". security null: ShareSecurityManager::instance().
    ShareTokenQrDialog(const QString &baseUrl, const QString &shareId, const QString &subPath, bool isFile,
                       const QString &displayName, QWidget *parent = nullptr,
                       ShareSecurityManager *security = nullptr);

    // The link shown now.
    QString currentUrl() const;
    QString currentToken() const { return m_token; }

public Q_SLOTS:
    void regenerateToken();
    void copyUrlClicked();

private:
    ShareSecurityManager *const m_security;
    const QString baseUrl;
    const QString shareId;
    const QString subPath;
    const bool isFile;
    const QString displayName;
    QString m_token; // the dialog's live link, revoked when replaced

    QComboBox *expiryCombo = nullptr;
    QLabel *qrLabel = nullptr;
    QLineEdit *urlEdit = nullptr;
    QLabel *expiryLabel = nullptr;
    QPushButton *copyButton = nullptr;
};
