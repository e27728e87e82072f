#pragma once

#include <QLabel>
#include <QString>

// A one-line label for a long plain text (a folder path): it shows as much of the text
// as its width allows, with an ellipsis where the rest is left out, and asks for no
// more width than a short start of it, so the text never pushes its row wider. The
// tooltip holds the whole text.
class ElidedLabel : public QLabel
{
    Q_OBJECT
public:
    explicit ElidedLabel(Qt::TextElideMode mode, QWidget *parent = nullptr);

    void setFullText(const QString &text);
    QString fullText() const { return m_fullText; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void updateShownText();

    const Qt::TextElideMode m_mode;
    QString m_fullText;
};
