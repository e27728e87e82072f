#pragma once

#include <QStyledItemDelegate>

// The cards of the remote thumbnail view: a picture (or the folder icon) with the
// file's badges, then up to three lines of text.
class ShareCardDelegate : public QStyledItemDelegate
{
    Q_OBJECT
public:
    // Item data beside the user role (256, the path or share id).
    enum Role { IsDirRole = Qt::UserRole + 1, WidthRole, HeightRole, DurationRole };
    static constexpr int CardWidth = 195;
    static constexpr int CardHeight = 175;
    static constexpr int ThumbHeight = 96;

    using QStyledItemDelegate::QStyledItemDelegate;

    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override;
    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override;
};
