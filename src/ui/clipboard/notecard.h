#pragma once

#include "protocol/transferprotocol.h"

#include <QByteArray>
#include <QPointer>
#include <QString>
#include <QWidget>

class QBoxLayout;
class QHBoxLayout;
class QLabel;
class QPlainTextEdit;
class QPushButton;

// One note of the history as a card: who sent it to whom, whether clipboard auto-sync
// sent it, when, its text or a thumbnail of its image, and buttons to copy it back into
// the clipboard, save an image and delete the note. A card shows one state of the
// history and never updates itself: the tab builds all cards anew when it changes.
// It fits itself to the width it is given: the header row so that its buttons stay in
// view, the text viewer to the text (heightChanged tells the list).
class NoteCard : public QWidget
{
    Q_OBJECT
public:
    static constexpr int CopyFlashMs = 1500;
    static constexpr int ThumbnailWidth = 280;
    static constexpr int ThumbnailHeight = 140;
    static constexpr int TextViewMaxHeight = 100;

    // dialogParent: the parent of the save dialog (the tab); the card itself has none.
    NoteCard(const TransferProtocol::QuickNoteItem &note, QWidget *dialogParent);

    bool isImageNote() const { return m_isImage; }
    QLabel *directionBadge() const { return m_directionBadge; }
    QLabel *autoSyncBadge() const { return m_autoSyncBadge; }     // null unless auto-synced
    QLabel *timeLabel() const { return m_timeLabel; }
    QPushButton *copyButton() const { return m_copyButton; }
    QPushButton *saveButton() const { return m_saveButton; }      // null unless an image note
    QPushButton *deleteButton() const { return m_deleteButton; }
    QLabel *thumbnailLabel() const { return m_thumbnailLabel; }   // null when no image decoded
    QLabel *imageTextLabel() const { return m_imageTextLabel; }   // null unless an image note
    QPlainTextEdit *textView() const { return m_textView; }       // null for an image note

Q_SIGNALS:
    // The delete button: the note's id.
    void removeRequested(const QString &id);
    // The card's height hint changed (a text fitted to a new width).
    void heightChanged();

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    // Width the card's contents are first fitted to, before it is laid out.
    static constexpr int InitialWidth = 440;

    int contentWidth(int cardWidth) const;
    void fitToWidth(int cardWidth);
    bool fitHeader(int room);
    bool fitTextView(int room);
    QLabel *makeDirectionBadge(const TransferProtocol::QuickNoteItem &note);
    void addImageBody(const TransferProtocol::QuickNoteItem &note);
    void addTextBody(const TransferProtocol::QuickNoteItem &note);
    QString copyButtonText() const;
    // Puts the note back on the clipboard and flashes the copy button.
    void copyClipboardHistoryItem();
    // Asks for a file name and writes the image there.
    void saveClipboardHistoryImage();

    const QString m_id;
    const QString m_text;
    const bool m_isImage;
    const QByteArray m_imageBytes;
    const QPointer<QWidget> m_dialogParent;

    QString m_badgeText;   // in full
    QString m_timeText;    // in full
    QString m_shortTimeText;
    QWidget *m_card = nullptr;
    QHBoxLayout *m_header = nullptr;     // the badges and the time
    QBoxLayout *m_headerRows = nullptr;  // m_header and the buttons: one row, or two
    QLabel *m_directionBadge = nullptr;
    QLabel *m_autoSyncBadge = nullptr;
    QLabel *m_timeLabel = nullptr;
    QPushButton *m_copyButton = nullptr;
    QPushButton *m_saveButton = nullptr;
    QPushButton *m_deleteButton = nullptr;
    QLabel *m_thumbnailLabel = nullptr;
    QLabel *m_imageTextLabel = nullptr;
    QPlainTextEdit *m_textView = nullptr;
};
