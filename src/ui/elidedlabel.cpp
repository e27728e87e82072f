/*
 * Shows a long plain text cut to the label's width and keeps the whole of it in m_fullText. A new
 * text and a resize both lead to updateShownText, which makes the cut afresh from the whole text.
 * The size hints measure m_fullText as well, so a shortened display does not shrink the width the
 * label asks for.
 */
#include "ui/elidedlabel.h"

#include <QResizeEvent>

namespace {

constexpr int MinimumCharacters = 12;

} // namespace

ElidedLabel::ElidedLabel(Qt::TextElideMode mode, QWidget *parent)
    : QLabel(parent)
    , m_mode(mode)
{
    setTextFormat(Qt::PlainText);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

void ElidedLabel::setFullText(const QString &text)
{
    m_fullText = text;
    setToolTip(QStringLiteral("<p style='white-space:pre'>%1</p>").arg(text.toHtmlEscaped()));
    updateGeometry();
    updateShownText();
}

QSize ElidedLabel::sizeHint() const
{
    const QMargins m = contentsMargins();
    const int frame = 2 * frameWidth() + m.left() + m.right() + 2 * margin();
    return {fontMetrics().horizontalAdvance(m_fullText) + frame + 2, QLabel::sizeHint().height()};
}

QSize ElidedLabel::minimumSizeHint() const
{
    const QMargins m = contentsMargins();
    const int frame = 2 * frameWidth() + m.left() + m.right() + 2 * margin();
    const int shortest = fontMetrics().horizontalAdvance(QLatin1Char('x')) * MinimumCharacters;
    // With an 'x' 7 px wide, twelve make 84 px plus the frame; a text shorter than that asks for
    // its own width.
    return {qMin(sizeHint().width(), shortest + frame), QLabel::minimumSizeHint().height()};
}

void ElidedLabel::resizeEvent(QResizeEvent *event)
{
    QLabel::resizeEvent(event);
    updateShownText();
}

void ElidedLabel::updateShownText()
{
    setText(fontMetrics().elidedText(m_fullText, m_mode, contentsRect().width() - 2 * margin()));
}
