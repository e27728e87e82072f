#pragma once

#include "protocol/deviceinfo.h"
#include "protocol/transferprotocol.h"

#include <QList>
#include <QString>
#include <QWidget>

class ClipboardSyncManager;
class QCheckBox;
class QComboBox;
class QLabel;
class QListWidget;
class QPlainTextEdit;
class QPushButton;
class QTimer;

// The clipboard and notes tab: the two clipboard switches, the target computer, the
// note editor with its send buttons, and the history as a list of note cards, newest
// first. It holds no notes of its own: it reads and drives the clipboard service and
// redraws the list whenever the service's history changes.
class ClipboardSyncWidget : public QWidget
{
    Q_OBJECT
public:
    // The process-wide clipboard service.
    explicit ClipboardSyncWidget(QWidget *parent = nullptr);
    // manager: the service to show and drive; it must outlive the tab.
    explicit ClipboardSyncWidget(ClipboardSyncManager *manager, QWidget *parent = nullptr);

    // The online peers: refills the target list, keeping the chosen target where it can.
    void setDevices(const QList<DeviceInfo> &devices);
    // Remembers the peer as the target and selects it when it is listed.
    void setTargetDevice(const QString &id);
    // A card for the note, without parent: the list item that shows it takes it over.
    QWidget *createNoteCard(const TransferProtocol::QuickNoteItem &note);

    QCheckBox *autoSyncCheckBox() const { return m_autoSyncCheckBox; }
    QCheckBox *autoCopyCheckBox() const { return m_autoCopyCheckBox; }
    QComboBox *targetDeviceCombo() const { return m_targetDeviceCombo; }
    QPlainTextEdit *noteEdit() const { return m_noteEdit; }
    QLabel *charCountLabel() const { return m_charCountLabel; }
    QPushButton *sendNoteButton() const { return m_sendNoteButton; }
    QPushButton *sendImageButton() const { return m_sendImageButton; }
    QPushButton *clearInputButton() const { return m_clearInputButton; }
    QListWidget *historyList() const { return m_historyList; }
    QLabel *emptyHistoryLabel() const { return m_emptyHistoryLabel; }
    QPushButton *clearHistoryButton() const { return m_clearHistoryButton; }

private Q_SLOTS:
    void onSendNoteClicked();
    void onSendClipboardImageClicked();
    void onClearInputClicked();
    void onClearHistoryClicked();
    void onAutoSyncToggled(bool checked);
    void onAutoCopyReceivedToggled(bool checked);
    void onHistoryChanged();
    void onTargetDeviceChanged(int index);
    void updateCharCount();

private:
    void setupUi();
    QWidget *createTopCard();
    QWidget *createEditorCard();
    QWidget *createHistoryCard();
    void rebuildHistoryList();
    static QSize itemSizeHint(const QWidget *card);
    // The online peer the combo names; false for the placeholder, an empty combo or
    // a peer no longer listed.
    bool findTarget(DeviceInfo *device) const;
    void showNoTargetMessage();

    ClipboardSyncManager *const m_manager;
    QTimer *m_rebuildTimer = nullptr;

    QCheckBox *m_autoSyncCheckBox = nullptr;
    QCheckBox *m_autoCopyCheckBox = nullptr;
    QComboBox *m_targetDeviceCombo = nullptr;
    QPlainTextEdit *m_noteEdit = nullptr;
    QLabel *m_charCountLabel = nullptr;
    QPushButton *m_sendNoteButton = nullptr;
    QPushButton *m_sendImageButton = nullptr;
    QPushButton *m_clearInputButton = nullptr;
    QListWidget *m_historyList = nullptr;
    QLabel *m_emptyHistoryLabel = nullptr;
    QPushButton *m_clearHistoryButton = nullptr;
    QList<DeviceInfo> m_onlineDevices;
    QString m_selectedDeviceId;
};
