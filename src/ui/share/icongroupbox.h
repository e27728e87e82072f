#pragma once

#include <QGroupBox>
#include <QString>

// A group box with a small SVG icon drawn in front of its title.
class IconGroupBox : public QGroupBox
{
    Q_OBJECT
public:
    static constexpr int IconSize = 16;

    IconGroupBox(const QString &iconPath, const QString &title, QWidget *parent = nullptr);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QString m_iconPath;
};
