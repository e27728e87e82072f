#pragma once

#include <QDialog>

#include <functional>

class QLabel;
class QLineEdit;
class QPushButton;
class QUrl;
class WebTransferServer;

// Brings a phone to the web server: its address as text and as a QR code, copying it,
// opening it in the desktop browser, the server's port, and a banner for each file a
// phone uploaded with a button that opens the save folder. It follows the server while
// open and never starts or stops it.
class MobileTransferDialog : public QDialog
{
    Q_OBJECT
public:
    // Opens a URL with the desktop's default handler; true when it was handed over.
    using UrlOpener = std::function<bool(const QUrl &)>;

    static constexpr int QrPixels = 212;
    static constexpr int QrLevel = 1; // M
    static constexpr int QrMargin = 2;
    static constexpr int CopyFlashMs = 1500;

    // The process-wide web server.
    explicit MobileTransferDialog(QWidget *parent = nullptr);
    // server: the server to show; it must outlive the dialog.
    explicit MobileTransferDialog(WebTransferServer *server, QWidget *parent = nullptr);

    // In place of the desktop's handler (QDesktopServices) for the browser and the folder.
    void setUrlOpener(UrlOpener opener);

    QLabel *qrLabel() const { return m_qrLabel; }
    QLineEdit *urlEdit() const { return m_urlEdit; }
    QPushButton *copyButton() const { return m_copyButton; }
    QPushButton *openBrowserButton() const { return m_openBrowserButton; }
    QLabel *statusLabel() const { return m_statusLabel; }
    QWidget *uploadBanner() const { return m_uploadBanner; }
    QLabel *uploadLabel() const { return m_uploadLabel; }
    QPushButton *openFolderButton() const { return m_openFolderButton; }

public Q_SLOTS:
    void refreshServerInfo();

private Q_SLOTS:
    void onCopyUrlClicked();
    void onOpenInBrowserClicked();
    void onOpenFolderClicked();
    void onFileUploaded(const QString &fileName, qint64 size);

private:
    void setupUi();
    QWidget *createAddressCard();
    QWidget *createUploadBanner();
    void growToFit();

    WebTransferServer *const m_server;
    UrlOpener m_openUrl;

    QLabel *m_qrLabel = nullptr;
    QLineEdit *m_urlEdit = nullptr;
    QPushButton *m_copyButton = nullptr;
    QPushButton *m_openBrowserButton = nullptr;
    QLabel *m_statusLabel = nullptr;
    QWidget *m_uploadBanner = nullptr;
    QLabel *m_uploadLabel = nullptr;
    QPushButton *m_openFolderButton = nullptr;
};
