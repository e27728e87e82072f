/*
 * Builds the widget for one note of the history and keeps its contents fitted to its width. The
 * constructor copies what it needs from the note, lays out the header and then the body, and fits
 * both once; after that every resize runs the same fitting through fitToWidth. Fitting starts from
 * the full texts kept in members, not from what the labels show at the moment, so a card that
 * grows wider gets back what it had dropped. Copying and saving use the kept text or image bytes,
 * never the thumbnail. Deleting only emits the note's id and leaves the removal to the receiver.
 */
#include "ui/clipboard/notecard.h"

#include "app/languagemanager.h"
#include "ui/buttonflash.h"
#include "ui/buttonwidth.h"

#include <QApplication>
#include <QClipboard>
#include <QDebug>
#include <QDateTime>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QIcon>
#include <QImage>
#include <QLabel>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTextBlock>
#include <QTextLayout>
#include <QVBoxLayout>

#include <cmath>

using TransferProtocol::QuickNoteItem;

namespace {
// The selectors name noteCard, the object name set on the inner widget, so the border and the
// hover colours do not spread to the labels and buttons inside it.
const char CardStyle[] =
    "QWidget#noteCard { background-color: #f8fafc; border: 1px solid #e2e8f0; border-radius: 8px; }"
    "QWidget#noteCard:hover { background-color: #f1f5f9; border-color: #cbd5e1; }"
    // Texts show the card's ground, also while it is hovered.
    "QWidget#noteCard QLabel { background: transparent; }";
const char OutgoingBadgeStyle[] =
    "background-color: #eff6ff; color: #2563eb; border: 1px solid #bfdbfe; border-radius: 4px; "
    "font-size: 11px; font-weight: 600; padding: 2px 4px;";
const char IncomingBadgeStyle[] =
    "background-color: #f0fdf4; color: #16a34a; border: 1px solid #bbf7d0; border-radius: 4px; "
    "font-size: 11px; font-weight: 600; padding: 2px 4px;";
const char AutoSyncBadgeStyle[] =
    "background-color: #fef3c7; color: #d97706; border: 1px solid #fde68a; border-radius: 4px; "
    "font-size: 10px; font-weight: 500; padding: 1px 4px;";
const char TimeStyle[] = "color: #94a3b8; font-size: 11px;";
const char CopyStyle[] =
    "QPushButton { background-color: #ffffff; border: 1px solid #cbd5e1; border-radius: 4px; color: #2563eb; "
    "font-size: 11px; font-weight: 500; padding: 0 6px; }"
    "QPushButton:hover { background-color: #eff6ff; border-color: #93c5fd; }";
// Handed to ButtonFlash::flash as the look of the confirmation, with CopyStyle beside it as the
// button's usual look.
const char CopiedStyle[] =
    "QPushButton { background-color: #dcfce7; border: 1px solid #86efac; border-radius: 4px; color: #15803d; "
    "font-size: 11px; font-weight: 600; padding: 0 6px; }";
const char SaveStyle[] =
    "QPushButton { background-color: #ffffff; border: 1px solid #cbd5e1; border-radius: 4px; color: #059669; "
    "font-size: 11px; padding: 0 6px; }"
    "QPushButton:hover { background-color: #ecfdf5; border-color: #6ee7b7; }";
const char DeleteStyle[] =
    "QPushButton { background-color: #ffffff; border: 1px solid #cbd5e1; border-radius: 4px; color: #64748b; "
    "font-size: 11px; padding: 0 6px; }"
    "QPushButton:hover { background-color: #fef2f2; border-color: #fca5a5; color: #ef4444; }";
const char ThumbnailStyle[] = "border: 1px solid #cbd5e1; border-radius: 6px; background: #ffffff; padding: 2px;";
const char ImageTextStyle[] = "color: #64748b; font-size: 11px;";
const char TextViewStyle[] =
    "QPlainTextEdit { background: transparent; border: none; font-size: 12px; color: #334155; line-height: 1.4; "
    "padding: 0; }"
    "QPlainTextEdit:focus { border: none; }";
const char ImageType[] = "image";
constexpr int ButtonHeight = 24;
// The least width in pixels that the header's fitting asks for a peer name, however much room is
// lacking.
constexpr int MinBadgeTextWidth = 40;

// A note typed as an image but carrying no data counts as a text note: it gets the text viewer and
// no save button.
bool isImageNote(const QuickNoteItem &note)
{
    return note.noteType == QLatin1String(ImageType) && !note.imageBase64.isEmpty();
}

// Names and texts come from other computers and phones: never read as markup.
QLabel *plainLabel(const QString &text, const char *style, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    label->setStyleSheet(QLatin1String(style));
    return label;
}

// One icon of each for all cards (a rebuild makes up to 200), each keeping what it has
// drawn. Never deleted: its pixmaps must not outlive the application object.
const QIcon &copyIcon()
{
    static const QIcon *icon = new QIcon(QStringLiteral(":/icons/copy.svg"));
    return *icon;
}

const QIcon &deleteIcon()
{
    static const QIcon *icon = new QIcon(QStringLiteral(":/icons/delete.svg"));
    return *icon;
}

// The shared fixed height keeps the buttons of a card level with each other; the caller adds icon,
// width and click handler.
QPushButton *cardButton(const QString &text, const char *style, QWidget *parent)
{
    auto *button = new QPushButton(text, parent);
    button->setFixedHeight(ButtonHeight);
    button->setCursor(Qt::PointingHandCursor);
    button->setStyleSheet(QLatin1String(style));
    return button;
}
} // namespace

// The leading :: picks the helper function above instead of the member of the same name. m_isImage
// is declared before m_imageBytes in the class, and must stay so, because the bytes are decoded
// only if it is already true. The widget starts without a parent, so dialogParent is kept only for
// the save dialog.
NoteCard::NoteCard(const QuickNoteItem &note, QWidget *dialogParent)
    : QWidget(nullptr)
    , m_id(note.id)
    , m_text(note.text)
    , m_isImage(::isImageNote(note))
    , m_imageBytes(m_isImage ? QByteArray::fromBase64(note.imageBase64.toLatin1()) : QByteArray())
    , m_dialogParent(dialogParent)
{
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(4, 6, 4, 6);
    outer->setSpacing(0);

    m_card = new QWidget(this);
    m_card->setObjectName(QStringLiteral("noteCard"));
    m_card->setAttribute(Qt::WA_StyledBackground, true);
    m_card->setStyleSheet(QLatin1String(CardStyle));
    auto *cardLayout = new QVBoxLayout(m_card);
    cardLayout->setContentsMargins(12, 10, 12, 10);
    cardLayout->setSpacing(6);

    // The header layout is also kept in a member because fitHeader has to invalidate it before it
    // measures.
    auto *header = m_header = new QHBoxLayout;
    header->setContentsMargins(0, 0, 0, 0);
    header->setSpacing(8);
    if (note.isAutoSync) {
        m_autoSyncBadge = plainLabel(LanguageManager::text(QStringLiteral("剪贴板同步")), AutoSyncBadgeStyle, m_card);
        header->addWidget(m_autoSyncBadge);
    }
    m_directionBadge = makeDirectionBadge(note);
    // Kept in full because fitHeader overwrites the label with a shortened name and later needs
    // the whole one again.
    m_badgeText = m_directionBadge->text();
    header->addWidget(m_directionBadge);
    // The timestamp counts milliseconds since 1970 in UTC and is shown in local time. Where local
    // time is UTC, 0 reads 1970-01-01 00:00:00 in full and 01-01 00:00 in short.
    const QDateTime time = QDateTime::fromMSecsSinceEpoch(note.timestamp);
    m_timeText = time.toString(QStringLiteral("yyyy-MM-dd hh:mm:ss"));
    m_shortTimeText = time.toString(QStringLiteral("MM-dd hh:mm"));
    m_timeLabel = plainLabel(m_timeText, TimeStyle, m_card);
    header->addWidget(m_timeLabel);
    header->addStretch();

    // Beside the badges, or right-aligned below them when the card is too narrow.
    auto *buttons = new QHBoxLayout;
    buttons->setContentsMargins(0, 0, 0, 0);
    buttons->setSpacing(8);
    if (m_isImage) {
        m_saveButton = cardButton(LanguageManager::text(QStringLiteral("另存")), SaveStyle, m_card);
        ButtonWidth::atLeast(m_saveButton, 0);
        connect(m_saveButton, &QPushButton::clicked, this, &NoteCard::saveClipboardHistoryImage);
        buttons->addWidget(m_saveButton);
    }
    m_copyButton = cardButton(copyButtonText(), CopyStyle, m_card);
    m_copyButton->setIcon(copyIcon());
    m_copyButton->setIconSize(QSize(13, 13));
    ButtonWidth::atLeast(m_copyButton, 56);
    ButtonFlash::reserveWidthFor(m_copyButton, LanguageManager::text(QStringLiteral("已复制")));
    connect(m_copyButton, &QPushButton::clicked, this, &NoteCard::copyClipboardHistoryItem);
    buttons->addWidget(m_copyButton);

    m_deleteButton = cardButton(LanguageManager::text(QStringLiteral("删除")), DeleteStyle, m_card);
    m_deleteButton->setIcon(deleteIcon());
    m_deleteButton->setIconSize(QSize(13, 13));
    ButtonWidth::atLeast(m_deleteButton, 52);
    // The card stays as it is after the click; it passes on its id and does not touch the history.
    connect(m_deleteButton, &QPushButton::clicked, this, [this] { Q_EMIT removeRequested(m_id); });
    buttons->addWidget(m_deleteButton);

    // One box layout whose direction fitHeader switches: left to right puts badges and buttons in
    // one row, top to bottom puts the buttons below. No widget has to move between layouts for
    // that.
    m_headerRows = new QBoxLayout(QBoxLayout::LeftToRight);
    m_headerRows->setContentsMargins(0, 0, 0, 0);
    m_headerRows->setSpacing(8);
    m_headerRows->addLayout(header, 1);
    m_headerRows->addLayout(buttons);
    m_headerRows->setAlignment(buttons, Qt::AlignRight);
    cardLayout->addLayout(m_headerRows);

    if (m_isImage)
        addImageBody(note);
    else
        addTextBody(note);

    outer->addWidget(m_card);
    // Comes last because it measures the header, the margins and the body built above. It gives
    // the card a usable height hint before a list has laid it out; a heightChanged emitted here
    // reaches nobody, as nothing can be connected yet.
    fitToWidth(InitialWidth);
}

// Changing the text viewer's height can cause another resize. That ends by itself: at an unchanged
// width both fitting steps find nothing to change and no signal is sent.
void NoteCard::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    fitToWidth(width());
}

// Takes off the margins of both nested layouts. At a card width of 440 that is 4 + 4 outside and
// 12 + 12 inside, which leaves 408.
int NoteCard::contentWidth(int cardWidth) const
{
    const QMargins outer = layout()->contentsMargins();
    const QMargins inner = m_card->layout()->contentsMargins();
    return cardWidth - outer.left() - outer.right() - inner.left() - inner.right();
}

void NoteCard::fitToWidth(int cardWidth)
{
    const int room = contentWidth(cardWidth);
    const bool headerRowsChanged = fitHeader(room);
    // fitTextView stands first so that it runs even when the header has changed; the other way
    // round, the short circuit would leave the text at its old height.
    if (fitTextView(room) || headerRowsChanged)
        Q_EMIT heightChanged();
}

// Peer names can be of any length and translations run longer than the Chinese: when
// the header row does not fit, the time drops its year and seconds, then the direction
// badge is cut short; then the buttons move to a row of their own below the badges,
// which fit themselves the same way, and at last the time steps aside into the badge's
// tool tip. The buttons always stay in view and whole. True when the header's number
// of rows changed.
bool NoteCard::fitHeader(int room)
{
    // The text is set only if it differs, which spares a new layout on each resize. The tool tip
    // is set every time, so an outdated one is cleared.
    const auto setText = [](QLabel *label, const QString &text, const QString &toolTip) {
        if (label->text() != text)
            label->setText(text);
        label->setToolTip(toolTip);
    };
    // Labels not shown yet do not invalidate their layout themselves.
    const auto excess = [this, room] {
        m_header->invalidate();
        m_headerRows->invalidate();
        // Positive when pixels are missing. In one row the hint adds up badges and buttons; in two
        // rows it is the wider of the two.
        return m_headerRows->sizeHint().width() - room;
    };
    // over must be measured while the badge shows its full text, since it is subtracted from the
    // width of the full name. extra goes into the tool tip only.
    const auto elideBadge = [this, &setText](int over, const QString &extra) {
        // The style sheet sets the badge's font, and it applies only once the label is polished;
        // measuring earlier could use the wrong font.
        m_directionBadge->ensurePolished();
        const QFontMetrics metrics = m_directionBadge->fontMetrics();
        const QString name = m_badgeText.trimmed();
        // A name 100 wide with 12 too many is cut to 88. One that is 45 wide would come to 33 and
        // is held at 40, so the header may still not fit afterwards.
        const int width = qMax(MinBadgeTextWidth, metrics.horizontalAdvance(name) - over);
        // The badge names a peer: its tool tip shows that name as plain text too.
        setText(m_directionBadge, QLatin1Char(' ') + metrics.elidedText(name, Qt::ElideRight, width) + QLatin1Char(' '),
                QStringLiteral("<p style='white-space:pre'>%1</p>").arg((name + extra).toHtmlEscaped()));
    };
    // The badges' steps; true once the header fits.
    const auto fitBadges = [&](bool mayHideTime) {
        // Each attempt first undoes the steps of the one before, including a hidden time, so the
        // result depends on the width alone and not on earlier sizes.
        setText(m_directionBadge, m_badgeText, QString());
        setText(m_timeLabel, m_timeText, QString());
        m_timeLabel->setVisible(true);
        if (excess() <= 0)
            return true;
        // The short time carries the full one as its tool tip, so the year and the seconds can
        // still be read.
        setText(m_timeLabel, m_shortTimeText, m_timeText);
        int over = excess();
        if (over <= 0)
            return true;
        elideBadge(over, QString());
        // The one-row attempt ends here with the time still visible; only the two-row attempt may
        // go on and hide it.
        if (excess() <= 0 || !mayHideTime)
            return excess() <= 0;
        // A hidden label takes no room in the layout. The badge therefore goes back to its full
        // text and is measured again, as it may now fit uncut.
        m_timeLabel->setVisible(false);
        setText(m_directionBadge, m_badgeText, QString());
        over = excess();
        // Either way the badge's tool tip takes over the time: below the full name if the badge is
        // cut, alone if it is not.
        if (over > 0)
            elideBadge(over, QLatin1Char('\n') + m_timeText);
        else
            m_directionBadge->setToolTip(m_timeText);
        return excess() <= 0;
    };

    const QBoxLayout::Direction before = m_headerRows->direction();
    // One row is tried first even if the card has two now; this is how the buttons return to the
    // first row when the card widens.
    m_headerRows->setDirection(QBoxLayout::LeftToRight);
    if (!fitBadges(false)) {
        m_headerRows->setDirection(QBoxLayout::TopToBottom);
        fitBadges(true);
    }
    // Compared with the direction before the trial, so setting one row and going back to two does
    // not count as a change.
    if (m_headerRows->direction() == before)
        return false;
    // The card's own layout keeps its size hint until it is told.
    m_card->layout()->invalidate();
    m_card->updateGeometry();
    return true;
}

// A text viewer as tall as its text at this width, up to TextViewMaxHeight (a longer
// text scrolls inside the card). True when its height changed.
bool NoteCard::fitTextView(int room)
{
    if (!m_textView)
        return false;
    // As with the badge, the style sheet's font has to be in place before lines are measured.
    m_textView->ensurePolished();
    const qreal margin = m_textView->document()->documentMargin();
    // The document's margin lies on both sides: with a room of 408 and a margin of 4, lines wrap
    // at 400.
    const qreal lineWidth = room - 2 * margin;
    QTextOption option;
    option.setWrapMode(m_textView->wordWrapMode());
    qreal height = 2 * margin;
    // Lays the text out line by line apart from the viewer, which may not have its new width yet.
    // Both loops stop once the maximum is reached, so a very long note costs no more than the
    // lines that can show.
    for (QTextBlock block = m_textView->document()->begin(); block.isValid() && height < TextViewMaxHeight;
         block = block.next()) {
        QTextLayout layout(block.text(), m_textView->font());
        layout.setTextOption(option);
        layout.beginLayout();
        for (QTextLine line = layout.createLine(); line.isValid() && height < TextViewMaxHeight;
             line = layout.createLine()) {
            line.setLineWidth(lineWidth);
            height += line.height();
        }
        layout.endLayout();
    }
    const int frame = 2 * m_textView->frameWidth();
    // With a margin of 4, lines of 16 and no frame, three lines give 8 + 48 + 1 = 57. With seven
    // lines the loop stops after the sixth at 104, and the result is capped at 100.
    const int fitted = qMin(TextViewMaxHeight, int(std::ceil(height)) + frame + 1);
    // The minimum is checked too because the height may match by chance before it was ever fixed;
    // only a fixed height also sets the minimum.
    if (m_textView->height() == fitted && m_textView->minimumHeight() == fitted)
        return false;
    m_textView->setFixedHeight(fitted);
    return true;
}

// An empty peer name is replaced by a general word, so the badge never ends in a gap. The colours
// tell sent notes from received ones.
QLabel *NoteCard::makeDirectionBadge(const QuickNoteItem &note)
{
    // The blanks around the text belong to it: they pad the badge.
    if (note.isOutgoing) {
        const QString target = note.targetName.isEmpty() ? LanguageManager::text(QStringLiteral("对方")) : note.targetName;
        return plainLabel(LanguageManager::text(QStringLiteral(" 发送给 %1 ")).arg(target), OutgoingBadgeStyle, m_card);
    }
    const QString sender = note.senderName.isEmpty() ? LanguageManager::text(QStringLiteral("远程设备")) : note.senderName;
    return plainLabel(LanguageManager::text(QStringLiteral(" 来自 %1 ")).arg(sender), IncomingBadgeStyle, m_card);
}

void NoteCard::addImageBody(const QuickNoteItem &note)
{
    QPixmap pixmap;
    // Bytes that do not decode as an image leave m_thumbnailLabel null, and the card shows only
    // the note's text.
    if (pixmap.loadFromData(m_imageBytes)) {
        m_thumbnailLabel = new QLabel(m_card);
        // The picture is fitted into 280 x 140 with its proportions kept: 1000 x 1000 becomes 140
        // x 140. Small ones are enlarged, 28 x 14 to 280 x 140.
        m_thumbnailLabel->setPixmap(
            pixmap.scaled(ThumbnailWidth, ThumbnailHeight, Qt::KeepAspectRatio, Qt::SmoothTransformation));
        m_thumbnailLabel->setStyleSheet(QLatin1String(ThumbnailStyle));
        m_card->layout()->addWidget(m_thumbnailLabel);
        // Without an alignment the label would fill the card's width, and its border would stand
        // far away from the picture.
        m_card->layout()->setAlignment(m_thumbnailLabel, Qt::AlignLeft | Qt::AlignVCenter);
    }
    m_imageTextLabel = plainLabel(note.text, ImageTextStyle, m_card);
    m_card->layout()->addWidget(m_imageTextLabel);
}

// setPlainText shows the note literally, and read-only still lets the user select parts of it. The
// height set here is only an upper limit until the first fitting.
void NoteCard::addTextBody(const QuickNoteItem &note)
{
    m_textView = new QPlainTextEdit(m_card);
    m_textView->setPlainText(note.text);
    m_textView->setReadOnly(true);
    m_textView->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    m_textView->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    m_textView->setMaximumHeight(TextViewMaxHeight); // fitted to the text by fitTextView
    m_textView->setStyleSheet(QLatin1String(TextViewStyle));
    m_card->layout()->addWidget(m_textView);
}

// Used both when the button is built and as the caption passed along with the flash, so the two
// cannot differ.
QString NoteCard::copyButtonText() const
{
    return m_isImage ? LanguageManager::text(QStringLiteral("复制图片")) : LanguageManager::text(QStringLiteral("复制"));
}

void NoteCard::copyClipboardHistoryItem()
{
    if (QClipboard *clipboard = QGuiApplication::clipboard()) {
        if (m_isImage) {
            // Decoded anew from the kept bytes, so the clipboard gets the picture in full size. If
            // they do not decode, the clipboard keeps what it had.
            const QImage image = QImage::fromData(m_imageBytes);
            if (!image.isNull())
                clipboard->setImage(image);
        } else {
            clipboard->setText(m_text);
        }
    }

    ButtonFlash::flash(m_copyButton, LanguageManager::text(QStringLiteral("已复制")), QLatin1String(CopiedStyle),
                       copyButtonText(), QLatin1String(CopyStyle), CopyFlashMs);
}

// The image is decoded and written anew in the chosen format, so the file need not match the
// received bytes. A failed write is only logged.
void NoteCard::saveClipboardHistoryImage()
{
    const QString fileName = QFileDialog::getSaveFileName(
        m_dialogParent, LanguageManager::text(QStringLiteral("保存剪贴板图片")), QStringLiteral("screenshot.png"),
        LanguageManager::text(QStringLiteral("图片文件 (*.png *.jpg)")));
    // An empty name means that the dialog was cancelled.
    if (fileName.isEmpty())
        return;
    const QImage image = QImage::fromData(m_imageBytes);
    // The format follows the name's ending; an ending no image writer knows writes nothing.
    if (image.isNull() || !image.save(fileName))
        qWarning() << "[NoteCard] Could not save the image to" << fileName;
}
