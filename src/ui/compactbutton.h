#pragma once

#include <QPushButton>

class QBoxLayout;

// A push button with an icon that gives up its text when its row has too little room:
// then it is as wide as its icon, and its text becomes its tooltip (unless it has a
// tooltip of its own). keepFitting decides it for all the compact buttons of a row at
// once, so a row is either spelled out or all icons.
class CompactButton : public QPushButton
{
    Q_OBJECT
public:
    CompactButton(const QIcon &icon, const QString &text, QWidget *parent = nullptr);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    // With its text, whatever it shows now.
    QSize fullSizeHint() const;
    bool isCompact() const { return m_compact; }
    void setCompact(bool compact);

    // Whenever container (whose outer layout holds row) is resized, the compact
    // buttons of row show their text exactly when the whole row fits with it.
    static void keepFitting(QWidget *container, QBoxLayout *row);

protected:
    void paintEvent(QPaintEvent *event) override;
    bool event(QEvent *event) override;

private:
    QSize iconOnlySize() const;

    bool m_compact = false;
};
