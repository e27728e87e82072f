#pragma once

#include "protocol/transferprotocol.h"

#include <QDialog>
#include <QPointer>

class QLineEdit;

// The question shown when a peer asks to send files and the request is not accepted
// automatically: who sends, how many files, how large, and into which folder. Accepted
// or rejected through QDialog::exec; talks to nobody but the user.
class TransferRequestDialog : public QDialog
{
    Q_OBJECT
public:
    // Reads only the manifest's totalFiles and totalBytes.
    TransferRequestDialog(const QString &senderName, const QString &senderIp,
                          const TransferProtocol::TransferManifest &manifest, const QString &defaultSaveDir,
                          QWidget *parent = nullptr);
    ~TransferRequestDialog() override;

    // The folder field's text exactly as typed (not trimmed; empty lets the receiver use
    // its own save folder).
    QString saveDirectory() const;

public Q_SLOTS:
    void onBrowseDir();

private:
    QPointer<QLineEdit> m_folderEdit;
    QString m_chosenDir;
};
