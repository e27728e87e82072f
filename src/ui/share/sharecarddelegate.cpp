/*
 * Paints one card of the thumbnail view entirely from the item's data roles, keeping no state of
 * its own. The geometry is a chain: the card is inset from the option's rectangle, the thumb from
 * the card, and the text area starts below the thumb. Painting runs from back to front: frame,
 * clipped picture or folder icon, badges, then text. All offsets are fixed pixels matched to the
 * size that sizeHint reports, so a change to one card dimension has to be checked against the
 * others.
 */
#include "ui/share/sharecarddelegate.h"

#include "ui/share/remotelistingtexts.h"

#include <QFontMetrics>
#include <QIcon>
#include <QPainter>
#include <QPainterPath>

namespace {

// A white-on-colour badge whose top is 22 pixels above the thumb's bottom.
void drawBadge(QPainter *painter, const QRect &thumb, int left, int width, const QColor &colour, const QString &text)
{
    // QRect::bottom() is the last row inside the rectangle, so an 18 pixel badge starting 22 above
    // it ends 5 rows above it.
    const QRect badge(left, thumb.bottom() - 22, width, 18);
    painter->setPen(Qt::NoPen);
    painter->setBrush(colour);
    painter->drawRoundedRect(QRectF(badge), 4, 4);
    painter->setPen(Qt::white);
    painter->drawText(badge, Qt::AlignCenter, text);
}

// An item without a play length shows its exact pixel size at the right; one with a length shows
// that at the right and a resolution tag at the left. The badge font stays set on the painter, so
// later text must set its own.
void drawBadges(QPainter *painter, const QRect &thumb, int width, int height, qint64 durationMs)
{
    QFont font = painter->font();
    font.setPixelSize(10);
    font.setBold(true);
    painter->setFont(font);
    const QFontMetrics metrics(font);
    const QColor dark(0, 0, 0, 190);
    if (durationMs < 1) {
        if (width > 0 && height > 0) {
            const QString text = QStringLiteral("%1×%2").arg(width).arg(height);
            const int tw = metrics.horizontalAdvance(text);
            drawBadge(painter, thumb, thumb.right() - tw - 14, tw + 10, dark, text);
        }
        return;
    }
    const QString duration = RemoteListingTexts::durationText(durationMs);
    const int dw = metrics.horizontalAdvance(duration);
    // Both right-hand badges end at thumb.right() - 5: here the left offset of dw + 16 less the
    // width of dw + 12 leaves the same 4 as 14 less 10 above.
    drawBadge(painter, thumb, thumb.right() - dw - 16, dw + 12, dark, duration);
    if (width > 0 && height > 0) {
        const QString tag = RemoteListingTexts::resolutionTag(width, height);
        const int tw = metrics.horizontalAdvance(tag);
        drawBadge(painter, thumb, thumb.left() + 4, tw + 10, QColor(37, 99, 235, 220), tag);
    }
}

} // namespace

void ShareCardDelegate::paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const
{
    // The view uses one painter for many items, so the state changed here is put back at the end.
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setRenderHint(QPainter::SmoothPixmapTransform);

    // With the hinted 195×175 cell the card is 183×163 and the thumb 171×96; neighbouring cards
    // are 12 pixels apart.
    const QRect card = option.rect.adjusted(6, 6, -6, -6);
    const bool selected = option.state.testFlag(QStyle::State_Selected);
    const bool hovered = option.state.testFlag(QStyle::State_MouseOver);

    painter->setBrush(QColor(selected ? "#eff6ff" : "#ffffff"));
    if (selected)
        painter->setPen(QPen(QColor("#2563eb"), 2));
    else if (hovered)
        painter->setPen(QPen(QColor("#93c5fd"), 1.5));
    else
        painter->setPen(QPen(QColor("#e2e8f0"), 1));
    painter->drawRoundedRect(QRectF(card), 8, 8);

    const QRect thumb(card.left() + 6, card.top() + 6, card.width() - 12, ThumbHeight);
    const bool isDir = index.data(IsDirRole).toBool();
    const int width = index.data(WidthRole).toInt();
    const int height = index.data(HeightRole).toInt();
    const qint64 durationMs = index.data(DurationRole).toLongLong();
    const QIcon icon = index.data(Qt::DecorationRole).value<QIcon>();
    const QString text = index.data(Qt::DisplayRole).toString();

    // This inner save confines the rounded clip to the picture; badges and text are drawn after it
    // is lifted.
    painter->save();
    QPainterPath clip;
    clip.addRoundedRect(QRectF(thumb), 6, 6);
    painter->setClipPath(clip);
    if (isDir) {
        painter->fillRect(thumb, QColor("#f8fafc"));
        painter->setPen(QPen(QColor("#e2e8f0"), 1));
        painter->setBrush(Qt::NoBrush);
        // An outline is drawn along the far edges, one pixel beyond the filled area, so the
        // rectangle shrinks by one to stay inside the clip.
        painter->drawRoundedRect(QRectF(thumb.adjusted(0, 0, -1, -1)), 6, 6);
        QRect iconRect(0, 0, 52, 52);
        iconRect.moveCenter(thumb.center());
        RemoteListingTexts::folderIcon().paint(painter, iconRect);
    } else {
        // Asking for twice the thumb's size leaves detail for the smooth scaling below; QIcon may
        // return a smaller pixmap.
        const QPixmap picture = icon.isNull() ? QPixmap() : icon.pixmap(thumb.size() * 2);
        if (picture.isNull()) {
            painter->fillRect(thumb, QColor("#1e293b"));
        } else {
            // The picture is scaled to cover the thumb, and the clip crops the excess. A square
            // source becomes 171×171 in a 171×96 thumb and is drawn 37 pixels above its top.
            const QPixmap scaled =
                picture.scaled(thumb.size(), Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation);
            painter->drawPixmap(thumb.left() + (thumb.width() - scaled.width()) / 2,
                                thumb.top() + (thumb.height() - scaled.height()) / 2, scaled);
        }
    }
    painter->restore();

    if (!isDir)
        drawBadges(painter, thumb, width, height, durationMs);

    const QRect area(card.left() + 6, thumb.bottom() + 6, card.width() - 12, card.bottom() - thumb.bottom() - 8);
    // value() gives an empty string for a missing line, so one-line texts need no special case;
    // lines after the third are ignored.
    const QStringList parts = text.split(QLatin1Char('\n'));
    const QString line1 = parts.value(0);
    const QString line2 = parts.value(1);
    const QString line3 = parts.value(2);

    QFont font = option.font;
    font.setPixelSize(12);
    font.setBold(true);
    painter->setFont(font);
    painter->setPen(QColor(selected ? "#1d4ed8" : "#0f172a"));
    const QRect line1Rect(area.left(), area.top() + 1, area.width(), 18);
    painter->drawText(line1Rect, Qt::AlignCenter,
                      QFontMetrics(font).elidedText(line1, Qt::ElideMiddle, area.width()));
    // The third line depends on the second: with an empty second line it is not drawn either.
    if (!line2.isEmpty()) {
        font.setPixelSize(11);
        font.setBold(false);
        painter->setFont(font);
        painter->setPen(QColor("#64748b"));
        const QRect line2Rect(area.left(), line1Rect.bottom() + 1, area.width(), 15);
        painter->drawText(line2Rect, Qt::AlignCenter,
                          QFontMetrics(font).elidedText(line2, Qt::ElideMiddle, area.width()));
        if (!line3.isEmpty()) {
            painter->setPen(QColor("#94a3b8"));
            painter->drawText(QRect(area.left(), line2Rect.bottom(), area.width(), 14), Qt::AlignCenter,
                              QFontMetrics(font).elidedText(line3, Qt::ElideMiddle, area.width()));
        }
    }
    painter->restore();
}

QSize ShareCardDelegate::sizeHint(const QStyleOptionViewItem &, const QModelIndex &) const
{
    return QSize(CardWidth, CardHeight);
}
