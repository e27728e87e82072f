#pragma once

#include "protocol/transferprotocol.h"

#include <QDialog>
#include <QString>

class QCheckBox;
class QLineEdit;
class QPushButton;
class QRadioButton;

// The form for adding a folder to the shares or changing a share: name, folder,
// read-only or drop-box, and an optional access PIN or password. It only collects and
// checks the values; the caller reads them after an accepted exec() and hands them to
// ShareManager.
class ShareConfigDialog : public QDialog
{
    Q_OBJECT
public:
    // Edit an existing share.
    explicit ShareConfigDialog(const TransferProtocol::SharedFolder &share, QWidget *parent = nullptr);
    // Add the given folder; the name proposed is the folder's own.
    explicit ShareConfigDialog(const QString &folderPath, QWidget *parent = nullptr);
    // Add a folder still to be chosen.
    explicit ShareConfigDialog(QWidget *parent = nullptr);

    bool isEditMode() const { return m_editMode; }
    QString shareId() const { return m_shareId; }

    QString shareName() const;
    QString localPath() const;
    bool allowUpload() const;
    bool requiresPassword() const;
    // As typed, not trimmed.
    QString password() const;

private:
    void setupUi();
    void browseFolder();
    void updatePasswordFields();
    void validateAndAccept();
    void warn(const QString &message, QWidget *focus);

    bool m_editMode = false;
    QString m_shareId;

    QLineEdit *nameEdit = nullptr;
    QLineEdit *pathEdit = nullptr;
    QPushButton *browseButton = nullptr;
    QRadioButton *readOnlyRadio = nullptr;
    QRadioButton *dropBoxRadio = nullptr;
    QCheckBox *passwordCheck = nullptr;
    QLineEdit *passwordEdit = nullptr;
    QPushButton *eyeButton = nullptr;
    QPushButton *saveButton = nullptr;
    QPushButton *cancelButton = nullptr;
};
